#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ports/SecretStore.h"
#include "support/Task.h"

namespace qv {

// Secrets in private files, one per account name: the folder is the user's
// alone (0700), each file too (0600), and holds the bare value. This is the
// store where no keyring answers (headless machines, CI).
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // "Quorvane Voice/Saved" in the application-support folder ("Quorvane Voice
  // Next/Saved" for the test copy).
  static std::filesystem::path folder(const std::filesystem::path& applicationSupport, bool testCopy);
  // The account name with everything but letters, digits, "-" and "_" dropped,
  // so no name can reach outside the folder.
  static std::string fileName(std::string_view account);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file(std::string_view account) const { return folder_ / fileName(account); }

  bool blocks() const override { return false; }
  std::optional<std::string> read(std::string_view account) override;
  bool contains(std::string_view account) override { return read(account).has_value(); }
  bool save(std::string_view value, std::string_view account) override;
  void remove(std::string_view account) override;

 private:
  std::filesystem::path folder_;
};

// The account's way to its saved secrets. A store that may block is called on
// worker threads, one call at a time and in the order the calls were made, so
// a sign-out's removal can never overtake the save of the next sign-in. A
// cheap value: copies share the store and the order.
class Keychain {
 public:
  explicit Keychain(std::shared_ptr<SecretStore> store);

  // Main thread, once at start.
  bool contains(std::string_view account) const { return store_->contains(account); }
  Task<std::optional<std::string>> read(std::string account) const;
  Task<bool> save(std::string value, std::string account) const;
  // Starts the removal at once; calls made afterwards see it done.
  void remove(std::string account) const;
  // The same, waiting until it is done.
  Task<> removed(std::string account) const;

  const std::shared_ptr<SecretStore>& store() const { return store_; }

  struct Order;

 private:
  std::shared_ptr<SecretStore> store_;
  std::shared_ptr<Order> order_;
};

}  // namespace qv
