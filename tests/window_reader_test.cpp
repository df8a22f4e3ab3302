// The real window as a screen reader meets it: WebKitGTK's page read over AT-SPI, as Orca reads
// it, by a reader in another process (tests/a11y/reader.py). Orca learns of changes only by the
// events the page's changes send, so these tests hold the page to what those events carry.
// Run under a session bus of their own (ctest's screen_reader), on whose accessibility bus the
// window and the reader meet.
#include "screen_reader.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"
#include "window_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::shell {
namespace {

using testing::ScreenReader;
using testing::view_of;

// Two profiles: one of a running accounts site, which publishes no client, and one of a site where
// nothing listens.
class ScreenReaderWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_settings(
        dir_.store(),
        {{{"here", "Here", site_.url(), "127.0.0.1:5017", "", false, false},
          {"nowhere", "Nowhere", testing::closed_url(), "127.0.0.1:5018", "", false, false}},
         "here"}));
    auto opened = testing::open_window(dir_.store());
    ASSERT_TRUE(opened) << opened.error();
    shell_ = std::move(*opened);
    // The account check of the profile's site ends before the page is read.
    ASSERT_TRUE(
        js("while (document.querySelector('#account form, #account .who') === null)"
           "  await new Promise((resolve) => setTimeout(resolve, 20));"
           "return null;"));
    auto reader = ScreenReader::start(VELMORA_SCREEN_READER);
    ASSERT_TRUE(reader) << reader.error();
    reader_ = std::move(*reader);
  }

  std::expected<Json, std::string> js(const std::string& body) {
    return testing::run_script(view_of(*shell_), body);
  }

  // Runs a script that must succeed.
  void act(const std::string& body) {
    const auto done = js(body + "; return null;");
    ASSERT_TRUE(done) << done.error() << "\n" << body;
  }

  // The nodes of the page with the role, as the reader finds them.
  std::vector<Json> nodes(const std::string& role) {
    std::vector<Json> found;
    for (const Json& node : reader_->tree())
      if (node["role"] == role) found.push_back(node);
    return found;
  }

  static bool has_state(const Json& node, const std::string& state) {
    const auto& states = node["states"];
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  // Sends the update events as the back end does, from a thread of their own, `apart` from each
  // other as a download's steps come; each waits until the page has taken the one before.
  void emit_steps(std::vector<OrderedJson> steps, std::chrono::milliseconds apart) {
    std::atomic<bool> sent = false;
    std::jthread sender([&] {
      for (const OrderedJson& step : steps) {
        shell_->events()->emit("update", step);
        std::this_thread::sleep_for(apart);
      }
      sent = true;
    });
    ASSERT_TRUE(testing::pump_until([&] { return sent.load(); }));
  }

  testing::Site site_;
  testing::TempDir dir_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<ScreenReader> reader_;
};

// Each field is called by its caption alone, never with its value, and a required field is not
// called wrong until a submission without it.
TEST_F(ScreenReaderWindow, NamesEachFieldByItsCaptionAndCallsNoneWrongBeforeASubmit) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const Json& node : reader_->tree())
    if (node["role"] == "entry" || node["role"] == "password text") {
      fields.emplace_back(node["role"], node["name"]);
      EXPECT_FALSE(has_state(node, "invalid")) << node.dump();
    }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"entry", "Username or email"},
      {"password text", "Password"},
      {"entry", "Name"},
      {"entry", "Accounts site"},
      {"entry", "Server (gateway host:port)"},
      {"entry", "Own client exe"}};
  EXPECT_EQ(fields, expected);
  const auto lists = nodes("list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["children"], 2) << "the two profiles of a new launcher";

  act("document.querySelector('#account form').requestSubmit()");
  testing::pump_until([] { return false; }, std::chrono::milliseconds(300));
  const auto entries = nodes("entry");
  const auto login = std::ranges::find(entries, Json("Username or email"),
                                       [](const Json& node) { return node["name"]; });
  ASSERT_NE(login, entries.end());
  EXPECT_TRUE(has_state(*login, "invalid")) << login->dump();
}

