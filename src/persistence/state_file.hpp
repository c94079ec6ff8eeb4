// Saved states on disk: reading a whole file, and replacing a file without ever leaving it half
// written.
//
// Replacing writes the new bytes to a temporary file beside the target, flushes it to stable
// storage, checks its close and only then renames it over the target, so a failure at any step
// (a full disk, an I/O error) leaves the old file exactly as it was and removes the temporary. The
// target keeps what a plain rewrite would have kept: an existing file its permission bits, a new
// one 0o666 less the process's file-creation mask; a symbolic link stays a link and its target is
// replaced; a file the caller may not write is refused as a rewrite would refuse it. A target that
// exists but is no regular file (a device, a pipe) cannot be replaced by a rename and is written in
// place.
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
