#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "system/fd.h"

namespace korvix {

// The file operations that both the staging and the installation use. Every failure names the
// path and the system's error text.

// Creates `path` and any missing parents with mode 0777 less the umask; an existing folder is
// accepted, anything else standing there is a failure.
void create_directories(const std::string& path);

// True when `path` exists (following links); false when it or a folder on its way is missing.
// Any other failure of the test (a folder without search permission, say) is raised.
bool file_exists(const std::string& path);

// Removes the file; a file that is not there counts as removed.
void remove_file(const std::string& path);

// Renames `from` to `to`, replacing `to`.
void rename_file(const std::string& from, const std::string& to);

// Fails as rename_file(from, to) would for the reasons that show without renaming anything: a
// folder standing at `to`, which no file can replace, a folder of either that this process may
// not change, or what check_movable finds at either. A rename that passes may still fail, but not
// for these.
void check_renamable(const std::string& from, const std::string& to);

// Fails with `what` and the error that a rename moving or replacing the entry at `path` (no link
// followed) would give, for the reasons that show without renaming anything: the entry or its
// folder marked immutable or append-only (FS_IOC_GETFLAGS; EPERM, even for root), or the entry
// the root of a mount, a bind mount say (statx's STATX_ATTR_MOUNT_ROOT; EBUSY). Nothing standing
// at `path`, and flags that cannot be read (a file system that keeps none), pass.
void check_movable(const std::string& path, const std::string& what);

// What a failure says of a file to be read that is neither a regular file nor a folder.
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

// Opens a file for reading without blocking (O_NONBLOCK, so that a FIFO or a device cannot hold
// the run) and checks that it is a regular file (fstat) before anything is read: a folder fails
// as reading it would ("cannot read NAME: Is a directory"), anything else that is not a regular
// file with "cannot read NAME: not a regular file"; an open that fails says "cannot open NAME".
// `name` names the file in the failures (its path, or "the rollout seed PATH", say). Nothing
// when the file does not exist.
std::optional<Fd> open_regular_file_if_exists(const std::string& path, const std::string& name);
// The same, a missing file a failure too.
Fd open_regular_file(const std::string& path, const std::string& name);

// The whole contents of a regular file (opened as open_regular_file_if_exists does), or nothing
// when it does not exist.
std::optional<std::string> read_file_if_exists(const std::string& path);

// Opens a file with open(2), adding O_CLOEXEC; fails naming `what` and the path.
Fd open_file(const std::string& path, int flags, std::string_view what, int mode = 0666);

// Reads at most `size` bytes into `buffer`, retrying EINTR; 0 at the end of the file.
std::size_t read_some(int fd, void* buffer, std::size_t size, const std::string& path);

// Writes all of `data` to `fd`, retrying short writes and EINTR, and waiting (poll) while a
// non-blocking descriptor answers EAGAIN.
void write_all(int fd, std::string_view data, const std::string& path);

// Flushes a file to stable storage.
void sync_file(int fd, const std::string& path);

// Asks the kernel to start writing a range of the file to disk now (a length of 0 means to the
// end), without waiting: a later flush then has little left to wait for. Advisory only.
void start_writeback(int fd, long long offset, long long length);

// Flushes the file at `path` to stable storage; for a folder, its entries (a rename in it, say).
void sync_path(const std::string& path);

// Takes an exclusive lock on a folder, waiting at most `wait` while another process holds it;
// the lock lasts as long as the returned descriptor is open. Nothing when another process held
// it all that time. The lock is a help, never a condition: when it cannot be taken for any other
// reason (a folder that cannot be opened, a file system without locks), the result holds no
// descriptor and the caller goes on unlocked.
std::optional<Fd> lock_folder(const std::string& path, std::chrono::milliseconds wait);

// Bytes that an unprivileged writer may still write on the file system that holds `path`
// (statvfs: available blocks times the fragment size).
std::uint64_t free_space(const std::string& path);
// The same for the file system of the open descriptor `fd` (fstatvfs), `path` naming it in a failure.
std::uint64_t free_space(int fd, const std::string& path);

// Closes `fd`, reporting a failure of close(2) as a failure of the write it ends.
void close_file(Fd& fd, const std::string& path);

// The size of the regular file at `path` (links followed), or nothing when there is none there
// (nothing at all, or a folder, say).
std::optional<std::uint64_t> regular_file_size(const std::string& path);

}  // namespace korvix
