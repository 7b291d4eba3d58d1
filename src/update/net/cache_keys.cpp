#include "update/net/cache_keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "layout/failure.h"
#include "system/ascii.h"

namespace korvix {

namespace {

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

std::string with_query(std::string_view url, std::string_view query) {
  return std::string(url) + (url.find('?') == std::string_view::npos ? "?" : "&") + std::string(query);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw Failure("cannot compute a SHA-256 digest");
  }
  return hex(digest, length);
}

}  // namespace

std::string url_naming_digest(std::string_view url, std::string_view sha256) {
  // The digest comes from the manifest: only a digest, which is nothing but hexadecimal digits,
  // ever reaches the request line. Any other text can name no build anyway (its mismatch follows).
  const auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (sha256.size() != 64 || !std::all_of(sha256.begin(), sha256.end(), hex_digit)) return std::string(url);
  return with_query(url, "sha256=" + ascii_lower(sha256));
}

std::string url_naming_content(std::string_view url, std::string_view bytes, std::string_view edition) {
  const std::string named = url_naming_digest(url, sha256_hex(bytes));
  // Only a digest of the header's value goes into the URL: whatever the header holds, the query
  // stays 16 hexadecimal digits.
  return edition.empty() ? named : with_query(named, "edition=" + sha256_hex(edition).substr(0, 16));
}

std::string url_past_caches(std::string_view url) {
  unsigned char nonce[12];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw Failure("cannot make a random query: no random bytes");
  return with_query(url, "fresh=" + hex(nonce, sizeof nonce));
}

std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

}  // namespace korvix
