/*
 * Keeps the account, the token hashes and the notes in SQLite, and makes and checks the secrets
 * that go with them. Each method that runs SQL holds mutex_ until its result is read, since the
 * change count and last row id belong to the shared connection. The mutex is not recursive, so a
 * locked method must not call another that locks. Statement turns SQLite errors into Error. The
 * functions in secrets touch no database: a token is hashed there first, and the store's token
 * methods take the hash.
 */
#include "QuorvaneService/ServiceStore.h"

#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qv::service {

namespace fs = std::filesystem;

namespace {

// Used both when an email is stored and when it is looked up, so "Ann" finds "ann". The lambda
// takes unsigned char because std::tolower is undefined for negative values, which non-ASCII bytes
// can be.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// These words are stored in the kind column and matched on lookup; changing one would orphan the
// rows already written.
const char* kindText(ServiceStore::TokenKind kind) {
  return kind == ServiceStore::TokenKind::device ? "device" : "voice";
}

void ensureSodium() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when already initialized, so only a negative result is a failure, and that result is kept for
  // later calls.
  static const int ready = sodium_init();
  if (ready < 0) throw ServiceStore::Error("libsodium could not start");
}

}  // namespace

// One prepared statement, finalized when it goes out of scope; text is always bound, never spliced.
struct ServiceStore::Statement {
  // Compiles only the first statement in sql, so scripts of several go through sqlite3_exec. When
  // this throws the destructor does not run, but a failed prepare leaves stmt null and nothing
  // leaks.
  Statement(sqlite3* db, const char* sql) : db(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
      throw Error(std::string("database: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement& bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text: createAccount binds a temporary from lowerAscii
    // that is gone before step() runs. Parameters count from 1, columns from 0.
    check(sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, int64_t v) {
    check(sqlite3_bind_int64(stmt, i, v));
    return *this;
  }
  Statement& bindNull(int i) {
    check(sqlite3_bind_null(stmt, i));
    return *this;
  }
  // True while there is a row.
  bool step() {
    // For an INSERT or DELETE, false means it completed. A lock still held after the busy timeout
    // arrives here as a throw.
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error(std::string("database: ") + sqlite3_errmsg(db));
  }
  std::string text(int col) {
    // The pointer lasts only until the next step or finalize, hence the copy. A NULL column
    // becomes an empty string.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
  }
  int64_t integer(int col) { return sqlite3_column_int64(stmt, col); }
  void check(int rc) {
    if (rc != SQLITE_OK) throw Error(std::string("database: ") + sqlite3_errmsg(db));
  }

  sqlite3* db;
  sqlite3_stmt* stmt = nullptr;
};

// The destructor does not run when a constructor throws, so the failure paths after opening close
// db_ themselves.
ServiceStore::ServiceStore(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error("cannot create " + folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);
  const fs::path file = folder / fileName;
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null only when memory ran out. The text is copied before the close.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw Error("cannot open " + file.string() + ": " + message);
  }
  ::chmod(file.c_str(), 0600);
  // Waits up to 5 seconds for another process holding the lock, such as a --forget-password run
  // beside the service.
  sqlite3_busy_timeout(db_, 5000);
  // Fixed statements without any outside text in them.
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      "PRAGMA foreign_keys=ON;"
      "CREATE TABLE IF NOT EXISTS account("
      "  id INTEGER PRIMARY KEY CHECK (id = 1),"
      "  email TEXT NOT NULL, password TEXT NOT NULL, created INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS tokens("
      "  hash TEXT PRIMARY KEY, kind TEXT NOT NULL, account INTEGER NOT NULL REFERENCES account(id),"
      "  device TEXT NOT NULL, expires INTEGER);"
      "CREATE INDEX IF NOT EXISTS tokens_device ON tokens(kind, account, device);"
      "CREATE TABLE IF NOT EXISTS notes("
      "  id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, created INTEGER NOT NULL);";
  char* error = nullptr;
  // Runs at every start: foreign_keys is a setting of the connection, and IF NOT EXISTS leaves
  // existing tables alone. CHECK (id = 1) limits account to one row.
  if (sqlite3_exec(db_, setup, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown";
    sqlite3_free(error);
    sqlite3_close(db_);
    throw Error("cannot set up " + file.string() + ": " + message);
  }
}

// Statements are locals of the methods, so none is still open here to make the close fail.
ServiceStore::~ServiceStore() { sqlite3_close(db_); }

std::optional<ServiceStore::Account> ServiceStore::account() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT id, email FROM account WHERE id = 1");
  if (!s.step()) return std::nullopt;
  return Account{s.integer(0), s.text(1)};
}

bool ServiceStore::createAccount(std::string_view email, std::string_view passwordHash) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "INSERT OR IGNORE INTO account(id, email, password, created) VALUES (1, ?, ?, strftime('%s'))");
  s.bind(1, lowerAscii(email)).bind(2, passwordHash);
  s.step();
  // OR IGNORE skips the insert when row 1 exists, which leaves the change count at 0.
  return sqlite3_changes(db_) == 1;
}

