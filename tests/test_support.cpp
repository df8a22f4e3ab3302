/*
 * Supplies the tests with scratch folders, event recorders, checks on progress and speed, helper
 * processes and one-shot command calls. The two recorders take events under a lock, and
 * progress_of turns what RecordingEvents kept into the steps that expect_steady_progress judges,
 * as Arrivals::rates feeds expect_near_cap. Work that needs another process starts the test
 * program again on Windows and forks elsewhere, with the report coming back through a pipe. The
 * last functions pair what several writers do to one store with the sessions they should leave
 * there.
 */
#include "test_support.hpp"

#include "platform.hpp"
#include "release.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

namespace velmora {
void PrintTo(const Progress& progress, std::ostream* out) { *out << to_json(progress).dump(); }
}  // namespace velmora

namespace velmora::testing {

#ifdef _WIN32
// mingw has no mkdtemp: a name made of the process id and a counter, taken with a creation that
// fails when the folder is already there.
TempDir::TempDir() {
  // Shared by the whole process, so two folders made at once on different threads still get
  // different numbers.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ =
        std::filesystem::temp_directory_path() /
        ("velmora-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    if (CreateDirectoryW(path_.c_str(), nullptr)) return;
    // Only a name already taken is worth another number; a different error would just come back.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so path_ can only be taken from the
  // pattern afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken the owner's rights away, and then the folder could not be emptied.
  // Errors go to a code because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& file) {
  std::error_code missing;
  // On failure this overload returns the largest value, not 0, so the error code has to decide.
  const std::uintmax_t size = std::filesystem::file_size(file, missing);
  return missing ? 0 : size;
}

std::string read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  // Each draw gives eight bytes, lowest first, and the last draw is cut short: size 10 takes two
  // draws, eight bytes and then two.
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = random();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j)
      bytes[i + j] = static_cast<char>((value >> (8 * j)) & 0xff);
  }
  return bytes;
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
  // A copy made under the lock, so a test can walk it while a job still reports.
  return events_;
}

std::vector<Progress> progress_of(const RecordingEvents& events) {
  std::vector<Progress> all;
  for (const auto& event : events.events()) {
    // EXPECT, since an ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(event.name, "update");
    const OrderedJson& p = event.payload;
    all.push_back({p["stage"], p["file"], p["done"], p["total"]});
  }
  return all;
}

void expect_steady_progress(const std::vector<Progress>& steps) {
  for (std::size_t i = 1; i < steps.size(); ++i) {
    EXPECT_GE(steps[i].done, steps[i - 1].done) << i;
    // Totals are compared only between neighbouring downloads: a "checking" step with total 0 may
    // come before a download with total 100.
    if (steps[i].stage == "downloading" && steps[i - 1].stage == "downloading") {
      EXPECT_EQ(steps[i].total, steps[i - 1].total) << i;
    }
  }
}

void expect_append_goes_on_after_the_bytes(const std::filesystem::path& folder) {
  const std::filesystem::path part = folder / "big.part";
  write_text_file(part, "first ");
  std::string seen;
  auto out = platform::FileWriter::append(part, [&](std::string_view piece) { seen += piece; });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(seen, "first ");
  ASSERT_TRUE(out->write("then more"));
  ASSERT_TRUE(out->close());
  EXPECT_EQ(read_text_file(part), "first then more");
}

void Arrivals::emit(std::string_view, const OrderedJson& payload) {
  const std::lock_guard lock(mutex_);
  const auto received = payload.value("received", std::uint64_t{0});
  auto& last = last_of_[payload.value("profileId", std::string())];
  // Each payload carries a running count, so only its growth is added. After 100 and 150 for one
  // profile the total is 150; a late 120 adds 120 - min(120, 150) = 0.
  total_ += received - std::min(received, last);
  last = std::max(last, received);
  // Stamped under the lock, so both times and totals stay in order through the list, which rates()
  // relies on.
  samples_.push_back({Clock::now(), total_});
}

