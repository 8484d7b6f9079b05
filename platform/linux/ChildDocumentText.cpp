#include "platform/linux/ChildDocumentText.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/Installation.h"
#include "support/Log.h"

namespace qv {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds reserve terabytes of address space for their shadow memory, so an address-space
// limit would stop the reader before it starts; the other limits still hold.
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

std::string_view kindName(DocumentText::Kind kind) {
  switch (kind) {
    case DocumentText::Kind::pdf:
      return "pdf";
    case DocumentText::Kind::rtf:
      return "rtf";
    case DocumentText::Kind::doc:
      return "doc";
    case DocumentText::Kind::docx:
      return "docx";
    case DocumentText::Kind::odt:
      return "odt";
    case DocumentText::Kind::text:
      return "text";
  }
  return "text";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Owns a started child: whatever happens to the caller, the child's whole group is killed and the
// child reaped, so no process and no zombie outlives the read.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) finish();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether the child has exited, without reaping it (its id stays reserved until then, so the group
  // id below cannot have been handed to anyone else).
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Kills anything left in the group (converters the reader started, or the reader itself) and
  // reaps the reader. Returns its wait status.
  int finish() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

void setLimit(int resource, rlim_t value, rlim_t hard) {
  struct rlimit limit {
    value, hard
  };
  ::setrlimit(resource, &limit);
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A MIME type recorded by the file manager or the downloading program, if any.
std::optional<std::string> recordedType(const std::string& path) {
  char buffer[256];
  const ssize_t n = ::getxattr(path.c_str(), "user.mime_type", buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  std::string type(buffer, static_cast<size_t>(n));
  while (!type.empty() && (type.back() == '\0' || type.back() == ' ' || type.back() == '\n')) type.pop_back();
  const bool plausible = !type.empty() && type.find('/') != std::string::npos &&
                         std::all_of(type.begin(), type.end(), [](char c) { return c > ' ' && c < 0x7F; });
  if (!plausible) return std::nullopt;
  return asciiLower(type);
}

// The reader confines itself; where the kernel lacks Landlock only its system calls are filtered,
// which is worth one line in the log.
void noteMissingLandlock() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) <= 0)
      errorLog(
          "document reader: the kernel offers no Landlock, so the reader may read any of the user's files "
          "(it still cannot write files or open sockets)");
  });
}

}  // namespace

ChildDocumentText::ChildDocumentText() : ChildDocumentText(installedReader()) {}

ChildDocumentText::ChildDocumentText(std::string reader) : ChildDocumentText(std::move(reader), Limits{}) {}

ChildDocumentText::ChildDocumentText(std::string reader, Limits limits)
    : reader_(std::move(reader)), limits_(limits) {}

std::string ChildDocumentText::installedReader() {
  return Installation::reader(Installation::executable()).string();
}

std::optional<std::string> ChildDocumentText::typeForExtension(std::string_view extension) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"pdf", "application/pdf"},
      {"rtf", "text/rtf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"json", "application/json"},
      {"geojson", "application/geo+json"},
      {"txt", "text/plain"},
      {"text", "text/plain"},
      {"log", "text/plain"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"rst", "text/x-rst"},
      {"org", "text/x-org"},
      {"adoc", "text/x-asciidoc"},
      {"csv", "text/csv"},
      {"tsv", "text/tab-separated-values"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"xml", "application/xml"},
      {"yaml", "application/x-yaml"},
      {"yml", "application/x-yaml"},
      {"toml", "application/toml"},
      {"ini", "text/plain"},
      {"cfg", "text/plain"},
      {"conf", "text/plain"},
      {"srt", "application/x-subrip"},
      {"vtt", "text/vtt"},
      {"ics", "text/calendar"},
      {"vcf", "text/vcard"},
      {"tex", "application/x-tex"},
      {"sql", "application/sql"},
      {"sh", "application/x-shellscript"},
      {"bash", "application/x-shellscript"},
      {"zsh", "application/x-shellscript"},
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"ts", "text/x-typescript"},
      {"py", "text/x-python"},
      {"rb", "text/x-ruby"},
      {"pl", "text/x-perl"},
      {"php", "text/x-php"},
      {"c", "text/x-csrc"},
      {"h", "text/x-chdr"},
      {"cc", "text/x-c++src"},
      {"cpp", "text/x-c++src"},
      {"cxx", "text/x-c++src"},
      {"hpp", "text/x-c++hdr"},
      {"hh", "text/x-c++hdr"},
      {"m", "text/x-objcsrc"},
      {"swift", "text/x-swift"},
      {"java", "text/x-java"},
      {"kt", "text/x-kotlin"},
      {"go", "text/x-go"},
      {"rs", "text/rust"},
      {"cs", "text/x-csharp"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
  };
  auto it = types.find(asciiLower(extension));
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::optional<DocumentText::Facts> ChildDocumentText::facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Facts facts;
  facts.regularFile = S_ISREG(st.st_mode);
  facts.size = static_cast<uint64_t>(st.st_size);
  // What was recorded about the file wins over its name; the bytes are not looked at here.
  facts.contentType = recordedType(path);
  if (!facts.contentType) {
    const std::string name = lastComponent(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) facts.contentType = typeForExtension(name.substr(dot + 1));
  }
  return facts;
}

