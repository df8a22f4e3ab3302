/*
 * Keeps a table of live starts under one mutex: an Entry adds its row when built and erases it
 * when destroyed, which wakes any cancel waiting for that row to go.
 */
#include "starts.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace velmora {

RunningStarts::Entry::Entry(RunningStarts& starts, std::string profile_id,
                            std::filesystem::path folder, std::stop_source stop)
    : starts_(starts) {
  const std::lock_guard guard(starts_.mutex_);
  number_ = starts_.next_number_++;
  starts_.running_.emplace(number_,
                           Running{std::move(profile_id), std::move(folder), std::move(stop)});
}

RunningStarts::Entry::~Entry() {
  {
    const std::lock_guard guard(starts_.mutex_);
    starts_.running_.erase(number_);
  }
  starts_.ended_.notify_all();
}

std::size_t RunningStarts::cancel(const std::string& profile_id) {
  std::unique_lock lock(mutex_);
  std::set<std::filesystem::path> folders;
  // Folders need their own pass, as a sharing start may have a lower number: with 0 (B, X), 1 (A,
  // X) and 2 (B, Y), cancelling A stops 0 and 1.
  for (const auto& [number, running] : running_)
    if (running.profile_id == profile_id) folders.insert(running.folder);
  std::vector<std::uint64_t> stopping;
  for (auto& [number, running] : running_) {
    if (!folders.contains(running.folder)) continue;
    running.stop.request_stop();
    stopping.push_back(number);
  }
  // Waiting releases mutex_, so that entries can erase themselves; a caller that itself keeps one
  // of these entries alive would wait forever.
  ended_.wait(lock, [&] {
    return std::ranges::none_of(stopping,
                                [&](std::uint64_t number) { return running_.contains(number); });
  });
  return stopping.size();
}

void RunningStarts::stop_all() {
  const std::lock_guard guard(mutex_);
  for (auto& [number, running] : running_) running.stop.request_stop();
}

}  // namespace velmora
