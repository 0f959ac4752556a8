#include "execution/cpu/cpu_pipeline_readers.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "execution/backend/resident_document_equality.h"
#include "execution/backend/resident_scalar_text.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/result/arithmetic.h"
#include "types/document.h"
#include "execution/result/number_compare.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

const types::ScalarValue* overlay_property(const ResidentReference& r, std::uint32_t row, types::PropertyId p,
                                           bool& complete) {
  complete = false;
  const NodeOverlayEntry* e = r.node_overlay.get(overlay_row_key(row));
  if (e == nullptr) return nullptr;
  complete = (*e)->complete;
  for (const auto& [key, value] : (*e)->properties)
    if (key == p) return &value;
  return nullptr;
}

void IntegerReader::build(const ResidentReference& r, types::PropertyId p) {
  r_ = &r;
  property_ = p;
  overlays_ = r.node_properties_overlaid();
  not_integer_ = false;
  has_column_ = false;
  const graph::PropertyColumns& columns = r.node_properties();
  if (columns.is_mixed(p)) return;
  const graph::TypedColumn* c = columns.column(p);
  if (c == nullptr) return;
  if (c->kind() != graph::ColumnKind::Integer) {
    not_integer_ = true;
    return;
  }
  const auto& column = std::get<graph::IntegerColumn>(c->storage());
  values_.build(column.values);
  validity_.build(column.validity);
  has_column_ = true;
}

IntegerReader::Status IntegerReader::read(std::uint32_t row, std::int64_t& value) const noexcept {
  if (row == kNullRow) return Absent;
  if (row >= r_->node_count) return OutOfBounds;
  bool complete = false;
  if (overlays_) {
    if (const types::ScalarValue* v = overlay_property(*r_, row, property_, complete)) {
      if (v->is_null()) return Absent;
      if (v->kind() != types::ValueKind::Integer) return NotInteger;
      value = v->as_integer();
      return Present;
    }
  }
  if (not_integer_) return NotInteger;
  if (!has_column_ || complete) return Absent;
  if (!validity_.is_set(row)) return Absent;
  const std::int64_t* v = values_.get(row);
  if (v == nullptr) return NoBacking;
  value = *v;
  return Present;
}

namespace {

// Appends what `emit` makes of each passing entry (its row, or its
// position) to `out`. The null row is absent where `nulls` is set (rows of
// an optional hop), else left to `read`.
template <typename Pass, typename Emit>
bool select_rows(const graph::PagedLookup<std::int64_t>& values, const ValidityTable& validity,
                 std::uint64_t node_count, std::span<const std::uint32_t> rows, bool nulls, Pass pass, Emit emit,
                 std::vector<std::uint32_t>& out) {
  const std::size_t base = out.size();
  out.resize(base + rows.size());
  std::uint32_t* kept = out.data() + base;
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t row = rows[i];
    if (row == kNullRow && nulls) continue;
    if (row >= node_count) {
      out.resize(base);
      return false;
    }
    if (!validity.is_set(row)) continue;
    const std::int64_t* v = values.get(row);
    if (v == nullptr) {
      out.resize(base);
      return false;
    }
    // Written always, counted only when it passes: no branch on the test.
    kept[n] = emit(i, row);
    n += pass(*v) ? 1 : 0;
  }
  out.resize(base + n);
  return true;
}

template <typename Emit>
bool select_by(const graph::PagedLookup<std::int64_t>& values, const ValidityTable& validity, std::uint64_t node_count,
               std::span<const std::uint32_t> rows, bool nulls, CompareOp op, std::int64_t operand, Emit emit,
               std::vector<std::uint32_t>& out) {
  const auto run = [&](auto pass) { return select_rows(values, validity, node_count, rows, nulls, pass, emit, out); };
  switch (op) {
    case CompareOp::Eq: return run([=](std::int64_t v) { return v == operand; });
    case CompareOp::NotEq: return run([=](std::int64_t v) { return v != operand; });
    case CompareOp::Less: return run([=](std::int64_t v) { return v < operand; });
    case CompareOp::LessOrEqual: return run([=](std::int64_t v) { return v <= operand; });
    case CompareOp::Greater: return run([=](std::int64_t v) { return v > operand; });
    case CompareOp::GreaterOrEqual: return run([=](std::int64_t v) { return v >= operand; });
  }
  return false;
}

}  // namespace

bool IntegerReader::select(std::span<const std::uint32_t> rows, CompareOp op, std::int64_t operand,
                           std::vector<std::uint32_t>& out) const {
  if (!direct()) return false;
  if (!has_column_) {
    // Every row is absent, so none passes; bounds are still the reader's.
    return std::all_of(rows.begin(), rows.end(), [&](std::uint32_t row) { return row < r_->node_count; });
  }
  return select_by(
      values_, validity_, r_->node_count, rows, false, op, operand, [](std::size_t, std::uint32_t row) { return row; },
      out);
}

bool IntegerReader::select_positions(std::span<const std::uint32_t> rows, std::uint32_t first, CompareOp op,
                                     std::int64_t operand, std::vector<std::uint32_t>& out) const {
  if (!direct()) return false;
  if (!has_column_) {
    return std::all_of(rows.begin(), rows.end(),
                       [&](std::uint32_t row) { return row == kNullRow || row < r_->node_count; });
  }
  return select_by(
      values_, validity_, r_->node_count, rows, true, op, operand,
      [first](std::size_t i, std::uint32_t) { return first + static_cast<std::uint32_t>(i); }, out);
}

