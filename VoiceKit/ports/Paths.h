#pragma once

#include <filesystem>

namespace qv {

// Where the program keeps its files.
class Paths {
 public:
  virtual ~Paths() = default;
  // The user's folder for application data ("Application Support"). On Linux:
  // $XDG_DATA_HOME, else ~/.local/share.
  virtual std::filesystem::path applicationSupport() const = 0;
  // The folder for short-lived files. On Linux: $TMPDIR, else /tmp.
  virtual std::filesystem::path temporary() const = 0;
};

}  // namespace qv
