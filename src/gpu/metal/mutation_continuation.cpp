// The read after a device SET (`SET n.x = n.x + 1 RETURN n.x, n.id * 2`,
// a count, a sum, paging): the properties each row reads as its writes left
// them come from the device's checked intents and the pinned image; a value
// the continuation computes from one of them runs on the device as a value
// program over those reads, and its checked rows are the column. What the
// reference leaves to the host (a value it cannot carry, an overflowing sum
// or row value) is left to the host here too.

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_merge_keys.h"
#include "execution/backend/resident_mutation_program.h"
#include "execution/backend/resident_mutation_stages.h"
#include "execution/backend/resident_quantifier.h"
#include "execution/backend/resident_read_stamps.h"
#include "execution/backend/resident_reference.h"
#include "execution/result/value.h"
#include "gpu/metal/mutation_programs.h"
#include "gpu/metal/prefaulted.h"
#include "gpu/metal/quantifier_programs.h"
#include "types/execution_context.h"
#include "types/first_fault.h"
#include "types/parallel.h"

namespace qv::gpu {
namespace mutation_continuation {

using execution::ResidentDeviceCompletion;
using execution::ResidentEntityBinding;
using execution::ResidentExecutionObligation;
using execution::ResidentQuantifierValue;
using execution::ResultValue;
using execution::node_mutation::ResidentMutationContinuation;
using execution::node_mutation::ResidentMutationPipelineCompletion;
using execution::node_mutation::ResidentMutationProgram;
using execution::node_mutation::ResidentMutationProgramResult;
using execution::node_mutation::ResidentMutationPropertySource;
using execution::node_mutation::ResidentMutationRelationColumn;
using execution::node_mutation::ResidentMutationRowValue;
using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;
using Source = execution::node_mutation::ResidentMutationProjectionSource::Kind;
using Stage = execution::node_mutation::ResidentMutationPostStage::Kind;
using Op = execution::node_mutation::ResidentMutationOperation::Kind;

// Rows a block of a column the continuation builds takes.
constexpr std::uint64_t kColumnBlockRows = 16384;

std::unexpected<types::Error> refused(std::string_view what) {
  return fail(ErrorCode::GpuAdmissionFailure, "Metal mutation continuation does not carry {}", what);
}

std::unexpected<types::Error> to_host(std::string_view what) {
  return fail(ErrorCode::GpuAdmissionFailure, "Metal mutation continuation leaves {} to the host", what);
}

// Runs `fill(k)` for every row k below `n`, in fixed blocks side by side.
// Of several failing rows the earliest's error is returned, as one pass in
// row order meets it; each block first asks whether the run was cancelled.
template <typename Fill>
Result<void> each_row(std::uint64_t n, const types::CancellationToken& cancel, const Fill& fill) {
  const std::uint64_t blocks = (n + kColumnBlockRows - 1) / kColumnBlockRows;
  std::vector<std::optional<types::Error>> errors(blocks);
  types::FirstFault fault;
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t b = range.begin(); b != range.end() && fault.open(b); ++b) {
                          Result<void> done;
                          if (cancel.is_cancelled()) done = fail(execution::backend_cancelled());
                          const std::uint64_t end = std::min(n, (b + 1) * kColumnBlockRows);
                          for (std::uint64_t k = b * kColumnBlockRows; done && k < end; ++k) done = fill(k);
                          if (!done) {
                            errors[b] = std::move(done.error());
                            fault.note(b);
                          }
                        }
                      });
  if (fault.any()) return std::unexpected(std::move(*errors[fault.at()]));
  return {};
}

bool start_node(const ResidentEntityBinding& b) {
  return b.kind == ResidentEntityBinding::Kind::Node && b.node.kind == execution::ResidentNodeBinding::Kind::Start;
}

