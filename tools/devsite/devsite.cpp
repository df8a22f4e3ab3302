#include "devsite.hpp"

#include "accounts.hpp"

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace velmora::devsite {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr auto kGenerousWait = std::chrono::seconds(30);
// What a cut answer promises, and the part of it that is sent before the connection closes.
constexpr std::size_t kPromisedLength = 64;
constexpr std::string_view kSentPart = R"({"token":")";

using Fault = std::function<void(httplib::Response&)>;

void send_json(httplib::Response& res, int status, const OrderedJson& body) {
  res.status = status;
  res.set_content(compact(body), "application/json");
}

OrderedJson to_json(const SignedIn& answer) {
  return {{"token", answer.token},
          {"expires", answer.expires},
          {"account", velmora::to_json(answer.account)}};
}

OrderedJson to_json(const Refusal& refusal) {
  OrderedJson body = {{"error", refusal.error}};
  if (refusal.field) body["field"] = *refusal.field;
  return body;
}

void reply(httplib::Response& res, const std::expected<SignedIn, Refusal>& result,
           int success_status) {
  if (result)
    send_json(res, success_status, to_json(*result));
  else
    send_json(res, result.error().status, to_json(result.error()));
}

// The text members `names` of a JSON object body, in that order.
template <std::size_t N>
std::expected<std::array<std::string, N>, Refusal> text_members(const std::string& body,
                                                                const char* const (&names)[N]) {
  auto json = parse_json(body);
  if (!json) return std::unexpected(Refusal{400, "The request is not JSON: " + json.error(), {}});
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    const auto member = json->is_object() ? json->find(names[i]) : json->end();
    if (member == json->end() || !member->is_string())
      return std::unexpected(
          Refusal{400, "Send " + std::string(names[i]) + " as text.", std::string(names[i])});
    values[i] = member->template get<std::string>();
  }
  return values;
}

std::string bearer_token(const httplib::Request& req) {
  constexpr std::string_view scheme = "Bearer ";
  const std::string header = req.get_header_value("Authorization");
  return header.starts_with(scheme) ? header.substr(scheme.size()) : std::string();
}

}  // namespace

struct DevSite::Impl {
  explicit Impl(std::optional<std::filesystem::path> file) : accounts(std::move(file)) {}

  void handle(const httplib::Request& req, httplib::Response& res);
  // Records the request and waits while its path is held; gives the path's fault, if any.
  Fault note(const httplib::Request& req);
  void route(const httplib::Request& req, httplib::Response& res);
  void login(const httplib::Request& req, httplib::Response& res);
  void enrol(const httplib::Request& req, httplib::Response& res);
  void me(const httplib::Request& req, httplib::Response& res);
  void set_fault(const std::string& path, Fault fault);

  Accounts accounts;
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listener_done = false;
  int port = 0;

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::map<std::string, Fault> faults;
  std::set<std::string> held;
  bool stopping = false;
  std::vector<Received> received;
};

void DevSite::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  if (const Fault fault = note(req))
    fault(res);
  else
    route(req, res);
}

Fault DevSite::Impl::note(const httplib::Request& req) {
  std::unique_lock guard(lock);
  received.push_back(Received{req.method, req.path, req.get_header_value("Authorization"),
                              req.get_header_value("Content-Type"), req.body});
  changed.notify_all();
  changed.wait(guard, [&] { return stopping || !held.contains(req.path); });
  const auto fault = faults.find(req.path);
  return fault == faults.end() ? Fault() : fault->second;
}

void DevSite::Impl::route(const httplib::Request& req, httplib::Response& res) {
  using Route = void (Impl::*)(const httplib::Request&, httplib::Response&);
  static const std::map<std::pair<std::string, std::string>, Route> routes = {
      {{"POST", "/api/login"}, &Impl::login},
      {{"POST", "/api/register"}, &Impl::enrol},
      {{"GET", "/api/me"}, &Impl::me},
  };
  if (const auto found = routes.find({req.method, req.path}); found != routes.end())
    return (this->*found->second)(req, res);
  send_json(res, 404, {{"error", "There is no such page on this site."}});
}

