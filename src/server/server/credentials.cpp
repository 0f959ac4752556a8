#include "server/server/credentials.h"

#include <algorithm>
#include <vector>

namespace qv::server {

using types::Error;
using types::ErrorCode;
using types::fail;
using types::Result;
namespace cbor = types::cbor;
using cbor::DecodeResult;
using cbor::Item;

namespace {

constexpr std::array<std::string_view, 8> kRecordFields = {
    "credential_id", "certificate_fingerprint", "project_id",      "protocols", "operations",
    "layers",        "expires_at_millis",       "revoked_at_index"};
constexpr std::array<std::string_view, 4> kCommandNames = {"register_credential", "rotate_credential",
                                                           "revoke_credential", "cleanup_expired"};
constexpr std::array<std::string_view, 1> kStateFields = {"client_credentials"};
constexpr std::array<std::string_view, 2> kRegistryFields = {"by_fingerprint", "ids"};

bool all_zero(const Fingerprint& f) {
  return std::all_of(f.begin(), f.end(), [](std::uint8_t b) { return b == 0; });
}

Result<void> retention_full() {
  return fail(Error(ErrorCode::Backpressure, "client credential retention limit reached").with_retryable());
}

bool live_at(const CredentialRecord& r, std::int64_t now) { return !r.revoked_at_index && !r.expired(now); }

DecodeResult<Fingerprint> fingerprint_from(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) {
    return cbor::fail_decode(cbor::invalid_length(bytes.size(), "an array of 32 bytes"));
  }
  Fingerprint f{};
  std::copy(bytes.begin(), bytes.end(), f.begin());
  return f;
}

DecodeResult<Fingerprint> item_fingerprint(const Item& it) {
  auto bytes = QV_TRY(cbor::item_byte_array(it));
  return fingerprint_from(bytes);
}

DecodeResult<types::ProjectId> project_from(std::span<const std::uint8_t> bytes) {
  auto id = types::ProjectId::from_bytes(bytes);
  if (!id) return cbor::fail_decode(cbor::custom(id.error().message()));
  return *id;
}

// Records: keys other than the eight are skipped; all but the revocation
// index are required.
DecodeResult<CredentialRecord> item_record(const Item& it) {
  CredentialRecord r;
  if (it.is(Item::Kind::Array)) {
    auto e = QV_TRY(cbor::item_tuple(it, 8, "struct CredentialRecord with 8 elements"));
    r.credential_id = QV_TRY(cbor::item_u64(e[0]));
    r.certificate_fingerprint = QV_TRY(item_fingerprint(e[1]));
    if (!e[2].is(Item::Kind::Bytes)) return cbor::fail_decode(cbor::invalid_type(e[2].unexpected(), "a UUID"));
    r.project_id = QV_TRY(project_from(e[2].byte_span()));
    r.protocols = QV_TRY(cbor::item_u8(e[3]));
    r.operations = QV_TRY(cbor::item_u8(e[4]));
    r.layers = QV_TRY(cbor::item_u8(e[5]));
    r.expires_at_millis = QV_TRY(cbor::item_i64(e[6]));
    if (!e[7].is(Item::Kind::Null)) r.revoked_at_index = QV_TRY(cbor::item_u64(e[7]));
    return r;
  }
  auto seen = QV_TRY(cbor::item_fields(it, kRecordFields, "struct CredentialRecord",
                                       [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                                         switch (f) {
                                           case 0: r.credential_id = QV_TRY(cbor::item_u64(v)); break;
                                           case 1: r.certificate_fingerprint = QV_TRY(item_fingerprint(v)); break;
                                           case 2:
                                             if (!v.is(Item::Kind::Bytes))
                                               return cbor::fail_decode(cbor::invalid_type(v.unexpected(), "a UUID"));
                                             r.project_id = QV_TRY(project_from(v.byte_span()));
                                             break;
                                           case 3: r.protocols = QV_TRY(cbor::item_u8(v)); break;
                                           case 4: r.operations = QV_TRY(cbor::item_u8(v)); break;
                                           case 5: r.layers = QV_TRY(cbor::item_u8(v)); break;
                                           case 6: r.expires_at_millis = QV_TRY(cbor::item_i64(v)); break;
                                           default:
                                             if (!v.is(Item::Kind::Null) && !v.is(Item::Kind::Undefined))
                                               r.revoked_at_index = QV_TRY(cbor::item_u64(v));
                                             break;
                                         }
                                         return {};
                                       }));
  QV_CHECK(cbor::require_fields(seen, kRecordFields, 0x7F));
  return r;
}

DecodeResult<CredentialRecord> stream_record(cbor::Decoder& d) {
  CredentialRecord r;
  auto seen = QV_TRY(cbor::read_fields(d, kRecordFields, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: r.credential_id = QV_TRY(d.read_u64()); break;
      case 1: r.certificate_fingerprint = QV_TRY(fingerprint_from(QV_TRY(cbor::read_byte_array(d)))); break;
      case 2: {
        auto bytes = QV_TRY(d.read_bytes());
        r.project_id =
            QV_TRY(project_from(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        break;
      }
      case 3: r.protocols = QV_TRY(d.read_u8()); break;
      case 4: r.operations = QV_TRY(d.read_u8()); break;
      case 5: r.layers = QV_TRY(d.read_u8()); break;
      case 6: r.expires_at_millis = QV_TRY(d.read_i64()); break;
      default: {
        auto h = QV_TRY(d.peek());
        if (h.kind == cbor::Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
          QV_CHECK(d.read_null());
        } else {
          r.revoked_at_index = QV_TRY(d.read_u64());
        }
        break;
      }
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kRecordFields, 0x7F));
  return r;
}

// A strict command variant: exactly its fields, each once.
DecodeResult<std::vector<const Item*>> command_fields(const Item& it, std::size_t variant) {
  static constexpr std::array<std::string_view, 1> kRegister = {"record"};
  static constexpr std::array<std::string_view, 2> kRotate = {"old_fingerprint", "replacement"};
  static constexpr std::array<std::string_view, 1> kRevoke = {"fingerprint"};
  static constexpr std::array<cbor::Names, 4> kFields = {kRegister, kRotate, kRevoke, cbor::Names()};
  const cbor::Names names = kFields[variant];
  std::vector<const Item*> out(names.size(), nullptr);
  if (it.is(Item::Kind::Array)) {
    auto e = QV_TRY(cbor::item_array(it));
    if (e.size() - 1 != names.size()) {
      return cbor::fail_decode(cbor::invalid_length(e.size() - 1, fmt::format("{} elements", names.size())));
    }
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &e[i + 1];
    return out;
  }
  for (std::size_t i = 0; i < it.map_size(); ++i) {
    const Item& k = it.key(i);
    if (!k.is(Item::Kind::Text) && !k.is(Item::Kind::Bytes)) {
      return cbor::fail_decode(cbor::invalid_type(k.unexpected(), "field identifier"));
    }
    if (k.str() == "type") continue;
    if (variant == 3) continue;  // a cleanup ignores other entries
    std::size_t f = SIZE_MAX;
    for (std::size_t n = 0; n < names.size(); ++n) {
      if (names[n] == k.str()) f = n;
    }
    if (f == SIZE_MAX) return cbor::fail_decode(cbor::unknown_field(cbor::lossy_utf8(k.str()), names));
    if (out[f]) return cbor::fail_decode(cbor::duplicate_field(names[f]));
    out[f] = &it.value(i);
  }
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (!out[n]) return cbor::fail_decode(cbor::missing_field(names[n]));
  }
  return out;
}

}  // namespace

Result<void> CredentialRecord::check() const {
  const bool valid = credential_id != 0 && !all_zero(certificate_fingerprint) && protocols != 0 && operations != 0 &&
                     layers != 0 && expires_at_millis >= 1 && layers < 8 && (protocols | operations) < 16 &&
                     (!revoked_at_index || *revoked_at_index != 0);
  if (!valid) return fail(ErrorCode::InvalidData, "invalid client credential record");
  if ((operations & kOperationBroker) && protocols < kProtocolKafka) {
    return fail(ErrorCode::InvalidData, "broker operation requires a broker protocol");
  }
  return {};
}

Result<void> CredentialRecord::encode(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(8));
  QV_CHECK(enc.write_field("credential_id", credential_id));
  QV_CHECK(enc.write_field("certificate_fingerprint", cbor::ByteArray{certificate_fingerprint}));
  QV_CHECK(enc.write_text("project_id"));
  QV_CHECK(enc.write_bytes(project_id.uuid.bytes()));
  QV_CHECK(enc.write_field("protocols", protocols));
  QV_CHECK(enc.write_field("operations", operations));
  QV_CHECK(enc.write_field("layers", layers));
  QV_CHECK(enc.write_field("expires_at_millis", expires_at_millis));
  return enc.write_field("revoked_at_index", revoked_at_index);
}