bool IntegerReader::gather(std::span<const std::uint32_t> rows, std::int64_t* values, std::uint8_t* valid) const {
  if (!direct()) return false;
  const std::uint64_t count = r_->node_count;
  if (!has_column_) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] != kNullRow && rows[i] >= count) return false;
      values[i] = 0;
      valid[i] = 0;
    }
    return true;
  }
  // Far enough ahead to cover a miss, near enough to stay in the cache.
  constexpr std::size_t kAhead = 16;
  // Stretches of rows on one stored page (a label scan's rows, filtered or
  // not) read the page and their validity words directly, without a lookup
  // a row.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    constexpr std::uint64_t cap = graph::PagedLookup<std::int64_t>::kCapacity;
    if (const std::uint32_t row = rows[i]; row < count && i + 1 < rows.size() && rows[i + 1] / cap == row / cap) {
      const std::uint64_t first = row - row % cap;
      std::uint64_t stored = 0;
      const std::int64_t* base = values_.run(first, stored);
      const std::uint64_t end = std::min<std::uint64_t>(first + stored, count);
      const auto on_page = [&](std::uint32_t r) { return r >= first && r < end; };
      if (base != nullptr && on_page(row) && on_page(rows[i + 1])) {
        std::uint64_t word_at = UINT64_MAX, word = 0;
        std::size_t j = i;
        for (; j < rows.size() && on_page(rows[j]); ++j) {
          const std::uint32_t r = rows[j];
          if (r / 64 != word_at) {
            word_at = r / 64;
            word = validity_.bits(word_at);
          }
          const bool set = ((word >> (r % 64)) & 1) != 0;
          values[j] = set ? base[r - first] : 0;
          valid[j] = set ? 1 : 0;
        }
        i = j - 1;
        continue;
      }
    }
    if (i + kAhead < rows.size() && rows[i + kAhead] < count) {
      values_.prefetch(rows[i + kAhead]);
      validity_.prefetch(rows[i + kAhead]);
    }
    const std::uint32_t row = rows[i];
    values[i] = 0;
    valid[i] = 0;
    if (row == kNullRow) continue;
    if (row >= count) return false;
    if (!validity_.is_set(row)) continue;
    const std::int64_t* v = values_.get(row);
    if (v == nullptr) return false;
    values[i] = *v;
    valid[i] = 1;
  }
  return true;
}

namespace {

// Bit j set where pass(values[j]), for j < n; a loop the compiler unrolls
// without a branch on the test.
template <typename Pass>
std::uint64_t pass_bits(const std::int64_t* values, std::uint64_t n, Pass pass) {
  std::uint64_t bits = 0;
  for (std::uint64_t j = 0; j < n; ++j) bits |= std::uint64_t{pass(values[j])} << j;
  return bits;
}

std::uint64_t compare_bits(const std::int64_t* values, std::uint64_t n, CompareOp op, std::int64_t operand) {
  switch (op) {
    case CompareOp::Eq: return pass_bits(values, n, [=](std::int64_t v) { return v == operand; });
    case CompareOp::NotEq: return pass_bits(values, n, [=](std::int64_t v) { return v != operand; });
    case CompareOp::Less: return pass_bits(values, n, [=](std::int64_t v) { return v < operand; });
    case CompareOp::LessOrEqual: return pass_bits(values, n, [=](std::int64_t v) { return v <= operand; });
    case CompareOp::Greater: return pass_bits(values, n, [=](std::int64_t v) { return v > operand; });
    case CompareOp::GreaterOrEqual: return pass_bits(values, n, [=](std::int64_t v) { return v >= operand; });
  }
  return 0;
}

}  // namespace

std::optional<std::uint64_t> IntegerReader::block(std::uint64_t w, std::uint64_t rows, CompareOp op,
                                                  std::int64_t operand) const {
  const std::uint64_t first = w * 64;
  if (!direct() || first >= rows || rows > r_->node_count) return std::nullopt;
  if (!has_column_) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(64, rows - first);
  const std::uint64_t valid = validity_.bits(w) & (n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1);
  if (valid == 0) return 0;
  std::uint64_t stored = 0;
  if (const std::int64_t* values = values_.run(first, stored); values != nullptr && stored >= n)
    return valid & compare_bits(values, n, op, operand);
  // A block the stored pages do not cover: row by row, as `get` answers.
  std::uint64_t bits = 0;
  for (std::uint64_t m = valid; m != 0; m &= m - 1) {
    const auto j = static_cast<std::uint64_t>(__builtin_ctzll(m));
    const std::int64_t* v = values_.get(first + j);
    if (v == nullptr) return std::nullopt;
    bits |= std::uint64_t{compare_i64(*v, op, operand)} << j;
  }
  return bits;
}

types::Error IntegerReader::error(Status s) {
  switch (s) {
    case OutOfBounds: return types::Error(ErrorCode::QueryType, "resident integer operator row is out of bounds");
    case NoBacking:
      return types::Error(ErrorCode::CorruptStorage, "resident integer property row has no backing value");
    default: return types::Error(ErrorCode::QueryType, "resident property is not an integer column");
  }
}

namespace {

// The typed column a reader may read directly: none while overlays or a
// mixed column leave the answer to property_value, and none with
// `no_column` set where the base holds no column of the property.
const graph::TypedColumn* direct_column(const ResidentReference& r, types::PropertyId p, bool& no_column) {
  no_column = false;
  if (r.node_properties_overlaid()) return nullptr;
  const graph::PropertyColumns& columns = r.node_properties();
  if (columns.is_mixed(p)) return nullptr;
  const graph::TypedColumn* c = columns.column(p);
  no_column = c == nullptr;
  return c;
}

}  // namespace

void StringReader::build(const ResidentReference& r, types::PropertyId p) {
  r_ = &r;
  property_ = p;
  direct_ = false;
  const graph::TypedColumn* c = direct_column(r, p, no_column_);
  if (c == nullptr || c->kind() != graph::ColumnKind::String) return;
  const graph::PropertyColumns& columns = r.node_properties();
  const auto& column = std::get<graph::StringColumn>(c->storage());
  strings_ = &columns.strings();
  ids_.build(column.values);
  validity_.build(column.validity);
  direct_ = true;
}

Result<std::optional<std::uint32_t>> StringReader::id(std::uint32_t row) const {
  using Out = std::optional<std::uint32_t>;
  if (row == kNullRow) return Out();
  if (row >= r_->node_count) return types::fail(ErrorCode::QueryType, "resident property row is out of bounds");
  if (!validity_.is_set(row)) return Out();
  const std::uint32_t* id = ids_.get(row);
  if (id == nullptr) return types::fail(ErrorCode::CorruptStorage, "resident string property row has no backing value");
  return Out(*id);
}

