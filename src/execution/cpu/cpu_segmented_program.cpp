#include "execution/cpu/cpu_segmented_program.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <numeric>
#include <set>
#include <span>
#include <stdexcept>
#include <string>

#include "execution/backend/resident_pipeline.h"
#include "execution/cpu/cpu_nullable_relation.h"
#include "execution/backend/resident_quantifier_eval.h"
#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_segmented_key.h"
#include "execution/backend/resident_segmented_words.h"
#include "execution/cpu/cpu_segmented.h"
#include "execution/result/value.h"
#include "types/cbor.h"
#include "types/compensated_sum.h"
#include "types/float_bits.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using Tag = ResidentSegmentedValueTag;
using Kind = ResidentSegmentedAggregateKind;
using Cell = ResidentSegmentedCell;
using Value = ResidentQuantifierValue;
using VKind = ResidentQuantifierValue::Kind;
using Expr = ResidentQuantifierExpression;
using EKind = ResidentQuantifierExpression::Kind;
using Program = ResidentSegmentedAggregationProgram;
using Slot = ResidentQuantifierSlot;
namespace src = segmented_source;
namespace op = segmented_operation;

std::unexpected<types::Error> declined(std::string_view what) {
  return types::fail(ErrorCode::GpuAdmissionFailure, "the CPU segmented program executor {}", what);
}

// The rows between stages: row-major cells of `slots`. The arena and the
// list elements only grow while the rows are rewritten, so a cell copied
// from row to row stays valid; a list cell's payload indexes `elements`.
struct Work {
  std::vector<Slot> slots;
  std::uint64_t rows = 0;
  std::vector<Cell> grid;
  std::vector<Cell> elements;
  std::vector<std::uint8_t> arena;

  std::optional<std::size_t> column(Slot s) const {
    const auto at = std::find(slots.begin(), slots.end(), s);
    if (at == slots.end()) return std::nullopt;
    return static_cast<std::size_t>(at - slots.begin());
  }
  const Cell& at(std::uint64_t row, std::size_t column) const { return grid[row * slots.size() + column]; }
  std::string_view bytes(const Cell& c) const {
    return {reinterpret_cast<const char*>(arena.data()) + c.payload, c.auxiliary};
  }
  Cell text(std::string_view s) {
    const Cell c{Tag::String, arena.size(), s.size()};
    arena.insert(arena.end(), s.begin(), s.end());
    return c;
  }
};

// The arena of a relation of `cells`, whose texts must tile it in cell
// order: as it is when they do, else their bytes copied in that order. Rows
// rewritten by earlier stages can leave texts no cell names, or cells that
// share one text.
std::vector<std::uint8_t> tiled(std::vector<Cell>& cells, std::vector<std::uint8_t> arena) {
  const auto text = [](const Cell& c) {
    return (c.tag == Tag::String || c.tag == Tag::Bytes || c.tag == Tag::Map) && c.auxiliary != 0;
  };
  std::uint64_t at = 0;
  bool in_order = true;
  for (const Cell& c : cells) {
    if (!text(c)) continue;
    if (c.payload != at) {
      in_order = false;
      break;
    }
    at += c.auxiliary;
  }
  if (in_order && at == arena.size()) return arena;
  std::vector<std::uint8_t> out;
  for (Cell& c : cells) {
    if (!text(c)) continue;
    const auto from = arena.begin() + static_cast<std::ptrdiff_t>(c.payload);
    c.payload = out.size();
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(c.auxiliary));
  }
  return out;
}

types::Result<Value> value_of(const Work& w, const Cell& c) {
  switch (c.tag) {
    case Tag::Null: return Value::null();
    case Tag::Boolean: return Value::of_boolean(c.payload != 0);
    case Tag::Integer: return Value::of_integer(static_cast<std::int64_t>(c.payload));
    case Tag::Float: return Value::of_float(std::bit_cast<double>(c.payload));
    case Tag::String: return Value::of_string(std::string(w.bytes(c)));
    case Tag::List: {
      std::vector<Value> items;
      items.reserve(c.auxiliary);
      for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) {
        items.push_back(QV_TRY(value_of(w, w.elements[e])));
      }
      return Value::of_list(std::move(items));
    }
    case Tag::Node:
    case Tag::Relationship: return declined("reads an entity only as a bare slot or by IS NULL");
    case Tag::Bytes:
    case Tag::Map: break;
  }
  return declined("holds no byte string or map in a row");
}

types::Result<Cell> scalar_cell_of(const Value& v, Work& w) {
  switch (v.kind) {
    case VKind::Null: return Cell{};
    case VKind::Boolean: return Cell{Tag::Boolean, v.boolean ? 1u : 0u, 0};
    case VKind::Integer: return Cell{Tag::Integer, static_cast<std::uint64_t>(v.integer), 0};
    case VKind::Float: return Cell{Tag::Float, v.float_bits, 0};
    case VKind::String: return w.text(v.text);
    case VKind::List: return declined("holds no nested list in a row");
    case VKind::Map: break;
  }
  return declined("holds no map in a row");
}

types::Result<Cell> cell_of(const Value& v, Work& w) {
  if (v.kind != VKind::List) return scalar_cell_of(v, w);
  std::vector<Cell> items;
  items.reserve(v.items.size());
  for (const Value& item : v.items) items.push_back(QV_TRY(scalar_cell_of(item, w)));
  const Cell list{Tag::List, w.elements.size(), items.size()};
  w.elements.insert(w.elements.end(), items.begin(), items.end());
  return list;
}

// One expression prepared against the columns of the rows it reads: a bare
// slot and an IS NULL test of one are read off the cells, anything else is
// evaluated over the slots it reads.
class Prepared {
 public:
  Prepared(const Expr& e, const Work& w, std::uint16_t slot_count, std::uint64_t list_capacity,
           const types::CancellationToken& cancel)
      : expr_(&e), list_capacity_(list_capacity), cancel_(&cancel), row_(slot_count) {
    if (e.kind == EKind::Slot) {
      if (const auto c = w.column(e.slot)) {
        mode_ = Mode::Copy;
        column_ = *c;
        return;
      }
    }
    if (e.kind == EKind::IsNull && e.children.size() == 1 && e.children[0].kind == EKind::Slot) {
      if (const auto c = w.column(e.children[0].slot)) {
        mode_ = Mode::IsNull;
        column_ = *c;
        return;
      }
    }
    // The slots read anywhere inside; iterator variables are no columns.
    std::vector<const Expr*> stack{&e};
    while (!stack.empty()) {
      const Expr* x = stack.back();
      stack.pop_back();
      if (x->kind == EKind::Literal && longer_than(x->literal, list_capacity)) literal_over_capacity_ = true;
      if (x->kind == EKind::Unary && x->unary == ResidentQuantifierUnary::Not) negates_ = true;
      if (x->kind == EKind::Case || x->kind == EKind::ListComprehension || x->kind == EKind::Predicate ||
          (x->kind == EKind::Binary &&
           (x->binary == ResidentQuantifierBinary::And || x->binary == ResidentQuantifierBinary::Or ||
            x->binary == ResidentQuantifierBinary::Xor))) {
        tests_truth_ = true;
      }
      if (x->kind == EKind::Slot) {
        const auto c = w.column(x->slot);
        if (c && std::find_if(reads_.begin(), reads_.end(), [&](const auto& r) { return r.first == x->slot; }) ==
                     reads_.end()) {
          reads_.emplace_back(x->slot, *c);
        }
      }
      for (const Expr& child : x->children) stack.push_back(&child);
      for (const Expr::Box* box : {&x->operand, &x->default_, &x->predicate, &x->projection}) {
        if (*box) stack.push_back(box->get());
      }
    }
    bool operates = false;
    if (numeric_steps(e, w, operates) && operates) mode_ = Mode::Numeric;
  }

