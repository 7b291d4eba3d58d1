#include "update/policy/rollout_seed.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "layout/failure.h"
#include "layout/paths.h"
#include "layout/updater_layout.h"
#include "system/fd.h"
#include "system/file_system.h"

namespace korvix {

namespace {

constexpr char HEX[] = "0123456789abcdef";
// A file past this size holds no seed; it is not read further.
constexpr std::size_t MOST_READ = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RolloutSeed random_seed() {
  RolloutSeed seed{};
  std::size_t have = 0;
  while (have < seed.size()) {
    const ssize_t got = ::getrandom(seed.data() + have, seed.size() - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw system_failure("cannot draw a rollout seed (getrandom)", errno);
    }
    have += static_cast<std::size_t>(got);
  }
  return seed;
}

std::string seed_text(const RolloutSeed& seed) {
  std::string text;
  for (const std::uint8_t byte : seed) {
    text += HEX[byte >> 4];
    text += HEX[byte & 0xF];
  }
  return text + "\n";
}

// The file's first bytes, or nothing when there is no file; anything but a regular file fails.
std::optional<std::string> read_start(const std::string& path) {
  const std::optional<Fd> file = open_regular_file_if_exists(path, "the rollout seed " + path);
  if (!file) return std::nullopt;
  std::string contents;
  char buffer[MOST_READ + 1];
  while (contents.size() <= MOST_READ) {
    const std::size_t count = read_some(file->get(), buffer, sizeof buffer - contents.size(), "the rollout seed " + path);
    if (count == 0) break;
    contents.append(buffer, count);
  }
  return contents;
}

RolloutSeed seed_of_file(const std::string& path, std::string_view contents) {
  try {
    return parse_rollout_seed(contents);
  } catch (const Failure& failure) {
    throw Failure("the rollout seed " + path + " is malformed: " + failure.what());
  }
}

// Writes a fresh seed whole under a name of its own, then links it to `path`: a run killed at any
// moment leaves either no seed or a whole one, and a file that already stands at `path` is never
// replaced. Returns the seed that stands at `path` afterwards.
RolloutSeed create_seed(const std::string& path) {
  const std::string scratch = path + ".new";
  // Left by a run killed while it wrote; it was never linked to the seed's name.
  if (::unlink(scratch.c_str()) != 0 && errno != ENOENT) throw system_failure("cannot remove " + scratch, errno);
  const RolloutSeed seed = random_seed();
  {
    Fd file = open_file(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, "cannot create the rollout seed", 0600);
    // Whatever the umask: the owner reads it, nobody else.
    if (::fchmod(file.get(), 0600) != 0) throw system_failure("cannot set the mode of " + scratch, errno);
    write_all(file.get(), seed_text(seed), scratch);
    sync_file(file.get(), scratch);
    close_file(file, scratch);
  }
  const int linked = ::link(scratch.c_str(), path.c_str());
  const int link_error = errno;
  ::unlink(scratch.c_str());
  if (linked != 0) {
    if (link_error != EEXIST) throw system_failure("cannot create the rollout seed " + path, link_error);
    // Another run made one meanwhile: that one is the install's seed.
    const std::optional<std::string> theirs = read_start(path);
    if (!theirs) throw Failure("the rollout seed " + path + " vanished as it was made");
    return seed_of_file(path, *theirs);
  }
  try {
    sync_path(parent_path(path));
  } catch (const Failure&) {
    // The seed stands in place; a folder that cannot be flushed only risks drawing again after a
    // power cut, before this install has taken anything by this seed.
  }
  return seed;
}

}  // namespace

std::string rollout_seed_path() { return join_path(layout().LOCAL_DIR, ROLLOUT_SEED_FILE_NAME); }

RolloutSeed parse_rollout_seed(std::string_view contents) {
  const auto malformed = [] { return Failure("it does not hold a seed (32 hexadecimal digits and a line feed)"); };
  RolloutSeed seed{};
  if (contents.size() != 2 * seed.size() + 1 || contents.back() != '\n') throw malformed();
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const int high = hex_value(contents[2 * i]);
    const int low = hex_value(contents[2 * i + 1]);
    if (high < 0 || low < 0) throw malformed();
    seed[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return seed;
}

RolloutSeed install_rollout_seed() {
  const std::string path = rollout_seed_path();
  const std::optional<std::string> contents = read_start(path);
  if (contents) return seed_of_file(path, *contents);
  return create_seed(path);
}

std::uint64_t rollout_draw(const RolloutSeed& seed, std::string_view sha256) {
  // A label ahead of the digest keeps this use of the seed apart from any other.
  const std::string message = "korvix rollout draw\n" + std::string(sha256);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), seed.data(), static_cast<int>(seed.size()), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), mac, &length) == nullptr ||
      length < 8) {
    throw Failure("cannot compute the rollout draw (HMAC-SHA256)");
  }
  std::uint64_t draw = 0;
  for (int i = 0; i < 8; ++i) draw = draw << 8 | mac[i];
  return draw;
}

}  // namespace korvix
