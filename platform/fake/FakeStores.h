#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ports/Bundle.h"
#include "ports/LoginItems.h"
#include "ports/Paths.h"
#include "ports/UserDefaults.h"

namespace qv {

// A preference store in memory that records every write.
class MemoryDefaults final : public UserDefaults {
 public:
  std::optional<Json> object(std::string_view key) const override {
    auto it = values.find(std::string(key));
    // An absent key gives no value, which differs from a key holding a JSON null.
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view key, Json value) override {
    // The log takes a copy before the value is moved into the map. Setting the same key twice
    // leaves two log entries but one value.
    writes.emplace_back(std::string(key), value);
    values[std::string(key)] = std::move(value);
  }
  // Removals are not added to `writes`.
  void remove(std::string_view key) override { values.erase(std::string(key)); }

  std::map<std::string, Json> values;
  std::vector<std::pair<std::string, Json>> writes;
};

// Paths under one folder of the test's own.
class FolderPaths final : public Paths {
 public:
  explicit FolderPaths(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path applicationSupport() const override { return root_ / "Application Support"; }
  std::filesystem::path temporary() const override { return root_ / "tmp"; }

 private:
  std::filesystem::path root_;
};

class FixedBundle final : public Bundle {
 public:
  explicit FixedBundle(std::string id) : id_(std::move(id)) {}
  std::string identifier() const override { return id_; }

 private:
  std::string id_;
};

// A login-item switch that can be told to refuse, as the system sometimes does.
class FakeLoginItems final : public LoginItems {
 public:
  bool enabled() const override { return on; }
  void setEnabled(bool value) override {
    // Counted before the refusal, so a failed attempt counts too, while `on` keeps its old value.
    ++calls;
    if (refuse) throw std::runtime_error("refused");
    on = value;
  }
  bool on = false;
  bool refuse = false;
  int calls = 0;
};

}  // namespace qv
