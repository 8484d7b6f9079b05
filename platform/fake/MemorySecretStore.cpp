/*
 * Keeps secrets in a map under one mutex and counts save and remove calls, so a test can check
 * both the stored values and how often the code tried to change them.
 */
#include "platform/fake/MemorySecretStore.h"

#include "support/Text.h"

namespace qv {

std::optional<std::string> MemorySecretStore::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(account);
  if (it == values_.end()) return std::nullopt;
  std::string value = text::trimmed(it->second);
  // A blank secret reads as absent, so `contains` is false for it although `stored` still returns
  // it.
  if (value.empty()) return std::nullopt;
  return value;
}

bool MemorySecretStore::save(std::string_view value, std::string_view account) {
  std::lock_guard lock(mutex_);
  // Counted before the refusal, which leaves any earlier value in place.
  ++saves_;
  if (refuseSaves) return false;
  values_[std::string(account)] = std::string(value);
  return true;
}

void MemorySecretStore::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  // Counts calls, including those for an unknown account.
  ++removals_;
  if (auto it = values_.find(account); it != values_.end()) values_.erase(it);
}

std::optional<std::string> MemorySecretStore::stored(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(account);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Bypasses `refuseSaves` and the save count, so test setup does not disturb either.
void MemorySecretStore::put(std::string_view account, std::string value) {
  std::lock_guard lock(mutex_);
  values_[std::string(account)] = std::move(value);
}

int MemorySecretStore::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

int MemorySecretStore::removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

}  // namespace qv
