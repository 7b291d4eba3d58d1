/*
 * Decodes one .xz stream that is pulled in chunks from an input callback, through a liblzma
 * decoder held in the Stream wrapper, whose destructor frees it. read fills the caller's buffer:
 * when liblzma has used up the last chunk it fetches the next one, then calls lzma_code. At the
 * stream's end it calls end_of_stream, which keeps pulling input to show that only empty chunks
 * follow. read_exact and expect_end are built on read, and every liblzma code becomes a Failure
 * that names the stream.
 */
#include "update/patch/xz_reader.h"

#include <lzma.h>

#include "layout/failure.h"

namespace korvix {

namespace {

// Turns a liblzma return code into the tail of a failure message; the limit is shown in whole MiB,
// rounded down, so 34 * 1024 * 1024 reads "34 MiB".
std::string lzma_error(lzma_ret ret, std::uint64_t memory_limit) {
  switch (ret) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "it needs more than " + std::to_string(memory_limit / (1024 * 1024)) + " MiB of memory to decode";
    case LZMA_FORMAT_ERROR: return "it is not in the .xz format";
    case LZMA_OPTIONS_ERROR: return "it uses options this decoder does not support";
    case LZMA_DATA_ERROR: return "its data are damaged";
    case LZMA_BUF_ERROR: return "it ends before the end of its stream";
    case LZMA_UNSUPPORTED_CHECK: return "its integrity check is of an unsupported kind";
    default: return "liblzma fails with code " + std::to_string(static_cast<int>(ret));
  }
}

}  // namespace

struct XzReader::Stream {
  lzma_stream lzma = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&lzma); }
};

// The decoder is set up here, so every reader that exists has a live liblzma stream; a setup
// failure throws before any input is pulled.
XzReader::XzReader(Input input, std::string what, std::uint64_t memory_limit)
    : input_(std::move(input)), what_(std::move(what)), memory_limit_(memory_limit), stream_(std::make_unique<Stream>()) {
  // One stream alone (no concatenation), so that nothing may follow it; an unknown check is refused.
  const lzma_ret ret = lzma_stream_decoder(&stream_->lzma, memory_limit_, LZMA_TELL_UNSUPPORTED_CHECK);
  if (ret != LZMA_OK) throw Failure("cannot decode " + what_ + ": " + lzma_error(ret, memory_limit_));
}

XzReader::~XzReader() = default;

// Once ended_ is set, read returns 0 from then on; the input is then drained, empty chunks
// skipped, and input liblzma has not consumed or any non-empty chunk is a failure.
void XzReader::end_of_stream() {
  ended_ = true;
  lzma_stream& lzma = stream_->lzma;
  bool more = lzma.avail_in > 0;
  while (!more && !input_done_) {
    const std::optional<std::string_view> bytes = input_();
    if (!bytes) {
      input_done_ = true;
    } else {
      more = !bytes->empty();
    }
  }
  if (more) throw Failure(what_ + " has bytes after the end of its .xz stream");
}

std::size_t XzReader::read(std::uint8_t* out, std::size_t size) {
  lzma_stream& lzma = stream_->lzma;
  lzma.next_out = out;
  lzma.avail_out = size;
  while (lzma.avail_out > 0 && !ended_) {
    // A new chunk is fetched only after liblzma has used the last one, since each view is valid
    // only until the next call.
    if (lzma.avail_in == 0 && !input_done_) {
      const std::optional<std::string_view> bytes = input_();
      if (!bytes) {
        input_done_ = true;
      } else {
        lzma.next_in = reinterpret_cast<const std::uint8_t*>(bytes->data());
        lzma.avail_in = bytes->size();
        // An empty chunk gives lzma_code nothing to work on, so the loop asks for input again.
        if (bytes->empty()) continue;
      }
    }
    // LZMA_FINISH after the input has ended makes liblzma report a cut-short stream as
    // LZMA_BUF_ERROR instead of waiting for more.
    const lzma_ret ret = lzma_code(&lzma, input_done_ ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_STREAM_END) {
      end_of_stream();
    } else if (ret != LZMA_OK) {
      throw Failure(what_ + " cannot be decoded: " + lzma_error(ret, memory_limit_));
    }
  }
  const std::size_t got = size - lzma.avail_out;
  decoded_ += got;
  return got;
}

void XzReader::read_exact(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t count = read(out + got, size - got);
    // A read of 0 means the stream has ended, so asking for more than it holds fails, naming how
    // much was decoded.
    if (count == 0) throw Failure(what_ + " ends early, after " + std::to_string(decoded_) + " decoded bytes");
    got += count;
  }
}

void XzReader::expect_end() {
  std::uint8_t byte = 0;
  // Reading one more byte either decodes data, which is too much, or reaches the end, where
  // end_of_stream has already checked the input.
  if (read(&byte, 1) != 0) throw Failure(what_ + " holds more than the patch uses");
}

}  // namespace korvix
