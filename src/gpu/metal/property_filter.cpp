#include "gpu/metal/property_filter.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <variant>

#include "execution/result/number_compare.h"
#include "types/document.h"
#include "gpu/metal/number_test.h"
#include "gpu/metal/node_selection.h"

namespace qv::gpu {

using execution::ResidentNodeBinding;
using execution::ResidentPropertyFilterInstruction;
using shaders::GraphOperatorKernel;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// Argument records as the kernels declare them (natural alignment).
struct FillArgs {
  std::uint64_t count;
  std::uint32_t value;
};
struct OutsideArgs {
  std::uint64_t count, tile_rows, tile_count, node_count;
};
struct StringEntryArgs {
  std::uint64_t entries, byte_count, operand_length;
  std::uint32_t op;
};
struct StringRowArgs {
  std::uint64_t count, id_count, validity_count, entries;
};
struct StringRowTextArgs {
  std::uint64_t count, id_count, validity_count, entries, byte_count, operand_length;
  std::uint32_t op;
};
struct CountArgs {
  std::uint64_t count;
};
struct ScalarRowArgs {
  std::uint64_t count, value_count, validity_count;
  std::int64_t low, high;
  std::uint32_t kind, negate, nan_verdict;
};
struct MixedStringArgs {
  std::uint64_t count, span_count, payload_count, validity_count, operand_length;
  std::uint32_t op;
};
struct MixedScalarArgs {
  std::uint64_t count, span_count, payload_count, validity_count;
  std::int64_t boolean_low, boolean_high, integer_low, integer_high, float_low, float_high;
  std::uint32_t boolean_negate, integer_negate, float_negate, nan_verdict, other_verdict, carried;
};
struct ScalarItemArgs {
  std::uint64_t count, value_count, validity_count, integer_count, float_count;
  std::uint32_t kind, has_false, has_true, has_null, negate;
};
struct StringItemArgs {
  std::uint64_t entries, byte_count, text_count, text_byte_count;
  std::uint32_t has_null, negate;
};
struct DocumentItemArgs {
  std::uint64_t count, span_count, payload_count, validity_count, document_count, document_byte_count;
  std::uint32_t root_tag, has_null, empty, mixed;
};
struct MixedItemArgs {
  std::uint64_t count, span_count, payload_count, validity_count, integer_count, float_count, text_count,
      text_byte_count;
  std::uint32_t has_false, has_true, has_null, empty, negate, other_verdict;
};

constexpr std::uint64_t kOutsideTile = 4096;
// The columns of a key no table holds.
const UploadedPropertyColumns kNoColumns;
constexpr std::uint64_t kNone = UINT64_MAX;

using I = ResidentPropertyFilterInstruction;

// The binding's row column; none when the stream does not hold it.
const BoundColumn* bound(const std::vector<BoundColumn>& nodes, const ResidentNodeBinding& b) {
  switch (b.kind) {
    case ResidentNodeBinding::Kind::Start: return nodes.empty() ? nullptr : &nodes[0];
    case ResidentNodeBinding::Kind::Intermediate:
      return std::uint64_t{b.index} + 1 < nodes.size() ? &nodes[b.index + 1] : nullptr;
    case ResidentNodeBinding::Kind::End: return nodes.size() >= 2 ? &nodes.back() : nullptr;
  }
  return nullptr;
}

// The binding an instruction reads rows through; none for one that reads
// no rows (IS NULL of no property, a comparison with a null literal, the
// logic).
const ResidentNodeBinding* reading(const I& ins) {
  if (const auto* n = std::get_if<I::IsNull>(&ins.instruction); n && n->property) return &n->binding;
  if (const auto* c = std::get_if<I::CompareString>(&ins.instruction); c && c->operand) return &c->binding;
  if (const auto* c = std::get_if<I::CompareNumber>(&ins.instruction)) return &c->binding;
  if (const auto* c = std::get_if<I::CompareBoolean>(&ins.instruction)) return &c->binding;
  if (const auto* c = std::get_if<I::Compute>(&ins.instruction); c && device_unknown_key_null_test(*c)) return nullptr;
  if (const auto* c = std::get_if<I::Compute>(&ins.instruction))
    for (const auto& s : c->steps)
      if (s.kind == execution::ResidentFilterStep::Kind::Property) return &s.binding;
  return nullptr;
}

std::uint32_t operation_code(const execution::ResidentStringPredicateOperation& op) {
  using K = execution::ResidentStringPredicateOperation::Kind;
  switch (op.kind) {
    case K::Compare: return static_cast<std::uint32_t>(op.op);
    case K::StartsWith: return 6;
    case K::EndsWith: return 7;
    case K::Contains: return 8;
  }
  return 9;
}

// The first position of the column whose row (other than the null row) is
// `limit` or past it.
Result<std::uint64_t> first_outside(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                    std::uint64_t limit, const BoundColumn& rows) {
  const std::uint64_t tiles = (rows.count + kOutsideTile - 1) / kOutsideTile;
  mtl::Rc<mtl::Buffer> firsts = QV_TRY(work.scratch(8 * tiles));
  work.dispatch(pipelines[GraphOperatorKernel::FirstOutside], {rows, firsts},
                OutsideArgs{rows.count, kOutsideTile, tiles, limit}, tiles, 16);
  QV_CHECK(work.run());
  const auto* f = static_cast<const std::uint64_t*>(firsts->contents());
  for (std::uint64_t t = 0; t < tiles; ++t)
    if (f[t] != kNone) return f[t];
  return kNone;
}

Result<mtl::Rc<mtl::Buffer>> filled(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                    std::uint64_t rows, std::uint8_t value) {
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(rows));
  work.dispatch(pipelines[GraphOperatorKernel::FillU8], {out}, FillArgs{rows, value}, rows);
  return out;
}

}  // namespace