Result<std::optional<std::string_view>> StringReader::read(std::uint32_t row, std::string& hold) const {
  using Out = std::optional<std::string_view>;
  if (row == kNullRow) return Out();
  if (row >= r_->node_count) return types::fail(ErrorCode::QueryType, "resident property row is out of bounds");
  if (no_column_) return Out();
  if (direct_) {
    const std::optional<std::uint32_t> id = QV_TRY(this->id(row));
    if (!id) return Out();
    std::optional<std::string_view> text = strings_->resolve(*id);
    if (!text) return types::fail(ErrorCode::CorruptStorage, "resident string property names no dictionary text");
    return Out(*text);
  }
  auto value = r_->property_value(row, property_);
  if (!value) return types::fail(std::move(value.error()));
  if (!*value || (*value)->kind() != types::ValueKind::String) return Out();
  hold.assign((*value)->as_string().view());
  return Out(std::string_view(hold));
}

std::uint8_t other_kind_verdict(CompareOp op) noexcept {
  if (op == CompareOp::Eq) return kFilterFalse;
  if (op == CompareOp::NotEq) return kFilterTrue;
  return kFilterNull;
}

namespace {

constexpr std::uint8_t truth(bool b) noexcept { return b ? kFilterTrue : kFilterFalse; }

// IEEE comparisons give the host's answers for two floats: NaN fails every
// test but `<>`, and -0.0 equals 0.0.
template <typename V, typename Pass>
std::uint64_t float_bits_of(const V* values, std::uint64_t n, Pass pass) {
  std::uint64_t bits = 0;
  for (std::uint64_t j = 0; j < n; ++j) bits |= std::uint64_t{pass(values[j])} << j;
  return bits;
}

std::uint64_t compare_f64_bits(const double* values, std::uint64_t n, CompareOp op, double x) {
  switch (op) {
    case CompareOp::Eq: return float_bits_of(values, n, [=](double v) { return v == x; });
    case CompareOp::NotEq: return float_bits_of(values, n, [=](double v) { return v != x; });
    case CompareOp::Less: return float_bits_of(values, n, [=](double v) { return v < x; });
    case CompareOp::LessOrEqual: return float_bits_of(values, n, [=](double v) { return v <= x; });
    case CompareOp::Greater: return float_bits_of(values, n, [=](double v) { return v > x; });
    case CompareOp::GreaterOrEqual: return float_bits_of(values, n, [=](double v) { return v >= x; });
  }
  return 0;
}

}  // namespace

void ScalarTestReader::build_column(const ResidentReference& r, types::PropertyId p) {
  r_ = &r;
  property_ = p;
  column_ = Column::Indirect;
  bool no_column = false;
  const graph::TypedColumn* c = direct_column(r, p, no_column);
  if (no_column) {
    column_ = Column::None;
    return;
  }
  if (c == nullptr) return;
  switch (c->kind()) {
    case graph::ColumnKind::Integer: {
      const auto& column = std::get<graph::IntegerColumn>(c->storage());
      integers_.build(column.values);
      validity_.build(column.validity);
      column_ = boolean_operand_ ? Column::Other : Column::Integer;
      return;
    }
    case graph::ColumnKind::Float: {
      const auto& column = std::get<graph::FloatColumn>(c->storage());
      floats_.build(column.values);
      validity_.build(column.validity);
      column_ = boolean_operand_ ? Column::Other : Column::Float;
      return;
    }
    case graph::ColumnKind::Boolean: {
      const auto& column = std::get<graph::BooleanColumn>(c->storage());
      booleans_.build(column.values);
      validity_.build(column.validity);
      column_ = boolean_operand_ ? Column::Boolean : Column::Other;
      return;
    }
    default: break;
  }
  // Scalars of another kind: only presence matters.
  std::visit(
      [&](const auto& column) {
        if constexpr (requires { column.validity; }) {
          validity_.build(column.validity);
          column_ = Column::Other;
        }
      },
      c->storage());
}

void ScalarTestReader::build(const ResidentReference& r, const ResidentPropertyFilterInstruction::CompareNumber& test) {
  boolean_operand_ = false;
  op_ = test.operation;
  number_ = test.operand();
  build_column(r, test.property);
}

void ScalarTestReader::build(const ResidentReference& r,
                             const ResidentPropertyFilterInstruction::CompareBoolean& test) {
  boolean_operand_ = true;
  op_ = test.operation;
  boolean_ = test.operand;
  build_column(r, test.property);
}

std::uint8_t ScalarTestReader::verdict_i64(std::int64_t v) const noexcept {
  if (std::isnan(number_)) return truth(op_ == CompareOp::NotEq);
  return truth(order_satisfies(number_compare::integer_vs_float(v, number_), op_));
}

std::uint8_t ScalarTestReader::verdict_f64(double v) const noexcept {
  return truth(compare_f64_bits(&v, 1, op_, number_) != 0);
}

std::uint8_t ScalarTestReader::verdict_bool(bool v) const noexcept {
  const int c = v == boolean_ ? 0 : (v ? 1 : -1);
  return truth(order_satisfies(c, op_));
}

Result<std::uint8_t> ScalarTestReader::value(std::uint32_t row) const {
  if (row == kNullRow) return kFilterNull;
  if (row >= r_->node_count) return types::fail(ErrorCode::QueryType, "resident property row is out of bounds");
  const auto backed = [](const auto* v) -> Result<void> {
    if (v == nullptr) return types::fail(ErrorCode::CorruptStorage, "resident property row has no backing value");
    return {};
  };
  switch (column_) {
    case Column::None: return kFilterNull;
    case Column::Other: return validity_.is_set(row) ? other_kind_verdict(op_) : kFilterNull;
    case Column::Integer: {
      if (!validity_.is_set(row)) return kFilterNull;
      const std::int64_t* v = integers_.get(row);
      QV_CHECK(backed(v));
      return verdict_i64(*v);
    }
    case Column::Float: {
      if (!validity_.is_set(row)) return kFilterNull;
      const double* v = floats_.get(row);
      QV_CHECK(backed(v));
      return verdict_f64(*v);
    }
    case Column::Boolean: {
      if (!validity_.is_set(row)) return kFilterNull;
      const bool* v = booleans_.get(row);
      QV_CHECK(backed(v));
      return verdict_bool(*v);
    }
    case Column::Indirect: break;
  }
  auto value = r_->property_value(row, property_);
  if (!value) return types::fail(std::move(value.error()));
  if (!*value) return kFilterNull;
  const types::ScalarValue& v = **value;
  if (boolean_operand_)
    return v.kind() == types::ValueKind::Boolean ? verdict_bool(v.as_boolean()) : other_kind_verdict(op_);
  if (v.kind() == types::ValueKind::Integer) return verdict_i64(v.as_integer());
  if (v.kind() == types::ValueKind::Float) return verdict_f64(v.as_float());
  return other_kind_verdict(op_);
}

