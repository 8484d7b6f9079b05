#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "service/Keychain.h"

namespace qv {

// Secrets in the desktop's keyring through the Secret Service (libsecret),
// where one answers; otherwise in private files (FileSecretStore), as on
// headless machines. A value found in a file while a keyring answers moves
// into the keyring, and a value saved in the keyring leaves no file behind.
// Every call may block (D-Bus, an unlock prompt), so callers keep them off
// the main thread; calls are made one at a time.
class SecretServiceStore final : public SecretStore {
 public:
  // `application` is stored with each secret so each build (the test copy has
  // its own id) keeps its own.
  SecretServiceStore(std::filesystem::path fallbackFolder, std::string application);

  bool blocks() const override { return true; }
  std::optional<std::string> read(std::string_view account) override;
  bool contains(std::string_view account) override;
  bool save(std::string_view value, std::string_view account) override;
  void remove(std::string_view account) override;

  // Whether the last call reached a keyring.
  bool keyringAnswered() const;

 private:
  bool storeInKeyring(std::string_view value, const std::string& account);
  void noteKeyring(bool answered, const char* why);

  FileSecretStore file_;
  std::string application_;
  mutable std::mutex mutex_;
  bool answered_ = false;
  bool toldFallback_ = false;
};

}  // namespace qv