  // The value as a cell of `w`.
  types::Result<Cell> cell(Work& w, std::uint64_t row) {
    if (mode_ == Mode::Numeric) {
      if (auto c = numeric(w, row)) return *c;
      return cell_of(QV_TRY(evaluate(w, row)), w);
    }
    if (mode_ != Mode::Evaluate) return direct(w, row);
    return cell_of(QV_TRY(evaluate(w, row)), w);
  }

  types::Result<Value> value(const Work& w, std::uint64_t row) {
    if (mode_ == Mode::Numeric) {
      if (auto c = numeric(w, row)) return value_of(w, *c);
      return evaluate(w, row);
    }
    if (mode_ != Mode::Evaluate) return value_of(w, direct(w, row));
    return evaluate(w, row);
  }

 private:
  enum class Mode : std::uint8_t { Copy, IsNull, Evaluate, Numeric };

  // A literal list, at any depth, past the list items the program admits.
  static bool longer_than(const Value& v, std::uint64_t capacity) {
    if (v.kind == VKind::List) {
      if (v.items.size() > capacity) return true;
      return std::any_of(v.items.begin(), v.items.end(), [&](const Value& i) { return longer_than(i, capacity); });
    }
    if (v.kind != VKind::Map) return false;
    return std::any_of(v.entries.begin(), v.entries.end(),
                       [&](const auto& e) { return longer_than(e.value, capacity); });
  }

  types::Result<Value> evaluate(const Work& w, std::uint64_t row) {
    // Validation keeps such literals out; the evaluator would take them whole.
    if (literal_over_capacity_) {
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         "sealed segmented literal list exceeded its admitted capacity");
    }
    for (const auto& [slot, column] : reads_) row_[slot] = QV_TRY(value_of(w, w.at(row, column)));
    auto out = resident_quantifier_evaluate(*expr_, row_, list_capacity_, *cancel_);
    for (const auto& read : reads_) row_[read.first].reset();
    if (!out) {
      // The evaluator words a NOT's refusal as every truth test's; where
      // the expression tests truth only by NOT, it was a NOT's.
      if (negates_ && !tests_truth_) {
        auto negated = segmented_program_error(out.error(), kSegmentedNotWords);
        if (negated.error().message() != out.error().message()) return negated;
      }
      return segmented_program_error(out.error(), kSegmentedExpressionWords);
    }
    return out;
  }

  // Arithmetic over number cells runs as a postfix program of column reads,
  // number literals, + - * / % and signs, without building values. A row it
  // does not cover exactly (a null or other operand, an integer overflow, a
  // division by zero) is evaluated the general way, which gives the value
  // or the error; what it covers it computes as the evaluator does.
  struct Step {
    enum class Op : std::uint8_t { Column, Literal, Binary, Negate, Keep };
    Op op = Op::Column;
    std::size_t column = 0;
    Cell literal;
    ResidentQuantifierBinary binary = ResidentQuantifierBinary::Add;
  };
  bool numeric_steps(const Expr& e, const Work& w, bool& operates) {
    using B = ResidentQuantifierBinary;
    switch (e.kind) {
      case EKind::Slot: {
        const auto c = w.column(e.slot);
        if (!c) return false;
        steps_.push_back({Step::Op::Column, *c, {}, {}});
        return true;
      }
      case EKind::Literal:
        if (e.literal.kind == VKind::Integer) {
          steps_.push_back(
              {Step::Op::Literal, 0, {Tag::Integer, static_cast<std::uint64_t>(e.literal.integer), 0}, {}});
          return true;
        }
        if (e.literal.kind == VKind::Float) {
          steps_.push_back({Step::Op::Literal, 0, {Tag::Float, e.literal.float_bits, 0}, {}});
          return true;
        }
        return false;
      case EKind::Binary:
        if (e.children.size() != 2 || (e.binary != B::Add && e.binary != B::Subtract && e.binary != B::Multiply &&
                                       e.binary != B::Divide && e.binary != B::Modulo)) {
          return false;
        }
        if (!numeric_steps(e.children[0], w, operates) || !numeric_steps(e.children[1], w, operates)) return false;
        steps_.push_back({Step::Op::Binary, 0, {}, e.binary});
        operates = true;
        return true;
      case EKind::Unary:
        if (e.children.size() != 1 || e.unary == ResidentQuantifierUnary::Not) return false;
        if (!numeric_steps(e.children[0], w, operates)) return false;
        steps_.push_back({e.unary == ResidentQuantifierUnary::Negative ? Step::Op::Negate : Step::Op::Keep, 0, {}, {}});
        operates = true;
        return true;
      default: return false;
    }
  }
  std::optional<Cell> numeric(const Work& w, std::uint64_t row) {
    const auto as_double = [](const Cell& c) {
      return c.tag == Tag::Integer ? static_cast<double>(static_cast<std::int64_t>(c.payload))
                                   : std::bit_cast<double>(c.payload);
    };
    const auto real = [](double d) {
      return Cell{Tag::Float, std::bit_cast<std::uint64_t>(types::canonicalize_nan(d)), 0};
    };
    stack_.clear();
    for (const Step& s : steps_) {
      switch (s.op) {
        case Step::Op::Column: {
          const Cell& c = w.at(row, s.column);
          if (c.tag != Tag::Integer && c.tag != Tag::Float) return std::nullopt;
          stack_.push_back(c);
          break;
        }
        case Step::Op::Literal: stack_.push_back(s.literal); break;
        case Step::Op::Keep: break;
        case Step::Op::Negate: {
          Cell& c = stack_.back();
          if (c.tag == Tag::Float) {
            c.payload ^= std::uint64_t{1} << 63;
          } else {
            if (static_cast<std::int64_t>(c.payload) == INT64_MIN) return std::nullopt;
            c.payload = static_cast<std::uint64_t>(-static_cast<std::int64_t>(c.payload));
          }
          break;
        }
        case Step::Op::Binary: {
          const Cell b = stack_.back();
          stack_.pop_back();
          Cell& a = stack_.back();
          if (a.tag == Tag::Integer && b.tag == Tag::Integer) {
            const std::optional<std::int64_t> out = resident_checked_integer_arithmetic(
                s.binary, static_cast<std::int64_t>(a.payload), static_cast<std::int64_t>(b.payload));
            if (!out) return std::nullopt;
            a.payload = static_cast<std::uint64_t>(*out);
            break;
          }
          const auto o = resident_quantifier_arithmetic(s.binary).value_or(arithmetic::Operator::Modulo);
          a = real(arithmetic::floating(o, as_double(a), as_double(b)));
          break;
        }
      }
    }
    return stack_.back();
  }
  std::vector<Step> steps_;
  std::vector<Cell> stack_;
  Cell direct(const Work& w, std::uint64_t row) const {
    const Cell& c = w.at(row, column_);
    if (mode_ == Mode::Copy) return c;
    return {Tag::Boolean, (c.tag == Tag::Null) != expr_->negated ? 1u : 0u, 0};
  }
  const Expr* expr_;
  std::uint64_t list_capacity_;
  const types::CancellationToken* cancel_;
  ResidentQuantifierRow row_;
  Mode mode_ = Mode::Evaluate;
  bool literal_over_capacity_ = false;
  bool negates_ = false;
  bool tests_truth_ = false;
  std::size_t column_ = 0;
  std::vector<std::pair<Slot, std::size_t>> reads_;
};

