// The temporal value compiler: projections over temporal constructors
// become one straight-line register program. Shapes it does not know, and
// those whose answer could differ from the host's, give no plan.

#include <set>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/temporal_value_compile.h"
#include "execution/backend/resident_temporal_maps.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentTemporalDurationMode;
using execution::ResidentTemporalDurationProperty;
using execution::ResidentTemporalValueFunction;
using execution::ResidentTemporalValueInvocation;
using types::ErrorCode;
using Family = ResidentTemporalValueFunction;
using Register = std::optional<std::uint16_t>;
namespace in = execution::temporal_input;

constexpr std::size_t kMaxInvocations = 65536;
// The lowering recurses over the expression; deeper trees are the host's.
constexpr std::size_t kMaxLoweringDepth = 128;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool pass_through(const PhysicalOperator& o) { return o.kind() == PhysicalOperatorKind::CardinalityCheckpoint; }

const expr::Function* plain_call(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  return f && !f->distinct ? f : nullptr;
}

bool named(const expr::Function& f, std::string_view first) {
  return f.name.size() == 1 && types::ascii_iequals(f.name[0], first);
}
bool named(const expr::Function& f, std::string_view first, std::string_view second) {
  return f.name.size() == 2 && types::ascii_iequals(f.name[0], first) && types::ascii_iequals(f.name[1], second);
}

// The five constructors with a clock (not duration).
std::optional<Family> clock_constructor(std::string_view name) {
  auto family = temporal_constructor_function(name);
  if (family == Family::Duration) return std::nullopt;
  return family;
}

std::optional<ResidentTemporalDurationProperty> duration_component(std::string_view key) {
  if (types::ascii_iequals(key, "months")) return ResidentTemporalDurationProperty::Months;
  if (types::ascii_iequals(key, "days")) return ResidentTemporalDurationProperty::Days;
  if (types::ascii_iequals(key, "seconds")) return ResidentTemporalDurationProperty::Seconds;
  if (types::ascii_iequals(key, "nanosecondsOfSecond")) return ResidentTemporalDurationProperty::NanosecondsOfSecond;
  return std::nullopt;
}

std::optional<ResidentTemporalDurationMode> duration_mode(const expr::Function& f) {
  if (f.name.size() != 2 || !types::ascii_iequals(f.name[0], "duration")) return std::nullopt;
  const std::string_view second = f.name[1];
  if (types::ascii_iequals(second, "between")) return ResidentTemporalDurationMode::Between;
  if (types::ascii_iequals(second, "inMonths")) return ResidentTemporalDurationMode::InMonths;
  if (types::ascii_iequals(second, "inDays")) return ResidentTemporalDurationMode::InDays;
  if (types::ascii_iequals(second, "inSeconds")) return ResidentTemporalDurationMode::InSeconds;
  return std::nullopt;
}

class Lowerer {
 public:
  explicit Lowerer(TemporalLowering& l) : l_(l) {}

  types::Result<Register> lower(const Expression& e, std::size_t depth) {
    if (depth > kMaxLoweringDepth) return Register();
    if (const auto* v = e.get<expr::Variable>()) {
      auto it = l_.scope.find(v->name);
      return it == l_.scope.end() ? Register() : Register(it->second);
    }
    if (const auto* p = e.get<expr::Property>()) {
      auto component = duration_component(p->key);
      if (component && p->base) {
        const Register source = QV_TRY(lower(*p->base, depth + 1));
        if (!source) return Register();
        return push(Family::Duration, in::DurationProperty{*source, *component});
      }
    }
    if (const auto* b = e.get<expr::Binary>()) {
      if (auto op = compare_op_of(b->operation); op && b->left && b->right) return compare(*op, *b, depth);
    }
    if (const auto* f = plain_call(e)) {
      if (named(*f, "toString") && f->arguments.size() == 1) return to_string(f->arguments[0], depth);
      if (f->name.size() == 1 && f->arguments.empty()) {
        if (auto family = clock_constructor(f->name[0])) return push(*family, l_.instant.get());
      }
      if (f->name.size() == 1 && f->arguments.size() == 1) {
        const auto* inner = plain_call(f->arguments[0]);
        auto family = temporal_constructor_function(f->name[0]);
        if (family && inner && named(*inner, "toString") && inner->arguments.size() == 1) {
          const Register text = QV_TRY(lower(f->arguments[0], depth + 1));
          if (!text) return Register();
          const auto kind = QV_TRY(temporal_value_register_kind(l_.invocations, *text));
          if (!std::holds_alternative<execution::temporal_kind::String>(kind)) return Register();
          return push(*family, in::Register{*text});
        }
      }
      // date.realtime(null) and its kin are not compiled: the host has no
      // such functions, so a resident answer would be one it never gives.
      if (auto mode = duration_mode(*f)) {
        if (f->arguments.size() != 2) return Register();
        const Register left = QV_TRY(duration_operand(f->arguments[0], depth + 1));
        if (!left) return Register();
        const Register right = QV_TRY(duration_operand(f->arguments[1], depth + 1));
        if (!right) return Register();
        return push(Family::Duration, in::DurationBetween{*mode, *left, *right});
      }
    }
    auto invocation = temporal_value_invocation(e, l_.parameters, l_.scope, &l_.substituted);
    if (!invocation) return Register();
    return Register(QV_TRY(append_temporal_value_invocation(l_.invocations, std::move(*invocation))));
  }

