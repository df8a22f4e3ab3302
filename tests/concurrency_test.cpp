// Commands at the same time, in one process and in several, as a player with the window and a
// maintainer with velmora-cli could run them: the client folder ends up exactly as published.
// Writers meeting on sessions.json are the store's own test (Sessions.WritersAtOnceLoseNoChange).
#include "cli_support.hpp"
#include "play.hpp"
#include "test_support.hpp"
#include "update.hpp"
#include "web.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::cli_store;
using testing::CliRun;
using testing::read_text_file;
using testing::run_cli;
using testing::Site;
using testing::TempDir;
using testing::write_text_file;

// What the bucket publishes: the stand-in client and data enough for two downloads to overlap.
std::map<std::string, std::string> published_client() {
  return {
      {"velmora-client.exe", read_text_file(VELMORA_STANDIN)},
      {"data/a.pak", std::string(3 << 20, 'a')},
      {"data/b.pak", std::string(1 << 20, 'b')},
      {"maps/one.map", "first map"},
  };
}

TEST(Concurrency, TwoPlaysOfOneSiteAtOnceLeaveTheClientFolderAsPublished) {
  Site site;
  TempDir published;
  const auto client = published_client();
  for (const auto& [path, content] : client) write_text_file(published.path() / path, content);
  ASSERT_TRUE(site.publish({.folder = published.path()}));
  TempDir scratch;
  ASSERT_TRUE(
      sign_up(scratch.store(), site.url(), {"ann", "a@example.org", "p4ssword", "p4ssword"}));

  struct Case {
    const char* label;
    std::function<std::pair<bool, bool>(const TempDir&)> play_both;
  };
  const Case cases[] = {
      {"two tasks of one process",
       [](const TempDir& dir) {
         const Store store = cli_store(dir);
         auto first = std::async(std::launch::async, [&] {
           return testing::call(store, "play", {{"profileId", "first"}});
         });
         auto second = std::async(std::launch::async, [&] {
           return testing::call(store, "play", {{"profileId", "second"}});
         });
         const Answer a = first.get();
         const Answer b = second.get();
         EXPECT_EQ(a.json, "null");
         EXPECT_EQ(b.json, "null");
         return std::pair{a.ok, b.ok};
       }},
      {"two processes",
       [](const TempDir& dir) {
         auto first = std::async(std::launch::async, [&] {
           return run_cli(dir, {"play", R"({"profileId":"first"})"}, "-first");
         });
         auto second = std::async(std::launch::async, [&] {
           return run_cli(dir, {"play", R"({"profileId":"second"})"}, "-second");
         });
         const CliRun a = first.get();
         const CliRun b = second.get();
         EXPECT_EQ(a.out, "null\n") << a.err;
         EXPECT_EQ(b.out, "null\n") << b.err;
         return std::pair{a.status == 0, b.status == 0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Store store = cli_store(dir);
    ASSERT_TRUE(
        write_settings(store, {{{"first", "First", site.url(), "127.0.0.1:5017", "", false, false},
                                {"second", "Second", site.url(), "127.0.0.1:5018", "", true, true}},
                               "first"}));
    ASSERT_TRUE(sign_in(store, site.url(), {"ann", "p4ssword"}));
    // What an earlier run left: a damaged file, a cut download and a file no longer published.
    const fs::path folder = client_dir(store, site.url());
    write_text_file(folder / "data" / "b.pak", "damaged");
    write_text_file(folder / "data" / "a.part", "cut short");
    write_text_file(folder / "retired.txt", "no longer published");

    const auto [first, second] = c.play_both(dir);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    auto files = testing::client_files(folder);
    // What the stand-in game writes when it runs is not the update's.
    std::erase_if(files, [](const auto& file) {
      return fs::path(file.first).filename().string().starts_with("standin-run.json");
    });
    EXPECT_EQ(files, client);
    EXPECT_EQ(load_sessions(store).size(), 1u);
  }
}

}  // namespace
}  // namespace velmora
