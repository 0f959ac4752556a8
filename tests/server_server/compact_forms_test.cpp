// The compact log forms of Kafka and uniform AMQP batches: which form the
// commit encoder picks, their exact bytes, the write-admission bound and the
// reader's refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/server/database_mutation.h"
#include "support/result_check.h"

namespace qv::server::compact_forms_test {
namespace {

namespace bk = broker;
using KafkaBatch = bk::BrokerCommand::PublishKafkaBatch;
using AmqpUniform = bk::BrokerCommand::PublishAmqpUniformBatch;

types::ProjectId project() {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return types::ProjectId{types::Uuid(b)};
}

bk::KafkaBatchRecord uniform_record(std::int64_t t) {
  bk::KafkaBatchRecord r;
  r.create_time_ms = t;
  r.payload = {'v', 'a', 'l'};
  return r;
}

KafkaBatch kafka(std::vector<bk::KafkaBatchRecord> records) {
  KafkaBatch b;
  b.project = project();
  b.topic = "orders";
  b.partition = -1;
  b.resolved_time_ms = 300;
  b.records = std::move(records);
  return b;
}

AmqpUniform amqp() {
  AmqpUniform a;
  a.project = project();
  a.resolved_time_ms = -2;
  a.exchange = "ex";
  a.routing_key = "rk.1";
  a.mandatory = true;
  a.properties = {{"content-type", {'t'}}, {"app", {}}};
  a.headers = {{"h", {1, 2}}};
  a.payloads = {{'a'}, {}, {'b', 'c'}};
  return a;
}

DatabaseMutation broker_mutation(bk::BrokerCommand c) { return dbm::Broker{std::move(c)}; }

Bytes encode(const DatabaseMutation& m) {
  auto out = encode_database_mutation_bounded(m, 1u << 20);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : Bytes{};
}

std::string prefix(const Bytes& b) { return std::string(b.begin(), b.begin() + std::min<std::size_t>(5, b.size())); }

std::string decode_error(const Bytes& b) {
  auto r = decode_database_mutation(b);
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  EXPECT_EQ(test_support::error_of(r).code(), types::ErrorCode::CorruptStorage);
  EXPECT_FALSE(test_support::error_of(r).retryable());
  return test_support::error_of(r).message();
}

TEST(CompactBrokerForms, FormChoiceAndRoundTrip) {
  auto with = [](auto change) {
    std::vector<bk::KafkaBatchRecord> rs = {uniform_record(1), uniform_record(2), uniform_record(3)};
    change(rs[1]);
    return rs;
  };
  struct Case {
    const char* name;
    bk::BrokerCommand command;
    const char* form;
  };
  const std::vector<Case> cases = {
      {"uniform", kafka({uniform_record(1), uniform_record(-2), uniform_record(3)}), "QVBK2"},
      {"single uniform", kafka({uniform_record(7)}), "QVBK2"},
      {"header", kafka(with([](auto& r) { r.headers["k"] = {1}; })), "QVBK1"},
      {"key", kafka(with([](auto& r) { r.key = Bytes{}; })), "QVBK1"},
      {"payload", kafka(with([](auto& r) { r.payload.push_back('!'); })), "QVBK1"},
      {"no time", kafka(with([](auto& r) { r.create_time_ms.reset(); })), "QVBK1"},
      {"null value", kafka(with([](auto& r) { r.value_is_null = true; })), "QVBK1"},
      {"empty batch", kafka({}), "QVBK1"},
      {"amqp", amqp(), "QVBU1"},
  };
  for (const auto& c : cases) {
    const DatabaseMutation m = broker_mutation(c.command);
    const Bytes bytes = encode(m);
    EXPECT_EQ(prefix(bytes), c.form) << c.name;
    auto back = decode_database_mutation(bytes);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, m) << c.name;
    // Trailing bytes are not examined.
    Bytes longer = bytes;
    longer.push_back(0xff);
    auto again = decode_database_mutation(longer);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, m) << c.name;
  }
  // Other broker commands and the digest's encoder stay CBOR.
  bk::BrokerCommand::PublishAmqp single;
  single.project = project();
  EXPECT_EQ(encode(broker_mutation(single)), *encode_database_mutation(broker_mutation(single)));
  EXPECT_EQ(encode_database_mutation(broker_mutation(amqp()))->front() & 0xe0, 0xa0);
}

