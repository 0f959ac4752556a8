#include "execution/cpu/cpu_quantifier.h"

#include "execution/backend/resident_quantifier_eval.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "execution/cpu/cpu_quantifier_block.h"
#include "execution/backend/resident_reference.h"
#include "execution/result/value.h"
#include "types/float_bits.h"
#include "types/range_blocks.h"

namespace qv::execution {

using types::ErrorCode;
using Value = ResidentQuantifierValue;
using VKind = ResidentQuantifierValue::Kind;
using Expr = ResidentQuantifierExpression;
using EKind = ResidentQuantifierExpression::Kind;
using Row = ResidentQuantifierRow;

namespace {

std::unexpected<types::Error> query_type(std::string_view message) {
  return types::fail(ErrorCode::QueryType, "{}", message);
}

// The shared expression evaluator, bound to one run's budget and token.
class Evaluator {
 public:
  Evaluator(std::uint64_t list_capacity, const types::CancellationToken& cancel)
      : list_capacity_(list_capacity), cancel_(cancel) {}
  types::Result<Value> eval(const Expr& e, Row& row) {
    return resident_quantifier_evaluate(e, row, list_capacity_, cancel_);
  }

 private:
  std::uint64_t list_capacity_;
  const types::CancellationToken& cancel_;
};

std::uint64_t value_nodes(const Value& v) {
  std::uint64_t n = 1;
  for (const auto& i : v.items) n += value_nodes(i);
  for (const auto& e : v.entries) n += value_nodes(e.value);
  return n;
}

// The record order of values, for the groups' order.
int record_compare(const Value& a, const Value& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (a.kind) {
    case VKind::Null: return 0;
    case VKind::Boolean: return three(a.boolean, b.boolean);
    case VKind::Integer: return three(a.integer, b.integer);
    case VKind::Float: return three(a.float_bits, b.float_bits);
    case VKind::String: return three(std::string_view(a.text), std::string_view(b.text));
    case VKind::List:
      for (std::size_t i = 0; i < std::min(a.items.size(), b.items.size()); ++i) {
        if (const int c = record_compare(a.items[i], b.items[i]); c != 0) return c;
      }
      return three(a.items.size(), b.items.size());
    case VKind::Map:
      for (std::size_t i = 0; i < std::min(a.entries.size(), b.entries.size()); ++i) {
        if (const int c = three(std::string_view(a.entries[i].key), std::string_view(b.entries[i].key)); c != 0)
          return c;
        if (const int c = record_compare(a.entries[i].value, b.entries[i].value); c != 0) return c;
      }
      return three(a.entries.size(), b.entries.size());
  }
  return 0;
}

types::Result<std::vector<Row>> group_count(const ResidentQuantifierStage& stage, std::vector<Row>& rows,
                                            Evaluator& eval, std::uint16_t slot_count) {
  struct Group {
    std::vector<Value> key;
    std::uint64_t count = 0;
  };
  std::vector<Group> groups;
  for (auto& row : rows) {
    std::vector<Value> key;
    for (const auto& g : stage.bindings) key.push_back(QV_TRY(eval.eval(g.expression, row)));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{std::move(key), 0});
    ++it->count;
  }
  if (rows.empty() && stage.bindings.empty()) groups.push_back({});
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
                                        [](const Value& x, const Value& y) { return record_compare(x, y) < 0; });
  });
  std::vector<Row> out;
  for (auto& g : groups) {
    Row row(slot_count);
    for (std::size_t i = 0; i < g.key.size(); ++i) row[stage.bindings[i].output] = std::move(g.key[i]);
    if (g.count > static_cast<std::uint64_t>(INT64_MAX)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident quantifier count(*) exceeds i64");
    }
    for (const auto c : stage.count_outputs) row[c] = Value::of_integer(static_cast<std::int64_t>(g.count));
    out.push_back(std::move(row));
  }
  return out;
}

// The program's outputs of one final row appended to `out`.
types::Result<void> publish_row(const ResidentQuantifierProgramRequest& request, Row& row,
                                ResidentQuantifierRows& out) {
  for (const auto& o : request.program.outputs) {
    if (!row[o.source])
      return types::fail(ErrorCode::CorruptStorage, "resident quantifier final output slot is absent");
    if (value_nodes(*row[o.source]) > request.max_list_items) {
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         "resident quantifier output exceeds its admitted value capacity");
    }
  }
  auto cells = out.append();
  for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = std::move(*row[request.program.outputs[c].source]);
  return {};
}

