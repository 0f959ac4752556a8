// Temporal arithmetic requests and results: obligations, validation, type
// inference, scratch, fingerprints and the publication checks.

#include "execution/backend/resident_temporal_arithmetic_functions.h"
#include "execution/backend/resident_temporal_arithmetic_publication.h"
#include "execution/backend/resident_temporal_value_check.h"

#include <algorithm>
#include <bit>
#include <span>
#include <string_view>

#include "execution/backend/resident_fingerprint_feed.h"
#include "execution/result/value.h"
#include "types/blake3_hash.h"

static_assert(std::endian::native == std::endian::little, "the canonical bytes are little-endian");

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using VT = ResidentTemporalArithmeticValueType;
using Op = ResidentTemporalArithmeticOperation;
using Kind = ResidentObligationKind;
using Scope = ResidentObligationScope;
namespace operand = temporal_arithmetic_operand;
namespace source = temporal_arithmetic_source;
namespace fn = temporal_arithmetic_function;

constexpr std::uint16_t kFinalScope = 65535;
constexpr std::uint16_t kRowsScope = 65533;
namespace rows = temporal_arithmetic_rows;
constexpr std::size_t kMaxScanLabels = 64;

types::Error admission(std::string message) { return types::Error(ErrorCode::GpuAdmissionFailure, std::move(message)); }
types::Error corrupt(std::string message) { return types::Error(ErrorCode::CorruptStorage, std::move(message)); }

bool temporal(VT t) noexcept { return t >= VT::Date && t <= VT::DateTime; }
bool number(VT t) noexcept { return t == VT::Integer || t == VT::Float; }

// The canonical bytes of a record: fixed-width little-endian integers,
// lengths before variable parts, a tag before every variant.
// Each run hashes a request three times and a completion twice: the hasher
// keyed by a context is derived once and copied.
class Feed {
 public:
  explicit Feed(const types::Blake3& keyed) : h_(keyed) {}
  void u8(std::uint8_t v) { h_.update_byte(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void i64(std::int64_t v) { le(static_cast<std::uint64_t>(v), 8); }
  void bytes(std::span<const std::uint8_t> b) { h_.update(b); }
  void text(std::string_view t) {
    u64(t.size());
    h_.update(t);
  }
  void obligation(const ResidentExecutionObligation& o) { write_resident_obligation(*this, o); }
  void execution(const ResidentExecutionId& e) {
    u64(e.high);
    u64(e.low);
  }
  void generation(const ResidentTemporalArithmeticGeneration& g) {
    bytes(g.project.uuid.bytes());
    u64(g.bookmark.term);
    u64(g.bookmark.index);
    u64(g.graph_revision);
    u64(g.layout_version);
    bytes(g.catalog_generation);
  }
  types::Blake3& hasher() { return h_; }
  ResidentTemporalArithmeticFingerprint digest() const { return h_.digest(); }

 private:
  // The low `width` bytes of a little-endian word are its first ones.
  void le(std::uint64_t v, int width) { h_.update(&v, static_cast<std::size_t>(width)); }
  types::Blake3 h_;
};

void feed_value(Feed& f, const ResidentTemporalValue& v) {
  f.u8(static_cast<std::uint8_t>(v.index()));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, temporal_value::Boolean>) {
          f.u8(x.value ? 1 : 0);
        } else if constexpr (std::is_same_v<T, temporal_value::String>) {
          f.text(x.text);
        } else if constexpr (std::is_same_v<T, DateValue>) {
          f.i64(x.days);
        } else if constexpr (std::is_same_v<T, LocalTimeValue>) {
          f.i64(x.nanos);
        } else if constexpr (std::is_same_v<T, ZonedTimeValue>) {
          f.i64(x.nanos);
          f.i64(x.offset_seconds);
        } else if constexpr (std::is_same_v<T, LocalDateTimeValue>) {
          f.i64(x.seconds);
          f.u32(static_cast<std::uint32_t>(x.nanos));
        } else if constexpr (std::is_same_v<T, temporal_value::FixedOffsetDateTime>) {
          f.i64(x.seconds);
          f.u32(x.nanos);
          f.i64(x.offset_seconds);
        } else if constexpr (std::is_same_v<T, temporal_value::NamedDateTime>) {
          f.i64(x.seconds);
          f.u32(x.nanos);
          f.text(x.timezone);
        } else if constexpr (std::is_same_v<T, DurationValue>) {
          f.i64(x.months);
          f.i64(x.days);
          f.i64(x.seconds);
          f.i64(x.nanos);
        } else if constexpr (std::is_same_v<T, temporal_value::Integer>) {
          f.i64(x.value);
        }
      },
      v);
}

void feed_operand(Feed& f, const ResidentTemporalArithmeticOperand& o) {
  f.u8(static_cast<std::uint8_t>(o.index()));
  if (const auto* r = std::get_if<operand::Register>(&o)) f.u16(r->index);
  if (const auto* i = std::get_if<operand::Integer>(&o)) f.i64(i->value);
  if (const auto* b = std::get_if<operand::FloatBits>(&o)) f.u64(b->bits);
}

// A list item a row may read: a scalar of a kind a register or a type error
// stands for (no bytes, lists or maps).
bool readable_item(const ResultValue& item) noexcept {
  const auto* scalar = item.as_scalar();
  if (!scalar) return false;
  const auto kind = scalar->kind();
  return kind != types::ValueKind::Bytes && kind != types::ValueKind::List && kind != types::ValueKind::Map;
}

