#pragma once

#include <filesystem>

namespace qv {

// Where the running program and the files it ships are. In the build tree the reader and the sounds
// sit beside the executables; in an installed tree the reader is in the prefix's libexec folder and
// the sounds in its share folder. Both are found relative to the executable, so a tree unpacked
// anywhere works.
namespace Installation {

// The running program's executable (/proc/self/exe, or another process's link), without the
// kernel's mark of a replaced file.
std::filesystem::path executable(const std::filesystem::path& procLink = "/proc/self/exe");

// The kernel names an executable replaced since the program started (a package upgrade) with
// " (deleted)" after its path; the path without the mark names the program now installed there.
// A path that exists as given is kept.
std::filesystem::path withoutDeletedMark(const std::filesystem::path& link);

// `name` beside the executable `exe` when it is there, else in `installedFolder` (relative to the
// executable's folder) when it is there, else beside the executable.
std::filesystem::path shipped(const std::filesystem::path& exe, const std::filesystem::path& name,
                              const std::filesystem::path& installedFolder);

// The document reader program and the bundled sounds folder of the executable `exe`.
std::filesystem::path reader(const std::filesystem::path& exe);
std::filesystem::path sounds(const std::filesystem::path& exe);

}  // namespace Installation

}  // namespace qv
