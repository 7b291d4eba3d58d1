#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvix {

// MD4, zsync's strong block checksum. OpenSSL keeps it in its legacy provider, which is loaded
// here into a library context of its own, so that nothing else of the program changes providers.
class Md4 {
 public:
  // Fails when the legacy provider (or MD4 in it) cannot be loaded.
  Md4();
  ~Md4();
  Md4(const Md4&) = delete;
  Md4& operator=(const Md4&) = delete;

  std::array<std::uint8_t, 16> digest(const std::uint8_t* data, std::size_t size) const;

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace korvix
