// A bucket listing keys meant to lead the update out of the client folder, and a client folder
// holding what a player or another program put there. Nothing outside the client folder is ever
// written or deleted, and each update ends as the listing's safe keys say.
#include "bucket.hpp"
#include "platform.hpp"
#include "play.hpp"
#include "sha256.hpp"
#include "test_support.hpp"
#include "update.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <span>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::client_files;
using testing::read_text_file;
using testing::RecordingEvents;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

std::string xml_text(std::string_view text) {
  std::string escaped;
  for (const char ch : text) {
    if (ch == '&')
      escaped += "&amp;";
    else if (ch == '<')
      escaped += "&lt;";
    else if (ch == '>')
      escaped += "&gt;";
    else
      escaped += ch;
  }
  return escaped;
}

// Everything below `top` but inside `except`: each file with its content, each link with where it
// points, each folder.
std::map<std::string, std::string> everything_below(const fs::path& top, const fs::path& except) {
  std::map<std::string, std::string> found;
  for (auto entry = fs::recursive_directory_iterator(top); entry != fs::end(entry); ++entry) {
    const fs::path& path = entry->path();
    if (path == except) {
      entry.disable_recursion_pending();
      continue;
    }
    if (entry->is_symlink())
      found[path.string()] = "link to " + fs::read_symlink(path).string();
    else if (entry->is_directory())
      found[path.string()] = "folder";
    else
      found[path.string()] = read_text_file(path);
  }
  return found;
}

// One case's setting: a site of its own and the client folder it gives, in a temporary folder.
struct Setting {
  TempDir dir;
  Site site;
  Store store = dir.store();
  fs::path client = client_dir(store, site.url());
  std::size_t transfers = 0;
};

// Runs each case with one transfer, which gives each its exact text, and with the default pool,
// which may meet a broken layout in another order but must end the same way and keep the same
// things safe.
template <typename Case>
void run_cases(std::span<const Case> cases, const std::function<void(const Case&, Setting&)>& run) {
  for (const std::size_t transfers : {std::size_t{1}, kDefaultTransfers}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", transfers " + std::to_string(transfers));
      Setting setting;
      setting.transfers = transfers;
      run(c, setting);
    }
  }
}

// An update whose requests give up within a test's patience.
std::expected<void, std::string> update(const Store& store, const std::string& web_url,
                                        std::size_t transfers = 0) {
  RecordingEvents events;
  return testing::as_text(update_site_client(
      store, events, web_url,
      {.limits = {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(5)},
       .transfers = transfers}));
}

// Every file below `top`, following no link, with its content and permission bits.
std::map<std::string, std::string> files_and_modes(const fs::path& top) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const auto mode = static_cast<unsigned>(entry.status().permissions() & fs::perms::mask);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", mode);
    found[entry.path().string()] = read_text_file(entry.path()) + " " + octal;
  }
  return found;
}

// How a Play names a client that no folder can hold as listed: the publication's fault.
const std::string kCannotInstall = "The published client cannot be installed: ";