 private:
  types::Result<Register> push(Family family, execution::ResidentTemporalValueInput input) {
    return Register(QV_TRY(
        append_temporal_value_invocation(l_.invocations, ResidentTemporalValueInvocation{family, std::move(input)})));
  }

  types::Result<Register> compare(execution::CompareOp op, const expr::Binary& b, std::size_t depth) {
    const Register left = QV_TRY(lower(*b.left, depth + 1));
    if (!left) return Register();
    const Register right = QV_TRY(lower(*b.right, depth + 1));
    if (!right) return Register();
    if (*left >= l_.invocations.size())
      return types::fail(ErrorCode::Internal, "resident temporal comparison left register disappeared");
    if (*right >= l_.invocations.size())
      return types::fail(ErrorCode::Internal, "resident temporal comparison right register disappeared");
    for (const std::uint16_t r : {*left, *right}) {
      const auto& input = l_.invocations[r].input;
      if (std::holds_alternative<in::DurationProperty>(input) || std::holds_alternative<in::Comparison>(input))
        return Register();
    }
    return push(l_.invocations[*left].function, in::Comparison{op, *left, *right});
  }

  types::Result<Register> to_string(const Expression& argument, std::size_t depth) {
    const Register source = QV_TRY(lower(argument, depth + 1));
    if (!source) return Register();
    const auto kind = QV_TRY(temporal_value_register_kind(l_.invocations, *source));
    const auto* temporal = std::get_if<execution::temporal_kind::Temporal>(&kind);
    if (!temporal) return Register();
    return push(temporal->family, in::ToString{*source});
  }

  // An operand of duration.between and its kin. The host reads only
  // temporal values (and null) there, so a bare string or map, which the
  // program would read as a date, gives no plan: only null stands alone.
  types::Result<Register> duration_operand(const Expression& e, std::size_t depth) {
    const Register r = QV_TRY(lower(e, depth));
    if (r) return r;
    if (!std::holds_alternative<in::Null>(temporal_value_input(e, l_.parameters))) return Register();
    return push(Family::Date, in::Null{});
  }

  TemporalLowering& l_;
};

}  // namespace

in::Current TemporalInstant::get() {
  if (!current) {
    std::int64_t seconds = statement_clock / kNanosPerSecond;
    std::int64_t nanos = statement_clock % kNanosPerSecond;
    if (nanos < 0) {
      seconds -= 1;
      nanos += kNanosPerSecond;
    }
    current = in::Current{seconds, static_cast<std::uint32_t>(nanos)};
  }
  return *current;
}

types::Result<std::uint16_t> append_temporal_value_invocation(std::vector<ResidentTemporalValueInvocation>& invocations,
                                                              ResidentTemporalValueInvocation invocation) {
  if (invocations.size() >= kMaxInvocations)
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident temporal value program exceeds u16 register addressing");
  invocations.push_back(std::move(invocation));
  return static_cast<std::uint16_t>(invocations.size() - 1);
}

types::Result<execution::ResidentTemporalRegisterKind> temporal_value_register_kind(
    const std::vector<ResidentTemporalValueInvocation>& invocations, std::uint16_t r) {
  if (r >= invocations.size()) return types::fail(ErrorCode::Internal, "resident temporal register kind disappeared");
  execution::ResidentTemporalValueProgramRequest probe;
  probe.invocations.assign(invocations.begin(), invocations.begin() + r + 1);
  probe.output_registers = {r};
  auto kinds = QV_TRY(execution::output_kinds(probe));
  if (kinds.empty()) return types::fail(ErrorCode::Internal, "resident temporal register kind disappeared");
  return kinds.front();
}

