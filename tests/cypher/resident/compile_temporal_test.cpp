// HISTORY and WINDOW in the basic resident compiler: the temporal request it
// builds around the node pipeline, and the clauses it leaves to the host.

#include <gtest/gtest.h>

#include "cypher/resident/compile.h"
#include "cypher/planned_statement.h"
#include "graph/store_test_util.h"
#include "graph/temporal/store.h"

namespace qv::cypher::resident::compile_temporal_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::ResidentNodeBinding;
using Kind = ResidentOutput::Kind;

constexpr std::int64_t kHour = 3'600'000'000'000;

class CompileTemporalTest : public ::testing::Test {
 protected:
  CompileTemporalTest() : store(st::declared_store()) {
    // p1 an integer series of L1, p2 a float series of L2, p3 an integer
    // series declared for both L2 and L3.
    using graph::TemporalType;
    const auto declare = [&](std::uint64_t label, std::uint64_t property, TemporalType type) {
      EXPECT_TRUE(temporal.declare(
          graph::TemporalDeclaration{types::EntityKind::Node, label, types::PropertyId(property), type, INT64_MAX}, 0));
    };
    declare(1, 1, TemporalType::Integer);
    declare(2, 2, TemporalType::Float);
    declare(2, 3, TemporalType::Integer);
    declare(3, 3, TemporalType::Integer);
    parameters.emplace("far", execution::ResultValue(types::ScalarValue::zoned_date_time(types::ZonedDateTime{
                                  INT64_MAX / 1'000'000'000 + 1, 0, types::SharedText::copy_of("UTC")})));
    parameters.emplace("at", execution::ResultValue(types::ScalarValue::local_date_time(types::LocalDateTime{2, 5})));
  }

  std::optional<CompiledResidentPlan> compiled(std::string_view text) {
    auto p = test_support::planned(text);
    if (!p) return std::nullopt;
    CompileInputs in;
    in.catalog = &store.catalog();
    in.graph = &store;
    in.temporal_store = &temporal;
    in.parameters = &parameters;
    in.sequence_bound = 42;
    in.row_budget = 100;
    auto out = compile(*p, in);
    EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().message());
    return out ? std::move(*out) : std::nullopt;
  }

  graph::GraphStore store;
  graph::TemporalStore temporal;
  Parameters parameters;
};

TEST_F(CompileTemporalTest, HistoryRequestAroundThePipeline) {
  auto c = compiled("MATCH (n:L1) HISTORY n.p1 FROM 100 TO 101 AS h RETURN n.p1, h, h.time AS t");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->temporal);
  const auto& t = *c->temporal;
  EXPECT_FALSE(t.window);
  EXPECT_EQ(t.target, st::L(1));
  EXPECT_EQ(t.property, st::P(1));
  EXPECT_EQ(t.from, 100);
  EXPECT_EQ(t.to, 101);
  EXPECT_EQ(t.sequence_bound, 42u);
  EXPECT_EQ(t.max_output_rows, 100u);
  EXPECT_EQ(t.binding, ResidentNodeBinding::start());
  EXPECT_EQ(t.pipeline, c->pipeline);
  // The node rows are not cut by the budget: the samples are.
  EXPECT_EQ(c->pipeline.limit, UINT64_MAX);
  EXPECT_EQ(c->pipeline.max_output_rows, UINT64_MAX);
  ASSERT_EQ(c->outputs.size(), 3u);
  EXPECT_EQ(c->outputs[1].kind, Kind::Sample);
  EXPECT_EQ(c->outputs[2].kind, Kind::SampleTime);
  EXPECT_EQ(c->outputs[2].name, "t");
}

TEST_F(CompileTemporalTest, EndTargetSamplesTheLastHopsEndNode) {
  // The first hop ends on L2, where p1 has no series; the sampled node is
  // the last hop's end, an L1 node.
  auto c = compiled("MATCH (a)-[:T1]->(m:L2)-[:T1]->(b:L1) HISTORY b.p1 FROM 0 TO 10 AS h RETURN b, h.value");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->temporal);
  EXPECT_EQ(c->temporal->target, st::L(1));
  EXPECT_EQ(c->temporal->binding, ResidentNodeBinding::end());
  // And the other way round: the first hop's L1 must not stand for an end
  // node of L2.
  EXPECT_FALSE(compiled("MATCH (a)-[:T1]->(m:L1)-[:T1]->(b:L2) HISTORY b.p1 FROM 0 TO 10 AS h RETURN h"));
}

TEST_F(CompileTemporalTest, Windows) {
  struct Case {
    const char* window;
    std::int64_t width, every, origin;
  };
  for (const Case& k : {
           Case{"HOPPING duration('PT1H') EVERY duration('PT30M') ON h.time", kHour, kHour / 2, 0},
           Case{"TUMBLING duration('PT1H') ON h.TIME ALIGN TO 7", kHour, kHour, 7},
           Case{"HOPPING 3600000000000 EVERY duration('PT1H') ON h.time ALIGN TO $at TIME ZONE 'Europe/Paris'", kHour,
                kHour, 2'000'000'005},
       }) {
    const std::string text =
        fmt::format("MATCH (n:L1) HISTORY n.p1 FROM 0 TO {} AS h WINDOW {} AS w RETURN w, h", 3 * kHour, k.window);
    auto c = compiled(text);
    ASSERT_TRUE(c && c->temporal && c->temporal->window) << text;
    EXPECT_EQ(*c->temporal->window, (execution::ResidentFixedWindow{k.width, k.every, k.origin})) << text;
    EXPECT_EQ(c->outputs[0].kind, Kind::Window);
  }
}

TEST_F(CompileTemporalTest, ClausesLeftToTheHost) {
  const std::string history = "MATCH (n:L1) HISTORY n.p1 FROM 0 TO 100 AS h ";
  for (const std::string& text : {
           // the host's errors, which it raises only when a row reaches them
           std::string("MATCH (n:L1) HISTORY n.p1 FROM 100 TO 100 AS h RETURN h"),
           std::string("MATCH (n:L1) HISTORY n.p1 FROM 0 TO $far AS h RETURN h"),
           history + "WINDOW HOPPING 10 EVERY 20 ON h.time AS w RETURN w",
           history + "WINDOW TUMBLING 0 ON h.time AS w RETURN w",
           history + "WINDOW TUMBLING duration('P1M') ON h.time AS w RETURN w",
           history + "WINDOW TUMBLING duration('nonsense') ON h.time AS w RETURN w",
           history + "WINDOW TUMBLING 10 ON h.time TIME ZONE 'Nowhere/City' AS w RETURN w",
           // more buckets than a window may have
           std::string("MATCH (n:L1) HISTORY n.p1 FROM 0 TO 9223372036854775807 AS h WINDOW TUMBLING 1 ON h.time AS w "
                       "RETURN w"),
           // no single integer series for the target
           std::string("MATCH (n:L2) HISTORY n.p2 FROM 0 TO 100 AS h RETURN h"),
           std::string("MATCH (n:L2) HISTORY n.p3 FROM 0 TO 100 AS h RETURN h"),
           std::string("MATCH (n) HISTORY n.p1 FROM 0 TO 100 AS h RETURN h"),
           std::string("MATCH (a:L1)-->(m:L1)-->(b:L1) HISTORY m.p1 FROM 0 TO 100 AS h RETURN h"),
           std::string("OPTIONAL MATCH (n:L1) HISTORY n.p1 FROM 0 TO 100 AS h RETURN h"),
           std::string("MATCH (n:L1) HISTORY n.p1 FROM 0 TO n.p1 AS h RETURN h"),
           // what the host does differently
           history + "WINDOW TUMBLING 10 ON h.time EMIT EMPTY AS w RETURN w",
           history + "WINDOW TUMBLING 10 ON n.p1 AS w RETURN w",
           history + "WHERE h.value > 1 RETURN h",
           history + "RETURN h ORDER BY h.time",
           history + "RETURN h LIMIT 1",
           history + "RETURN count(h)",
           history + "RETURN n.p1 IS NULL, h",
           history + "RETURN h.TIME",
       }) {
    EXPECT_FALSE(compiled(text)) << text;
  }
}

}  // namespace
}  // namespace qv::cypher::resident::compile_temporal_test
