// velmora-page-server [--dir DIR]: the launcher's page over http on 127.0.0.1, each request
// answered by shell::Page::serve as the window answers it, with the window's headers: the type,
// and the content policy with the document. It serves the page built into it, or with DIR the
// page's files read from that folder under the same rules (a deliberately broken copy, to check
// that the page tests notice). The first line on standard output is its URL. It runs until its
// standard input ends, so that it ends with whatever started it, or until it is interrupted.
#include <httplib.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "script_hash.hpp"
#include "shell/page.hpp"
#include "shell/page_files.hpp"

namespace {

using velmora::shell::Page;

constexpr int kUsage = 2;

std::expected<std::optional<std::filesystem::path>, std::string> folder_option(int argc,
                                                                               char** argv) {
  if (argc == 1) return std::nullopt;
  if (argc == 3 && std::string_view(argv[1]) == "--dir") return std::filesystem::path(argv[2]);
  return std::unexpected("usage: velmora-page-server [--dir DIR]");
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page's files as the build would embed them from this folder, with their script's hash.
std::expected<Page, std::string> page_from_folder(const std::filesystem::path& folder) {
  velmora::shell::PageFiles files;
  for (std::string_view path : velmora::shell::kPageFiles) {
    auto data = read_file(folder / path.substr(1));
    if (!data) return std::unexpected(data.error());
    files.emplace(path, std::move(*data));
  }
  const auto hash = velmora::embed::script_hash(files.at("/main.js"));
  if (!hash) return std::unexpected(hash.error());
  return Page::from_files(std::move(files), *hash);
}

void answer(const Page& page, const httplib::Request& request, httplib::Response& reply) {
  // The raw target, query included, so that the page's own rules decide what it means.
  const velmora::shell::ServedFile response = page.serve(request.target);
  reply.set_content(response.body.data(), response.body.size(), std::string(response.content_type));
  if (response.content_security_policy)
    reply.set_header("Content-Security-Policy", std::string(*response.content_security_policy));
  // Every load fetches the files afresh: the tests see what this server serves, never a cache.
  reply.set_header("Cache-Control", "no-store");
}

}  // namespace

int main(int argc, char** argv) {
  const auto folder = folder_option(argc, argv);
  if (!folder) {
    std::cerr << "velmora-page-server: " << folder.error() << '\n';
    return kUsage;
  }
  const std::optional<std::filesystem::path>& dir = *folder;
  const auto page = dir ? page_from_folder(*dir) : Page::unpack(velmora::shell::kEmbeddedPage);
  if (!page) {
    std::cerr << "velmora-page-server: " << page.error() << '\n';
    return 1;
  }

  httplib::Server server;
  server.Get(".*", [&page](const httplib::Request& request, httplib::Response& reply) {
    answer(*page, request, reply);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    std::cerr << "velmora-page-server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << "http://127.0.0.1:" << port << "/\n" << std::flush;

  std::atomic<bool> listened = false;
  std::jthread listening([&] {
    server.listen_after_bind();
    listened = true;
  });
  std::cin.ignore(std::numeric_limits<std::streamsize>::max());
  // stop() ends a running server only, and the input may end before it runs.
  while (!server.is_running() && !listened) std::this_thread::yield();
  server.stop();
  return 0;
}
