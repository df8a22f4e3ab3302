#pragma once

namespace velmora::testing {

// Asks an X window to close, as a window manager does when the player clicks its close button.
// Kept apart because Xlib's macros clash with GoogleTest's names.
bool close_window(unsigned long window);

}  // namespace velmora::testing
