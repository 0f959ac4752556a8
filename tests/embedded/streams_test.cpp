// The stream calls' own arithmetic: the append estimate and the measure of a
// fetched record.

#include <gtest/gtest.h>

#include "embedded/streams.h"

namespace qv::embedded::streams_test {
namespace {

namespace bk = server::broker;

TEST(StreamAppendEstimate, CountsRecordKeyValueAndHeaderBytes) {
  std::vector<StreamRecord> records(1);
  records[0].value = Bytes(1048512);
  EXPECT_EQ(stream_append_estimate(records), 1048576u);  // exactly a 1 MiB budget
  records[0].key = Bytes(3);
  records[0].headers["ab"] = Bytes(5);
  EXPECT_EQ(stream_append_estimate(records), 1048576u + 3 + 16 + 2 + 5);
  records.push_back({});  // an empty record still counts 64
  EXPECT_EQ(stream_append_estimate(records), 1048576u + 26 + 64);
}

TEST(StreamRecordMeasure, RendersCompactJson) {
  bk::PayloadRecord r;
  r.id = types::MessageId{7};
  r.resolved_time_ms = 1000;
  r.ingress = bk::KafkaIngress{};
  const std::uint8_t bytes[] = {1, 2, 3};
  r.payload = types::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes));
  std::string out;
  render_stream_record(7, r, out);
  EXPECT_EQ(out.size(), 226u);
  EXPECT_EQ(out.substr(0, 61), R"([7,{"id":7,"resolved_time_ms":1000,"ingress":{"kind":"kafka",)");

  bk::AmqpIngress a;
  a.exchange = "e\"x";
  a.routing_key = "k\n";
  a.headers["h"] = {9};
  a.death_count = 2;
  // A record of its own rather than reassigning the variant: GCC's -O1
  // sanitizer build misreads the reassigned alternative as uninitialised.
  bk::PayloadRecord amqp;
  amqp.id = r.id;
  amqp.payload = r.payload;
  amqp.resolved_time_ms = -1;
  amqp.ingress.emplace<bk::AmqpIngress>(std::move(a));
  out.clear();
  render_stream_record(0, amqp, out);
  EXPECT_NE(out.find(R"("resolved_time_ms":-1,"ingress":{"kind":"amqp","exchange":"e\"x","routing_key":"k\n",)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("properties":{},"headers":{"h":[9]},"death_count":2})"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::embedded::streams_test