void DevSite::Impl::login(const httplib::Request& req, httplib::Response& res) {
  auto form = text_members(req.body, {"login", "password"});
  if (!form) return reply(res, std::unexpected(form.error()), 200);
  auto& [login, password] = *form;
  reply(res, accounts.sign_in({std::move(login), std::move(password)}), 200);
}

void DevSite::Impl::enrol(const httplib::Request& req, httplib::Response& res) {
  auto form = text_members(req.body, {"username", "email", "password", "confirm"});
  if (!form) return reply(res, std::unexpected(form.error()), 201);
  auto& [username, email, password, confirm] = *form;
  reply(res,
        accounts.sign_up(
            {std::move(username), std::move(email), std::move(password), std::move(confirm)}),
        201);
}

void DevSite::Impl::me(const httplib::Request& req, httplib::Response& res) {
  reply(res, accounts.confirm(bearer_token(req)), 200);
}

void DevSite::Impl::set_fault(const std::string& path, Fault fault) {
  std::lock_guard guard(lock);
  faults.insert_or_assign(path, std::move(fault));
}

DevSite::DevSite(std::optional<std::filesystem::path> accounts_file)
    : impl_(std::make_unique<Impl>(std::move(accounts_file))) {
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.set_payload_max_length(kMaxBody);
  // httplib's default SO_REUSEPORT would let a second site share a busy port and answer half of
  // the requests with accounts and tokens it does not know; a busy port must refuse instead.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

DevSite::~DevSite() { stop(); }

std::expected<void, std::string> DevSite::start(int port) {
  if (auto loaded = impl_->accounts.load(); !loaded) return loaded;
  // Writing an answer to a client that has given up would raise SIGPIPE and end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto& server = impl_->server;
  impl_->port = port == 0 ? server.bind_to_any_port(kHost) : port;
  if (impl_->port < 0 || (port != 0 && !server.bind_to_port(kHost, port)))
    return std::unexpected(std::string(kHost) + ":" + std::to_string(port) +
                           ": cannot listen there");
  impl_->listener = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->listener_done = true;
  });
  // Stopping works only once the server runs.
  while (!server.is_running() && !impl_->listener_done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void DevSite::stop() {
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  if (impl_->listener.joinable()) {
    impl_->server.stop();
    impl_->listener.join();
  }
}

int DevSite::port() const { return impl_->port; }

std::string DevSite::url() const {
  return "http://" + std::string(kHost) + ":" + std::to_string(port());
}

void DevSite::answer(const std::string& path, int status, const std::string& body,
                     const std::string& content_type) {
  impl_->set_fault(path, [=](httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  });
}

void DevSite::redirect(const std::string& path, const std::string& location) {
  impl_->set_fault(path, [=](httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", location);
  });
}

void DevSite::cut(const std::string& path, int status) {
  impl_->set_fault(path, [=](httplib::Response& res) {
    res.status = status;
    res.set_content_provider(kPromisedLength, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(kSentPart.data(), kSentPart.size());
                               return false;
                             });
  });
}

void DevSite::hold(const std::string& path) {
  std::lock_guard guard(impl_->lock);
  impl_->held.insert(path);
}

void DevSite::release() {
  {
    std::lock_guard guard(impl_->lock);
    impl_->held.clear();
  }
  impl_->changed.notify_all();
}

std::vector<Received> DevSite::received() const {
  std::lock_guard guard(impl_->lock);
  return impl_->received;
}

bool DevSite::wait_for_requests(std::size_t count) const {
  std::unique_lock guard(impl_->lock);
  return impl_->changed.wait_for(guard, kGenerousWait,
                                 [&] { return impl_->received.size() >= count; });
}

}  // namespace velmora::devsite
