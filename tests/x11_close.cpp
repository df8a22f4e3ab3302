/*
 * Sends one window the client message that asks for deletion, over a display connection of its
 * own; true means the event was sent, not that the window closed.
 */
#include "x11_close.hpp"

#include <X11/Xlib.h>

namespace velmora::testing {

bool close_window(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &close) != 0;
  // Closing the display also flushes the queued event to the server.
  XCloseDisplay(display);
  return sent;
}

}  // namespace velmora::testing