std::optional<std::uint64_t> ScalarTestReader::block(std::uint64_t w, std::uint64_t rows) const {
  const std::uint64_t first = w * 64;
  if (!direct() || first >= rows || rows > r_->node_count) return std::nullopt;
  if (column_ == Column::None) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(64, rows - first);
  const std::uint64_t valid = validity_.bits(w) & (n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1);
  if (valid == 0) return 0;
  if (column_ == Column::Other) return other_kind_verdict(op_) == kFilterTrue ? valid : 0;
  std::uint64_t stored = 0;
  if (column_ == Column::Float) {
    if (const double* values = floats_.run(first, stored); values != nullptr && stored >= n)
      return valid & compare_f64_bits(values, n, op_, number_);
  } else if (column_ == Column::Integer) {
    if (const std::int64_t* values = integers_.run(first, stored); values != nullptr && stored >= n)
      return valid & float_bits_of(values, n, [&](std::int64_t v) { return verdict_i64(v) == kFilterTrue; });
  } else if (const bool* values = booleans_.run(first, stored); values != nullptr && stored >= n) {
    return valid & float_bits_of(values, n, [&](bool v) { return verdict_bool(v) == kFilterTrue; });
  }
  // A block the stored pages do not cover: row by row.
  std::uint64_t bits = 0;
  for (std::uint64_t m = valid; m != 0; m &= m - 1) {
    const auto j = static_cast<std::uint64_t>(__builtin_ctzll(m));
    auto v = value(static_cast<std::uint32_t>(first + j));
    if (!v) return std::nullopt;
    bits |= std::uint64_t{*v == kFilterTrue} << j;
  }
  return bits;
}

void PresenceReader::build(const ResidentReference& r, types::PropertyId p) {
  r_ = &r;
  property_ = p;
  direct_ = false;
  const graph::TypedColumn* c = direct_column(r, p, no_column_);
  if (c == nullptr) return;
  std::visit(
      [&](const auto& column) {
        if constexpr (requires { column.validity; }) {
          validity_.build(column.validity);
          direct_ = true;
        }
      },
      c->storage());
}

Result<bool> PresenceReader::present(std::uint32_t row) const {
  if (row == kNullRow) return false;
  if (row >= r_->node_count) return types::fail(ErrorCode::QueryType, "resident property row is out of bounds");
  if (no_column_) return false;
  if (direct_) return validity_.is_set(row);
  auto value = r_->property_value(row, property_);
  if (!value) return types::fail(std::move(value.error()));
  return value->has_value();
}

}  // namespace qv::execution

// ---------------------------------------------------------------------------
// Computed tests

