#pragma once
// A broker state over a segment store in a fresh directory, with helpers that
// store messages the way the publishing commands do.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/broker/payload_segments.h"
#include "server/broker/state.h"
#include "storage/temp_dir.h"

namespace qv::server::broker::test {

inline ProjectId project_a() {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return ProjectId{types::Uuid(b)};
}

inline Uuid owner_n(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[15] = n;
  return Uuid(b);
}

inline Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline IngressMetadata amqp(std::string exchange = "ex", std::string key = "rk") {
  AmqpIngress a;
  a.exchange = std::move(exchange);
  a.routing_key = std::move(key);
  return a;
}

inline IngressMetadata kafka(std::optional<std::int64_t> create = std::nullopt) {
  KafkaIngress k;
  k.create_time_ms = create;
  return k;
}

template <typename R>
void expect_error(const R& r, types::ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r.has_value()) << "expected: " << message;
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
}

class BrokerFixture : public ::testing::Test {
 protected:
  BrokerFixture() : store(storage::SegmentStore::open(dir / "segments", 1 << 24).value()) {}

  // Writes the messages into one segment (encoded records, or raw AMQP ones
  // when `raw_amqp`) and records them; returns their ids.
  std::vector<MessageId> store_messages(const std::vector<std::pair<IngressMetadata, Bytes>>& messages,
                                        std::int64_t t = 1000, bool raw_amqp = false,
                                        const ProjectId& project = project_a()) {
    std::vector<PendingPayloadRecord> pending;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      pending.push_back({MessageId{state.next_message_id + 1 + i}, &messages[i].first, messages[i].second});
    }
    auto written = raw_amqp ? write_raw_amqp_payload_segment_batch(project, pending, store)
                            : write_payload_segment_batch(project, t, pending, store);
    EXPECT_TRUE(written.has_value()) << written.error().message();
    std::optional<IngressMetadata> shared;
    if (raw_amqp) shared = messages.front().first;
    auto segment = state.allocate_payload_segment_with_shared_ingress(
        written->descriptor, static_cast<std::uint32_t>(messages.size()), shared, std::nullopt);
    EXPECT_TRUE(segment.has_value());
    std::vector<MessageId> ids;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      auto id = allocate_message_in_segment(state, pending[i].id, t, messages[i].first, messages[i].second.size(),
                                            written->checksums[i], *segment, written->locations[i]);
      EXPECT_TRUE(id.has_value()) << id.error().message();
      ids.push_back(*id);
    }
    return ids;
  }

  // A classic queue (or stream queue) of the project with its own stream.
  StreamId make_queue(const std::string& name, QueueKind kind = QueueKind::Classic,
                      const ProjectId& project = project_a()) {
    StreamId stream = state.allocate_stream().value();
    Queue q;
    q.stream = stream;
    q.kind = kind;
    state.queues.make_mut().emplace(ObjectKey{project, name}, q);
    return stream;
  }

  // Appends a ready record of `message` to the stream and accounts its bytes.
  std::uint64_t append(StreamId stream, MessageId message) {
    StreamState* s = state.streams.get_mut(stream);
    StreamReference r;
    r.offset = s->next_offset++;
    r.message = message;
    s->records.push_back(r);
    const StoredPayloadRecord* stored = state.payloads.get(message);
    if (stored != nullptr) {
      s->retained_bytes +=
          BrokerStateMachine::accounted_payload_bytes(state.payload_segments, stored->segment, stored->retained_bytes)
              .value();
    }
    return r.offset;
  }

  std::size_t files_in_store() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "segments")) ++n;
    return n;
  }

  storage::test::TempDir dir;
  storage::SegmentStore store;
  BrokerStateMachine state;
};

}  // namespace qv::server::broker::test