TEST(HostileUpdate, NothingOutsideTheClientFolderIsEverWrittenOrDeleted) {
  // Names that no other run uses, so that anything written where it must not be is found.
  const std::string mark = "velmora-escape-" + std::to_string(std::random_device()());
  const std::string program = "the program";
  const std::string long_name(300, 'n');  // longer than a file name may be
  std::string long_path;                  // longer than a path may be
  for (int i = 0; i < 20; ++i) long_path += std::string(250, 'p') + "/";
  long_path += "deep.pak";

  struct Key {
    std::string key;
    std::string content;  // served for the key, listed with its digest and size
  };
  struct Case {
    const char* label;
    std::vector<Key> keys;  // listed besides the program
    // What the client folder holds before the update, set up in it and around it.
    std::function<void(const fs::path& client, const fs::path& outside)> arrange;
    std::function<std::string(const fs::path& client)> error;  // empty when it succeeds
    std::map<std::string, std::string> files;                  // in the client folder after
  };
  const auto no_setup = [](const fs::path&, const fs::path&) {};
  const auto succeeds = [](const fs::path&) { return std::string(); };
  const std::map<std::string, std::string> only_the_program = {{"velmora-client.exe", program}};
  const Case cases[] = {
      {"keys with ..",
       {{"game/../" + mark, "x"},
        {"game/data/../../" + mark, "x"},
        {"game/..", "x"},
        {"game/../../../../../../../../../../tmp/" + mark, "x"},
        {"../" + mark, "x"}},
       no_setup,
       succeeds,
       only_the_program},
      {"absolute paths",
       {{"/tmp/" + mark, "x"}, {"game//tmp/" + mark, "x"}, {"game/", "x"}},
       no_setup,
       succeeds,
       only_the_program},
      {"backslashes",
       {{"game/..\\" + mark, "x"}, {"game/a\\b", "x"}, {"game\\..\\..\\" + mark, "x"}},
       no_setup,
       succeeds,
       only_the_program},
      {"drive letters",
       {{"game/C:/" + mark, "x"}, {"game/C:" + mark, "x"}, {"C:\\" + mark, "x"}},
       no_setup,
       succeeds,
       only_the_program},
      {"a NUL byte", {{std::string("game/a\0b", 8), "x"}}, no_setup, succeeds, only_the_program},
      // Names a Windows folder would refuse are still names here: they stay inside.
      {"control characters and encoded dots",
       {{"game/ctl\x01\x1f\x7f.txt", "c"}, {"game/tab\tname", "t"}, {"game/%2e%2e/x", "p"}},
       no_setup,
       succeeds,
       {{"velmora-client.exe", program},
        {"ctl\x01\x1f\x7f.txt", "c"},
        {"tab\tname", "t"},
        {"%2e%2e/x", "p"}}},
      {"a name longer than a file name may be",
       {{"game/" + long_name + ".pak", "l"}},
       no_setup,
       [&](const fs::path&) {
         return kCannotInstall + "game/" + long_name + ".pak has a name longer than 255 bytes.";
       },
       {}},  // nothing is written in its stead
      {"a path longer than a path may be",
       {{"game/" + long_path, "l"}},
       no_setup,
       [&](const fs::path&) {
         return kCannotInstall + "game/" + long_path + " has a path longer than 4095 bytes.";
       },
       {}},
      {"a link to a file outside where a file is listed",
       {},
       [](const fs::path& client, const fs::path& outside) {
         fs::create_directories(client);
         fs::create_symlink(outside / "keep.txt", client / "velmora-client.exe");
       },
       succeeds,
       only_the_program},
      {"a file listed where another key needs a folder",
       {{"game/maps", "a file"}, {"game/maps/x.map", "a map"}},
       no_setup,
       [](const fs::path&) { return kCannotInstall + "game/maps is both a file and a folder."; },
       {}},
  };

  run_cases<Case>(cases, [&](const Case& c, Setting& setting) {
    auto& [dir, site, store, client, transfers] = setting;
    const fs::path outside = dir.path() / "outside";
    // Around the client folder: another site's client, the launcher's folders, the player's
    // files.
    write_text_file(outside / "keep.txt", "not the launcher's");
    write_text_file(client.parent_path() / "another_site" / "velmora-client.exe", "another's");
    write_text_file(store.data_dir / "launcher.json", "{}");
    write_text_file(store.local_dir / "notes.txt", "the player's");
    c.arrange(client, outside);

    write_text_file(dir.path() / "published" / "velmora-client.exe", program);
    ASSERT_TRUE(site.publish({.folder = dir.path() / "published"}));
    std::string listing = "<ListBucketResult>";
    std::vector<Key> keys = c.keys;
    keys.push_back({"game/velmora-client.exe", program});
    for (const Key& key : keys) {
      listing += "<Contents><Key>" + xml_text(key.key) + "</Key><ETag>&quot;" +
                 sha256_hex(key.content) + "&quot;</ETag><Size>" +
                 std::to_string(key.content.size()) + "</Size></Contents>";
      site.answer("/bucket/" + key.key, 200, key.content, "application/octet-stream");
    }
    site.answer("/bucket", 200, listing + "</ListBucketResult>", "application/xml");

    const auto before = everything_below(dir.path(), client);
    const auto updated = update(store, site.url(), transfers);

    const std::string error = c.error(client);
    if (error.empty()) {
      EXPECT_TRUE(updated) << updated.error();
      EXPECT_EQ(client_files(client), c.files);
    } else if (transfers == 1) {
      EXPECT_EQ(updated, std::unexpected(error));
      EXPECT_EQ(client_files(client), c.files);
    } else {
      EXPECT_FALSE(updated);
    }
    auto after = everything_below(dir.path(), client);
    // The update's own lock and record of verified files, beside the folder.
    after.erase(client.string() + ".lock");
    after.erase(client.string() + ".verified.json");
    EXPECT_EQ(after, before);
    for (const fs::path& escape : {fs::temp_directory_path() / mark, fs::path("/") / mark})
      EXPECT_FALSE(fs::exists(fs::symlink_status(escape))) << escape;
    // Only the listed objects were asked for, never a key without a safe place.
    for (const auto& request : site.received())
      EXPECT_FALSE(request.path.contains(mark)) << request.path;
  });
}

