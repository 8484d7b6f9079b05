#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Saved secrets (the account's sign-in token), one value per account name.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // True when the calls below may block for long (a keyring over D-Bus that
  // may ask the user to unlock it): the caller then makes them on a worker
  // thread, never on the main thread.
  virtual bool blocks() const = 0;

  // The saved value, trimmed; nothing when there is none or it is empty.
  virtual std::optional<std::string> read(std::string_view account) = 0;
  // Whether a value is saved. Quick and never asks the user anything, so it
  // may be called once on the main thread at start.
  virtual bool contains(std::string_view account) = 0;
  // Replaces the value; true on success.
  virtual bool save(std::string_view value, std::string_view account) = 0;
  // Removes the value; a missing value or a failure is ignored.
  virtual void remove(std::string_view account) = 0;
};

}  // namespace qv