// Room for `extra` more items, growing geometrically as the vector would;
// false when the memory cannot be had, so that the caller fails in its own
// words instead of throwing.
template <typename T>
bool make_room(std::vector<T>& v, std::uint64_t extra) {
  if (extra > v.max_size() - v.size()) return false;
  const std::size_t need = v.size() + static_cast<std::size_t>(extra);
  if (need <= v.capacity()) return true;
  try {
    v.reserve(std::max(need, std::min(v.max_size(), v.capacity() * 2)));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// The columns a graph source binds: entities and stored property columns;
// the compilers bind no converted column.
bool bindable(const ResidentNullableRelationOutputColumn& column) {
  using Variant = ResidentNullableRelationOutputSource::Variant;
  switch (column.source().variant) {
    case Variant::Entity:
    case Variant::IntegerProperty:
    case Variant::FloatProperty:
    case Variant::StringProperty:
    case Variant::NullProperty: return true;
    default: return false;
  }
}

// The cell of row r of a checked typed column; entities by their dense row,
// which is the identity the query side publishes them by.
types::Result<Cell> graph_cell(const ResidentNullableRelationOutputColumn& column, std::uint64_t r, Work& w) {
  using Variant = ResidentNullableRelationOutputSource::Variant;
  const ResidentNullableRelationOutputSource& s = column.source();
  if (s.variant == Variant::Entity) {
    if (column.rows[r] == kNullableNullRow) return Cell{};
    const bool node = s.kind() == ResidentNullableRelationBindingKind::Node;
    return Cell{node ? Tag::Node : Tag::Relationship, column.rows[r], 0};
  }
  if (s.variant == Variant::NullProperty || !column.validity[r]) return Cell{};
  if (s.variant == Variant::IntegerProperty)
    return Cell{Tag::Integer, static_cast<std::uint64_t>(column.integers[r]), 0};
  if (s.variant == Variant::FloatProperty) return Cell{Tag::Float, std::bit_cast<std::uint64_t>(column.floats[r]), 0};
  const std::uint32_t from = column.offsets[r], to = column.offsets[r + 1];
  const std::string_view text{reinterpret_cast<const char*>(column.bytes.data()) + from, to - from};
  if (!types::cbor::valid_utf8(text)) {
    return types::fail(ErrorCode::CorruptStorage, "validated segmented graph source changed its UTF-8 payload");
  }
  return w.text(text);
}

class Executor {
 public:
  Executor(const ResidentReference& resident, const ResidentSegmentedAggregationRequest& q,
           const types::CancellationToken& cancel)
      : resident_(resident), q_(q), p_(*q.program), cancel_(cancel) {}

  types::Result<ResidentSegmentedAggregationResult> run() {
    QV_CHECK(source());
    for (const auto& stage : p_.stages) {
      if (cancel_.is_cancelled()) return types::fail(backend_cancelled());
      const std::uint64_t before = pending_ ? *pending_ : w_.rows;
      if (pending_ && std::holds_alternative<op::Limit>(stage.operation)) {
        // LIMITs straight after a range cut it before it is generated.
        pending_ = std::min<std::uint64_t>(*pending_, std::get<op::Limit>(stage.operation).rows);
        receipt(stage.obligation, before, *pending_);
        continue;
      }
      if (pending_ && (renamed_range(stage) || QV_TRY(aggregated_range(stage)))) continue;
      QV_CHECK(materialise_range());
      QV_CHECK(std::visit([&](const auto& o) { return apply(o, stage); }, stage.operation));
    }
    QV_CHECK(materialise_range());
    ResidentSegmentedRelation out = QV_TRY(output());
    if (cancel_.is_cancelled()) return types::fail(backend_cancelled());
    return ResidentSegmentedAggregationResult::completed_with_graph_dependencies(
        q_, std::move(out), std::move(receipts_), std::move(dependencies_));
  }

 private:
  void receipt(const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t out) {
    receipts_.push_back({q_.execution, o, in, out, ResidentDeviceCompletion::CpuReference});
  }
  types::Result<void> poll(std::uint64_t row) const {
    if (row % 4096 == 0 && cancel_.is_cancelled()) return types::fail(backend_cancelled());
    return {};
  }
  Prepared prepare(const Expr& e) const { return Prepared(e, w_, p_.slot_count, p_.maximum_list_items, cancel_); }
  types::Result<void> within_budget(std::uint64_t rows, std::string_view message) const {
    if (rows > p_.maximum_intermediate_rows) return types::fail(ErrorCode::ResultBudgetExceeded, "{}", message);
    return {};
  }

  types::Result<void> source() {
    if (const auto* unit = std::get_if<src::Unit>(&p_.source)) {
      if (unit->prelude.raw_temporal_list) return declined("holds no temporal value in a row");
      w_.rows = 1;
      receipt(unit->obligation, 1, 1);
      return {};
    }
    if (const auto* range = std::get_if<src::Range>(&p_.source)) {
      pending_ = QV_TRY(range->request.value_count());
      receipt(range->obligation, 1, *pending_);
      return {};
    }
    if (const auto* nullable = std::get_if<src::NullableRelationship>(&p_.source)) {
      const ResidentNullableRelationResult relation =
          QV_TRY(execute_cpu_nullable_relation(resident_, nullable->request, cancel_));
      QV_CHECK(relation.validate(nullable->request, ResidentDeviceCompletion::CpuReference));
      if (nullable->relationship_output >= relation.columns.size()) {
        return types::fail(ErrorCode::CorruptStorage, "CPU segmented nullable source omitted its relationship output");
      }
      const ResidentNullableRelationOutputColumn& column = relation.columns[nullable->relationship_output];
      if (column.source().variant != ResidentNullableRelationOutputSource::Variant::Entity ||
          column.source().kind() != ResidentNullableRelationBindingKind::Relationship ||
          column.rows.size() != relation.row_count) {
        return types::fail(ErrorCode::CorruptStorage,
                           "CPU segmented nullable source changed its relationship output type");
      }
      QV_CHECK(within_budget(relation.row_count,
                             "sealed segmented nullable source exceeds the configured intermediate row budget"));
      w_.slots = {nullable->output};
      w_.rows = relation.row_count;
      w_.grid.reserve(w_.rows);
      for (std::uint64_t r = 0; r < w_.rows; ++r) {
        QV_CHECK(poll(r));
        const std::uint32_t row = column.rows[r];
        w_.grid.push_back(row == kNullableNullRow ? Cell{} : Cell{Tag::Relationship, row, 0});
      }
      receipt(nullable->obligation, 1, w_.rows);
      return {};
    }
    if (const auto* list = std::get_if<src::ParameterList>(&p_.source)) return parameter_list(*list);
    const auto& graph = std::get<src::GraphRelation>(p_.source);
    const ResidentNullableRelationResult relation =
        QV_TRY(execute_cpu_nullable_relation(resident_, graph.request, cancel_));
    QV_CHECK(relation.validate(graph.request, ResidentDeviceCompletion::CpuReference));
    const std::uint64_t rows = relation.row_count;
    QV_CHECK(within_budget(rows, "sealed segmented graph source exceeds the configured intermediate row budget"));
    for (const auto& b : graph.bindings) {
      if (b.relation_output >= relation.columns.size() || relation.columns[b.relation_output].rows.size() != rows) {
        return types::fail(ErrorCode::CorruptStorage, "validated segmented graph source omitted a bound output");
      }
      if (!bindable(relation.columns[b.relation_output])) {
        return types::fail(ErrorCode::CorruptStorage,
                           "validated segmented graph source changed to an unsupported output type");
      }
      w_.slots.push_back(b.output);
    }
    w_.rows = rows;
    w_.grid.reserve(rows * graph.bindings.size());
    dependencies_.reserve(rows * graph.bindings.size());
    using D = ResidentSegmentedGraphDependency;
    for (std::uint64_t r = 0; r < rows; ++r) {
      QV_CHECK(poll(r));
      for (const auto& b : graph.bindings) {
        const auto& column = relation.columns[b.relation_output];
        const std::uint32_t entity = column.rows[r];
        const bool node = column.source().kind() == ResidentNullableRelationBindingKind::Node;
        // Every entity a row came from is a row of the pinned image, which
        // holds each row's stable identity; the row stands for it.
        if (entity != kNullableNullRow && entity >= (node ? resident_.node_count : resident_.edge_count)) {
          return types::fail(ErrorCode::CorruptStorage,
                             "validated segmented graph dependency lost its canonical entity identity");
        }
        w_.grid.push_back(QV_TRY(graph_cell(column, r, w_)));
        dependencies_.push_back(entity == kNullableNullRow ? D{}
                                                           : D{node ? D::Kind::Node : D::Kind::Relationship, entity});
      }
    }
    receipt(graph.obligation, 1, rows);
    return {};
  }

  // One row per item, each made straight into its cell. A row holds
  // scalars and lists of scalars; a nested list, a map or a list past the
  // program's list items is left to the host.
  types::Result<void> parameter_list(const src::ParameterList& list) {
    const std::uint64_t rows = list.items.size();
    QV_CHECK(within_budget(rows, "sealed segmented parameter list exceeds the configured intermediate row budget"));
    const auto scalar = [&](const ResultValue& v) -> types::Result<Cell> {
      const auto* s = v.as_scalar();
      if (!s) return declined("holds no nested list or map of a list parameter in a row");
      switch (s->kind()) {
        case types::ValueKind::Null: return Cell{};
        case types::ValueKind::Boolean: return Cell{Tag::Boolean, s->as_boolean() ? 1u : 0u, 0};
        case types::ValueKind::Integer: return Cell{Tag::Integer, static_cast<std::uint64_t>(s->as_integer()), 0};
        case types::ValueKind::Float: return Cell{Tag::Float, std::bit_cast<std::uint64_t>(s->as_float()), 0};
        case types::ValueKind::String: return w_.text(s->as_string().view());
        default: return declined("holds no value of that kind in a row");
      }
    };
    w_.slots = {list.output};
    w_.rows = rows;
    w_.grid.reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
      QV_CHECK(poll(r));
      const ResultValue& item = list.items[r];
      if (const auto* items = item.as_list()) {
        if (items->size() > p_.maximum_list_items) {
          return types::fail(ErrorCode::ResultBudgetExceeded,
                             "sealed segmented parameter list item exceeds its admitted list items");
        }
        const Cell cell{Tag::List, w_.elements.size(), items->size()};
        for (const ResultValue& element : *items) w_.elements.push_back(QV_TRY(scalar(element)));
        w_.grid.push_back(cell);
        continue;
      }
      w_.grid.push_back(QV_TRY(scalar(item)));
    }
    receipt(list.obligation, 1, rows);
    return {};
  }

  // The range's values, once the LIMITs that follow it have cut it: one
  // cell a row for each slot that holds the value.
  types::Result<void> materialise_range() {
    if (!pending_) return {};
    const auto& range = std::get<src::Range>(p_.source);
    const std::uint64_t rows = *pending_;
    pending_.reset();
    QV_CHECK(within_budget(rows, "sealed segmented pre-aggregate rows exceed the configured intermediate row budget"));
    if (range_slots_.empty()) range_slots_ = {range.output};
    w_.slots = range_slots_;
    w_.rows = rows;
    w_.grid.reserve(rows * range_slots_.size());
    // Every value lies between start and end, so stepping never overflows.
    std::uint64_t x = static_cast<std::uint64_t>(range.request.start);
    for (std::uint64_t i = 0; i < rows; ++i) {
      QV_CHECK(poll(i));
      for (std::size_t k = 0; k < range_slots_.size(); ++k) w_.grid.push_back({Tag::Integer, x, 0});
      x += static_cast<std::uint64_t>(range.request.step);
    }
    return {};
  }

  bool holds_range(const Expr* e) const {
    if (!e || e->kind != EKind::Slot) return false;
    if (range_slots_.empty()) return e->slot == std::get<src::Range>(p_.source).output;
    return std::find(range_slots_.begin(), range_slots_.end(), e->slot) != range_slots_.end();
  }

  // A projection that only names the range's value again (WITH x AS y)
  // makes no rows: the slots that hold the value are noted instead.
  bool renamed_range(const ResidentSegmentedAggregationStage& stage) {
    const auto* o = std::get_if<op::Project>(&stage.operation);
    if (!o || o->bindings.empty()) return false;
    for (const auto& b : o->bindings) {
      if (!holds_range(&b.expression)) return false;
    }
    if (range_slots_.empty()) range_slots_ = {std::get<src::Range>(p_.source).output};
    std::vector<Slot> slots = o->keep_scope ? range_slots_ : std::vector<Slot>{};
    for (const auto& b : o->bindings) {
      std::erase(slots, b.output);
      slots.push_back(b.output);
    }
    range_slots_ = std::move(slots);
    receipt(stage.obligation, *pending_, *pending_);
    return true;
  }

  // A global count, sum, average, minimum or maximum of the range's values
  // straight after it (past the LIMITs and renames that cut it), taken as
  // they are generated: no rows are made. The sum is checked after each
  // value and the average summed in order, as the grouping does both.
  types::Result<bool> aggregated_range(const ResidentSegmentedAggregationStage& stage) {
    const auto* a = std::get_if<op::Aggregate>(&stage.operation);
    const auto& range = std::get<src::Range>(p_.source);
    if (!a || !a->groups.empty() || a->reductions.empty()) return false;
    bool sums = false, averages = false;
    for (const auto& r : a->reductions) {
      if (r.distinct) return false;
      if (r.kind == Kind::CountAll) continue;
      const bool streamed = r.kind == Kind::CountValue || r.kind == Kind::Sum || r.kind == Kind::Average ||
                            r.kind == Kind::Minimum || r.kind == Kind::Maximum;
      if (!streamed || !r.input || !holds_range(&*r.input)) return false;
      sums |= r.kind == Kind::Sum;
      averages |= r.kind == Kind::Average;
    }
    const std::uint64_t rows = *pending_;
    pending_.reset();
    QV_CHECK(within_budget(rows, "sealed segmented pre-aggregate rows exceed the configured intermediate row budget"));
    std::int64_t total = 0;
    types::CompensatedSum mean;
    const std::uint64_t step = static_cast<std::uint64_t>(range.request.step);
    // Every value lies between start and end, so stepping never overflows.
    std::uint64_t x = static_cast<std::uint64_t>(range.request.start);
    for (std::uint64_t i = 0; i < rows; i += 4096) {
      QV_CHECK(poll(i));
      if (!sums && !averages) continue;
      const std::uint64_t end = std::min<std::uint64_t>(rows, i + 4096);
      for (std::uint64_t k = i; k < end; ++k, x += step) {
        if (sums && __builtin_add_overflow(total, static_cast<std::int64_t>(x), &total)) {
          return types::fail(ErrorCode::QueryType, "integer aggregate sum overflow");
        }
        if (averages) mean.add(static_cast<double>(static_cast<std::int64_t>(x)));
      }
    }
    const auto first = range.request.start;
    const auto last =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + (rows == 0 ? 0 : (rows - 1) * step));
    const std::int64_t low = range.request.step > 0 ? first : last;
    const std::int64_t high = range.request.step > 0 ? last : first;
    receipt(stage.obligation, rows, 1);
    w_.slots.clear();
    w_.grid.clear();
    w_.rows = 1;
    for (const auto& r : a->reductions) {
      receipt(r.obligation, rows, 1);
      w_.slots.push_back(r.output);
      const auto integer = [](std::int64_t v) { return Cell{Tag::Integer, static_cast<std::uint64_t>(v), 0}; };
      switch (r.kind) {
        case Kind::CountAll:
        case Kind::CountValue: w_.grid.push_back(integer(static_cast<std::int64_t>(rows))); break;
        case Kind::Sum: w_.grid.push_back(integer(total)); break;
        case Kind::Average: {
          const double v = mean.value() / static_cast<double>(rows);
          w_.grid.push_back(rows == 0 ? Cell{} : Cell{Tag::Float, std::bit_cast<std::uint64_t>(v), 0});
          break;
        }
        default: w_.grid.push_back(rows == 0 ? Cell{} : integer(r.kind == Kind::Minimum ? low : high)); break;
      }
    }
    range_slots_.clear();
    return true;
  }

  types::Result<void> apply(const op::Project& o, const ResidentSegmentedAggregationStage& stage) {
    std::vector<Prepared> bindings;
    for (const auto& b : o.bindings) bindings.push_back(prepare(b.expression));
    std::vector<Slot> slots = o.keep_scope ? w_.slots : std::vector<Slot>{};
    // Where each binding lands in the new row; a kept slot it rewrites is
    // replaced in place.
    std::vector<std::size_t> target;
    for (const auto& b : o.bindings) {
      auto at = std::find(slots.begin(), slots.end(), b.output);
      if (at == slots.end()) at = slots.insert(slots.end(), b.output);
      target.push_back(static_cast<std::size_t>(at - slots.begin()));
    }
    std::vector<Cell> grid;
    grid.reserve(w_.rows * slots.size());
    std::vector<Cell> row(slots.size());
    for (std::uint64_t r = 0; r < w_.rows; ++r) {
      QV_CHECK(poll(r));
      if (o.keep_scope)
        std::copy_n(w_.grid.begin() + static_cast<std::ptrdiff_t>(r * w_.slots.size()), w_.slots.size(), row.begin());
      for (std::size_t b = 0; b < bindings.size(); ++b) row[target[b]] = QV_TRY(bindings[b].cell(w_, r));
      grid.insert(grid.end(), row.begin(), row.end());
    }
    w_.slots = std::move(slots);
    w_.grid = std::move(grid);
    receipt(stage.obligation, w_.rows, w_.rows);
    return {};
  }

  types::Result<void> apply(const op::Unwind& o, const ResidentSegmentedAggregationStage& stage) {
    Prepared list = prepare(o.expression);
    const std::size_t width = w_.slots.size();
    std::vector<Cell> grid;
    std::uint64_t rows = 0;
    for (std::uint64_t r = 0; r < w_.rows; ++r) {
      QV_CHECK(poll(r));
      const Value v = QV_TRY(list.value(w_, r));
      if (v.kind == VKind::Null) continue;
      if (v.kind != VKind::List) return types::fail(ErrorCode::QueryType, "UNWIND requires a list");
      // The receipts bound an UNWIND's rows by the program's list items.
      if (v.items.size() > p_.maximum_list_items) {
        return types::fail(ErrorCode::ResultBudgetExceeded,
                           "sealed segmented UNWIND list exceeds its admitted list items");
      }
      if (rows + v.items.size() > p_.maximum_intermediate_rows) {
        return types::fail(ErrorCode::ResultBudgetExceeded,
                           "sealed segmented UNWIND exceeded its intermediate-row budget");
      }
      if (!make_room(grid, v.items.size() * (width + 1))) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "sealed segmented UNWIND output cannot be allocated");
      }
      for (const Value& item : v.items) {
        const Cell c = QV_TRY(cell_of(item, w_));
        grid.insert(grid.end(), w_.grid.begin() + static_cast<std::ptrdiff_t>(r * width),
                    w_.grid.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
        grid.push_back(c);
        ++rows;
      }
    }
    receipt(stage.obligation, w_.rows, rows);
    w_.slots.push_back(o.output);
    w_.grid = std::move(grid);
    w_.rows = rows;
    return {};
  }

  types::Result<void> apply(const op::Filter& o, const ResidentSegmentedAggregationStage& stage) {
    Prepared predicate = prepare(o.predicate);
    const std::size_t width = w_.slots.size();
    std::uint64_t kept = 0;
    for (std::uint64_t r = 0; r < w_.rows; ++r) {
      QV_CHECK(poll(r));
      const Cell c = QV_TRY(predicate.cell(w_, r));
      if (c.tag != Tag::Null && c.tag != Tag::Boolean) {
        return types::fail(ErrorCode::QueryType, "sealed segmented graph predicate produced a non-Boolean value");
      }
      if (c.tag == Tag::Null || c.payload == 0) continue;
      std::copy_n(w_.grid.begin() + static_cast<std::ptrdiff_t>(r * width), width,
                  w_.grid.begin() + static_cast<std::ptrdiff_t>(kept * width));
      ++kept;
    }
    receipt(stage.obligation, w_.rows, kept);
    w_.grid.resize(kept * width);
    w_.rows = kept;
    return {};
  }

  // The cells followed by the elements of their lists, which they then index.
  std::vector<Cell> with_elements(std::vector<Cell> cells) const {
    const std::size_t top = cells.size();
    for (std::size_t i = 0; i < top; ++i) {
      Cell& c = cells[i];
      if (c.tag != Tag::List) continue;
      const std::uint64_t first = c.payload;
      c.payload = cells.size();
      cells.insert(cells.end(), w_.elements.begin() + static_cast<std::ptrdiff_t>(first),
                   w_.elements.begin() + static_cast<std::ptrdiff_t>(first + c.auxiliary));
    }
    return cells;
  }

  // The expressions over every row, row-major.
  types::Result<std::vector<Cell>> evaluated(std::vector<Prepared>& expressions) {
    std::vector<Cell> cells;
    cells.reserve(w_.rows * expressions.size());
    for (std::uint64_t r = 0; r < w_.rows; ++r) {
      QV_CHECK(poll(r));
      for (Prepared& e : expressions) cells.push_back(QV_TRY(e.cell(w_, r)));
    }
    return cells;
  }

  // The rows as a host-built relation of the `columns` evaluated over them;
  // the arena moves into it.
  types::Result<ResidentSegmentedRelation> relation(std::vector<Prepared>& columns) {
    const std::size_t width = columns.size();
    if (width > kSegmentedMaxColumns) return declined("groups no more columns than a relation holds");
    std::vector<Cell> grid = QV_TRY(evaluated(columns));
    ResidentSegmentedRelation out;
    out.row_count = static_cast<std::uint32_t>(w_.rows);
    out.column_count = static_cast<std::uint16_t>(width);
    out.cells = with_elements(std::move(grid));
    out.arena = tiled(out.cells, std::move(w_.arena));
    w_.arena.clear();
    return out;
  }

  // Rows and columns of a relation become the rows of `slots`.
  void adopt(ResidentSegmentedRelation&& r, std::vector<Slot> slots) {
    const std::uint64_t top = std::uint64_t{r.row_count} * r.column_count;
    const std::uint64_t base = w_.elements.size();
    const std::uint64_t arena_base = w_.arena.size();
    auto rebase = [&](Cell c) {
      if (c.tag == Tag::List) c.payload = c.payload - top + base;
      if (c.tag == Tag::String || c.tag == Tag::Bytes || c.tag == Tag::Map) c.payload += arena_base;
      return c;
    };
    w_.arena.insert(w_.arena.end(), r.arena.begin(), r.arena.end());
    for (std::uint64_t i = top; i < r.cells.size(); ++i) w_.elements.push_back(rebase(r.cells[i]));
    w_.grid.clear();
    for (std::uint64_t i = 0; i < top; ++i) w_.grid.push_back(rebase(r.cells[i]));
    w_.slots = std::move(slots);
    w_.rows = r.row_count;
  }

  types::Result<void> apply(const op::Aggregate& o, const ResidentSegmentedAggregationStage& stage) {
    if (w_.rows > p_.maximum_intermediate_rows) {
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         "sealed segmented graph source exceeded its intermediate-row budget");
    }
    for (const auto& r : o.reductions) {
      if (r.kind != Kind::CountAll && !r.input) {
        return types::fail(ErrorCode::Internal, "sealed segmented value reduction omitted its input expression");
      }
    }
    ResidentSegmentedAggregationRequest grouped;
    grouped.project = q_.project;
    grouped.expected_bookmark = q_.expected_bookmark;
    grouped.expected_graph_revision = q_.expected_graph_revision;
    grouped.expected_layout_version = q_.expected_layout_version;
    grouped.execution = q_.execution;
    grouped.segmentation_obligation = stage.obligation;
    // Every group and reduction input is a column of the grouped relation,
    // which holds nothing else.
    std::vector<Prepared> columns;
    auto column_of = [&](const Expr& e) -> std::uint16_t {
      columns.push_back(prepare(e));
      return static_cast<std::uint16_t>(columns.size() - 1);
    };
    std::vector<Slot> slots;
    for (const auto& g : o.groups) {
      grouped.grouping_columns.push_back(column_of(g.expression));
      slots.push_back(g.output);
    }
    std::uint64_t collects = 0;
    for (const auto& r : o.reductions) {
      std::optional<std::uint16_t> input;
      if (r.input) input = column_of(*r.input);
      grouped.aggregates.push_back({r.kind, input, r.distinct, r.percentile});
      grouped.aggregate_obligations.push_back(r.obligation);
      collects += r.kind == Kind::Collect || r.kind == Kind::Minimum || r.kind == Kind::Maximum;
      slots.push_back(r.output);
    }
    const std::uint64_t rows = w_.rows;
    grouped.input = QV_TRY(relation(columns));
    const std::uint64_t groups = o.groups.empty() ? 1 : std::max<std::uint64_t>(rows, 1);
    grouped.maximum_output_groups =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, q_.maximum_output_groups));
    // Every top-level cell, and the elements collected or chosen lists bring.
    const std::uint64_t elements = collects * std::max<std::uint64_t>(rows, 1) * (p_.maximum_list_items + 1);
    grouped.maximum_output_cells = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(kSegmentedMaxCells, std::uint64_t{grouped.maximum_output_groups} * slots.size() +
                                                        std::min<std::uint64_t>(elements, kSegmentedMaxCells)));
    grouped.maximum_output_arena_bytes = q_.maximum_output_arena_bytes;
    auto aggregated = execute_cpu_segmented_aggregation(grouped, cancel_);
    if (!aggregated) return segmented_grouping_error(aggregated.error(), grouped);
    ResidentSegmentedAggregationResult result = std::move(*aggregated);
    receipt(stage.obligation, rows, result.output.row_count);
    for (const auto& r : o.reductions) receipt(r.obligation, rows, result.output.row_count);
    if (!o.groups.empty() && reductions_read_after(stage, o)) {
      QV_CHECK(order_groups_as_host(result.output, o.groups.size()));
    }
    adopt(std::move(result.output), std::move(slots));
    return {};
  }

  // Whether a stage after `stage`, or an output, reads one of its
  // reductions. One that nothing reads stands for a DISTINCT, whose rows
  // come in the order of their first appearance, as the host's do.
  bool reductions_read_after(const ResidentSegmentedAggregationStage& stage, const op::Aggregate& o) const {
    std::set<Slot> reduced;
    for (const auto& r : o.reductions) reduced.insert(r.output);
    std::vector<const Expr*> pending;
    bool read = false;
    const auto start = static_cast<std::size_t>(&stage - p_.stages.data()) + 1;
    for (std::size_t i = start; i < p_.stages.size(); ++i) {
      std::visit(
          [&](const auto& later) {
            using T = std::decay_t<decltype(later)>;
            if constexpr (std::is_same_v<T, op::Project>) {
              for (const auto& b : later.bindings) pending.push_back(&b.expression);
            } else if constexpr (std::is_same_v<T, op::Unwind>) {
              pending.push_back(&later.expression);
            } else if constexpr (std::is_same_v<T, op::Filter>) {
              pending.push_back(&later.predicate);
            } else if constexpr (std::is_same_v<T, op::Aggregate>) {
              for (const auto& g : later.groups) pending.push_back(&g.expression);
              for (const auto& r : later.reductions) {
                if (r.input) pending.push_back(&*r.input);
              }
            } else if constexpr (std::is_same_v<T, op::Order>) {
              for (const auto& k : later.keys) pending.push_back(&k.expression);
            } else if constexpr (std::is_same_v<T, op::PropertyKeys> || std::is_same_v<T, op::PropertyValue>) {
              read |= reduced.contains(later.input);
            }
          },
          p_.stages[i].operation);
    }
    for (const auto& out : p_.outputs) read |= reduced.contains(out.source);
    if (read) return true;
    while (!pending.empty()) {
      const Expr* e = pending.back();
      pending.pop_back();
      if (e->kind == EKind::Slot && reduced.contains(e->slot)) return true;
      for (const Expr& child : e->children) pending.push_back(&child);
      for (const Expr::Box* box : {&e->operand, &e->default_, &e->predicate, &e->projection}) {
        if (*box) pending.push_back(box->get());
      }
    }
    return false;
  }

  // The host's grouping emits its groups in ascending byte order of their
  // equality keys; these are the same keys over cells.
  types::Result<void> append_host_key(std::string& key, const ResidentSegmentedRelation& r, const Cell& c) const {
    if (!QV_TRY(append_segmented_host_key(key, r, c, &resident_, "CPU"))) return declined("groups by no map");
    return {};
  }

  // The grouped rows in the host's group order; the first `keys` columns
  // are the groups' keys.
  types::Result<void> order_groups_as_host(ResidentSegmentedRelation& r, std::size_t keys) const {
    const std::size_t width = r.column_count;
    std::vector<std::string> order_keys(r.row_count);
    for (std::uint64_t row = 0; row < r.row_count; ++row) {
      QV_CHECK(poll(row));
      for (std::size_t k = 0; k < keys; ++k) QV_CHECK(append_host_key(order_keys[row], r, r.cells[row * width + k]));
    }
    std::vector<std::uint32_t> order(r.row_count);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return order_keys[a] < order_keys[b]; });
    std::vector<Cell> top;
    top.reserve(std::uint64_t{r.row_count} * width);
    for (const std::uint32_t row : order) {
      top.insert(top.end(), r.cells.begin() + static_cast<std::ptrdiff_t>(row * width),
                 r.cells.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
    }
    std::copy(top.begin(), top.end(), r.cells.begin());
    return {};
  }

  types::Result<void> apply(const op::Order& o, const ResidentSegmentedAggregationStage& stage) {
    std::vector<Prepared> keys;
    for (const auto& k : o.keys) keys.push_back(prepare(k.expression));
    const std::size_t n = keys.size();
    // A list key orders by its integers; the rows are ordered only over
    // keys whose every list holds nothing else.
    std::vector<Cell> cells;
    cells.reserve(w_.rows * n);
    for (std::uint64_t r = 0; r < w_.rows; ++r) {
      QV_CHECK(poll(r));
      for (Prepared& k : keys) {
        const Cell c = QV_TRY(k.cell(w_, r));
        if (c.tag == Tag::List) {
          for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) {
            const Tag t = w_.elements[e].tag;
            if (t == Tag::Integer) continue;
            if (t == Tag::Null) {
              return types::fail(ErrorCode::QueryType,
                                 "sealed segmented list ordering requires non-null integer elements");
            }
            if (t == Tag::List) {
              return types::fail(ErrorCode::QueryType,
                                 "sealed segmented list comparison does not admit nested list elements");
            }
            return types::fail(ErrorCode::QueryType,
                               "sealed segmented list comparison requires homogeneous integer elements");
          }
        }
        cells.push_back(c);
      }
    }
    // The keys as one relation over the rows' arena and elements, which the
    // host's order compares.
    ResidentSegmentedRelation view;
    view.cells = with_elements(std::move(cells));
    view.arena = std::move(w_.arena);
    std::vector<std::uint64_t> order(w_.rows);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
      for (std::size_t i = 0; i < n; ++i) {
        const bool a_null = view.cells[a * n + i].tag == Tag::Null;
        const bool b_null = view.cells[b * n + i].tag == Tag::Null;
        if (a_null && b_null) continue;
        if (a_null != b_null) return a_null == o.keys[i].nulls_first;
        auto c = cpu_segmented_compare(view, a * n + i, view, b * n + i);
        if (o.keys[i].descending) c = 0 <=> c;
        if (c != 0) return c < 0;
      }
      return false;
    });
    w_.arena = std::move(view.arena);
    const std::size_t width = w_.slots.size();
    std::vector<Cell> grid;
    grid.reserve(w_.grid.size());
    for (const std::uint64_t r : order) {
      grid.insert(grid.end(), w_.grid.begin() + static_cast<std::ptrdiff_t>(r * width),
                  w_.grid.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
    }
    w_.grid = std::move(grid);
    receipt(stage.obligation, w_.rows, w_.rows);
    return {};
  }

  void keep(std::uint64_t from, std::uint64_t to, const ResidentExecutionObligation& obligation) {
    const std::size_t width = w_.slots.size();
    receipt(obligation, w_.rows, to - from);
    w_.grid.erase(w_.grid.begin() + static_cast<std::ptrdiff_t>(to * width), w_.grid.end());
    w_.grid.erase(w_.grid.begin(), w_.grid.begin() + static_cast<std::ptrdiff_t>(from * width));
    w_.rows = to - from;
  }
  types::Result<void> apply(const op::Skip& o, const ResidentSegmentedAggregationStage& stage) {
    keep(std::min<std::uint64_t>(o.rows, w_.rows), w_.rows, stage.obligation);
    return {};
  }
  types::Result<void> apply(const op::Limit& o, const ResidentSegmentedAggregationStage& stage) {
    keep(0, std::min<std::uint64_t>(o.rows, w_.rows), stage.obligation);
    return {};
  }
  // The rows with one more column in `output`: `cell_of(r)` for row r.
  template <typename CellOf>
  types::Result<void> append_column(Slot output, const ResidentSegmentedAggregationStage& stage, CellOf cell_of) {
    const std::size_t width = w_.slots.size();
    std::vector<Cell> grid;
    grid.reserve(w_.rows * (width + 1));
    for (std::uint64_t r = 0; r < w_.rows; ++r) {
      QV_CHECK(poll(r));
      const Cell c = QV_TRY(cell_of(r));
      grid.insert(grid.end(), w_.grid.begin() + static_cast<std::ptrdiff_t>(r * width),
                  w_.grid.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
      grid.push_back(c);
    }
    receipt(stage.obligation, w_.rows, w_.rows);
    w_.slots.push_back(output);
    w_.grid = std::move(grid);
    return {};
  }
  // The keys each entity holds, as a list in ascending byte order of the
  // names, as the host lists a property map's keys; a null entity gives a
  // null list.
  types::Result<void> apply(const op::PropertyKeys& o, const ResidentSegmentedAggregationStage& stage) {
    const auto input = w_.column(o.input);
    if (!input)
      return types::fail(ErrorCode::CorruptStorage, "sealed property-keys transform references an absent entity slot");
    const bool node = o.kind == ResidentQuantifierEntityKind::Node;
    // Each name is in the arena once, whichever rows hold it.
    std::vector<Cell> names;
    names.reserve(o.descriptors.size());
    for (const auto& d : o.descriptors) names.push_back(w_.text(d.name));
    std::vector<std::size_t> by_name(o.descriptors.size());
    std::iota(by_name.begin(), by_name.end(), 0);
    std::sort(by_name.begin(), by_name.end(),
              [&](std::size_t a, std::size_t b) { return o.descriptors[a].name < o.descriptors[b].name; });
    return append_column(o.output, stage, [&](std::uint64_t r) -> types::Result<Cell> {
      const Cell entity = w_.at(r, *input);
      Cell keys;
      if (entity.tag != Tag::Null) {
        if (entity.tag != (node ? Tag::Node : Tag::Relationship)) {
          return types::fail(ErrorCode::CorruptStorage,
                             "sealed property-keys transform received the wrong entity kind");
        }
        if (entity.payload > UINT32_MAX) {
          return types::fail(ErrorCode::CorruptStorage, "sealed property-keys transform lost its canonical entity row");
        }
        const auto row = static_cast<std::uint32_t>(entity.payload);
        keys = {Tag::List, w_.elements.size(), 0};
        for (const std::size_t i : by_name) {
          const auto value = node ? QV_TRY(resident_.property_value(row, o.descriptors[i].property))
                                  : QV_TRY(resident_.edge_property_value(row, o.descriptors[i].property));
          if (!value) continue;
          w_.elements.push_back(names[i]);
          ++keys.auxiliary;
        }
      }
      return keys;
    });
  }
  // Each entity's value of the property, as the host reads it; a null
  // entity, an absent key or no property gives null. Documents and values
  // a cell does not hold are left to the host.
  types::Result<void> apply(const op::PropertyValue& o, const ResidentSegmentedAggregationStage& stage) {
    const auto input = w_.column(o.input);
    if (!input)
      return types::fail(ErrorCode::CorruptStorage, "sealed property-value transform references an absent entity slot");
    const bool node = o.kind == ResidentQuantifierEntityKind::Node;
    return append_column(o.output, stage, [&](std::uint64_t r) -> types::Result<Cell> {
      const Cell entity = w_.at(r, *input);
      Cell value;
      if (entity.tag != Tag::Null && o.property) {
        if (entity.tag != (node ? Tag::Node : Tag::Relationship)) {
          return types::fail(ErrorCode::CorruptStorage,
                             "sealed property-value transform received the wrong entity kind");
        }
        if (entity.payload > UINT32_MAX) {
          return types::fail(ErrorCode::CorruptStorage,
                             "sealed property-value transform lost its canonical entity row");
        }
        const auto row = static_cast<std::uint32_t>(entity.payload);
        std::optional<types::ScalarValue> read;
        if (node) {
          read = QV_TRY(resident_.property_value(row, *o.property));
        } else {
          read = QV_TRY(resident_.edge_property_value(row, *o.property));
        }
        if (read) {
          Value measured;
          switch (read->kind()) {
            case types::ValueKind::Null: break;
            case types::ValueKind::Boolean: measured = Value::of_boolean(read->as_boolean()); break;
            case types::ValueKind::Integer: measured = Value::of_integer(read->as_integer()); break;
            case types::ValueKind::Float: measured = Value::of_float(read->as_float()); break;
            case types::ValueKind::String: measured = Value::of_string(std::string(read->as_string().view())); break;
            default: return declined("reads no document or temporal property");
          }
          // The stage's document bounds, which the receipts promise.
          std::uint64_t items = 0, longest = 0, bytes = 0;
          QV_CHECK(cpu_segmented_value_metrics(measured, 0, items, longest, bytes));
          if (items > o.maximum_value_items || longest > o.maximum_list_items || bytes > o.maximum_string_bytes) {
            return types::fail(ErrorCode::GpuAdmissionFailure,
                               "sealed segmented property value exceeds its generation-fenced document metrics");
          }
          value = QV_TRY(scalar_cell_of(measured, w_));
        }
      } else if (entity.tag != Tag::Null && entity.tag != (node ? Tag::Node : Tag::Relationship)) {
        return types::fail(ErrorCode::CorruptStorage, "sealed property-value transform received the wrong entity kind");
      }
      return value;
    });
  }

  // The outputs of every row: the grid, then list elements, texts copied in
  // cell order.
  types::Result<ResidentSegmentedRelation> output() {
    std::vector<std::size_t> columns;
    for (const auto& o : p_.outputs) {
      const auto c = w_.column(o.source);
      if (!c) return types::fail(ErrorCode::CorruptStorage, "sealed segmented graph output references an absent slot");
      columns.push_back(*c);
    }
    const std::uint64_t width = columns.size();
    std::uint64_t top = 0;
    if (__builtin_mul_overflow(w_.rows, width, &top)) {
      return types::fail(ErrorCode::Internal, "sealed segmented graph output cell overflow");
    }
    if (top > q_.maximum_output_cells) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "sealed segmented graph output exceeded its cell capacity");
    }
    if (w_.rows > UINT32_MAX) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "sealed segmented graph output cardinality exceeds u32");
    }
    if (width > UINT16_MAX) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "sealed segmented graph output width exceeds u16");
    }
    ResidentSegmentedRelation out;
    out.row_count = static_cast<std::uint32_t>(w_.rows);
    out.column_count = static_cast<std::uint16_t>(width);
    std::vector<Cell> elements;
    auto copy = [&](Cell c) -> types::Result<Cell> {
      if (c.tag != Tag::String && c.tag != Tag::Bytes && c.tag != Tag::Map) return c;
      if (out.arena.size() + c.auxiliary > q_.maximum_output_arena_bytes) {
        return types::fail(ErrorCode::ResultBudgetExceeded,
                           c.tag == Tag::Map ? "sealed segmented map output exceeded its byte arena"
                                             : "sealed segmented graph output exceeded its byte arena");
      }
      const std::string_view bytes = w_.bytes(c);
      c.payload = out.arena.size();
      out.arena.insert(out.arena.end(), bytes.begin(), bytes.end());
      return c;
    };
    out.cells.reserve(top);
    for (std::uint64_t r = 0; r < w_.rows; ++r) {
      for (const std::size_t column : columns) {
        const Cell c = w_.at(r, column);
        if (c.tag != Tag::List) {
          out.cells.push_back(QV_TRY(copy(c)));
          continue;
        }
        if (top + elements.size() + c.auxiliary > q_.maximum_output_cells) {
          return types::fail(ErrorCode::ResultBudgetExceeded,
                             "sealed segmented collect exceeded its admitted output cell arena");
        }
        if (!make_room(elements, c.auxiliary)) {
          return types::fail(ErrorCode::ResultBudgetExceeded,
                             "sealed segmented collect output cells cannot be allocated");
        }
        out.cells.push_back({Tag::List, top + elements.size(), c.auxiliary});
        for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) {
          elements.push_back(QV_TRY(copy(w_.elements[e])));
        }
      }
    }
    out.cells.insert(out.cells.end(), elements.begin(), elements.end());
    QV_CHECK(ResidentSegmentedRelation::validate_shape(out, true));
    return out;
  }

  const ResidentReference& resident_;
  const ResidentSegmentedAggregationRequest& q_;
  const Program& p_;
  const types::CancellationToken& cancel_;
  Work w_;
  // A range's value count while LIMITs straight after it are cutting it.
  std::optional<std::uint64_t> pending_;
  // The slots that hold the pending range's value; none is its own slot.
  std::vector<Slot> range_slots_;
  std::vector<ResidentExecutionReceipt> receipts_;
  std::vector<ResidentSegmentedGraphDependency> dependencies_;
};

}  // namespace