namespace qv::execution {

namespace {

using Cell = CpuFilterCell;
using CK = CpuFilterCell::Kind;

// A row the host answers with an error, or from a value this program does
// not model: the statement is the host's.
std::unexpected<types::Error> leave_to_host() {
  return types::fail(ErrorCode::GpuAdmissionFailure, "resident computed filter leaves the row to the host");
}

Cell integer_cell(std::int64_t v) {
  Cell c;
  c.kind = CK::Integer;
  c.integer = v;
  return c;
}
Cell float_cell(double v) {
  Cell c;
  c.kind = CK::Float;
  c.real = v;
  return c;
}
bool is_number(const Cell& c) noexcept { return c.kind == CK::Integer || c.kind == CK::Float; }
double as_double(const Cell& c) noexcept { return c.kind == CK::Integer ? static_cast<double>(c.integer) : c.real; }

// A list or map: its item count from the document's header, and the
// document itself, which `hold` keeps alive for the row.
Result<Cell> document_cell(const types::SharedBytes& bytes, types::SharedBytes& hold) {
  if (bytes.size() < 10) return types::fail(ErrorCode::CorruptStorage, "resident list or map value is malformed");
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < 8; ++k) count |= std::uint64_t{bytes.data()[2 + k]} << (8 * k);
  hold = bytes;
  Cell c;
  c.kind = CK::Document;
  c.integer = static_cast<std::int64_t>(count);
  c.text = std::string_view(reinterpret_cast<const char*>(hold.data()), hold.size());
  return c;
}

Result<Cell> scalar_cell(const types::ScalarValue& v, std::string& hold, types::SharedBytes& document, bool opaque) {
  Cell c;
  switch (v.kind()) {
    case types::ValueKind::Null: return c;
    case types::ValueKind::Boolean: c.kind = CK::Boolean, c.boolean = v.as_boolean(); return c;
    case types::ValueKind::Integer: return integer_cell(v.as_integer());
    case types::ValueKind::Float: return float_cell(v.as_float());
    case types::ValueKind::String:
      hold.assign(v.as_string().view());
      c.kind = CK::String;
      c.text = hold;
      return c;
    case types::ValueKind::List: return document_cell(v.as_list().bytes(), document);
    case types::ValueKind::Map: return document_cell(v.as_map().bytes(), document);
    default:
      if (!opaque) return leave_to_host();
      c.kind = CK::Opaque;
      return c;
  }
}

Cell constant_cell(const ResidentFilterConstant& k) {
  Cell c;
  switch (k.kind) {
    case ResidentFilterConstant::Kind::Null: break;
    case ResidentFilterConstant::Kind::Boolean: c.kind = CK::Boolean, c.boolean = k.boolean; break;
    case ResidentFilterConstant::Kind::Integer: return integer_cell(k.integer);
    case ResidentFilterConstant::Kind::Float: return float_cell(std::bit_cast<double>(k.float_bits));
    case ResidentFilterConstant::Kind::String: c.kind = CK::String, c.text = k.text; break;
  }
  return c;
}

// Numbers, Booleans and texts are the three classes that compare.
int cell_class(CK k) noexcept {
  switch (k) {
    case CK::Integer:
    case CK::Float: return 1;
    case CK::Boolean: return 2;
    case CK::String: return 3;
    case CK::Null:
    case CK::Document:
    case CK::Opaque: return 0;
  }
  return 0;
}

// -1, 0, 1; 2 unknown (a null or different classes); 3 unordered (a NaN).
int cell_order(const Cell& a, const Cell& b) noexcept {
  if (a.kind == CK::Null || b.kind == CK::Null) return 2;
  if (cell_class(a.kind) != cell_class(b.kind)) return 2;
  switch (a.kind) {
    case CK::Integer:
      if (b.kind == CK::Integer) return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
      if (std::isnan(b.real)) return 3;
      return number_compare::integer_vs_float(a.integer, b.real);
    case CK::Float:
      if (std::isnan(a.real)) return 3;
      if (b.kind == CK::Integer) return -number_compare::integer_vs_float(b.integer, a.real);
      if (std::isnan(b.real)) return 3;
      return a.real < b.real ? -1 : (a.real > b.real ? 1 : 0);
    case CK::Boolean: return a.boolean == b.boolean ? 0 : (a.boolean ? 1 : -1);
    case CK::String: {
      const int c = a.text.compare(b.text);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case CK::Null:
    case CK::Document:
    case CK::Opaque: break;
  }
  return 2;
}

// Three-valued `=`: NULL with a null, FALSE across classes and with a NaN.
std::uint8_t cell_equal(const Cell& a, const Cell& b) noexcept {
  if (a.kind == CK::Null || b.kind == CK::Null) return kFilterNull;
  const int o = cell_order(a, b);
  return o == 0 ? kFilterTrue : kFilterFalse;
}

std::uint8_t cell_compare(const Cell& a, CompareOp op, const Cell& b) noexcept {
  if (op == CompareOp::Eq || op == CompareOp::NotEq) {
    const std::uint8_t e = cell_equal(a, b);
    if (op == CompareOp::Eq || e == kFilterNull) return e;
    return e == kFilterTrue ? kFilterFalse : kFilterTrue;
  }
  const int o = cell_order(a, b);
  if (o == 2) return kFilterNull;
  if (o == 3) return kFilterFalse;
  return order_satisfies(o, op) ? kFilterTrue : kFilterFalse;
}

// Lists at least this long are looked up in hashed sets (a lookup costs
// about as much as comparing a few items).
constexpr std::size_t kHashedItems = 4;

Cell text_cell(std::string_view text) {
  Cell c;
  c.kind = CK::String;
  c.text = text;
  return c;
}

// Byte offsets of a text's code points, then its length.
void code_point_starts(std::string_view text, std::vector<std::size_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
  out.push_back(text.size());
}

Cell float_integer(double d) {
  const std::optional<std::int64_t> i = resident_float_to_integer(d);
  return i ? integer_cell(*i) : Cell{};
}

Result<Cell> cell_arithmetic(ResidentFilterStep::Kind op, const Cell& a, const Cell& b) {
  using K = ResidentFilterStep::Kind;
  using O = arithmetic::Operator;
  // The host joins or appends to a list even beside a null.
  if (a.kind == CK::Document || b.kind == CK::Document) return leave_to_host();
  if (a.kind == CK::Null || b.kind == CK::Null) return Cell{};
  if (!is_number(a) || !is_number(b)) return leave_to_host();
  O o;
  switch (op) {
    case K::Add: o = O::Add; break;
    case K::Subtract: o = O::Subtract; break;
    case K::Multiply: o = O::Multiply; break;
    case K::Divide: o = O::Divide; break;
    case K::Modulo: o = O::Modulo; break;
    case K::Power: o = O::Power; break;
    default: return leave_to_host();
  }
  if (o != O::Power && a.kind == CK::Integer && b.kind == CK::Integer) {
    // A failing operator is the host's to report.
    std::int64_t out = 0;
    if (arithmetic::integer(o, a.integer, b.integer, out) != arithmetic::Failure::None) return leave_to_host();
    return integer_cell(out);
  }
  return float_cell(arithmetic::floating(o, as_double(a), as_double(b)));
}

}  // namespace

void FilterValueReader::build(const ResidentReference& r, std::optional<types::PropertyId> p, bool opaque) {
  r_ = &r;
  column_ = Column::None;
  opaque_ = opaque;
  if (!p) return;
  property_ = *p;
  column_ = Column::Indirect;
  bool no_column = false;
  const graph::TypedColumn* c = direct_column(r, *p, no_column);
  if (no_column) {
    column_ = Column::None;
    return;
  }
  if (c == nullptr) return;
  switch (c->kind()) {
    case graph::ColumnKind::Integer: {
      const auto& column = std::get<graph::IntegerColumn>(c->storage());
      integers_.build(column.values);
      validity_.build(column.validity);
      column_ = Column::Integer;
      return;
    }
    case graph::ColumnKind::Float: {
      const auto& column = std::get<graph::FloatColumn>(c->storage());
      floats_.build(column.values);
      validity_.build(column.validity);
      column_ = Column::Float;
      return;
    }
    case graph::ColumnKind::Boolean: {
      const auto& column = std::get<graph::BooleanColumn>(c->storage());
      booleans_.build(column.values);
      validity_.build(column.validity);
      column_ = Column::Boolean;
      return;
    }
    case graph::ColumnKind::String:
      strings_.build(r, *p);
      column_ = strings_.direct() ? Column::String : Column::Indirect;
      return;
    case graph::ColumnKind::List:
    case graph::ColumnKind::Map: return;  // read whole, for their item count
    default: break;
  }
  std::visit(
      [&](const auto& column) {
        if constexpr (requires { column.validity; }) {
          validity_.build(column.validity);
          column_ = Column::Other;
        }
      },
      c->storage());
}

void FilterValueReader::build_relationship(const ResidentReference& r, std::optional<types::PropertyId> p) {
  r_ = &r;
  column_ = Column::None;
  if (!p) return;
  property_ = *p;
  column_ = Column::Relationship;
}

Result<CpuFilterCell> FilterValueReader::read(std::uint32_t row) {
  if (row == kNullRow || column_ == Column::None) return Cell{};
  if (column_ == Column::Relationship) {
    auto value = r_->edge_property_value(row, property_);
    if (!value) return types::fail(std::move(value.error()));
    if (!*value) return Cell{};
    return scalar_cell(**value, hold_, document_, opaque_);
  }
  if (row >= r_->node_count) return types::fail(ErrorCode::QueryType, "resident property row is out of bounds");
  const auto backed = [](const auto* v) -> Result<void> {
    if (v == nullptr) return types::fail(ErrorCode::CorruptStorage, "resident property row has no backing value");
    return {};
  };
  switch (column_) {
    case Column::Integer: {
      if (!validity_.is_set(row)) return Cell{};
      const std::int64_t* v = integers_.get(row);
      QV_CHECK(backed(v));
      return integer_cell(*v);
    }
    case Column::Float: {
      if (!validity_.is_set(row)) return Cell{};
      const double* v = floats_.get(row);
      QV_CHECK(backed(v));
      return float_cell(*v);
    }
    case Column::Boolean: {
      if (!validity_.is_set(row)) return Cell{};
      const bool* v = booleans_.get(row);
      QV_CHECK(backed(v));
      Cell c;
      c.kind = CK::Boolean;
      c.boolean = *v;
      return c;
    }
    case Column::String: {
      const std::optional<std::string_view> text = QV_TRY(strings_.read(row, hold_));
      Cell c;
      if (text) c.kind = CK::String, c.text = *text;
      return c;
    }
    case Column::Other: {
      if (!validity_.is_set(row)) return Cell{};
      if (!opaque_) return leave_to_host();
      Cell c;
      c.kind = CK::Opaque;
      return c;
    }
    case Column::None:
    case Column::Relationship: return Cell{};
    case Column::Indirect: break;
  }
  auto value = r_->property_value(row, property_);
  if (!value) return types::fail(std::move(value.error()));
  if (!*value) return Cell{};
  return scalar_cell(**value, hold_, document_, opaque_);
}

namespace {

// A list or map needle IN the step's items: the host's equality with each
// list or map item, NULL beside a null item, unequal to the other scalars.
Result<std::uint8_t> document_in(const Cell& needle, const ResidentFilterStep& s) {
  if (needle.text.empty()) return leave_to_host();
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(needle.text.data()), needle.text.size());
  std::uint8_t t = kFilterFalse;
  for (const ResidentFilterConstant& c : s.constants)
    if (c.kind == ResidentFilterConstant::Kind::Null) t = kFilterNull;
  for (const std::string& d : s.documents) {
    const std::uint8_t e =
        QV_TRY(resident_document_equal(bytes, std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size())));
    if (e == kFilterTrue) return kFilterTrue;
    if (e == kFilterNull) t = kFilterNull;
  }
  return t;
}

}  // namespace

