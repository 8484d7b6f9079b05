/*
 * Settles where the local service's socket and secret live, and which user is at the other end of
 * a connection. Both paths come from runtimeFolder, which gives an empty path when the folder
 * fails its checks; the secret functions turn an empty path into an empty secret. peerIsMe chooses
 * by socket family between the kernel's peer credentials and a search of the TCP tables in /proc.
 * The URL functions carry a socket path, percent-encoded, in the place of a host name.
 */
#include "platform/linux/UserSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/Percent.h"

namespace qv::usersockets {

namespace {

// A folder of this user's alone: owned by them, not a link, closed to everyone else.
bool mine(const std::filesystem::path& folder, std::string* problem) {
  struct stat st {};
  // lstat describes a link itself, so a symbolic link fails the directory test below instead of
  // being followed.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (problem) *problem = folder.string() + ": " + std::strerror(errno);
    return false;
  }
  // The mask covers every group and other bit: 0700 passes, while 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    if (problem) *problem = folder.string() + " is not a folder of this user's alone";
    return false;
  }
  return true;
}

std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// A file of this user's alone, read whole (it is small).
std::string readOwnFile(const std::filesystem::path& file) {
  // O_NOFOLLOW makes the open fail on a symbolic link. The checks then use the descriptor, so they
  // describe the very file that is read, even if the path is replaced meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size < 4096) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) out.assign(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// The uid of the socket in /proc/net/tcp or tcp6 whose local end is `local` and remote end
// `remote` (any remote when `remote` is empty, for the listening one), both in the table's hex.
std::optional<uid_t> uidInTable(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // The widths in the scan leave room for each terminator. Skipped %*s fields are not counted,
    // so a complete row gives exactly four.
    char localField[64], remoteField[64], state[8];
    unsigned long uid = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (std::sscanf(line.c_str(), " %*s %63s %63s %7s %*s %*s %*s %lu", localField, remoteField, state,
                    &uid) != 4)
      continue;
    if (local != localField) continue;
    // 0A is the listening state. With a remote end given, both ends must match and the state does
    // not matter.
    if (remote.empty() ? std::strcmp(state, "0A") == 0 : remote == remoteField)
      return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// An address as /proc/net/tcp{,6} prints it: the address's 32-bit words in the machine's order,
// then the port.
std::string tableAddress(const sockaddr_storage& address) {
  char out[64];
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    std::snprintf(out, sizeof out, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return out;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
  uint32_t words[4];
  std::memcpy(words, &a.sin6_addr, sizeof words);
  std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                ntohs(a.sin6_port));
  return out;
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::filesystem::path runtimeFolder(std::string* problem) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder;
  // An unset or relative value is ignored. The fallback name carries the user id, so users do not
  // share one folder.
  if (runtime && *runtime == '/') {
    folder = std::filesystem::path(runtime) / "quorvane-voice";
  } else {
    folder = "/tmp/quorvane-voice-" + std::to_string(::geteuid());
  }
  // An existing entry is no error yet; whether it is acceptable is decided by the check that
  // follows.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (problem) *problem = folder.string() + ": " + std::strerror(errno);
    return {};
  }
  if (!mine(folder, problem)) return {};
  return folder;
}

std::filesystem::path serviceSocket() {
  const auto folder = runtimeFolder();
  return folder.empty() ? folder : folder / "service.sock";
}

std::filesystem::path serviceSecretFile() {
  const auto folder = runtimeFolder();
  return folder.empty() ? folder : folder / "service-secret";
}

std::string readSecret(const std::filesystem::path& file) { return file.empty() ? "" : readOwnFile(file); }

std::string ensureSecret(const std::filesystem::path& file) {
  if (file.empty()) return {};
  // An existing secret is kept, so clients that have already read it still match after a restart.
  if (auto existing = readOwnFile(file); !existing.empty()) return existing;
  unsigned char bytes[32];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  const std::string secret = hex(bytes, sizeof bytes);
  // Written aside and linked in place: two services starting at once agree on the first one's.
  const auto aside = file.string() + ".new." + std::to_string(::getpid());
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  const bool written = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
  ::close(fd);
  // link fails if the name already exists, where a rename would replace it. A reader therefore
  // sees either no file or a complete one, and the result can be ignored because the file is read
  // again below.
  if (written) (void)::link(aside.c_str(), file.c_str());
  ::unlink(aside.c_str());
  // Returns whatever is in place now: this process's secret, or that of another service that
  // linked first.
  return readOwnFile(file);
}

std::optional<uid_t> unixPeer(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

std::optional<uid_t> loopbackPeer(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t localSize = sizeof local, remoteSize = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0)
    return std::nullopt;
  if (!isLoopback(remote) || local.ss_family != remote.ss_family) return std::nullopt;
  const char* table = remote.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  // The other end's own entry, accepted or still waiting to be; else the socket listening there.
  if (auto uid = uidInTable(table, tableAddress(remote), tableAddress(local))) return uid;
  return uidInTable(table, tableAddress(remote), "");
}

bool peerIsMe(int fd) {
  // The socket's own family: the name of an unbound Unix socket may not carry it.
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
  const auto peer = domain == AF_UNIX ? unixPeer(fd) : loopbackPeer(fd);
  // A peer whose user could not be found counts as someone else.
  return peer && *peer == ::geteuid();
}

std::optional<UnixUrl> splitUnixUrl(std::string_view url) {
  std::string_view scheme;
  for (std::string_view s : {"http+unix://", "ws+unix://"}) {
    if (url.size() >= s.size() && url.substr(0, s.size()) == s) scheme = s;
  }
  if (scheme.empty()) return std::nullopt;
  url.remove_prefix(scheme.size());
  const size_t end = url.find_first_of("/?#");
  const auto path = percent::decoded(url.substr(0, end));
  // The path must be absolute, and a null byte is refused because C calls would end the path
  // there.
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
    return std::nullopt;
  UnixUrl out;
  out.socket = *path;
  out.url = std::string(scheme.substr(0, scheme.find('+'))) + "://localhost";
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (!rest.empty() && rest.front() != '/') out.url += '/';
  out.url += rest;
  return out;
}

std::string unixUrl(std::string_view scheme, const std::filesystem::path& socket) {
  std::string out = std::string(scheme) + "+unix://";
  for (unsigned char c : socket.string()) {
    // Slashes are escaped too, since splitUnixUrl ends the socket path at the first plain one:
    // "/tmp/a b" becomes "%2Ftmp%2Fa%20b".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace qv::usersockets
