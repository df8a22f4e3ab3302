// The updates running in this process, by client folder, so that a player's Cancel reaches the
// updates it means and answers once they have stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

namespace velmora {

class RunningUpdates {
 public:
  // One update of `folder`, known to the registry while it lives. Its `stop` turns true when the
  // update is cancelled; the update then ends at its next step.
  class Entry {
   public:
    Entry(RunningUpdates& registry, std::filesystem::path folder);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    const std::atomic<bool>& stop() const { return stop_; }

   private:
    RunningUpdates& registry_;
    std::uint64_t id_;
    std::atomic<bool> stop_ = false;
  };

  // Asks every update of `folder` that runs now to stop, and returns once each has ended. An
  // update that starts meanwhile is not waited for.
  void cancel(const std::filesystem::path& folder);

 private:
  struct Running {
    std::filesystem::path folder;
    std::atomic<bool>* stop;
  };

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, Running> running_;  // by id, in the order they started
  std::uint64_t next_id_ = 0;
};

}  // namespace velmora