// A readable item's kind and value; the caller checked it.
void feed_item(Feed& f, const types::ScalarValue& v) {
  using K = types::ValueKind;
  f.u8(static_cast<std::uint8_t>(v.kind()));
  switch (v.kind()) {
    case K::Boolean: f.u8(v.as_boolean() ? 1 : 0); break;
    case K::Integer: f.i64(v.as_integer()); break;
    case K::Float: f.u64(std::bit_cast<std::uint64_t>(v.as_float())); break;
    case K::String: f.text(v.as_string().view()); break;
    case K::Date: f.i64(v.as_date()); break;
    case K::LocalTime: f.i64(v.as_local_time()); break;
    case K::ZonedTime: {
      const auto z = v.as_zoned_time();
      f.i64(z.nanos);
      f.i64(z.offset_seconds);
      break;
    }
    case K::LocalDateTime: {
      const auto l = v.as_local_date_time();
      f.i64(l.seconds);
      f.u32(l.nanos);
      break;
    }
    case K::ZonedDateTime:
      f.i64(v.as_zoned_date_time().seconds);
      f.u32(v.as_zoned_date_time().nanos);
      f.text(v.zone_name().view());
      break;
    case K::Duration: {
      const auto d = v.as_duration();
      f.i64(d.months);
      f.i64(d.days);
      f.i64(d.seconds);
      f.i64(d.nanos);
      break;
    }
    default: break;
  }
}

// The number of rows the request's list gives (its scans' relation: none).
std::optional<std::uint64_t> list_rows(const ResidentTemporalArithmeticRequest& r) {
  if (const auto* range = std::get_if<rows::Range>(&r.rows)) {
    const auto count = range->range.value_count();
    if (!count) return std::nullopt;
    return *count;
  }
  if (const auto* list = std::get_if<rows::ParameterList>(&r.rows)) return list->items.size();
  return std::nullopt;
}

std::optional<VT> operand_type(const ResidentTemporalArithmeticOperand& o, const std::vector<VT>& registers) {
  if (const auto* r = std::get_if<operand::Register>(&o)) return registers[r->index];
  if (std::holds_alternative<operand::Integer>(o)) return VT::Integer;
  if (std::holds_alternative<operand::FloatBits>(o)) return VT::Float;
  return std::nullopt;
}

bool same_obligation(const ResidentExecutionObligation& a, const ResidentExecutionObligation& b) {
  return a.id == b.id && a.kind == b.kind && a.scope == b.scope;
}

// Overflow-checked u64 arithmetic for the scratch figure.
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Every rule of `validate` but the fingerprint's.
types::Result<void> validate_program(const ResidentTemporalArithmeticRequest& request);

// Obligation identities in list order from the first one given.
class ObligationNumbers {
 public:
  explicit ObligationNumbers(std::uint64_t first) : next_(first) {}
  types::Result<std::uint64_t> take() {
    if (!first_) {
      if (next_ == UINT64_MAX) return fail(admission("resident temporal arithmetic obligation identity overflow"));
      ++next_;
    }
    first_ = false;
    if (next_ == 0) return fail(admission("resident temporal arithmetic obligation identity wrapped to zero"));
    if (next_ == UINT64_MAX) return fail(admission("resident temporal arithmetic obligation identity overflow"));
    return next_;
  }

 private:
  std::uint64_t next_;
  bool first_ = true;
};

}  // namespace

namespace temporal_arithmetic_rows {
bool operator==(const ParameterList& a, const ParameterList& b) {
  if (a.parameter != b.parameter || a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    const auto* x = a.items[i].as_scalar();
    const auto* y = b.items[i].as_scalar();
    if (!x || !y) {
      if (x || y || !(a.items[i] == b.items[i])) return false;
      continue;
    }
    if (x->kind() != y->kind()) return false;
    if (x->kind() == types::ValueKind::Float) {
      if (std::bit_cast<std::uint64_t>(x->as_float()) != std::bit_cast<std::uint64_t>(y->as_float())) return false;
    } else if (!(*x == *y)) {
      return false;
    }
  }
  return true;
}
}  // namespace temporal_arithmetic_rows

std::string_view temporal_arithmetic_truncation_unit_name(std::uint8_t code) noexcept {
  static constexpr std::string_view kNames[] = {"millennium", "century", "decade",      "year",       "weekyear",
                                                "quarter",    "month",   "week",        "day",        "hour",
                                                "minute",     "second",  "millisecond", "microsecond"};
  return code < std::size(kNames) ? kNames[code] : std::string_view();
}

VT inferred_temporal_arithmetic_instruction_type(Op operation, const ResidentTemporalArithmeticOperand& right,
                                                 std::optional<VT> left_type, std::optional<VT> right_type) noexcept {
  // A map entry holds any value, which the constructor reading the map
  // judges; only a constructor reads entries (`validate` checks the run of
  // entries it names).
  if (operation == fn::Entry) {
    const auto* key = std::get_if<operand::Integer>(&right);
    if (!key ||
        temporal_arithmetic_map_key_name(static_cast<std::uint8_t>(std::clamp<std::int64_t>(key->value, 0, 255)))
            .empty() ||
        left_type == VT::Invalid || left_type == fn::EntryValue)
      return VT::Invalid;
    return fn::EntryValue;
  }
  if (operation == fn::Construct) {
    const auto* code = std::get_if<operand::Integer>(&right);
    if (!code || code->value < 0 || left_type != fn::EntryValue) return VT::Invalid;
    const std::int64_t family = code->value / 32, count = code->value % 32;
    if (family > fn::kDurationFamily || count < 1 || count > fn::kMaxMapEntries) return VT::Invalid;
    return static_cast<VT>(family + 1);
  }
  const auto entry = [](std::optional<VT> t) { return t == fn::EntryValue; };
  if (entry(left_type) || entry(right_type)) return VT::Invalid;
  // Texts are parsed by a conversion and fit nothing else.
  const auto text = [](std::optional<VT> t) { return t == fn::Text; };
  if (operation == fn::Convert && text(left_type)) {
    const auto* family = std::get_if<operand::Integer>(&right);
    if (!family || family->value < 0 || family->value > fn::kDurationFamily) return VT::Invalid;
    return static_cast<VT>(family->value + 1);
  }
  if (text(left_type) || text(right_type)) return VT::Invalid;
  if (operation >= Op::Add && operation <= Op::Divide)
    return ResidentTemporalArithmeticRequest::inferred_output_type(operation, left_type, right_type);
  // A register's value or null; numbers and invalid registers fit no function.
  const auto temporal_or_null = [](std::optional<VT> t) { return !t || temporal(*t); };
  const auto* code = std::get_if<operand::Integer>(&right);
  if (operation == fn::Convert) {
    if (!code || code->value < 0 || code->value > 4 || !temporal_or_null(left_type)) return VT::Invalid;
    return static_cast<VT>(code->value + 1);
  }
  if (operation == fn::Truncate) {
    if (!code || code->value < 0 || !temporal_or_null(left_type)) return VT::Invalid;
    const std::int64_t family = code->value / 16, unit = code->value % 16;
    if (family > 4 || temporal_arithmetic_truncation_unit_name(static_cast<std::uint8_t>(unit)).empty())
      return VT::Invalid;
    return static_cast<VT>(family + 1);
  }
  if (fn::between(operation)) {
    if (!temporal_or_null(left_type) || !temporal_or_null(right_type) ||
        !(std::holds_alternative<operand::Register>(right) || std::holds_alternative<operand::Null>(right)))
      return VT::Invalid;
    return VT::Duration;
  }
  if (operation == fn::Component) {
    if (!code || code->value < 1 || code->value > kMaxTemporalAccessor) return VT::Invalid;
    const auto a = static_cast<ResidentTemporalAccessor>(code->value);
    if (a == ResidentTemporalAccessor::Timezone || a == ResidentTemporalAccessor::Offset) return VT::Invalid;
    if (left_type && !temporal(*left_type) && *left_type != VT::Duration) return VT::Invalid;
    return VT::Integer;
  }
  return VT::Invalid;
}