// An item of a parameter list the request's validation admitted.
types::Result<Value> item_value(const ResultValue& item) {
  auto v = quantifier_value_of_item(item, kQuantifierMaxListItems);
  if (!v) return types::fail(ErrorCode::CorruptStorage, "resident quantifier parameter list item is unreadable");
  return std::move(*v);
}

// The same into an empty slot, a scalar made in place.
types::Result<void> seed_item(std::optional<Value>& slot, const ResultValue& item) {
  if (const auto* s = item.as_scalar()) {
    switch (s->kind()) {
      case types::ValueKind::Null: slot.emplace(); return {};
      case types::ValueKind::Boolean: {
        Value& v = slot.emplace();
        v.kind = VKind::Boolean;
        v.boolean = s->as_boolean();
        return {};
      }
      case types::ValueKind::Integer: {
        Value& v = slot.emplace();
        v.kind = VKind::Integer;
        v.integer = s->as_integer();
        return {};
      }
      case types::ValueKind::Float: {
        Value& v = slot.emplace();
        v.kind = VKind::Float;
        v.float_bits = std::bit_cast<std::uint64_t>(s->as_float());
        return {};
      }
      default: break;
    }
  }
  slot = QV_TRY(item_value(item));
  return {};
}

// A request its caller validated, stage by stage over the whole relation.
types::Result<ResidentQuantifierProgramResult> run_staged(const ResidentQuantifierProgramRequest& request,
                                                          const types::CancellationToken& cancel) {
  const auto obligations = ResidentQuantifierProgramRequest::obligations(request);
  const std::uint16_t slots = request.program.slot_count;
  std::vector<ResidentExecutionReceipt> receipts;
  auto receipt = [&](std::size_t k, std::uint64_t in, std::uint64_t out) {
    receipts.push_back({request.execution, obligations[k], in, out, ResidentDeviceCompletion::CpuReference});
  };
  std::vector<Row> rows;
  if (const auto* range = std::get_if<ResidentQuantifierRangeSource>(&request.source)) {
    const auto& r = range->request;
    if (!r.integer_operands[0] || !r.integer_operands[1] || !r.integer_operands[2]) {
      return types::fail(ErrorCode::QueryType, "InvalidArgumentType: range requires INTEGER arguments");
    }
    const std::uint64_t n = QV_TRY(r.value_count());
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      Row row(slots);
      row[range->output] = Value::of_integer(
          static_cast<std::int64_t>(static_cast<std::uint64_t>(r.start) + i * static_cast<std::uint64_t>(r.step)));
      rows.push_back(std::move(row));
    }
    receipt(0, 1, rows.size());
  } else if (const auto* list = std::get_if<ResidentQuantifierParameterListSource>(&request.source)) {
    rows.reserve(list->items.size());
    for (std::size_t i = 0; i < list->items.size(); ++i) {
      if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      Row row(slots);
      row[list->output] = QV_TRY(item_value(list->items[i]));
      rows.push_back(std::move(row));
    }
    receipt(0, 1, rows.size());
  } else {
    rows.emplace_back(slots);
  }
  const std::size_t first_stage = receipts.size();
  Evaluator eval(request.max_list_items, cancel);
  for (std::size_t s = 0; s < request.program.stages.size(); ++s) {
    if (cancel.is_cancelled()) return types::fail(backend_cancelled());
    const auto& stage = request.program.stages[s];
    const std::uint64_t before = rows.size();
    std::vector<Row> next;
    switch (stage.kind) {
      case ResidentQuantifierStage::Kind::Project:
        next.reserve(rows.size());
        for (auto& row : rows) {
          std::vector<Value> values;
          for (const auto& b : stage.bindings) values.push_back(QV_TRY(eval.eval(b.expression, row)));
          Row out = stage.keep_scope ? std::move(row) : Row(slots);
          for (std::size_t i = 0; i < values.size(); ++i) out[stage.bindings[i].output] = std::move(values[i]);
          next.push_back(std::move(out));
        }
        break;
      case ResidentQuantifierStage::Kind::Unwind:
        for (auto& row : rows) {
          Value v = QV_TRY(eval.eval(stage.expression, row));
          if (v.kind == VKind::Null) continue;
          if (v.kind != VKind::List) return query_type("resident UNWIND requires a list");
          for (auto& item : v.items) {
            if (next.size() >= request.max_rows) {
              return types::fail(ErrorCode::ResultBudgetExceeded,
                                 "resident quantifier UNWIND exceeded its admitted row capacity");
            }
            Row out = row;
            out[stage.output] = std::move(item);
            next.push_back(std::move(out));
          }
        }
        break;
      case ResidentQuantifierStage::Kind::Filter:
        for (auto& row : rows) {
          const Value v = QV_TRY(eval.eval(stage.expression, row));
          if (v.kind != VKind::Null && v.kind != VKind::Boolean) {
            return query_type("resident quantifier predicate produced a non-Boolean value");
          }
          if (v.kind == VKind::Boolean && v.boolean) next.push_back(std::move(row));
        }
        break;
      case ResidentQuantifierStage::Kind::GroupCount: next = QV_TRY(group_count(stage, rows, eval, slots)); break;
    }
    rows = std::move(next);
    if (rows.size() > request.max_rows) {
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         "resident quantifier stage exceeded its admitted row capacity");
    }
    receipt(first_stage + s, before, rows.size());
  }
  ResidentQuantifierProgramResult result;
  result.rows = ResidentQuantifierRows(request.program.outputs.size());
  result.rows.reserve(rows.size());
  for (auto& row : rows) QV_CHECK(publish_row(request, row, result.rows));
  receipt(obligations.size() - 1, result.rows.size(), result.rows.size());
  result.receipts = std::move(receipts);
  result.generation = request.generation;
  result.execution = request.execution;
  result.fingerprint = request.fingerprint;
  return result;
}

