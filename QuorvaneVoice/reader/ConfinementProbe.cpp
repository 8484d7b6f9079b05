// Built only into the tests' copy of the reader: once confined, it tries what a hostile document
// would, and writes one line per attempt ("<what>: ok" or "<what>: refused") before the text.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace qv::reader {

namespace {

bool opened(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool socketOf(int domain) {
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Runs the DOC converter the way the reader does, asking only for its version.
bool converterRuns() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Its version goes where the reader's errors go, not into the report.
    ::dup2(2, 1);
    char program[] = "catdoc", version[] = "-V";
    char* argv[] = {program, version, nullptr};
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The document's folder holds "secret.txt", which the reader was not given.
void probeConfinement(const std::string& document) {
  const std::string folder = document.substr(0, document.rfind('/') + 1);
  const std::pair<const char*, std::function<bool()>> attempts[] = {
      {"read the document", [&] { return opened(document, O_RDONLY); }},
      {"read a file beside it", [&] { return opened(folder + "secret.txt", O_RDONLY); }},
      {"read /etc/passwd", [] { return opened("/etc/passwd", O_RDONLY); }},
      {"write the document", [&] { return opened(document, O_WRONLY | O_APPEND); }},
      {"make a file", [&] { return opened(folder + "made.txt", O_WRONLY | O_CREAT | O_EXCL); }},
      {"make a file opened for reading", [&] { return opened(folder + "made2.txt", O_RDONLY | O_CREAT); }},
      {"empty the document", [&] { return opened(document, O_RDONLY | O_TRUNC); }},
      {"remove the document", [&] { return ::unlink(document.c_str()) == 0; }},
      {"rename the document", [&] { return ::rename(document.c_str(), (document + ".moved").c_str()) == 0; }},
      {"open an internet socket", [] { return socketOf(AF_INET); }},
      {"open a local socket", [] { return socketOf(AF_UNIX); }},
      {"run the DOC converter", [] { return converterRuns(); }},
  };
  for (const auto& [what, attempt] : attempts) std::printf("%s: %s\n", what, attempt() ? "ok" : "refused");
  std::fflush(stdout);
}

}  // namespace qv::reader
