// The real window, page and back end against the local accounts site and its bucket: the account
// card, signing up and in, and Play downloading the stand-in game client and starting it. Every
// check reads the page's DOM or the files the launcher and the stand-in wrote.
#include "client_files.hpp"
#include "platform.hpp"
#include "play.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"
#include "update.hpp"
#include "web.hpp"
#include "window_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text_file;
using testing::view_of;
using testing::window_of;
using testing::write_text_file;

// Network, a web process and a PBKDF2 sign-up under a sanitizer can all be slow on a busy machine.
constexpr auto kPatience = 30s;
constexpr const char* kProfileId = "local";
constexpr const char* kAddress = "127.0.0.1:5017";
constexpr const char* kClientKey = "velmora-client.exe";
constexpr std::size_t kBigSize = 1'500'000;

bool pump_until(const std::function<bool()>& done) { return testing::pump_until(done, kPatience); }

// A summary of what the account and play cards show now. `checking` stays true until the card
// has drawn one of its settled states.
constexpr const char* kCardsScript = R"js(
  const card = document.getElementById('account');
  const text = (selector) => card.querySelector(selector)?.textContent ?? null;
  const error = [...card.querySelectorAll('p.error')].find((p) => !p.hidden);
  const play = document.getElementById('play');
  return {
    checking: card.querySelector('h2, .who') === null,
    heading: text('h2'),
    signed_in_as: card.querySelector('.who')?.textContent.startsWith('Signed in as')
        ? text('.who strong') : null,
    email: text('.who .email'),
    tabs: [...card.querySelectorAll('[role=tab]')].map((tab) => tab.dataset.tab),
    error: error?.textContent ?? null,
    retry: text('#retry'),
    play: play.textContent,
    play_disabled: play.disabled,
  };
)js";

class WindowPlay : public ::testing::Test {
 protected:
  // The site publishes the stand-in as the client beside two data files, one large enough that
  // its download shows progress; the one profile plays the downloaded client from this site.
  void SetUp() override {
    // As gtk_main does in the launcher, this thread holds the main context throughout.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    published_ = dir_.path() / "published";
    fs::create_directories(published_ / "data");
    fs::copy_file(VELMORA_STANDIN, published_ / kClientKey);
    std::string big(kBigSize, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
    write_text_file(published_ / "data" / "big.pak", big);
    write_text_file(published_ / "data" / "small.txt", "a small data file\n");
    ASSERT_TRUE(site_.publish({.folder = published_, .prefix = "game/", .page_size = 1000}));
    ASSERT_TRUE(write_settings(
        store_, {{{kProfileId, "Local", site_.url(), kAddress, "", true, true}}, kProfileId}));
  }

  // Opens the window on the store and waits until the account card has settled.
  void open_window() {
    auto opened = testing::open_window(store_);
    ASSERT_TRUE(opened) << opened.error();
    shell_ = std::move(*opened);
    ASSERT_TRUE(pump_until([&] { return !cards()["checking"].get<bool>(); })) << cards().dump();
  }

  // The value of a script that must run; a failure is reported and gives null.
  Json run(const std::string& body) {
    auto result = testing::run_script(view_of(*shell_), body, kPatience);
    EXPECT_TRUE(result) << result.error() << "\n" << body;
    return result ? *result : Json();
  }

  Json cards() {
    auto result = testing::run_script(view_of(*shell_), kCardsScript, kPatience);
    return result ? *result : Json{{"checking", true}, {"failed", result.error()}};
  }

  // Waits until `done` holds for the cards; gives them as they were last seen.
  template <class Done>
  Json wait_for_cards(Done done) {
    Json seen;
    pump_until([&] {
      seen = cards();
      return done(seen);
    });
    return seen;
  }

  // Fills the account card's form on tab `tab` with `values` as a player types them, and submits.
  void submit_account_form(const std::string& tab, const Json& values) {
    run("const card = document.getElementById('account');"
        "card.querySelector('button[data-tab=\"" +
        tab +
        "\"]').click();"
        "const form = card.querySelector('form');"
        "for (const [name, value] of Object.entries(" +
        values.dump() +
        ")) {"
        "  const input = form.elements.namedItem(name);"
        "  input.value = value;"
        "  input.dispatchEvent(new Event('input', {bubbles: true}));"
        "}"
        "form.requestSubmit();"
        "return null;");
  }

  // Not a check: a picture of the window, kept among the build's artefacts.
  void save_screenshot(const std::string& name) {
    if (const testing::Picture picture = testing::snapshot(view_of(*shell_), kPatience))
      (void)testing::keep_as_png(picture.get(), fs::path(VELMORA_ARTIFACTS) / name);
  }

  void sign_up(const std::string& username, const std::string& password) {
    auto signed_up = velmora::sign_up(store_, site_.url(),
                                      {username, username + "@example.org", password, password});
    ASSERT_TRUE(signed_up) << signed_up.error().error;
  }

  // Whether the site was asked for the rest of big.pak after its first `kept` bytes.
  bool asked_for_big_pak_after(std::uintmax_t kept) const {
    return std::ranges::any_of(site_.received(), [&](const auto& r) {
      return r.path == "/bucket/game/data/big.pak" &&
             r.range == "bytes=" + std::to_string(kept) + "-";
    });
  }

  void TearDown() override {
    shell_.reset();
    g_main_context_release(nullptr);
  }

  testing::Site site_;
  testing::TempDir dir_;
  const Store store_ = dir_.store();
  fs::path published_;
  std::unique_ptr<Shell> shell_;
};

// The size of the file; 0 while there is none.
std::uintmax_t size_of(const fs::path& file) {
  std::error_code missing;
  const std::uintmax_t size = fs::file_size(file, missing);
  return missing ? 0 : size;
}

// What the stand-in wrote beside itself once it has run; null if it has not within the wait.
Json wait_for_report(const fs::path& folder) {
  const fs::path report = folder / "standin-run.json";
  if (!pump_until([&] { return fs::exists(report); })) return nullptr;
  return parse_json(read_text_file(report)).value_or(Json());
}

TEST_F(WindowPlay, SigningUpFromTheFormShowsTheAccountAndEnablesPlay) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  const Json signed_out = cards();
  EXPECT_EQ(signed_out["tabs"], (Json{"in", "up"})) << signed_out.dump();
  EXPECT_EQ(signed_out["play_disabled"], true);