std::optional<std::string> ServiceStore::passwordHash(std::string_view email) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT password FROM account WHERE email = ?");
  s.bind(1, lowerAscii(email));
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// The delete and insert share one transaction, so if the insert fails the device keeps its old
// token. A repeated hash or an account without a row breaks a table constraint and throws.
void ServiceStore::addToken(TokenKind kind, std::string_view tokenHash, int64_t account,
                            std::string_view device, std::optional<int64_t> expires) {
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock at once, so waiting for another process happens here. It stays
  // outside the try because a failed BEGIN leaves nothing to roll back.
  Statement begin(db_, "BEGIN IMMEDIATE");
  begin.step();
  try {
    // Voice tokens skip this, so one device name can hold several at a time.
    if (kind == TokenKind::device) {
      Statement drop(db_, "DELETE FROM tokens WHERE kind = ? AND account = ? AND device = ?");
      drop.bind(1, kindText(kind)).bind(2, account).bind(3, device);
      drop.step();
    }
    Statement add(db_, "INSERT INTO tokens(hash, kind, account, device, expires) VALUES (?, ?, ?, ?, ?)");
    add.bind(1, tokenHash).bind(2, kindText(kind)).bind(3, account).bind(4, device);
    if (expires)
      add.bind(5, *expires);
    else
      add.bindNull(5);
    add.step();
    Statement commit(db_, "COMMIT");
    commit.step();
  } catch (...) {
    // Unwinding has already finalized the statements of the try block. The rollback's own result
    // is ignored so the first error reaches the caller.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// A token with expires 100 is accepted at 99 and refused at 100, the moment removeExpired may
// delete it. NULL never expires.
std::optional<int64_t> ServiceStore::tokenAccount(TokenKind kind, std::string_view tokenHash, int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "SELECT account FROM tokens WHERE hash = ? AND kind = ? AND (expires IS NULL OR expires > ?)");
  s.bind(1, tokenHash).bind(2, kindText(kind)).bind(3, now);
  if (!s.step()) return std::nullopt;
  return s.integer(0);
}

bool ServiceStore::removeToken(std::string_view tokenHash) {
  std::lock_guard lock(mutex_);
  Statement begin(db_, "BEGIN IMMEDIATE");
  begin.step();
  try {
    Statement s(db_, "DELETE FROM tokens WHERE hash = ?");
    s.bind(1, tokenHash);
    s.step();
    // Read before the next DELETE replaces the count; the result speaks of the token itself, not
    // its voice tokens.
    const bool removed = sqlite3_changes(db_) > 0;
    // The stream tokens it was given go with it.
    Statement issued(db_, "DELETE FROM tokens WHERE kind = ? AND device = ?");
    issued.bind(1, kindText(TokenKind::voice)).bind(2, issuedFor(tokenHash));
    issued.step();
    Statement commit(db_, "COMMIT");
    commit.step();
    return removed;
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// removeToken matches this exact text in the device column: hash "ab12" gives "for ab12". A
// changed prefix would miss voice tokens already stored.
std::string ServiceStore::issuedFor(std::string_view tokenHash) { return "for " + std::string(tokenHash); }

void ServiceStore::forgetAccount() {
  std::lock_guard lock(mutex_);
  char* error = nullptr;
  // Tokens go first because they reference the account row, and foreign keys are enforced.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE; DELETE FROM tokens; DELETE FROM account; COMMIT;", nullptr, nullptr,
                   &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown";
    sqlite3_free(error);
    // sqlite3_exec stops at the first failing statement, which can leave the transaction open on
    // the shared connection.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw Error("cannot forget the account: " + message);
  }
}

void ServiceStore::removeExpired(int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "DELETE FROM tokens WHERE expires IS NOT NULL AND expires <= ?");
  s.bind(1, now);
  s.step();
}

int64_t ServiceStore::tokenCount() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT count(*) FROM tokens");
  // count(*) yields a row even for an empty table, so the result needs no test.
  s.step();
  return s.integer(0);
}

int64_t ServiceStore::addNote(std::string_view text, int64_t created) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT INTO notes(text, created) VALUES (?, ?)");
  s.bind(1, text).bind(2, created);
  s.step();
  // The row id is the connection's latest, so it must be read while the lock is still held.
  return sqlite3_last_insert_rowid(db_);
}

std::vector<ServiceStore::Note> ServiceStore::notes() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT id, text, created FROM notes ORDER BY id");
  std::vector<Note> out;
  while (s.step()) out.push_back({s.integer(0), s.text(1), s.integer(2)});
  return out;
}

// --- Secrets.

namespace secrets {

namespace {
// Writes the high half of a byte first: 0x2f gives 2 and 15, so "2f".
std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  return out;
}
}  // namespace

std::string newToken() {
  ensureSodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return hex(bytes, sizeof bytes);
}

std::string newCode(int digits) {
  ensureSodium();
  std::string out;
  // randombytes_uniform gives each digit the same chance, where a plain remainder would favour
  // some. Building text keeps leading zeros, as in "004219".
  for (int i = 0; i < digits; ++i) out += static_cast<char>('0' + randombytes_uniform(10));
  return out;
}

// Unsalted, so the same token gives the same text and can be found by primary key.
std::string tokenHash(std::string_view token) {
  ensureSodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return hex(digest, sizeof digest);
}

std::string hashPassword(std::string_view password) {
  ensureSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw ServiceStore::Error("out of memory while hashing a password");
  // The text ends in a NUL and carries its own salt and limits, so passwordMatches needs no other
  // settings.
  return out;
}

bool passwordMatches(std::string_view hash, std::string_view password) {
  ensureSodium();
  // The verify call needs a NUL-terminated string, which a string_view does not promise.
  const std::string h(hash);
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // The sizes are compared first because sodium_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace secrets

}  // namespace qv::service
