#pragma once

#include <optional>
#include <string>

namespace qv::reader {

// What confining the reader achieved.
struct Confinement {
  // The kernel's Landlock version that rules the reader's files; 0 when the kernel offers none, and
  // then only the system-call filter holds.
  int landlock = 0;
};

// Confines the calling process, and every program it runs from now on, to reading documents: it
// may never gain privileges (no set-user-id programs), opens no socket, opens no file for writing
// and changes nothing in the file system; with Landlock it reads only `document` (none when the
// document comes on standard input) and the system's libraries and data, and executes only the
// system's programs. Files already open (standard input and output) stay usable.
//
// Nothing when the process could not be confined: it must then read nothing.
std::optional<Confinement> confine(const std::optional<std::string>& document);

// The Landlock version the running kernel offers; 0 when none.
int landlockVersion();

}  // namespace qv::reader
