#include "update/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>

#include "layout/failure.h"
#include "layout/file_system.h"

namespace korvix {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string sha256sum(const std::string& path) {
  Fd file = open_file(path, O_RDONLY, "cannot open");
  posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw Failure("cannot start a SHA-256 digest");
  }
  unsigned char block[8192];
  while (const std::size_t count = read_some(file.get(), block, sizeof block, path)) {
    if (EVP_DigestUpdate(context.get(), block, count) != 1) {
      throw Failure("cannot compute the SHA-256 digest of " + path);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw Failure("cannot compute the SHA-256 digest of " + path);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace korvix
