// Payload release, reclamation, byte accounting, the segment audit and the
// snapshot hooks.

#include <gtest/gtest.h>

#include "server/broker/payload_segments.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;

class PayloadRelease : public BrokerFixture {
 protected:
  // `n` message entries in segment 1 without a file, for table arithmetic.
  void fill_table(std::uint64_t n) {
    storage::SegmentDescriptor d;
    d.family = storage::SegmentFamily::BrokerPayload;
    d.project_id = project_a();
    d.bytes = UINT64_MAX;
    ASSERT_EQ(
        state.allocate_payload_segment_with_shared_ingress(d, static_cast<std::uint32_t>(n), std::nullopt, std::nullopt)
            .value(),
        1u);
    const IngressMetadata ingress = amqp();
    for (std::uint64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(
          allocate_message_in_segment(state, MessageId{state.next_message_id + 1}, 0, ingress, 1, {}, 1, {i * 40, 40})
              .has_value());
    }
  }
};

TEST_F(PayloadRelease, UnknownAndReleasedIdsChangeNothing) {
  fill_table(10);
  for (std::uint64_t id : {0ull, 11ull, 1000ull}) ASSERT_TRUE(state.remove_payload(MessageId{id}).has_value());
  EXPECT_EQ(state.payloads.count, 10u);
  ASSERT_TRUE(state.remove_payload(MessageId{5}).has_value());
  ASSERT_TRUE(state.remove_payload(MessageId{5}).has_value());
  EXPECT_EQ(state.payloads.count, 9u);
  EXPECT_EQ(state.payload_segments.get(1)->live_records, 9u);
  EXPECT_EQ(state.payloads.base, MessageId{1});
}

TEST_F(PayloadRelease, LastMessageEmptiesTheTableAndTheSegment) {
  fill_table(10);
  for (std::uint64_t id = 10; id >= 1; --id) ASSERT_TRUE(state.remove_payload(MessageId{id}).has_value());
  EXPECT_EQ(state.payloads.count, 0u);
  EXPECT_EQ(state.payloads.len(), 0u);
  EXPECT_EQ(state.payloads.base, MessageId{11});
  EXPECT_EQ(state.payload_segments.len(), 0u);
  EXPECT_TRUE(state.payload_segment_descriptors().empty());
}