VT ResidentTemporalArithmeticRequest::inferred_output_type(Op operation, std::optional<VT> left,
                                                           std::optional<VT> right) noexcept {
  if (!left) return right.value_or(VT::Invalid);
  if (!right) return *left;
  const VT l = *left, r = *right;
  switch (operation) {
    case Op::Add:
      if (temporal(l) && r == VT::Duration) return l;
      if (l == VT::Duration && (temporal(r) || r == VT::Duration)) return r;
      return VT::Invalid;
    case Op::Subtract:
      if (temporal(l) && r == VT::Duration) return l;
      if (l == VT::Duration && r == VT::Duration) return VT::Duration;
      return VT::Invalid;
    case Op::Multiply:
      if ((l == VT::Duration && number(r)) || (number(l) && r == VT::Duration)) return VT::Duration;
      return VT::Invalid;
    case Op::Divide:
      if (l == VT::Duration && number(r)) return VT::Duration;
      return VT::Invalid;
    default: return VT::Invalid;  // the functions: `inferred_temporal_arithmetic_instruction_type`
  }
}

types::Result<ResidentTemporalArithmeticRequest> ResidentTemporalArithmeticRequest::build(
    ResidentTemporalArithmeticGeneration generation, ResidentExecutionId execution, types::LayerMask layers,
    std::vector<ResidentTemporalArithmeticScan> scans, std::vector<ResidentTemporalArithmeticSource> sources,
    std::vector<ResidentTemporalArithmeticInstruction> instructions,
    std::vector<ResidentTemporalArithmeticOutput> outputs, ResidentTemporalArithmeticCapacities capacities,
    std::uint64_t first_obligation, ResidentTemporalArithmeticRows rows) {
  if (scans.size() > 2) return fail(admission("resident temporal arithmetic supports at most two scan dimensions"));
  const bool listed = !std::holds_alternative<rows::Scans>(rows);
  if (listed && !scans.empty())
    return fail(admission("resident temporal arithmetic rows come from a list or from scans, not both"));
  ObligationNumbers numbers(first_obligation);
  const auto take = [&] { return numbers.take(); };
  const auto obligation = [&](Kind kind, Scope scope) -> types::Result<ResidentExecutionObligation> {
    const std::uint64_t id = QV_TRY(take());
    return ResidentExecutionObligation{id, kind, scope};
  };
  ResidentTemporalArithmeticManifest manifest;
  if (listed)
    manifest.rows_obligation = QV_TRY(obligation(Kind::Expression, Scope::of(Scope::Kind::Expression, kRowsScope)));
  if (scans.size() == 1) {
    manifest.scan_obligations.push_back(QV_TRY(obligation(Kind::PatternScan, Scope::of(Scope::Kind::PatternScan))));
  } else if (scans.size() == 2) {
    manifest.scan_obligations.push_back(QV_TRY(obligation(Kind::PatternScan, Scope::of(Scope::Kind::PatternScanN))));
    manifest.scan_obligations.push_back(QV_TRY(obligation(Kind::PatternScan, Scope::of(Scope::Kind::PatternScanM))));
    manifest.cartesian_obligation =
        QV_TRY(obligation(Kind::PatternCartesian, Scope::of(Scope::Kind::PatternCartesian)));
  }
  for (std::size_t j = 0; j < sources.size(); ++j) {
    if (j >= 65536) return fail(admission("resident temporal arithmetic source scope exceeds u16"));
    manifest.source_obligations.push_back(
        QV_TRY(obligation(Kind::Expression, Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(j)))));
  }
  for (std::size_t k = 0; k < instructions.size(); ++k) {
    const std::size_t scope = sources.size() + k;
    if (scope >= 65536) return fail(admission("resident temporal arithmetic instruction scope exceeds u16"));
    manifest.instruction_obligations.push_back(
        QV_TRY(obligation(Kind::Expression, Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(scope)))));
  }
  manifest.final_obligation = QV_TRY(obligation(Kind::Sort, Scope::of(Scope::Kind::Expression, kFinalScope)));
  ResidentTemporalArithmeticRequest request{std::move(generation),
                                            execution,
                                            layers,
                                            std::move(scans),
                                            std::move(rows),
                                            std::move(sources),
                                            std::move(instructions),
                                            std::move(outputs),
                                            capacities,
                                            std::move(manifest),
                                            {}};
  request.fingerprint = temporal_arithmetic_request_fingerprint(request);
  // The fingerprint was computed just now: only the program's own rules can fail.
  QV_CHECK(validate_program(request));
  return request;
}

