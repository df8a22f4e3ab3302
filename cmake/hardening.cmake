# The hardening that Debian builds its own packages with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all on amd64), in every Linux build of ours, so that the
# programs we test are the ones we package.

# Position-independent executables, so that ASLR moves the programs too, not just the libraries.
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE pie_problem LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "the linker cannot make position-independent executables: ${pie_problem}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# Relocations read-only after start-up, all symbols bound at start-up (so the table can be too).
add_link_options(LINKER:-z,relro LINKER:-z,now)

# glibc's checked string and memory functions act only when the compiler optimises (and warn
# otherwise). The sanitizers intercept those calls to check them themselves and do not support
# the checked variants.
if(NOT VELMORA_SANITIZE AND NOT VELMORA_TSAN)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