namespace {

using execution::CompareOp;

// The keys a number or Boolean test passes, as the scalar row kernel reads
// them.
struct KeyInterval {
  std::int64_t low = 1, high = 0;  // empty
  bool negate = false;
  bool nan_verdict = false;
};

constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
constexpr double kTwo63 = 9223372036854775808.0;

KeyInterval keys(std::int64_t low, std::int64_t high) { return KeyInterval{low, high, false, false}; }

// A NaN operand: every number satisfies `<>` only.
KeyInterval nan_operand(CompareOp op) { return KeyInterval{1, 0, op == CompareOp::NotEq, op == CompareOp::NotEq}; }

// The integers v with `v op x`, compared exactly (no rounding of v to a
// double): the bounds are x's floor or ceiling, clamped to the i64 range.
KeyInterval integer_keys(CompareOp op, double x) {
  if (std::isnan(x)) return nan_operand(op);
  const KeyInterval all = keys(kLowest, kHighest);
  const KeyInterval none = keys(1, 0);
  switch (op) {
    case CompareOp::Eq:
    case CompareOp::NotEq: {
      KeyInterval k = none;
      if (x == std::floor(x) && x >= -kTwo63 && x < kTwo63)
        k = keys(static_cast<std::int64_t>(x), static_cast<std::int64_t>(x));
      k.negate = op == CompareOp::NotEq;
      return k;
    }
    case CompareOp::Less:
      if (x >= kTwo63) return all;
      if (x <= -kTwo63) return none;
      return keys(kLowest, static_cast<std::int64_t>(std::ceil(x)) - 1);
    case CompareOp::LessOrEqual:
      if (x >= kTwo63) return all;
      if (x < -kTwo63) return none;
      return keys(kLowest, static_cast<std::int64_t>(std::floor(x)));
    case CompareOp::Greater:
      if (x < -kTwo63) return all;
      if (x >= kTwo63) return none;
      return keys(static_cast<std::int64_t>(std::floor(x)) + 1, kHighest);
    case CompareOp::GreaterOrEqual:
      if (x <= -kTwo63) return all;
      if (x >= kTwo63) return none;
      return keys(static_cast<std::int64_t>(std::ceil(x)), kHighest);
  }
  return none;
}

// A double's key in the order of doubles, as the kernel derives it.
std::int64_t float_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  const std::uint64_t magnitude = static_cast<std::uint64_t>(bits) & 0x7fffffffffffffffULL;
  if (magnitude == 0) return 0;
  return bits < 0 ? (bits ^ kHighest) : bits;
}

// The doubles v with `v op x` as IEEE compares them: a NaN value
// satisfies `<>` only.
KeyInterval float_keys(CompareOp op, double x) {
  if (std::isnan(x)) return nan_operand(op);
  const std::int64_t k = float_key(x);
  KeyInterval out;
  switch (op) {
    case CompareOp::Eq: out = keys(k, k); break;
    case CompareOp::NotEq: out = keys(k, k), out.negate = true; break;
    case CompareOp::Less: out = keys(kLowest, k - 1); break;
    case CompareOp::LessOrEqual: out = keys(kLowest, k); break;
    case CompareOp::Greater: out = keys(k + 1, kHighest); break;
    case CompareOp::GreaterOrEqual: out = keys(k, kHighest); break;
  }
  out.nan_verdict = op == CompareOp::NotEq;
  return out;
}

// A mixed column's number or Boolean test: the kinds `carried` names (1
// Booleans, 2 integers, 4 floats) against their intervals, a present value
// of any other kind FALSE to `=`, TRUE to `<>` and NULL to an ordering.
Result<mtl::Rc<mtl::Buffer>> mixed_scalar(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                          const MixedColumn& m, const BoundColumn& rows, CompareOp op,
                                          const KeyInterval& b, const KeyInterval& i, const KeyInterval& f,
                                          std::uint32_t carried) {
  const std::uint64_t n = rows.count;
  const BoundColumn spans = QV_TRY(work.column(m.spans, tensor::DType::U32));
  const BoundColumn payload = QV_TRY(work.column(m.payload, tensor::DType::U8));
  const BoundColumn validity = QV_TRY(work.column(m.validity, tensor::DType::U8));
  const std::uint32_t other = op == CompareOp::Eq ? 1U : op == CompareOp::NotEq ? 2U : 0U;
  MixedScalarArgs args{n,
                       spans.count,
                       payload.count,
                       validity.count,
                       b.low,
                       b.high,
                       i.low,
                       i.high,
                       f.low,
                       f.high,
                       b.negate ? 1U : 0U,
                       i.negate ? 1U : 0U,
                       f.negate ? 1U : 0U,
                       f.nan_verdict ? 1U : 0U,
                       other,
                       carried};
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(n));
  work.dispatch(pipelines[GraphOperatorKernel::MixedScalarRows], {rows, spans, payload, validity, out}, args, n);
  QV_CHECK(work.run());
  // The image was written from checked values: a malformed one is damage.
  if (n != 0 && std::memchr(out->contents(), 3, n) != nullptr)
    return fail(ErrorCode::CorruptStorage, "resident mixed property payload is invalid");
  return out;
}

// The integers and the doubles v with `v op x` for an integer x, compared
// exactly (x need not be a double).
std::pair<KeyInterval, KeyInterval> exact_integer_keys(CompareOp op, std::int64_t x) {
  KeyInterval i;
  switch (op) {
    case CompareOp::Eq:
    case CompareOp::NotEq: i = keys(x, x), i.negate = op == CompareOp::NotEq; break;
    case CompareOp::Less: i = x == kLowest ? keys(1, 0) : keys(kLowest, x - 1); break;
    case CompareOp::LessOrEqual: i = keys(kLowest, x); break;
    case CompareOp::Greater: i = x == kHighest ? keys(1, 0) : keys(x + 1, kHighest); break;
    case CompareOp::GreaterOrEqual: i = keys(x, kHighest); break;
  }
  // The doubles next to x: below (at most x) and above (at least x).
  const double near = static_cast<double>(x);
  const int side = execution::number_compare::integer_vs_float(x, near);
  const double below = side < 0 ? std::nextafter(near, -INFINITY) : near;
  const double above = side > 0 ? std::nextafter(near, INFINITY) : near;
  const bool exact = side == 0;
  KeyInterval f;
  switch (op) {
    case CompareOp::Eq:
    case CompareOp::NotEq:
      f = exact ? keys(float_key(near), float_key(near)) : keys(1, 0);
      f.negate = op == CompareOp::NotEq;
      break;
    case CompareOp::Less: f = keys(kLowest, exact ? float_key(near) - 1 : float_key(below)); break;
    case CompareOp::LessOrEqual: f = keys(kLowest, float_key(below)); break;
    case CompareOp::Greater: f = keys(exact ? float_key(near) + 1 : float_key(above), kHighest); break;
    case CompareOp::GreaterOrEqual: f = keys(float_key(above), kHighest); break;
  }
  f.nan_verdict = op == CompareOp::NotEq;
  return {i, f};
}

