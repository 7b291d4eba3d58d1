#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvix {

// The updater's version, embedded in its executable as an ELF note, so that a tool reads it from
// the file without running it (as `readelf -n` shows it): the publisher, before it announces a
// build, and an updater, before it runs a candidate build of itself. The note lies in the section
// ".note.korvix", which the linker puts into a PT_NOTE segment: it is found through the program
// headers, which stripping keeps. Its owner is "korvix_updater", its type VERSION_NOTE_TYPE and
// its descriptor the version text ended by a NUL byte.
inline constexpr std::string_view VERSION_NOTE_OWNER = "korvix_updater";
inline constexpr std::uint32_t VERSION_NOTE_TYPE = 1;

// A build with public keys built in carries a second note of the same owner, of type
// KEYS_NOTE_TYPE, whose descriptor is the ids of those keys as key_id_text writes them (16
// upper-case hexadecimal digits), separated by single blanks and ended by a NUL byte: by it an
// updater, and the publisher, tell a build that trusts no key, or none that signs the manifest,
// without running it. A build without keys has no such note.
inline constexpr std::uint32_t KEYS_NOTE_TYPE = 2;

// Note entries are laid out in 4-byte words (what a PT_NOTE segment aligned to 4 holds).
constexpr std::size_t note_words(std::size_t bytes) { return (bytes + 3) / 4 * 4; }

// `text` with its NUL byte, padded with NUL bytes to whole words.
template <std::size_t N>
constexpr std::array<char, note_words(N)> note_padded(const char (&text)[N]) {
  std::array<char, note_words(N)> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = text[i];
  return out;
}

// One note: the header (sizes of owner and descriptor with their NUL bytes, the type), then the
// owner and the descriptor, each padded to whole words.
template <std::size_t OwnerBytes, std::size_t DescriptorBytes>
struct alignas(4) ElfNote {
  std::uint32_t owner_size;
  std::uint32_t descriptor_size;
  std::uint32_t type;
  std::array<char, OwnerBytes> owner;
  std::array<char, DescriptorBytes> descriptor;
};

// The note of type `type` whose descriptor is `text` (a string literal).
template <std::size_t N>
constexpr auto updater_note(std::uint32_t type, const char (&text)[N]) {
  constexpr char owner[] = "korvix_updater";
  static_assert(std::string_view(owner) == VERSION_NOTE_OWNER);
  return ElfNote<note_words(sizeof owner), note_words(N)>{sizeof owner, N, type, note_padded(owner), note_padded(text)};
}

// The note of the version `version` (a string literal).
template <std::size_t N>
constexpr auto version_note(const char (&version)[N]) {
  return updater_note(VERSION_NOTE_TYPE, version);
}

// The note of the trusted key ids `key_ids` (a string literal, ids separated by single blanks).
template <std::size_t N>
constexpr auto keys_note(const char (&key_ids)[N]) {
  return updater_note(KEYS_NOTE_TYPE, key_ids);
}

}  // namespace korvix
