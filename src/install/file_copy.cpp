#include "install/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "layout/failure.h"
#include "system/file_system.h"
#include "layout/paths.h"
#include "system/temporary_file.h"

namespace korvix {

namespace {

constexpr int MAX_LINKS = 40;

// Failures of the contents name the destination, not the copy's passing name beside it.
void copy_contents(int from, int to, const std::string& source, const std::string& destination) {
  // In the kernel where the file systems allow it, by read and write otherwise.
  // Writing to disk is started chunk by chunk, so the flush that follows has little left to wait
  // for.
  constexpr std::size_t CHUNK = 8 * 1024 * 1024;
  const auto failed = [&](int error) { return system_failure("cannot copy " + source + " beside " + destination, error); };
  bool in_kernel = true;
  long long copied = 0;
  std::vector<char> buffer;
  for (;;) {
    if (in_kernel) {
      const ssize_t count = ::copy_file_range(from, nullptr, to, nullptr, CHUNK, 0);
      if (count > 0) {
        start_writeback(to, copied, count);
        copied += count;
        continue;
      }
      if (count == 0) return;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) {
        throw failed(errno);
      }
      in_kernel = false;
      buffer.resize(256 * 1024);
    }
    const std::size_t count = read_some(from, buffer.data(), buffer.size(), source);
    if (count == 0) return;
    for (std::size_t done = 0; done < count;) {
      const ssize_t written = ::write(to, buffer.data() + done, count - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw failed(errno);
      }
      done += static_cast<std::size_t>(written);
    }
  }
}

bool attribute_may_be_skipped(int error) {
  // Not supported by the file system, gone meanwhile, or not the user's to set.
  return error == ENOTSUP || error == EOPNOTSUPP || error == ENODATA || error == EPERM || error == EACCES;
}

void copy_attributes(int from, int to, const std::string& source, const std::string& copy) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return;
      throw system_failure("cannot list the extended attributes of " + source, errno);
    }
    if (size == 0) return;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t listed = ::flistxattr(from, names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      break;
    }
    if (errno != ERANGE) throw system_failure("cannot list the extended attributes of " + source, errno);
  }
  std::vector<char> value;
  for (std::size_t pos = 0; pos < names.size();) {
    const std::string name(names.data() + pos);
    pos += name.size() + 1;
    if (name.empty()) continue;
    ssize_t size = 0;
    for (;;) {
      size = ::fgetxattr(from, name.c_str(), nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<std::size_t>(size));
      size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
      if (size >= 0 || errno != ERANGE) break;
    }
    if (size < 0) {
      if (attribute_may_be_skipped(errno)) continue;
      throw system_failure("cannot read extended attribute " + name + " of " + source, errno);
    }
    if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) != 0) {
      if (attribute_may_be_skipped(errno)) continue;
      throw system_failure("cannot set extended attribute " + name + " on " + copy, errno);
    }
  }
}

}  // namespace

std::string resolve_links(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < MAX_LINKS; ++hops) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::vector<char> buffer(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t length = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (length < 0) throw system_failure("cannot read the link " + current, errno);
    const std::string link(buffer.data(), static_cast<std::size_t>(length));
    current = link.starts_with('/') ? normalise_path(link) : join_path(parent_path(current), link);
  }
  throw system_failure("cannot follow the link " + path, ELOOP);
}

PreparedCopy prepare_copy(const std::string& source, const std::string& target) {
  const std::string destination = resolve_links(target);
  struct stat standing {};
  if (::lstat(destination.c_str(), &standing) == 0 && S_ISDIR(standing.st_mode)) {
    throw system_failure("cannot replace " + destination, EISDIR);
  }
  // Nor can a copy replace a file or go into a folder that is immutable or append-only, or a
  // mount point: that shows before the copy is written.
  check_movable(destination, "cannot replace " + destination);
  Fd from = open_regular_file(source, source);
  struct stat info {};
  if (::fstat(from.get(), &info) != 0) throw system_failure("cannot read the attributes of " + source, errno);

  PreparedCopy copy{TemporaryFile::beside(destination), destination};
  const int to = copy.file.fd();
  copy_contents(from.get(), to, source, destination);
  const timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(to, times) != 0) throw system_failure("cannot set the times of " + copy.file.path(), errno);
  copy_attributes(from.get(), to, source, copy.file.path());
  // The copy takes its final mode (the source's bits and execute for all) before it is flushed
  // and renamed: the installed file is never without its execute bits, not even after a power
  // cut that keeps the rename.
  if (::fchmod(to, (info.st_mode & 07777) | 0111) != 0) {
    throw system_failure("cannot set the permissions of " + copy.file.path(), errno);
  }
  // A full disk can show only now, when the file system allocates what was written.
  copy.file.flush();
  return copy;
}

void put_in_place(PreparedCopy& copy) { copy.file.rename_over(copy.destination); }

void copy_file_replacing(const std::string& source, const std::string& target) {
  PreparedCopy copy = prepare_copy(source, target);
  put_in_place(copy);
}

}  // namespace korvix
