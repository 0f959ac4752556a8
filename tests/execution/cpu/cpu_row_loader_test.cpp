#include "execution/cpu/cpu_row_loader.h"

#include <gtest/gtest.h>

#include "execution/row_program_builders.h"
#include "pipeline_fixture.h"

namespace qv::execution::testing::cpu_row_loader_test {
namespace {

using RowLoads = Pipelines;

TEST_F(RowLoads, PropertiesLoadAsTypedColumnsWithExactWidths) {
  const auto resident = backend.resident(p);
  ASSERT_TRUE(resident);
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  auto run = [&](std::uint64_t property, T type, std::optional<std::uint32_t> capacity, Rows rows) {
    ResidentRowPropertyLoad load{start, PropertyId{property}, type, capacity, 0};
    return load_cpu_row_property(*resident, load, rows, cancel);
  };
  // Absent values and never-written properties load as null rows.
  auto ints = run(1, T::Integer, std::nullopt, {3, 0, 1});
  ASSERT_TRUE(ints) << ints.error().message();
  EXPECT_EQ(*ints, int_column({std::nullopt, 5, -2}));
  auto floats = run(3, T::Float, std::nullopt, {2, 1});
  ASSERT_TRUE(floats) << floats.error().message();
  EXPECT_EQ(*floats, float_column({-0.5, std::nullopt}));
  auto nothing = run(9, T::Boolean, std::nullopt, {0, 1});
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(*nothing, bool_column({std::nullopt, std::nullopt}));
  // A string load declares the widest value of exactly its rows.
  auto strings = run(2, T::String, 3, {1, 0});
  ASSERT_TRUE(strings) << strings.error().message();
  EXPECT_EQ(*strings, string_column({"Bob", "bob"}));

  struct Case {
    std::uint64_t property;
    T type;
    std::optional<std::uint32_t> capacity;
    Rows rows;
    ErrorCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {2,
            T::String,
            4,
            {1, 0},
            ErrorCode::GpuAdmissionFailure,
            "resident row string property maximum UTF-8 width does not match the resident dictionary"},
           {2,
            T::String,
            std::nullopt,
            {1},
            ErrorCode::Internal,
            "resident string property load has no maximum UTF-8 width"},
           {1,
            T::Integer,
            8,
            {1},
            ErrorCode::Internal,
            "fixed-width resident property load has a variable-width declaration"},
           {2,
            T::Integer,
            std::nullopt,
            {1},
            ErrorCode::QueryType,
            "resident typed-row property load does not match the canonical property shape"},
           {1,
            T::List,
            0,
            {1},
            ErrorCode::QueryType,
            "resident typed-row property load does not match the canonical property shape"},
       }) {
    SCOPED_TRACE(c.message);
    auto r = run(c.property, c.type, c.capacity, c.rows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  types::CancellationToken cancelled;
  cancelled.cancel();
  ResidentRowPropertyLoad load{start, PropertyId{1}, T::Integer, std::nullopt, 0};
  auto stopped = load_cpu_row_property(*resident, load, {0}, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), ErrorCode::Cancelled);
}

TEST_F(RowLoads, BackendRunsThePipelineThenTheProgram) {
  // Label 1 nodes ordered by property 1 descending (nulls first), plus 10.
  auto r = row_request({load(Code::LoadInteger, T::Integer, 1), int_const(10), op(Code::NumericAdd, T::Integer, 0, 1)},
                       {2}, {ResidentRowSortKey{0, true, true}});
  r.project = p;
  r.pipeline = request();
  r.pipeline.labels = {LabelId{1}};
  const auto resident = backend.resident(p);
  ASSERT_TRUE(resident);
  r.expected_bookmark = resident->bookmark;
  r.expected_graph_revision = resident->graph_revision;
  r.expected_layout_version = resident->layout_version;
  r.manifest = *ResidentRowProgramManifest::build(r.program, r.sort_keys, r.offset, r.limit, r.max_output_rows,
                                                  r.projections, 100);
  auto parts = execute_cpu_row_program(backend, r, cancel);
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->base.start_rows, (Rows{3, 2, 0, 1}));
  EXPECT_EQ(parts->projections[0].column, int_column({std::nullopt, 17, 15, 8}));
  EXPECT_TRUE(ResidentRowProgramResult::validate(*parts, r, BackendKind::Cpu));

  // An image other than the one the program was compiled against is refused.
  r.expected_graph_revision += 1;
  auto stale = execute_cpu_row_program(backend, r, cancel);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(stale.error().message(),
            "resident typed-row program expected a different bookmark, graph revision, or layout version");
}

}  // namespace
}  // namespace qv::execution::testing::cpu_row_loader_test
