// Who the launcher is: the names it gives itself and the folders it keeps them under.
#pragma once

namespace velmora::app {

inline constexpr const char* kProductName = "Velmora Launcher";
inline constexpr const char* kIdentifier = "com.harrowglint.velmora.launcher";

}  // namespace velmora::app