// Whether every stage keeps or drops each row on its own, so rows can go
// through all stages one at a time: projections and filters, and at the end
// at most one count of all rows without group keys.
bool streams(const ResidentQuantifierProgram& program) {
  for (std::size_t s = 0; s < program.stages.size(); ++s) {
    const auto& stage = program.stages[s];
    switch (stage.kind) {
      case ResidentQuantifierStage::Kind::Project:
      case ResidentQuantifierStage::Kind::Filter: break;
      case ResidentQuantifierStage::Kind::GroupCount:
        if (s + 1 != program.stages.size() || !stage.bindings.empty()) return false;
        break;
      case ResidentQuantifierStage::Kind::Unwind: return false;
    }
  }
  return true;
}

// The staged run's answer without its relations: one row buffer and one set
// of binding values, reused for every source row, and outputs written
// straight into the result block. Rows are independent, so the answer is the
// staged one. A failing row does not end the run: the staged run's error is
// the earliest stage any row fails in, and in it the first row, and the
// publication's after every stage, which the rows still to come may change.
types::Result<ResidentQuantifierProgramResult> run_streamed(const ResidentQuantifierProgramRequest& request,
                                                            const types::CancellationToken& cancel) {
  const auto obligations = ResidentQuantifierProgramRequest::obligations(request);
  const auto& stages = request.program.stages;
  const auto* range = std::get_if<ResidentQuantifierRangeSource>(&request.source);
  std::uint64_t n = 1;
  if (range) {
    const auto& r = range->request;
    if (!r.integer_operands[0] || !r.integer_operands[1] || !r.integer_operands[2]) {
      return types::fail(ErrorCode::QueryType, "InvalidArgumentType: range requires INTEGER arguments");
    }
    n = QV_TRY(r.value_count());
  }
  const auto* list = std::get_if<ResidentQuantifierParameterListSource>(&request.source);
  if (list) n = list->items.size();
  const bool counts = !stages.empty() && stages.back().kind == ResidentQuantifierStage::Kind::GroupCount;
  const std::size_t row_stages = stages.size() - (counts ? 1 : 0);
  // Rows that entered each stage; the rows that left it entered the next.
  std::vector<std::uint64_t> entered(row_stages + 1, 0);
  std::size_t widest = 0;
  for (const auto& stage : stages) widest = std::max(widest, stage.bindings.size());
  std::vector<Value> values(widest);
  Row row(request.program.slot_count);
  ResidentQuantifierProgramResult result;
  result.rows = ResidentQuantifierRows(request.program.outputs.size());
  if (!counts) result.rows.reserve(n);
  Evaluator eval(request.max_list_items, cancel);
  std::size_t failed_stage = SIZE_MAX;  // row_stages for the publication
  std::optional<types::Error> failure;
  auto note = [&](std::size_t stage, types::Error e) {
    if (stage >= failed_stage) return;
    failed_stage = stage;
    failure = std::move(e);
  };
  // A count over a range of integers is taken a block of values at a time
  // where the block form answers every value.
  bool blocked = false;
  if (range && counts) {
    if (auto counted = QV_TRY(count_range_in_blocks(request, cancel))) {
      entered = std::move(*counted);
      blocked = true;
    }
  }
  for (std::uint64_t i = 0; !blocked && i < n; ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    // Nothing of the row before is seen: each row starts as the source made it.
    for (auto& slot : row) slot.reset();
    if (range) {
      row[range->output] = Value::of_integer(types::range_value(range->request.start, range->request.step, i));
    } else if (list) {
      QV_CHECK(seed_item(row[list->output], list->items[i]));
    }
    // Past a stage that has failed no row can fail earlier.
    std::size_t s = 0;
    for (; s < row_stages && s < failed_stage; ++s) {
      ++entered[s];
      const auto& stage = stages[s];
      if (stage.kind == ResidentQuantifierStage::Kind::Filter) {
        auto v = eval.eval(stage.expression, row);
        if (!v && v.error().code() == ErrorCode::Cancelled) return std::unexpected(v.error());
        if (!v) {
          note(s, v.error());
        } else if (v->kind != VKind::Null && v->kind != VKind::Boolean) {
          note(s, query_type("resident quantifier predicate produced a non-Boolean value").error());
        } else if (v->kind == VKind::Boolean && v->boolean) {
          continue;
        }
        break;
      }
      bool ok = true;
      for (std::size_t b = 0; ok && b < stage.bindings.size(); ++b) {
        auto v = eval.eval(stage.bindings[b].expression, row);
        if (!v && v.error().code() == ErrorCode::Cancelled) return std::unexpected(v.error());
        if (!v) {
          note(s, v.error());
          ok = false;
        } else {
          values[b] = std::move(*v);
        }
      }
      if (!ok) break;
      if (!stage.keep_scope) {
        for (auto& slot : row) slot.reset();
      }
      for (std::size_t b = 0; b < stage.bindings.size(); ++b) row[stage.bindings[b].output] = std::move(values[b]);
    }
    if (s < row_stages || failed_stage <= row_stages) continue;
    ++entered[row_stages];
    if (!counts) {
      if (auto published = publish_row(request, row, result.rows); !published) note(row_stages, published.error());
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  std::vector<ResidentExecutionReceipt>& receipts = result.receipts;
  receipts.reserve(obligations.size());
  auto receipt = [&](std::size_t k, std::uint64_t in, std::uint64_t out) {
    receipts.push_back({request.execution, obligations[k], in, out, ResidentDeviceCompletion::CpuReference});
  };
  if (range || list) receipt(0, 1, n);
  const std::size_t first_stage = receipts.size();
  for (std::size_t s = 0; s < row_stages; ++s) receipt(first_stage + s, entered[s], entered[s + 1]);
  if (counts) {
    const std::uint64_t total = entered[row_stages];
    if (total > static_cast<std::uint64_t>(INT64_MAX)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident quantifier count(*) exceeds i64");
    }
    receipt(first_stage + row_stages, total, 1);
    std::ranges::fill(row, std::nullopt);
    for (const auto c : stages.back().count_outputs) row[c] = Value::of_integer(static_cast<std::int64_t>(total));
    QV_CHECK(publish_row(request, row, result.rows));
  }
  if (result.rows.size() > request.max_rows) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident quantifier stage exceeded its admitted row capacity");
  }
  receipt(obligations.size() - 1, result.rows.size(), result.rows.size());
  result.generation = request.generation;
  result.execution = request.execution;
  result.fingerprint = request.fingerprint;
  return result;
}

types::Result<ResidentQuantifierProgramResult> run_program(const ResidentQuantifierProgramRequest& request,
                                                           const types::CancellationToken& cancel) {
  if (streams(request.program)) return run_streamed(request, cancel);
  return run_staged(request, cancel);
}

}  // namespace

types::Result<ResidentQuantifierProgramResult> execute_cpu_quantifier_program(
    const ResidentQuantifierProgramRequest& request, const types::CancellationToken& cancel) {
  QV_CHECK(ResidentQuantifierProgramRequest::validate(request));
  return run_program(request, cancel);
}

types::Result<ResidentQuantifierProgramResult> execute_cpu_backend_quantifier_program(
    const CpuBackend& backend, const ResidentQuantifierProgramRequest& request,
    const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  QV_CHECK(ResidentQuantifierProgramRequest::validate(request));
  const auto& g = request.generation;
  const std::shared_ptr<const ResidentReference> resident = backend.resident(g.project);
  if (!resident) return types::fail(project_not_resident(g.project));
  if (!(resident->bookmark == g.bookmark) || resident->graph_revision != g.graph_revision ||
      resident->layout_version != g.layout_version) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident quantifier program expected a different bookmark, graph revision, or layout version");
  }
  const std::uint64_t scratch = QV_TRY(ResidentQuantifierProgramRequest::scratch_bytes(request));
  ScratchReservation reservation = QV_TRY(backend.governor().reserve_scratch(scratch));
  return run_program(request, cancel);
}

}  // namespace qv::execution
