// What the window is made of: GTK and WebKit objects, the store and the runtime the commands use.
// Only shell.cpp and the window tests (through testing/window_support.hpp) include it.
#pragma once

#include "commands.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace velmora::shell {

struct Shell::Impl {
  explicit Impl(const Page& page) : page(page) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  void build();

  const Page& page;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Events> events;
  std::optional<Store> store;
  std::string key;  // what the bridge's calls carry
  Runtime runtime;  // torn down first: waits for the tasks before the rest goes
};

}  // namespace velmora::shell
