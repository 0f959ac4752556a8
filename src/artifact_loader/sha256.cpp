#include "artifact_loader/sha256.h"

#include <openssl/evp.h>

#include "types/error.h"

namespace qv::artifact_loader {

struct Sha256::Ctx {
  EVP_MD_CTX* md;
};

void Sha256::Free::operator()(Ctx* c) const noexcept {
  if (c) {
    EVP_MD_CTX_free(c->md);
    delete c;
  }
}

Sha256::Sha256() : ctx_(new Ctx{EVP_MD_CTX_new()}) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    types::panic("SHA-256 initialisation failed");
}

Sha256::Sha256(const Sha256& o) : ctx_(new Ctx{EVP_MD_CTX_new()}) {
  if (!ctx_->md || EVP_MD_CTX_copy_ex(ctx_->md, o.ctx_->md) != 1) types::panic("SHA-256 state copy failed");
}

Sha256& Sha256::operator=(const Sha256& o) {
  if (this != &o) *this = Sha256(o);
  return *this;
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() const {
  Sha256 copy(*this);
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(copy.ctx_->md, out.data(), &n) != 1 || n != 32) types::panic("SHA-256 finish failed");
  return out;
}

std::array<std::uint8_t, 32> Sha256::digest(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace qv::artifact_loader
