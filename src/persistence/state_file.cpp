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
#include <sys/xattr.h>
#include <unistd.h>

#include "base/interrupt.hpp"
#include "base/panic.hpp"

namespace marrowdale::persistence {
namespace {

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on a path's symbolic links

std::string errno_text() { return os_error_text(errno); }

// Whether a system call that failed with errno is to be made again: it was cut short by a signal
// (EINTR), and the signal did not ask to stop. A FIFO or a slow device can block open, read and
// write for good, so a Ctrl-C must end them: it throws Interrupted from here, and every descriptor
// and temporary below is released on the way out. A read or write that has moved some bytes when
// the signal comes returns their count instead of EINTR, and the next one may block with the
// signal already handled: the loops below look for a request to stop after every short transfer.
// A signal may also come just before a call that then blocks: open and read look for a request to
// stop first (a cheap check beside a system call). A write does not, since a file written in place
// is already truncated when the first write comes, and a stop there would lose its old bytes.
bool retry_after_signal() {
  if (errno != EINTR) return false;
  interruption_point_now();
  return true;
}

// open(2), made again after a signal that did not ask to stop.
int open_file(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    interruption_point_now();
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || !retry_after_signal()) return fd;
  }
}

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
      if (retry_after_signal()) continue;
      return errno_text();
    }
    if (n == 0) return std::string("failed to write whole buffer");
    if (static_cast<std::size_t>(n) < bytes.size()) interruption_point_now();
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

// Writes `bytes` through `file`, open for writing, and closes it; a regular file is flushed to
// stable storage first.
std::optional<std::string> write_through(Descriptor& file, std::span<const std::uint8_t> bytes) {
  if (auto error = write_all(file.fd, bytes)) return error;
  // A device or a pipe has nothing to flush (fsync refuses them), and its close is left unchecked.
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::fsync(file.fd) != 0) return errno_text();
  if (file.close() != 0) return errno_text();
  return std::nullopt;
}

// The plain rewrite, for targets a rename cannot or must not replace: open (creating or
// truncating), write, flush a regular file to stable storage, close.
std::optional<std::string> write_in_place(const std::string& path, std::span<const std::uint8_t> bytes) {
  Descriptor file(open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return errno_text();
  return write_through(file, bytes);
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
    const int fd = open_file(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

// The file a save replaces: a descriptor open for writing, and its status.
struct OldFile {
  int fd;
  struct stat status;
};

// The NUL-terminated names of the extended attributes of `fd`, one after another; none when they
// can't be read. A file system without extended attributes has no names.
std::optional<std::string> attribute_names(int fd) {
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? std::optional<std::string>(std::string()) : std::nullopt;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return names;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: the list grew meanwhile; ask again
  }
}

// The value of the extended attribute `name` of `fd`; none when it can't be read (or is missing).
std::optional<std::string> attribute_value(int fd, const char* name) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
}

template <class F>
void for_each_name(const std::string& names, F&& f) {
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    f(name);
    at += std::strlen(name) + 1;
  }
}

// Gives the temporary `fd` exactly the extended attributes of the old file: user attributes,
// access control lists and whatever else the caller can read and set, all of which a rewrite in
// place keeps. Attributes the temporary already has with the same value (a security label) are
// left alone, and those it got from its directory but the old file lacks (an inherited access
// list) are removed. False when any of that can't be done, so that the file is written in place.
bool take_attributes(int fd, int old_fd) {
  const std::optional<std::string> old_names = attribute_names(old_fd);
  const std::optional<std::string> new_names = attribute_names(fd);
  if (!old_names || !new_names) return false;
  bool ok = true;
  for_each_name(*old_names, [&](const char* name) {
    if (!ok) return;
    const std::optional<std::string> value = attribute_value(old_fd, name);
    if (!value) {
      ok = false;
      return;
    }
    if (attribute_value(fd, name) == value) return;
    ok = ::fsetxattr(fd, name, value->data(), value->size(), 0) == 0;
  });
  for_each_name(*new_names, [&](const char* name) {
    if (!ok) return;
    if (::fgetxattr(old_fd, name, nullptr, 0) >= 0) return;
    ok = errno == ENODATA && ::fremovexattr(fd, name) == 0;
  });
  return ok;
}

