// The threads that run commands as tasks, owned so that a program can wait for them before it
// ends instead of leaving them running while its objects are torn down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velmora {

// Runs `work` on `count` threads at once, this one among them, and waits for them all; on fewer
// when the system has no more threads to give. `work` must not throw.
void run_together(std::size_t count, const std::function<void()>& work);

class Tasks {
 public:
  Tasks() = default;
  // Waits for every task to end.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `work` on a thread of its own; false when no thread could be started.
  bool start(std::move_only_function<void()> work);

  // Waits until every task has ended, or `bound` has passed; whether they all ended. A program
  // whose tasks did not end (a download on a slow link) must not return from main, where static
  // objects would be torn down under them.
  bool wait(std::chrono::milliseconds bound);

 private:
  struct Task {
    std::thread thread;
    bool ended = false;
  };

  void join_ended();  // with mutex_ held

  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Task> tasks_;
};

}  // namespace velmora
