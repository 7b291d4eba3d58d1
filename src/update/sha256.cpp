/*
 * Hashes a file's bytes with any OpenSSL digest in blocks of 8192, and renders SHA-256 as
 * lower-case hex text; sha256sum is the only caller shown.
 */
#include "update/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>

#include "layout/failure.h"
#include "system/file_system.h"

namespace korvix {

namespace {

// Frees the context when the unique_ptr goes away, so each throw below also releases it.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::vector<std::uint8_t> file_digest(const std::string& path, const EVP_MD* md, std::string_view name) {
  Fd file = open_regular_file(path, path);
  posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
    throw Failure("cannot start a " + std::string(name) + " digest");
  }
  unsigned char block[8192];
  // A read of 0 bytes ends the loop as the end of the file.
  while (const std::size_t count = read_some(file.get(), block, sizeof block, path)) {
    if (EVP_DigestUpdate(context.get(), block, count) != 1) {
      throw Failure("cannot compute the " + std::string(name) + " digest of " + path);
    }
  }
  // Sized for the longest digest OpenSSL makes, then cut to the reported length: 32 bytes for
  // SHA-256.
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    throw Failure("cannot compute the " + std::string(name) + " digest of " + path);
  }
  digest.resize(length);
  return digest;
}

std::string sha256sum(const std::string& path) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : file_digest(path, EVP_sha256(), "SHA-256")) {
    // Two digits per byte, high nibble first: 0x3c becomes "3c", so 32 bytes make 64 characters.
    text += hex[byte >> 4];
    text += hex[byte & 0x0F];
  }
  return text;
}

}  // namespace korvix
