// Broker payload records and segment files: decoding never crashes, a
// compact record that decodes encodes back to one that decodes to the same
// fields, and reading a damaged segment file through load_payloads fails
// cleanly or yields a payload that matches its checksum.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "blake3.h"
#include "fuzz/fuzz_check.h"
#include "server/broker/payload_segments.h"

namespace {

using namespace qv::server::broker;

PayloadChecksum hash_of(std::span<const std::uint8_t> b) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, b.data(), b.size());
  PayloadChecksum out;
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}

ProjectId project() {
  std::array<std::uint8_t, 16> b{};
  b[0] = 1;
  return ProjectId{qv::types::Uuid(b)};
}

const qv::storage::SegmentStore& store() {
  static const std::string dir = qv::fuzz::scratch_dir("qv-broker-fuzz").string();
  static const qv::storage::SegmentStore s = qv::storage::SegmentStore::open(dir, 1 << 20).value();
  return s;
}

void round_trip(std::span<const std::uint8_t> body, const StoredPayloadRecord& stored,
                const BrokerPayloadSegment& segment) {
  auto r = materialize_stored_payload(kPayloadRecordEncoded, body, stored, segment);
  if (!r || body.size() < 4 || std::memcmp(body.data(), "QVP2", 4) != 0) return;
  std::vector<std::uint8_t> again;
  encode_payload_record(r->project, r->id, r->resolved_time_ms, r->ingress, r->payload, r->checksum, again);
  auto back = materialize_stored_payload(kPayloadRecordEncoded, again, stored, segment);
  QV_FUZZ_CHECK(back.has_value());
  QV_FUZZ_CHECK(back->project == r->project && back->id == r->id && back->resolved_time_ms == r->resolved_time_ms);
  QV_FUZZ_CHECK(back->ingress == r->ingress && back->checksum == r->checksum);
  QV_FUZZ_CHECK(std::equal(back->payload.begin(), back->payload.end(), r->payload.begin(), r->payload.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Input in(data, size);
  const std::uint8_t selector = in.byte();
  const std::uint64_t offset = in.byte();
  const std::uint64_t length = in.byte() | (std::uint64_t{in.byte()} << 8);
  const std::span<const std::uint8_t> bytes = in.rest();

  BrokerPayloadSegment segment;
  segment.id = 1;
  segment.descriptor.family = qv::storage::SegmentFamily::BrokerPayload;
  segment.descriptor.project_id = project();
  if (selector & 1) segment.shared_amqp_ingress = AmqpIngress{};
  if (selector & 2) segment.shared_kafka_ingress = KafkaIngress{};
  StoredPayloadRecord stored;
  stored.id = MessageId{1};
  stored.segment = 1;
  stored.location = {offset, length};
  stored.retained_bytes = length;
  stored.payload_bytes = selector >> 4;
  stored.checksum = hash_of(bytes.subspan(0, std::min<std::size_t>(bytes.size(), selector >> 4)));
  if (selector & 4) stored.kafka_time_ms = 0;

  // The bytes as one record body of every kind.
  for (std::uint16_t kind = 0; kind <= 4; ++kind) (void)materialize_stored_payload(kind, bytes, stored, segment);
  round_trip(bytes, stored, segment);

  // The bytes as a whole segment file, read at the steered location.
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, segment.descriptor.checksum.data(), 32);
  segment.descriptor.file_name = qv::storage::segment_file_name(segment.descriptor.checksum);
  segment.descriptor.bytes = bytes.size();
  const std::string path = store().path_for(segment.descriptor).value();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  PayloadSegmentTable table;
  table.insert(1, segment);
  auto loaded = load_payloads(table, store(), std::span(&stored, 1));
  if (loaded) {
    const PayloadRecord& p = *loaded->at(MessageId{1});
    QV_FUZZ_CHECK(hash_of(p.payload.span()) == p.checksum);
    QV_FUZZ_CHECK(p.payload.size() == stored.payload_bytes);
  }
  std::filesystem::remove(path);
  return 0;
}
