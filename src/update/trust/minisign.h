#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvix {

// minisign's formats (https://jedisct1.github.io/minisign/), for verifying what a publisher
// signed offline. Every failure is a Failure whose description says which check failed.

using KeyId = std::array<std::uint8_t, 8>;

// A public key: the base64 line that `minisign -G` writes, "RW…" (algorithm "Ed", key id,
// Ed25519 key).
struct MinisignKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// A signature file (.minisig): an untrusted comment, the signature line, the trusted comment and
// the global signature over signature ‖ trusted comment.
struct MinisignSignature {
  bool prehashed = false;  // "ED": Ed25519 over BLAKE2b-512 of the file; "Ed": over the file itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// One public key from its base64 line.
MinisignKey parse_public_key(std::string_view line);

// The keys of a list separated by ";" (blanks around each key ignored; empty entries skipped).
std::vector<MinisignKey> parse_public_keys(std::string_view list);

// A signature file's contents (line ends LF or CR LF).
MinisignSignature parse_signature(std::string_view file);

// Checks that `message` bears `signature` by one of `keys`: the key id names a known key, the
// signature over the message verifies, and so does the global signature over the trusted comment.
void verify_signature(std::string_view message, const MinisignSignature& signature,
                      const std::vector<MinisignKey>& keys);

// A key id as minisign shows it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

}  // namespace korvix
