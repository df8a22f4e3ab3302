// What a screen reader hears of this process's window: tests/a11y/reader.py follows the
// process over AT-SPI, as Orca does, and tells the test in JSON lines. The reader's questions
// are answered by this process's event loop, so every wait here turns it.
#pragma once

#include "json.hpp"
#include "window_support.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

class ScreenReader {
 public:
  // Starts the reader; fails when it does not say it listens in time (no accessibility bus, or
  // pyatspi missing).
  static std::expected<std::unique_ptr<ScreenReader>, std::string> start(
      const std::string& script) {
    std::unique_ptr<ScreenReader> reader(new ScreenReader);
    GError* error = nullptr;
    const std::string pid = std::to_string(::getpid());
    reader->process_ =
        g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                       G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                         &error, "/usr/bin/python3", script.c_str(), pid.c_str(), nullptr);
    if (!reader->process_) {
      std::string why = error ? error->message : "cannot start";
      g_clear_error(&error);
      return std::unexpected(script + ": " + why);
    }
    reader->lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(reader->process_));
    reader->read_next();
    if (!reader->wait_for([](const Json& line) { return line.contains("ready"); }))
      return std::unexpected(script + " did not start listening: " + reader->ended_why());
    return reader;
  }

  ~ScreenReader() {
    if (process_) {
      say("quit");
      g_subprocess_force_exit(process_);
      g_object_unref(process_);
    }
    if (lines_) g_object_unref(lines_);
    cancel_->ended = true;
  }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // What it heard and where the focus went from now on; what came before is dropped.
  void forget() {
    settle_for(std::chrono::milliseconds(300));
    heard_.clear();
  }

  // What live regions and alerts brought, in order, after `settle` with nothing new; only what
  // regions of `role` brought ("status bar"; "notification", as WebKit calls an alert) when one
  // is named.
  std::vector<std::string> heard(std::chrono::milliseconds settle = std::chrono::seconds(1),
                                 const std::string& role = "") {
    settle_for(settle);
    std::vector<std::string> texts;
    for (const Json& line : heard_)
      if (line.contains("heard") && (role.empty() || line["role"] == role))
        texts.push_back(line["heard"].get<std::string>());
    return texts;
  }

  // The page's nodes as the reader finds them now, in document order.
  Json tree() {
    say("tree");
    Json found;
    wait_for([&](const Json& line) {
      if (!line.contains("tree")) return false;
      found = line["tree"];
      return true;
    });
    return found;
  }

 private:
  ScreenReader() = default;

  // The read under way holds this, so that a line that comes after the reader is gone is
  // dropped.
  struct Reading {
    ScreenReader* reader;
    bool ended = false;
  };

  void read_next() {
    auto* reading = new std::shared_ptr<Reading>(cancel_);
    g_data_input_stream_read_line_async(
        lines_, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<std::shared_ptr<Reading>> reading(
              static_cast<std::shared_ptr<Reading>*>(data));
          char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                            nullptr, nullptr);
          if ((*reading)->ended) {
            g_free(line);
            return;
          }
          ScreenReader& self = *(*reading)->reader;
          if (!line) {
            self.done_ = true;
            return;
          }
          if (auto parsed = parse_json(line)) self.incoming_.push_back(std::move(*parsed));
          g_free(line);
          self.read_next();
        },
        reading);
  }

  void say(const std::string& line) {
    const std::string text = line + "\n";
    GOutputStream* in = g_subprocess_get_stdin_pipe(process_);
    g_output_stream_write_all(in, text.data(), text.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(in, nullptr, nullptr);
  }

  // Turns the loop until a line that `wanted` takes has come; the others are kept as heard.
  template <class Wanted>
  bool wait_for(Wanted wanted, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    bool found = false;
    pump_until(
        [&] {
          while (!found && !incoming_.empty()) {
            Json line = std::move(incoming_.front());
            incoming_.pop_front();
            if (wanted(line))
              found = true;
            else
              heard_.push_back(std::move(line));
          }
          return found || done_;
        },
        limit);
    return found;
  }

  // Turns the loop until `quiet` has passed without a line.
  void settle_for(std::chrono::milliseconds quiet) {
    auto last = std::chrono::steady_clock::now();
    pump_until([&] {
      if (!incoming_.empty()) last = std::chrono::steady_clock::now();
      while (!incoming_.empty()) {
        heard_.push_back(std::move(incoming_.front()));
        incoming_.pop_front();
      }
      return std::chrono::steady_clock::now() - last > quiet;
    });
  }

  std::string ended_why() const { return done_ ? "it ended" : "no answer"; }

  GSubprocess* process_ = nullptr;
  GDataInputStream* lines_ = nullptr;
  std::shared_ptr<Reading> cancel_ = std::make_shared<Reading>(Reading{this});
  std::deque<Json> incoming_;
  std::vector<Json> heard_;
  bool done_ = false;
};

}  // namespace velmora::testing