TEST(CompactBrokerForms, FixedBytes) {
  const DatabaseMutation m = broker_mutation(kafka({uniform_record(300)}));
  Bytes want = {'Q', 'V', 'B', 'K', '2', 0x10};
  const types::ProjectId p = project();
  const auto& id = p.uuid.bytes();
  want.insert(want.end(), id.begin(), id.end());
  const Bytes tail = {6,    'o',  'r', 'd', 'e', 'r', 's',  // topic
                      0x01,                                 // partition -1
                      0xd8, 0x04,                           // resolved 300 (zigzag 600)
                      3,    'v',  'a', 'l',                 // value
                      1,    0xd8, 0x04};                    // one create time, 300
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(encode(m), want);

  // A Kafka batch without records: the record count 0.
  Bytes empty = encode(broker_mutation(kafka({})));
  EXPECT_EQ(empty[4], '1');
  EXPECT_EQ(empty.back(), 0x00);
  EXPECT_EQ(empty.size(), 5u + 17u + 7u + 1u + 2u + 1u);
}

TEST(CompactBrokerForms, WriteAdmissionBoundOnTheWholeForm) {
  for (const DatabaseMutation& m :
       {broker_mutation(kafka({uniform_record(1)})), broker_mutation(kafka({})), broker_mutation(amqp())}) {
    const Bytes bytes = encode(m);
    auto exact = encode_database_mutation_bounded(m, bytes.size());
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, bytes);
    auto over = encode_database_mutation_bounded(m, bytes.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), types::ErrorCode::WriteAdmissionFull);
    EXPECT_EQ(over.error().message(), "encoded mutation exceeds write-admission bytes");
    EXPECT_TRUE(over.error().retryable());
    EXPECT_EQ(over.error().retry_after_ms(), 25u);
  }
}

TEST(CompactBrokerForms, TextThatIsNotUtf8IsNeverLogged) {
  KafkaBatch b = kafka({});
  b.topic = std::string("\xff", 1);
  auto r = encode_database_mutation_bounded(broker_mutation(b), 1u << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), types::ErrorCode::InvalidData);
  EXPECT_EQ(r.error().message(), "compact Kafka batch mutation encoding failed: text is not valid UTF-8");
}