Result<void> CredentialRegistry::register_(const CredentialRecord& record, std::int64_t now) {
  QV_CHECK(record.check());
  if (record.revoked_at_index || record.expired(now)) {
    return fail(ErrorCode::InvalidData, "new credential is expired or revoked");
  }
  if (by_fingerprint.contains(record.certificate_fingerprint) || ids.contains(record.credential_id)) {
    return fail(ErrorCode::InvalidData, "credential ID or fingerprint already exists");
  }
  if (by_fingerprint.size() >= kMaxCredentials) return retention_full();
  ids.insert(record.credential_id);
  by_fingerprint.emplace(record.certificate_fingerprint, record);
  return {};
}

Result<void> CredentialRegistry::rotate(const Fingerprint& old_fingerprint, const CredentialRecord& replacement,
                                        std::uint64_t index, std::int64_t now) {
  if (index == 0) return fail(ErrorCode::InvalidData, "credential rotation index must be non-zero");
  auto old = by_fingerprint.find(old_fingerprint);
  if (old == by_fingerprint.end()) return fail(ErrorCode::AuthenticationFailed, "unknown credential");
  if (!live_at(old->second, now)) {
    return fail(ErrorCode::AuthenticationFailed, "credential is already expired or revoked");
  }
  if (replacement.project_id != old->second.project_id) {
    return fail(ErrorCode::AuthorizationDenied, "credential rotation cannot change immutable project");
  }
  QV_CHECK(replacement.check());
  if (!live_at(replacement, now) || by_fingerprint.contains(replacement.certificate_fingerprint) ||
      ids.contains(replacement.credential_id)) {
    return fail(ErrorCode::InvalidData, "invalid replacement credential");
  }
  if (by_fingerprint.size() >= kMaxCredentials) return retention_full();
  ids.insert(replacement.credential_id);
  by_fingerprint.emplace(replacement.certificate_fingerprint, replacement);
  auto again = by_fingerprint.find(old_fingerprint);
  if (again == by_fingerprint.end()) {
    by_fingerprint.erase(replacement.certificate_fingerprint);
    ids.erase(replacement.credential_id);
    return fail(ErrorCode::CorruptStorage, "credential disappeared during rotation");
  }
  again->second.revoked_at_index = index;
  return {};
}

