#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ports/SecretStore.h"

namespace qv {

// Secrets in memory. Safe from any thread, so it can also stand in for a
// keyring that blocks (`blocking`), whose calls then run on worker threads.
class MemorySecretStore final : public SecretStore {
 public:
  bool blocks() const override { return blocking; }
  std::optional<std::string> read(std::string_view account) override;
  bool contains(std::string_view account) override { return read(account).has_value(); }
  bool save(std::string_view value, std::string_view account) override;
  void remove(std::string_view account) override;

  // What is stored, untouched by the trimming of `read`.
  std::optional<std::string> stored(std::string_view account) const;
  void put(std::string_view account, std::string value);
  int saves() const;
  int removals() const;

  bool blocking = false;
  // Makes `save` fail, as a full disk or a refusing keyring would.
  bool refuseSaves = false;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
  int saves_ = 0;
  int removals_ = 0;
};

}  // namespace qv