std::optional<ResidentTemporalValueInvocation> temporal_value_invocation(const Expression& e,
                                                                         const Parameters& parameters,
                                                                         const TemporalScope& scope,
                                                                         bool* substituted) {
  const auto* f = plain_call(e);
  if (!f) return std::nullopt;
  if (f->name.size() == 1 && f->arguments.size() == 1) {
    if (auto family = temporal_constructor_function(f->name[0]))
      return ResidentTemporalValueInvocation{
          *family, temporal_value_input_with_registers(f->arguments[0], parameters, scope, substituted)};
  }
  if (f->name.size() == 2 && types::ascii_iequals(f->name[1], "truncate") &&
      (f->arguments.size() == 2 || f->arguments.size() == 3)) {
    if (auto family = clock_constructor(f->name[0])) {
      TemporalBytes bytes;
      if (!encode_temporal_truncate(bytes, f->arguments, parameters)) {
        if (substituted) *substituted = true;
        bytes = kTemporalFailedTruncatePacket;
      }
      return ResidentTemporalValueInvocation{*family, in::Truncate{std::move(bytes)}};
    }
  }
  const bool seconds = named(*f, "datetime", "fromepoch") && f->arguments.size() == 2;
  const bool millis = named(*f, "datetime", "fromepochmillis") && f->arguments.size() == 1;
  if (seconds || millis) {
    TemporalBytes bytes;
    if (!encode_temporal_datetime_epoch_map(bytes, f->arguments, parameters, millis)) {
      if (substituted) *substituted = true;
      bytes = kTemporalEmptyMapPacket;
    }
    return ResidentTemporalValueInvocation{Family::DateTime, in::Map{std::move(bytes)}};
  }
  return std::nullopt;
}

types::Result<std::optional<std::uint16_t>> compile_temporal_value_expression(const Expression& e,
                                                                              TemporalLowering& lowering) {
  Lowerer lowerer(lowering);
  return lowerer.lower(e, 0);
}

types::Result<std::optional<CompiledResidentTemporalValuePlan>> compile_temporal_values(const PhysicalPlan& plan,
                                                                                        const Parameters& parameters,
                                                                                        std::int64_t statement_clock) {
  using Absent = std::optional<CompiledResidentTemporalValuePlan>;
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return Absent();
  std::optional<std::size_t> final_projection;
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    if (plan.operators[i].kind() == PhysicalOperatorKind::Project) final_projection = i;
  }
  if (!final_projection) return Absent();
  CompiledResidentTemporalValuePlan out;
  TemporalScope scope;
  TemporalInstant instant{statement_clock, std::nullopt};
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    const PhysicalOperator& o = plan.operators[i];
    if (pass_through(o) || o.kind() == PhysicalOperatorKind::Finish) continue;
    const auto* project = o.get<op::Project>();
    if (!project) return Absent();
    const Projection& projection = project->projection;
    if (projection.distinct || project->extends_scope || projection.items.empty()) return Absent();
    TemporalScope next;
    std::vector<std::uint16_t> registers;
    for (const auto& item : projection.items) {
      if (item.expression.kind() == ExpressionKind::Star) return Absent();
      std::string name = item.column_name();
      if (next.contains(name)) return Absent();
      TemporalLowering lowering{parameters, scope, instant, out.request.invocations};
      const auto r = QV_TRY(compile_temporal_value_expression(item.expression, lowering));
      // Substitute bytes stand for an argument the host reads as it is: the
      // program's answer to them would not be the host's.
      if (!r || lowering.substituted) return Absent();
      next.emplace(name, *r);
      registers.push_back(*r);
      if (i == *final_projection) out.columns.push_back(std::move(name));
    }
    scope = std::move(next);
    if (i == *final_projection) out.request.output_registers = std::move(registers);
  }
  QV_CHECK(execution::validate(out.request));
  // A map the programs read otherwise than the host would answer otherwise.
  for (const auto& invocation : out.request.invocations) {
    const auto* m = std::get_if<in::Map>(&invocation.input);
    if (m && !execution::resident_temporal_map_reads_as_host(invocation.function, m->bytes))
      return types::fail(ErrorCode::GpuAdmissionFailure, "the host reads this temporal constructor map otherwise");
  }
  return Absent(std::move(out));
}

}  // namespace qv::cypher::resident
