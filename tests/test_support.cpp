#include "test_support.hpp"

#include "platform.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace velmora::testing {

#ifdef _WIN32
// mingw has no mkdtemp: a name made of the process id and a counter, taken with a creation that
// fails when the folder is already there.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ =
        std::filesystem::temp_directory_path() /
        ("velmora-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    if (CreateDirectoryW(path_.c_str(), nullptr)) return;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void RecordingEvents::emit(std::string_view name, const OrderedJson& payload) {
  std::lock_guard guard(lock_);
  events_.push_back({std::string(name), payload});
}

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
  std::lock_guard guard(lock_);
  return events_;
}

std::string test_name(std::string label) {
  for (char& ch : label)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return label;
}

#ifdef _WIN32
std::string system_reason(DWORD error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message(text ? text : "", length);
  if (text) LocalFree(text);
  for (char& ch : message)
    if (ch == '\r' || ch == '\n') ch = ' ';
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
  return message;
}

HANDLE start_self(const std::string& role, const std::vector<std::string>& args) {
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::vector<std::string> all = {"velmora-tests"};
  all.insert(all.end(), args.begin(), args.end());
  const std::string line = platform::windows_command_line(all);
  std::wstring wide_line(line.begin(), line.end());  // the arguments are ASCII
  SetEnvironmentVariableA("VELMORA_TEST_ROLE", role.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  const BOOL ok = CreateProcessW(program, wide_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &started);
  SetEnvironmentVariableA("VELMORA_TEST_ROLE", nullptr);
  if (!ok) throw std::runtime_error("cannot start the test program again");
  CloseHandle(started.hThread);
  return started.hProcess;
}

std::string own_role() {
  const char* role = std::getenv("VELMORA_TEST_ROLE");
  return role ? role : "";
}

std::string test_site() {
  const char* url = std::getenv("VELMORA_TEST_SITE");
  return url ? url : "";
}
#else
Site::Site() {
  if (auto started = start(); !started) throw std::runtime_error(started.error());
}

std::string closed_url() {
  Site site;
  site.stop();
  return site.url();
}
#endif

Answer call(const Store& store, std::string_view command, const Json& args) {
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  Tasks tasks;
  dispatch(command, args, store, std::make_shared<RecordingEvents>(), tasks,
           Responder([&answered](Answer a) { answered.set_value(std::move(a)); }));
  return answer.get();
}

}  // namespace velmora::testing