std::vector<double> Arrivals::rates(Clock::time_point from, Clock::time_point until) const {
  const std::lock_guard lock(mutex_);
  std::vector<double> rates;
  if (samples_.empty()) return rates;
  // A default time point stands for "not given".
  if (from == Clock::time_point{}) from = samples_.front().time + std::chrono::seconds(1);
  if (until == Clock::time_point{}) until = samples_.back().time;
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    if (samples_[i].time < from) continue;
    // Finds the first sample at least kWindow after sample i. With 100 bytes at 1.0 s and 3200 at
    // 4.1 s, the window gives 3100 / 3.1 = 1000 bytes a second.
    std::size_t j = i;
    while (j < samples_.size() && samples_[j].time - samples_[i].time < kWindow) ++j;
    // A later start can't end its window any earlier, so no further window would fit either.
    if (j == samples_.size() || samples_[j].time > until) break;
    const double seconds =
        std::chrono::duration<double>(samples_[j].time - samples_[i].time).count();
    rates.push_back(static_cast<double>(samples_[j].bytes - samples_[i].bytes) / seconds);
  }
  return rates;
}

void expect_near_cap(const std::vector<double>& rates, double cap) {
  // Without this, an empty list would pass the loop below unchecked.
  ASSERT_FALSE(rates.empty()) << "the download ended before a window could be taken";
  for (const double rate : rates) {
    EXPECT_GE(rate, 0.9 * cap);
    EXPECT_LE(rate, 1.1 * cap);
  }
}

std::string test_name(std::string label) {
  // The cast matters because isalnum is undefined for negative chars. "a b/c" becomes "a_b_c", so
  // labels of one suite must differ in more than punctuation.
  for (char& ch : label)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return label;
}

#ifdef _WIN32
std::string system_reason(DWORD error) {
  char* text = nullptr;
  // The system allocates the buffer and stores its address in text, hence the cast and the
  // LocalFree below.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message(text ? text : "", length);
  if (text) LocalFree(text);
  // Line ends become spaces first, so the trimming below removes them with the full stop: "Access
  // is denied.\r\n" gives "Access is denied".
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
  // The child inherits this process's environment, so the role is set just for the start and
  // cleared before the result is checked. It is process-wide: two threads must not start children
  // at once.
  SetEnvironmentVariableA("VELMORA_TEST_ROLE", role.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  const BOOL ok = CreateProcessW(program, wide_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &started);
  SetEnvironmentVariableA("VELMORA_TEST_ROLE", nullptr);
  if (!ok) throw std::runtime_error("cannot start the test program again");
  CloseHandle(started.hThread);
  return started.hProcess;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string own_role() { return environment("VELMORA_TEST_ROLE"); }

std::string test_site() { return environment("VELMORA_TEST_SITE"); }
#else
// The child leaves by _exit, so that it runs none of the parent's exit handlers. Status 3 means
// that prepare failed and becomes nullopt; a failure of the machinery itself comes back as text in
// place of the report.
std::optional<std::string> in_child(const std::function<bool()>& prepare,
                                    const std::function<std::string()>& work) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (!prepare()) ::_exit(3);
    const std::string text = work();
    // A pipe may take only part of a long text at a time.
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t wrote = ::write(report[1], text.data() + sent, text.size() - sent);
      if (wrote <= 0) ::_exit(4);
      sent += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  // Read to the end before waiting: a child whose report overfills the pipe would block, and
  // waitpid with it. The end shows only once this process has closed its own writing end too.
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally";
  return text;
}

namespace {
// Both the child's identity and the owner of the files handed to it, so the two stay in step.
constexpr uid_t kNobody = 65534;
}  // namespace

std::string as_an_ordinary_user(const std::function<std::string()>& work) {
  auto report = in_child(
      [] { return ::geteuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0); }, work);
  return report.value_or("could not become an ordinary user");
}

