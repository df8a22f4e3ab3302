// Driving the real window from a test: turning its event loop and running script in its page.
#pragma once

#include "json.hpp"
#include "shell/page.hpp"
#include "shell/shell.hpp"
#include "shell/shell_impl.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace velmora::testing {

// The page built into the program, unpacked once for the whole process; it outlives every window.
inline const std::expected<shell::Page, std::string>& embedded_page() {
  static const auto page = shell::Page::unpack(shell::kEmbeddedPage);
  return page;
}

// The window's native parts, which only tests reach into.
inline GtkWindow* window_of(const shell::Shell& shell) { return shell.impl().window; }
inline WebKitWebView* view_of(const shell::Shell& shell) { return shell.impl().view; }

// Turns the event loop until `done` holds or the time runs out.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Opens the window on `store` and waits until its page has loaded. Nothing turns the event loop
// between opening and set_store, so the page's first call already has the store.
inline std::expected<std::unique_ptr<shell::Shell>, std::string> open_window(const Store& store) {
  const auto& page = embedded_page();
  if (!page) return std::unexpected(page.error());
  auto opened = shell::Shell::open(*page);
  if (!opened) return std::unexpected(opened.error());
  (*opened)->set_store(store);
  if (!pump_until([&] { return !webkit_web_view_is_loading(view_of(**opened)); }))
    return std::unexpected("the page did not load");
  return std::move(*opened);
}

// Runs the body of an async JavaScript function in the page; gives what it returns, as JSON.
inline std::expected<Json, std::string> run_script(
    WebKitWebView* view, const std::string& body,
    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  struct Outcome {
    bool done = false;
    std::expected<Json, std::string> value = std::unexpected("no answer");
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          out->value = parse_json(text ? text : "null");
          g_free(text);
          g_object_unref(value);
        } else {
          out->value = std::unexpected(error ? error->message : "failed");
          g_clear_error(&error);
        }
        out->done = true;
      },
      &outcome);
  if (!pump_until([&] { return outcome.done; }, limit)) return std::unexpected("timed out");
  return outcome.value;
}

struct PictureRelease {
  void operator()(cairo_surface_t* picture) const { cairo_surface_destroy(picture); }
};
using Picture = std::unique_ptr<cairo_surface_t, PictureRelease>;

// What the view shows now, as WebKit draws it; empty when no picture comes in time. The state
// lives on the heap, so that a picture that comes too late has somewhere to go.
inline Picture snapshot(WebKitWebView* view,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  struct Outcome {
    bool done = false;
    Picture picture;
  };
  auto outcome = std::make_shared<Outcome>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::shared_ptr<Outcome>> out(
            static_cast<std::shared_ptr<Outcome>*>(data));
        (*out)->picture.reset(
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
        (*out)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; }, limit)) return nullptr;
  return std::move(outcome->picture);
}

// Keeps a picture as a PNG file for people to look at, in a folder made for it if need be.
inline std::expected<void, std::string> keep_as_png(cairo_surface_t* picture,
                                                    const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(file.parent_path().string() + ": " + error.message());
  if (const cairo_status_t status = cairo_surface_write_to_png(picture, file.c_str());
      status != CAIRO_STATUS_SUCCESS)
    return std::unexpected(file.string() + ": " + cairo_status_to_string(status));
  return {};
}

}  // namespace velmora::testing