types::Result<void> cpu_segmented_value_metrics(const ResidentQuantifierValue& value, std::uint64_t depth,
                                                std::uint64_t& items, std::uint64_t& longest, std::uint64_t& bytes) {
  if (depth > 32) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "sealed segmented property value exceeds the bounded nesting depth");
  }
  if (items == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "document item overflow");
  if (items++ >= 4096) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "sealed segmented property value exceeds the bounded item count");
  }
  const auto add_bytes = [&](std::uint64_t n) -> types::Result<void> {
    if (__builtin_add_overflow(bytes, n, &bytes)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "document byte overflow");
    }
    return {};
  };
  switch (value.kind) {
    case VKind::String: return add_bytes(value.text.size());
    case VKind::List:
      longest = std::max<std::uint64_t>(longest, value.items.size());
      for (const Value& item : value.items)
        QV_CHECK(cpu_segmented_value_metrics(item, depth + 1, items, longest, bytes));
      return {};
    case VKind::Map:
      for (const auto& entry : value.entries) {
        QV_CHECK(add_bytes(entry.key.size()));
        QV_CHECK(cpu_segmented_value_metrics(entry.value, depth + 1, items, longest, bytes));
      }
      return {};
    default: return {};
  }
}

types::Result<ResidentSegmentedAggregationResult> execute_cpu_segmented_program(
    const ResidentReference& resident, const ResidentSegmentedAggregationRequest& request,
    const types::CancellationToken& cancel) {
  if (!request.program) return declined("received a request without a program");
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return Executor(resident, request, cancel).run();
}

}  // namespace qv::execution