void CpuFilterItemSet::build(const std::vector<ResidentFilterConstant>& items) {
  using C = ResidentFilterConstant::Kind;
  empty_ = items.empty();
  for (const ResidentFilterConstant& item : items) {
    switch (item.kind) {
      case C::Null: has_null_ = true; break;
      case C::Boolean: (item.boolean ? has_true_ : has_false_) = true; break;
      case C::Integer: integers_.insert(item.integer); break;
      case C::Float: {
        const double d = std::bit_cast<double>(item.float_bits);
        if (std::isnan(d)) break;
        if (auto i = number_compare::exact_integer(d)) {
          integers_.insert(*i);
        } else {
          floats_.insert(std::bit_cast<std::uint64_t>(d));
        }
        break;
      }
      case C::String: texts_.insert(item.text); break;
    }
  }
}

std::uint8_t CpuFilterItemSet::contains(const Cell& needle) const {
  if (needle.kind == CK::Null) return empty_ ? kFilterFalse : kFilterNull;
  bool found = false;
  switch (needle.kind) {
    case CK::Boolean: found = needle.boolean ? has_true_ : has_false_; break;
    case CK::Integer: found = integers_.contains(needle.integer); break;
    case CK::Float:
      if (std::isnan(needle.real)) break;
      if (auto i = number_compare::exact_integer(needle.real)) {
        found = integers_.contains(*i);
      } else {
        found = floats_.contains(std::bit_cast<std::uint64_t>(needle.real));
      }
      break;
    case CK::String: found = texts_.contains(needle.text); break;
    case CK::Null:
    case CK::Document:
    case CK::Opaque: break;
  }
  if (found) return kFilterTrue;
  return has_null_ ? kFilterNull : kFilterFalse;
}

void CpuComputedFilter::build(const ResidentReference& r, const std::vector<ResidentFilterStep>& steps) {
  steps_ = &steps;
  reads_.clear();
  readers_.clear();
  sets_.clear();
  sets_.resize(steps.size());
  // A property IN a list of constants: a temporal or bytes value equals no
  // item (the compiler carries no such constant).
  const bool needle = steps.size() == 2 && steps[1].kind == ResidentFilterStep::Kind::In;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ResidentFilterStep& s = steps[i];
    if (s.kind == ResidentFilterStep::Kind::In && s.constants.size() >= kHashedItems) {
      sets_[i] = std::make_unique<CpuFilterItemSet>();
      sets_[i]->build(s.constants);
    }
    if (s.kind == ResidentFilterStep::Kind::Property) {
      reads_.push_back({s.binding, std::nullopt});
      readers_.emplace_back().build(r, s.property, needle);
    } else if (s.kind == ResidentFilterStep::Kind::RelationshipProperty) {
      reads_.push_back({ResidentNodeBinding::start(), s.count});
      readers_.emplace_back().build_relationship(r, s.property);
    }
  }
  texts_.assign(steps.size(), std::string());
  takes_.clear();
  // A coalesce() of no operands finds the stack too short on every row.
  for (const ResidentFilterStep& s : steps) takes_.push_back(resident_filter_step_operands(s).value_or(SIZE_MAX));
  stack_.clear();
  stack_.reserve(steps.size());
}

// The steps below work on the top of the stack; a step that makes a text
// keeps it in its own texts_[at], which lives until the next row.

[[gnu::always_inline]] inline Result<void> CpuComputedFilter::number_step(const ResidentFilterStep& s) {
  using K = ResidentFilterStep::Kind;
  Cell& c = stack_.back();
  if (c.kind == CK::Null) return {};
  if (!is_number(c)) return leave_to_host();
  switch (s.kind) {
    case K::Positive: break;
    case K::Negate:
    case K::Abs:
      if (c.kind == CK::Integer) {
        if (c.integer == INT64_MIN) return leave_to_host();
        if (s.kind == K::Negate || c.integer < 0) c.integer = -c.integer;
      } else {
        c.real = s.kind == K::Negate ? -c.real : std::fabs(c.real);
      }
      break;
    default: {
      // Sign. The host compares the value as a double: NaN has sign 0.
      const double x = as_double(c);
      c = integer_cell(x > 0.0 ? 1 : (x < 0.0 ? -1 : 0));
    }
  }
  return {};
}

[[gnu::always_inline]] inline Result<void> CpuComputedFilter::compare_step(std::size_t at,
                                                                           const ResidentFilterStep& s) {
  std::uint8_t t = kFilterFalse;
  if (s.kind == ResidentFilterStep::Kind::Compare) {
    const Cell b = stack_.back();
    stack_.pop_back();
    if (b.kind == CK::Document || stack_.back().kind == CK::Document) return leave_to_host();
    t = cell_compare(stack_.back(), s.operation, b);
  } else if (stack_.back().kind == CK::Document) {  // a list or map IN
    t = QV_TRY(document_in(stack_.back(), s));
  } else {  // IN
    const Cell& needle = stack_.back();
    if (sets_[at]) {
      t = sets_[at]->contains(needle);
    } else {
      for (const ResidentFilterConstant& item : s.constants) {
        const std::uint8_t e = cell_equal(needle, constant_cell(item));
        if (e == kFilterTrue) {
          t = kFilterTrue;
          break;
        }
        if (e == kFilterNull) t = kFilterNull;
      }
    }
    // A null meets a list or map item as any item: NULL. Other values are
    // unequal to them.
    if (needle.kind == CK::Null && !s.documents.empty()) t = kFilterNull;
  }
  Cell& out = stack_.back();
  out = Cell{};
  if (t != kFilterNull) out.kind = CK::Boolean, out.boolean = t == kFilterTrue;
  return {};
}

[[gnu::always_inline]] inline Result<void> CpuComputedFilter::join_step(std::size_t at, const ResidentFilterStep& s) {
  const Cell b = stack_.back();
  stack_.pop_back();
  Cell& a = stack_.back();
  if (a.kind == CK::String && b.kind == CK::String) {  // the host joins two texts
    std::string& out = texts_[at];
    out.assign(a.text);
    out.append(b.text);
    a = text_cell(out);
  } else if (s.kind == ResidentFilterStep::Kind::Add) {
    a = QV_TRY(cell_arithmetic(s.kind, a, b));
  } else if (a.kind == CK::Document || b.kind == CK::Document) {
    return leave_to_host();  // the host joins lists
  } else if (a.kind == CK::Null || b.kind == CK::Null) {
    a = Cell{};
  } else {
    return leave_to_host();
  }
  return {};
}

[[gnu::always_inline]] inline Result<void> CpuComputedFilter::text_step(std::size_t at, const ResidentFilterStep& s) {
  using K = ResidentFilterStep::Kind;
  Cell& c = stack_.back();
  // reverse() keeps a list's count; its items are no longer the stored
  // document's, which an IN test then leaves to the host.
  if (c.kind == CK::Document && s.kind == K::Reverse) c.text = {};
  if (c.kind == CK::Null || (s.kind == K::Reverse && c.kind == CK::Document)) return {};
  if (c.kind != CK::String) return leave_to_host();
  std::string& out = texts_[at];
  switch (s.kind) {
    case K::Lower:
    case K::Upper:
      if (!resident_ascii_case(c.text, s.kind == K::Upper, out)) return leave_to_host();
      c = text_cell(out);
      break;
    case K::Reverse:
      code_point_starts(c.text, points_);
      out.clear();
      for (std::size_t i = points_.size() - 1; i-- > 0;)
        out.append(c.text.substr(points_[i], points_[i + 1] - points_[i]));
      c = text_cell(out);
      break;
    default: {  // trim(), lTrim(), rTrim()
      const auto t = resident_trim(c.text, s.kind != K::RTrim, s.kind != K::LTrim);
      if (!t) return leave_to_host();
      c.text = *t;
    }
  }
  return {};
}

[[gnu::always_inline]] inline Result<void> CpuComputedFilter::text_test_step(const ResidentFilterStep& s) {
  using K = ResidentFilterStep::Kind;
  const Cell b = stack_.back();
  stack_.pop_back();
  Cell& a = stack_.back();
  // Anything but two texts is null, lists included.
  if (a.kind != CK::String || b.kind != CK::String) {
    a = Cell{};
    return {};
  }
  const bool t = s.kind == K::StartsWith ? a.text.starts_with(b.text)
                 : s.kind == K::EndsWith ? a.text.ends_with(b.text)
                                         : a.text.find(b.text) != std::string_view::npos;
  a = Cell{};
  a.kind = CK::Boolean;
  a.boolean = t;
  return {};
}

[[gnu::always_inline]] inline Result<void> CpuComputedFilter::to_string_step(std::size_t at) {
  Cell& c = stack_.back();
  std::string& out = texts_[at];
  switch (c.kind) {
    case CK::Null:
    case CK::String: break;
    case CK::Boolean: c = text_cell(c.boolean ? "true" : "false"); break;
    case CK::Integer: {
      char buf[24];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, c.integer);
      if (ec != std::errc()) return types::fail(ErrorCode::Internal, "computed filter stack disappeared");
      out.assign(buf, ptr);
      c = text_cell(out);
      break;
    }
    case CK::Float:
      out = resident_float_text(c.real);
      c = text_cell(out);
      break;
    case CK::Document:
    case CK::Opaque: return leave_to_host();
  }
  return {};
}

[[gnu::always_inline]] inline Result<void> CpuComputedFilter::to_integer_step() {
  Cell& c = stack_.back();
  switch (c.kind) {
    case CK::Null:
    case CK::Integer: break;
    case CK::Boolean: c = integer_cell(c.boolean ? 1 : 0); break;
    case CK::Float: c = float_integer(c.real); break;
    case CK::String: {
      const auto i = resident_text_to_integer(c.text);
      if (!i) return leave_to_host();
      c = *i ? integer_cell(**i) : Cell{};
      break;
    }
    case CK::Document:
    case CK::Opaque: return leave_to_host();
  }
  return {};
}

