#include "tasks.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace velmora {

void run_together(std::size_t count, const std::function<void()>& work) {
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads only make it slower
    }
  }
  work();
}

Tasks::~Tasks() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return std::ranges::all_of(tasks_, &Task::ended); });
  join_ended();
}

bool Tasks::start(std::move_only_function<void()> work) {
  std::lock_guard lock(mutex_);
  join_ended();
  // The list keeps each task where it is, so its thread may mark it ended.
  Task& task = tasks_.emplace_back();
  try {
    task.thread = std::thread([this, &task, work = std::move(work)]() mutable {
      work();
      std::lock_guard ending(mutex_);
      task.ended = true;
      ended_.notify_all();
    });
  } catch (const std::system_error&) {
    tasks_.pop_back();
    return false;
  }
  return true;
}

bool Tasks::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const bool all_ended =
      ended_.wait_for(lock, bound, [this] { return std::ranges::all_of(tasks_, &Task::ended); });
  join_ended();
  return all_ended;
}

void Tasks::join_ended() {
  // An ended task's thread has nothing left to do but return, so the join is immediate.
  std::erase_if(tasks_, [](Task& task) {
    if (!task.ended) return false;
    task.thread.join();
    return true;
  });
}

}  // namespace velmora