// The test of a number (or, with `boolean`, a Boolean) operand at each
// row: a column of the operand's own kind is compared, a present value of
// any other kind is FALSE to `=`, TRUE to `<>` and NULL to an ordering,
// and no value is NULL.
Result<mtl::Rc<mtl::Buffer>> compare_scalar(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                            const UploadedPropertyColumns& c, types::PropertyId property,
                                            const BoundColumn& rows, CompareOp op, double number,
                                            std::optional<bool> boolean,
                                            std::optional<std::int64_t> exact = std::nullopt) {
  // An integer operand is compared exactly, also where no double holds it.
  const std::optional<std::pair<KeyInterval, KeyInterval>> whole =
      exact ? std::optional(exact_integer_keys(op, *exact)) : std::nullopt;
  const auto integers = [&] { return whole ? whole->first : integer_keys(op, number); };
  const auto floats = [&] { return whole ? whole->second : float_keys(op, number); };
  const std::uint64_t n = rows.count;
  const auto run = [&](const OptTensor& values, tensor::DType type, const OptTensor& validity, std::uint32_t kind,
                       const KeyInterval& k) -> Result<mtl::Rc<mtl::Buffer>> {
    const BoundColumn v = QV_TRY(work.column(values, type));
    const BoundColumn valid = QV_TRY(work.column(validity, tensor::DType::U8));
    mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(n));
    const BoundColumn& longs = kind == 2 ? valid : v;
    const BoundColumn& flags = kind == 2 ? v : valid;
    work.dispatch(
        pipelines[GraphOperatorKernel::ScalarRows], {rows, longs, flags, valid, out},
        ScalarRowArgs{n, v.count, valid.count, k.low, k.high, kind, k.negate ? 1U : 0U, k.nan_verdict ? 1U : 0U}, n);
    return out;
  };
  if (auto it = c.mixed.find(property); it != c.mixed.end()) {
    // Each value is tested as its own kind: integers exactly against the
    // number, floats in the order of doubles, Booleans against a Boolean.
    const KeyInterval none = keys(1, 0);
    const KeyInterval b = boolean ? integer_keys(op, *boolean ? 1.0 : 0.0) : none;
    const KeyInterval i = boolean ? none : integers();
    const KeyInterval f = boolean ? none : floats();
    return mixed_scalar(work, pipelines, it->second, rows, op, b, i, f, boolean ? 1U : 6U);
  }
  if (boolean) {
    if (auto it = c.booleans.find(property); it != c.booleans.end())
      return run(it->second.values, tensor::DType::U8, it->second.validity, 2, integer_keys(op, *boolean ? 1.0 : 0.0));
  } else {
    if (auto it = c.integers.find(property); it != c.integers.end())
      return run(it->second.values, tensor::DType::I64, it->second.validity, 0, integers());
    if (auto it = c.floats.find(property); it != c.floats.end())
      return run(it->second.values, tensor::DType::I64, it->second.validity, 1, floats());
  }
  if (op != CompareOp::Eq && op != CompareOp::NotEq) return filled(work, pipelines, n, 0);
  // The presence column reads as FALSE where a value is and NULL where
  // none is; `<>` is its negation.
  mtl::Rc<mtl::Buffer> present = QV_TRY(selected_property_validity_tensor(work, pipelines, c, property, rows));
  if (op == CompareOp::Eq) return present;
  return truth_column(work, pipelines, TruthOp::Not, present, present, n);
}

Result<mtl::Rc<mtl::Buffer>> string_predicate(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                              const UploadedPropertyColumns& columns, types::PropertyId property,
                                              const BoundColumn& rows, std::string_view text, std::uint32_t op) {
  const std::uint64_t n = rows.count;
  mtl::Rc<mtl::Buffer> operand = QV_TRY(work.upload(std::as_bytes(std::span(text.data(), text.size()))));
  if (auto it = columns.strings.find(property); it != columns.strings.end()) {
    if (!columns.dictionary) return fail(ErrorCode::Internal, "resident string column has no dictionary");
    const StringDictionary& d = *columns.dictionary;
    const BoundColumn offsets = QV_TRY(work.column(d.offsets, tensor::DType::U32));
    const BoundColumn bytes = QV_TRY(work.column(d.bytes, tensor::DType::U8));
    if (offsets.count == 0) return fail(ErrorCode::CorruptStorage, "resident string dictionary has no offset sentinel");
    const std::uint64_t entries = offsets.count - 1;
    const BoundColumn ids = QV_TRY(work.column(it->second.ids, tensor::DType::U32));
    const BoundColumn validity = QV_TRY(work.column(it->second.validity, tensor::DType::U8));
    mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(n));
    // Fewer rows than entries (a seek's rows): each row tests its own
    // entry, not every entry of the dictionary.
    if (n < entries) {
      work.dispatch(pipelines[GraphOperatorKernel::StringRowTexts], {rows, ids, validity, offsets, bytes, operand, out},
                    StringRowTextArgs{n, ids.count, validity.count, entries, bytes.count, text.size(), op}, n);
      return out;
    }
    mtl::Rc<mtl::Buffer> answers = QV_TRY(work.scratch(entries));
    work.dispatch(pipelines[GraphOperatorKernel::StringEntries], {offsets, bytes, operand, answers},
                  StringEntryArgs{entries, bytes.count, text.size(), op}, entries);
    work.dispatch(pipelines[GraphOperatorKernel::StringRows], {rows, ids, validity, answers, out},
                  StringRowArgs{n, ids.count, validity.count, entries}, n);
    return out;
  }
  if (auto it = columns.mixed.find(property); it != columns.mixed.end()) {
    const MixedColumn& m = it->second;
    const BoundColumn spans = QV_TRY(work.column(m.spans, tensor::DType::U32));
    const BoundColumn payload = QV_TRY(work.column(m.payload, tensor::DType::U8));
    const BoundColumn validity = QV_TRY(work.column(m.validity, tensor::DType::U8));
    mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(n));
    work.dispatch(pipelines[GraphOperatorKernel::MixedStringRows], {rows, spans, payload, validity, operand, out},
                  MixedStringArgs{n, spans.count, payload.count, validity.count, text.size(), op}, n);
    return out;
  }
  // A property that holds no strings is null at every row.
  return filled(work, pipelines, n, 0);
}

}  // namespace

Result<mtl::Rc<mtl::Buffer>> selected_string_predicate(DeviceWork& work,
                                                       const shaders::MetalGraphOperatorPipelines& pipelines,
                                                       const GpuResident& image, types::PropertyId property,
                                                       const BoundColumn& rows, std::string_view text,
                                                       std::uint32_t op) {
  return string_predicate(work, pipelines, image.node_properties, property, rows, text, op);
}

