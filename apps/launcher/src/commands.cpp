/*
 * Finds a command by name in a fixed table, runs its body and hands the outcome as JSON to the
 * caller's Responder. A body receives a Call, decodes its arguments before it touches the store,
 * and builds its Answer with resolve, reject or settle. Errors and exceptions alike become a
 * rejection, and a Responder dropped unused still answers, so a waiting caller is not left
 * hanging.
 */
#include "commands.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace velmora {

namespace {

// One invocation as a command body sees it.
struct Call {
  // Apart from the name, a view, these are references: a Call must not outlive the arguments,
  // store and events it was built from.
  std::string_view command;
  const Json& args;
  const Store& store;
  Events& events;
};

Answer resolve(const OrderedJson& value) { return {true, compact(value)}; }
Answer reject(const std::string& text) { return {false, compact(OrderedJson(text))}; }

// Success carries no value, so the caller receives JSON null.
Answer settle(const std::expected<void, std::string>& result) {
  return result ? resolve(nullptr) : reject(result.error());
}

std::string invalid_args(const Call& call, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(call.command) +
         "`: " + reason;
}

// The argument `key`, present and of the type `decode` reads; anything else ends the call before
// its work starts.
template <class Decode>
auto argument(const Call& call, const char* key, Decode decode) -> decltype(decode(call.args)) {
  // Arguments that are no object count as lacking the key. For sign_out without webUrl the text
  // reads: invalid args `webUrl` for command `sign_out`: command sign_out missing required key
  // webUrl.
  const auto member = call.args.is_object() ? call.args.find(key) : call.args.end();
  if (!call.args.is_object() || member == call.args.end())
    return std::unexpected(invalid_args(
        call, key, "command " + std::string(call.command) + " missing required key " + key));
  auto value = decode(*member);
  if (!value) return std::unexpected(invalid_args(call, key, value.error()));
  return value;
}

Answer settings_command(const Call& call) { return resolve(to_json(load_settings(call.store))); }

Answer save_settings_command(const Call& call) {
  auto settings = argument(call, "settings", decode_settings);
  if (!settings) return reject(settings.error());
  // Checked before the write, so a refused list leaves the stored settings as they were.
  if (settings->profiles.empty()) return reject("Keep at least one profile.");
  return settle(write_settings(call.store, *settings));
}

Answer sign_out_command(const Call& call) {
  auto web_url = argument(call, "webUrl", read_text);
  if (!web_url) return reject(web_url.error());
  return settle(set_session(call.store, *web_url, std::nullopt));
}

// Inline commands answer before dispatch returns; a task answers later, from its own thread.
enum class Runs { inline_on_caller, as_task };

struct Command {
  std::string_view name;
  Runs runs;
  Answer (*body)(const Call&);
};

constexpr Command kCommands[] = {
    {"settings", Runs::inline_on_caller, settings_command},
    {"save_settings", Runs::inline_on_caller, save_settings_command},
    {"sign_out", Runs::inline_on_caller, sign_out_command},
};

// Exceptions must stop here: one that escaped a detached thread would end the whole process.
Answer run(const Command& command, const Call& call) {
  try {
    return command.body(call);
  } catch (const std::exception& error) {
    return reject(std::string("The command failed: ") + error.what());
  }
}

}  // namespace

OrderedJson to_json(const Failure& failure) {
  return {{"error", failure.error},
          {"field", failure.field ? OrderedJson(*failure.field) : OrderedJson(nullptr)}};
}

Responder::~Responder() {
  if (deliver_)
    deliver_(Answer{false, compact(OrderedJson("The command ended without an answer."))});
}

// Clearing deliver_ before the call makes a second answer a no-op and keeps the destructor from
// answering again.
void Responder::operator()(Answer answer) {
  if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(answer));
}

void dispatch(std::string_view name, const Json& args, const Store& store,
              std::shared_ptr<Events> events, Responder respond) {
  const auto command = std::ranges::find(kCommands, name, &Command::name);
  if (command == std::end(kCommands)) {
    respond(reject("Command " + std::string(name) + " not found"));
    return;
  }
  if (command->runs == Runs::inline_on_caller) {
    respond(run(*command, Call{name, args, store, *events}));
    return;
  }
  // Nobody waits for a task: it owns copies of everything it uses and answers when it is done.
  // Should the thread fail to start, the dropped responder still answers.
  try {
    // The pointer into the constant table stays valid; the name is taken from there because the
    // caller's view may be gone by then.
    std::thread([command, args, store, events, respond = std::move(respond)]() mutable {
      respond(run(*command, Call{command->name, args, store, *events}));
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace velmora