Result<void> CredentialRegistry::revoke(const Fingerprint& fingerprint, std::uint64_t index) {
  if (index == 0) return fail(ErrorCode::InvalidData, "credential revocation index must be non-zero");
  auto it = by_fingerprint.find(fingerprint);
  if (it == by_fingerprint.end()) return fail(ErrorCode::AuthenticationFailed, "unknown credential");
  if (it->second.revoked_at_index) return fail(ErrorCode::AuthenticationFailed, "credential is revoked");
  it->second.revoked_at_index = index;
  return {};
}

void CredentialRegistry::cleanup_expired(std::int64_t now) {
  std::vector<std::pair<Fingerprint, std::uint64_t>> gone;
  for (const auto& [f, r] : by_fingerprint) {
    if (r.expired(now)) gone.emplace_back(f, r.credential_id);
  }
  for (const auto& [f, id] : gone) {
    by_fingerprint.erase(f);
    ids.erase(id);
  }
}

Result<void> CredentialRegistry::validate() const {
  if (by_fingerprint.size() > kMaxCredentials || ids.size() != by_fingerprint.size()) {
    return fail(ErrorCode::CorruptStorage, "invalid client credential registry bounds");
  }
  std::set<std::uint64_t> seen;
  for (const auto& [key, record] : by_fingerprint) {
    QV_CHECK(record.check());
    if (key != record.certificate_fingerprint || !seen.insert(record.credential_id).second) {
      return fail(ErrorCode::CorruptStorage, "invalid persisted client credential registry");
    }
  }
  if (seen != ids) return fail(ErrorCode::CorruptStorage, "client credential ID index mismatch");
  return {};
}

Result<CredentialRegistry> staged_security_command(const SecurityState& state, const SecurityCommand& command,
                                                   std::uint64_t index, std::int64_t now) {
  CredentialRegistry copy = state.client_credentials;
  QV_CHECK(std::visit(
      [&](const auto& c) -> Result<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, security::RegisterCredential>) {
          return copy.register_(c.record, now);
        } else if constexpr (std::is_same_v<T, security::RotateCredential>) {
          return copy.rotate(c.old_fingerprint, c.replacement, index, now);
        } else if constexpr (std::is_same_v<T, security::RevokeCredential>) {
          return copy.revoke(c.fingerprint, index);
        } else {
          copy.cleanup_expired(now);
          return {};
        }
      },
      command));
  QV_CHECK(copy.validate());
  return copy;
}