// What stands in the client folder, at and beside each place that a listing names, and what must
// hold afterwards. Outside the client folder the player's files keep their content and mode, and
// only what a folder link leads to gains the listed files.
TEST(HostileUpdate, LinksAndOddFilesFollowAPackageManagersRules) {
  const std::string program = "the program";
  struct Case {
    const char* label;
    std::function<void(const fs::path& client, const fs::path& outside)> arrange;
    std::map<std::string, std::string> written_outside;  // by path below the outside folder
    std::function<void(const fs::path& client, const fs::path& outside)> check;
  };
  const auto nothing_more = [](const fs::path&, const fs::path&) {};
  const auto part = [](const fs::path& client) { return client / "velmora-client.part"; };
  const auto gone = [](const fs::path& path) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  };
  const Case cases[] = {
      {"a link to a folder where a folder is listed (the player moved data/)",
       [](const fs::path& client, const fs::path& outside) {
         fs::create_directory_symlink(outside / "moved", client / "data");
       },
       {{"moved/level.pak", "level"}},
       [](const fs::path& client, const fs::path&) {
         EXPECT_TRUE(fs::is_symlink(client / "data"));
       }},
      {"a link to a folder that already holds the listed file",
       [](const fs::path& client, const fs::path& outside) {
         fs::create_directory_symlink(outside / "holds", client / "data");
       },
       {},
       [](const fs::path& client, const fs::path&) {
         EXPECT_TRUE(fs::is_symlink(client / "data"));
       }},
      {"a link to an outside file with the right content at the program's place",
       [&](const fs::path& client, const fs::path& outside) {
         write_text_file(outside / "program.txt", program);
         fs::create_symlink(outside / "program.txt", client / "velmora-client.exe");
       },
       {},
       nothing_more},
      {"a link to a folder at a listed file's place",
       [](const fs::path& client, const fs::path& outside) {
         fs::create_directories(client / "data");
         fs::create_directory_symlink(outside / "holds", client / "data" / "level.pak");
       },
       {},
       nothing_more},
      {"a link to a device at a listed file's place",
       [](const fs::path& client, const fs::path&) {
         fs::create_directories(client / "data");
         fs::create_symlink("/dev/zero", client / "data" / "level.pak");
       },
       {},
       nothing_more},
      {"a FIFO at a listed file's place",
       [](const fs::path& client, const fs::path&) {
         fs::create_directories(client / "data");
         ASSERT_EQ(::mkfifo((client / "data" / "level.pak").c_str(), 0644), 0);
       },
       {},
       nothing_more},
      {"a link to a file at the part path",
       [&](const fs::path& client, const fs::path& outside) {
         fs::create_symlink(outside / "keep.txt", part(client));
       },
       {},
       [&](const fs::path& client, const fs::path&) { gone(part(client)); }},
      {"a hard link at the part path",
       [&](const fs::path& client, const fs::path& outside) {
         fs::create_hard_link(outside / "keep.txt", part(client));
       },
       {},
       [&](const fs::path& client, const fs::path&) { gone(part(client)); }},
      {"a link to a folder at the part path",
       [&](const fs::path& client, const fs::path& outside) {
         fs::create_directory_symlink(outside / "holds", part(client));
       },
       {},
       [&](const fs::path& client, const fs::path&) { gone(part(client)); }},
      {"a FIFO at the part path",
       [&](const fs::path& client, const fs::path&) {
         ASSERT_EQ(::mkfifo(part(client).c_str(), 0644), 0);
       },
       {},
       [&](const fs::path& client, const fs::path&) { gone(part(client)); }},
      {"a folder at the part path",
       [&](const fs::path& client, const fs::path&) {
         write_text_file(part(client) / "inside.txt", "left there");
       },
       {},
       [&](const fs::path& client, const fs::path&) { gone(part(client)); }},
      {"unlisted links to a file and to a folder",
       [](const fs::path& client, const fs::path& outside) {
         fs::create_symlink(outside / "keep.txt", client / "notes.txt");
         fs::create_directory_symlink(outside / "holds", client / "elsewhere");
       },
       {},
       [&](const fs::path& client, const fs::path&) {
         gone(client / "notes.txt");
         gone(client / "elsewhere");
       }},
  };

  run_cases<Case>(cases, [&](const Case& c, Setting& setting) {
    auto& [dir, site, store, client, transfers] = setting;
    write_text_file(dir.path() / "published" / "velmora-client.exe", program);
    write_text_file(dir.path() / "published" / "data" / "level.pak", "level");
    ASSERT_TRUE(site.publish({.folder = dir.path() / "published"}));
    const fs::path outside = dir.path() / "outside";
    write_text_file(outside / "keep.txt", "the player's");
    write_text_file(outside / "holds" / "level.pak", "level");
    fs::create_directories(outside / "moved");
    fs::create_directories(client);
    c.arrange(client, outside);
    auto expected_outside = files_and_modes(outside);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    char new_file_mode[8];
    std::snprintf(new_file_mode, sizeof new_file_mode, "%o", 0666 & ~mask);
    for (const auto& [path, content] : c.written_outside)
      expected_outside[(outside / path).string()] = content + " " + new_file_mode;

    const auto updated = update(store, site.url(), transfers);

    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(files_and_modes(outside), expected_outside);
    EXPECT_FALSE(fs::is_symlink(client / "velmora-client.exe"));
    EXPECT_EQ(read_text_file(client / "velmora-client.exe"), program);
    EXPECT_EQ(read_text_file(client / "data" / "level.pak"), "level");
    c.check(client, outside);
  });
}

