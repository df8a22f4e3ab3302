#include "commands.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::read_text_file;
using testing::TempDir;

// The result is dereferenced unchecked, so the text must be valid JSON. The text null is valid and
// gives a null value, not a failed parse.
Json args(const char* text) { return *parse_json(text); }

Answer resolved(const std::string& json) { return {true, json}; }
// A plain refusal crosses as a JSON string, so the text is quoted and escaped here in the same way
// as in the real answer.
Answer rejected(const std::string& text) { return {false, compact(OrderedJson(text))}; }

void expect_answer(const Answer& actual, const Answer& expected, const std::string& label) {
  EXPECT_EQ(actual.ok, expected.ok) << label;
  EXPECT_EQ(actual.json, expected.json) << label;
}

TEST(Commands, SettingsOnAFirstStartAnswersTheDefaults) {
  TempDir dir;
  const Answer answer = call(dir.store(), "settings");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, compact(to_json(default_settings())));
  EXPECT_TRUE(answer.json.starts_with(R"({"profiles":[{"id":"production","name":"Production",)"));
  // Asking for the settings must leave no trace: the data folder is not even created.
  EXPECT_FALSE(fs::exists(dir.store().data_dir));
}

struct ContractCase {
  const char* command;
  const char* args;
  Answer expected;
};

// The HTTP client's wording for a URL with no scheme it knows.
#ifdef _WIN32
constexpr const char* kBadScheme = "The URL does not use a recognized protocol";
#else
constexpr const char* kBadScheme = "Bad scheme";
#endif

TEST(Commands, ArgumentContract) {
  // The cases fix these rules: command names match exactly, null arguments count as no keys, and
  // unknown keys are ignored. Keys are checked in the command's own order and the first bad one is
  // reported: sign_in with just a password is refused for webUrl, though login is missing as well,
  // and sign_up with a list as email is refused for that before its missing password.
  const ContractCase cases[] = {
      {"Settings", "{}", rejected("Command Settings not found")},
      {"save-settings", "{}", rejected("Command save-settings not found")},
      {"sign-out", R"({"webUrl":"w"})", rejected("Command sign-out not found")},
      {"", "{}", rejected("Command  not found")},
      {"sign_out", "{}",
       rejected("invalid args `webUrl` for command `sign_out`: command sign_out missing required "
                "key webUrl")},
      {"sign_out", "null",
       rejected("invalid args `webUrl` for command `sign_out`: command sign_out missing required "
                "key webUrl")},
      {"sign_out", R"({"webUrl":5})",
       rejected("invalid args `webUrl` for command `sign_out`: invalid type: integer `5`, "
                "expected a string")},
      {"sign_out", R"({"webUrl":"","other":[1]})", resolved("null")},
      {"save_settings", "{}",
       rejected("invalid args `settings` for command `save_settings`: command save_settings "
                "missing required key settings")},
      {"save_settings", R"({"settings":{"profiles":[]}})",
       rejected("invalid args `settings` for command `save_settings`: missing field `selected`")},
      {"save_settings", R"({"settings":{"profiles":[],"selected":"x"}})",
       rejected("Keep at least one profile.")},
      {"settings", R"({"anything":true})", resolved(compact(to_json(default_settings())))},
      {"account", "{}",
       rejected("invalid args `webUrl` for command `account`: command account missing required "
                "key webUrl")},
      {"account", R"({"webUrl":"nowhere"})", resolved("null")},
      {"play", R"({"profileId":1})",
       rejected("invalid args `profileId` for command `play`: invalid type: integer `1`, expected "
                "a string")},
      {"play", R"({"profileId":"nobody"})", rejected("This profile no longer exists.")},
      {"cancel-update", R"({"profileId":"local"})", rejected("Command cancel-update not found")},
      {"cancel_update", "{}",
       rejected("invalid args `profileId` for command `cancel_update`: command cancel_update "
                "missing required key profileId")},
      {"cancel_update", R"({"profileId":"nobody"})", rejected("This profile no longer exists.")},
      // Nothing runs: nothing to stop, and nothing is written.
      {"cancel_update", R"({"profileId":"local"})", resolved("null")},
      {"sign_in", R"({"password":"p"})",
       rejected("invalid args `webUrl` for command `sign_in`: command sign_in missing required "
                "key webUrl")},
      {"sign_in", R"({"webUrl":"w","password":"p"})",
       rejected("invalid args `login` for command `sign_in`: command sign_in missing required "
                "key login")},
      {"sign_in", R"({"webUrl":"w","login":"l","password":null})",
       rejected("invalid args `password` for command `sign_in`: invalid type: null, expected a "
                "string")},
      {"sign_up", R"({"webUrl":"w","username":"u","email":["e"],"confirm":"c"})",
       rejected("invalid args `email` for command `sign_up`: invalid type: sequence, expected a "
                "string")},
      {"sign_up", R"({"webUrl":"w","username":"u","email":"e","password":"p"})",
       rejected("invalid args `confirm` for command `sign_up`: command sign_up missing required "
                "key confirm")},
      {"sign_in",
       R"({"webUrl":"","login":"l","password":"p","extra":1})",
       {false, std::string(R"({"error":"Cannot reach : )") + kBadScheme + R"(","field":null})"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that nothing a case might write can change the answer of the
    // next one.
    TempDir dir;
    expect_answer(call(dir.store(), c.command, args(c.args)), c.expected,
                  std::string(c.command) + " " + c.args);
  }
}

TEST(Commands, ArgumentErrorsAndRefusalsLeaveTheFilesAlone) {
  TempDir dir;
  const Store store = dir.store();
  // Both files need real content first, or there would be nothing that a refused call could
  // damage.
  ASSERT_TRUE(set_session(store, "w", Signed{"t", 1, "u", "e"}));
  ASSERT_TRUE(write_settings(store, default_settings()));
  const std::string sessions = read_text_file(store.data_dir / "sessions.json");
  const std::string settings = read_text_file(store.data_dir / "launcher.json");

  // The three calls fail at different points: a null where a string is due, settings of the right
  // shape but with no profile, and settings that are not an object.
  EXPECT_FALSE(call(store, "sign_out", args(R"({"webUrl":null})")).ok);
  EXPECT_FALSE(
      call(store, "save_settings", args(R"({"settings":{"profiles":[],"selected":""}})")).ok);
  EXPECT_FALSE(call(store, "save_settings", args(R"({"settings":"x"})")).ok);

  // Compares the raw text, so even rewriting a file with the same meaning but another layout would
  // be noticed.
  EXPECT_EQ(read_text_file(store.data_dir / "sessions.json"), sessions);
  EXPECT_EQ(read_text_file(store.data_dir / "launcher.json"), settings);
}

TEST(Commands, SaveSettingsStoresTheRecordAsReceived) {
  TempDir dir;
  const Store store = dir.store();
  // The first profile is an object, the second an array whose values are taken by position: a is
  // the id, A the name, u the web_url and a:1 the address. Blank names and a selected id that no
  // profile has are accepted too.
  const char* saved =
      R"({"profiles":[{"id":" ","name":"","web_url":"http://x/","address":"","own_exe":"",)"
      R"("log":false,"connect":false},["a","A","u","a:1","",true,true]],"selected":"nope"})";
  expect_answer(call(store, "save_settings", Json{{"settings", args(saved)}}), resolved("null"),
                "save");
  // Reading back gives the values unchanged, but the array has become an object with named keys,
  // so the stored form does not depend on how a profile was sent.
  expect_answer(
      call(store, "settings"),
      resolved(R"({"profiles":[{"id":" ","name":"","web_url":"http://x/","address":"",)"
               R"("own_exe":"","log":false,"connect":false},{"id":"a","name":"A",)"
               R"("web_url":"u","address":"a:1","own_exe":"","log":true,"connect":true}],)"
               R"("selected":"nope"})"),
      "settings");
}

TEST(Commands, SignOutRemovesOnlyThatSite) {
  TempDir dir;
  const Store store = dir.store();
  ASSERT_TRUE(set_session(store, "http://a", Signed{"t", 1, "u", "e"}));
  // The two addresses differ just by the slash at the end and count as two sites: they are
  // compared as written, without being brought to one form.
  ASSERT_TRUE(set_session(store, "http://a/", Signed{"t", 1, "u", "e"}));
  expect_answer(call(store, "sign_out", args(R"({"webUrl":"http://a/"})")), resolved("null"),
                "out");
  // Signing out of a site that has no session is no error and leaves the other sessions alone.
  expect_answer(call(store, "sign_out", args(R"({"webUrl":"http://none"})")), resolved("null"),
                "none");
  const Sessions left = load_sessions(store);
  // Both checks are needed: the size shows that one entry went, the name that it was the right
  // one.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.contains("http://a"));
}

TEST(Commands, WriteFailureReachesThePageAsTheFileError) {
  TempDir dir;
  const Store store = dir.store();
  // A folder at the very path of the settings file makes the write fail whatever rights the user
  // has; taking away write permission would not stop root.
  fs::create_directories(store.data_dir / "launcher.json");
  // Going through text turns the defaults into the Json type that the arguments are made of.
  const Answer answer = call(store, "save_settings",
                             Json{{"settings", Json::parse(compact(to_json(default_settings())))}});
#ifdef _WIN32
  const std::string reason = testing::system_reason(ERROR_ACCESS_DENIED);
#else
  const std::string reason = "Is a directory";
#endif
  // The page gets the full path, a colon and the system's reason as one string, with no error
  // object around it.
  expect_answer(answer, rejected((store.data_dir / "launcher.json").string() + ": " + reason),
                "save");
}

TEST(Commands, InlineCommandsAnswerBeforeDispatchReturns) {
  TempDir dir;
  for (const char* name : {"settings", "sign_out", "save_settings", "nosuch"}) {
    bool answered = false;
    Runtime runtime;
    dispatch(name, Json::object(), dir.store(), std::make_shared<testing::RecordingEvents>(),
             runtime, Responder([&](Answer) { answered = true; }));
    EXPECT_TRUE(answered) << name;
  }
}

// These need the accounts site in this process (cpp-httplib and OpenSSL), which the Windows
// build does not have.
#ifndef _WIN32
TEST(Commands, SiteCommandsAnswerAsThePageExpects) {
  testing::Site site;
  TempDir dir;
  const Store store = dir.store();
  const Json web_url = {{"webUrl", site.url()}};
  auto with = [&](Json extra) {
    extra.update(web_url);
    return extra;
  };
  const char* account = R"({"username":"ann","email":"ann@example.org"})";

  expect_answer(call(store, "sign_up",
                     with({{"username", "ann"},
                           {"email", "ann@example.org"},
                           {"password", "p4ssword"},
                           {"confirm", "p4ssword"}})),
                resolved(account), "sign_up");
  expect_answer(call(store, "account", web_url), resolved(account), "account");
  expect_answer(call(store, "sign_in", with({{"login", "ann"}, {"password", "nope-nope"}})),
                {false, R"({"error":"Wrong username, email or password.","field":"password"})"},
                "sign_in refused");
  expect_answer(call(store, "sign_in", with({{"login", "ann"}, {"password", "p4ssword"}})),
                resolved(account), "sign_in");

  site.stop();
  ASSERT_TRUE(set_session(store, site.url(), Signed{"t", 1, "ann", "ann@example.org"}));
  const Answer offline = call(store, "account", web_url);
  EXPECT_FALSE(offline.ok);
  EXPECT_TRUE(offline.json.starts_with("\"Cannot reach " + site.url() + ": ")) << offline.json;
}

TEST(Commands, TaskCommandsAnswerFromTheirOwnThreadsAndRunTogether) {
  testing::Site site;
  TempDir dir;
  const Store store = dir.store();
  ASSERT_TRUE(call(store, "sign_up",
                   {{"webUrl", site.url()},
                    {"username", "ann"},
                    {"email", "ann@example.org"},
                    {"password", "p4ssword"},
                    {"confirm", "p4ssword"}})
                  .ok);
  site.hold("/api/me");

  constexpr int kCalls = 3;
  Runtime runtime;
  using Answered = std::pair<std::thread::id, Answer>;
  std::vector<std::future<Answered>> answers;
  for (int i = 0; i < kCalls; ++i) {
    auto promise = std::make_shared<std::promise<Answered>>();
    answers.push_back(promise->get_future());
    dispatch("account", Json{{"webUrl", site.url()}}, store,
             std::make_shared<testing::RecordingEvents>(), runtime, Responder([promise](Answer a) {
               promise->set_value({std::this_thread::get_id(), std::move(a)});
             }));
  }
  // Every call waits on the site at the same time; none has answered yet.
  EXPECT_TRUE(site.wait_for_requests(1 + kCalls));
  for (auto& answer : answers)
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  site.release();
  for (auto& answer : answers) {
    const auto [thread, result] = answer.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    expect_answer(result, resolved(R"({"username":"ann","email":"ann@example.org"})"), "account");
  }
}

// A command that waits on the site must not hold up the caller, which is the window's thread: the
// dispatch returns while the site still holds the request, and the answer comes later.
TEST(Commands, EveryCommandThatAsksTheSiteReturnsBeforeTheSiteAnswers) {
  testing::Site site;
  TempDir dir;
  const Store store = dir.store();
  ASSERT_TRUE(sign_up(store, site.url(), {"ann", "ann@example.org", "p4ssword", "p4ssword"}));
  ASSERT_TRUE(
      write_settings(store, {{{"p", "P", site.url(), "h:1", "/bin/true", false, false}}, "p"}));
  const Json web_url = {{"webUrl", site.url()}};
  struct Case {
    const char* command;
    Json args;
    const char* held;  // the request the site keeps waiting
  };
  const Case cases[] = {
      {"sign_in",
       {{"webUrl", site.url()}, {"login", "ann"}, {"password", "p4ssword"}},
       "/api/login"},
      {"sign_up",
       {{"webUrl", site.url()},
        {"username", "bob"},
        {"email", "bob@example.org"},
        {"password", "p4ssword"},
        {"confirm", "p4ssword"}},
       "/api/register"},
      {"account", web_url, "/api/me"},
      {"play", {{"profileId", "p"}}, "/api/me"},
  };
  Runtime runtime;
  for (const Case& c : cases) {
    site.hold(c.held);
    const std::size_t before = site.received().size();
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    auto returned = std::async(std::launch::async, [&] {
      dispatch(c.command, c.args, store, std::make_shared<testing::RecordingEvents>(), runtime,
               Responder([answered](Answer a) { answered->set_value(std::move(a)); }));
    });
    ASSERT_TRUE(site.wait_for_requests(before + 1)) << c.command;
    const bool returned_first =
        returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const bool answered_first =
        answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    site.release();
    EXPECT_TRUE(returned_first) << c.command << " held up its caller until the site answered";
    EXPECT_FALSE(answered_first) << c.command;
    EXPECT_TRUE(answer.get().ok) << c.command;
    returned.wait();
  }
}

#endif  // _WIN32

TEST(Failure, CrossesAsErrorThenFieldWithNullForNone) {
  // No field is null, while an empty field name stays an empty string, as the last check shows;
  // the two must not be merged. The key order is fixed as well, because the text is compared
  // whole.
  EXPECT_EQ(compact(to_json(Failure{"Nope.", std::nullopt})), R"({"error":"Nope.","field":null})");
  EXPECT_EQ(compact(to_json(Failure{"Short.", "password"})),
            R"({"error":"Short.","field":"password"})");
  EXPECT_EQ(compact(to_json(Failure{"E.", ""})), R"({"error":"E.","field":""})");
}

TEST(Responder, AnswersExactlyOnceEvenWhenDropped) {
  std::vector<Answer> answers;
  {
    Responder respond([&](Answer a) { answers.push_back(std::move(a)); });
    respond(Answer{true, "1"});
    // The first answer wins: this second one is ignored, and the destructor at the end of the
    // block adds none either.
    respond(Answer{true, "2"});
  }
  {
    Responder dropped([&](Answer a) { answers.push_back(std::move(a)); });
    // Moving hands over the duty to answer. At the end of the block both objects are destroyed,
    // but just the one that took over reports; if the emptied one did too, the count below would
    // be 3.
    Responder moved = std::move(dropped);
  }
  // One answer from each block. The test stops here on another count, since the lines below index
  // into the list.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].json, "1");
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].json, R"("The command ended without an answer.")");
}

}  // namespace
}  // namespace velmora