std::optional<std::string> ChildDocumentText::text(const std::string& path, Kind kind) {
  // A relative path starting with "-" must not read as an option or as standard input.
  const std::string safe = !path.empty() && path.front() == '/' ? path : "./" + path;
  return run({std::string(kindName(kind)), safe}, std::nullopt);
}

std::optional<std::string> ChildDocumentText::rtfText(std::string_view rtf) { return run({"rtf", "-"}, rtf); }

std::optional<std::string> ChildDocumentText::run(const std::vector<std::string>& args,
                                                  std::optional<std::string_view> input) {
  noteMissingLandlock();
  // Everything the child needs is made before the fork: after it, only plain system calls.
  std::vector<std::string> argvStrings{reader_};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  if (!kLimitAddressSpace) envStrings.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Standard input: the RTF bytes in an anonymous memory file (no temporary file to clean up, and
  // no pipe to keep fed), or nothing at all.
  Fd in;
  if (input) {
    in.reset(::memfd_create("quorvane-rtf", MFD_CLOEXEC));
    size_t written = 0;
    while (in.get() >= 0 && written < input->size()) {
      const ssize_t n = ::write(in.get(), input->data() + written, input->size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      written += static_cast<size_t>(n);
    }
    if (in.get() >= 0 && ::lseek(in.get(), 0, SEEK_SET) != 0) return std::nullopt;
  } else {
    in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  if (in.get() < 0) return std::nullopt;
  Fd err(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  int pipeFds[2];
  if (err.get() < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  const rlim_t addressSpace = static_cast<rlim_t>(limits_.addressSpace);
  const rlim_t cpu = static_cast<rlim_t>(limits_.cpuSeconds);
  const rlim_t fileSize = static_cast<rlim_t>(limits_.fileSize);

  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in.get(), 0) < 0 || ::dup2(writeEnd.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) ::_exit(127);
    ::close_range(3, ~0u, 0);
    if (kLimitAddressSpace) setLimit(RLIMIT_AS, addressSpace, addressSpace);
    // Past the soft limit the reader gets SIGXCPU; a little later the kernel kills it.
    setLimit(RLIMIT_CPU, cpu, cpu + 2);
    setLimit(RLIMIT_FSIZE, fileSize, fileSize);
    setLimit(RLIMIT_CORE, 0, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Set from both sides, so the group exists before either goes on.
  ::setpgid(pid, pid);
  Child child(pid);
  writeEnd.reset();
  in.reset();
  err.reset();

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(limits_.seconds));
  auto msLeft = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  };

  std::string out;
  bool ended = false;
  char buffer[64 * 1024];
  while (!ended) {
    const auto left = msLeft();
    if (left <= 0) return std::nullopt;  // the guard kills the group
    pollfd p{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) {
      ended = true;
    } else {
      out.append(buffer, static_cast<size_t>(n));
      if (out.size() > limits_.outputBytes) return std::nullopt;
    }
  }
  // The output is complete; the reader still has to exit within the time.
  while (!child.exited()) {
    if (msLeft() <= 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int status = child.finish();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace qv