Result<mtl::Rc<mtl::Buffer>> variable_path_node_selection_mask(
    DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines, const GpuResident& image,
    std::span<const types::LabelId> labels,
    std::span<const execution::ResidentVariablePathStringSetPredicate> predicates, types::LayerMask layers,
    const types::CancellationToken& cancel) {
  mtl::Rc<mtl::Buffer> mask = QV_TRY(node_selection_mask(work, pipelines, image, labels, layers));
  if (predicates.empty()) return mask;
  const std::uint64_t n = image.node_count;
  if (n > UINT32_MAX)
    return fail(ErrorCode::ResultBudgetExceeded, "variable-path predicate node rows size exceeds u32");
  mtl::Rc<mtl::Buffer> all = QV_TRY(work.scratch(4 * n));
  work.dispatch(pipelines[GraphOperatorKernel::IotaU32], {all}, CountArgs{n}, n);
  const BoundColumn rows{all, 0, n};
  for (const auto& p : predicates) {
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    // Kleene's OR of the equalities is true exactly where one holds.
    mtl::Rc<mtl::Buffer> any = QV_TRY(filled(work, pipelines, n, 1));
    for (const types::SharedText& value : p.values) {
      mtl::Rc<mtl::Buffer> equal =
          QV_TRY(selected_string_predicate(work, pipelines, image, p.property, rows, value.view(), 0));
      any = QV_TRY(truth_column(work, pipelines, TruthOp::Or, any, equal, n));
    }
    work.dispatch(pipelines[GraphOperatorKernel::MaskAndTrue], {mask, any}, CountArgs{n}, n);
    QV_CHECK(work.run());
  }
  return mask;
}

