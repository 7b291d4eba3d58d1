/*
 * Computes zsync's MD4 block checksums through OpenSSL, in a library context of its own into which
 * the legacy provider is loaded. The constructor makes the context, the provider, the fetched
 * digest and one digest context in turn, and throws when any of them is missing. Every digest call
 * reuses that one context, so all calls on one object share it.
 */
#include "update/delta/md4.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "layout/failure.h"

namespace korvix {

struct Md4::Handles {
  struct ContextFree {
    void operator()(OSSL_LIB_CTX* handle) const { OSSL_LIB_CTX_free(handle); }
  };
  struct ProviderUnload {
    void operator()(OSSL_PROVIDER* handle) const { OSSL_PROVIDER_unload(handle); }
  };
  struct DigestFree {
    void operator()(EVP_MD* handle) const { EVP_MD_free(handle); }
  };
  struct DigestContextFree {
    void operator()(EVP_MD_CTX* handle) const { EVP_MD_CTX_free(handle); }
  };
  // Declared in the order of their making, so that they are released in the reverse order.
  std::unique_ptr<OSSL_LIB_CTX, ContextFree> library;
  std::unique_ptr<OSSL_PROVIDER, ProviderUnload> legacy;
  std::unique_ptr<EVP_MD, DigestFree> md4;
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context;
};

Md4::Md4() : handles_(std::make_unique<Handles>()) {
  handles_->library.reset(OSSL_LIB_CTX_new());
  // Each step runs only if the one before succeeded; on the throw below, handles_ is already built
  // and releases whatever was made.
  if (handles_->library) handles_->legacy.reset(OSSL_PROVIDER_load(handles_->library.get(), "legacy"));
  if (handles_->legacy) handles_->md4.reset(EVP_MD_fetch(handles_->library.get(), "MD4", nullptr));
  if (handles_->md4) handles_->context.reset(EVP_MD_CTX_new());
  if (!handles_->context) throw Failure("MD4 is not available (OpenSSL's legacy provider cannot be loaded)");
}

Md4::~Md4() = default;

std::array<std::uint8_t, 16> Md4::digest(const std::uint8_t* data, std::size_t size) const {
  std::array<std::uint8_t, 16> out{};
  unsigned int length = 0;
  EVP_MD_CTX* context = handles_->context.get();
  // Init resets the shared context, so no state of an earlier block carries over; a digest of any
  // length but 16 bytes fails.
  if (EVP_DigestInit_ex(context, handles_->md4.get(), nullptr) != 1 || EVP_DigestUpdate(context, data, size) != 1 ||
      EVP_DigestFinal_ex(context, out.data(), &length) != 1 || length != out.size()) {
    throw Failure("cannot compute an MD4 block checksum");
  }
  return out;
}

}  // namespace korvix
