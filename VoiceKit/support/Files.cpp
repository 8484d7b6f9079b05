/*
 * Wraps POSIX file calls so that callers get a whole file or a plain failure. Reading a file and
 * setting a damaged one aside report failure as an empty optional, while writing and creating
 * folders throw through `fail`, which carries errno in the exception. The atomic write and the
 * set-aside both end in a rename followed by `syncFolder`, because a rename changes the folder and
 * not the file.
 */
#include "support/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qv::files {

namespace {
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  // A write may take fewer bytes than it was offered: if 6 of 10 go out, `p` moves on by 6 and the
  // next round offers the remaining 4.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename already happened; a folder we cannot open cannot be flushed
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

std::optional<std::string> read(const std::filesystem::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Opening a folder read-only succeeds, so the type is checked here, on the descriptor that is
  // then read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds `limit`; a file of exactly `limit` bytes is
    // still accepted.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path folder = path.parent_path();
  std::string templ = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the X's, so it needs a writable copy that ends in a null.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("create temporary file beside " + path.string());
  const std::string temp(name.data());
  try {
    // mkostemp creates the file for its owner alone; fchmod then sets exactly `mode`, which the
    // umask does not reduce.
    if (::fchmod(fd, mode) != 0) fail("chmod");
    writeAll(fd, bytes);
    if (::fsync(fd) != 0) fail("fsync");
    if (::close(fd) != 0) {
      // A descriptor must not be closed again after a failed close, as its number may already
      // belong to another thread's file; -1 makes the handler skip it.
      fd = -1;
      fail("close");
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("rename to " + path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  syncFolder(folder);
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  // Parents come first: for "a/b/c" with only "a" present, the recursion stops at "a", then makes
  // "a/b" and last "a/b/c".
  createDirectories(path.parent_path(), mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir " + path.string());
}

std::optional<std::filesystem::path> keepDamaged(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::filesystem::path target = path;
  target += ".damaged";
  for (int i = 2; std::filesystem::exists(target, ec) && i < 1000; ++i) {
    target = path;
    target += ".damaged-" + std::to_string(i);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
  syncFolder(path.parent_path());
  return target;
}

}  // namespace qv::files