// left(), right() and substring() by code points; the operands are the
// stack's top `arity` cells.
[[gnu::always_inline]] inline Result<void> CpuComputedFilter::slice_step(const ResidentFilterStep& s,
                                                                         std::size_t first) {
  using K = ResidentFilterStep::Kind;
  bool null = false;
  for (std::size_t i = first; i < stack_.size(); ++i) null = null || stack_[i].kind == CK::Null;
  if (null) {
    stack_[first] = Cell{};
    return {};
  }
  const Cell& text = stack_[first];
  if (text.kind != CK::String) return leave_to_host();
  for (std::size_t i = first + 1; i < stack_.size(); ++i)
    if (stack_[i].kind != CK::Integer || stack_[i].integer < 0) return leave_to_host();
  code_point_starts(text.text, points_);
  const auto count = static_cast<std::uint64_t>(points_.size() - 1);
  const auto n = static_cast<std::uint64_t>(stack_[first + 1].integer);
  std::uint64_t from = 0, to = count;
  if (s.kind == K::Left) {
    to = std::min(n, count);
  } else if (s.kind == K::Right) {
    from = count - std::min(n, count);
  } else {
    const auto length = static_cast<std::uint64_t>(stack_[first + 2].integer);
    from = std::min(n, count);
    to = std::min(from + length, count);  // both below 2^63
  }
  stack_[first].text = text.text.substr(points_[from], points_[to] - points_[from]);
  return {};
}

[[gnu::always_inline]] inline Result<void> CpuComputedFilter::replace_step(std::size_t at, std::size_t first) {
  const Cell& text = stack_[first];
  const Cell& search = stack_[first + 1];
  const Cell& with = stack_[first + 2];
  if (text.kind == CK::Null || search.kind == CK::Null || with.kind == CK::Null) {
    stack_[first] = Cell{};
    return {};
  }
  if (text.kind != CK::String || search.kind != CK::String || with.kind != CK::String) return leave_to_host();
  std::string& out = texts_[at];
  out.clear();
  if (search.text.empty()) {
    // Between every two code points and at both ends.
    code_point_starts(text.text, points_);
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
      out.append(with.text);
      out.append(text.text.substr(points_[i], points_[i + 1] - points_[i]));
    }
    out.append(with.text);
  } else {
    std::size_t from = 0;
    for (;;) {
      const std::size_t hit = text.text.find(search.text, from);
      if (hit == std::string_view::npos) break;
      out.append(text.text.substr(from, hit - from));
      out.append(with.text);
      from = hit + search.text.size();
    }
    out.append(text.text.substr(from));
  }
  stack_[first] = text_cell(out);
  return {};
}

Result<std::uint8_t> CpuComputedFilter::value(std::span<const std::uint32_t> rows) {
  using K = ResidentFilterStep::Kind;
  if (rows.size() != readers_.size()) return types::fail(ErrorCode::Internal, "computed filter rows disappeared");
  const auto broken = [] { return types::fail(ErrorCode::Internal, "computed filter stack disappeared"); };
  stack_.clear();
  std::size_t property = 0;
  for (std::size_t at = 0; at < steps_->size(); ++at) {
    const ResidentFilterStep& s = (*steps_)[at];
    const std::size_t takes = takes_[at];
    if (stack_.size() < takes) return broken();
    const std::size_t first = stack_.size() - takes;
    switch (s.kind) {
      case K::Property:
      case K::RelationshipProperty:
        stack_.push_back(QV_TRY(readers_[property].read(rows[property])));
        ++property;
        break;
      case K::Constant:
        if (s.constants.size() != 1) return broken();
        stack_.push_back(constant_cell(s.constants[0]));
        break;
      case K::Negate:
      case K::Positive:
      case K::Abs:
      case K::Sign: QV_CHECK(number_step(s)); break;
      case K::Compare:
      case K::In: QV_CHECK(compare_step(at, s)); break;
      case K::Add:
      case K::Concat: QV_CHECK(join_step(at, s)); break;
      case K::Size: {
        Cell& c = stack_.back();
        if (c.kind == CK::String) {
          c = integer_cell(resident_code_point_count(c.text));
        } else if (c.kind == CK::Document) {
          c = integer_cell(c.integer);
        } else if (c.kind != CK::Null) {
          return leave_to_host();
        }
        break;
      }
      case K::Lower:
      case K::Upper:
      case K::Trim:
      case K::LTrim:
      case K::RTrim:
      case K::Reverse: QV_CHECK(text_step(at, s)); break;
      case K::Coalesce: {
        std::size_t kept = first;
        while (kept + 1 < stack_.size() && stack_[kept].kind == CK::Null) ++kept;
        if (kept != first) stack_[first] = stack_[kept];
        stack_.resize(first + 1);
        break;
      }
      case K::IsNull:
      case K::IsNotNull: {
        Cell& c = stack_.back();
        const bool null = c.kind == CK::Null;
        c = Cell{};
        c.kind = CK::Boolean;
        c.boolean = null == (s.kind == K::IsNull);
        break;
      }
      case K::StartsWith:
      case K::EndsWith:
      case K::Contains: QV_CHECK(text_test_step(s)); break;
      case K::ToString: QV_CHECK(to_string_step(at)); break;
      case K::ToInteger: QV_CHECK(to_integer_step()); break;
      case K::Left:
      case K::Right:
      case K::Substring:
        QV_CHECK(slice_step(s, first));
        stack_.resize(first + 1);
        break;
      case K::Replace:
        QV_CHECK(replace_step(at, first));
        stack_.resize(first + 1);
        break;
      default: {
        const Cell b = stack_.back();
        stack_.pop_back();
        stack_.back() = QV_TRY(cell_arithmetic(s.kind, stack_.back(), b));
      }
    }
  }
  if (stack_.size() != 1) return broken();
  const Cell& out = stack_.back();
  if (out.kind == CK::Null) return kFilterNull;
  if (out.kind != CK::Boolean) return broken();
  return out.boolean ? kFilterTrue : kFilterFalse;
}

}  // namespace qv::execution