namespace {

// The constant sources' values of `request`, from `evaluate`; none when
// there is no evaluator or one fails (the run then evaluates them and meets
// the same failure).
std::shared_ptr<const std::vector<ResidentTemporalArithmeticConstant>> evaluated_constants(
    const ResidentTemporalArithmeticRequest& request, ResidentTemporalArithmeticConstantEvaluator evaluate) {
  if (!evaluate) return nullptr;
  auto values = std::make_shared<std::vector<ResidentTemporalArithmeticConstant>>(request.sources.size());
  for (std::size_t j = 0; j < request.sources.size(); ++j) {
    const auto* literal = std::get_if<source::Literal>(&request.sources[j]);
    if (!literal) continue;
    auto value = evaluate(literal->invocation);
    if (!value) return nullptr;
    (*values)[j] = std::move(*value);
  }
  return values;
}

}  // namespace

types::Result<BuiltResidentTemporalArithmeticRequest> BuiltResidentTemporalArithmeticRequest::build(
    ResidentTemporalArithmeticGeneration generation, ResidentExecutionId execution, types::LayerMask layers,
    std::vector<ResidentTemporalArithmeticScan> scans, std::vector<ResidentTemporalArithmeticSource> sources,
    std::vector<ResidentTemporalArithmeticInstruction> instructions,
    std::vector<ResidentTemporalArithmeticOutput> outputs, ResidentTemporalArithmeticCapacities capacities,
    std::uint64_t first_obligation, ResidentTemporalArithmeticConstantEvaluator evaluate,
    ResidentTemporalArithmeticRows rows) {
  auto request =
      std::make_shared<const ResidentTemporalArithmeticRequest>(QV_TRY(ResidentTemporalArithmeticRequest::build(
          std::move(generation), execution, layers, std::move(scans), std::move(sources), std::move(instructions),
          std::move(outputs), capacities, first_obligation, std::move(rows))));
  auto constants = evaluated_constants(*request, evaluate);
  return BuiltResidentTemporalArithmeticRequest(std::move(request), std::move(constants), evaluate, nullptr);
}

types::Result<BuiltResidentTemporalArithmeticRequest> BuiltResidentTemporalArithmeticRequest::restamp(
    const BuiltResidentTemporalArithmeticRequest& kept, ResidentTemporalArithmeticGeneration generation,
    ResidentExecutionId execution, std::uint32_t node_slots, std::uint32_t maximum_rows, std::uint64_t first_obligation,
    std::span<const std::size_t> clock_sources, temporal_input::Current clock,
    BuiltResidentTemporalArithmeticRequest* recycled) {
  const ResidentTemporalArithmeticRequest* held = kept.get();
  if (!held) return fail(ErrorCode::Internal, "resident temporal arithmetic request was moved away before its restamp");
  // An earlier restamp of `kept` that nothing else holds differs from `kept`
  // in its stamps alone, every one of which is written below: it is stamped
  // in place. Anything else starts from a copy of `kept`.
  std::shared_ptr<ResidentTemporalArithmeticRequest> request;
  std::shared_ptr<Constants> spare_constants;
  if (recycled && recycled->request_ && recycled->origin_.get() == held && recycled->request_.use_count() == 1) {
    request = std::const_pointer_cast<ResidentTemporalArithmeticRequest>(std::move(recycled->request_));
    if (recycled->constants_ && recycled->constants_ != kept.constants_ && recycled->constants_.use_count() == 1)
      spare_constants = std::const_pointer_cast<Constants>(std::move(recycled->constants_));
    *recycled = BuiltResidentTemporalArithmeticRequest(nullptr, nullptr, nullptr, nullptr);
  } else {
    request = std::make_shared<ResidentTemporalArithmeticRequest>(*held);
  }
  request->generation = std::move(generation);
  request->execution = execution;
  request->capacities.node_slots = node_slots;
  request->capacities.maximum_rows = maximum_rows;
  for (const std::size_t j : clock_sources) {
    auto* literal = j < request->sources.size() ? std::get_if<source::Literal>(&request->sources[j]) : nullptr;
    if (!literal || !std::holds_alternative<temporal_input::Current>(literal->invocation.input))
      return fail(ErrorCode::Internal, "resident temporal arithmetic clock source is not a clock constant");
    literal->invocation.input = clock;
  }
  // Numbered as `build` numbers them, with its errors.
  ObligationNumbers numbers(first_obligation);
  auto& m = request->manifest;
  if (m.rows_obligation) m.rows_obligation->id = QV_TRY(numbers.take());
  for (auto& o : m.scan_obligations) o.id = QV_TRY(numbers.take());
  if (m.cartesian_obligation) m.cartesian_obligation->id = QV_TRY(numbers.take());
  for (auto& o : m.source_obligations) o.id = QV_TRY(numbers.take());
  for (auto& o : m.instruction_obligations) o.id = QV_TRY(numbers.take());
  m.final_obligation.id = QV_TRY(numbers.take());
  // The rules a stamp can break, in `validate_program`'s order; the others
  // read only what `kept` already passed with (the identities now increase
  // from a non-zero first, as `build` numbers them).
  if (execution.high == 0 && execution.low == 0)
    return fail(admission("resident temporal arithmetic command has an invalid identity or empty program"));
  if (maximum_rows == 0)
    return fail(admission("resident temporal arithmetic capacities do not match the immutable program"));
  if (!std::holds_alternative<rows::Scans>(request->rows)) {
    const auto count = list_rows(*request);
    if (!count || *count > maximum_rows)
      return fail(admission("resident temporal arithmetic list rows do not fit the row capacity"));
  }
  for (const std::size_t j : clock_sources)
    QV_CHECK(validate_single_temporal_value_invocation(std::get<source::Literal>(request->sources[j]).invocation));
  request->fingerprint = temporal_arithmetic_request_fingerprint(*request);
  // The constants are `kept`'s but for the clock's, which read this stamp.
  std::shared_ptr<const Constants> constants = kept.constants_;
  if (constants && !clock_sources.empty()) {
    if (spare_constants && spare_constants->size() == constants->size()) {
      std::copy(constants->begin(), constants->end(), spare_constants->begin());
    } else {
      spare_constants = std::make_shared<Constants>(*constants);
    }
    bool evaluated = true;
    for (const std::size_t j : clock_sources) {
      auto value = kept.evaluate_(std::get<source::Literal>(request->sources[j]).invocation);
      if (!value) {
        evaluated = false;
        break;
      }
      (*spare_constants)[j] = std::move(*value);
    }
    constants = evaluated ? std::shared_ptr<const Constants>(std::move(spare_constants)) : nullptr;
  }
  return BuiltResidentTemporalArithmeticRequest(std::move(request), std::move(constants), kept.evaluate_,
                                                kept.request_);
}

