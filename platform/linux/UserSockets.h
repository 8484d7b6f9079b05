#pragma once

// The local service belongs to the user who runs it: it listens on a Unix socket in a folder only
// that user can enter, and over loopback TCP it asks for a secret only that user can read. Both
// ends use these helpers, so the program also never talks to a service of another user.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::usersockets {

// The folder of this user's service socket and secret: $XDG_RUNTIME_DIR/quorvane-voice, else
// /tmp/quorvane-voice-UID; made 0700 when missing. Empty, with `problem` set, when it exists but
// is not this user's alone (another owner, a symbolic link, open to others).
std::filesystem::path runtimeFolder(std::string* problem = nullptr);
// The service's socket and its secret for loopback TCP, in that folder.
std::filesystem::path serviceSocket();
std::filesystem::path serviceSecretFile();

// The secret in `file`, made (0600, 256 random bits) when there is none yet. Empty when the file
// cannot be made or is not this user's alone.
std::string ensureSecret(const std::filesystem::path& file);
// The secret in `file` when it is this user's alone; empty otherwise.
std::string readSecret(const std::filesystem::path& file);
// The header a loopback TCP client sends the secret in.
inline constexpr std::string_view secretHeader = "X-Quorvane-Secret";

// The user at the other end of a connected Unix socket.
std::optional<uid_t> unixPeer(int fd);
// The user owning the other end of a connected TCP socket on this computer, as the kernel lists it
// in /proc/net/tcp and tcp6; none for a socket to another computer.
std::optional<uid_t> loopbackPeer(int fd);
// Whether the other end of a connected socket (Unix, or TCP on this computer) is this user's.
bool peerIsMe(int fd);

// "http+unix://%2Frun%2Fuser%2F1000%2Fquorvane-voice%2Fservice.sock/desktop-api/me": the socket's
// path and the URL to ask over it ("http://localhost/desktop-api/me"). The same for "ws+unix" to
// "ws". None for any other URL.
struct UnixUrl {
  std::filesystem::path socket;
  std::string url;
};
std::optional<UnixUrl> splitUnixUrl(std::string_view url);
// The "http+unix" (or "ws+unix", by `scheme`) URL of a socket.
std::string unixUrl(std::string_view scheme, const std::filesystem::path& socket);

}  // namespace qv::usersockets
