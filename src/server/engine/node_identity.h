#pragma once
// The node identity: an Ed25519 signing key, a genesis digest binding the
// store identity to the public key, and two random identifiers. Stored in
// node-identity.bin (132 bytes; layout in docs/formats/node-identity.md),
// created once per data directory and checked at every load.
//
// The secret seed is wiped from memory whenever an identity or a buffer that
// held it is released.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "server/engine/write_runtime.h"
#include "types/error.h"

namespace qv::server {

inline constexpr std::uint16_t kNodeIdentityFormat = 2;
inline constexpr std::uint64_t kNodeIdentityReadLimit = 1024;
inline constexpr char kNodeIdentityTag[] = "quorvanta-node-identity-v1";
inline constexpr char kGenesisTag[] = "quorvanta-genesis-v1";

// Bytes that are overwritten with zeros when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  void wipe() noexcept;
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::vector<std::uint8_t>& mutable_bytes() noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class NodeIdentity {
 public:
  NodeIdentity(const NodeIdentity&) = delete;
  NodeIdentity& operator=(const NodeIdentity&) = delete;
  NodeIdentity(NodeIdentity&& o) noexcept;
  NodeIdentity& operator=(NodeIdentity&& o) noexcept;
  ~NodeIdentity();

  // A new identity from the operating system's entropy.
  static NodeIdentity generate_genesis();
  // Checks the file's type and permissions, reads it and verifies it.
  static types::Result<NodeIdentity> load(const std::filesystem::path& path);
  // Reads an identity from the file's bytes (checksum, format, key material).
  static types::Result<NodeIdentity> decode(std::span<const std::uint8_t> bytes);

  types::Result<SecretBytes> encode() const;

  const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_key_; }
  const std::array<std::uint8_t, 32>& genesis() const noexcept { return genesis_; }
  const std::array<std::uint8_t, 16>& store_id() const noexcept { return store_id_; }
  const std::array<std::uint8_t, 16>& process_id() const noexcept { return process_id_; }
  NodePublicIdentity public_identity() const noexcept {
    return NodePublicIdentity{public_key_, genesis_, store_id_, process_id_};
  }

 private:
  NodeIdentity() = default;
  void wipe() noexcept;

  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 32> genesis_{};
  std::array<std::uint8_t, 16> store_id_{};
  std::array<std::uint8_t, 16> process_id_{};
};

// BLAKE3 of the tag followed by the payload.
std::array<std::uint8_t, 32> identity_checksum(std::span<const std::uint8_t> payload);
// SHA-256 of "quorvanta-genesis-v1", the store id and the public key.
std::array<std::uint8_t, 32> genesis_digest(const std::array<std::uint8_t, 16>& store_id,
                                            const std::array<std::uint8_t, 32>& public_key);
// Refuses anything but a regular file that group and other cannot access
// (symbolic links are not followed).
types::Result<void> reject_unsafe_identity_file(const std::filesystem::path& path);
// The Ed25519 public key of a 32-byte seed.
types::Result<std::array<std::uint8_t, 32>> ed25519_public_key(const std::array<std::uint8_t, 32>& seed);

}  // namespace qv::server