// Gives the temporary `fd` the owner, group, extended attributes and permission bits of the file
// it replaces; false when it can't (another user's file, a group the caller is not in, an
// attribute it may not set), so that the file would change hands or lose what it carried.
bool take_identity(int fd, const OldFile& old) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.status.st_uid || now.st_gid != old.status.st_gid) {
    const uid_t uid = now.st_uid != old.status.st_uid ? old.status.st_uid : static_cast<uid_t>(-1);
    const gid_t gid = now.st_gid != old.status.st_gid ? old.status.st_gid : static_cast<gid_t>(-1);
    if (::fchown(fd, uid, gid) != 0) return false;
  }
  // After the change of owner, which drops file capabilities, and before the permission bits,
  // which an access list sets too.
  if (!take_attributes(fd, old.fd)) return false;
  // After the change of owner, which may clear the set-user and set-group bits.
  return ::fchmod(fd, old.status.st_mode & 07777) == 0;
}

// A new temporary file beside a target, removed again when it goes out of scope unless it has
// been renamed into place: also when a failure or an interruption unwinds through it.
class Temporary {
 public:
  explicit Temporary(const std::string& target) : file_(create_temporary(target, name_)), exists_(file_.fd >= 0) {}
  ~Temporary() {
    if (!exists_) return;
    file_.close();
    ::unlink(name_.c_str());
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  bool exists() const noexcept { return exists_; }
  int fd() const noexcept { return file_.fd; }
  int close() { return file_.close(); }

  // Renames the temporary over `target`; false when that is refused (the temporary stays).
  bool rename_over(const std::string& target) {
    if (::rename(name_.c_str(), target.c_str()) != 0) return false;
    exists_ = false;
    return true;
  }

 private:
  std::string name_;
  Descriptor file_;
  bool exists_;
};

// Writes `bytes` to a temporary beside `target`, flushes and closes it, and renames it over
// `target`; `old` is the file it replaces, if there is one. A failure to write leaves `target` as
// it was; where the temporary can't be made, can't take on the old file's owner and attributes or
// can't be renamed, nothing has changed and the file is to be written in place.
Replacement replace_through_temporary(const std::string& target, const OldFile* old, std::span<const std::uint8_t> bytes) {
  Temporary temporary(target);
  if (!temporary.exists()) return {Replacement::kImpossible, {}};
  if (old && !take_identity(temporary.fd(), *old)) return {Replacement::kImpossible, {}};
  if (auto error = write_all(temporary.fd(), bytes)) return {Replacement::kFailed, std::move(*error)};
  if (::fsync(temporary.fd()) != 0) return {Replacement::kFailed, errno_text()};
  if (temporary.close() != 0) return {Replacement::kFailed, errno_text()};
  if (!temporary.rename_over(target)) return {Replacement::kImpossible, {}};
  sync_directory(directory_of(target));
  return {Replacement::kDone, {}};
}

// Where a save puts its bytes, as one look at the target tells.
struct Target {
  enum Kind {
    kRename,   // rename a temporary over `name`
    kInPlace,  // rewrite the file in place
    kChanged,  // the file opened is no longer the one the path reaches: look again
  } kind;
  std::string name;
};

// Where a save puts its bytes over the existing regular file `opened` (the status of the
// descriptor a write to `path` opened): renamed over the name under which that file stays the same
// file to everyone who reaches it (a regular file with no other hard link, reached through `path`
// with its symbolic links followed), or written in place. A file that has lost its last name since
// it was opened, or whose name now holds another file, has been replaced (most often by a rename
// of another save, of this process or another) or removed meanwhile: writing it in place would
// truncate the file that replaced it under the eyes of its readers, so the path is looked at again.
Target target_of(const std::string& path, const struct stat& opened) {
  if (opened.st_nlink == 0) return {Target::kChanged, {}};
  if (opened.st_nlink != 1) return {Target::kInPlace, {}};
  std::optional<std::string> name = resolve_links(path);
  if (!name || !is_entry_name(base_name_of(*name))) return {Target::kInPlace, {}};
  struct stat st;
  if (::lstat(name->c_str(), &st) != 0) return {errno == ENOENT ? Target::kChanged : Target::kInPlace, {}};
  if (st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) return {Target::kChanged, {}};
  return {Target::kRename, std::move(*name)};
}

// How many times a save looks at a target that keeps changing under it before it writes in place.
// Another save changes it only in the instant between this one's open and its look, so a second
// look nearly always settles; the bound is for a path whose links someone keeps re-pointing.
constexpr int kMaxLooks = 1000;

std::optional<std::string> replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  for (int look = 1;; ++look) {
    const bool may_look_again = look < kMaxLooks;
    // Opening for writing, without creating or truncating, has the kernel answer every question
    // the plain rewrite would raise (permissions, which symbolic links it may follow, a directory,
    // a read-only file system) and tells which file that rewrite would reach.
    Descriptor existing(open_file(path.c_str(), O_WRONLY | O_CLOEXEC));
    Replacement replacement{Replacement::kImpossible, {}};
    if (existing.fd >= 0) {
      OldFile old{existing.fd, {}};
      if (::fstat(existing.fd, &old.status) != 0) return errno_text();
      // A FIFO or a device is written through the descriptor that reached it: closing it and
      // opening again would let a FIFO's reader see the end of the stream in between, before any
      // byte.
      if (!S_ISREG(old.status.st_mode)) return write_through(existing, bytes);
      Target target = target_of(path, old.status);
      if (target.kind == Target::kChanged && may_look_again) continue;
      if (target.kind == Target::kRename) replacement = replace_through_temporary(target.name, &old, bytes);
    } else if (errno != ENOENT) {
      return errno_text();
    } else if (is_entry_name(base_name_of(path))) {
      // No file yet. A dangling link is left to the kernel's rules for following it; a file that
      // has appeared since the open (another save's) is looked at again.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        replacement = replace_through_temporary(path, nullptr, bytes);
      } else if (!S_ISLNK(st.st_mode) && may_look_again) {
        continue;
      }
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
}

std::variant<FileBytes, std::string> read_file(const std::string& name) {
  using Result = std::variant<FileBytes, std::string>;
  const int fd = open_file(name.c_str(), O_RDONLY | O_CLOEXEC);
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
    interruption_point_now();
    const ssize_t n = ::read(fd, file.block.data() + file.size, file.block.size() - file.size);
    if (n < 0) {
      if (retry_after_signal()) continue;
      return Result(std::in_place_index<1>, errno_text());
    }
    if (n == 0) break;
    file.size += static_cast<std::size_t>(n);
  }
  return file;
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text (possibly a static string rather than the buffer).
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return str_cat(text, " (os error ", error_number, ")");
}

std::variant<FileBytes, std::string> read_state_file(std::string_view path) {
  if (has_nul(path)) return std::variant<FileBytes, std::string>(std::in_place_index<1>, "file name contained an unexpected NUL byte");
  const std::string name(path);
  // The caller's other threads run until the end (see the header).
  return while_blocking([&] { return read_file(name); });
}

std::optional<std::string> replace_state_file(std::string_view path_text, std::span<const std::uint8_t> bytes) {
  if (has_nul(path_text)) return std::string("file name contained an unexpected NUL byte");
  const std::string path(path_text);
  // The caller's other threads run until the end (see the header).
  return while_blocking([&] { return replace_file(path, bytes); });
}

}  // namespace marrowdale::persistence