namespace {

// The manifest's obligations in receipt order: rows, scans, the Cartesian
// product, sources, instructions, final. Counting and comparing walk them in
// place, as every run of a kept request does both.
template <class F>
void for_each_obligation(const ResidentTemporalArithmeticManifest& m, F&& f) {
  if (m.rows_obligation) f(*m.rows_obligation);
  for (const auto& o : m.scan_obligations) f(o);
  if (m.cartesian_obligation) f(*m.cartesian_obligation);
  for (const auto& o : m.source_obligations) f(o);
  for (const auto& o : m.instruction_obligations) f(o);
  f(m.final_obligation);
}

std::size_t obligation_count(const ResidentTemporalArithmeticManifest& m) noexcept {
  return (m.rows_obligation ? 1 : 0) + m.scan_obligations.size() + (m.cartesian_obligation ? 1 : 0) +
         m.source_obligations.size() + m.instruction_obligations.size() + 1;
}

}  // namespace

std::vector<ResidentExecutionObligation> ResidentTemporalArithmeticRequest::obligations() const {
  std::vector<ResidentExecutionObligation> out;
  out.reserve(obligation_count(manifest));
  for_each_obligation(manifest, [&](const ResidentExecutionObligation& o) { out.push_back(o); });
  return out;
}

types::Result<void> ResidentTemporalArithmeticRequest::validate() const {
  QV_CHECK(validate_program(*this));
  if (temporal_arithmetic_request_fingerprint(*this) != fingerprint)
    return fail(admission("resident temporal arithmetic fingerprint does not match its immutable command"));
  return {};
}