// The property names the continuation reads, in first-use order; each is a
// start-node property (admission refused every other binding).
std::vector<std::uint16_t> read_names(const ResidentMutationContinuation& c) {
  std::vector<std::uint16_t> out;
  const auto add = [&](const ResidentMutationPropertySource& p) {
    if (std::find(out.begin(), out.end(), p.property_name) == out.end()) out.push_back(p.property_name);
  };
  const auto source = [&](const auto& s) {
    if (s.kind == Source::IntegerProperty || s.kind == Source::PropertyIsNotNull) add(s.property);
  };
  for (const auto& stage : c.stages) {
    for (const auto& col : stage.columns) source(col);
    if (stage.kind == Stage::FilterIntegerModuloEquals || stage.kind == Stage::SumInteger) add(stage.source);
  }
  for (const auto& o : c.outputs) source(o.source);
  for (const auto& v : c.row_values)
    for (const auto& read : v.reads) add(read);
  return out;
}

// A property value as the value programs read it, or none for one they do
// not carry.
std::optional<ResidentQuantifierValue> program_value(const ScalarValue& v) {
  if (auto plain = execution::resident_merge_key_operand(v)) return plain;
  auto decoded = ResultValue::from_property(v);
  if (!decoded) return std::nullopt;
  return execution::quantifier_value_of_item(*decoded);
}

// The value program that computes `rv` over its one read, fed row by row.
Result<execution::ResidentQuantifierProgramRequest> row_value_request(const ResidentMutationProgram& program,
                                                                      const ResidentMutationRowValue& rv,
                                                                      const execution::ResidentReference& image,
                                                                      std::span<const ResultValue> items) {
  execution::ResidentQuantifierParameterListSource source;
  source.parameter = std::string("\0reads", 6);
  source.items = items;
  source.output = 0;
  source.obligation = {
      0x514D5554524F5756ull, execution::ResidentObligationKind::Expression,
      execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 65532)};
  execution::ResidentQuantifierProgram p;
  if (rv.slot_count >= 128) return refused("a row value of this many slots");
  p.slot_count = static_cast<std::uint16_t>(rv.slot_count + 1);
  execution::ResidentQuantifierStage stage;
  stage.kind = execution::ResidentQuantifierStage::Kind::Project;
  stage.bindings.push_back({static_cast<execution::ResidentQuantifierSlot>(rv.slot_count), rv.expression});
  p.stages.push_back(std::move(stage));
  p.outputs.push_back({"value", static_cast<execution::ResidentQuantifierSlot>(rv.slot_count)});
  execution::ResidentQuantifierGeneration generation;
  generation.bookmark = image.bookmark;
  generation.graph_revision = image.graph_revision;
  generation.layout_version = image.layout_version;
  return execution::ResidentQuantifierProgramRequest::build_with_source(
      generation, program.execution, std::move(source), std::move(p), std::max<std::uint64_t>(items.size(), 1),
      std::min<std::uint64_t>(std::max<std::uint64_t>(rv.list_capacity, 1), execution::kQuantifierMaxListItems), 0);
}

Result<void> admit(const ResidentMutationContinuation& c) {
  if (c.value_program || c.segmented_value_program) return refused("values computed over the graph");
  const auto source = [&](const auto& s) -> Result<void> {
    switch (s.kind) {
      case Source::Entity:
        if (!start_node(s.binding)) return refused("another entity than the start node");
        return {};
      case Source::IntegerProperty:
      case Source::PropertyIsNotNull:
        if (!start_node(s.property.binding)) return refused("reads of another entity than the start node");
        return {};
      case Source::AggregateInteger: return {};
      case Source::RowValue:
        if (s.computed >= c.row_values.size()) return refused("a row value it does not hold");
        return {};
      default: return refused("property counts or computed values");
    }
  };
  for (const auto& stage : c.stages) {
    switch (stage.kind) {
      case Stage::Project:
        for (const auto& col : stage.columns) QV_CHECK(source(col));
        break;
      case Stage::FilterIntegerModuloEquals:
      case Stage::SumInteger:
        if (!start_node(stage.source.binding)) return refused("reads of another entity than the start node");
        break;
      case Stage::Skip:
      case Stage::Limit:
      case Stage::CountRows: break;
      case Stage::CountRowValues:
        if (stage.computed >= c.row_values.size()) return refused("a row value it does not hold");
        break;
      default: return refused("this stage");
    }
  }
  for (const auto& o : c.outputs) QV_CHECK(source(o.source));
  for (const auto& rv : c.row_values) {
    // A value of several reads would need them as one item; the host
    // answers it.
    if (rv.reads.size() != 1) return refused("a row value of several reads");
    if (!start_node(rv.reads[0].binding)) return refused("reads of another entity than the start node");
  }
  return {};
}

