#pragma once

#include <string>
#include <string_view>

#include "system/fd.h"

namespace korvix {

// A file written complete under a name of its own beside its target, then flushed and renamed
// over the target, so that a reader of the target sees the old file or the new one, never part
// of one. Until it is renamed it is owned: dropping it removes it, on every path.
class TemporaryFile {
 public:
  // Creates an empty file ".{name}.new-XXXXXX" (six random characters) in the folder of
  // `target`, whose last component is {name}. Files of that form that a killed run left behind
  // are removed first.
  static TemporaryFile beside(const std::string& target);

  // Removes the files of that form that a killed run left beside `target`, creating none.
  static void remove_leftovers_beside(const std::string& target);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int fd() const { return file_.get(); }
  const std::string& path() const { return path_; }

  // Flushes the contents to stable storage and closes the file, which stays owned (and is
  // removed when dropped) until it is renamed.
  void flush();

  // Renames the flushed file over `target`; from then on the file is the target's and no longer
  // removed. The folder is flushed as well, but a folder that cannot be flushed (writable, not
  // readable) fails nothing: the file already stands in place.
  void rename_over(const std::string& target);

  // Both, in this order.
  void flush_and_rename(const std::string& target);

 private:
  TemporaryFile(std::string path, Fd file) : path_(std::move(path)), file_(std::move(file)) {}
  std::string path_;
  Fd file_;
};

}  // namespace korvix