// After each action that redraws part of the page, the focus is on an element a screen reader
// can tell, where the player's work goes on, not lost with what was redrawn. Each action starts
// where the one before left the focus, as a keyboard player goes on.
TEST_F(ScreenReaderWindow, TheFocusStaysWhereThePlayersWorkGoesOn) {
  const struct {
    const char* action;
    const char* script;
    const char* focus;
  } cases[] = {
      {"switching the account card's tab",
       "const tab = document.getElementById('account-tab-up'); tab.focus(); tab.click()",
       "entry Username"},
      {"creating the account",
       "const form = document.querySelector('#account form');"
       "for (const [name, value] of Object.entries({username: 'ann_p', email: 'a@example.org',"
       "    password: 'p4ssword', confirm: 'p4ssword'}))"
       "  form.elements.namedItem(name).value = value;"
       "form.requestSubmit();"
       "while (document.getElementById('sign-out') === null)"
       "  await new Promise((resolve) => setTimeout(resolve, 20))",
       "push button Sign out"},
      // The site publishes no client, so the start fails and Play comes back.
      {"a start that fails",
       "const play = document.getElementById('play');"
       "while (play.disabled) await new Promise((resolve) => setTimeout(resolve, 20));"
       "play.focus(); play.click();"
       "while (document.getElementById('play-error').hidden)"
       "  await new Promise((resolve) => setTimeout(resolve, 20))",
       "push button Play"},
      {"choosing another profile",
       "const button = document.querySelectorAll('#profiles button')[1]; button.focus();"
       "button.click()",
       "push button Nowhere 127.0.0.1:5018"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    act(c.script);
    testing::pump_until([] { return false; }, std::chrono::milliseconds(300));
    std::vector<std::string> focused;
    // The page itself holds the focus as the window's view does.
    for (const Json& node : reader_->tree())
      if (has_state(node, "focused") && node["role"] != "document web")
        focused.push_back(node["role"].get<std::string>() + " " + node["name"].get<std::string>());
    EXPECT_EQ(focused, std::vector<std::string>{c.focus});
  }
}

// The same news twice is heard twice, though the line reads the same: a second Save, and a second
// failure while the first is still shown (here Verify files of a profile whose site does not run).
TEST_F(ScreenReaderWindow, TheSameNewsTwiceIsHeardTwice) {
  const struct {
    const char* what;
    const char* act;
    const char* line;
    const char* role;
  } cases[] = {
      {"a second Save", "document.querySelector('#profile-form button.primary').click()", "saved",
       "status bar"},
      {"a second failed check",
       "document.querySelectorAll('#profiles button')[1].click();"
       "const verify = document.getElementById('verify');"
       "while (verify.disabled) await new Promise((resolve) => setTimeout(resolve, 20));"
       "verify.click()",
       "play-error", "notification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reader_->forget();
    for (int time = 1; time <= 2; ++time) {
      act(c.act);
      testing::pump_until([] { return false; }, std::chrono::milliseconds(800));
    }
    const auto line =
        js(std::string("return document.getElementById('") + c.line + "').textContent;");
    ASSERT_TRUE(line && line->is_string() && !line->get<std::string>().empty());
    EXPECT_EQ(reader_->heard(std::chrono::seconds(1), c.role),
              (std::vector<std::string>{*line, *line}));
  }
}

// A download of a hundred steps is heard at its start, at each tenth of it and at its end, not
// at every step; the bar tells its value in words.
TEST_F(ScreenReaderWindow, ADownloadIsHeardAtItsMilestonesOnly) {
  constexpr int kTotal = 30'000'000;
  std::vector<OrderedJson> steps;
  for (int percent = 0; percent <= 100; ++percent)
    steps.push_back({{"stage", "downloading"},
                     {"file", "data/a.pak"},
                     {"done", kTotal / 100 * percent},
                     {"total", kTotal}});
  reader_->forget();
  // A check takes at least a request to the bucket; the steps of a download come a few a second.
  emit_steps({{{"stage", "checking"}, {"file", ""}, {"done", 0}, {"total", 0}}},
             std::chrono::milliseconds(500));
  emit_steps(steps, std::chrono::milliseconds(30));
  const auto heard = reader_->heard(std::chrono::milliseconds(1500));
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard[0], "Checking for updates...");
  EXPECT_EQ(heard[1], "Downloading data/a.pak - 0.0 MB of 30.0 MB");
  EXPECT_LE(heard.size(), 12u);
  // Each tenth once, told by the bar's words, whatever the load lets a reader catch of them.
  for (std::size_t i = 2; i < heard.size(); ++i) {
    const int percent = std::stoi(heard[i]);
    EXPECT_EQ(percent % 10, 0) << heard[i];
    EXPECT_EQ(heard[i], std::to_string(percent) + "%, " + std::to_string(percent * 3 / 10) +
                            ".0 MB of 30.0 MB");
    if (i > 2) {
      EXPECT_GT(percent, std::stoi(heard[i - 1])) << heard[i];
    }
  }
  EXPECT_EQ(heard.back(), "100%, 30.0 MB of 30.0 MB");
  const auto bars = nodes("progress bar");
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].value("valuetext", ""), "100%, 30.0 MB of 30.0 MB") << bars[0].dump();

  reader_->forget();
  emit_steps({{{"stage", "ready"}, {"file", ""}, {"done", kTotal}, {"total", kTotal}}},
             std::chrono::milliseconds(0));
  EXPECT_EQ(reader_->heard(), (std::vector<std::string>{"The game is up to date."}));
}

}  // namespace
}  // namespace velmora::shell
