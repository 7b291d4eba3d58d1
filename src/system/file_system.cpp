#include "system/file_system.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "layout/failure.h"
#include "layout/paths.h"

namespace korvix {

namespace {

// What an unprivileged writer may still write: available blocks times the fragment size.
std::uint64_t available_bytes(const struct statvfs& info) {
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The inode flags (FS_IOC_GETFLAGS) of the regular file or folder at `path` (no link followed);
// nothing when there is none there, or the flags cannot be read (a file system that keeps none, a
// file this process may not open).
std::optional<int> inode_flags(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const Fd file(fd);
  int flags = 0;
  if (::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
  return flags;
}

// Whether the entry at `path` (no link followed) is the root of a mount, a bind mount of a single
// file included; false when the kernel cannot tell.
bool is_mount_root(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &info) != 0) return false;
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Marked immutable or append-only: no entry of such a folder, and no such file, can be renamed,
// replaced or removed, whatever the permissions (EPERM, even for root).
bool fixed_in_place(const std::string& path) {
  const std::optional<int> flags = inode_flags(path);
  return flags && (*flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace

void create_directories(const std::string& path) {
  if (is_folder(path)) return;
  const std::string parent = parent_path(path);
  if (parent != path && parent != "." && parent != "/") create_directories(parent);
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int error = errno;
  if (error == EEXIST) {
    if (is_folder(path)) return;  // created meanwhile by someone else
    throw system_failure("cannot create folder " + path, ENOTDIR);
  }
  throw system_failure("cannot create folder " + path, error);
}

bool file_exists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw system_failure("cannot check whether " + path + " exists", errno);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  throw system_failure("cannot remove " + path, errno);
}

void rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw system_failure("cannot rename " + from + " to " + to, errno);
  }
}

void check_renamable(const std::string& from, const std::string& to) {
  const std::string what = "cannot rename " + from + " to " + to;
  struct stat standing {};
  if (::lstat(to.c_str(), &standing) == 0 && S_ISDIR(standing.st_mode)) throw system_failure(what, EISDIR);
  for (const std::string& folder : {parent_path(from), parent_path(to)}) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) throw system_failure(what, errno);
  }
  check_movable(from, what);
  check_movable(to, what);
}

void check_movable(const std::string& path, const std::string& what) {
  if (fixed_in_place(path) || fixed_in_place(parent_path(path))) throw system_failure(what, EPERM);
  if (is_mount_root(path)) throw system_failure(what, EBUSY);
}

Fd open_file(const std::string& path, int flags, std::string_view what, int mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw system_failure(std::string(what) + " " + path, errno);
  return Fd(fd);
}

namespace {

// Fails unless `info` is a regular file's.
void require_regular(const struct stat& info, const std::string& name) {
  if (S_ISDIR(info.st_mode)) throw system_failure("cannot read " + name, EISDIR);
  if (!S_ISREG(info.st_mode)) throw Failure("cannot read " + name + ": " + std::string(NOT_A_REGULAR_FILE));
}

}  // namespace

std::optional<Fd> open_regular_file_if_exists(const std::string& path, const std::string& name) {
  // A device or FIFO is not even opened (opening some has effects of their own); one put in the
  // file's place between the two looks is opened without waiting (a FIFO with no writer would
  // hold open(2)) and refused by the second.
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0) {
    require_regular(before, name);
  } else if (errno == ENOENT) {
    return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw system_failure("cannot open " + name, errno);
  }
  Fd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw system_failure("cannot read " + name, errno);
  require_regular(info, name);
  return file;
}

Fd open_regular_file(const std::string& path, const std::string& name) {
  std::optional<Fd> file = open_regular_file_if_exists(path, name);
  if (!file) throw system_failure("cannot open " + name, ENOENT);
  return std::move(*file);
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  std::optional<Fd> file = open_regular_file_if_exists(path, path);
  if (!file) return std::nullopt;
  std::string contents;
  char buffer[8192];
  while (const std::size_t count = read_some(file->get(), buffer, sizeof buffer, path)) contents.append(buffer, count);
  return contents;
}

std::size_t read_some(int fd, void* buffer, std::size_t size, const std::string& path) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) throw system_failure("cannot read " + path, errno);
  }
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t count = ::write(fd, data.data(), data.size());
    if (count >= 0) {
      data.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking pipe or terminal that is full: wait until it takes more.
      pollfd target{fd, POLLOUT, 0};
      if (::poll(&target, 1, -1) >= 0 || errno == EINTR) continue;
    }
    throw system_failure("cannot write " + path, errno);
  }
}

void sync_file(int fd, const std::string& path) {
  if (::fsync(fd) != 0) throw system_failure("cannot flush " + path + " to disk", errno);
}

void start_writeback(int fd, long long offset, long long length) {
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void sync_path(const std::string& path) {
  Fd file = open_file(path, O_RDONLY | O_NONBLOCK, "cannot open");
  sync_file(file.get(), path);
}

std::optional<Fd> lock_folder(const std::string& path, std::chrono::milliseconds wait) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fd();
  Fd folder(fd);
  const auto give_up = std::chrono::steady_clock::now() + wait;
  constexpr auto RETRY = std::chrono::milliseconds(50);
  while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // NFS and CIFS emulate flock with byte-range locks, which refuse a descriptor opened for
    // reading (EBADF), and some servers have no locks at all (ENOLCK): the run goes on unlocked.
    if (errno != EWOULDBLOCK) return Fd();
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(RETRY);
  }
  return folder;
}

void close_file(Fd& fd, const std::string& path) {
  if (::close(fd.release()) != 0 && errno != EINTR) {
    throw system_failure("cannot write " + path, errno);
  }
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw system_failure("cannot inspect " + path, errno);
  }
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

std::uint64_t free_space(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) throw system_failure("cannot find the free space of " + path, errno);
  return available_bytes(info);
}

std::uint64_t free_space(int fd, const std::string& path) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) throw system_failure("cannot find the free space of " + path, errno);
  return available_bytes(info);
}

}  // namespace korvix