namespace {

using Constant = execution::ResidentFilterConstant;

CompareOp mirrored(CompareOp op) {
  switch (op) {
    case CompareOp::Less: return CompareOp::Greater;
    case CompareOp::LessOrEqual: return CompareOp::GreaterOrEqual;
    case CompareOp::Greater: return CompareOp::Less;
    case CompareOp::GreaterOrEqual: return CompareOp::LessOrEqual;
    default: return op;
  }
}

// The items of a membership test as the kernels search them: integers and
// float keys (in the order of doubles) sorted, texts sorted by their
// bytes. An integer equals the double it converts to exactly, and a whole
// double in range the integer it is: each number is listed under both
// kinds. A NaN item equals nothing.
struct SortedItems {
  std::vector<std::int64_t> integers, floats;
  std::vector<std::uint32_t> offsets{0};
  std::string bytes;
  bool has_false = false, has_true = false, has_null = false;
  std::uint64_t texts() const noexcept { return offsets.size() - 1; }
};

Result<SortedItems> sorted_items(const std::vector<Constant>& items) {
  SortedItems out;
  std::vector<std::string_view> texts;
  const auto exact_double = [](std::int64_t i) -> std::optional<double> {
    const double d = static_cast<double>(i);
    if (execution::number_compare::integer_vs_float(i, d) != 0) return std::nullopt;
    return d;
  };
  for (const Constant& c : items) {
    switch (c.kind) {
      case Constant::Kind::Null: out.has_null = true; break;
      case Constant::Kind::Boolean: (c.boolean ? out.has_true : out.has_false) = true; break;
      case Constant::Kind::Integer:
        out.integers.push_back(c.integer);
        if (auto d = exact_double(c.integer)) out.floats.push_back(float_key(*d));
        break;
      case Constant::Kind::Float: {
        const double d = std::bit_cast<double>(c.float_bits);
        if (std::isnan(d)) break;
        out.floats.push_back(float_key(d));
        if (auto i = execution::number_compare::exact_integer(d)) out.integers.push_back(*i);
        break;
      }
      case Constant::Kind::String: texts.push_back(c.text); break;
    }
  }
  std::sort(out.integers.begin(), out.integers.end());
  std::sort(out.floats.begin(), out.floats.end());
  // Byte order, as the kernels search (unsigned bytes, a prefix first).
  std::sort(texts.begin(), texts.end(), [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  for (std::string_view t : texts) {
    if (out.bytes.size() + t.size() > UINT32_MAX)
      return fail(ErrorCode::GpuAdmissionFailure, "device IN lists hold at most 4 GiB of text");
    out.bytes.append(t);
    out.offsets.push_back(static_cast<std::uint32_t>(out.bytes.size()));
  }
  return out;
}

// IN of a list or map column: each row's document against the list and
// map items (a scalar item is unequal to every row's value, a null one
// NULL).
// With `into`, the column is mixed (`spans`, `payload` and `validity`
// its own) and only the rows mixed_items left as lists or maps are answered,
// in `into`.
Result<mtl::Rc<mtl::Buffer>> document_items(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                            const tensor::Tensor& span_tensor, const OptTensor& payload_tensor,
                                            const OptTensor& validity_tensor, std::uint8_t root_tag,
                                            const BoundColumn& rows, const std::vector<Constant>& items,
                                            const std::vector<std::string>& documents, mtl::Rc<mtl::Buffer> into = {}) {
  const std::uint64_t n = rows.count;
  std::vector<std::uint32_t> offsets{0};
  std::string bytes;
  for (const std::string& d : documents) {
    if (bytes.size() + d.size() > UINT32_MAX)
      return fail(ErrorCode::GpuAdmissionFailure, "device IN lists hold at most 4 GiB of lists and maps");
    bytes.append(d);
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  }
  bool has_null = false;
  for (const Constant& k : items) has_null = has_null || k.kind == Constant::Kind::Null;
  const BoundColumn spans = QV_TRY(work.column(span_tensor, tensor::DType::U32));
  const BoundColumn payload = QV_TRY(work.column(payload_tensor, tensor::DType::U8));
  const BoundColumn validity = QV_TRY(work.column(validity_tensor, tensor::DType::U8));
  mtl::Rc<mtl::Buffer> starts = QV_TRY(work.upload(std::as_bytes(std::span(offsets))));
  mtl::Rc<mtl::Buffer> text = QV_TRY(work.upload(std::as_bytes(std::span(bytes.data(), bytes.size()))));
  const bool mixed = static_cast<bool>(into);
  mtl::Rc<mtl::Buffer> out = mixed ? std::move(into) : QV_TRY(work.scratch(n));
  const DocumentItemArgs args{n,
                              spans.count,
                              payload.count,
                              validity.count,
                              documents.size(),
                              bytes.size(),
                              root_tag,
                              has_null ? 1U : 0U,
                              items.empty() && documents.empty() ? 1U : 0U,
                              mixed ? 1U : 0U};
  work.dispatch(pipelines[GraphOperatorKernel::DocumentItemRows], {rows, spans, payload, validity, starts, text, out},
                args, n);
  QV_CHECK(work.run());
  if (n != 0 && std::memchr(out->contents(), 3, n) != nullptr)
    return fail(ErrorCode::CorruptStorage, "resident list or map value is malformed");
  if (n != 0 && std::memchr(out->contents(), 4, n) != nullptr)
    return fail(ErrorCode::GpuAdmissionFailure, "device IN tests leave lists and maps nested this deep to the host");
  return out;
}

// The membership test of a mixed column's values in `items` (one constant
// for `=` and `<>`, the list for IN), with the host's three-valued answer.
// A value of a kind the items do not name answers `other` (4: the host's).
Result<mtl::Rc<mtl::Buffer>> mixed_items(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                         const MixedColumn& m, const BoundColumn& rows,
                                         const std::vector<Constant>& items, bool negate, std::uint32_t other,
                                         const std::vector<std::string>* documents = nullptr) {
  const std::uint64_t n = rows.count;
  const SortedItems s = QV_TRY(sorted_items(items));
  const BoundColumn spans = QV_TRY(work.column(m.spans, tensor::DType::U32));
  const BoundColumn payload = QV_TRY(work.column(m.payload, tensor::DType::U8));
  const BoundColumn validity = QV_TRY(work.column(m.validity, tensor::DType::U8));
  mtl::Rc<mtl::Buffer> ints = QV_TRY(work.upload(std::as_bytes(std::span(s.integers))));
  mtl::Rc<mtl::Buffer> keys = QV_TRY(work.upload(std::as_bytes(std::span(s.floats))));
  mtl::Rc<mtl::Buffer> starts = QV_TRY(work.upload(std::as_bytes(std::span(s.offsets))));
  mtl::Rc<mtl::Buffer> text = QV_TRY(work.upload(std::as_bytes(std::span(s.bytes.data(), s.bytes.size()))));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(n));
  const MixedItemArgs args{n,
                           spans.count,
                           payload.count,
                           validity.count,
                           s.integers.size(),
                           s.floats.size(),
                           s.texts(),
                           s.bytes.size(),
                           s.has_false ? 1U : 0U,
                           s.has_true ? 1U : 0U,
                           s.has_null ? 1U : 0U,
                           items.empty() && (!documents || documents->empty()) ? 1U : 0U,
                           negate ? 1U : 0U,
                           other};
  work.dispatch(pipelines[GraphOperatorKernel::MixedItemRows],
                {rows, spans, payload, validity, ints, keys, starts, text, out}, args, n);
  QV_CHECK(work.run());
  if (n != 0 && std::memchr(out->contents(), 3, n) != nullptr)
    return fail(ErrorCode::CorruptStorage, "resident mixed property payload is invalid");
  // A list or map value of an IN test meets the list's lists and maps.
  if (documents && n != 0 && std::memchr(out->contents(), 4, n) != nullptr)
    return document_items(work, pipelines, m.spans, m.payload, m.validity, 0, rows, items, *documents, out);
  if (n != 0 && std::memchr(out->contents(), 4, n) != nullptr)
    return fail(ErrorCode::GpuAdmissionFailure, "device IN tests leave values of other kinds to the host");
  return out;
}

// Whether the property is held in a column of temporal or bytes values,
// which no constant of a test equals.
bool opaque_column(const UploadedPropertyColumns& c, types::PropertyId k) {
  return c.dates.contains(k) || c.local_times.contains(k) || c.zoned_times.contains(k) ||
         c.local_date_times.contains(k) || c.zoned_date_times.contains(k) || c.durations.contains(k) ||
         c.bytes.contains(k);
}

// IN of a typed column (or of a property no column holds, null at every
// row): the host's three-valued answer; a value of a kind no item has is
// unequal to every item.
Result<mtl::Rc<mtl::Buffer>> typed_items(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                         const UploadedPropertyColumns& c, types::PropertyId property,
                                         const BoundColumn& rows, const std::vector<Constant>& items, bool documents) {
  const std::uint64_t n = rows.count;
  if (items.empty()) {
    // Nothing is in an empty list, not even null.
    if (!documents) return filled(work, pipelines, n, 1);
    // A value that is not a list or map is unequal to every list and map
    // item, a null meets them with NULL.
    if (!c.mixed.contains(property) && !c.lists.contains(property) && !c.maps.contains(property))
      return selected_property_validity_tensor(work, pipelines, c, property, rows);
  }
  const SortedItems s = QV_TRY(sorted_items(items));
  const auto scalar = [&](const OptTensor& values, tensor::DType type, const OptTensor& validity,
                          std::uint32_t kind) -> Result<mtl::Rc<mtl::Buffer>> {
    const BoundColumn v = QV_TRY(work.column(values, type));
    const BoundColumn valid = QV_TRY(work.column(validity, tensor::DType::U8));
    mtl::Rc<mtl::Buffer> ints = QV_TRY(work.upload(std::as_bytes(std::span(s.integers))));
    mtl::Rc<mtl::Buffer> keys = QV_TRY(work.upload(std::as_bytes(std::span(s.floats))));
    mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(n));
    const BoundColumn& longs = kind == 2 ? valid : v;
    const BoundColumn& flags = kind == 2 ? v : valid;
    const ScalarItemArgs args{n,
                              v.count,
                              valid.count,
                              s.integers.size(),
                              s.floats.size(),
                              kind,
                              s.has_false ? 1U : 0U,
                              s.has_true ? 1U : 0U,
                              s.has_null ? 1U : 0U,
                              0U};
    work.dispatch(pipelines[GraphOperatorKernel::ScalarItemRows], {rows, longs, flags, valid, ints, keys, out}, args,
                  n);
    return out;
  };
  if (auto it = c.integers.find(property); it != c.integers.end())
    return scalar(it->second.values, tensor::DType::I64, it->second.validity, 0);
  if (auto it = c.floats.find(property); it != c.floats.end())
    return scalar(it->second.values, tensor::DType::I64, it->second.validity, 1);
  if (auto it = c.booleans.find(property); it != c.booleans.end())
    return scalar(it->second.values, tensor::DType::U8, it->second.validity, 2);
  if (auto it = c.strings.find(property); it != c.strings.end()) {
    if (!c.dictionary) return fail(ErrorCode::Internal, "resident string column has no dictionary");
    const StringDictionary& d = *c.dictionary;
    const BoundColumn offsets = QV_TRY(work.column(d.offsets, tensor::DType::U32));
    const BoundColumn bytes = QV_TRY(work.column(d.bytes, tensor::DType::U8));
    if (offsets.count == 0) return fail(ErrorCode::CorruptStorage, "resident string dictionary has no offset sentinel");
    const std::uint64_t entries = offsets.count - 1;
    mtl::Rc<mtl::Buffer> starts = QV_TRY(work.upload(std::as_bytes(std::span(s.offsets))));
    mtl::Rc<mtl::Buffer> text = QV_TRY(work.upload(std::as_bytes(std::span(s.bytes.data(), s.bytes.size()))));
    mtl::Rc<mtl::Buffer> answers = QV_TRY(work.scratch(entries));
    work.dispatch(pipelines[GraphOperatorKernel::StringEntryItems], {offsets, bytes, starts, text, answers},
                  StringItemArgs{entries, bytes.count, s.texts(), s.bytes.size(), s.has_null ? 1U : 0U, 0U}, entries);
    const BoundColumn ids = QV_TRY(work.column(it->second.ids, tensor::DType::U32));
    const BoundColumn validity = QV_TRY(work.column(it->second.validity, tensor::DType::U8));
    mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(n));
    work.dispatch(pipelines[GraphOperatorKernel::StringRows], {rows, ids, validity, answers, out},
                  StringRowArgs{n, ids.count, validity.count, entries}, n);
    return out;
  }
  // A temporal or bytes value equals no item: FALSE where a value is (NULL
  // beside a null item), NULL where none is.
  if (opaque_column(c, property)) {
    if (s.has_null) return filled(work, pipelines, n, 0);
    return selected_property_validity_tensor(work, pipelines, c, property, rows);
  }
  // No value at any row: null against a list that is not empty.
  return filled(work, pipelines, n, 0);
}