namespace {

types::Result<void> validate_program(const ResidentTemporalArithmeticRequest& r) {
  const auto& execution = r.execution;
  const auto& layers = r.layers;
  const auto& scans = r.scans;
  const auto& sources = r.sources;
  const auto& instructions = r.instructions;
  const auto& outputs = r.outputs;
  const auto& capacities = r.capacities;
  const auto& manifest = r.manifest;
  const auto obligations = [&] { return r.obligations(); };
  const auto inferred_instruction_type = inferred_temporal_arithmetic_instruction_type;
  if ((execution.high == 0 && execution.low == 0) || scans.size() > 2 || sources.empty() || instructions.empty() ||
      outputs.empty() || layers.bits == 0)
    return fail(admission("resident temporal arithmetic command has an invalid identity or empty program"));
  if (capacities.register_count != sources.size() + instructions.size() || capacities.output_count != outputs.size() ||
      capacities.maximum_rows == 0)
    return fail(admission("resident temporal arithmetic capacities do not match the immutable program"));
  for (const auto& scan : scans) {
    bool sorted = true;
    for (std::size_t i = 1; i < scan.labels.size(); ++i) sorted &= scan.labels[i - 1].value < scan.labels[i].value;
    if (scan.labels.empty() || scan.labels.size() > kMaxScanLabels || !sorted)
      return fail(admission("resident temporal arithmetic scan labels are empty, duplicate, or unsorted"));
  }
  const bool listed = !std::holds_alternative<rows::Scans>(r.rows);
  if (listed) {
    if (!scans.empty())
      return fail(admission("resident temporal arithmetic rows come from a list or from scans, not both"));
    const auto count = list_rows(r);
    if (!count || *count > capacities.maximum_rows)
      return fail(admission("resident temporal arithmetic list rows do not fit the row capacity"));
    if (const auto* list = std::get_if<rows::ParameterList>(&r.rows))
      for (const auto& item : list->items)
        if (!readable_item(item))
          return fail(admission("resident temporal arithmetic list item is not a scalar value"));
  }
  const auto& rows_o = manifest.rows_obligation;
  if (rows_o.has_value() != listed ||
      (rows_o && (rows_o->kind != Kind::Expression || rows_o->scope.kind != Scope::Kind::Expression ||
                  rows_o->scope.index != kRowsScope)))
    return fail(admission("resident temporal arithmetic rows obligation changed semantic scope"));
  if (manifest.scan_obligations.size() != scans.size() ||
      manifest.cartesian_obligation.has_value() != (scans.size() == 2) ||
      manifest.source_obligations.size() != sources.size() ||
      manifest.instruction_obligations.size() != instructions.size())
    return fail(admission("resident temporal arithmetic manifest is incomplete"));
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const Scope::Kind expected = scans.size() == 1 ? Scope::Kind::PatternScan
                                 : i == 0          ? Scope::Kind::PatternScanN
                                                   : Scope::Kind::PatternScanM;
    const auto& o = manifest.scan_obligations[i];
    if (o.kind != Kind::PatternScan || o.scope.kind != expected)
      return fail(admission("resident temporal arithmetic scan obligation changed semantic scope"));
  }
  const auto& c = manifest.cartesian_obligation;
  const auto& fin = manifest.final_obligation;
  if ((c && (c->kind != Kind::PatternCartesian || c->scope.kind != Scope::Kind::PatternCartesian)) ||
      fin.kind != Kind::Sort || fin.scope.kind != Scope::Kind::Expression || fin.scope.index != kFinalScope)
    return fail(admission("resident temporal arithmetic Cartesian/final obligation changed semantic scope"));
  {
    // `build` numbers the obligations in list order, so strictly increasing
    // identities from a non-zero first are the common case, checked in one
    // pass; any other list is sorted.
    bool increasing = true;
    std::uint64_t last = 0;
    const auto walk = [&](const ResidentExecutionObligation& o) {
      increasing = increasing && o.id > last;
      last = o.id;
    };
    for_each_obligation(manifest, walk);
    if (!increasing) {
      std::vector<std::uint64_t> ids;
      for (const auto& o : obligations()) ids.push_back(o.id);
      std::sort(ids.begin(), ids.end());
      if ((!ids.empty() && ids.front() == 0) || std::adjacent_find(ids.begin(), ids.end()) != ids.end())
        return fail(admission("resident temporal arithmetic obligation IDs are zero or duplicated"));
    }
  }
  std::vector<VT> types;
  types.reserve(sources.size() + instructions.size());
  for (std::size_t j = 0; j < sources.size(); ++j) {
    const auto& o = manifest.source_obligations[j];
    if (o.kind != Kind::Expression)
      return fail(admission("resident temporal arithmetic source obligation is misaligned"));
    if (j >= 65536) return fail(admission("resident temporal arithmetic source index exceeds u16"));
    if (o.scope.kind != Scope::Kind::Expression || o.scope.index != j)
      return fail(admission("resident temporal arithmetic source obligation is misaligned"));
    if (const auto* p = std::get_if<source::DurationProperty>(&sources[j])) {
      if (p->scan >= scans.size())
        return fail(admission("resident temporal arithmetic property source names an unknown scan"));
      types.push_back(VT::Duration);
    } else if (const auto* t = std::get_if<source::TemporalProperty>(&sources[j])) {
      if (t->scan >= scans.size())
        return fail(admission("resident temporal arithmetic property source names an unknown scan"));
      if (!temporal(t->type) && !number(t->type) && t->type != fn::Text)
        return fail(admission("resident temporal arithmetic property source has no temporal type"));
      types.push_back(t->type);
    } else if (const auto* item = std::get_if<source::RowItem>(&sources[j])) {
      const bool fits =
          std::holds_alternative<rows::Range>(r.rows) ? item->type == VT::Integer
          : std::holds_alternative<rows::ParameterList>(r.rows)
              ? item->type == VT::Duration || temporal(item->type) || number(item->type) || item->type == fn::Text
              : false;
      if (!fits) return fail(admission("resident temporal arithmetic item source does not fit the rows' items"));
      types.push_back(item->type);
    } else {
      const auto& literal = std::get<source::Literal>(sources[j]);
      QV_CHECK(validate_single_temporal_value_invocation(literal.invocation));
      types.push_back(static_cast<VT>(static_cast<std::uint8_t>(literal.invocation.function) + 1));
    }
  }
  const std::size_t s = sources.size();
  for (std::size_t k = 0; k < instructions.size(); ++k) {
    const auto& o = manifest.instruction_obligations[k];
    if (o.kind != Kind::Expression)
      return fail(admission("resident temporal arithmetic instruction obligation is misaligned"));
    if (s + k >= 65536) return fail(admission("resident temporal arithmetic instruction index exceeds u16"));
    if (o.scope.kind != Scope::Kind::Expression || o.scope.index != static_cast<std::uint16_t>(s + k))
      return fail(admission("resident temporal arithmetic instruction obligation is misaligned"));
    const auto& instruction = instructions[k];
    for (const auto* side : {&instruction.left, &instruction.right}) {
      if (const auto* r = std::get_if<operand::Register>(side); r && r->index >= s + k)
        return fail(admission("resident temporal arithmetic reads a non-prior register"));
    }
    if (instruction.operation < Op::Add || static_cast<std::uint8_t>(instruction.operation) > fn::kLastOperation)
      return fail(admission("resident temporal arithmetic instruction has an unknown operation"));
    const VT inferred =
        inferred_instruction_type(instruction.operation, instruction.right, operand_type(instruction.left, types),
                                  operand_type(instruction.right, types));
    if (inferred != instruction.output_type)
      return fail(admission("resident temporal arithmetic instruction output type was forged"));
    if (instruction.operation == fn::Construct && inferred != VT::Invalid) {
      // The entries are the `count` instructions just before this one, each
      // an entry of its own key.
      const std::size_t first = std::get<operand::Register>(instruction.left).index;
      const auto count = static_cast<std::size_t>(std::get<operand::Integer>(instruction.right).value % 32);
      std::uint32_t keys = 0;
      bool run = first >= s && first + count == s + k;
      for (std::size_t e = first; run && e < s + k; ++e) {
        const auto& entry = instructions[e - s];
        // An entry's type was inferred above: its key is a code of 1 to 30.
        run = entry.operation == fn::Entry && entry.output_type == fn::EntryValue;
        if (!run) break;
        const auto bit = std::uint32_t{1} << std::get<operand::Integer>(entry.right).value;
        run = (keys & bit) == 0;
        keys |= bit;
      }
      if (!run) return fail(admission("resident temporal arithmetic map constructor does not read its own entries"));
    }
    types.push_back(instruction.output_type);
  }
  for (const auto& out : outputs) {
    if (out.register_ < s || out.register_ >= s + instructions.size() || out.value_type != types[out.register_])
      return fail(admission("resident temporal arithmetic output does not name a typed arithmetic register"));
  }
  return {};
}

}  // namespace

types::Result<std::uint64_t> ResidentTemporalArithmeticRequest::scratch_bytes() const {
  QV_CHECK(validate());
  return validated_scratch_bytes();
}

types::Result<std::uint64_t> ResidentTemporalArithmeticRequest::validated_scratch_bytes() const {
  const std::uint64_t obligations = obligation_count(manifest);
  std::uint64_t width = 0, scan_bytes = 0, per_row = 0, rows = 0, ledger = 0, total = 0;
  const bool ok = mul(std::uint64_t{capacities.output_count} + capacities.register_count, 40, width) &&
                  mul(scans.size(), 4, scan_bytes) && add(width, scan_bytes, per_row) &&
                  mul(capacities.maximum_rows, per_row, rows) && mul(obligations, 56, ledger) &&
                  add(rows, ledger, total);
  if (!ok) return fail(ErrorCode::ResultBudgetExceeded, "resident temporal arithmetic scratch accounting overflow");
  return total;
}

