// The starts of a game that run in this process (each Play, from its update to the game's start),
// by the profile they start and their number, so that a Cancel, a second Play and the closing
// window reach exactly what runs, whatever was saved since.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace velmora {

class RunningStarts {
 public:
  // One start of the profile `profile_id`, updating `folder`, known while it lives; `stop` is the
  // stop of its work.
  class Entry {
   public:
    Entry(RunningStarts& starts, std::string profile_id, std::filesystem::path folder,
          std::stop_source stop);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    RunningStarts& starts_;
    std::uint64_t number_;
  };

  // Asks every start of `profile_id` that runs now to stop, and every start that shares a client
  // folder with one of them (it waits for that one's lock, or holds it), and returns once each
  // has ended; how many there were. A start that begins meanwhile is not waited for.
  std::size_t cancel(const std::string& profile_id);
  // Asks every start that runs now to stop, without waiting: for a window that closes, which
  // then waits for its tasks.
  void stop_all();

 private:
  struct Running {
    std::string profile_id;
    std::filesystem::path folder;
    std::stop_source stop;
  };

  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, Running> running_;  // by number, in the order they began
  std::uint64_t next_number_ = 0;
};

}  // namespace velmora