Result<mtl::Rc<mtl::Buffer>> compare_computed(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                              const UploadedPropertyColumns& columns, const DeviceComputedTest& t,
                                              const BoundColumn& rows) {
  if (t.null_test) {
    const mtl::Rc<mtl::Buffer> valid =
        QV_TRY(selected_property_validity_tensor(work, pipelines, columns, t.property, rows));
    return truth_column(work, pipelines, *t.null_test ? TruthOp::IsNotNull : TruthOp::IsNull, valid, valid, rows.count);
  }
  if (t.text != 0) {
    // Null unless both sides are texts.
    const Constant& c = t.items->front();
    if (c.kind != Constant::Kind::String) return filled(work, pipelines, rows.count, 0);
    return string_predicate(work, pipelines, columns, t.property, rows, c.text, t.text);
  }
  const auto mixed = columns.mixed.find(t.property);
  const bool several = mixed != columns.mixed.end();
  const std::vector<Constant>& items = *t.items;
  if (t.in) {
    const bool documents = t.documents != nullptr && !t.documents->empty();
    const auto list = columns.lists.find(t.property);
    const auto map = columns.maps.find(t.property);
    if (list != columns.lists.end() || map != columns.maps.end()) {
      const DocumentColumn& c = list != columns.lists.end() ? list->second : map->second;
      return document_items(work, pipelines, c.spans, c.payload, c.validity,
                            list != columns.lists.end() ? types::document::kListTag : types::document::kMapTag, rows,
                            items, *t.documents);
    }
    if (several) return mixed_items(work, pipelines, mixed->second, rows, items, false, 4, t.documents);
    return typed_items(work, pipelines, columns, t.property, rows, items, documents);
  }
  const Constant& c = items.front();
  const CompareOp op = t.operation;
  const bool equality = op == CompareOp::Eq || op == CompareOp::NotEq;
  switch (c.kind) {
    case Constant::Kind::Boolean:
    case Constant::Kind::Float:
      return compare_scalar(work, pipelines, columns, t.property, rows, op, std::bit_cast<double>(c.float_bits),
                            c.kind == Constant::Kind::Boolean ? std::optional<bool>(c.boolean) : std::nullopt);
    case Constant::Kind::Integer:
      return compare_scalar(work, pipelines, columns, t.property, rows, op, static_cast<double>(c.integer),
                            std::nullopt, c.integer);
    case Constant::Kind::String: {
      const bool strings = columns.strings.contains(t.property);
      if (!equality || strings) {
        execution::ResidentStringPredicateOperation o;
        o.op = op;
        return string_predicate(work, pipelines, columns, t.property, rows, c.text, operation_code(o));
      }
      // Every other kind is unequal to a text.
      if (several)
        return mixed_items(work, pipelines, mixed->second, rows, items, op == CompareOp::NotEq,
                           op == CompareOp::NotEq ? 2U : 1U);
      mtl::Rc<mtl::Buffer> present =
          QV_TRY(selected_property_validity_tensor(work, pipelines, columns, t.property, rows));
      if (op == CompareOp::Eq) return present;
      return truth_column(work, pipelines, TruthOp::Not, present, present, rows.count);
    }
    case Constant::Kind::Null: break;
  }
  // Against null every answer is NULL.
  if (several) return mixed_items(work, pipelines, mixed->second, rows, items, false, 0);
  return filled(work, pipelines, rows.count, 0);
}

Result<mtl::Rc<mtl::Buffer>> compare_string(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                            const GpuResident& image, const I::CompareString& c,
                                            const BoundColumn& rows) {
  return selected_string_predicate(work, pipelines, image, c.property, rows, *c.operand, operation_code(c.operation));
}

}  // namespace