ResidentTemporalArithmeticFingerprint temporal_arithmetic_request_fingerprint(
    const ResidentTemporalArithmeticRequest& r) {
  static const types::Blake3 keyed = types::Blake3::derived_key("quorvanta.temporal-arithmetic-request.v1");
  Feed f(keyed);
  f.generation(r.generation);
  f.execution(r.execution);
  f.u8(r.layers.bits);
  f.u64(r.scans.size());
  for (const auto& scan : r.scans) {
    f.u64(scan.labels.size());
    for (const auto& l : scan.labels) f.u64(l.value);
  }
  f.u8(static_cast<std::uint8_t>(r.rows.index()));
  if (const auto* range = std::get_if<rows::Range>(&r.rows)) {
    f.i64(range->range.start);
    f.i64(range->range.end);
    f.i64(range->range.step);
    for (const bool integer : range->range.integer_operands) f.u8(integer ? 1 : 0);
    f.u64(range->range.max_values);
  } else if (const auto* list = std::get_if<rows::ParameterList>(&r.rows)) {
    f.text(list->parameter);
    f.u64(list->items.size());
    // An item no row may read feeds its tag alone: validation refuses it.
    for (const auto& item : list->items) {
      if (readable_item(item)) {
        feed_item(f, *item.as_scalar());
      } else {
        f.u8(0xFF);
      }
    }
  }
  f.u64(r.sources.size());
  for (const auto& s : r.sources) {
    f.u8(static_cast<std::uint8_t>(s.index()));
    if (const auto* p = std::get_if<source::DurationProperty>(&s)) {
      f.u16(p->scan);
      f.u8(p->property ? 1 : 0);
      if (p->property) f.u64(p->property->value);
    } else if (const auto* t = std::get_if<source::TemporalProperty>(&s)) {
      f.u16(t->scan);
      f.u64(t->property.value);
      f.u8(static_cast<std::uint8_t>(t->type));
    } else if (const auto* item = std::get_if<source::RowItem>(&s)) {
      f.u8(static_cast<std::uint8_t>(item->type));
    } else {
      resident_hash_temporal_value_invocations(f.hasher(), {&std::get<source::Literal>(s).invocation, 1});
    }
  }
  f.u64(r.instructions.size());
  for (const auto& i : r.instructions) {
    f.u8(static_cast<std::uint8_t>(i.operation));
    feed_operand(f, i.left);
    feed_operand(f, i.right);
    f.u8(static_cast<std::uint8_t>(i.output_type));
  }
  f.u64(r.outputs.size());
  for (const auto& o : r.outputs) {
    f.u16(o.register_);
    f.u8(static_cast<std::uint8_t>(o.value_type));
  }
  f.u32(r.capacities.node_slots);
  f.u32(r.capacities.maximum_rows);
  f.u16(r.capacities.register_count);
  f.u16(r.capacities.output_count);
  const auto& m = r.manifest;
  f.u8(m.rows_obligation ? 1 : 0);
  if (m.rows_obligation) f.obligation(*m.rows_obligation);
  f.u64(m.scan_obligations.size());
  for (const auto& o : m.scan_obligations) f.obligation(o);
  f.u8(m.cartesian_obligation ? 1 : 0);
  if (m.cartesian_obligation) f.obligation(*m.cartesian_obligation);
  f.u64(m.source_obligations.size());
  for (const auto& o : m.source_obligations) f.obligation(o);
  f.u64(m.instruction_obligations.size());
  for (const auto& o : m.instruction_obligations) f.obligation(o);
  f.obligation(m.final_obligation);
  return f.digest();  // the stored fingerprint itself is never fed
}

ResidentTemporalArithmeticFingerprint temporal_arithmetic_completion_fingerprint(
    const ResidentTemporalArithmeticResult& r) {
  static const types::Blake3 keyed = types::Blake3::derived_key("quorvanta.temporal-arithmetic-completion.v1");
  Feed f(keyed);
  f.generation(r.generation);
  f.execution(r.execution);
  f.bytes(r.request_fingerprint);
  f.u8(static_cast<std::uint8_t>(r.completion));
  f.u8(static_cast<std::uint8_t>(r.status.kind));
  if (r.status.kind != ResidentTemporalArithmeticStatus::Kind::Success) f.obligation(r.status.obligation);
  f.u64(r.relation_rows);
  f.u64(r.columns.size());
  for (const auto& c : r.columns) {
    f.u8(static_cast<std::uint8_t>(c.value_type));
    f.u64(c.values.size());
    for (const auto& v : c.values) feed_value(f, v);
    f.u64(c.validity.size());
    f.bytes(c.validity);
  }
  f.u64(r.receipts.size());
  for (const auto& receipt : r.receipts) {
    f.execution(receipt.execution);
    f.obligation(receipt.obligation);
    f.u64(receipt.input_cardinality);
    f.u64(receipt.output_cardinality);
    f.u8(static_cast<std::uint8_t>(receipt.completion));
  }
  return f.digest();
}

types::Result<ResidentTemporalArithmeticResult> ResidentTemporalArithmeticResult::completed(
    const ResidentTemporalArithmeticRequest& request, ResidentDeviceCompletion completion,
    ResidentTemporalArithmeticStatus status, std::uint64_t relation_rows,
    std::vector<ResidentTemporalArithmeticColumn> columns, std::vector<ResidentExecutionReceipt> receipts) {
  ResidentTemporalArithmeticResult r{
      request.generation, request.execution,  request.fingerprint, {}, completion, status,
      relation_rows,      std::move(columns), std::move(receipts)};
  r.completion_fingerprint = temporal_arithmetic_completion_fingerprint(r);
  return r;
}

bool temporal_arithmetic_value_matches_type(const ResidentTemporalValue& v, VT type) noexcept {
  switch (type) {
    case VT::Date: return std::holds_alternative<DateValue>(v);
    case VT::LocalTime: return std::holds_alternative<LocalTimeValue>(v);
    case VT::Time: return std::holds_alternative<ZonedTimeValue>(v);
    case VT::LocalDateTime: return std::holds_alternative<LocalDateTimeValue>(v);
    case VT::DateTime:
      return std::holds_alternative<temporal_value::FixedOffsetDateTime>(v) ||
             std::holds_alternative<temporal_value::NamedDateTime>(v);
    case VT::Duration: return std::holds_alternative<DurationValue>(v);
    case VT::Integer: return std::holds_alternative<temporal_value::Integer>(v);
    case VT::Invalid:
    case VT::Float: return false;
  }
  return false;
}

