#include "Confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::reader {

namespace {

// Rights of later Landlock versions than this system's headers know.
constexpr uint64_t kAccessFsTruncate = 1ull << 14;        // version 3
constexpr uint64_t kAccessFsIoctlDev = 1ull << 15;        // version 5
constexpr uint64_t kAccessNetBindTcp = 1ull << 0;         // version 4
constexpr uint64_t kAccessNetConnectTcp = 1ull << 1;      // version 4
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // version 6
constexpr uint64_t kScopeSignal = 1ull << 1;              // version 6

// The kernel's ruleset attribute as it grew; the size handed over tells the kernel which fields
// are there.
struct RulesetAttr {
  uint64_t handledAccessFs = 0;
  uint64_t handledAccessNet = 0;
  uint64_t scoped = 0;
};

// What the system's programs, libraries and data may be used for.
constexpr uint64_t kReadAndRun =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE;

// Folders of programs, libraries and their data (fonts, character maps, locales, the DOC
// converter's tables); the merged /usr's links lead there too.
constexpr std::array<std::string_view, 7> kSystemFolders = {"/usr",    "/lib", "/lib64", "/lib32",
                                                            "/libx32", "/bin", "/sbin"};
// What else of the system the dynamic loader, fontconfig and the DOC converter read.
constexpr std::array<std::string_view, 5> kSystemData = {
    "/etc/ld.so.cache", "/etc/ld.so.preload", "/etc/catdocrc", "/etc/fonts", "/var/cache/fontconfig"};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint64_t fsRights(int version) {
  uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // everything of the first version
  if (version >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (version >= 3) rights |= kAccessFsTruncate;
  if (version >= 5) rights |= kAccessFsIoctlDev;
  return rights;
}

// Allows `access` beneath `path` (or on it, for a file). A path that is not there needs no rule.
bool allow(int ruleset, std::string_view path, uint64_t access) {
  const Fd fd(::open(std::string(path).c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  // Rights that only folders have cannot be given to a file.
  if (!S_ISDIR(st.st_mode)) access &= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = access;
  beneath.parent_fd = fd.get();
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
}

// File-system rules: read the document and the system's files, nothing else, write nowhere. With
// Landlock the reader can neither trace nor signal processes outside its own rules.
bool restrictFiles(int version, const std::optional<std::string>& document) {
  RulesetAttr attr;
  attr.handledAccessFs = fsRights(version);
  size_t size = sizeof attr.handledAccessFs;
  if (version >= 4) {
    attr.handledAccessNet = kAccessNetBindTcp | kAccessNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (version >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  const Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (ruleset.get() < 0) return false;
  for (std::string_view folder : kSystemFolders)
    if (!allow(ruleset.get(), folder, kReadAndRun)) return false;
  for (std::string_view data : kSystemData)
    if (!allow(ruleset.get(), data, LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR)) return false;
  // The one document: a missing one stays missing, and the reader says it cannot read it.
  if (document && !allow(ruleset.get(), *document, LANDLOCK_ACCESS_FS_READ_FILE)) return false;
  return ::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) == 0;
}

// The system-call filter: everything a reader does is allowed, except reaching the network or
// other processes and changing files.
bool filterCalls() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
  const uint32_t refuse = SCMP_ACT_ERRNO(EACCES);
  bool ok = true;
  auto deny = [&](int call) { ok = ok && seccomp_rule_add(filter, refuse, call, 0) == 0; };
  // Opening with any of `flags` set in its flags argument (number `arg`), or for writing.
  auto denyWriting = [&](int call, unsigned arg) {
    const auto masked = [&](uint64_t mask, uint64_t value) {
      const scmp_arg_cmp cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
      ok = ok && seccomp_rule_add_array(filter, refuse, call, 1, &cmp) == 0;
    };
    masked(O_ACCMODE, O_WRONLY);
    masked(O_ACCMODE, O_RDWR);
    masked(O_CREAT, O_CREAT);
    masked(O_TRUNC, O_TRUNC);
  };

  // No network, and no way to the desktop's sockets (the display, the session bus) either.
  deny(SCMP_SYS(socket));
  denyWriting(SCMP_SYS(open), 1);
  denyWriting(SCMP_SYS(openat), 2);
  // Its flags sit in a structure the filter cannot look into.
  deny(SCMP_SYS(openat2));
  deny(SCMP_SYS(creat));
  // Its requests open files and sockets without passing this filter.
  deny(SCMP_SYS(io_uring_setup));
  for (int call : {SCMP_SYS(unlink),    SCMP_SYS(unlinkat),    SCMP_SYS(rename),       SCMP_SYS(renameat),
                   SCMP_SYS(renameat2), SCMP_SYS(mkdir),       SCMP_SYS(mkdirat),      SCMP_SYS(rmdir),
                   SCMP_SYS(link),      SCMP_SYS(linkat),      SCMP_SYS(symlink),      SCMP_SYS(symlinkat),
                   SCMP_SYS(mknod),     SCMP_SYS(mknodat),     SCMP_SYS(truncate),     SCMP_SYS(chmod),
                   SCMP_SYS(fchmod),    SCMP_SYS(fchmodat),    SCMP_SYS(chown),        SCMP_SYS(fchown),
                   SCMP_SYS(lchown),    SCMP_SYS(fchownat),    SCMP_SYS(setxattr),     SCMP_SYS(lsetxattr),
                   SCMP_SYS(fsetxattr), SCMP_SYS(removexattr), SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr),
                   SCMP_SYS(utime),     SCMP_SYS(utimes),      SCMP_SYS(utimensat),    SCMP_SYS(futimesat)})
    deny(call);
  // Without Landlock nothing else keeps the reader out of the program that started it.
  for (int call : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev)}) deny(call);

  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

}  // namespace

int landlockVersion() {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return version > 0 ? static_cast<int>(version) : 0;
}

std::optional<Confinement> confine(const std::optional<std::string>& document) {
  // Needed by both of the others, and keeps set-user-id programs from giving anything back.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::nullopt;
  Confinement done;
  done.landlock = landlockVersion();
  if (done.landlock > 0 && !restrictFiles(done.landlock, document)) return std::nullopt;
  if (!filterCalls()) return std::nullopt;
  return done;
}

}  // namespace qv::reader