std::optional<DeviceComputedTest> device_computed_test(const GpuResident& image, const I::Compute& compute) {
  using K = execution::ResidentFilterStep::Kind;
  const auto& s = compute.steps;
  // The columns a step reads: a node's or the row's relationship's (none
  // for a relationship's key the catalog does not know).
  const auto table = [&](const execution::ResidentFilterStep& p) -> const UploadedPropertyColumns* {
    if (p.kind == K::RelationshipProperty) return p.property ? &image.edge_properties : &kNoColumns;
    if (p.kind == K::Property && p.property) return &image.node_properties;
    return nullptr;
  };
  // A column of values the tests model (numbers, Booleans, texts, several
  // of those kinds), or none: not temporal values, lists, maps or bytes.
  const auto mixed = [&](const execution::ResidentFilterStep& p) {
    const UploadedPropertyColumns* c = table(p);
    if (c == nullptr) return false;
    const types::PropertyId k = p.property.value_or(types::PropertyId{});
    return !(c->dates.contains(k) || c->local_times.contains(k) || c->zoned_times.contains(k) ||
             c->local_date_times.contains(k) || c->zoned_date_times.contains(k) || c->durations.contains(k) ||
             c->lists.contains(k) || c->maps.contains(k) || c->bytes.contains(k) ||
             c->composite_properties.contains(k));
  };
  const auto constant = [](const execution::ResidentFilterStep& k) {
    return k.kind == K::Constant && k.constants.size() == 1;
  };
  // An IN list also of temporal and bytes columns, whose values equal no
  // item, and of list and map columns, compared with the list and map items.
  const auto listed = [&](const execution::ResidentFilterStep& p) {
    // (The reference leaves a relationship's temporal and bytes values to
    // the host.)
    const UploadedPropertyColumns* c = table(p);
    const types::PropertyId k = p.property.value_or(types::PropertyId{});
    return c != nullptr &&
           ((opaque_column(*c, k) && p.kind == K::Property) || c->lists.contains(k) || c->maps.contains(k));
  };
  const auto test = [](const execution::ResidentFilterStep& p, bool in, CompareOp op,
                       const std::vector<Constant>* items, const std::vector<std::string>* documents) {
    DeviceComputedTest t;
    t.binding = p.binding;
    t.property = p.property.value_or(types::PropertyId{});
    t.in = in;
    t.operation = op;
    t.items = items;
    t.documents = documents;
    if (p.kind == K::RelationshipProperty) t.relationship = p.count, t.keyless = !p.property;
    return t;
  };
  // A relationship's property is also tested for null and as a text (a
  // node's are their own instructions).
  const bool relationship = !s.empty() && s[0].kind == K::RelationshipProperty;
  if (relationship && s.size() == 2 && (mixed(s[0]) || listed(s[0])) &&
      (s[1].kind == K::IsNull || s[1].kind == K::IsNotNull)) {
    DeviceComputedTest t = test(s[0], false, CompareOp::Eq, nullptr, nullptr);
    t.null_test = s[1].kind == K::IsNotNull;
    return t;
  }
  if (relationship && s.size() == 3 && mixed(s[0]) && constant(s[1]) &&
      (s[2].kind == K::StartsWith || s[2].kind == K::EndsWith || s[2].kind == K::Contains)) {
    DeviceComputedTest t = test(s[0], false, CompareOp::Eq, &s[1].constants, nullptr);
    t.text = s[2].kind == K::StartsWith ? 6 : s[2].kind == K::EndsWith ? 7 : 8;
    return t;
  }
  if (s.size() == 2 && (mixed(s[0]) || listed(s[0])) && s[1].kind == K::In)
    return test(s[0], true, CompareOp::Eq, &s[1].constants, &s[1].documents);
  if (s.size() != 3 || s[2].kind != K::Compare) return std::nullopt;
  if (mixed(s[0]) && constant(s[1])) return test(s[0], false, s[2].operation, &s[1].constants, nullptr);
  if (constant(s[0]) && mixed(s[1])) return test(s[1], false, mirrored(s[2].operation), &s[0].constants, nullptr);
  return std::nullopt;
}

std::optional<DeviceUnknownKeyNullTest> device_unknown_key_null_test(const I::Compute& compute) {
  using K = execution::ResidentFilterStep::Kind;
  const auto& s = compute.steps;
  if (s.size() != 2 || s[0].kind != K::Property || s[0].property ||
      (s[1].kind != K::IsNull && s[1].kind != K::IsNotNull))
    return std::nullopt;
  return DeviceUnknownKeyNullTest{s[0].binding, s[1].kind == K::IsNotNull};
}

