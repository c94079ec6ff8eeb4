// Saved states on disk: reading a whole file, and replacing a file without ever leaving it half
// written.
//
// Replacing writes the new bytes to a temporary file beside the target, flushes it to stable
// storage, checks its close and only then renames it over the target, so a failure at any step
// (a full disk, an I/O error) leaves the old file exactly as it was and removes the temporary.
// Whatever a plain rewrite (open with create and truncate, write) would do, a save does too: the
// file is first opened for writing as that rewrite would open it, so the kernel's own rules refuse
// or allow it, and a symbolic link stays a link whose target is replaced. The target keeps what
// the rewrite would have kept: an existing file its permission bits, owner and extended attributes
// (user attributes, access control lists), a new one 0o666 less the process's file-creation mask.
// Where a rename cannot do that, the file is written in place (truncated, written, flushed): a
// target that is no regular file (a device, a pipe), a file with other hard links (they must see
// the new bytes), a file whose owner, group or attributes the caller can't give to a new file, a
// directory where no temporary can be made or renamed, a name that is not a plain entry
// ("missing.bin/"), a dangling link. A target replaced or removed between the open and the look at
// its name (by another save to the same path, in this process or another) is looked at again, so
// that concurrent saves each replace the file whole and a load beside them reads one whole state.
//
// Opening, reading and writing can block for good on a pipe or a slow device, perhaps until another
// thread of the same process acts: both functions run as a blocking section (`while_blocking`,
// base/interrupt.hpp),
// so the caller's other threads run meanwhile, and touch only the bytes and the name they are
// given, which the caller keeps alive and unchanged until they return. A signal that cuts such a
// call short runs the current interruptible call's check at once (the check takes back what the
// section gave up): a request to stop (Ctrl-C) throws Interrupted, leaving no temporary behind and
// a file that was being replaced as it was; any other signal only makes the call again.
//
// Failures are returned as text: the C library's description of the error number followed by
// " (os error N)", as "No such file or directory (os error 2)"; "failed to write whole buffer"
// when a write accepts no byte; "file name contained an unexpected NUL byte".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "array/owned_vec.hpp"

namespace marrowdale::persistence {

std::string os_error_text(int error_number);

// The whole content of a file: the first `size` bytes of `block`.
struct FileBytes {
  OwnedVec<std::uint8_t> block;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const noexcept { return block.span().first(size); }
};

// The whole content of the file at `path`, or the reason it could not be read.
std::variant<FileBytes, std::string> read_state_file(std::string_view path);

// Replaces the file at `path` with `bytes` (see above); the reason on failure, none on success.
std::optional<std::string> replace_state_file(std::string_view path, std::span<const std::uint8_t> bytes);

}  // namespace marrowdale::persistence
