// The scalar value family on the backend: the compiled program runs, its
// answer is proved to belong to the request and the backend, and its output
// cells become the statement's one row.

#include <bit>
#include <utility>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/scalar_values.h"
#include "cypher/view/graph_read_view.h"
#include "cypher/view/render_view.h"
#include "execution/row/binding.h"
#include "execution/row/render.h"
#include "execution/row/row.h"
#include "types/document.h"

namespace qv::cypher::resident {
namespace {

using execution::ResultValue;
using types::ErrorCode;
using types::fail;
using Attempt = types::Result<std::optional<ResidentReadOutput>>;

types::Result<std::string_view> decoded_text(
    const execution::ResidentScalarProgramResult& r, const execution::ResidentScalarCell& c,
    const std::map<std::uint64_t, std::shared_ptr<const std::string>>& strings) {
  const std::uint64_t identity = c.payload;
  const std::uint64_t offsets = r.string_offsets.size();
  if (identity == 0 || identity - 1 >= offsets) {
    return fail(ErrorCode::CorruptStorage, "resident scalar program returned an unknown string identifier");
  }
  if (identity == offsets) {
    return fail(ErrorCode::CorruptStorage, "resident scalar program string slot has no terminal offset");
  }
  const std::uint64_t start = r.string_offsets[identity - 1];
  if (start + c.auxiliary > r.string_offsets[identity] || start + c.auxiliary > r.string_bytes.size()) {
    return fail(ErrorCode::CorruptStorage, "resident scalar program returned a malformed string cell");
  }
  const std::string_view text(reinterpret_cast<const char*>(r.string_bytes.data()) + start, c.auxiliary);
  if (!types::document::is_valid_utf8(text))
    return fail(ErrorCode::CorruptStorage, "resident scalar program returned invalid UTF-8");
  if (auto it = strings.find(identity); it != strings.end() && *it->second != text) {
    return fail(ErrorCode::CorruptStorage, "resident scalar program changed an immutable input string");
  }
  return text;
}

}  // namespace

types::Result<ResultValue> decode_resident_scalar_cell(
    const execution::ResidentScalarProgramResult& r, std::uint16_t cell,
    const std::map<std::uint64_t, std::shared_ptr<const std::string>>& strings,
    const std::map<std::uint16_t, std::string>* property_keys, std::size_t depth) {
  if (depth > execution::kScalarProgramMaxDepth) {
    return fail(ErrorCode::CorruptStorage, "resident scalar program exceeded its nested result bound");
  }
  if (cell >= r.cells.size()) {
    return fail(ErrorCode::CorruptStorage, "resident scalar program output references an undefined cell");
  }
  const execution::ResidentScalarCell& c = r.cells[cell];
  switch (c.tag) {
    case execution::kScalarTagNull: return ResultValue();
    case execution::kScalarTagBoolean: return ResultValue(types::ScalarValue::boolean(c.payload != 0));
    case execution::kScalarTagInteger:
      return ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(c.payload)));
    case execution::kScalarTagFloat: return ResultValue(types::ScalarValue::float_(std::bit_cast<double>(c.payload)));
    case execution::kScalarTagString: {
      const std::string_view text = QV_TRY(decoded_text(r, c, strings));
      return ResultValue(types::ScalarValue::string(text));
    }
    case execution::kScalarTagList: {
      if (c.payload > UINT64_MAX - c.auxiliary) {
        return fail(ErrorCode::CorruptStorage, "resident scalar program list range overflowed");
      }
      if (c.payload + c.auxiliary > r.list_entries.size()) {
        return fail(ErrorCode::CorruptStorage, "resident scalar program list extends outside its child pool");
      }
      ResultValue::List list;
      list.reserve(c.auxiliary);
      for (std::uint64_t k = 0; k < c.auxiliary; ++k) {
        list.push_back(QV_TRY(
            decode_resident_scalar_cell(r, r.list_entries[c.payload + k].cell, strings, property_keys, depth + 1)));
      }
      return ResultValue(std::move(list));
    }
    case execution::kScalarTagMap: {
      if (c.payload > UINT64_MAX - c.auxiliary) {
        return fail(ErrorCode::CorruptStorage, "resident scalar program map range overflowed");
      }
      if (c.payload + c.auxiliary > r.map_entries.size()) {
        return fail(ErrorCode::CorruptStorage, "resident scalar program map extends outside its entry pool");
      }
      ResultValue::Map map;
      for (std::uint64_t k = 0; k < c.auxiliary; ++k) {
        const auto& e = r.map_entries[c.payload + k];
        const auto key = property_keys ? property_keys->find(e.key) : decltype(property_keys->end()){};
        if (!property_keys || key == property_keys->end()) {
          return fail(ErrorCode::CorruptStorage, "resident scalar program returned an unknown map key identifier");
        }
        auto value = QV_TRY(decode_resident_scalar_cell(r, e.value, strings, property_keys, depth + 1));
        if (map.find(key->second)) {
          return fail(ErrorCode::CorruptStorage, "resident scalar program returned duplicate map keys");
        }
        map.insert(key->second, std::move(value));
      }
      return ResultValue(std::move(map));
    }
    default:
      // A tag no cell kind has is a broken answer, never some value.
      return fail(ErrorCode::CorruptStorage, "resident scalar program returned an invalid scalar tag");
  }
}

