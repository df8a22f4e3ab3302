#include "commands.hpp"

#include "play.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <exception>

namespace velmora {

namespace {

// One invocation as a command body sees it.
struct Call {
  std::string_view command;
  const Json& args;
  const Store& store;
  Events& events;
  Runtime& runtime;
  // The download settings as the call began, read once for all it does.
  const DownloadSettings& downloads;
};

Answer resolve(const OrderedJson& value) { return {true, compact(value)}; }
// Going through a JSON value makes the message a quoted, escaped string, so the page can parse
// failures as it parses results.
Answer reject(const std::string& text) { return {false, compact(OrderedJson(text))}; }
// The third field marks a call turned down for what it asked: an unknown command or arguments that
// cannot be read. reject() leaves it at its default.
Answer refuse_call(const std::string& text) { return {false, compact(OrderedJson(text)), true}; }

Answer answer_of(const std::expected<void, std::string>& result) {
  return result ? resolve(nullptr) : reject(result.error());
}

// Only the text of an Error reaches the page; its kind stays here.
Answer answer_of(const Outcome<void>& result) {
  return result ? resolve(nullptr) : reject(result.error().text);
}

// Sign in and sign up reject with the Failure object, so that the page can mark the input.
Answer answer_of(const std::expected<Account, Failure>& result) {
  return result ? resolve(to_json(*result)) : Answer{false, compact(to_json(result.error()))};
}

Answer answer_of(const std::expected<std::optional<Account>, std::string>& result) {
  if (!result) return reject(result.error());
  const std::optional<Account>& account = *result;
  return resolve(account ? to_json(*account) : OrderedJson(nullptr));
}

// For `play` called with {} the whole message reads: invalid args `profileId` for command `play`:
// command play missing required key profileId.
std::string invalid_args(const Call& call, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(call.command) +
         "`: " + reason;
}

// The argument `key`, present and of the type `decode` reads; anything else ends the call before
// its work starts.
template <class Decode>
auto argument(const Call& call, const char* key, Decode decode) -> decltype(decode(call.args)) {
  // Arguments that are not an object, such as null or an array, count as lacking every key and get
  // the same message. A key that is present with a null value goes on to `decode`.
  const auto member = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (!call.args.is_object() || member == call.args.end())
    return std::unexpected(invalid_args(
        call, key, "command " + std::string(call.command) + " missing required key " + key));
  auto value = decode(*member);
  if (!value) return std::unexpected(invalid_args(call, key, value.error()));
  return value;
}

// Text arguments taken in the order of `keys`; the first missing or mistyped one ends the call.
template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> text_arguments(
    const Call& call, const char* const (&keys)[N]) {
  // N is deduced from the braced list of keys, and a caller's structured binding must name exactly
  // N values to compile, in the same order as the keys.
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = argument(call, keys[i], read_text);
    if (!value) return std::unexpected(value.error());
    values[i] = std::move(*value);
  }
  return values;
}

Answer settings_command(const Call& call) { return resolve(to_json(load_settings(call.store))); }

Answer save_settings_command(const Call& call) {
  auto settings = argument(call, "settings", decode_settings);
  if (!settings) return refuse_call(settings.error());
  if (settings->profiles.empty()) return reject("Keep at least one profile.");
  return answer_of(write_settings(call.store, *settings));
}

Answer sign_out_command(const Call& call) {
  auto args = text_arguments(call, {"webUrl"});
  if (!args) return refuse_call(args.error());
  const auto& [web_url] = *args;
  return answer_of(sign_out(call.store, web_url));
}

Answer account_command(const Call& call) {
  auto args = text_arguments(call, {"webUrl"});
  if (!args) return refuse_call(args.error());
  const auto& [web_url] = *args;
  return answer_of(account(call.store, web_url));
}

Answer sign_in_command(const Call& call) {
  auto args = text_arguments(call, {"webUrl", "login", "password"});
  if (!args) return refuse_call(args.error());
  auto& [web_url, login, password] = *args;
  return answer_of(sign_in(call.store, web_url, {std::move(login), std::move(password)}));
}

Answer sign_up_command(const Call& call) {
  auto args = text_arguments(call, {"webUrl", "username", "email", "password", "confirm"});
  if (!args) return refuse_call(args.error());
  auto& [web_url, username, email, password, confirm] = *args;
  return answer_of(
      sign_up(call.store, web_url,
              {std::move(username), std::move(email), std::move(password), std::move(confirm)}));
}

Answer answer_of(const Outcome<Changes>& result) {
  if (!result) return reject(result.error().text);
  return resolve({{"files", result->files}, {"bytes", result->bytes}});
}

// The options of a task on a profile's client: the download settings as they are now (files at
// once unless --transfers says, and the process's one cap), and where a Cancel finds it.
PlayOptions profile_task_options(const Call& call) {
  const DownloadSettings& downloads = call.downloads;
  call.runtime.cap.set(downloads.speed_cap);
  return {.check = {},
          .transfers = call.runtime.transfers != 0 ? call.runtime.transfers
                                                   : static_cast<std::size_t>(downloads.transfers),
          .starts = &call.runtime.starts,
          .cap = &call.runtime.cap};
}

// A task on the client of the profile the arguments name: play, verify_files, repair_files.
template <auto work>
Answer profile_task(const Call& call) {
  auto args = text_arguments(call, {"profileId"});
  if (!args) return refuse_call(args.error());
  const auto& [profile_id] = *args;
  return answer_of(work(call.store, call.events, profile_id, profile_task_options(call)));
}

// Stops the starts of the profile that run now, whatever was saved since (another site, the
// profile deleted), and answers once they have ended: it waits, so it runs as a task, never on
// the window's thread. With none running, a profile that is gone is said to be.
Answer cancel_update_command(const Call& call) {
  auto args = text_arguments(call, {"profileId"});
  if (!args) return refuse_call(args.error());
  const auto& [profile_id] = *args;
  if (call.runtime.starts.cancel(profile_id) > 0) return resolve(nullptr);
  const Settings settings = load_settings(call.store);
  if (std::ranges::find(settings.profiles, profile_id, &Profile::id) != settings.profiles.end())
    return resolve(nullptr);
  return reject(std::string(kProfileGone));
}

// Who a proxy signs in as stays in downloads.json: the page gets its URL with that part hidden,
// and gives it back so when the player left it alone.
constexpr std::string_view kHiddenCredentials = "\u2022\u2022\u2022\u2022";

std::string shown_proxy(const std::string& proxy) {
  const auto authority = url_authority(proxy);
  if (!authority || !authority->user_info) return proxy;
  return proxy.substr(0, authority->start) + std::string(kHiddenCredentials) +
         proxy.substr(authority->start + authority->user_info->size());
}

// The proxy to store for what the page sent: the stored one where the page sent it back as shown;
// none when it shows hidden credentials that are not those stored.
std::optional<std::string> proxy_to_store(const std::string& sent, const std::string& stored) {
  const auto authority = url_authority(sent);
  if (!authority || authority->user_info != kHiddenCredentials) return sent;
  if (shown_proxy(stored) == sent) return stored;
  return std::nullopt;
}

Answer field_failure(const FieldFault& fault) {
  return {false, compact(to_json(Failure{fault.text, fault.field}))};
}

// The player's proxy, for whatever the command asks of a site: read afresh for each, as every
// setting is, so that velmora-cli and the window follow what either saved.
http::Proxy proxy_of(const DownloadSettings& settings) {
  if (settings.proxy.empty()) return {http::Proxy::Kind::none, ""};
  if (settings.proxy == kSystemProxy) return {http::Proxy::Kind::system, ""};
  return {http::Proxy::Kind::url, settings.proxy};
}

Answer download_settings_command(const Call& call) {
  DownloadSettings settings = call.downloads;
  settings.proxy = shown_proxy(settings.proxy);
  return resolve(to_json(settings));
}

// Stored, and the cap set for the downloads running now.
Answer save_download_settings_command(const Call& call) {
  auto settings = argument(call, "settings", decode_download_settings);
  if (!settings) return refuse_call(settings.error());
  const auto proxy = proxy_to_store(settings->proxy, call.downloads.proxy);
  if (!proxy) return field_failure({"proxy", std::string(kProxyFault)});
  settings->proxy = *proxy;
  if (const auto fault = download_settings_fault(*settings)) return field_failure(*fault);
  if (auto written = write_download_settings(call.store, *settings); !written)
    return reject(written.error());
  call.runtime.cap.set(settings->speed_cap);
  http::use_proxy(proxy_of(*settings));
  return resolve(nullptr);
}

// An inline command has finished and answered before dispatch() returns, holding up its caller
// meanwhile; work that may wait belongs in a task.
enum class Runs { inline_on_caller, as_task };

struct Command {
  std::string_view name;
  std::string_view arguments;  // for people: the keys of the arguments object
  Runs runs;
  Answer (*body)(const Call&);
};

constexpr Command kCommands[] = {
    {"settings", "{}", Runs::inline_on_caller, settings_command},
    {"save_settings", R"({"settings":{"profiles":[…],"selected":ID}})", Runs::inline_on_caller,
     save_settings_command},
    {"sign_out", R"({"webUrl":URL})", Runs::inline_on_caller, sign_out_command},
    {"download_settings", "{}", Runs::inline_on_caller, download_settings_command},
    {"save_download_settings", R"({"settings":{"speed_cap":N,"transfers":N,"proxy":TEXT}})",
     Runs::inline_on_caller, save_download_settings_command},
    {"account", R"({"webUrl":URL})", Runs::as_task, account_command},
    {"sign_in", R"({"webUrl":URL,"login":NAME_OR_EMAIL,"password":TEXT})", Runs::as_task,
     sign_in_command},
    {"sign_up", R"({"webUrl":URL,"username":NAME,"email":EMAIL,"password":TEXT,"confirm":TEXT})",
     Runs::as_task, sign_up_command},
    {"play", R"({"profileId":ID})", Runs::as_task, profile_task<&play>},
    {"cancel_update", R"({"profileId":ID})", Runs::as_task, cancel_update_command},
    {"verify_files", R"({"profileId":ID})", Runs::as_task, profile_task<&verify_files>},
    {"repair_files", R"({"profileId":ID})", Runs::as_task, profile_task<&repair_files>},
};

Answer run(const Command& command, const Json& args, const Store& store, Events& events,
           Runtime& runtime) {
  try {
    const DownloadSettings downloads = load_download_settings(store);
    http::use_proxy(proxy_of(downloads));
    return command.body(Call{command.name, args, store, events, runtime, downloads});
  } catch (const std::exception& error) {
    return reject(std::string("The command failed: ") + error.what());
  }
}

}  // namespace

std::vector<CommandUsage> command_usage() {
  std::vector<CommandUsage> usage;
  for (const Command& command : kCommands) usage.push_back({command.name, command.arguments});
  return usage;
}

// `deliver_` is still set here only if no answer was given, for example when a task is dropped
// before it runs.
Responder::~Responder() {
  if (deliver_)
    deliver_(Answer{false, compact(OrderedJson("The command ended without an answer."))});
}

void Responder::operator()(Answer answer) {
  // `deliver_` is emptied before the call, so a second answer is ignored and the destructor stays
  // silent.
  if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(answer));
}

void dispatch(std::string_view name, const Json& args, const Store& store,
              std::shared_ptr<Events> events, Runtime& runtime, Responder respond) {
  const auto command = std::ranges::find(kCommands, name, &Command::name);
  if (command == std::end(kCommands)) {
    respond(refuse_call("Command " + std::string(name) + " not found"));
    return;
  }
  if (command->runs == Runs::inline_on_caller) {
    respond(run(*command, args, store, *events, runtime));
    return;
  }
  // The caller does not wait for a task: it owns copies of everything it uses and answers when it
  // is done. Should the thread fail to start, the dropped responder still answers.
  runtime.tasks.start([command, args, store, events = std::move(events), &runtime,
                       respond = std::move(respond)]() mutable {
    respond(run(*command, args, store, *events, runtime));
  });
}

}  // namespace velmora
