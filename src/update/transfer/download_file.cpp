/*
 * Writes a download to a file from a given offset, gathering appended pieces in pending_ and
 * writing them out with flush. Each time at least WRITEBACK_STEP bytes have been written since
 * written_back_, flush calls start_writeback over that span. close calls it once more for the span
 * not yet covered.
 */
#include "update/transfer/download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "layout/failure.h"
#include "system/file_system.h"

namespace korvix {

namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = 128 * 1024;
constexpr std::uint64_t WRITEBACK_STEP = 8 * 1024 * 1024;

}  // namespace

DownloadFile::DownloadFile(std::string path, std::uint64_t offset)
    : path_(std::move(path)), file_(open_file(path_, O_WRONLY | O_CREAT, "cannot open for writing")), size_(offset),
      written_back_(offset) {
  // The truncate comes before the seek, so bytes past a resumed offset are dropped and appends
  // continue exactly at the offset.
  if (::ftruncate(file_.get(), static_cast<off_t>(offset)) != 0) throw system_failure("cannot truncate " + path_, errno);
  if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw system_failure("cannot seek in " + path_, errno);
  pending_.reserve(WRITE_BUFFER_SIZE);
}

void DownloadFile::append(std::string_view bytes) {
  // A piece larger than the whole buffer is still inserted after the flush, and pending_ then
  // grows past its reservation.
  if (pending_.size() + bytes.size() > WRITE_BUFFER_SIZE) flush();
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void DownloadFile::close() {
  flush();
  start_writeback(file_.get(), static_cast<long long>(written_back_), 0);
  close_file(file_, path_);
}

void DownloadFile::flush() {
  write_all(file_.get(), std::string_view(pending_.data(), pending_.size()), path_);
  size_ += pending_.size();
  pending_.clear();
  // With 128 KiB flushes, it takes 64 of them (8 MiB) past written_back_ before one writeback
  // covers that span.
  if (size_ - written_back_ >= WRITEBACK_STEP) {
    start_writeback(file_.get(), static_cast<long long>(written_back_), static_cast<long long>(size_ - written_back_));
    written_back_ = size_;
  }
}

}  // namespace korvix
