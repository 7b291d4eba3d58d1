/*
 * Reads minisign public keys and signature files, then checks a message against them with
 * OpenSSL's Ed25519 and BLAKE2b-512. A strict base64 decoder handles keys and the signature's two
 * base64 lines, and take slices fixed-size fields out of the decoded bytes by offset.
 * parse_signature only checks the shape of a signature. verify_signature then picks the key with
 * the matching id, verifies the signature over the message (or over its digest when prehashed),
 * and last verifies the global signature over the signature bytes followed by the trusted comment.
 */
#include "update/trust/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "layout/failure.h"
#include "layout/trim.h"

namespace korvix {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// minisign reads the untrusted comment with fgets into 1024 bytes: the line with its end (LF or
// CR LF) must fit beside the terminating NUL. The trusted comment's own limit (8 KiB) lies beyond
// the signature file's cap, which bounds it here.
constexpr std::size_t MAX_UNTRUSTED_LINE = 1023;

// Maps one character of the standard alphabet to its 6-bit value, and anything else to -1, so '-',
// '_', blanks and line ends are refused by the caller.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 with padding: anything else, blanks included, is refused.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Only whole groups of four characters are accepted; an empty text passes with no bytes, which
  // every caller then refuses by its size check.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      // '=' counts as padding only in the third or fourth place of the final group; anywhere else
      // it reaches base64_value and is refused.
      if (c == '=' && last && j >= 2) {
        values[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // a letter after padding
      values[j] = base64_value(c);
      if (values[j] < 0) return std::nullopt;
    }
    // The four 6-bit values make 24 bits; each padding character drops the lowest remaining byte,
    // so one '=' yields two bytes and two yield one.
    const unsigned bits = (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
                          (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

template <std::size_t N>
void take(std::array<std::uint8_t, N>& target, const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, target.begin());
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Builds a raw Ed25519 key from the 32 stored bytes and runs a one-shot verify; the signature is
// always read as 64 bytes. A key, context or init that cannot be set up throws instead of
// returning false, so a setup problem never reads as a bad signature.
bool ed25519_verifies(const MinisignKey& key, const std::uint8_t* signature, const std::uint8_t* message,
                      std::size_t length) {
  const std::unique_ptr<EVP_PKEY, KeyFree> public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  const std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!public_key || !context) throw Failure("cannot check the signature: OpenSSL has no Ed25519");
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
    throw Failure("cannot check the signature: OpenSSL has no Ed25519");
  }
  return EVP_DigestVerify(context.get(), signature, 64, message, length) == 1;
}

std::array<std::uint8_t, 64> blake2b512(std::string_view message) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    throw Failure("cannot check the signature: OpenSSL has no BLAKE2b-512");
  }
  return digest;
}

}  // namespace

// Writes the id's bytes from last to first, two digits each: an id stored as 01 02 03 04 05 06 07
// 08 prints as 0807060504030201.
std::string key_id_text(const KeyId& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text += hex[*byte >> 4];
    text += hex[*byte & 0x0F];
  }
  return text;
}

MinisignKey parse_public_key(std::string_view line) {
  // A decoded key is 42 bytes: the algorithm bytes 'E' 'd', an 8-byte key id at offset 2 and the
  // 32-byte Ed25519 key at offset 10.
  const auto bytes = base64_decode(trim(line));
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    throw Failure("the public key is not a minisign public key (the base64 line that minisign -G writes)");
  }
  MinisignKey key;
  take(key.key_id, *bytes, 2);
  take(key.public_key, *bytes, 10);
  return key;
}

