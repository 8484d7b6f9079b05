/*
 * Holds a key grab through an X connection of its own, so closing that connection releases the
 * key.
 */
#include "OtherClient.h"

#include <X11/Xlib.h>

#include <stdexcept>

namespace qv::test {

struct OtherClient::State {
  Display* display = nullptr;
};

OtherClient::OtherClient(int keycode) : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(nullptr);
  if (!state_->display) throw std::runtime_error("no display");
  XGrabKey(state_->display, keycode, 0, DefaultRootWindow(state_->display), False, GrabModeAsync,
           GrabModeAsync);
  // Xlib buffers requests; without this the constructor could return before the server has seen
  // the grab.
  XSync(state_->display, False);
}

OtherClient::~OtherClient() { XCloseDisplay(state_->display); }

}  // namespace qv::test
