// The client-credential registry: its commands, limits and stored forms, and
// security commands through the log.

#include <gtest/gtest.h>

#include "fixture.h"
#include "server/server/credentials.h"
#include "support/result_check.h"

namespace qv::server::credentials_test {
namespace {

namespace cbor = types::cbor;

Fingerprint fp(std::uint32_t n) {
  Fingerprint f{};
  f[0] = 1;
  f[28] = static_cast<std::uint8_t>(n >> 24);
  f[29] = static_cast<std::uint8_t>(n >> 16);
  f[30] = static_cast<std::uint8_t>(n >> 8);
  f[31] = static_cast<std::uint8_t>(n);
  return f;
}

CredentialRecord record(std::uint32_t n, std::int64_t expires = 1000) {
  CredentialRecord r;
  r.credential_id = n + 1;
  r.certificate_fingerprint = fp(n);
  r.project_id = types::ProjectId{testing::uuid(1)};
  r.protocols = kProtocolBolt;
  r.operations = kOperationRead | kOperationWrite;
  r.layers = kLayerObserved | kLayerWorkspace;
  r.expires_at_millis = expires;
  return r;
}

std::string message(const types::Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(CredentialRegistry, RecordRules) {
  struct Case {
    const char* what;
    std::function<void(CredentialRecord&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "ok"},
      {"id 0", [](auto& r) { r.credential_id = 0; }, "invalid client credential record"},
      {"zero fingerprint", [](auto& r) { r.certificate_fingerprint = {}; }, "invalid client credential record"},
      {"no layers", [](auto& r) { r.layers = 0; }, "invalid client credential record"},
      {"layers 8", [](auto& r) { r.layers = 8; }, "invalid client credential record"},
      {"protocols 16", [](auto& r) { r.protocols = 16; }, "invalid client credential record"},
      {"expiry 0", [](auto& r) { r.expires_at_millis = 0; }, "invalid client credential record"},
      {"revoked at 0", [](auto& r) { r.revoked_at_index = 0; }, "invalid client credential record"},
      {"broker over bolt",
       [](auto& r) {
         r.operations = kOperationBroker;
         r.protocols = 3;
       },
       "broker operation requires a broker protocol"},
      {"broker over kafka",
       [](auto& r) {
         r.operations = kOperationBroker;
         r.protocols = kProtocolKafka;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    CredentialRecord r = record(1);
    c.edit(r);
    EXPECT_EQ(message(r.check()), c.message) << c.what;
  }
}

TEST(CredentialRegistry, RegisterRotateRevokeCleanup) {
  CredentialRegistry reg;
  EXPECT_EQ(message(reg.register_(record(1, 50), 50)), "new credential is expired or revoked");
  ASSERT_TRUE(reg.register_(record(1, 1000), 10));
  EXPECT_EQ(message(reg.register_(record(1, 1000), 10)), "credential ID or fingerprint already exists");
  // Rotation.
  EXPECT_EQ(message(reg.rotate(fp(1), record(2), 0, 10)), "credential rotation index must be non-zero");
  EXPECT_EQ(message(reg.rotate(fp(9), record(2), 7, 10)), "unknown credential");
  CredentialRecord other_project = record(2);
  other_project.project_id = types::ProjectId{testing::uuid(2)};
  auto moved = reg.rotate(fp(1), other_project, 7, 10);
  EXPECT_EQ(test_support::error_of(moved).code(), types::ErrorCode::AuthorizationDenied);
  CredentialRecord same_id = record(2);
  same_id.credential_id = record(1).credential_id;
  EXPECT_EQ(message(reg.rotate(fp(1), same_id, 7, 10)), "invalid replacement credential");
  EXPECT_EQ(message(reg.rotate(fp(1), record(1), 7, 10)), "invalid replacement credential");
  ASSERT_TRUE(reg.rotate(fp(1), record(2), 7, 10));
  EXPECT_EQ(reg.by_fingerprint.size(), 2u);
  EXPECT_EQ(reg.by_fingerprint.at(fp(1)).revoked_at_index, 7u);
  EXPECT_EQ(message(reg.revoke(fp(1), 8)), "credential is revoked");
  EXPECT_EQ(message(reg.rotate(fp(1), record(3), 8, 10)), "credential is already expired or revoked");
  EXPECT_EQ(message(reg.revoke(fp(9), 0)), "credential revocation index must be non-zero");
  EXPECT_TRUE(reg.validate());
  // A cleanup at the expiry removes both, revoked or not.
  CredentialRegistry before = reg;
  reg.cleanup_expired(999);
  EXPECT_EQ(reg, before);
  reg.cleanup_expired(1000);
  EXPECT_TRUE(reg.by_fingerprint.empty());
  EXPECT_TRUE(reg.ids.empty());
}

TEST(CredentialRegistry, RetentionLimitAndValidation) {
  CredentialRegistry reg;
  for (std::uint32_t i = 0; i < kMaxCredentials - 1; ++i) {
    CredentialRecord r = record(i);
    reg.ids.insert(r.credential_id);
    reg.by_fingerprint.emplace(r.certificate_fingerprint, r);
  }
  ASSERT_TRUE(reg.register_(record(kMaxCredentials - 1), 0));
  auto full = reg.register_(record(kMaxCredentials), 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), types::ErrorCode::Backpressure);
  EXPECT_TRUE(full.error().retryable());
  EXPECT_EQ(test_support::error_of(reg.rotate(fp(0), record(kMaxCredentials), 3, 0)).code(),
            types::ErrorCode::Backpressure);
  EXPECT_TRUE(reg.validate());
  CredentialRegistry over = reg;
  CredentialRecord extra = record(kMaxCredentials);
  over.ids.insert(extra.credential_id);
  over.by_fingerprint.emplace(extra.certificate_fingerprint, extra);
  EXPECT_EQ(message(over.validate()), "invalid client credential registry bounds");

  CredentialRegistry small;
  ASSERT_TRUE(small.register_(record(1), 0));
  CredentialRegistry wrong_key = small;
  wrong_key.by_fingerprint.emplace(fp(5), record(6));
  wrong_key.ids.insert(record(6).credential_id);
  EXPECT_EQ(message(wrong_key.validate()), "invalid persisted client credential registry");
  CredentialRegistry wrong_ids = small;
  wrong_ids.ids = {99};
  EXPECT_EQ(message(wrong_ids.validate()), "client credential ID index mismatch");
}

TEST(CredentialRegistry, CommandFormsAndTheirReaders) {
  const std::vector<SecurityCommand> commands = {security::RegisterCredential{record(1)},
                                                 security::RotateCredential{fp(1), record(2)},
                                                 security::RevokeCredential{fp(3)}, security::CleanupExpired{}};
  for (const auto& c : commands) {
    Bytes bytes;
    cbor::Encoder enc(bytes);
    ASSERT_TRUE(write_security_command(enc, c));
    auto item = *cbor::decode_item(bytes);
    EXPECT_EQ(item.key(0).str(), "type");
    auto back = read_security_command(item);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(*back, c);
  }
  // A command map with an extra key fails; a record map with one reads.
  Bytes extra;
  cbor::Encoder e(extra);
  ASSERT_TRUE(e.write_map_head(3));
  ASSERT_TRUE(e.write_field("type", "revoke_credential"));
  ASSERT_TRUE(e.write_field("fingerprint", cbor::ByteArray{fp(3)}));
  ASSERT_TRUE(e.write_field("note", 1u));
  auto refused = read_security_command(*cbor::decode_item(extra));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().describe().find("unknown field `note`"), std::string::npos);
  // The stored registry round-trips; protocols 3 stay 3.
  SecurityState state;
  CredentialRecord r = record(4);
  r.protocols = 3;
  ASSERT_TRUE(state.client_credentials.register_(r, 0));
  Bytes stored;
  cbor::Encoder s(stored);
  ASSERT_TRUE(write_security_state(s, state));
  cbor::Decoder d{std::span<const std::uint8_t>(stored)};
  auto back = read_security_state(d);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(*back, state);
  EXPECT_EQ(back->client_credentials.by_fingerprint.begin()->second.protocols, 3);
}

TEST(CredentialRegistry, CommandsThroughTheLog) {
  auto b = testing::bound_database();
  auto submit = [&](SecurityCommand c) {
    DatabaseMutation m = dbm::Security{std::move(c)};
    WriteRequest request;
    request.command = WriteCommand{*encode_database_mutation(m), 0, std::nullopt, std::nullopt,
                                   static_cast<std::uint8_t>(WriteClass::Security)};
    request.timeout_ms = 1000;
    request.admission_class = kAdmitInternal;
    return b.runtime->write(std::move(request));
  };
  const std::int64_t now = b.runtime->commit_time_ms;
  ASSERT_TRUE(submit(security::RegisterCredential{record(1, now + 10'000)}));
  auto twice = submit(security::RegisterCredential{record(1, now + 10'000)});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "credential ID or fingerprint already exists");
  EXPECT_FALSE(b.db->stopped());
  auto revoked = submit(security::RevokeCredential{fp(1)});
  ASSERT_TRUE(revoked);
  const auto state = b.db->state_copy();
  ASSERT_EQ(state.security->client_credentials.by_fingerprint.size(), 1u);
  EXPECT_EQ(state.security->client_credentials.by_fingerprint.begin()->second.revoked_at_index,
            revoked->bookmark.index);
  // The envelope of a security entry carries no project.
  EXPECT_FALSE(validate_database_envelope(2, types::ProjectId{testing::uuid(1)},
                                          DatabaseMutation(dbm::Security{security::CleanupExpired{}})));
  EXPECT_TRUE(validate_database_envelope(2, std::nullopt, DatabaseMutation(dbm::Security{security::CleanupExpired{}})));
}

}  // namespace
}  // namespace qv::server::credentials_test
