#include "system/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "layout/failure.h"
#include "system/file_system.h"
#include "layout/paths.h"

namespace korvix {

namespace {

constexpr std::size_t RANDOM_PART = 6;  // the "XXXXXX" that mkostemp fills in

// A run killed while it wrote leaves its temporary file behind; the next one removes such
// leftovers (runs are serialised, so none of them is still being written). A name counts only
// when it is the prefix followed by exactly the six characters that mkostemp adds.
void remove_leftovers(const std::string& folder, const std::string& prefix) {
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir);
  if (!entries) return;  // a folder that cannot be listed keeps its leftovers; nothing fails
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && name.size() == prefix.size() + RANDOM_PART) {
      ::unlinkat(::dirfd(entries.get()), entry->d_name, 0);
    }
  }
}

// The name a temporary file for `name` takes, less its six random characters.
std::string prefix_for(std::string_view name) { return "." + std::string(name) + ".new-"; }

}  // namespace

TemporaryFile TemporaryFile::beside(const std::string& target) {
  const std::string folder = parent_path(target);
  const std::string prefix = prefix_for(target.substr(target.rfind('/') + 1));
  remove_leftovers(folder, prefix);
  std::string pattern = join_path(folder, prefix + std::string(RANDOM_PART, 'X'));
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw system_failure("cannot create a file beside " + target, errno);
  return TemporaryFile(pattern, Fd(fd));
}

void TemporaryFile::remove_leftovers_beside(const std::string& target) {
  remove_leftovers(parent_path(target), prefix_for(target.substr(target.rfind('/') + 1)));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), file_(std::move(other.file_)) {}

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void TemporaryFile::flush() {
  sync_file(file_.get(), path_);
  close_file(file_, path_);
}

void TemporaryFile::flush_and_rename(const std::string& target) {
  flush();
  rename_over(target);
}

void TemporaryFile::rename_over(const std::string& target) {
  rename_file(path_, target);
  path_.clear();
  try {
    sync_path(parent_path(target));
  } catch (const Failure&) {
  }
}

}  // namespace korvix
