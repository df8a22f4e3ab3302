/*
 * Registers each update on construction and removes it on destruction, both under one mutex;
 * cancelling sets the flags of the matching entries, then sleeps until those ids are gone.
 */
#include "cancel.hpp"

#include <algorithm>
#include <vector>

namespace velmora {

RunningUpdates::Entry::Entry(RunningUpdates& registry, std::filesystem::path folder)
    : registry_(registry) {
  const std::lock_guard guard(registry_.mutex_);
  id_ = registry_.next_id_++;
  registry_.running_.emplace(id_, Running{std::move(folder), &stop_});
}

RunningUpdates::Entry::~Entry() {
  {
    // Erasing under the mutex, before `stop_` is destroyed, keeps the pointer that cancel() stores
    // through from dangling.
    const std::lock_guard guard(registry_.mutex_);
    registry_.running_.erase(id_);
  }
  registry_.ended_.notify_all();
}

void RunningUpdates::cancel(const std::filesystem::path& folder) {
  std::unique_lock lock(mutex_);
  std::vector<std::uint64_t> stopping;
  for (auto& [id, running] : running_) {
    if (running.folder != folder) continue;
    running.stop->store(true, std::memory_order_relaxed);
    stopping.push_back(id);
  }
  ended_.wait(lock, [&] {
    return std::ranges::none_of(stopping, [&](std::uint64_t id) { return running_.contains(id); });
  });
}

}  // namespace velmora