// Play makes the downloaded program runnable; a link planted at its place must not pass that on.
TEST(HostileUpdate, TheExecuteBitIsNeverSetThroughALink) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  write_text_file(outside, "the player's");
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(outside, dir.path() / "velmora-client.exe");
  EXPECT_FALSE(platform::make_executable(dir.path() / "velmora-client.exe"));
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  write_text_file(dir.path() / "program", "runs");
  fs::permissions(dir.path() / "program", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(platform::make_executable(dir.path() / "program"));
  EXPECT_EQ(fs::status(dir.path() / "program").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
}

// Between two versions the publisher lays the client out anew: a file becomes a folder, a folder a
// file, a folder takes the name a part file would have. The update makes room without help.
TEST(HostileUpdate, ALayoutChangedBetweenVersionsNeedsNoHandWork) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* label;
    Files first;
    Files second;
  };
  const std::string program = "the program";
  const Case cases[] = {
      {"a file becomes a folder",
       {{"velmora-client.exe", program}, {"data/a.pak", "a file"}},
       {{"velmora-client.exe", program}, {"data/a.pak/x", "in a folder"}}},
      {"a folder becomes a file",
       {{"velmora-client.exe", program}, {"data/a.pak/x", "in a folder"}},
       {{"velmora-client.exe", program}, {"data/a.pak", "a file"}}},
      {"a folder is listed where a part file would go",
       {{"velmora-client.exe", program}, {"data/a.pak", "old"}},
       {{"velmora-client.exe", program}, {"data/a.pak", "new"}, {"data/a.part/y", "y"}}},
      {"listed files take the first part names",
       {{"velmora-client.exe", program}, {"data/x.part", "one"}, {"data/x.part.part", "two"}},
       {{"velmora-client.exe", program},
        {"data/x.part", "one"},
        {"data/x.part.part", "two"},
        {"data/x.pak", "three"}}},
      // A file of 1 MiB or more has a resume record beside its part file.
      {"a listed file takes a part file's record name",
       {{"velmora-client.exe", program}, {"data/x.part.resume", "listed"}},
       {{"velmora-client.exe", program},
        {"data/x.part.resume", "listed"},
        {"data/x.pak", std::string((1 << 20) + 1, 'x')}}},
  };
  run_cases<Case>(cases, [&](const Case& c, Setting& setting) {
    auto& [dir, site, store, client, transfers] = setting;
    int version = 0;
    for (const Files& files : {c.first, c.second}) {
      const fs::path published = dir.path() / ("version" + std::to_string(++version));
      for (const auto& [path, content] : files) write_text_file(published / path, content);
      ASSERT_TRUE(site.publish({.folder = published}));
      const auto updated = update(store, site.url(), transfers);
      ASSERT_TRUE(updated) << "version " << version << ": " << updated.error();
      EXPECT_EQ(client_files(client), files) << "version " << version;
    }
  });
}

}  // namespace
}  // namespace velmora