std::vector<MinisignKey> parse_public_keys(std::string_view list) {
  std::vector<MinisignKey> keys;
  std::size_t pos = 0;
  // Using <= makes the text after the last ';' an entry too; an empty list or "a;;b;" yields only
  // the keys present, and any entry that does not parse throws.
  while (pos <= list.size()) {
    std::size_t end = list.find(';', pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = trim(list.substr(pos, end - pos));
    if (!entry.empty()) keys.push_back(parse_public_key(entry));
    pos = end + 1;
  }
  return keys;
}

MinisignSignature parse_signature(std::string_view file) {
  std::vector<std::string_view> lines;
  std::size_t first_line_bytes = 0;  // with its line end
  std::size_t pos = 0;
  // Reading up to five lines lets a fifth non-empty line push the count past four and get the file
  // refused; trailing blank lines are dropped below.
  while (pos < file.size() && lines.size() < 5) {
    std::size_t end = file.find('\n', pos);
    if (end == std::string_view::npos) end = file.size();
    // The count includes the line end, the LF and any CR before it, since minisign's fixed buffer
    // must hold them as well.
    if (lines.empty()) first_line_bytes = std::min(end + 1, file.size()) - pos;
    std::string_view line = file.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  const auto malformed = [](const std::string& why) { return Failure(FailureKind::signature, "the manifest's signature is malformed: " + why); };
  if (lines.size() != 4) throw malformed("it does not have the four lines of a minisign signature");
  if (!lines[0].starts_with(UNTRUSTED_PREFIX)) throw malformed("its first line is not an untrusted comment");
  if (first_line_bytes > MAX_UNTRUSTED_LINE) throw malformed("its untrusted comment is longer than minisign reads");
  const auto signature = base64_decode(lines[1]);
  // A signature line decodes to 74 bytes: two algorithm bytes, an 8-byte key id at offset 2 and
  // the 64-byte signature at offset 10.
  if (!signature || signature->size() != 74) throw malformed("its second line is not a signature in base64");
  if (!lines[2].starts_with(TRUSTED_PREFIX)) throw malformed("its third line is not a trusted comment");
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) throw malformed("its fourth line is not a global signature in base64");

  MinisignSignature parsed;
  const std::uint8_t first = (*signature)[0];
  const std::uint8_t second = (*signature)[1];
  // Only 'Ed' (signature over the message) and 'ED' (over its BLAKE2b-512 digest) are accepted; a
  // well-formed line with other algorithm bytes gets its own failure.
  if (first != 'E' || (second != 'D' && second != 'd')) {
    throw Failure(FailureKind::signature, "the manifest's signature uses an algorithm this updater does not know");
  }
  parsed.prehashed = second == 'D';
  take(parsed.key_id, *signature, 2);
  take(parsed.signature, *signature, 10);
  // Everything after the prefix is kept untrimmed, because the global signature covers exactly
  // these bytes.
  parsed.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  take(parsed.global_signature, *global, 0);
  return parsed;
}

void verify_signature(std::string_view message, const MinisignSignature& signature,
                      const std::vector<MinisignKey>& keys) {
  // The key is chosen by id alone, and only the first key with that id is tried.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const MinisignKey& candidate) { return candidate.key_id == signature.key_id; });
  if (key == keys.end()) {
    throw Failure(FailureKind::signature, "the manifest is signed by an unknown key (key id " + key_id_text(signature.key_id) + ")");
  }
  bool verified = false;
  if (signature.prehashed) {
    const auto digest = blake2b512(message);
    verified = ed25519_verifies(*key, signature.signature.data(), digest.data(), digest.size());
  } else {
    verified = ed25519_verifies(*key, signature.signature.data(), reinterpret_cast<const std::uint8_t*>(message.data()),
                                message.size());
  }
  if (!verified) {
    throw Failure(FailureKind::signature, "the manifest's signature does not verify: the manifest was changed after it was signed");
  }
  // The global message is the 64 raw signature bytes followed by the comment text, so an edited
  // comment fails here even when the message signature verified.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!ed25519_verifies(*key, signature.global_signature.data(), reinterpret_cast<const std::uint8_t*>(global.data()),
                        global.size())) {
    throw Failure(FailureKind::signature, "the manifest's signature does not verify: its trusted comment was changed after signing");
  }
}

}  // namespace korvix
