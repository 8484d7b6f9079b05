#pragma once

namespace qv {

// Whether the program starts when the user logs in.
class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual bool enabled() const = 0;
  // Registers or unregisters the program. Throws std::exception on failure.
  virtual void setEnabled(bool on) = 0;
};

}  // namespace qv
