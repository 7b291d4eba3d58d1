#pragma once

#include <string>

namespace korvix {

// A folder of scratch files, made under a name of its own and removed with everything in it when
// dropped, on every path.
class TemporaryFolder {
 public:
  // Creates "{folder}/{prefix}XXXXXX" (six random characters), mode 0700. Folders of that form
  // that a killed run left behind are removed first, with their contents.
  static TemporaryFolder in(const std::string& folder, const std::string& prefix);

  TemporaryFolder(TemporaryFolder&& other) noexcept;
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder();

  const std::string& path() const { return path_; }

 private:
  explicit TemporaryFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes the folders "{folder}/{prefix}XXXXXX" (six characters) that a killed run left behind,
// with their contents; what cannot be removed stays, silently.
void remove_leftover_folders(const std::string& folder, const std::string& prefix);

// Removes `path` and, for a folder, everything in it, without following symbolic links; a path
// that is not there counts as removed. Entries that cannot be removed are left, silently: this
// is the tidying of scratch files, never a condition of what follows.
void remove_tree(const std::string& path);

}  // namespace korvix
