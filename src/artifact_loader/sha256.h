#pragma once
// Incremental SHA-256 (OpenSSL), copyable so a running state can be carried
// into a transfer and restarted.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace qv::artifact_loader {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& o);
  Sha256& operator=(const Sha256& o);
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The digest of everything fed so far; the state stays usable.
  std::array<std::uint8_t, 32> finish() const;

  static std::array<std::uint8_t, 32> digest(std::span<const std::uint8_t> bytes);

 private:
  struct Ctx;
  struct Free {
    void operator()(Ctx* c) const noexcept;
  };
  std::unique_ptr<Ctx, Free> ctx_;
};

}  // namespace qv::artifact_loader
