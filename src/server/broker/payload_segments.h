#pragma once
// Broker payload segments: message bodies live in content-addressed segment
// files, never in the broker state.
//
// Writer interface (what a publishing arm does, in this order):
//   1. Build one PendingPayloadRecord per message it creates (borrowed id,
//      ingress and payload bytes) and call one writer:
//        write_payload_segment_batch           kind 1, "QVP2" + envelope
//        write_raw_amqp_payload_segment_batch  kind 2, shared AMQP envelope
//        write_raw_kafka_payload_segment_batch kind 3, one record per
//                                              distinct payload value
//      Each returns the new file's descriptor, one location per input record
//      (input order) and the BLAKE3-256 checksum of each input payload. The
//      file is a pure function of the input: a rerun (staging, log replay)
//      arrives at the same name and keeps the existing file.
//   2. state.allocate_payload_segment_with_shared_ingress(descriptor,
//      live_records = number of messages, shared amqp / kafka ingress) gives
//      the segment id.
//   3. allocate_message_in_segment(state, id, resolved_time_ms, ingress,
//      payload, checksum from step 1, segment id, location) per message, in
//      file order (the member of the same name hashes the payload itself).
//   4. Append the stream references.
// Nothing is recorded in the state before step 1 succeeded.
//
// Reading: load_payloads reads, decodes and checks a batch of message-table
// entries: every payload against its table entry and its BLAKE3 hash.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "server/broker/reply.h"
#include "server/broker/state.h"
#include "storage/segment_store.h"
#include "types/error.h"

namespace qv::server::broker {

struct KafkaBatchRecord;

inline constexpr std::uint16_t kPayloadRecordEncoded = 1;
inline constexpr std::uint16_t kPayloadRecordRawAmqp = 2;
inline constexpr std::uint16_t kPayloadRecordRawKafka = 3;
// Appends hand at most this many frames, or about this many bytes, to the file.
inline constexpr std::size_t kPayloadAppendRecords = 8192;
inline constexpr std::size_t kPayloadAppendBytes = 1'048'576;

using PayloadChecksum = std::array<std::uint8_t, 32>;

// One message to write; everything is borrowed from the command.
struct PendingPayloadRecord {
  MessageId id;
  const IngressMetadata* ingress = nullptr;
  std::span<const std::uint8_t> payload;
};

struct WrittenPayloadSegment {
  storage::SegmentDescriptor descriptor;
  std::vector<storage::SegmentRecordLocation> locations;  // one per input record
  std::vector<PayloadChecksum> checksums;                 // one per input record
};

// --- writers ---------------------------------------------------------------

Result<WrittenPayloadSegment> write_payload_segment_batch(const ProjectId& project, std::int64_t resolved_time_ms,
                                                          std::span<const PendingPayloadRecord> records,
                                                          const storage::SegmentStore& store);
// Every record's ingress must be the amqp variant.
Result<WrittenPayloadSegment> write_raw_amqp_payload_segment_batch(const ProjectId& project,
                                                                   std::span<const PendingPayloadRecord> records,
                                                                   const storage::SegmentStore& store);
// Every record must carry a create time and no key, header or null value.
// Records with equal payloads share one file record and location.
Result<WrittenPayloadSegment> write_raw_kafka_payload_segment_batch(const ProjectId& project,
                                                                    std::span<const KafkaBatchRecord> records,
                                                                    const storage::SegmentStore& store);

// The message entry for a payload whose checksum the writer already computed.
Result<MessageId> allocate_message_in_segment(BrokerStateMachine& state, MessageId id, std::int64_t resolved_time_ms,
                                              const IngressMetadata& ingress, std::uint64_t payload_bytes,
                                              const PayloadChecksum& checksum, std::uint64_t segment,
                                              storage::SegmentRecordLocation location);

// --- the encoded payload record ("QVP2") ------------------------------------

// A payload as read back from a segment record. `payload` borrows the bytes
// of the record it was decoded from.
struct PayloadSegmentRecord {
  ProjectId project;
  MessageId id;
  std::int64_t resolved_time_ms = 0;
  IngressMetadata ingress;
  std::span<const std::uint8_t> payload;
  PayloadChecksum checksum{};
  Bytes owned_payload;  // backs `payload` when the stored form could not lend it
};

// Appends the record body ("QVP2" and the fields) to `out`.
void encode_payload_record(const ProjectId& project, MessageId id, std::int64_t resolved_time_ms,
                           const IngressMetadata& ingress, std::span<const std::uint8_t> payload,
                           const PayloadChecksum& checksum, std::vector<std::uint8_t>& out);

// The older CBOR form of an encoded record; the error is the reader's text.
std::expected<PayloadSegmentRecord, std::string> decode_legacy_payload_record(std::span<const std::uint8_t> body);

// --- reading ---------------------------------------------------------------

// Turns one segment record into the message's data; `record.payload` must
// outlive the result.
Result<PayloadSegmentRecord> materialize_stored_payload(const storage::SegmentRecord& record,
                                                        const StoredPayloadRecord& stored,
                                                        const BrokerPayloadSegment& segment);
// The same for a record body held elsewhere (kind and bytes).
Result<PayloadSegmentRecord> materialize_stored_payload(std::uint16_t kind, std::span<const std::uint8_t> body,
                                                        const StoredPayloadRecord& stored,
                                                        const BrokerPayloadSegment& segment);
// What was read equals its canonical reference, checksum last.
Result<void> validate_loaded_payload(const StoredPayloadRecord& stored, const storage::SegmentDescriptor& descriptor,
                                     const PayloadSegmentRecord& loaded);

using LoadedPayloads = std::map<MessageId, SharedPayloadRecord>;

// Reads every entry (any order, each id once) and checks it; the map holds
// exactly the requested ids.
Result<LoadedPayloads> load_payloads(const PayloadSegmentTable& segments, const storage::SegmentStore& store,
                                     std::span<const StoredPayloadRecord> records);

}  // namespace qv::server::broker
