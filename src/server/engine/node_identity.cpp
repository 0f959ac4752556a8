#include "server/engine/node_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "types/blake3_hash.h"
#include "storage/durable_file.h"
#include "types/error.h"
#include "types/entropy.h"

namespace qv::server {

using types::Error;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

constexpr std::size_t kTagBytes = sizeof(kNodeIdentityTag) - 1;
constexpr std::size_t kGenesisTagBytes = sizeof(kGenesisTag) - 1;

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

Error corrupt(std::string message) { return Error(ErrorCode::CorruptStorage, std::move(message)); }
Error end_of_buffer() { return corrupt("Hit the end of buffer, expected more data"); }

// The compact decoder of the identity file: varints, byte strings and fixed
// arrays, nothing else.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_byte_max) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (pos_ >= bytes_.size()) return fail(end_of_buffer());
      const std::uint8_t b = bytes_[pos_++];
      if (i + 1 == max_bytes && b > last_byte_max) return fail(corrupt("varint does not fit its integer type"));
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return fail(corrupt("varint does not fit its integer type"));
  }
  Result<std::uint64_t> u64() { return varint(10, 1); }
  Result<std::uint16_t> u16() {
    std::uint64_t v = QV_TRY(varint(3, 3));
    return static_cast<std::uint16_t>(v);
  }
  Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > bytes_.size() - pos_) return fail(end_of_buffer());
    auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  template <std::size_t N>
  Result<void> array(std::array<std::uint8_t, N>& out) {
    auto s = QV_TRY(take(N));
    std::copy(s.begin(), s.end(), out.begin());
    return {};
  }
  Result<void> uuid(std::array<std::uint8_t, 16>& out) {
    std::uint64_t n = QV_TRY(u64());
    if (n != 16) return fail(corrupt("invalid identity field: a UUID must be 16 bytes"));
    return array(out);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Straight from the OS, not from the per-thread buffer: these identities are
// made once per start.
std::array<std::uint8_t, 16> random_uuid_v4() {
  auto id = types::random_uuid_v4();
  // A failing entropy source is a broken platform, not an input error.
  if (!id) types::panicf("entropy source failed: {}", id.error().message());
  return id->bytes();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<Pkey> ed25519_key(const std::array<std::uint8_t, 32>& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(ErrorCode::Internal, "ed25519 key derivation failed");
  return key;
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::array<std::uint8_t, 32> identity_checksum(std::span<const std::uint8_t> payload) {
  return types::Blake3().update(kNodeIdentityTag, kTagBytes).update(payload).digest();
}

std::array<std::uint8_t, 32> genesis_digest(const std::array<std::uint8_t, 16>& store_id,
                                            const std::array<std::uint8_t, 32>& public_key) {
  std::uint8_t input[kGenesisTagBytes + 16 + 32];
  std::memcpy(input, kGenesisTag, kGenesisTagBytes);
  std::memcpy(input + kGenesisTagBytes, store_id.data(), 16);
  std::memcpy(input + kGenesisTagBytes + 16, public_key.data(), 32);
  std::array<std::uint8_t, 32> out{};
  SHA256(input, sizeof input, out.data());
  return out;
}

Result<std::array<std::uint8_t, 32>> ed25519_public_key(const std::array<std::uint8_t, 32>& seed) {
  Pkey key = QV_TRY(ed25519_key(seed));
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return fail(ErrorCode::Internal, "ed25519 public key derivation failed");
  }
  return pub;
}

NodeIdentity::NodeIdentity(NodeIdentity&& o) noexcept
    : seed_(o.seed_),
      public_key_(o.public_key_),
      genesis_(o.genesis_),
      store_id_(o.store_id_),
      process_id_(o.process_id_) {
  o.wipe();
}

NodeIdentity& NodeIdentity::operator=(NodeIdentity&& o) noexcept {
  if (this != &o) {
    wipe();
    seed_ = o.seed_;
    public_key_ = o.public_key_;
    genesis_ = o.genesis_;
    store_id_ = o.store_id_;
    process_id_ = o.process_id_;
    o.wipe();
  }
  return *this;
}

NodeIdentity::~NodeIdentity() { wipe(); }

void NodeIdentity::wipe() noexcept { OPENSSL_cleanse(seed_.data(), seed_.size()); }

NodeIdentity NodeIdentity::generate_genesis() {
  NodeIdentity id;
  id.store_id_ = random_uuid_v4();
  id.process_id_ = random_uuid_v4();
  do {
    if (RAND_priv_bytes(id.seed_.data(), static_cast<int>(id.seed_.size())) != 1) {
      types::panic("cryptographic random generator failed");
    }
  } while (all_zero(id.seed_));
  auto pub = ed25519_public_key(id.seed_);
  if (!pub) types::panic(pub.error().message());
  id.public_key_ = *pub;
  id.genesis_ = genesis_digest(id.store_id_, id.public_key_);
  return id;
}

Result<SecretBytes> NodeIdentity::encode() const {
  SecretBytes payload;
  std::vector<std::uint8_t>& p = payload.mutable_bytes();
  p.reserve(99);
  put_varint(p, kNodeIdentityFormat);
  put_varint(p, 16);
  p.insert(p.end(), store_id_.begin(), store_id_.end());
  put_varint(p, 16);
  p.insert(p.end(), process_id_.begin(), process_id_.end());
  p.insert(p.end(), seed_.begin(), seed_.end());
  p.insert(p.end(), genesis_.begin(), genesis_.end());
  const auto checksum = identity_checksum(p);

  SecretBytes envelope;
  std::vector<std::uint8_t>& e = envelope.mutable_bytes();
  e.reserve(132);
  put_varint(e, p.size());
  e.insert(e.end(), p.begin(), p.end());
  e.insert(e.end(), checksum.begin(), checksum.end());
  payload.wipe();
  if (e.size() > kNodeIdentityReadLimit) return fail(ErrorCode::Internal, "encoded node identity exceeds its bound");
  return envelope;
}

Result<NodeIdentity> NodeIdentity::decode(std::span<const std::uint8_t> bytes) {
  Reader envelope(bytes);
  const std::uint64_t n = QV_TRY(envelope.u64());
  std::span<const std::uint8_t> payload = QV_TRY(envelope.take(n));
  std::array<std::uint8_t, 32> checksum{};
  QV_CHECK(envelope.array(checksum));
  if (identity_checksum(payload) != checksum) return fail(corrupt("node identity checksum mismatch"));

  Reader disk(payload);
  std::uint16_t format = QV_TRY(disk.u16());
  if (format != kNodeIdentityFormat) return fail(corrupt("unsupported node identity format"));
  NodeIdentity id;
  QV_CHECK(disk.uuid(id.store_id_));
  QV_CHECK(disk.uuid(id.process_id_));
  QV_CHECK(disk.array(id.seed_));
  QV_CHECK(disk.array(id.genesis_));
  if (all_zero(id.store_id_) || all_zero(id.process_id_) || all_zero(id.seed_) || all_zero(id.genesis_)) {
    return fail(corrupt("node identity contains invalid key material"));
  }
  id.public_key_ = QV_TRY(ed25519_public_key(id.seed_));
  return id;
}

Result<void> reject_unsafe_identity_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  if ((st.st_mode & 0170077) != 0100000) {
    return fail(ErrorCode::AuthenticationFailed,
                "node identity must be a regular file inaccessible to group and other users");
  }
  return {};
}

Result<NodeIdentity> NodeIdentity::load(const std::filesystem::path& path) {
  QV_CHECK(reject_unsafe_identity_file(path));
  SecretBytes bytes(QV_TRY(storage::read_bounded(path.string(), kNodeIdentityReadLimit)));
  return decode(bytes.bytes());
}

}  // namespace qv::server