namespace {

// A parameter this large is compared on every run and kept as long as the
// plan: past it the program is compiled afresh each run instead.
constexpr std::size_t kMemoParameterValues = 1024;

// What one compilation of a plan produced, kept in the plan's route memo:
// the projections and parameter values it was compiled from, and the
// prepared program, or none when the plan has no program form.
struct ScalarValueMemo {
  struct Program {
    std::vector<std::string> columns;
    execution::PreparedScalarProgram prepared;
    std::map<std::uint64_t, std::shared_ptr<const std::string>> strings;
    std::map<std::uint16_t, std::string> property_keys;
  };
  std::vector<op::Project> projections;
  std::vector<std::pair<std::string, std::optional<ResultValue>>> parameters;
  std::optional<Program> program;
  // The plan object the memo was made from: its projections are the kept
  // ones without comparing them.
  std::uint64_t plan_identity = 0;
};

bool projections_fit(const ScalarValueMemo& memo, const PhysicalPlan& plan) {
  if (memo.plan_identity == plan.identity.value()) return true;
  std::size_t k = 0;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    const auto* project = o.get<op::Project>();
    if (!project || k == memo.projections.size()) return false;
    const auto& kept = memo.projections[k++];
    if (kept.extends_scope != project->extends_scope || !(kept.projection == project->projection)) return false;
  }
  return k == memo.projections.size();
}

bool memo_fits(const ScalarValueMemo& memo, const PhysicalPlan& plan, const Parameters& parameters) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return false;
  if (!projections_fit(memo, plan)) return false;
  for (const auto& [name, value] : memo.parameters) {
    auto it = parameters.find(name);
    if ((it == parameters.end()) != !value) return false;
    if (value && !identical_values(*value, it->second)) return false;
  }
  return true;
}

// The memo of a plan that consists of projections alone, or none when a
// parameter is too large to keep.
std::optional<ScalarValueMemo> memo_for(const PhysicalPlan& plan, const Parameters& parameters,
                                        const std::set<std::string>& read) {
  ScalarValueMemo memo;
  memo.plan_identity = plan.identity.value();
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return std::nullopt;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    const auto* project = o.get<op::Project>();
    if (!project) return std::nullopt;
    memo.projections.push_back(*project);
  }
  for (const auto& name : read) {
    auto it = parameters.find(name);
    if (it == parameters.end()) {
      memo.parameters.emplace_back(name, std::nullopt);
      continue;
    }
    if (value_count_up_to(it->second, kMemoParameterValues) > kMemoParameterValues) return std::nullopt;
    memo.parameters.emplace_back(name, it->second);
  }
  return memo;
}

types::Result<std::shared_ptr<const ScalarValueMemo>> compiled_program(const PhysicalPlan& plan,
                                                                       const Parameters& parameters) {
  if (plan.route_memo) {
    auto kept = std::static_pointer_cast<const ScalarValueMemo>(load_route_memo(plan, ResidentFamily::ScalarValues));
    if (kept && memo_fits(*kept, plan, parameters)) return kept;
  }
  std::set<std::string> read;
  auto compiling = compile_literal_values(plan, parameters, &read);
  // A program past a device bound (registers, arenas, the structural stack,
  // the address space) is the host's to answer, as a refused run is.
  if (!compiling && compiling.error().code() != ErrorCode::GpuAdmissionFailure) {
    return std::unexpected(std::move(compiling).error());
  }
  std::optional<ScalarValueMemo> memo = memo_for(plan, parameters, read);
  auto made = std::make_shared<ScalarValueMemo>(memo ? std::move(*memo) : ScalarValueMemo{});
  if (compiling && *compiling) {
    auto& compiled = **compiling;
    auto prepared = execution::PreparedScalarProgram::prepare(std::move(compiled.request));
    if (!prepared && prepared.error().code() != ErrorCode::GpuAdmissionFailure) {
      return std::unexpected(std::move(prepared).error());
    }
    if (prepared) {
      made->program = ScalarValueMemo::Program{std::move(compiled.columns), std::move(*prepared),
                                               std::move(compiled.strings), std::move(compiled.property_keys)};
    }
  }
  if (memo) store_route_memo(plan, ResidentFamily::ScalarValues, made);
  return std::shared_ptr<const ScalarValueMemo>(std::move(made));
}

}  // namespace

Attempt run_scalar_value_plan(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  if (!in.backend->supports_native_scalar_program()) return decline(DeclineReason::BackendLacksCapability);
  const auto memo = QV_TRY(compiled_program(plan, *in.parameters));
  if (!memo->program) return decline();
  const ScalarValueMemo::Program& compiled = *memo->program;
  QV_CHECK(types::check_execution(*in.execution));
  // The host fails a budget of no rows with its own error.
  if (in.row_budget == 0) return decline(DeclineReason::Budget);
  auto ran = in.backend->execute_scalar_program(compiled.prepared, in.execution->cancellation);
  if (!ran) {
    // A backend that cannot take the program leaves it to the host, and so
    // does a Cypher error the program reached: the host reports its own.
    const auto code = ran.error().code();
    if (code == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
    if (code == ErrorCode::QueryType) return decline(DeclineReason::HostAnswerDiffers);
    return std::unexpected(std::move(ran).error());
  }
  const execution::ResidentScalarProgramResult& result = *ran;
  const std::uint8_t backend = result.receipt.completion == execution::ResidentDeviceCompletion::CpuReference ? 0 : 1;
  QV_CHECK(compiled.prepared.validate_for_publication(result, backend));
  if (result.outputs.size() != compiled.columns.size()) {
    return fail(ErrorCode::CorruptStorage, "resident scalar program returned the wrong final column count");
  }
  // One row: column k's one value is the k-th.
  std::vector<ResultValue> values;
  values.reserve(result.outputs.size());
  for (std::size_t k = 0; k < result.outputs.size(); ++k) {
    values.push_back(
        QV_TRY(decode_resident_scalar_cell(result, result.outputs[k], compiled.strings, &compiled.property_keys, 0)));
  }
  auto out = QV_TRY(
      publish_resident_columns(plan, in, sink, std::move(values), 1, compiled.columns, ResidentFamily::ScalarValues));
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident
