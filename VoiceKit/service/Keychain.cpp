#include "service/Keychain.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/Files.h"
#include "support/Log.h"
#include "support/Text.h"

namespace qv {

namespace {

bool keptInFileName(char32_t c) {
  if (c == U'-' || c == U'_') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::filesystem::path FileSecretStore::folder(const std::filesystem::path& applicationSupport,
                                              bool testCopy) {
  return applicationSupport / (testCopy ? "Quorvane Voice Next" : "Quorvane Voice") / "Saved";
}

std::string FileSecretStore::fileName(std::string_view account) {
  std::u32string kept;
  for (char32_t c : text::toUtf32(account))
    if (keptInFileName(c)) kept.push_back(c);
  return text::fromUtf32(kept);
}

std::optional<std::string> FileSecretStore::read(std::string_view account) {
  auto bytes = files::read(file(account), 1u << 20);
  if (!bytes || !text::isValidUtf8(*bytes)) return std::nullopt;
  std::string value = text::trimmed(*bytes);
  if (value.empty()) return std::nullopt;
  return value;
}

bool FileSecretStore::save(std::string_view value, std::string_view account) {
  if (fileName(account).empty()) return false;
  try {
    files::createDirectories(folder_, 0700);
  } catch (const std::system_error&) {
    return false;
  }
  // An existing folder is corrected too: the secrets are the user's alone.
  if (::chmod(folder_.c_str(), 0700) != 0) return false;
  try {
    // Written beside and renamed into place, so the old value is replaced
    // whole and the file is never readable by others, not even for a moment.
    files::writeAtomically(file(account), value, 0600);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void FileSecretStore::remove(std::string_view account) {
  if (fileName(account).empty()) return;
  std::error_code ec;
  std::filesystem::remove(file(account), ec);
}

// Tickets handed out on the main thread, served by the worker threads in turn.
struct Keychain::Order {
  std::mutex mutex;
  std::condition_variable turn;
  uint64_t issued = 0;
  uint64_t served = 0;

  // Runs `job` on a thread of its own once every earlier job has run. Main thread.
  static void run(const std::shared_ptr<Order>& order, std::function<void()> job) {
    uint64_t ticket;
    {
      std::lock_guard lock(order->mutex);
      ticket = order->issued++;
    }
    std::thread([order, job = std::move(job), ticket] {
      {
        std::unique_lock lock(order->mutex);
        order->turn.wait(lock, [&] { return order->served == ticket; });
      }
      try {
        job();
      } catch (const std::exception& e) {
        errorLog(std::string("saved secrets: ") + e.what());
      }
      {
        std::lock_guard lock(order->mutex);
        ++order->served;
      }
      order->turn.notify_all();
    }).detach();
  }
};

namespace {

// Runs `work` against the store: at once when the store answers quickly,
// otherwise on a worker thread in its turn.
template <class T>
Task<T> inTurn(std::shared_ptr<SecretStore> store, std::shared_ptr<Keychain::Order> order,
               std::function<T(SecretStore&)> work) {
  if (!store->blocks()) co_return work(*store);
  auto wait = awaitCallback<T>([store, order, work](Resolver<T> resolver) {
    Keychain::Order::run(order, [store, work, resolver] { resolver.settle([&] { return work(*store); }); });
  });
  co_return co_await wait;
}

}  // namespace

Keychain::Keychain(std::shared_ptr<SecretStore> store)
    : store_(std::move(store)), order_(std::make_shared<Order>()) {}

Task<std::optional<std::string>> Keychain::read(std::string account) const {
  return inTurn<std::optional<std::string>>(
      store_, order_, [account = std::move(account)](SecretStore& s) { return s.read(account); });
}

Task<bool> Keychain::save(std::string value, std::string account) const {
  return inTurn<bool>(store_, order_,
                      [value = std::move(value), account = std::move(account)](SecretStore& s) {
                        return s.save(value, account);
                      });
}

void Keychain::remove(std::string account) const {
  if (!store_->blocks()) {
    store_->remove(account);
    return;
  }
  Order::run(order_, [store = store_, account = std::move(account)] { store->remove(account); });
}

Task<> Keychain::removed(std::string account) const {
  auto wait = inTurn<bool>(store_, order_, [account = std::move(account)](SecretStore& s) {
    s.remove(account);
    return true;
  });
  co_await wait;
}

}  // namespace qv
