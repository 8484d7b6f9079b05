#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qv::service {

// The service's one database file (SQLite in WAL mode): the account, the hashes of the tokens it
// issued and the notes. Every statement is prepared with bound parameters; one connection, used
// under a lock, serves all threads. Every write is its own transaction, committed before the
// answer that depends on it is sent.
class ServiceStore {
 public:
  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  struct Account {
    int64_t id = 0;
    std::string email;
  };
  struct Note {
    int64_t id = 0;
    std::string text;
    int64_t created = 0;  // seconds since 1970
  };
  enum class TokenKind { device, voice };

  // Opens (or creates) the database in `folder`, made 0700. Throws Error.
  explicit ServiceStore(const std::filesystem::path& folder);
  ~ServiceStore();
  ServiceStore(const ServiceStore&) = delete;
  ServiceStore& operator=(const ServiceStore&) = delete;

  static constexpr std::string_view fileName = "service.sqlite3";

  // The one account, if it was created.
  std::optional<Account> account();
  // Creates the account unless one exists; false when one does (nothing changes then).
  bool createAccount(std::string_view email, std::string_view passwordHash);
  // The stored password hash of the account with this email (compared without letter case).
  std::optional<std::string> passwordHash(std::string_view email);

  // Stores the hash of a new token. A device token replaces the one the same device name had.
  void addToken(TokenKind kind, std::string_view tokenHash, int64_t account, std::string_view device,
                std::optional<int64_t> expires);
  // The account a token (by hash) of that kind belongs to, when it is known and not expired at `now`.
  std::optional<int64_t> tokenAccount(TokenKind kind, std::string_view tokenHash, int64_t now);
  // Forgets a token and the voice tokens issued for it (see `issuedFor`); false when it was not there.
  bool removeToken(std::string_view tokenHash);
  // The device of a voice token issued to the holder of the device token with this hash.
  static std::string issuedFor(std::string_view tokenHash);
  // Forgets the account and every token, keeping the notes: the next sign-in creates the account
  // again, with a new password. Throws Error.
  void forgetAccount();
  // Forgets expired voice tokens.
  void removeExpired(int64_t now);
  int64_t tokenCount();

  int64_t addNote(std::string_view text, int64_t created);
  std::vector<Note> notes();

 private:
  struct Statement;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

// Secrets: random tokens, their hashes, password hashes (Argon2id, interactive limits).
namespace secrets {
// 256 random bits as 64 lower-case hexadecimal digits.
std::string newToken();
// A short decimal code of `digits` digits, uniformly random.
std::string newCode(int digits = 6);
// SHA-256 of the text, hexadecimal: what is stored in place of a token.
std::string tokenHash(std::string_view token);
// crypto_pwhash_str; throws ServiceStore::Error when out of memory.
std::string hashPassword(std::string_view password);
bool passwordMatches(std::string_view hash, std::string_view password);
// Compares in constant time.
bool sameSecret(std::string_view a, std::string_view b);
}  // namespace secrets

}  // namespace qv::service