void give_to_the_ordinary_user(const std::filesystem::path& top) {
  // Without root the child keeps the test's own user, so there is nothing to hand over.
  if (::geteuid() != 0) return;
  // The walk below does not visit top itself. It uses lchown so that a link changes owner and not
  // what it points to.
  ASSERT_EQ(::chown(top.c_str(), kNobody, kNobody), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
}

void open_the_way(const TempDir& dir) {
  namespace fs = std::filesystem;
  // mkdtemp leaves the folder to its owner alone. Execute without read lets others pass through to
  // a known path but not list the folder.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

Site::Site() {
  if (auto started = start(); !started) throw std::runtime_error(started.error());
}

std::vector<std::string> client_files_asked(const Site& site, std::size_t since,
                                            std::string_view prefix) {
  std::vector<std::string> asked;
  const auto received = site.received();
  // Both ends come from the one list taken above; `since` must not exceed its length.
  for (auto request = received.begin() + static_cast<std::ptrdiff_t>(since);
       request != received.end(); ++request)
    if (request->path.starts_with(prefix) && !request->path.ends_with(kReleaseManifest))
      asked.push_back(request->path);
  return asked;
}

std::pair<int, std::string> check_bucket(const Site& site, const TempDir& dir,
                                         const std::string& options) {
  const std::filesystem::path out = dir.path() / "check.txt";
  // The options stay unquoted so that the shell splits them into words, while the URL and path are
  // quoted.
  const std::string command = std::string(VELMORA_CHECK_BUCKET) + " " + options + " '" +
                              site.bucket_url() + "' game/ >'" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  // A check ended by a signal has no exit status and gives -1.
  return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text_file(out)};
}

std::string closed_url() {
  // Starting a real site finds a free port; stopping it leaves that port with no listener.
  Site site;
  site.stop();
  return site.url();
}
#endif

Answer call(const Store& store, std::string_view command, const Json& args) {
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  // Declared after the promise, so it is destroyed before it; the responder refers to that
  // promise.
  Runtime runtime;
  dispatch(command, args, store, std::make_shared<RecordingEvents>(), runtime,
           Responder([&answered](Answer a) { answered.set_value(std::move(a)); }));
  // Blocks until the responder is called. It must be called once: a second set_value would throw.
  return answer.get();
}

std::map<std::string, std::string> client_files(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  // Named from the walk's own paths: a file that a running game removes meanwhile must not stop
  // the walk (fs::relative asks the disk).
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).generic_string();
    // Asked first, because is_regular_file follows links and would list a linked file by its
    // content.
    if (entry.is_symlink())
      files[name] = "link to " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      files[name] = read_text_file(entry.path());
  }
  return files;
}

namespace {

constexpr int kSitesPerWriter = 8;

// The writer's number is part of the address, so no two writers share a site and their order can't
// change the result.
std::string writers_site(int writer, int site) {
  return "http://site-" + std::to_string(writer) + "-" + std::to_string(site) + ".example";
}

// Each a token of its own, so that a session stored under the wrong site shows.
Signed writers_session(int writer, int site) {
  return {"t-" + std::to_string(writer) + "-" + std::to_string(site), 100, "u", "u@example.org"};
}

}  // namespace

bool sign_in_and_out_by_turns(const Store& store, int writer) {
  bool all = true;
  for (int site = 0; site < kSitesPerWriter; ++site) {
    const std::string url = writers_site(writer, site);
    // The write stands left of `&& all` so that it still runs after an earlier one has failed.
    all = set_session(store, url, writers_session(writer, site)).has_value() && all;
    if (site % 2 == 1) all = set_session(store, url, std::nullopt).has_value() && all;
  }
  return all;
}

// Steps by two to match the odd sites signed out above: of sites 0 to 7 each writer leaves 0, 2, 4
// and 6, so three writers leave 12 sessions.
Sessions sessions_left_by(int writers) {
  Sessions left;
  for (int writer = 0; writer < writers; ++writer)
    for (int site = 0; site < kSitesPerWriter; site += 2)
      left.emplace(writers_site(writer, site), writers_session(writer, site));
  return left;
}

}  // namespace velmora::testing
