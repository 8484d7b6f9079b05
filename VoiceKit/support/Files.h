#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::files {

// The whole file, or nothing when it cannot be read (missing, no permission,
// a folder). Files larger than `limit` bytes count as unreadable.
std::optional<std::string> read(const std::filesystem::path& path, size_t limit = 64u << 20);

// Writes the file whole and durably: the bytes go to a temporary file in the
// same folder, are flushed to disk, and the file is renamed into place and the
// folder flushed, so a crash leaves either the old file or the new one, never
// half of one. The new file gets `mode`. Throws std::system_error.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Creates the folder and any missing parents with `mode`. Throws std::system_error.
void createDirectories(const std::filesystem::path& path, mode_t mode = 0755);

// Moves a file that could not be understood out of the way, beside itself
// (`name.damaged`, or `name.damaged-2`... when that exists), so the next write
// does not destroy what the user had. Returns the new path, or nothing.
std::optional<std::filesystem::path> keepDamaged(const std::filesystem::path& path);

}  // namespace qv::files
