/*
 * Keeps each secret under an application id and an account, in the keyring when libsecret answers
 * and in the file store when it reports an error. The calls that touch secrets hold one mutex from
 * start to end, so the private helpers run with it already locked. Every keyring request is
 * followed by noteKeyring, which records whether the keyring answered. Reading also migrates: a
 * value found only in the file is offered to the keyring, and the file copy goes once the keyring
 * has taken it.
 */
#include "platform/linux/SecretServiceStore.h"

#include <libsecret/secret.h>

#include "support/Log.h"
#include "support/Text.h"

namespace qv {

namespace {

const SecretSchema* schema() {
  // Static, so the returned pointer stays valid for the whole run; the entry with a null name ends
  // the attribute list.
  static const SecretSchema s = {"com.quorvane.voice.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The message only: a GError of libsecret never carries the secret itself.
std::string consume(GError* error) {
  // Copied before the error is freed. The caller's pointer is dangling after this call and must
  // not be used again.
  std::string why = error && error->message ? error->message : "unknown";
  if (error) g_error_free(error);
  return why;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::filesystem::path fallbackFolder, std::string application)
    : file_(std::move(fallbackFolder)), application_(std::move(application)) {}

bool SecretServiceStore::keyringAnswered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

// Expects mutex_ to be held. toldFallback_ is never reset, so the warning is logged once per store
// even if the keyring comes and goes.
void SecretServiceStore::noteKeyring(bool answered, const char* why) {
  answered_ = answered;
  if (!answered && !toldFallback_) {
    toldFallback_ = true;
    warningLog(std::string("no keyring answered, the sign-in is kept in a private file: ") + why);
  }
}

bool SecretServiceStore::storeInKeyring(std::string_view value, const std::string& account) {
  GError* error = nullptr;
  const std::string label = "Quorvane Voice (" + account + ")";
  // A string_view need not end in a null byte, which the C call relies on.
  const std::string secret(value);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                           nullptr, &error, "application", application_.c_str(), "account",
                                           account.c_str(), nullptr);
  if (error) {
    std::string why = consume(error);
    noteKeyring(false, why.c_str());
    return false;
  }
  noteKeyring(true, "");
  return ok;
}

std::optional<std::string> SecretServiceStore::read(std::string_view accountView) {
  std::lock_guard lock(mutex_);
  const std::string account(accountView);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "application", application_.c_str(),
                                             "account", account.c_str(), nullptr);
  if (error) {
    std::string why = consume(error);
    noteKeyring(false, why.c_str());
    return file_.read(account);
  }
  noteKeyring(true, "");
  if (found) {
    std::string value = text::trimmed(found);
    secret_password_free(found);
    // A value that is empty after trimming counts as not found, and the search goes on in the
    // file.
    if (!value.empty()) return value;
  }
  // Saved while no keyring answered: move it in, out of the clear.
  auto fromFile = file_.read(account);
  // The file is removed only after the keyring took the value; if storing fails, the file stays
  // the one copy and the next read tries again.
  if (fromFile && storeInKeyring(*fromFile, account)) file_.remove(account);
  return fromFile;
}

bool SecretServiceStore::contains(std::string_view accountView) {
  std::lock_guard lock(mutex_);
  const std::string account(accountView);
  GError* error = nullptr;
  // Without unlocking or loading anything: no prompt can come of it.
  GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &error, "application",
                                             application_.c_str(), "account", account.c_str(), nullptr);
  if (error) {
    std::string why = consume(error);
    noteKeyring(false, why.c_str());
    return file_.contains(account);
  }
  noteKeyring(true, "");
  bool any = items != nullptr;
  // The list and a reference to each item belong to the caller, so both are released.
  g_list_free_full(items, g_object_unref);
  // A value may still wait in the file until a read moves it, so an empty keyring alone does not
  // mean there is none.
  return any || file_.contains(account);
}

bool SecretServiceStore::save(std::string_view value, std::string_view accountView) {
  std::lock_guard lock(mutex_);
  const std::string account(accountView);
  if (storeInKeyring(value, account)) {
    // An older copy left here would be returned by read whenever the keyring fails to answer.
    file_.remove(account);
    return true;
  }
  return file_.save(value, account);
}

void SecretServiceStore::remove(std::string_view accountView) {
  std::lock_guard lock(mutex_);
  const std::string account(accountView);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "application", application_.c_str(), "account",
                             account.c_str(), nullptr);
  if (error) {
    std::string why = consume(error);
    noteKeyring(false, why.c_str());
  } else {
    noteKeyring(true, "");
  }
  // Done whether or not the keyring answered: a file left behind would be found by the next read
  // and put back into the keyring.
  file_.remove(account);
}

}  // namespace qv
