// Saved states on disk (see state_file.hpp).
#include "persistence/state_file.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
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

// The file a write to `path` would reach, symbolic links followed; none when a link can't be read
// or the chain is longer than the kernel would follow.
std::optional<std::string> resolve_links(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    path = target.starts_with('/') ? target : std::string(directory_of(path)) + "/" + target;
  }
  return std::nullopt;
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

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  // The result of closing: 0, or -1 with errno set.
  int close() {
    const int result = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return result;
  }
};

// The plain rewrite, for targets a rename cannot or must not replace: open (creating or
// truncating), write, flush a regular file to stable storage, close.
std::optional<std::string> write_in_place(const std::string& path, std::span<const std::uint8_t> bytes) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return errno_text();
  if (auto error = write_all(file.fd, bytes)) return error;
  // A device or a pipe has nothing to flush (fsync refuses them), and its close is left unchecked.
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::fsync(file.fd) != 0) return errno_text();
  if (file.close() != 0) return errno_text();
  return std::nullopt;
}

// Whether `name` (the last part of a path) names a file that a rename could put in place.
bool is_entry_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// A temporary name beside `target`, named after it: ".<name>.tmp-<pid>-<n>", the target's name cut
// (at a character boundary) so that the whole fits the longest name a directory entry may have.
std::string temporary_name(std::string_view target, unsigned serial) {
  const std::string suffix = str_cat(".tmp-", ::getpid(), "-", serial);
  std::string_view name = base_name_of(target);
  const std::size_t room = NAME_MAX - 1 - suffix.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 continuation byte
    name = name.substr(0, cut);
  }
  const std::string_view dir = directory_of(target);
  return str_cat(dir, dir.ends_with('/') ? "" : "/", ".", name, suffix);
}

// A new, empty file beside `target`, created exclusively with 0o666 less the mask, and its name;
// -1 when none can be made there.
int create_temporary(const std::string& target, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temporary_name(target, counter.fetch_add(1));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void sync_directory(std::string_view dir) {
  const int fd = ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has happened either way
  ::close(fd);
}

// How an attempt to replace a file through a temporary ended.
struct Replacement {
  enum Outcome { kDone, kFailed, kImpossible } outcome;
  std::string error;  // kFailed: why; the target is untouched
};

// Gives the temporary the owner, group and permission bits of the file it replaces; false when it
// can't (another user's file, a group the caller is not in), so that the file would change hands.
bool take_identity(int fd, const struct stat& old) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    const uid_t uid = now.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = now.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (::fchown(fd, uid, gid) != 0) return false;
  }
  // After the change of owner, which may clear the set-user and set-group bits.
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// Writes `bytes` to a temporary beside `target`, flushes and closes it, and renames it over
// `target`; `old` is the status of the file it replaces, if there is one. A failure to write
// leaves `target` as it was; where the temporary can't be made, can't take the old file's owner
// or can't be renamed, nothing has changed and the file is to be written in place.
Replacement replace_through_temporary(const std::string& target, const struct stat* old, std::span<const std::uint8_t> bytes) {
  std::string temporary;
  Descriptor file(create_temporary(target, temporary));
  if (file.fd < 0) return {Replacement::kImpossible, {}};
  auto give_up = [&](Replacement::Outcome outcome, std::string error) {
    file.close();
    ::unlink(temporary.c_str());
    return Replacement{outcome, std::move(error)};
  };
  if (old && !take_identity(file.fd, *old)) return give_up(Replacement::kImpossible, {});
  if (auto error = write_all(file.fd, bytes)) return give_up(Replacement::kFailed, *error);
  if (::fsync(file.fd) != 0) return give_up(Replacement::kFailed, errno_text());
  if (file.close() != 0) return give_up(Replacement::kFailed, errno_text());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return give_up(Replacement::kImpossible, {});
  sync_directory(directory_of(target));
  return {Replacement::kDone, {}};
}

// The name of the existing file `opened` (the status of the descriptor a write to `path` opened)
// under which a rename can replace it while it stays the same file to everyone who reaches it:
// a regular file with no other hard link, reached through `path` with its symbolic links followed.
// None when it must be written in place.
std::optional<std::string> replaceable_name(const std::string& path, const struct stat& opened) {
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) return std::nullopt;
  std::optional<std::string> name = resolve_links(path);
  struct stat st;
  if (!name || !is_entry_name(base_name_of(*name)) || ::lstat(name->c_str(), &st) != 0) return std::nullopt;
  if (st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) return std::nullopt;
  return name;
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

std::optional<std::string> replace_state_file(std::string_view path_text, std::span<const std::uint8_t> bytes) {
  if (has_nul(path_text)) return std::string("file name contained an unexpected NUL byte");
  const std::string path(path_text);
  // Opening for writing, without creating or truncating, has the kernel answer every question the
  // plain rewrite would raise (permissions, which symbolic links it may follow, a directory, a
  // read-only file system) and tells which file that rewrite would reach.
  Descriptor existing(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  Replacement replacement{Replacement::kImpossible, {}};
  if (existing.fd >= 0) {
    struct stat opened;
    if (::fstat(existing.fd, &opened) != 0) return errno_text();
    if (auto name = replaceable_name(path, opened)) replacement = replace_through_temporary(*name, &opened, bytes);
  } else if (errno != ENOENT) {
    return errno_text();
  } else {
    // No file yet. A dangling link is left to the kernel's rules for following it.
    struct stat st;
    if (is_entry_name(base_name_of(path)) && ::lstat(path.c_str(), &st) != 0) replacement = replace_through_temporary(path, nullptr, bytes);
  }
  existing.close();
  switch (replacement.outcome) {
    case Replacement::kDone:
      return std::nullopt;
    case Replacement::kFailed:
      return std::move(replacement.error);
    case Replacement::kImpossible:
      break;
  }
  return write_in_place(path, bytes);
}

}  // namespace marrowdale::persistence
