// The window: GTK 3 with a WebKitGTK view showing the embedded page, and the script bridge
// through which the page calls commands and hears events. The only place that includes GTK.
#pragma once

#include "events.hpp"
#include "shell/page.hpp"
#include "store.hpp"
#include "tasks.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace velmora::shell {

class Shell {
 public:
  // Starts GTK and opens the window "main" loading the page. Fails when there is no display.
  // `page` must outlive the shell.
  static std::expected<std::unique_ptr<Shell>, std::string> open(const Page& page);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Commands are answered with this store from now on.
  void set_store(Store store) { store_ = std::move(store); }
  // Runs the event loop until the window is closed.
  void run();
  // Waits up to `bound` for the commands still running as tasks; whether they all ended.
  bool finish_tasks(std::chrono::milliseconds bound) { return tasks_.wait(bound); }

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Events reach the page's `listen` handlers; emit may be called from any thread.
  const std::shared_ptr<Events>& events() const { return events_; }

 private:
  explicit Shell(const Page& page);
  void build();
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  const Page& page_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<Events> events_;
  std::optional<Store> store_;
  std::string key_;  // what the bridge's calls carry
  Tasks tasks_;      // torn down first: waits for the tasks before the rest goes
};

}  // namespace velmora::shell
