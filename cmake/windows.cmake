# The Windows cross-build, included by the top-level CMakeLists.txt in place of the Linux one:
# velmora_core (WinHTTP, CNG and Win32 in place of curl, OpenSSL and POSIX), velmora-cli and the
# core tests, run under Wine by scripts/test-windows.

# nlohmann/json is header-only: the Debian package's headers serve, but /usr/include as a whole
# must stay out of the search path, where glibc's headers would shadow mingw's.
set(velmora_third_party ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${velmora_third_party})
file(CREATE_LINK /usr/include/nlohmann ${velmora_third_party}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${velmora_third_party}
  INTERFACE_INCLUDE_DIRECTORIES ${velmora_third_party})

find_package(Threads REQUIRED)
include(GNUInstallDirs)

add_subdirectory(core)
add_subdirectory(apps/cli)

# GoogleTest from Debian's sources (the googletest package), built with this toolchain.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_subdirectory(tests/windows)
