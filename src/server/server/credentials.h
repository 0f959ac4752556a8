#pragma once
// The client-credential registry kept in the database state: one record per
// client certificate, found by its fingerprint, with the project, protocols,
// operations and layers it is granted, its expiry and its revocation.
//
// The registry stores only fingerprints of certificates, never a secret. The
// scopes are checked for consistency and stored; nothing in this system
// admits remote clients, so nothing compares a request with them.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

using Fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxCredentials = 65536;

// Scope bits.
inline constexpr std::uint8_t kProtocolBolt = 1, kProtocolQueryHttp = 2, kProtocolKafka = 4, kProtocolAmqp = 8;
inline constexpr std::uint8_t kOperationRead = 1, kOperationWrite = 2, kOperationSchema = 4, kOperationBroker = 8;
inline constexpr std::uint8_t kLayerObserved = 1, kLayerKnowledge = 2, kLayerWorkspace = 4;

struct CredentialRecord {
  std::uint64_t credential_id = 0;
  Fingerprint certificate_fingerprint{};
  types::ProjectId project_id;
  std::uint8_t protocols = 0;
  std::uint8_t operations = 0;
  std::uint8_t layers = 0;
  std::int64_t expires_at_millis = 0;
  std::optional<std::uint64_t> revoked_at_index;

  // The record rules: InvalidData "invalid client credential record" or
  // "broker operation requires a broker protocol".
  types::Result<void> check() const;
  bool expired(std::int64_t now) const noexcept { return expires_at_millis <= now; }

  types::Result<void> encode(types::cbor::Encoder& enc) const;
  friend bool operator==(const CredentialRecord&, const CredentialRecord&) = default;
};

struct CredentialRegistry {
  std::map<Fingerprint, CredentialRecord> by_fingerprint;
  std::set<std::uint64_t> ids;

  types::Result<void> register_(const CredentialRecord& record, std::int64_t now);
  types::Result<void> rotate(const Fingerprint& old_fingerprint, const CredentialRecord& replacement,
                             std::uint64_t index, std::int64_t now);
  types::Result<void> revoke(const Fingerprint& fingerprint, std::uint64_t index);
  void cleanup_expired(std::int64_t now);
  // Every invariant, with the stored registry's messages.
  types::Result<void> validate() const;

  friend bool operator==(const CredentialRegistry&, const CredentialRegistry&) = default;
};

// Shared read-only between database states; a command builds a new one.
struct SecurityState {
  CredentialRegistry client_credentials;
  friend bool operator==(const SecurityState&, const SecurityState&) = default;
};

namespace security {
struct RegisterCredential {
  CredentialRecord record;
  friend bool operator==(const RegisterCredential&, const RegisterCredential&) = default;
};
struct RotateCredential {
  Fingerprint old_fingerprint{};
  CredentialRecord replacement;
  friend bool operator==(const RotateCredential&, const RotateCredential&) = default;
};
struct RevokeCredential {
  Fingerprint fingerprint{};
  friend bool operator==(const RevokeCredential&, const RevokeCredential&) = default;
};
struct CleanupExpired {
  friend bool operator==(const CleanupExpired&, const CleanupExpired&) = default;
};
}  // namespace security

using SecurityCommand = std::variant<security::RegisterCredential, security::RotateCredential,
                                     security::RevokeCredential, security::CleanupExpired>;

// Applies one command to a copy of the state's registry and validates the
// result; the state itself is never changed. `index` is the log index of the
// command's entry, `now` its time in milliseconds.
types::Result<CredentialRegistry> staged_security_command(const SecurityState& state, const SecurityCommand& command,
                                                          std::uint64_t index, std::int64_t now);

// Stored forms. The state form: {"client_credentials": {"by_fingerprint":
// {fingerprint: record ...}, "ids": [...]}}.
types::Result<void> write_security_state(types::cbor::Encoder& enc, const SecurityState& state);
types::cbor::DecodeResult<SecurityState> read_security_state(types::cbor::Decoder& d);
// The command inside a logged mutation (tagged by "type").
types::Result<void> write_security_command(types::cbor::Encoder& enc, const SecurityCommand& command);
types::cbor::DecodeResult<SecurityCommand> read_security_command(const types::cbor::Item& item);

}  // namespace qv::server
