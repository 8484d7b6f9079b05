// The local service's HTTP side, as a client on its socket meets it: any bytes a client sends get an
// answer or a closed connection, never a crash, a hang or a service that stops answering. The
// service runs once, in process, with a recognizer that hears nothing.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "QuorvaneService/Service.h"
#include "platform/fake/FakeSpeechRecognizer.h"

namespace {

struct Running {
  Running() {
    std::string folder = (std::filesystem::temp_directory_path() / "qv-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    root = folder;
    qv::service::Service::Options options;
    options.dataFolder = root / "data";
    options.socket = root / "service.sock";
    options.speech = std::make_shared<qv::FakeSpeechRecognizer>();
    options.log = [](const std::string&) {};
    options.headWithin = std::chrono::seconds(2);
    options.bodyWithin = std::chrono::seconds(2);
    service = std::make_unique<qv::service::Service>(options);
  }
  ~Running() {
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  std::unique_ptr<qv::service::Service> service;
};

// Sends `bytes` on a new connection and reads until the service closes it.
bool exchange(const std::filesystem::path& socket, const uint8_t* bytes, size_t size) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char scrap[4096];
  while (::read(fd, scrap, sizeof scrap) > 0) {
  }
  ::close(fd);
  return true;
}

// The threads of this process now.
size_t threads() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running running;
  static const size_t idle = threads();
  const auto socket = running.root / "service.sock";
  exchange(socket, data, size);
  // Still answering: a plain request gets its answer.
  static const std::string probe =
      "GET /desktop-api/me HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (!exchange(socket, reinterpret_cast<const uint8_t*>(probe.data()), probe.size())) std::abort();
  // A connection's thread ends a moment after the client saw the connection close; the leak check
  // after an input must not find it half-way through freeing what it held.
  for (int i = 0; i < 5000 && threads() > idle; ++i) ::usleep(1000);
  return 0;
}
