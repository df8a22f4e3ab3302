#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace velmora::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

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

Site::Site() {
  if (auto started = start(); !started) throw std::runtime_error(started.error());
}

std::string closed_url() {
  Site site;
  site.stop();
  return site.url();
}

Answer call(const Store& store, std::string_view command, const Json& args) {
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  dispatch(command, args, store, std::make_shared<RecordingEvents>(),
           Responder([&answered](Answer a) { answered.set_value(std::move(a)); }));
  return answer.get();
}

}  // namespace velmora::testing