TEST(CompactBrokerForms, ReaderRefusals) {
  // Cut short inside any field: the form's own message.
  for (const DatabaseMutation& m :
       {broker_mutation(kafka({uniform_record(1)})),
        broker_mutation(kafka({uniform_record(1), bk::KafkaBatchRecord{}})), broker_mutation(amqp())}) {
    const Bytes bytes = encode(m);
    const std::string form = bytes[3] == 'U'   ? "compact uniform AMQP mutation is invalid: "
                             : bytes[4] == '2' ? "compact uniform-value Kafka mutation is invalid: "
                                               : "compact Kafka batch mutation is invalid: ";
    for (std::size_t n = 5; n < bytes.size(); ++n) {
      const std::string msg = decode_error(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
      EXPECT_EQ(msg.rfind(form, 0), 0u) << n << ": " << msg;
    }
  }

  Bytes uniform = encode(broker_mutation(kafka({uniform_record(1)})));
  Bytes no_records = uniform;
  no_records.resize(no_records.size() - 2);  // drop the count and the one time
  no_records.push_back(0);
  EXPECT_EQ(decode_error(no_records), "compact uniform-value Kafka mutation has no records");

  // A large value repeated by a long create-time list expands past what the
  // broker admits: refused before anything is copied.
  {
    Bytes big(uniform.begin(), uniform.begin() + 32);  // through resolved_time_ms
    const std::size_t value = 1 << 20;
    big.insert(big.end(), {0x80, 0x80, 0x40});  // value length 2^20
    big.resize(big.size() + value, 'v');
    big.insert(big.end(), {0x81, 0x01});  // 129 create times: 129 MiB in all
    big.resize(big.size() + 129, 0);
    EXPECT_EQ(decode_error(big),
              "compact uniform-value Kafka mutation is invalid: expanded batch exceeds the broker's batch bounds");
  }

  Bytes bad_uuid = uniform;
  bad_uuid[5] = 15;
  EXPECT_NE(decode_error(bad_uuid).find("UUID"), std::string::npos);

  Bytes bad_text = uniform;
  bad_text[23] = 0xff;  // first topic byte
  EXPECT_NE(decode_error(bad_text).find("UTF-8"), std::string::npos);

  // A partition varint of six bytes, and one whose fifth byte passes 32 bits.
  Bytes head(uniform.begin(), uniform.begin() + 29);
  Bytes long_varint = head;
  long_varint.insert(long_varint.end(), {0x81, 0x80, 0x80, 0x80, 0x80, 0x00});
  EXPECT_NE(decode_error(long_varint).find("varint"), std::string::npos);
  Bytes wide = head;
  wide.insert(wide.end(), {0x80, 0x80, 0x80, 0x80, 0x10});
  EXPECT_NE(decode_error(wide).find("varint"), std::string::npos);
  // A longer form within the limits is accepted: partition 0 in two bytes.
  Bytes padded = head;
  padded.insert(padded.end(), {0x80, 0x00});
  padded.insert(padded.end(), uniform.begin() + 30, uniform.end());
  auto m = decode_database_mutation(padded);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(std::get<dbm::Broker>(*m).command.get_if<KafkaBatch>()->partition, 0);

  Bytes kafka_bytes = encode(broker_mutation(kafka({bk::KafkaBatchRecord{}})));
  kafka_bytes[kafka_bytes.size() - 1] = 2;  // value_is_null
  EXPECT_NE(decode_error(kafka_bytes).find("0x02"), std::string::npos);

  // Unknown versions fall to the CBOR reader.
  for (Bytes b : {Bytes{'Q', 'V', 'B', 'K', '3', 0}, Bytes{'Q', 'V', 'B', 'U', '2', 0}, Bytes{'Q', 'V', 'B', 'K'}}) {
    EXPECT_EQ(decode_error(b).rfind("database mutation payload is invalid: ", 0), 0u);
  }

  // A count far past the bytes that remain reserves nothing and fails.
  Bytes huge = encode(broker_mutation(amqp()));
  const std::size_t payload_count_at = huge.size() - 7;  // count, then 2 + 1 + 3 bytes
  ASSERT_EQ(huge[payload_count_at], 3);
  huge.resize(payload_count_at);
  huge.insert(huge.end(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f});
  EXPECT_EQ(decode_error(huge).rfind("compact uniform AMQP mutation is invalid: ", 0), 0u);
}

// Writes the compact seeds of the log payload fuzz target with the encoder:
// run with QV_WRITE_FUZZ_SEEDS=<repo>/tests/fuzz/corpus.
TEST(CompactBrokerForms, WriteFuzzSeeds) {
  const char* root = std::getenv("QV_WRITE_FUZZ_SEEDS");
  if (!root) GTEST_SKIP() << "set QV_WRITE_FUZZ_SEEDS to write the seed corpora";
  const auto dir = std::filesystem::path(root) / "server_server_database_mutation";
  std::filesystem::create_directories(dir);
  std::vector<bk::KafkaBatchRecord> mixed = {uniform_record(1), {}};
  mixed[1].key = Bytes{'k'};
  mixed[1].headers = {{"h", {2}}};
  const std::vector<std::pair<std::string, DatabaseMutation>> seeds = {
      {"compact_kafka_uniform", broker_mutation(kafka({uniform_record(1), uniform_record(2)}))},
      {"compact_kafka", broker_mutation(kafka(mixed))},
      {"compact_amqp_uniform", broker_mutation(amqp())},
  };
  for (const auto& [name, m] : seeds) {
    const Bytes b = encode(m);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
}

}  // namespace
}  // namespace qv::server::compact_forms_test
