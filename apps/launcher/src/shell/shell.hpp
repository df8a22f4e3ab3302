// The window: the embedded page in a web view, and the script bridge through which the page calls
// commands and hears events. GTK and WebKit stay in its implementation (shell_impl.hpp).
#pragma once

#include "events.hpp"
#include "shell/page.hpp"
#include "store.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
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

  // Commands are answered with this store from now on; an update downloads `transfers` files at
  // once (0: the update's default).
  void set_store(Store store, std::size_t transfers = 0);
  // Runs the event loop until the window is closed.
  void run();
  // Stops every update still running and waits up to `bound` for the commands still running as
  // tasks; whether they all ended.
  bool finish_tasks(std::chrono::milliseconds bound);

  // Events reach the page's `listen` handlers; emit may be called from any thread.
  const std::shared_ptr<Events>& events() const;

  // The window's own parts, for its implementation and the window tests.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Shell(const Page& page);

  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::shell
