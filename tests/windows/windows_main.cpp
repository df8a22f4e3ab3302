// The Windows test program's entry: GoogleTest, or, in a copy of the program that a test started
// (Windows has no fork), the role that test asked for.
#include "platform.hpp"
#include "store.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

using velmora::Store;

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the closing NUL
  return out;
}

Store store_in(const std::string& folder) {
  const std::filesystem::path root(folder);
  return {root / "config" / "app", root / "data" / "app"};
}

// Rewrites a large settings file until it is killed.
[[noreturn]] void settings_writer(const Store& store) {
  velmora::Settings big = velmora::default_settings();
  big.profiles.resize(2000, velmora::default_settings().profiles[1]);
  for (int i = 0;; ++i) {
    big.selected = std::to_string(i);
    (void)velmora::write_settings(store, big);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = velmora::testing::own_role();
  if (role == "settings-writer" && argc == 2) settings_writer(store_in(argv[1]));
  if (role == "session-writer" && argc == 3)
    return velmora::testing::sign_in_and_out_by_turns(store_in(argv[1]), std::stoi(argv[2])) ? 0
                                                                                             : 1;
  if (role == "record-args") {
    // Writes its working folder and arguments, one a line, then renames the record into place.
    // The arguments as the system splits them, in UTF-8: argv holds them in the ANSI code page.
    std::string text = velmora::platform::native(std::filesystem::current_path()) + "\n";
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; i < count; ++i) text += utf8(args[i]) + "\n";
    LocalFree(args);
    const std::filesystem::path here = std::filesystem::current_path();
    velmora::testing::write_text_file(here / "args.tmp", text);
    std::filesystem::rename(here / "args.tmp", here / "args.txt");
    return 0;
  }
  if (role == "sleeper") {
    Sleep(INFINITE);
    return 0;
  }
  if (!role.empty()) return 2;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
