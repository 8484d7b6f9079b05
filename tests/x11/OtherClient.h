#pragma once

#include <memory>

namespace qv::test {

// Another X client on the suite's display, holding a passive grab of one key (no modifiers) on the
// root window for as long as it lives.
class OtherClient {
 public:
  explicit OtherClient(int keycode);
  ~OtherClient();
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::test