Result<void> write_security_state(cbor::Encoder& enc, const SecurityState& state) {
  const auto& reg = state.client_credentials;
  QV_CHECK(enc.write_map_head(1));
  QV_CHECK(enc.write_text("client_credentials"));
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_text("by_fingerprint"));
  QV_CHECK(enc.write_map_head(reg.by_fingerprint.size()));
  for (const auto& [f, record] : reg.by_fingerprint) {
    QV_CHECK(enc.write_byte_array(f));
    QV_CHECK(record.encode(enc));
  }
  QV_CHECK(enc.write_text("ids"));
  QV_CHECK(enc.write_array_head(reg.ids.size()));
  for (std::uint64_t id : reg.ids) QV_CHECK(enc.write_uint(id));
  return {};
}

DecodeResult<SecurityState> read_security_state(cbor::Decoder& d) {
  SecurityState state;
  auto& reg = state.client_credentials;
  auto seen = QV_TRY(cbor::read_fields(d, kStateFields, [&](std::size_t) -> DecodeResult<void> {
    auto inner = QV_TRY(cbor::read_fields(d, kRegistryFields, [&](std::size_t f) -> DecodeResult<void> {
      if (f == 0) {
        auto seq = QV_TRY(d.begin_map());
        while (QV_TRY(d.next(seq))) {
          Fingerprint key = QV_TRY(fingerprint_from(QV_TRY(cbor::read_byte_array(d))));
          CredentialRecord record = QV_TRY(stream_record(d));
          reg.by_fingerprint.insert_or_assign(key, record);
        }
      } else {
        auto seq = QV_TRY(d.begin_array());
        while (QV_TRY(d.next(seq))) reg.ids.insert(QV_TRY(d.read_u64()));
      }
      return {};
    }));
    QV_CHECK(cbor::require_fields(inner, kRegistryFields, 0b11));
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kStateFields, 0b1));
  return state;
}

Result<void> write_security_command(cbor::Encoder& enc, const SecurityCommand& command) {
  return std::visit(
      [&](const auto& c) -> Result<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, security::RegisterCredential>) {
          QV_CHECK(enc.write_map_head(2));
          QV_CHECK(enc.write_field("type", kCommandNames[0]));
          return enc.write_field("record", c.record);
        } else if constexpr (std::is_same_v<T, security::RotateCredential>) {
          QV_CHECK(enc.write_map_head(3));
          QV_CHECK(enc.write_field("type", kCommandNames[1]));
          QV_CHECK(enc.write_field("old_fingerprint", cbor::ByteArray{c.old_fingerprint}));
          return enc.write_field("replacement", c.replacement);
        } else if constexpr (std::is_same_v<T, security::RevokeCredential>) {
          QV_CHECK(enc.write_map_head(2));
          QV_CHECK(enc.write_field("type", kCommandNames[2]));
          return enc.write_field("fingerprint", cbor::ByteArray{c.fingerprint});
        } else {
          QV_CHECK(enc.write_map_head(1));
          return enc.write_field("type", kCommandNames[3]);
        }
      },
      command);
}

DecodeResult<SecurityCommand> read_security_command(const Item& it) {
  const Item* tag = nullptr;
  if (it.is(Item::Kind::Array)) {
    auto e = QV_TRY(cbor::item_array(it));
    if (e.empty()) return cbor::fail_decode(cbor::missing_field("type"));
    tag = &e[0];
  } else if (it.is(Item::Kind::Map)) {
    for (std::size_t i = 0; i < it.map_size(); ++i) {
      const Item& k = it.key(i);
      if ((k.is(Item::Kind::Text) || k.is(Item::Kind::Bytes)) && k.str() == "type") {
        if (tag) return cbor::fail_decode(cbor::duplicate_field("type"));
        tag = &it.value(i);
      }
    }
    if (!tag) return cbor::fail_decode(cbor::missing_field("type"));
  } else {
    return cbor::fail_decode(cbor::invalid_type(it.unexpected(), "internally tagged enum SecurityCommand"));
  }
  const std::size_t variant = QV_TRY(cbor::item_variant_identifier(*tag, kCommandNames));
  auto f = QV_TRY(command_fields(it, variant));
  switch (variant) {
    case 0: {
      CredentialRecord record = QV_TRY(item_record(*f[0]));
      return security::RegisterCredential{record};
    }
    case 1: {
      security::RotateCredential c;
      c.old_fingerprint = QV_TRY(item_fingerprint(*f[0]));
      c.replacement = QV_TRY(item_record(*f[1]));
      return c;
    }
    case 2: {
      const Fingerprint fingerprint = QV_TRY(item_fingerprint(*f[0]));
      return security::RevokeCredential{fingerprint};
    }
    default: return security::CleanupExpired{};
  }
}

}  // namespace qv::server