  submit_account_form("up", {{"username", "ann_w"},
                             {"email", "ann@example.org"},
                             {"password", "p4ssword!"},
                             {"confirm", "p4ssword!"}});
  const Json seen = wait_for_cards([](const Json& c) { return !c["signed_in_as"].is_null(); });
  EXPECT_EQ(seen["signed_in_as"], "ann_w") << seen.dump();
  EXPECT_EQ(seen["play_disabled"], false) << seen.dump();
  EXPECT_EQ(seen["email"], "ann@example.org") << seen.dump();

  const Sessions sessions = load_sessions(store_);
  ASSERT_TRUE(sessions.contains(site_.url()));
  EXPECT_EQ(sessions.at(site_.url()).username, "ann_w");
  EXPECT_FALSE(sessions.at(site_.url()).token.empty());
  save_screenshot("window-signed-in.png");
}

TEST_F(WindowPlay, PlayDownloadsTheClientStartsItAndThenFindsNothingToDownload) {
  ASSERT_NO_FATAL_FAILURE(sign_up("ann_p", "p4ssword!"));
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_EQ(cards()["play_disabled"], false) << cards().dump();
  run("window.updates = [];"
      "window.__velmora.listen('update', (e) => window.updates.push(e.payload));"
      "return null;");

  // The client's object waits at the site, so the page is caught part way through the update,
  // showing whichever file's bytes came last.
  const std::string held = "/bucket/game/" + std::string(kClientKey);
  site_.hold(held);
  run("document.getElementById('play').click(); return null;");
  const bool caught = pump_until([&] {
    const auto received = site_.received();
    const bool asked = std::ranges::any_of(received, [&](const auto& r) { return r.path == held; });
    const Json text = run("return document.getElementById('progress-text').textContent;");
    return asked && text.is_string() && text.get<std::string>().starts_with("Downloading ");
  });
  EXPECT_TRUE(caught);
  if (caught) {
    EXPECT_EQ(run("return document.getElementById('play').textContent;"), "Starting...");
    // The bar slides to its width; the picture is clearer once it has arrived.
    pump_until([&] {
      return run("return document.getElementById('bar-fill').getAnimations().length;") == 0;
    });
    save_screenshot("window-downloading.png");
  }
  site_.release();

  const Json playing = wait_for_cards([](const Json& c) { return c["play"] == "Playing"; });
  ASSERT_EQ(playing["play"], "Playing") << playing.dump() << run("return window.updates;");
  // Events and the answer to the call reach the page by separate ways; the last event may trail.
  const auto heard_ready = [&] {
    return run("return window.updates.at(-1)?.stage ?? null;") == "ready";
  };
  ASSERT_TRUE(pump_until(heard_ready)) << run("return window.updates;");
  // The page may draw the last step a moment after it heard it.
  const auto progress = [&] {
    return run(
        "const p = document.getElementById('progress');"
        "return {hidden: p.hidden, text: p.querySelector('#progress-text').textContent,"
        "  now: p.querySelector('[role=progressbar]').getAttribute('aria-valuenow')};");
  };
  const Json up_to_date{{"hidden", false}, {"text", "The game is up to date."}, {"now", "100"}};
  pump_until([&] { return progress() == up_to_date; });
  EXPECT_EQ(progress(), up_to_date);

  // Every file came down, in the page's view and on disk.
  const Json updates = run("return window.updates;");
  ASSERT_GE(updates.size(), 2u) << updates.dump();
  EXPECT_EQ(updates.front()["stage"], "checking");
  EXPECT_EQ(updates.back()["stage"], "ready");
  std::set<std::string> downloaded;
  for (const Json& update : updates)
    if (update["stage"] == "downloading") downloaded.insert(update["file"].get<std::string>());
  EXPECT_EQ(downloaded, (std::set<std::string>{"data/big.pak", "data/small.txt", kClientKey}));
  const fs::path client = client_dir(store_, site_.url());
  EXPECT_EQ(read_text_file(client / "data" / "big.pak"),
            read_text_file(published_ / "data" / "big.pak"));

  const Json report = wait_for_report(client);
  ASSERT_FALSE(report.is_null());
  const std::vector<std::string> args = {(client / kClientKey).string(),
                                         "-velmora-name",
                                         "ann_p",
                                         "-velmora-token-file",
                                         (store_.data_dir / "account.token").string(),
                                         "-velmora-connect",
                                         kAddress,
                                         "-logFile",
                                         (store_.data_dir / "logs" / "client.log").string()};
  EXPECT_EQ(report["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ(report["cwd"], client.string());
  const std::string token = load_sessions(store_).at(site_.url()).token;
  EXPECT_EQ(report["token"], token);
  EXPECT_EQ(read_text_file(store_.data_dir / "account.token"), token);

  // Play again once the button is back: the client is current, so nothing is downloaded.
  const Json ready = wait_for_cards(
      [](const Json& c) { return c["play"] == "Play" && c["play_disabled"] == false; });
  ASSERT_EQ(ready["play"], "Play") << ready.dump();
  fs::remove(client / "standin-run.json");
  const std::size_t requests = site_.received().size();
  run("window.updates = []; document.getElementById('play').click(); return null;");
  ASSERT_TRUE(pump_until(heard_ready));
  const Json stages = run("return window.updates.map((u) => u.stage);");
  EXPECT_EQ(stages, (Json{"checking", "ready"}));
  ASSERT_FALSE(wait_for_report(client).is_null());
  EXPECT_EQ(testing::client_files_asked(site_, requests), std::vector<std::string>{});
}

TEST_F(WindowPlay, CancelStopsTheDownloadAndTheNextPlayGoesOnFromThePartFile) {
  ASSERT_NO_FATAL_FAILURE(sign_up("ann_c", "p4ssword!"));
  ASSERT_NO_FATAL_FAILURE(open_window());
  const fs::path client = client_dir(store_, site_.url());
  const fs::path part = client / "data" / "big.part";
  const auto part_size = [&] { return size_of(part); };
  // Slow enough that the player's click lands with big.pak part way.
  site_.set_rate(200'000);
  run("document.getElementById('play').click(); return null;");
  ASSERT_TRUE(pump_until([&] {
    return part_size() > 100'000 &&
           run("return !document.getElementById('cancel-update').hidden;") == true;
  })) << run("return document.getElementById('progress').outerHTML;");
  pump_until(
      [&] { return run("return !document.getElementById('progress-speed').hidden;") == true; });
  save_screenshot("window-cancel.png");
  run("document.getElementById('cancel-update').click(); return null;");

  const Json cancelled = wait_for_cards([](const Json& c) { return c["play"] == "Play"; });
  EXPECT_EQ(cancelled["play_disabled"], false) << cancelled.dump();
  EXPECT_EQ(run("const error = document.getElementById('play-error');"
                "return error.hidden ? null : error.textContent;"),
            "The update was cancelled.");
  EXPECT_EQ(run("return document.getElementById('cancel-update').hidden;"), true);
  const std::uintmax_t kept = part_size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kBigSize);
  EXPECT_FALSE(fs::exists(client / "data" / "big.pak"));
  EXPECT_FALSE(fs::exists(client / "standin-run.json"));

  site_.set_rate(0);
  run("document.getElementById('play').click(); return null;");
  const Json playing = wait_for_cards([](const Json& c) { return c["play"] == "Playing"; });
  ASSERT_EQ(playing["play"], "Playing") << playing.dump();
  EXPECT_EQ(read_text_file(client / "data" / "big.pak"),
            read_text_file(published_ / "data" / "big.pak"));
  EXPECT_TRUE(asked_for_big_pak_after(kept));
  EXPECT_FALSE(wait_for_report(client).is_null());
}

// The player closes the window while a download runs: the window stops the update instead of
// leaving it to the end of the process, its tasks end well within the launcher's bound, and what
// came in stays for the next Play to go on from.
TEST_F(WindowPlay, ClosingTheWindowStopsTheDownloadAndTheNextPlayGoesOnFromThePartFile) {
  ASSERT_NO_FATAL_FAILURE(sign_up("ann_w", "p4ssword!"));
  ASSERT_NO_FATAL_FAILURE(open_window());
  const fs::path client = client_dir(store_, site_.url());
  const fs::path part = client / "data" / "big.part";
  const auto part_size = [&] { return size_of(part); };
  // The rest of big.pak would take some 14 s, far past the bound the closed window waits.
  site_.set_rate(100'000);
  run("document.getElementById('play').click(); return null;");
  ASSERT_TRUE(pump_until([&] { return part_size() > 50'000; }));

  gtk_widget_destroy(GTK_WIDGET(window_of(*shell_)));
  EXPECT_TRUE(shell_->finish_tasks(5s));
  const std::uintmax_t kept = part_size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kBigSize);
  EXPECT_TRUE(fs::exists(resume_record(part)));
  EXPECT_FALSE(fs::exists(client / "standin-run.json"));
  shell_.reset();

  site_.set_rate(0);
  ASSERT_NO_FATAL_FAILURE(open_window());
  run("document.getElementById('play').click(); return null;");
  const Json playing = wait_for_cards([](const Json& c) { return c["play"] == "Playing"; });
  ASSERT_EQ(playing["play"], "Playing") << playing.dump();
  EXPECT_TRUE(asked_for_big_pak_after(kept));
  EXPECT_FALSE(wait_for_report(client).is_null());
}

// The player checks the files, signed out as Verify files needs no account: the first check finds
// the whole client missing and Repair brings it; a byte changed in place, which keeps the file's
// size, is found by the next check and Repair puts back that file alone. The game never starts.
TEST_F(WindowPlay, VerifyFilesFindsADamagedFileAndRepairPutsItBack) {
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_EQ(cards()["play_disabled"], true) << cards().dump();
  // What the result line says, with whether Repair is offered beside it, once the check or repair
  // that a click on `id` began has ended; any failure shows under Play.
  const auto result_after = [&](const std::string& id) {
    const Json before = run("return document.getElementById('verify-result').textContent;");
    run("document.getElementById('" + id + "').click(); return null;");
    const std::string script = "const before = " + before.dump() + ";" + R"js(
      const line = document.getElementById('files');
      const text = document.getElementById('verify-result').textContent;
      const error = document.getElementById('play-error');
      if (document.getElementById('verify').disabled) return null;
      if (error.hidden && (line.hidden || text === before)) return null;
      return {text: line.hidden ? null : text, repair: !document.getElementById('repair').hidden,
          error: error.hidden ? null : error.textContent};
    )js";
    Json seen;
    pump_until([&] {
      seen = run(script);
      return !seen.is_null();
    });
    return seen;
  };
  const auto result = [](const std::string& text, bool repair) {
    return Json{{"text", text}, {"repair", repair}, {"error", nullptr}};
  };
  const fs::path client = client_dir(store_, site_.url());
  const fs::path big = client / "data" / "big.pak";
  const std::string published = read_text_file(published_ / "data" / "big.pak");

  // Sizes as the page gives them.
  const auto mb = [](std::uintmax_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return std::string(text);
  };
  const std::string all_mb =
      mb(kBigSize + size_of(published_ / "data" / "small.txt") + size_of(published_ / kClientKey));
  ASSERT_EQ(result_after("verify"), result("3 files to repair, " + all_mb + ".", true));
  EXPECT_FALSE(fs::exists(big));
  ASSERT_EQ(result_after("repair"), result("3 files repaired, " + all_mb + ".", false));
  ASSERT_EQ(read_text_file(big), published);

  std::string damaged = published;
  damaged[kBigSize / 2] = static_cast<char>(damaged[kBigSize / 2] ^ 0x5a);
  write_text_file(big, damaged);
  const std::size_t requests = site_.received().size();
  EXPECT_EQ(result_after("verify"), result("1 file to repair, " + mb(kBigSize) + ".", true));
  EXPECT_EQ(read_text_file(big), damaged) << "a check fetches nothing";
  EXPECT_EQ(testing::client_files_asked(site_, requests), std::vector<std::string>{});
  save_screenshot("window-verified.png");

  EXPECT_EQ(result_after("repair"), result("1 file repaired, " + mb(kBigSize) + ".", false));
  EXPECT_EQ(read_text_file(big), published);
  EXPECT_EQ(testing::client_files_asked(site_, requests),
            std::vector<std::string>{"/bucket/game/data/big.pak"});
  EXPECT_FALSE(fs::exists(client / "standin-run.json"));
}

// The player opens Download settings, sets a cap, files at once and a proxy with a password, and
// saves: the file holds them, the panel opened again shows the password hidden, and a proxy of
// another scheme is refused at its field.
TEST_F(WindowPlay, DownloadSettingsAreSavedAndAProxyOfAnotherSchemeIsRefusedAtItsField) {
  // The proxy saved here takes every request of the process, the next tests' too, until it is
  // given back.
  struct DefaultProxyAfter {
    ~DefaultProxyAfter() { http::use_proxy({}); }
  } default_proxy_after;
  ASSERT_NO_FATAL_FAILURE(open_window());
  // Opens the panel and waits until it is filled from the stored settings.
  const auto open_panel = [&] {
    run("const panel = document.getElementById('downloads');"
        "if (!panel.hidden) document.getElementById('downloads-close').click();"
        "document.getElementById('download-settings').click(); return null;");
    ASSERT_TRUE(pump_until([&] {
      return run("return !document.getElementById('downloads').hidden &&"
                 " !document.getElementById('downloads-save').disabled;") == true;
    }));
  };
  // Saves and waits for the status line or a field's error.
  const auto save = [&] {
    run("document.getElementById('downloads-status').textContent = '';"
        "document.getElementById('downloads-save').click(); return null;");
    Json seen;
    pump_until([&] {
      seen = run(R"js(
        const status = document.getElementById('downloads-status').textContent;
        const error = document.getElementById('proxy-error');
        if (!status && (!error || error.hidden || !error.textContent)) return null;
        return {status, proxy_error: error && !error.hidden ? error.textContent : null,
                invalid: document.getElementById('proxy-url').getAttribute('aria-invalid'),
                focused: document.activeElement ? document.activeElement.id : null};
      )js");
      return !seen.is_null();
    });
    return seen;
  };
  ASSERT_NO_FATAL_FAILURE(open_panel());
  run(R"js(
    const set = (id, value) => {
      const input = document.getElementById(id);
      input.value = value;
      input.dispatchEvent(new Event('input', {bubbles: true}));
    };
    const limit = document.getElementById('speed-limit');
    if (!limit.checked) limit.click();
    set('speed-cap', '2.5');
    set('transfers', '4');
    document.getElementById('proxy-manual').click();
    set('proxy-url', 'http://ann:pw@127.0.0.1:3128');
    return null;
  )js");
  EXPECT_EQ(save()["status"], "Saved.");
  EXPECT_EQ(load_download_settings(store_),
            (DownloadSettings{
                .speed_cap = 2'500'000, .transfers = 4, .proxy = "http://ann:pw@127.0.0.1:3128"}));

  ASSERT_NO_FATAL_FAILURE(open_panel());
  EXPECT_EQ(run("return document.getElementById('proxy-url').value;"),
            "http://\u2022\u2022\u2022\u2022@127.0.0.1:3128");
  run(R"js(
    const input = document.getElementById('proxy-url');
    input.value = 'ftp://127.0.0.1:21';
    input.dispatchEvent(new Event('input', {bubbles: true}));
    return null;
  )js");
  const Json refused = save();
  EXPECT_EQ(refused["proxy_error"],
            "Give the proxy as http://, https:// or socks5h:// and its host.");
  EXPECT_EQ(refused["invalid"], "true");
  EXPECT_EQ(refused["focused"], "proxy-url");
  EXPECT_EQ(load_download_settings(store_).proxy, "http://ann:pw@127.0.0.1:3128");
  save_screenshot("window-download-settings.png");
}

TEST_F(WindowPlay, AWrongPasswordMarksThePasswordInputWithTheSitesWords) {
  ASSERT_NO_FATAL_FAILURE(sign_up("ann_x", "right-pass"));
  ASSERT_TRUE(set_session(store_, site_.url(), std::nullopt));
  ASSERT_NO_FATAL_FAILURE(open_window());

  submit_account_form("in", {{"login", "ann_x"}, {"password", "wrong-pass"}});
  const char* form_state = R"js(
    const form = document.querySelector('#account form');
    const error = form.querySelector('p.error');
    const submit = form.querySelector('button.primary');
    if (submit.disabled) return null;
    return {
      invalid: [...form.querySelectorAll('input[aria-invalid]')].map(
          (i) => [i.name, i.getAttribute('aria-invalid'), i.getAttribute('aria-describedby')]),
      error: error.hidden ? null : error.textContent,
    };
  )js";
  Json refused;
  ASSERT_TRUE(pump_until([&] {
    refused = run(form_state);
    return !refused.is_null() && !refused["error"].is_null();
  })) << refused.dump();
  EXPECT_EQ(refused, (Json{{"invalid", {{"password", "true", "account-error"}}},
                           {"error", "Wrong username, email or password."}}));
  EXPECT_FALSE(load_sessions(store_).contains(site_.url()));

  // The same form, now with the right password, signs in.
  submit_account_form("in", {{"login", "ann_x"}, {"password", "right-pass"}});
  const Json seen = wait_for_cards([](const Json& c) { return !c["signed_in_as"].is_null(); });
  EXPECT_EQ(seen["signed_in_as"], "ann_x") << seen.dump();
}

TEST_F(WindowPlay, AStoredSessionStillValidShowsTheAccountWhileTheSiteIsDown) {
  const Signed kept{"kept-token", platform::now_seconds() + 3600, "ann_o", "o@example.org"};
  ASSERT_TRUE(set_session(store_, site_.url(), kept));
  site_.stop();
  ASSERT_NO_FATAL_FAILURE(open_window());

  const Json seen = cards();
  EXPECT_EQ(seen["signed_in_as"], "ann_o") << seen.dump();
  EXPECT_EQ(seen["error"], nullptr) << seen.dump();
  EXPECT_EQ(seen["play_disabled"], false) << seen.dump();
  EXPECT_EQ(load_sessions(store_).at(site_.url()), kept);
}

TEST_F(WindowPlay, AnExpiredSessionWhileTheSiteIsDownOffersToTryAgain) {
  const Signed expired{"old-token", platform::now_seconds() - 1, "ann_e", "e@example.org"};
  ASSERT_TRUE(set_session(store_, site_.url(), expired));
  site_.stop();
  ASSERT_NO_FATAL_FAILURE(open_window());

  const Json seen = cards();
  EXPECT_EQ(seen["heading"], "Your Velmora account") << seen.dump();
  EXPECT_EQ(seen["signed_in_as"], nullptr) << seen.dump();
  EXPECT_TRUE(seen["error"].is_string() &&
              seen["error"].get<std::string>().starts_with("Cannot reach " + site_.url()))
      << seen.dump();
  EXPECT_EQ(seen["retry"], "Try again") << seen.dump();
  EXPECT_EQ(seen["play_disabled"], true) << seen.dump();
  EXPECT_EQ(load_sessions(store_).at(site_.url()), expired);
}

}  // namespace
}  // namespace velmora::shell