types::Result<ValidatedResidentTemporalArithmeticResult> validate_temporal_arithmetic_for_publication(
    ResidentTemporalArithmeticResult r, const ResidentTemporalArithmeticRequest& request, std::uint8_t backend_kind) {
  QV_CHECK(request.validate());
  return validate_temporal_arithmetic_result_of_validated_request(std::move(r), request, backend_kind);
}

types::Result<ValidatedResidentTemporalArithmeticResult> validate_temporal_arithmetic_result_of_validated_request(
    ResidentTemporalArithmeticResult r, const ResidentTemporalArithmeticRequest& request, std::uint8_t backend_kind) {
  if (backend_kind > 1)
    return fail(admission("selected backend has no validated temporal arithmetic completion status"));
  const auto expected = backend_kind == 0 ? ResidentDeviceCompletion::CpuReference : ResidentDeviceCompletion::Metal;
  if (!(r.generation == request.generation) || r.execution != request.execution ||
      r.request_fingerprint != request.fingerprint || r.completion != expected ||
      temporal_arithmetic_completion_fingerprint(r) != r.completion_fingerprint)
    return fail(
        corrupt("resident temporal arithmetic completion has invalid generation, backend, or fingerprint provenance"));
  if (r.relation_rows > request.capacities.maximum_rows)
    return fail(corrupt("resident temporal arithmetic completion exceeded its row capacity"));
  bool receipts_in_order = r.receipts.size() == obligation_count(request.manifest);
  std::size_t next = 0;
  for_each_obligation(request.manifest, [&](const ResidentExecutionObligation& o) {
    if (!receipts_in_order) return;
    const auto& receipt = r.receipts[next++];
    receipts_in_order = receipt.execution == r.execution && receipt.obligation == o && receipt.completion == expected;
  });
  if (!receipts_in_order)
    return fail(corrupt("resident temporal arithmetic completion omitted, reordered, or forged a receipt"));
  const std::size_t listed = request.manifest.rows_obligation ? 1 : 0;
  if (listed) {
    const auto count = list_rows(request);
    const auto& receipt = r.receipts[0];
    if (!count || r.relation_rows != *count || receipt.input_cardinality != *count ||
        receipt.output_cardinality != *count)
      return fail(corrupt("resident temporal arithmetic relation cardinality is inconsistent with its source"));
  }
  const std::size_t scans = request.scans.size();
  for (std::size_t i = listed; i < listed + scans; ++i) {
    const auto& receipt = r.receipts[i];
    if (receipt.input_cardinality != request.capacities.node_slots ||
        receipt.output_cardinality > receipt.input_cardinality)
      return fail(corrupt("resident temporal arithmetic scan receipt has impossible cardinality"));
  }
  std::size_t at = listed + scans;
  if (!listed && scans == 0 && r.relation_rows != 1)
    return fail(corrupt("resident temporal arithmetic relation cardinality is inconsistent with its source"));
  if (scans == 1 && r.relation_rows != r.receipts[0].output_cardinality)
    return fail(corrupt("resident temporal arithmetic relation cardinality is inconsistent with its source"));
  if (scans == 2) {
    const std::uint64_t a = r.receipts[0].output_cardinality, b = r.receipts[1].output_cardinality;
    std::uint64_t product = 0, sum = 0;
    if (!mul(a, b, product)) return fail(corrupt("resident temporal arithmetic Cartesian receipt overflowed"));
    if (!add(a, b, sum)) sum = UINT64_MAX;
    const auto& cartesian = r.receipts[at++];
    if (r.relation_rows != product || cartesian.input_cardinality != sum || cartesian.output_cardinality != product)
      return fail(corrupt("resident temporal arithmetic Cartesian receipt is inconsistent"));
  }
  const auto row_bound = [&](const ResidentExecutionReceipt& receipt) {
    return receipt.input_cardinality == r.relation_rows && receipt.output_cardinality <= r.relation_rows;
  };
  for (std::size_t j = 0; j < request.sources.size(); ++j)
    if (!row_bound(r.receipts[at++]))
      return fail(corrupt("resident temporal arithmetic source receipt has impossible cardinality"));
  for (std::size_t k = 0; k < request.instructions.size(); ++k)
    if (!row_bound(r.receipts[at++]))
      return fail(corrupt("resident temporal arithmetic instruction receipt has impossible cardinality"));
  const bool success = r.status.kind == ResidentTemporalArithmeticStatus::Kind::Success;
  const auto& final_receipt = r.receipts[at];
  if (final_receipt.input_cardinality != r.relation_rows ||
      final_receipt.output_cardinality != (success ? r.relation_rows : 0))
    return fail(corrupt("resident temporal arithmetic final receipt does not match completion status"));
  if (!success) {
    bool semantic = false;
    for (const auto& o : request.manifest.source_obligations) semantic |= same_obligation(o, r.status.obligation);
    for (const auto& o : request.manifest.instruction_obligations) semantic |= same_obligation(o, r.status.obligation);
    if (!semantic) return fail(corrupt("resident temporal arithmetic error names a non-semantic obligation"));
    if (!r.columns.empty()) return fail(corrupt("failed temporal arithmetic completion published result columns"));
  } else {
    if (r.columns.size() != request.outputs.size())
      return fail(corrupt("resident temporal arithmetic completion returned the wrong output width"));
    for (std::size_t k = 0; k < r.columns.size(); ++k) {
      const auto& column = r.columns[k];
      if (column.value_type == VT::Invalid || column.value_type != request.outputs[k].value_type ||
          column.values.size() != r.relation_rows || column.validity.size() != r.relation_rows)
        return fail(corrupt("resident temporal arithmetic output column has invalid type or shape"));
      for (std::size_t i = 0; i < column.values.size(); ++i) {
        const std::uint8_t valid = column.validity[i];
        const bool forged =
            valid > 1 || (valid == 1 && !temporal_arithmetic_value_matches_type(column.values[i], column.value_type)) ||
            (valid == 0 && !std::holds_alternative<temporal_value::Null>(column.values[i]));
        if (forged) return fail(corrupt("resident temporal arithmetic output column contains a forged cell"));
      }
    }
  }
  return ValidatedResidentTemporalArithmeticResult{r.status, std::move(r.columns), std::move(r.receipts),
                                                   r.relation_rows};
}

}  // namespace qv::execution
