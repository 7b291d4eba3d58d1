/*
 * Makes scratch folders with mkdtemp and removes them, along with any that a killed run left, by
 * walking each tree depth first with nftw. TemporaryFolder owns its path until it is moved from.
 * The move empties the source's path, so only one destructor removes the tree. Leftovers are found
 * by name before each new folder is made.
 */
#include "system/temporary_folder.h"

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "layout/failure.h"
#include "layout/paths.h"

namespace korvix {

namespace {

constexpr std::size_t RANDOM_PART = 6;  // the "XXXXXX" that mkdtemp fills in

// Ignores a failed removal and returns 0 so that nftw keeps walking; that entry simply stays.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;  // go on with the rest
}

}  // namespace

void remove_tree(const std::string& path) {
  // Depth first, so that each folder is empty when its turn comes; FTW_PHYS: a link is removed,
  // never followed.
  ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void remove_leftover_folders(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> leftovers;
  // The whole listing is gathered before anything is removed, so no tree is deleted while the
  // folder is still being read; a folder that cannot be opened yields no leftovers.
  if (const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir); entries) {
    while (const dirent* entry = ::readdir(entries.get())) {
      const std::string_view name = entry->d_name;
      if (name.starts_with(prefix) && name.size() == prefix.size() + RANDOM_PART) {
        leftovers.push_back(join_path(folder, name));
      }
    }
  }
  for (const std::string& leftover : leftovers) remove_tree(leftover);
}

TemporaryFolder TemporaryFolder::in(const std::string& folder, const std::string& prefix) {
  remove_leftover_folders(folder, prefix);
  std::string pattern = join_path(folder, prefix + std::string(RANDOM_PART, 'X'));
  // mkdtemp fills in the six X's of pattern in place, so pattern then holds the created folder's
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) throw system_failure("cannot create a folder in " + folder, errno);
  return TemporaryFolder(pattern);
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TemporaryFolder::~TemporaryFolder() {
  if (!path_.empty()) remove_tree(path_);
}

}  // namespace korvix