TEST_F(PayloadRelease, FrontCompactionDropsWholeLeaves) {
  fill_table(50'000);
  // Release 1 .. 40,192 in reverse so that only the last one lets the front go.
  for (std::uint64_t id = 40'192; id >= 1; --id) ASSERT_TRUE(state.remove_payload(MessageId{id}).has_value());
  EXPECT_EQ(state.payloads.len(), 50'000u - 40'192u);
  EXPECT_EQ(state.payloads.base, MessageId{40'193});
  ASSERT_NE(state.payloads.get(MessageId{40'193}), nullptr);
  EXPECT_EQ(state.payloads.get(MessageId{50'000})->id, MessageId{50'000});
  EXPECT_EQ(state.payloads.get(MessageId{40'192}), nullptr);
}

TEST_F(PayloadRelease, ReleaseErrors) {
  fill_table(2);
  state.payload_segments.get_mut(1)->live_records = 0;
  expect_error(state.remove_payload(MessageId{1}), ErrorCode::Internal, "broker payload segment live count underflow");
  state.payload_segments.remove(1);
  expect_error(state.remove_payload(MessageId{2}), ErrorCode::Internal, "broker payload segment is missing");
}

TEST_F(PayloadRelease, AccountedBytes) {
  storage::SegmentDescriptor d;
  d.family = storage::SegmentFamily::BrokerPayload;
  d.project_id = project_a();
  AmqpIngress a;
  a.exchange = "ab";
  a.routing_key = "cd";
  a.headers = {{"h", bytes_of("xyz")}};
  auto id = state.allocate_payload_segment_with_shared_ingress(d, 1, IngressMetadata(a), std::nullopt).value();
  EXPECT_EQ(state.payload_segments.get(id)->shared_ingress_bytes, 88u);
  state.payload_segments.get_mut(id)->shared_ingress_bytes = 0;  // derived from the envelope again
  EXPECT_EQ(BrokerStateMachine::accounted_payload_bytes(state.payload_segments, id, 12).value(), 100u);
  expect_error(BrokerStateMachine::accounted_payload_bytes(state.payload_segments, id, UINT64_MAX - 10),
               ErrorCode::Internal, "broker accounted byte length overflow");
  expect_error(BrokerStateMachine::accounted_payload_bytes(state.payload_segments, 99, 1), ErrorCode::CorruptStorage,
               "broker payload segment table is incomplete");
  a.exchange = std::string(1, 'x');
  a.headers = {{"h", Bytes(16, 0)}};
  IngressMetadata huge = a;
  EXPECT_EQ(ingress_accounted_bytes(&huge), 64u + 1 + 2 + 16 + 1 + 16);
}

TEST_F(PayloadRelease, ReclaimKeepsWhatTheProjectStillRefersTo) {
  auto ids = store_messages({{amqp(), bytes_of("a")}, {amqp(), bytes_of("b")}, {amqp(), bytes_of("c")}});
  StreamId q1 = make_queue("q1");
  StreamId q2 = make_queue("q2");
  append(q1, ids[0]);
  append(q2, ids[0]);
  append(q1, ids[1]);
  ASSERT_TRUE(state.reclaim_payload_candidates(project_a(), {}).has_value());
  // ids[0] still referred to by both queues, ids[1] by q1; ids[2] by nothing.
  ASSERT_TRUE(state.reclaim_payload_candidates(project_a(), {ids[0], ids[1], ids[2]}).has_value());
  EXPECT_EQ(state.payloads.count, 2u);
  EXPECT_EQ(state.payloads.get(ids[2]), nullptr);
  // Trimmed records no longer count.
  state.streams.get_mut(q1)->records.head = 2;
  state.streams.get_mut(q1)->base_offset = 2;
  ASSERT_TRUE(state.reclaim_payload_candidates(project_a(), {ids[0], ids[1]}).has_value());
  EXPECT_NE(state.payloads.get(ids[0]), nullptr);  // q2 still holds it
  EXPECT_EQ(state.payloads.get(ids[1]), nullptr);
}

TEST_F(PayloadRelease, AuditAndHooks) {
  EXPECT_TRUE(state.validate_payload_segments(store).has_value());
  EXPECT_FALSE(state.newest_payload_segment_after(MessageId{0}).has_value());
  auto first = store_messages({{amqp(), bytes_of("a")}, {kafka(1), bytes_of("bb")}});
  auto second = store_messages({{amqp(), bytes_of("c")}});
  ASSERT_TRUE(state.validate_payload_segments(store).has_value());
  auto listed = state.payload_segment_descriptors();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_LT(listed[0], listed[1]);
  EXPECT_EQ(state.newest_payload_segment_after(first[1]), state.payload_segments.get(2)->descriptor);
  EXPECT_FALSE(state.newest_payload_segment_after(second[0]).has_value());

  // A table entry with the same descriptor as another is listed once.
  BrokerPayloadSegment copy = *state.payload_segments.get(2);
  copy.id = 3;
  state.payload_segments.insert(3, copy);
  EXPECT_EQ(state.payload_segment_descriptors().size(), 2u);
  state.payload_segments.remove(3);

  BrokerStateMachine saved = state;
  state.payload_segments.get_mut(1)->live_records = 3;
  expect_error(state.validate_payload_segments(store), ErrorCode::CorruptStorage,
               "broker payload segment live count differs from canonical messages");
  state = saved;
  state.payloads.get_mut(first[0])->id = MessageId{9};
  expect_error(state.validate_payload_segments(store), ErrorCode::CorruptStorage,
               "broker payload reference is invalid");
  state = saved;
  // Same offset, different size: overlap; touching records pass.
  StoredPayloadRecord* b = state.payloads.get_mut(first[1]);
  b->location.offset = state.payloads.get(first[0])->location.offset;
  expect_error(state.validate_payload_segments(store), ErrorCode::CorruptStorage,
               "broker payload record extents overlap");
  state = saved;
  state.payloads.get_mut(first[1])->location.offset -= 1;
  expect_error(state.validate_payload_segments(store), ErrorCode::CorruptStorage,
               "broker payload record extents overlap");
  state = saved;
  state.payload_segments.remove(2);
  expect_error(state.validate_payload_segments(store), ErrorCode::CorruptStorage,
               "broker payload segment table is incomplete");
  state = saved;
  std::filesystem::remove(store.path_for(state.payload_segments.get(1)->descriptor).value());
  EXPECT_FALSE(state.validate_payload_segments(store).has_value());
  // Removing the newest message hides its segment.
  state = saved;
  ASSERT_TRUE(state.remove_payload(second[0]).has_value());
  EXPECT_FALSE(state.newest_payload_segment_after(first[1]).has_value());
}

}  // namespace
}  // namespace qv::server::broker::test
