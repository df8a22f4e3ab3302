// The command layer: the page calls the back end by command name with a JSON object of
// arguments, and gets one answer back, a JSON value or an error value.
#pragma once

#include "events.hpp"
#include "http.hpp"
#include "json.hpp"
#include "session.hpp"
#include "starts.hpp"
#include "store.hpp"
#include "tasks.hpp"
#include "web.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One answer: `json` is the JSON text of the value on success, else of the error value (a JSON
// string or a Failure object).
struct Answer {
  bool ok = false;
  std::string json;
  // The call itself was wrong (no such command, an argument missing or of another type) rather
  // than refused by the command's work: a tool's caller gets the command's usage.
  bool bad_call = false;
};

// Takes exactly one answer. Answering again does nothing; a responder dropped without an
// answer (a task that could not start, say) answers with an error, so no call waits for ever.
class Responder {
 public:
  explicit Responder(std::function<void(Answer)> deliver) : deliver_(std::move(deliver)) {}
  Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void operator()(Answer answer);

 private:
  std::function<void(Answer)> deliver_;
};

// Each command's name and the shape of its arguments object, for help texts.
struct CommandUsage {
  std::string_view name;
  std::string_view arguments;
};
std::vector<CommandUsage> command_usage();

// What the commands of one program share beyond the store: the threads of its tasks, the starts
// that a Cancel reaches, and the transfers it was told to use (0: the update's default). The
// tasks are torn down first, so that none outlives what it uses.
struct Runtime {
  std::size_t transfers = 0;  // --transfers, which wins over the download settings; 0: none
  // The one speed cap of every download in the process, as the download settings last set it.
  http::SpeedCap cap;
  RunningStarts starts;
  Tasks tasks;

  // Stops every running start and waits up to `bound` for the tasks; whether they all ended.
  bool stop(std::chrono::milliseconds bound) {
    starts.stop_all();
    return tasks.wait(bound);
  }
};

// Runs the command `name`. Inline commands have answered when this returns; task commands answer
// later from a thread of `runtime.tasks`. `events` is kept alive by the tasks that use it.
void dispatch(std::string_view name, const Json& args, const Store& store,
              std::shared_ptr<Events> events, Runtime& runtime, Responder respond);

}  // namespace velmora
