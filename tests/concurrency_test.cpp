// Commands at the same time, in one process and in several, as a player with the window and a
// maintainer with velmora-cli could run them: no session is lost, and the client folder ends up
// exactly as published.
#include "cli_support.hpp"
#include "play.hpp"
#include "test_support.hpp"
#include "update.hpp"
#include "web.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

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

TEST(Concurrency, SignInsAndSignOutsOnTenSitesInManyProcessesLoseNoSession) {
  TempDir dir;
  const Store store = cli_store(dir);
  constexpr int kSites = 10;
  constexpr int kEach = 10;
  std::vector<std::unique_ptr<Site>> sites;
  for (int i = 0; i < kSites; ++i) {
    sites.push_back(std::make_unique<Site>());
    const Store scratch{dir.path() / ("scratch-" + std::to_string(i)), dir.path() / "local"};
    ASSERT_TRUE(sign_up(scratch, sites.back()->url(),
                        {"ann_" + std::to_string(i), "a@example.org", "p4ssword", "p4ssword"}));
  }
  const Signed bystander{"kept", 7, "kept", "kept@example.org"};
  ASSERT_TRUE(set_session(store, "http://bystander.example", bystander));

  // Each site has its own run of processes, one after the other, signing in and out by turns;
  // the ten runs go on at once. Sites of even number end signed in, the others signed out.
  std::vector<std::thread> runs;
  std::vector<std::vector<CliRun>> results(kSites);
  for (int i = 0; i < kSites; ++i)
    runs.emplace_back([&, i] {
      const std::string url = sites[i]->url();
      for (int j = 0; j < kEach; ++j) {
        const bool sign_in = j == kEach - 1 ? i % 2 == 0 : j % 2 == 0;
        results[i].push_back(
            sign_in ? run_cli(dir,
                              {"sign_in", R"({"webUrl":")" + url + R"(","login":"ann_)" +
                                              std::to_string(i) + R"(","password":"p4ssword"})"},
                              "-" + std::to_string(i))
                    : run_cli(dir, {"sign_out", R"({"webUrl":")" + url + R"("})"},
                              "-" + std::to_string(i)));
      }
    });
  for (auto& run : runs) run.join();

  for (int i = 0; i < kSites; ++i)
    for (const CliRun& result : results[i])
      EXPECT_EQ(result.status, 0) << "site " << i << ": " << result.out << result.err;
  const Sessions sessions = load_sessions(store);
  EXPECT_EQ(sessions.size(), 1u + kSites / 2);
  EXPECT_EQ(sessions.at("http://bystander.example"), bystander);
  for (int i = 0; i < kSites; ++i) {
    const auto session = sessions.find(sites[i]->url());
    if (i % 2 == 1) {
      EXPECT_TRUE(session == sessions.end()) << "site " << i << " is still signed in";
      continue;
    }
    ASSERT_TRUE(session != sessions.end()) << "the session of site " << i << " was lost";
    EXPECT_EQ(session->second.username, "ann_" + std::to_string(i));
  }
}

// What the bucket publishes: the stand-in client and data enough for two downloads to overlap.
std::map<std::string, std::string> published_client() {
  return {
      {"velmora-client.exe", read_text_file(VELMORA_STANDIN)},
      {"data/a.pak", std::string(3 << 20, 'a')},
      {"data/b.pak", std::string(1 << 20, 'b')},
      {"maps/one.map", "first map"},
  };
}

// Every file of the client folder but what the stand-in game writes when it runs.
std::map<std::string, std::string> client_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && !name.starts_with("standin-run.json"))
      files[fs::relative(entry.path(), folder).string()] = read_text_file(entry.path());
  }
  return files;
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
    EXPECT_EQ(client_files(folder), client);
    EXPECT_EQ(load_sessions(store).size(), 1u);
  }
}

}  // namespace
}  // namespace velmora
