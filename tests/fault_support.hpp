// What the fault tests share: the reasons and folder listings they check against, a disk made
// small for one child process, and a client folder brought up to date once.
#pragma once

#include "json.hpp"
#include "play.hpp"
#include "store.hpp"
#include "test_support.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

// The system's words for an error number, as the launcher's messages give them.
inline std::string reason(int error) { return std::strerror(error); }

// The names of the entries of a folder, in order.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// --- A full disk ---------------------------------------------------------------------------------

enum class SmallDisk { tmpfs, file_size_limit };

struct DiskKind {
  SmallDisk kind;
  const char* label;
  int error;  // what a write that does not fit fails with
};

inline const DiskKind kDiskKinds[] = {
    {SmallDisk::tmpfs, "a small tmpfs", ENOSPC},
    {SmallDisk::file_size_limit, "a file size limit", EFBIG},
};

// A tmpfs of `bytes` mounted on `folder`: a disk of its own, seen by this process alone once
// shrink_disk has made a tmpfs.
inline bool mount_small_disk(const std::filesystem::path& folder, std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

// Lets this process write at most `bytes` below `folder`: a tmpfs of that size mounted there and
// seen by this process alone (where it may mount one: as root, say), or else a limit on the size
// of every file it writes, with SIGXFSZ ignored so that the write fails instead.
inline bool shrink_disk(SmallDisk kind, const std::filesystem::path& folder, std::size_t bytes) {
  if (kind == SmallDisk::file_size_limit) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount_small_disk(folder, bytes);
}

// The outcome of one write on the small disk, as the child reports it.
struct Outcome {
  std::string error;
  bool old_intact = false;
  std::vector<std::string> files;  // in the written file's folder afterwards
};

inline std::string report(const Outcome& outcome) {
  return Json{
      {"error", outcome.error}, {"old_intact", outcome.old_intact}, {"files", outcome.files}}
      .dump();
}

inline Outcome outcome_of(const std::string& text) {
  auto json = parse_json(text);
  if (!json || !json->is_object()) return {text, false, {}};
  return {(*json)["error"], (*json)["old_intact"], (*json)["files"]};
}

// A client whose files were brought up to date once, and then changed on the site.
class ClientFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    publish("old map");
    RecordingEvents events;
    ASSERT_EQ(update(events), kUpdated);
    publish("new map");
  }

  void publish(const std::string& map) {
    write_text_file(dir.path() / "published" / "velmora-client.exe", "the program");
    write_text_file(dir.path() / "published" / "data" / "one.map", map);
    ASSERT_TRUE(site.publish({.folder = dir.path() / "published"}));
  }

  std::expected<void, std::string> update(RecordingEvents& events) const {
    return as_text(update_site_client(
        store, events, site.url(),
        {.limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)}}));
  }

  const std::expected<void, std::string> kUpdated;
  TempDir dir;
  Site site;
  Store store = dir.store();
  std::filesystem::path client = client_dir(store, site.url());
};

}  // namespace velmora::testing