Result<void> run(const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
                 const execution::ResidentReference& image, const ResidentMutationProgram& program,
                 std::span<const std::uint32_t> rows, const types::CancellationToken& cancel,
                 ResidentMutationProgramResult& out) {
  const auto& c = *program.continuation;
  QV_CHECK(admit(c));
  if (!(image.bookmark == c.expected_bookmark) || image.graph_revision != c.expected_graph_revision ||
      image.layout_version != c.expected_layout_version)
    return fail(ErrorCode::GpuAdmissionFailure,
                "Metal mutation continuation expected a different immutable resident generation");
  const std::uint64_t n = rows.size();
  const std::uint64_t commands = program.commands.size();
  if (out.intents.size() != n * commands)
    return fail(ErrorCode::Internal, "Metal mutation continuation runs over every attempt of the program");

  // The room of each returned row value (a read returned bare, or the
  // reads a value program takes) is sized on tasks of the pool, side by
  // side, while the reads and the read set are gathered: constructing a
  // million cells was the largest part of this thread's own time. A row
  // value waits for its room before it is computed; the tasks end before
  // the rooms are dropped.
  struct Room {
    std::vector<ResidentQuantifierValue> bare;
    std::vector<ResultValue> items;
  };
  const auto is_bare = [](const ResidentMutationRowValue& rv) {
    return rv.expression.kind == execution::ResidentQuantifierExpression::Kind::Slot && rv.expression.slot == 0;
  };
  std::vector<Room> rooms(c.row_values.size());
  types::TaskGroup sizing;
  {
    std::vector<bool> sized(c.row_values.size(), false);
    for (const auto& o : c.outputs) {
      if (o.source.kind != Source::RowValue || sized.at(o.source.computed) || n == 0) continue;
      sized[o.source.computed] = true;
      Room& room = rooms[o.source.computed];
      if (is_bare(c.row_values[o.source.computed])) sizing.run([&room, n] { resize_prefaulted(room.bare, n); });
      else sizing.run([&room, n] { resize_prefaulted(room.items, n); });
    }
  }

  // Each read as the row's writes left it: the last SET of its name on the
  // row (every command is a SET of the start node), else the image. A
  // written value is read where its intent holds it (the intents stay put
  // until the continuation is done), not copied a row at a time and freed.
  const std::vector<std::uint16_t> names = read_names(c);
  std::vector<std::vector<const ScalarValue*>> values(names.size());
  std::vector<std::vector<ScalarValue>> unwritten(names.size());
  static const ScalarValue kAbsent;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint16_t name = names[i];
    std::optional<std::size_t> last;
    for (std::size_t k = 0; k < commands; ++k)
      if (program.commands[k].operation.property_name == name) last = k;
    auto& column = values[i];
    resize_prefaulted(column, n);
    const auto& token = program.property_tokens.at(name);
    auto& own = unwritten[i];
    if (!last && token) resize_prefaulted(own, n);
    QV_CHECK(each_row(n, cancel, [&](std::uint64_t r) -> Result<void> {
      if (last) {
        column[r] = &out.intents[r * commands + *last].action.value;
      } else if (token) {
        own[r] = QV_TRY(image.mutation_property_value(0, rows[r], *token));
        column[r] = &own[r];
      } else {
        column[r] = &kAbsent;
      }
      return {};
    }));
  }
  const auto column_of = [&](const ResidentMutationPropertySource& s) -> Result<std::size_t> {
    const auto at = std::find(names.begin(), names.end(), s.property_name);
    if (at == names.end()) return fail(ErrorCode::Internal, "Metal mutation continuation read disappeared");
    return static_cast<std::size_t>(at - names.begin());
  };
  const auto integer = [&](std::size_t column, std::uint64_t k) -> Result<std::optional<std::int64_t>> {
    const ScalarValue& v = *values[column][k];
    if (v.is_null()) return std::optional<std::int64_t>();
    if (v.kind() != types::ValueKind::Integer)
      return fail(ErrorCode::GpuAdmissionFailure, "Metal mutation continuation admits only integer property values");
    return std::optional<std::int64_t>(v.as_integer());
  };
  const auto receipt = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t outs) {
    out.receipts.push_back({program.execution, o, in, outs, ResidentDeviceCompletion::Metal});
  };

  ResidentMutationPipelineCompletion done;
  done.bookmark = image.bookmark;
  done.graph_revision = image.graph_revision;
  done.layout_version = image.layout_version;
  done.completion = ResidentDeviceCompletion::Metal;
  resize_prefaulted(done.read_set, n);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kColumnBlockRows),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t k = range.begin(); k != range.end(); ++k) done.read_set[k].row = rows[k];
                      });
  // A scan's rows come ascending already.
  if (!std::is_sorted(done.read_set.begin(), done.read_set.end()))
    std::sort(done.read_set.begin(), done.read_set.end());
  done.read_set.erase(std::unique(done.read_set.begin(), done.read_set.end()), done.read_set.end());
  QV_CHECK(execution::stamp_read_dependencies(image, done.read_set));
  receipt(c.read_dependency_obligation, done.read_set.size(), done.read_set.size());

  std::vector<std::uint64_t> list(n);
  for (std::uint64_t k = 0; k < n; ++k) list[k] = k;
  receipt(c.overlay_obligation, n, n);

  // Row value i over every row its projection sees, as the reference
  // computes it: a failure on a row a later page drops still leaves the
  // statement to the host.
  std::vector<std::vector<ResidentQuantifierValue>> row_values(c.row_values.size());
  std::vector<bool> computed(c.row_values.size(), false);
  const auto compute_row_value = [&](std::uint16_t index) -> Result<void> {
    if (computed.at(index)) return {};
    const auto& rv = c.row_values[index];
    const std::size_t column = QV_TRY(column_of(rv.reads[0]));
    auto& got = row_values[index];
    got.clear();
    sizing.wait();
    Room& room = rooms[index];
    if (is_bare(rv)) {
      // The read itself: nothing to compute.
      got = std::move(room.bare);
      if (got.size() != n) {
        got.clear();
        resize_prefaulted(got, n);
      }
      QV_CHECK(each_row(n, cancel, [&](std::uint64_t k) -> Result<void> {
        auto v = program_value(*values[column][k]);
        if (!v) return to_host("a value it cannot carry");
        got[k] = std::move(*v);
        return {};
      }));
    } else if (n > 0) {
      std::vector<ResultValue> items = std::move(room.items);
      if (items.size() != n) {
        items.clear();
        resize_prefaulted(items, n);
      }
      QV_CHECK(each_row(n, cancel, [&](std::uint64_t k) -> Result<void> {
        // A value the programs do not read fails the request's build.
        auto item = ResultValue::from_property(*values[column][k]);
        if (!item) return to_host("a value it cannot carry");
        items[k] = std::move(*item);
        return {};
      }));
      const auto request = row_value_request(program, rv, image, items);
      if (!request) return to_host("a row value the value programs do not take");
      auto column =
          QV_TRY(device_value_column(device, governor, *request, n, cancel, "Metal mutation row value program"));
      if (column.outcome == DeviceValueColumn::Outcome::NotBuilt)
        return to_host("a row value the device does not compute");
      // An overflow or a type error: the host raises it, as it does after
      // the reference's run.
      if (column.outcome == DeviceValueColumn::Outcome::Failed) return to_host("a row value that fails");
      got = std::move(column.values);
    }
    computed[index] = true;
    return {};
  };

  std::optional<std::int64_t> aggregate;
  auto road = execution::node_mutation::mutation_stage_road(
      /*cancelled*/ [&] { return cancel.is_cancelled(); },
      /*column_of*/ column_of,
      /*integer*/ integer,
      /*compute_row_value*/ compute_row_value,
      /*row_value_null*/
      [&](std::uint16_t index, std::uint64_t k) {
        return row_values[index][k].kind == ResidentQuantifierValue::Kind::Null;
      },
      /*overflowing_sum*/ [] { return to_host("an overflowing sum"); },
      /*other*/
      [](const execution::node_mutation::ResidentMutationPostStage&, std::vector<std::uint64_t>&,
         std::optional<std::int64_t>&) -> Result<void> { return refused("this stage"); },
      /*receipt*/ receipt);
  QV_CHECK(execution::node_mutation::run_mutation_stages(c, list, aggregate, road));

  const std::uint64_t count = aggregate ? 1 : list.size();
  std::vector<std::size_t> row_uses(c.row_values.size(), 0);
  for (const auto& o : c.outputs)
    if (o.source.kind == Source::RowValue) ++row_uses[o.source.computed];
  for (const auto& o : c.outputs) {
    ResidentMutationRelationColumn col;
    switch (o.source.kind) {
      case Source::Entity:
        col.kind = ResidentMutationRelationColumn::Kind::Entity;
        col.binding = o.source.binding;
        col.slots.reserve(list.size());
        for (std::uint64_t k : list) col.slots.push_back(rows[k]);
        break;
      case Source::IntegerProperty:
      case Source::PropertyIsNotNull:
        QV_CHECK(execution::node_mutation::fill_property_output(
            col, o.source, list, road,
            [&](std::size_t column, std::uint64_t k) { return values[column][k]->is_null(); }));
        break;
      case Source::AggregateInteger:
        if (!aggregate) return fail(ErrorCode::Internal, "Metal mutation continuation aggregate disappeared");
        col.kind = ResidentMutationRelationColumn::Kind::Integer;
        col.source = o.source;
        col.values.push_back(*aggregate);
        col.validity.push_back(1);
        break;
      case Source::RowValue:
        QV_CHECK(compute_row_value(o.source.computed));
        execution::node_mutation::fill_row_value_output(col, o.source.computed, list, row_values[o.source.computed],
                                                        --row_uses[o.source.computed] == 0);
        break;
      default: return refused("this output");
    }
    done.columns.push_back(std::move(col));
  }
  done.row_count = count;
  receipt(c.final_relation_obligation, count, count);
  out.completion = std::move(done);
  return {};
}

}  // namespace mutation_continuation

types::Result<void> admit_metal_mutation_continuation(
    const execution::node_mutation::ResidentMutationContinuation& continuation) {
  return mutation_continuation::admit(continuation);
}

types::Result<void> run_metal_mutation_continuation(const tensor::MetalDevice& device,
                                                    const execution::DeviceMemoryGovernor& governor,
                                                    const execution::ResidentReference& image,
                                                    const execution::node_mutation::ResidentMutationProgram& program,
                                                    std::span<const std::uint32_t> rows,
                                                    const types::CancellationToken& cancel,
                                                    execution::node_mutation::ResidentMutationProgramResult& out) {
  return mutation_continuation::run(device, governor, image, program, rows, cancel, out);
}

}  // namespace qv::gpu