Result<mtl::Rc<mtl::Buffer>> evaluate_property_filter(
    DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines, const GpuResident& image,
    const std::vector<BoundColumn>& nodes, std::uint64_t rows, const execution::ResidentPropertyFilterProgram& program,
    const types::CancellationToken& cancel, const std::vector<BoundColumn>& relationships) {
  QV_CHECK(program.validate());
  for (const I& ins : program.instructions) {
    const auto& v = ins.instruction;
    if (!std::holds_alternative<I::IsNull>(v) && !std::holds_alternative<I::CompareString>(v) &&
        !std::holds_alternative<I::NodeLabels>(v) && !std::holds_alternative<I::And>(v) &&
        !std::holds_alternative<I::Or>(v) && !std::holds_alternative<I::Not>(v) &&
        !std::holds_alternative<I::CompareNumber>(v) && !std::holds_alternative<I::CompareBoolean>(v) &&
        !(std::holds_alternative<I::Compute>(v) && (device_computed_test(image, std::get<I::Compute>(v)) ||
                                                    device_unknown_key_null_test(std::get<I::Compute>(v)) ||
                                                    device_number_test(image, std::get<I::Compute>(v))))) {
      return fail(ErrorCode::GpuAdmissionFailure,
                  "device property filters carry null tests, string, number and Boolean comparisons, label tests, "
                  "tests of a property against a constant or a list, and their logic only");
    }
  }
  // No row is evaluated: nothing can fail.
  if (rows == 0) return QV_TRY(work.scratch(0));
  // The reference evaluates row by row, every instruction at a row before
  // the next row: its first failure is at the least (position, instruction)
  // of an absent binding (at the first row) and a row outside the image.
  std::uint64_t fail_at = kNone;
  std::optional<types::Error> failure;
  for (const I& ins : program.instructions) {
    // A label test reads no property: a row outside the image carries no
    // label, as the reference finds it, but its binding must be there.
    // So does the null test of an unknown key: no row is outside a column
    // no key names.
    const auto* k = std::get_if<I::Compute>(&ins.instruction);
    const auto unknown = k ? device_unknown_key_null_test(*k) : std::nullopt;
    if (unknown && bound(nodes, unknown->binding) == nullptr) {
      if (fail_at > 0) {
        fail_at = 0;
        failure = types::Error(ErrorCode::QueryType, "resident node binding is absent from the path row stream");
      }
      continue;
    }
    if (const auto* l = std::get_if<I::NodeLabels>(&ins.instruction); l && bound(nodes, l->binding) == nullptr) {
      if (fail_at > 0) {
        fail_at = 0;
        failure = types::Error(ErrorCode::QueryType, "resident node binding is absent from the path row stream");
      }
      continue;
    }
    // A relationship's property reads the row's relationship column: its
    // null row reads null, a row past the image's relationships fails.
    const auto computed = k ? device_computed_test(image, *k) : std::nullopt;
    const auto number = k && !computed ? device_number_test(image, *k) : std::nullopt;
    if (const std::optional<std::uint16_t> r = computed ? computed->relationship
                                               : number ? number->relationship
                                                        : std::nullopt) {
      if (*r >= relationships.size()) {
        if (fail_at > 0) {
          fail_at = 0;
          failure =
              types::Error(ErrorCode::QueryType, "resident relationship filter names an absent relationship column");
        }
        continue;
      }
      const BoundColumn& column = relationships[*r];
      if (column.count < rows) return fail(ErrorCode::Internal, "property filter row disappeared");
      // A key the catalog does not know reads no row, so no row is outside.
      if (computed ? computed->keyless : number->properties.empty()) continue;
      const std::uint64_t outside = QV_TRY(first_outside(work, pipelines, image.edge_count, column));
      if (outside < fail_at) {
        fail_at = outside;
        failure = types::Error(ErrorCode::QueryType, "resident relationship property row is out of bounds");
      }
      continue;
    }
    const ResidentNodeBinding* b = reading(ins);
    if (b == nullptr) continue;
    const BoundColumn* column = bound(nodes, *b);
    if (column == nullptr) {
      if (fail_at > 0) {
        fail_at = 0;
        failure = types::Error(ErrorCode::QueryType, "resident node binding is absent from the path row stream");
      }
      continue;
    }
    if (column->count < rows) return fail(ErrorCode::Internal, "property filter row disappeared");
    const std::uint64_t outside = QV_TRY(first_outside(work, pipelines, image.node_count, *column));
    if (outside < fail_at) {
      fail_at = outside;
      failure = types::Error(ErrorCode::QueryType, "resident property row is out of bounds");
    }
  }
  if (failure) return fail(std::move(*failure));

  std::vector<mtl::Rc<mtl::Buffer>> registers;
  registers.reserve(program.instructions.size());
  for (const I& ins : program.instructions) {
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    mtl::Rc<mtl::Buffer> out;
    if (const auto* n = std::get_if<I::IsNull>(&ins.instruction)) {
      mtl::Rc<mtl::Buffer> validity;
      if (n->property) {
        const BoundColumn at{bound(nodes, n->binding)->buffer, bound(nodes, n->binding)->offset, rows};
        validity = QV_TRY(selected_property_validity_tensor(work, pipelines, image, *n->property, at));
      } else {
        validity = QV_TRY(filled(work, pipelines, rows, 0));
      }
      out = QV_TRY(
          truth_column(work, pipelines, n->negated ? TruthOp::IsNotNull : TruthOp::IsNull, validity, validity, rows));
    } else if (const auto* c = std::get_if<I::CompareString>(&ins.instruction)) {
      if (c->operand) {
        const BoundColumn* column = bound(nodes, c->binding);
        out = QV_TRY(compare_string(work, pipelines, image, *c, BoundColumn{column->buffer, column->offset, rows}));
      } else {
        out = QV_TRY(filled(work, pipelines, rows, 0));
      }
    } else if (const auto* f = std::get_if<I::CompareNumber>(&ins.instruction)) {
      const BoundColumn* column = bound(nodes, f->binding);
      out = QV_TRY(compare_scalar(work, pipelines, image.node_properties, f->property,
                                  BoundColumn{column->buffer, column->offset, rows}, f->operation, f->operand(),
                                  std::nullopt));
    } else if (const auto* b = std::get_if<I::CompareBoolean>(&ins.instruction)) {
      const BoundColumn* column = bound(nodes, b->binding);
      out = QV_TRY(compare_scalar(work, pipelines, image.node_properties, b->property,
                                  BoundColumn{column->buffer, column->offset, rows}, b->operation, 0.0, b->operand));
    } else if (const auto* k = std::get_if<I::Compute>(&ins.instruction); k && device_unknown_key_null_test(*k)) {
      // No column holds the key: every value is null.
      const mtl::Rc<mtl::Buffer> validity = QV_TRY(filled(work, pipelines, rows, 0));
      out = QV_TRY(truth_column(work, pipelines,
                                device_unknown_key_null_test(*k)->negated ? TruthOp::IsNotNull : TruthOp::IsNull,
                                validity, validity, rows));
    } else if (const auto* k = std::get_if<I::Compute>(&ins.instruction); k && !device_computed_test(image, *k)) {
      const DeviceNumberTest t = *device_number_test(image, *k);
      const BoundColumn* column = t.relationship ? &relationships[*t.relationship] : bound(nodes, t.binding);
      out = QV_TRY(number_test_truth(work, image, t, BoundColumn{column->buffer, column->offset, rows}));
    } else if (const auto* k = std::get_if<I::Compute>(&ins.instruction)) {
      const DeviceComputedTest t = *device_computed_test(image, *k);
      const BoundColumn* column = t.relationship ? &relationships[*t.relationship] : bound(nodes, t.binding);
      const UploadedPropertyColumns& table = t.keyless        ? kNoColumns
                                             : t.relationship ? image.edge_properties
                                                              : image.node_properties;
      out = QV_TRY(compare_computed(work, pipelines, table, t, BoundColumn{column->buffer, column->offset, rows}));
    } else if (const auto* l = std::get_if<I::NodeLabels>(&ins.instruction)) {
      // The reference asks the labels of a live row in any layer; a null
      // row selects nothing here, so callers keep this test from columns
      // that may hold one.
      const BoundColumn* column = bound(nodes, l->binding);
      const mtl::Rc<mtl::Buffer> carries =
          QV_TRY(node_selection_mask_for_rows(work, pipelines, image, BoundColumn{column->buffer, column->offset, rows},
                                              l->labels, types::LayerMask{0xFF}));
      out = QV_TRY(truth_column(work, pipelines, TruthOp::IsNotNull, carries, carries, rows));
    } else if (const auto* a = std::get_if<I::And>(&ins.instruction)) {
      out = QV_TRY(truth_column(work, pipelines, TruthOp::And, registers.at(a->left), registers.at(a->right), rows));
    } else if (const auto* o = std::get_if<I::Or>(&ins.instruction)) {
      out = QV_TRY(truth_column(work, pipelines, TruthOp::Or, registers.at(o->left), registers.at(o->right), rows));
    } else if (const auto* t = std::get_if<I::Not>(&ins.instruction)) {
      const mtl::Rc<mtl::Buffer>& operand = registers.at(t->operand);
      out = QV_TRY(truth_column(work, pipelines, TruthOp::Not, operand, operand, rows));
    }
    registers.push_back(std::move(out));
    QV_CHECK(work.run());
  }
  return registers.at(program.output);
}

}  // namespace qv::gpu
