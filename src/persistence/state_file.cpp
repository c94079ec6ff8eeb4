// Saved states on disk (see state_file.hpp).
#include "persistence/state_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/panic.hpp"

namespace marrowdale::persistence {
namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on a path's symbolic links

std::string errno_text() { return os_error_text(errno); }

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view base_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The file a write to `path` would reach: symbolic links followed, also a dangling last one.
std::variant<std::string, std::string> resolve_links(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::variant<std::string, std::string>(std::in_place_index<0>, path);
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, errno_text());
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    path = target.starts_with('/') ? target : std::string(directory_of(path)) + "/" + target;
  }
  return std::variant<std::string, std::string>(std::in_place_index<1>, os_error_text(ELOOP));
}

std::optional<std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text();
    }
    if (n == 0) return std::string("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The old way for targets a rename cannot replace: open, truncate, write, close.
std::optional<std::string> write_in_place(const std::string& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_text();
  std::optional<std::string> error = write_all(fd, bytes);
  ::close(fd);
  return error;
}

// A new, empty file beside `target`, named after it, created exclusively with 0o666 less the mask.
std::variant<int, std::string> create_temporary(const std::string& target, std::string& name) {
  static std::atomic<unsigned> counter{0};
  const std::string prefix = str_cat(directory_of(target), "/.", base_name_of(target), ".tmp-", ::getpid(), "-");
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = str_cat(prefix, counter.fetch_add(1));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::variant<int, std::string>(std::in_place_index<1>, errno_text());
  }
  return std::variant<int, std::string>(std::in_place_index<1>, os_error_text(EEXIST));
}

void sync_directory(std::string_view dir) {
  const int fd = ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has happened either way
  ::close(fd);
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text (possibly a static string rather than the buffer).
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return str_cat(text, " (os error ", error_number, ")");
}

std::variant<FileBytes, std::string> read_state_file(std::string_view path) {
  using Result = std::variant<FileBytes, std::string>;
  if (has_nul(path)) return Result(std::in_place_index<1>, "file name contained an unexpected NUL byte");
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result(std::in_place_index<1>, errno_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Room for the size the file has now and one byte more, which tells the end apart from a full
  // block without a second read; a file that grows meanwhile is followed to its end.
  struct stat st;
  const std::size_t expected = (::fstat(fd, &st) == 0 && st.st_size > 0) ? static_cast<std::size_t>(st.st_size) : 0;
  FileBytes file{OwnedVec<std::uint8_t>::uninitialized(expected + 1), 0};
  for (;;) {
    if (file.size == file.block.size()) {
      OwnedVec<std::uint8_t> larger = OwnedVec<std::uint8_t>::uninitialized(2 * file.block.size());
      std::memcpy(larger.data(), file.block.data(), file.size);
      file.block = std::move(larger);
    }
    const ssize_t n = ::read(fd, file.block.data() + file.size, file.block.size() - file.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result(std::in_place_index<1>, errno_text());
    }
    if (n == 0) break;
    file.size += static_cast<std::size_t>(n);
  }
  return file;
}

std::optional<std::string> replace_state_file(std::string_view path, std::span<const std::uint8_t> bytes) {
  if (has_nul(path)) return std::string("file name contained an unexpected NUL byte");
  auto resolved = resolve_links(std::string(path));
  if (resolved.index() == 1) return std::get<1>(resolved);
  const std::string target = std::get<0>(std::move(resolved));

  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return os_error_text(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, bytes);
  // A file the caller may not write stays as it is, as it would under a plain rewrite (the rename
  // itself needs only the directory's permission).
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno_text();

  std::string temporary;
  auto created = create_temporary(target, temporary);
  if (created.index() == 1) return std::get<1>(created);
  int fd = std::get<0>(created);

  auto fail = [&](std::string error) -> std::optional<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  };
  if (exists) {
    // The replacement keeps the old file's permissions (and, where allowed, its owner).
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno_text());
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (auto error = write_all(fd, bytes)) return fail(*error);
  if (::fsync(fd) != 0) return fail(errno_text());
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno_text());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno_text());
  sync_directory(directory_of(target));
  return std::nullopt;
}

}  // namespace marrowdale::persistence
