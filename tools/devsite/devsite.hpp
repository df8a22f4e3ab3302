// The local accounts site: "/api/login", "/api/register" and "/api/me" on the loopback address,
// for the demo and for tests. Tests also use its fault knobs to make it misbehave on a path.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::devsite {

// One request as the site received it.
struct Received {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class DevSite {
 public:
  // Accounts live in memory, or in `accounts_file` when one is given.
  explicit DevSite(std::optional<std::filesystem::path> accounts_file = std::nullopt);
  ~DevSite();
  DevSite(const DevSite&) = delete;
  DevSite& operator=(const DevSite&) = delete;

  // Answers on 127.0.0.1:`port`; port 0 takes a free one.
  std::expected<void, std::string> start(int port = 0);
  // Lets held requests go, then waits for the site to stop answering.
  void stop();
  int port() const;
  std::string url() const;  // "http://127.0.0.1:{port}"

  // Fault knobs, each for one exact request path. A later knob for a path replaces an earlier.
  // Answer with this status and body.
  void answer(const std::string& path, int status, const std::string& body,
              const std::string& content_type = "application/json");
  // Answer 307 (the method is kept) with this Location.
  void redirect(const std::string& path, const std::string& location);
  // Answer with this status, promise a body and close the connection part way through it.
  void cut(const std::string& path, int status);
  // Requests on the path wait until `release` (or `stop`), then go on as usual.
  void hold(const std::string& path);
  void release();

  std::vector<Received> received() const;
  // Waits until `count` requests have come in; false if they have not after a generous while.
  bool wait_for_requests(std::size_t count) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::devsite
