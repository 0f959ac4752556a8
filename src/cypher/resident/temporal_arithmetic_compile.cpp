// The temporal arithmetic compiler and its place in the dispatcher. Shapes it
// does not know give no plan; so does every answer that could differ from
// the host's.

#include "cypher/resident/decline.h"
#include "cypher/resident/temporal_arithmetic_compile.h"

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <mutex>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/temporal_value_compile.h"
#include "cypher/syntax/builtin.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/resident_temporal_arithmetic_functions.h"
#include "execution/backend/resident_temporal_arithmetic_publication.h"
#include "execution/row/render.h"
#include "execution/temporal/constructors.h"
#include "graph/catalog/name_catalog.h"
#include "types/ascii.h"
#include "types/mutex.h"

namespace qv::cypher::resident {
namespace {

namespace x = execution;
namespace operand = x::temporal_arithmetic_operand;
namespace source = x::temporal_arithmetic_source;
namespace fn = x::temporal_arithmetic_function;
namespace rows = x::temporal_arithmetic_rows;
using types::ErrorCode;
using types::fail;
using VT = x::ResidentTemporalArithmeticValueType;
using Op = x::ResidentTemporalArithmeticOperation;
using Operand = x::ResidentTemporalArithmeticOperand;
using Attempt = types::Result<std::optional<ResidentReadOutput>>;
using Compiled = types::Result<std::optional<CompiledResidentTemporalArithmeticPlan>>;

constexpr std::size_t kMaxRegisters = 65536;
// The lowering recurses over the expression; deeper trees are the host's.
constexpr std::size_t kMaxDepth = 128;

// A property's node column kind, as the lowering read it.
using PropertyKind = std::pair<types::PropertyId, std::optional<graph::ColumnKind>>;

// The register type of a node column of one temporal kind other than a
// duration (whose rows the duration source reads, checking each), of texts
// (which only a conversion or a map entry reads: the host's parse, a zone)
// or of numbers; none for the others.
std::optional<VT> temporal_type_of(graph::ColumnKind kind) {
  switch (kind) {
    case graph::ColumnKind::String: return fn::Text;
    case graph::ColumnKind::Integer: return VT::Integer;
    case graph::ColumnKind::Float: return VT::Float;
    case graph::ColumnKind::Date: return VT::Date;
    case graph::ColumnKind::LocalTime: return VT::LocalTime;
    case graph::ColumnKind::ZonedTime: return VT::Time;
    case graph::ColumnKind::LocalDateTime: return VT::LocalDateTime;
    case graph::ColumnKind::ZonedDateTime: return VT::DateTime;
    default: return std::nullopt;
  }
}

// A bound name: a node of a scan, or a value register.
struct Symbol {
  bool entity = false;
  std::uint16_t index = 0;  // the scan, or the register
};
using Symbols = std::map<std::string, Symbol, std::less<>>;

std::optional<Op> operation_of(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Add: return Op::Add;
    case BinaryOperator::Subtract: return Op::Subtract;
    case BinaryOperator::Multiply: return Op::Multiply;
    case BinaryOperator::Divide: return Op::Divide;
    default: return std::nullopt;
  }
}

// Whether the expression calls a function a program may answer per row.
bool row_function_name(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->name.empty() || f->name.size() > 2) return false;
  if (f->name.size() == 1 || types::ascii_iequals(f->name[1], "truncate"))
    return temporal_constructor_function(f->name[0]).has_value();
  return types::ascii_iequals(f->name[0], "duration");
}

// Whether the expression reads a name of the scope (so it is a per-row value,
// never a constant).
bool reads_scope(const Expression& e, const Symbols& symbols) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* at = stack.back();
    stack.pop_back();
    if (const auto* v = at->get<expr::Variable>(); v && symbols.contains(v->name)) return true;
    append_children(*at, stack);
  }
  return false;
}

// The register type of list items of one value kind; none for a kind no
// register holds.
std::optional<VT> item_type_of(types::ValueKind kind) {
  switch (kind) {
    case types::ValueKind::String: return fn::Text;
    case types::ValueKind::Integer: return VT::Integer;
    case types::ValueKind::Float: return VT::Float;
    case types::ValueKind::Date: return VT::Date;
    case types::ValueKind::LocalTime: return VT::LocalTime;
    case types::ValueKind::ZonedTime: return VT::Time;
    case types::ValueKind::LocalDateTime: return VT::LocalDateTime;
    case types::ValueKind::ZonedDateTime: return VT::DateTime;
    case types::ValueKind::Duration: return VT::Duration;
    default: return std::nullopt;
  }
}

// The items of a list parameter (none for a null one); none for another
// value or a missing parameter, which the host answers.
std::optional<std::span<const x::ResultValue>> parameter_items(const Parameters& parameters, std::string_view name) {
  const auto it = parameters.find(std::string(name));
  if (it == parameters.end()) return std::nullopt;
  if (const auto* list = it->second.as_list()) return std::span<const x::ResultValue>(*list);
  if (it->second.is_null()) return std::span<const x::ResultValue>();
  return std::nullopt;
}

// The rows of `UNWIND range(a, b[, c])` or `UNWIND $xs` and the type of
// their item: a range of integer constants within the row budget, or a list
// parameter whose non-null items are scalars of one register type (a list
// of nulls alone has no type). None for anything else: the host answers it,
// its errors included (a zero step, a range past the budget).
std::optional<std::pair<x::ResidentTemporalArithmeticRows, VT>> list_rows_of(const Expression& e,
                                                                             const Parameters& parameters,
                                                                             std::uint64_t row_budget) {
  using Out = std::optional<std::pair<x::ResidentTemporalArithmeticRows, VT>>;
  if (const auto* f = e.get<expr::Function>()) {
    const auto builtin = f->builtin != BuiltinFunction::Unresolved ? f->builtin : resolve_builtin(f->name);
    if (f->distinct || builtin != BuiltinFunction::Range || (f->arguments.size() != 2 && f->arguments.size() != 3))
      return Out();
    x::ResidentRangeProgramRequest range;
    std::int64_t* operands[] = {&range.start, &range.end, &range.step};
    for (std::size_t k = 0; k < f->arguments.size(); ++k) {
      const auto v = signed_integer_constant(f->arguments[k], parameters);
      if (!v) return Out();
      *operands[k] = *v;
    }
    range.max_values = std::min<std::uint64_t>(row_budget, UINT32_MAX);
    if (!range.value_count()) return Out();
    return Out({rows::Range{range}, VT::Integer});
  }
  const auto* p = e.get<expr::Parameter>();
  if (!p) return Out();
  const auto items = parameter_items(parameters, p->name);
  if (!items || items->size() > std::min<std::uint64_t>(row_budget, UINT32_MAX)) return Out();
  std::optional<VT> type;
  for (const auto& item : *items) {
    const auto* scalar = item.as_scalar();
    if (!scalar) return Out();
    if (scalar->is_null()) continue;
    const auto t = item_type_of(scalar->kind());
    if (!t || (type && *type != *t)) return Out();
    type = t;
  }
  // No item to type (empty, or nulls alone): text, which every function of
  // a null reads as null and the type inference fits conversions only.
  return Out({rows::ParameterList{p->name, *items}, type.value_or(fn::Text)});
}

class Builder {
 public:
  Builder(const graph::GraphStore& graph, const graph::NameCatalog& names, const Parameters& parameters,
          std::int64_t clock)
      : graph_(graph),
        names_(names),
        parameters_(parameters),
        instant_{clock, std::nullopt},
        // The host's constructors refuse every call when the statement's
        // clock is out of their range; the program's never read it.
        clock_in_range_(x::temporal_constructor("date", std::span<const x::TemporalArg>(), clock).has_value()) {}

  std::vector<x::ResidentTemporalArithmeticScan> scans;
  x::ResidentTemporalArithmeticRows rows;
  std::vector<x::ResidentTemporalArithmeticSource> sources;
  std::vector<x::ResidentTemporalArithmeticInstruction> instructions;
  // The column kinds the property sources were typed by.
  std::vector<PropertyKind> kinds_read;
  bool functions = false;  // a conversion, truncation or duration between values

  std::size_t registers() const { return types_.size(); }
  const std::vector<std::uint16_t>& source_registers() const { return source_registers_; }
  bool derived(std::uint16_t r) const { return r < derived_.size() && derived_[r]; }
  types::Result<VT> type_of(std::uint16_t r) const {
    if (r >= types_.size())
      return fail(ErrorCode::Internal, "resident temporal arithmetic compiler register disappeared");
    return types_[r];
  }

  types::Result<std::optional<Operand>> operand(const Expression& e, const Symbols& symbols, std::size_t depth = 0) {
    using Out = std::optional<Operand>;
    if (depth > kMaxDepth) return Out();
    if (const auto* u = e.get<expr::Unary>()) {
      if (u->operation == UnaryOperator::Positive) return operand(*u->operand, symbols, depth + 1);
      if (u->operation == UnaryOperator::Negative) {
        const Out inner = QV_TRY(operand(*u->operand, symbols, depth + 1));
        if (!inner) return Out();
        if (const auto* i = std::get_if<operand::Integer>(&*inner)) {
          if (i->value == INT64_MIN) return Out();
          return Out(operand::Integer{-i->value});
        }
        if (const auto* f = std::get_if<operand::FloatBits>(&*inner))
          return Out(operand::FloatBits{f->bits ^ (std::uint64_t{1} << 63)});
        return Out();
      }
    }
    if (const auto* l = e.get<expr::Literal>()) {
      switch (l->value.kind()) {
        case LiteralValue::Kind::Null: return Out(operand::Null{});
        case LiteralValue::Kind::Integer: return Out(operand::Integer{l->value.as_int()});
        case LiteralValue::Kind::Float:
          return Out(operand::FloatBits{std::bit_cast<std::uint64_t>(l->value.as_float())});
        default: break;
      }
    }
    if (const auto* p = e.get<expr::Parameter>()) {
      const auto it = parameters_.find(p->name);
      if (it == parameters_.end() || !it->second.as_scalar()) return Out();
      const auto& s = *it->second.as_scalar();
      switch (s.kind()) {
        case types::ValueKind::Null: return Out(operand::Null{});
        case types::ValueKind::Integer: return Out(operand::Integer{s.as_integer()});
        case types::ValueKind::Float: return Out(operand::FloatBits{std::bit_cast<std::uint64_t>(s.as_float())});
        default: return Out();
      }
    }
    if (const auto* v = e.get<expr::Variable>()) {
      const auto it = symbols.find(v->name);
      if (it == symbols.end() || it->second.entity) return Out();
      return Out(operand::Register{it->second.index});
    }
    if (const auto* p = e.get<expr::Property>()) {
      const auto* base = p->base->get<expr::Variable>();
      const auto it = base ? symbols.find(base->name) : symbols.end();
      if (it == symbols.end() || !it->second.entity) return component(*p, symbols, depth);
      const auto property = names_.property_id(p->key);
      std::optional<VT> typed;
      if (property) {
        const auto kind = graph_.node_property_kind(*property);
        kinds_read.push_back({*property, kind});
        if (kind) typed = temporal_type_of(*kind);
      }
      const std::uint16_t r = QV_TRY(typed ? push_source(source::TemporalProperty{it->second.index, *property, *typed})
                                           : push_source(source::DurationProperty{it->second.index, property}));
      return Out(operand::Register{r});
    }
    if (const auto* b = e.get<expr::Binary>()) {
      if (const auto op = operation_of(b->operation)) {
        const Out left = QV_TRY(operand(*b->left, symbols, depth + 1));
        if (!left) return Out();
        const Out right = QV_TRY(operand(*b->right, symbols, depth + 1));
        if (!right) return Out();
        const std::uint16_t r = QV_TRY(push_instruction(*op, *left, *right));
        return Out(operand::Register{r});
      }
      return Out();
    }
    if (const auto* f = e.get<expr::Function>(); f && reads_scope(e, symbols)) return row_function(*f, symbols, depth);
    // A constant temporal value. Names of the scope are not offered to it:
    // its invocation is a program of its own, with no registers before it.
    std::optional<x::ResidentTemporalValueInvocation> invocation;
    bool substituted = false;
    if (const auto* f = e.get<expr::Function>(); f && !f->distinct && f->name.size() == 1 && f->arguments.empty()) {
      if (const auto family = temporal_constructor_function(f->name[0]);
          family && *family != x::ResidentTemporalValueFunction::Duration)
        invocation = x::ResidentTemporalValueInvocation{*family, instant_.get()};
    } else {
      invocation = temporal_value_invocation(e, parameters_, TemporalScope{}, &substituted);
    }
    if (!invocation || substituted) return Out();
    const auto& input = invocation->input;
    if (std::holds_alternative<x::temporal_input::Register>(input) ||
        std::holds_alternative<x::temporal_input::DurationBetween>(input) ||
        std::holds_alternative<x::temporal_input::DurationProperty>(input) ||
        std::holds_alternative<x::temporal_input::Comparison>(input) ||
        std::holds_alternative<x::temporal_input::ToString>(input))
      return Out();
    const std::uint16_t r = QV_TRY(push_source(source::Literal{std::move(*invocation)}));
    return Out(operand::Register{r});
  }

  // `base.key` of a value: the host's accessor of that name. Text accessors
  // (`timezone`, `offset`) are left to the host, as is a name no accessor has.
  types::Result<std::optional<Operand>> component(const expr::Property& p, const Symbols& symbols, std::size_t depth) {
    using Out = std::optional<Operand>;
    const auto accessor = x::accessor_from_property_name(p.key);
    if (!accessor || *accessor == x::ResidentTemporalAccessor::Timezone ||
        *accessor == x::ResidentTemporalAccessor::Offset)
      return Out();
    const Out base = QV_TRY(operand(*p.base, symbols, depth + 1));
    if (!base || !std::holds_alternative<operand::Register>(*base)) return Out();
    return function_instruction(fn::Component, *base, operand::Integer{static_cast<std::int64_t>(*accessor)});
  }

  // A temporal function over the row's values: a one-argument constructor,
  // a truncation to a literal unit, or a duration between two values.
  types::Result<std::optional<Operand>> row_function(const expr::Function& f, const Symbols& symbols,
                                                     std::size_t depth) {
    using Out = std::optional<Operand>;
    if (f.distinct) return Out();
    const auto value = [&](const Expression& a) -> types::Result<Out> {
      const Out o = QV_TRY(operand(a, symbols, depth + 1));
      if (o && !std::holds_alternative<operand::Register>(*o) && !std::holds_alternative<operand::Null>(*o))
        return Out();
      return o;
    };
    const auto family_code = [](std::string_view name) -> std::optional<std::int64_t> {
      const auto family = temporal_constructor_function(name);
      if (!family || *family == x::ResidentTemporalValueFunction::Duration) return std::nullopt;
      return static_cast<std::int64_t>(*family);
    };
    if (f.name.size() == 1 && f.arguments.size() == 1 && f.arguments[0].get<expr::Map>())
      return map_constructor(f, *f.arguments[0].get<expr::Map>(), symbols, depth);
    if (f.name.size() == 1 && f.arguments.size() == 1) {
      // `duration(x)` converts a text only (the type inference says so).
      const bool duration = types::ascii_iequals(f.name[0], "duration");
      const auto family = duration ? std::optional<std::int64_t>(fn::kDurationFamily) : family_code(f.name[0]);
      if (!family || !clock_in_range_) return Out();
      const Out argument = QV_TRY(value(f.arguments[0]));
      if (!argument) return Out();
      return function_instruction(fn::Convert, *argument, operand::Integer{*family});
    }
    if (f.name.size() != 2 || f.arguments.size() != 2) return Out();
    if (types::ascii_iequals(f.name[1], "truncate")) {
      const auto family = family_code(f.name[0]);
      const auto* unit = f.arguments[0].get<expr::Literal>();
      if (!family || !unit || unit->value.kind() != LiteralValue::Kind::String) return Out();
      std::optional<std::int64_t> code;
      for (std::uint8_t u = 0; !x::temporal_arithmetic_truncation_unit_name(u).empty(); ++u)
        if (types::ascii_iequals(x::temporal_arithmetic_truncation_unit_name(u), unit->value.as_string())) code = u;
      if (!code) return Out();
      const Out source = QV_TRY(value(f.arguments[1]));
      if (!source) return Out();
      return function_instruction(fn::Truncate, *source, operand::Integer{*family * 16 + *code});
    }
    if (!types::ascii_iequals(f.name[0], "duration")) return Out();
    std::optional<Op> op;
    if (types::ascii_iequals(f.name[1], "between")) op = fn::Between;
    if (types::ascii_iequals(f.name[1], "inMonths")) op = fn::InMonths;
    if (types::ascii_iequals(f.name[1], "inDays")) op = fn::InDays;
    if (types::ascii_iequals(f.name[1], "inSeconds")) op = fn::InSeconds;
    if (!op) return Out();
    const Out left = QV_TRY(value(f.arguments[0]));
    if (!left) return Out();
    const Out right = QV_TRY(value(f.arguments[1]));
    if (!right) return Out();
    return function_instruction(*op, *left, *right);
  }

  // `date({year: n.y, month: n.m, day: 1})` … `duration({days: n.d})`: the
  // values are lowered first, then their entries, one an instruction in a
  // run the constructor reads. A key the host's constructors do not know,
  // a key twice, or a value no operand holds (a text literal) gives no
  // plan.
  types::Result<std::optional<Operand>> map_constructor(const expr::Function& f, const expr::Map& map,
                                                        const Symbols& symbols, std::size_t depth) {
    using Out = std::optional<Operand>;
    const auto family = temporal_constructor_function(f.name[0]);
    if (!family || !clock_in_range_ || map.entries.empty() ||
        map.entries.size() > static_cast<std::size_t>(fn::kMaxMapEntries))
      return Out();
    const std::int64_t code = *family == x::ResidentTemporalValueFunction::Duration
                                  ? fn::kDurationFamily
                                  : static_cast<std::int64_t>(*family);
    std::vector<std::pair<std::int64_t, Operand>> entries;
    std::uint32_t keys = 0;
    for (const auto& entry : map.entries) {
      const std::uint8_t key = x::resident_temporal_map_key_code(entry.key);
      if (key == 0 || (keys & (std::uint32_t{1} << key))) return Out();
      keys |= std::uint32_t{1} << key;
      const Out value = QV_TRY(operand(entry.value, symbols, depth + 1));
      if (!value) return Out();
      entries.emplace_back(key, *value);
    }
    std::optional<std::uint16_t> first;
    for (auto& [key, value] : entries) {
      const std::uint16_t r = QV_TRY(push_instruction(fn::Entry, std::move(value), operand::Integer{key}));
      if (QV_TRY(type_of(r)) == VT::Invalid) return Out();
      if (!first) first = r;
    }
    return function_instruction(fn::Construct, operand::Register{*first},
                                operand::Integer{code * 32 + static_cast<std::int64_t>(entries.size())});
  }

  // A function instruction whose operands fit it; none where they do not
  // (the host reports its own error).
  types::Result<std::optional<Operand>> function_instruction(Op op, Operand left, Operand right) {
    using Out = std::optional<Operand>;
    const std::uint16_t r = QV_TRY(push_instruction(op, std::move(left), std::move(right)));
    if (QV_TRY(type_of(r)) == VT::Invalid) return Out();
    if (op != fn::Component) functions = true;
    return Out(operand::Register{r});
  }

  types::Result<std::uint16_t> push_source(x::ResidentTemporalArithmeticSource s) {
    for (std::size_t j = 0; j < sources.size(); ++j)
      if (sources[j] == s) return source_registers_[j];
    if (types_.size() >= kMaxRegisters)
      return fail(ErrorCode::GpuAdmissionFailure,
                  "resident temporal arithmetic source exceeds u16 register addressing");
    VT type = VT::Duration;
    if (const auto* literal = std::get_if<source::Literal>(&s))
      type = static_cast<VT>(static_cast<std::uint8_t>(literal->invocation.function) + 1);
    if (const auto* typed = std::get_if<source::TemporalProperty>(&s)) type = typed->type;
    if (const auto* item = std::get_if<source::RowItem>(&s)) type = item->type;
    sources.push_back(std::move(s));
    source_registers_.push_back(static_cast<std::uint16_t>(types_.size()));
    types_.push_back(type);
    derived_.push_back(true);
    return source_registers_.back();
  }

  // Registers are numbered in the order the lowering meets them; the
  // program's sources take the first registers, its instructions the rest in
  // their order. Renumbers the instructions' operands and returns the
  // program's register of each lowering register.
  std::vector<std::uint16_t> renumber() {
    std::vector<std::uint16_t> final_of(types_.size());
    std::vector<bool> is_source(types_.size(), false);
    for (std::size_t j = 0; j < source_registers_.size(); ++j) {
      final_of[source_registers_[j]] = static_cast<std::uint16_t>(j);
      is_source[source_registers_[j]] = true;
    }
    std::size_t next = source_registers_.size();
    for (std::size_t r = 0; r < types_.size(); ++r)
      if (!is_source[r]) final_of[r] = static_cast<std::uint16_t>(next++);
    for (auto& instruction : instructions)
      for (auto* side : {&instruction.left, &instruction.right})
        if (auto* reg = std::get_if<operand::Register>(side)) reg->index = final_of[reg->index];
    return final_of;
  }

  types::Result<std::uint16_t> push_instruction(Op op, Operand left, Operand right) {
    const auto type = [&](const Operand& o) -> types::Result<std::optional<VT>> {
      if (const auto* r = std::get_if<operand::Register>(&o)) return std::optional<VT>(QV_TRY(type_of(r->index)));
      if (std::holds_alternative<operand::Integer>(o)) return std::optional<VT>(VT::Integer);
      if (std::holds_alternative<operand::FloatBits>(o)) return std::optional<VT>(VT::Float);
      return std::optional<VT>();
    };
    const auto lt = QV_TRY(type(left));
    const auto rt = QV_TRY(type(right));
    const VT out = x::inferred_temporal_arithmetic_instruction_type(op, right, lt, rt);
    if (types_.size() >= kMaxRegisters)
      return fail(ErrorCode::GpuAdmissionFailure,
                  "resident temporal arithmetic instruction exceeds u16 register addressing");
    const auto derives = [&](const Operand& o) {
      const auto* r = std::get_if<operand::Register>(&o);
      return r && derived(r->index);
    };
    bool d = derives(left) || derives(right);
    // A map constructor is derived from any of its entries (the run before it).
    if (const auto* first = std::get_if<operand::Register>(&left); first && op == fn::Construct)
      for (std::size_t r = first->index; r < types_.size(); ++r) d = d || derived_[r];
    instructions.push_back({op, std::move(left), std::move(right), out});
    types_.push_back(out);
    derived_.push_back(d);
    return static_cast<std::uint16_t>(types_.size() - 1);
  }

 private:
  const graph::GraphStore& graph_;
  const graph::NameCatalog& names_;
  const Parameters& parameters_;
  TemporalInstant instant_;
  bool clock_in_range_ = false;
  std::vector<VT> types_;
  std::vector<bool> derived_;
  std::vector<std::uint16_t> source_registers_;  // the lowering register of each source
};

bool single_node_pattern(const op::Match& m) {
  const Pattern& p = m.pattern;
  const auto kind = m.access_path.kind();
  return !m.optional && p.steps.empty() && !p.variable && p.selector.kind == PathSelector::Kind::All &&
         p.mode == PathMode::DifferentRelationships && p.start.properties.empty() &&
         !p.start.property_predicate_present && p.start.variable &&
         (kind == ScanAccessKind::Unplanned || kind == ScanAccessKind::AllNodes || kind == ScanAccessKind::LabelScan) &&
         access_follows_pattern(m.access_path, p.start);
}

// The published value of one cell: the value the host holds.
types::Result<types::ScalarValue> decode_cell(const x::ResidentTemporalValue& v, VT type) {
  if (type == VT::Integer) {
    const auto* i = std::get_if<x::temporal_value::Integer>(&v);
    if (!i) return fail(ErrorCode::CorruptStorage, "resident temporal arithmetic integer cell holds another value");
    return types::ScalarValue::integer(i->value);
  }
  const auto family = static_cast<x::ResidentTemporalValueFunction>(static_cast<std::uint8_t>(type) - 1);
  return decode_resident_temporal_value(v, x::temporal_kind::Temporal{family, x::kUnknownZoneNameBytes}, family);
}

// The program a plan lowers to, before the image's capacities and the
// generation are known.
struct Lowered {
  std::vector<std::string> columns;
  std::vector<x::ResidentTemporalArithmeticScan> scans;
  x::ResidentTemporalArithmeticRows rows;  // a list parameter's items: the lowering statement's
  std::vector<x::ResidentTemporalArithmeticSource> sources;
  std::vector<x::ResidentTemporalArithmeticInstruction> instructions;
  std::vector<x::ResidentTemporalArithmeticOutput> outputs;
  std::size_t registers = 0;
  std::vector<PropertyKind> kinds_read;
};

types::Result<std::optional<Lowered>> lower(const PhysicalPlan& plan, const ResidentInputs& in) {
  using Absent = std::optional<Lowered>;
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || plan.visible_layers.bits == 0) return Absent();
  if (in.row_budget == 0) return Absent();
  std::optional<std::size_t> final_projection;
  for (std::size_t i = 0; i < plan.operators.size(); ++i)
    if (plan.operators[i].kind() == PhysicalOperatorKind::Project) final_projection = i;
  if (!final_projection) return Absent();

  Builder builder(*in.graph, *in.names, *in.parameters, in.statement_clock);
  Symbols symbols;
  std::vector<std::string> columns;
  std::vector<x::ResidentTemporalArithmeticOutput> outputs;
  bool first = true;
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    const PhysicalOperator& o = plan.operators[i];
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint || o.kind() == PhysicalOperatorKind::Finish) continue;
    const bool leading = std::exchange(first, false);
    if (const auto* u = o.get<op::Unwind>()) {
      // Only as the relation itself: the first operator.
      if (!leading) return Absent();
      auto listed = list_rows_of(u->expression, *in.parameters, in.row_budget);
      if (!listed) return Absent();
      builder.rows = std::move(listed->first);
      const std::uint16_t r = QV_TRY(builder.push_source(source::RowItem{listed->second}));
      symbols[u->variable] = Symbol{false, r};
      continue;
    }
    if (const auto* m = o.get<op::Match>()) {
      if (!std::holds_alternative<rows::Scans>(builder.rows)) return Absent();
      if (!single_node_pattern(*m) || symbols.contains(*m->pattern.start.variable)) return Absent();
      if (builder.scans.size() >= 2 || m->pattern.start.labels.empty()) return Absent();
      x::ResidentTemporalArithmeticScan scan;
      for (const auto& name : m->pattern.start.labels) {
        const auto id = in.names->label_id(name);
        if (!id) return Absent();
        scan.labels.push_back(*id);
      }
      std::sort(scan.labels.begin(), scan.labels.end());
      scan.labels.erase(std::unique(scan.labels.begin(), scan.labels.end()), scan.labels.end());
      builder.scans.push_back(std::move(scan));
      symbols[*m->pattern.start.variable] = Symbol{true, static_cast<std::uint16_t>(builder.scans.size() - 1)};
      continue;
    }
    const auto* project = o.get<op::Project>();
    if (!project) return Absent();
    const Projection& projection = project->projection;
    if (projection.distinct || project->extends_scope || projection.items.empty()) return Absent();
    Symbols next;
    std::vector<x::ResidentTemporalArithmeticOutput> recorded;
    std::vector<std::string> names;
    for (const auto& item : projection.items) {
      if (item.expression.kind() == ExpressionKind::Star) return Absent();
      std::string name = item.column_name();
      if (next.contains(name)) return Absent();
      const auto lowered = QV_TRY(builder.operand(item.expression, symbols));
      if (!lowered) return Absent();
      const auto* r = std::get_if<operand::Register>(&*lowered);
      if (!r) return Absent();
      const VT type = QV_TRY(builder.type_of(r->index));
      recorded.push_back({r->index, type});
      next.emplace(name, Symbol{false, r->index});
      names.push_back(std::move(name));
    }
    symbols = std::move(next);
    if (i == *final_projection) {
      columns = std::move(names);
      outputs = std::move(recorded);
    }
  }
  if (builder.sources.empty() || builder.instructions.empty()) return Absent();
  // Components of properties and of properties plus constant durations are
  // the typed-row programs' (which answer them faster): components are taken
  // only beside a conversion, truncation or duration between values.
  const bool components = std::any_of(builder.instructions.begin(), builder.instructions.end(),
                                      [](const auto& i) { return i.operation == fn::Component; });
  if (components && !builder.functions) return Absent();
  for (const auto& out : outputs)
    if (!builder.derived(out.register_) ||
        std::find(builder.source_registers().begin(), builder.source_registers().end(), out.register_) !=
            builder.source_registers().end())
      return Absent();
  const std::vector<std::uint16_t> final_of = builder.renumber();
  for (auto& out : outputs) out.register_ = final_of[out.register_];
  return Absent(Lowered{std::move(columns), std::move(builder.scans), std::move(builder.rows),
                        std::move(builder.sources), std::move(builder.instructions), std::move(outputs),
                        builder.registers(), std::move(builder.kinds_read)});
}

// A lowered program kept in the plan's route memo with what it was lowered
// from: the plan's operators and layers, every parameter (bit for bit) and
// the catalog digest. The sources that read the statement clock are stamped
// with each run's instant; the request is assembled afresh each run, with
// its own execution id and the image's generation.
struct KeptOperator {
  std::optional<op::Match> match;
  std::optional<op::Project> project;
  std::optional<op::Unwind> unwind;
};

struct TemporalArithmeticMemo {
  std::vector<KeptOperator> operators;
  types::LayerMask layers;
  KeptTemporalParameters parameters;
  graph::Digest catalog{};
  Lowered lowered;
  std::vector<std::size_t> clock_sources;
  // The lowering built once into a request with placeholder stamps; each
  // run restamps it. None when that build failed: each run then builds
  // afresh and meets the same failure as the host's route would.
  std::optional<x::BuiltResidentTemporalArithmeticRequest> kept;
  // The last run's restamp of `kept`, which the next run stamps in place.
  struct Spare {
    types::Mutex mutex;
    std::optional<x::BuiltResidentTemporalArithmeticRequest> request QV_GUARDED_BY(mutex);
  };
  std::unique_ptr<Spare> spare = std::make_unique<Spare>();
};

// Takes the memo's spare request for a run and gives the run's request back
// when the run is done.
class SpareRequest {
 public:
  explicit SpareRequest(const TemporalArithmeticMemo* memo) : memo_(memo && memo->kept ? memo : nullptr) {
    if (!memo_) return;
    const types::LockGuard lock(memo_->spare->mutex);
    taken_ = std::move(memo_->spare->request);
    memo_->spare->request.reset();
  }
  ~SpareRequest() {
    if (!memo_ || !built) return;
    const types::LockGuard lock(memo_->spare->mutex);
    memo_->spare->request = std::move(built);
  }
  SpareRequest(const SpareRequest&) = delete;
  SpareRequest& operator=(const SpareRequest&) = delete;
  x::BuiltResidentTemporalArithmeticRequest* taken() { return taken_ ? &*taken_ : nullptr; }
  std::optional<x::BuiltResidentTemporalArithmeticRequest> built;  // the run's

 private:
  const TemporalArithmeticMemo* memo_;
  std::optional<x::BuiltResidentTemporalArithmeticRequest> taken_;
};

// The placeholders of the kept request, which every run replaces.
constexpr x::ResidentExecutionId kPlaceholderExecution{1, 1};

// The request of a lowered program, for the memo.
// `constants` is the backend's evaluation of the constant sources, whose
// values the kept request holds (none: each run evaluates them).
std::optional<x::BuiltResidentTemporalArithmeticRequest> keep_request(
    const Lowered& lowered, types::LayerMask layers, x::ResidentTemporalArithmeticConstantEvaluator constants) {
  // Rows from a list are sized by the list and read a statement's own
  // parameters: each run builds its request.
  if (!std::holds_alternative<rows::Scans>(lowered.rows)) return std::nullopt;
  if (lowered.registers >= kMaxRegisters || lowered.outputs.size() >= kMaxRegisters) return std::nullopt;
  const x::ResidentTemporalArithmeticCapacities capacities{0, 1, static_cast<std::uint16_t>(lowered.registers),
                                                           static_cast<std::uint16_t>(lowered.outputs.size())};
  auto built = x::BuiltResidentTemporalArithmeticRequest::build({}, kPlaceholderExecution, layers, lowered.scans,
                                                                lowered.sources, lowered.instructions, lowered.outputs,
                                                                capacities, 1, constants);
  if (!built) return std::nullopt;
  return std::move(*built);
}

// The operators the lowering reads; none for a plan with others, which the
// lowering refuses anyway.
std::optional<std::vector<KeptOperator>> kept_operators(const PhysicalPlan& plan) {
  std::vector<KeptOperator> out;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint || o.kind() == PhysicalOperatorKind::Finish) continue;
    if (const auto* m = o.get<op::Match>()) {
      out.push_back({*m, std::nullopt, std::nullopt});
    } else if (const auto* p = o.get<op::Project>()) {
      out.push_back({std::nullopt, *p, std::nullopt});
    } else if (const auto* u = o.get<op::Unwind>()) {
      out.push_back({std::nullopt, std::nullopt, *u});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool memo_fits(const TemporalArithmeticMemo& memo, const PhysicalPlan& plan, const ResidentInputs& in) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || plan.visible_layers != memo.layers)
    return false;
  std::size_t k = 0;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint || o.kind() == PhysicalOperatorKind::Finish) continue;
    if (k == memo.operators.size()) return false;
    const KeptOperator& kept = memo.operators[k++];
    if (const auto* m = o.get<op::Match>()) {
      if (!kept.match || !(kept.match->pattern == m->pattern) || !(kept.match->access_path == m->access_path) ||
          kept.match->optional != m->optional)
        return false;
    } else if (const auto* p = o.get<op::Project>()) {
      if (!kept.project || kept.project->extends_scope != p->extends_scope ||
          !(kept.project->projection == p->projection))
        return false;
    } else if (const auto* u = o.get<op::Unwind>()) {
      if (!kept.unwind || kept.unwind->variable != u->variable || !(kept.unwind->expression == u->expression))
        return false;
    } else {
      return false;
    }
  }
  if (k != memo.operators.size() || memo.catalog != in.names->optimizer_generation()) return false;
  // A write may have changed a column's kind, and with it a source's type.
  for (const auto& [property, kind] : memo.lowered.kinds_read)
    if (in.graph->node_property_kind(property) != kind) return false;
  return same_temporal_parameters(memo.parameters, *in.parameters);
}

// The program of a run: the kept one, or one lowered for this run alone.
struct RunProgram {
  std::shared_ptr<const TemporalArithmeticMemo> memo;
  std::optional<Lowered> fresh;  // exactly when there is no memo
  const Lowered& lowered() const { return memo ? memo->lowered : *fresh; }
};

// The program of a plan: the kept one when it fits, else lowered afresh and
// kept (when the plan and parameters can be). None: no arithmetic form.
types::Result<std::optional<RunProgram>> run_program(const PhysicalPlan& plan, const ResidentInputs& in) {
  using Absent = std::optional<RunProgram>;
  auto memo =
      std::static_pointer_cast<const TemporalArithmeticMemo>(load_route_memo(plan, ResidentFamily::TemporalArithmetic));
  if (!memo || !memo_fits(*memo, plan, in)) {
    auto lowered = QV_TRY(lower(plan, in));
    // Only programs are kept: a plan this family does not take may be
    // another family's, whose memo stays.
    if (!lowered) return Absent();
    auto operators = kept_operators(plan);
    auto parameters = keep_temporal_parameters(*in.parameters);
    if (!operators || !parameters) return Absent(RunProgram{nullptr, std::move(lowered)});
    TemporalArithmeticMemo made{std::move(*operators),
                                plan.visible_layers,
                                std::move(*parameters),
                                in.names->optimizer_generation(),
                                std::move(*lowered),
                                {},
                                std::nullopt};
    for (std::size_t j = 0; j < made.lowered.sources.size(); ++j) {
      const auto* literal = std::get_if<source::Literal>(&made.lowered.sources[j]);
      if (literal && std::holds_alternative<x::temporal_input::Current>(literal->invocation.input))
        made.clock_sources.push_back(j);
    }
    made.kept = keep_request(made.lowered, plan.visible_layers, in.backend->temporal_arithmetic_constants());
    memo = std::make_shared<const TemporalArithmeticMemo>(std::move(made));
    store_route_memo(plan, ResidentFamily::TemporalArithmetic, memo);
  }
  return Absent(RunProgram{std::move(memo), std::nullopt});
}

// The lowering of a run as a request's parts: a copy of the fresh one, or
// of the kept one with the clock's sources reading this statement's instant.
Lowered lowering_of(const RunProgram& program, x::temporal_input::Current now) {
  if (!program.memo) return *program.fresh;
  Lowered lowered = program.memo->lowered;
  for (const std::size_t j : program.memo->clock_sources)
    std::get<source::Literal>(lowered.sources[j]).invocation.input = now;
  return lowered;
}

// The request of a run's program over the image: the kept request
// restamped, or one built from the program's parts.
types::Result<std::optional<x::BuiltResidentTemporalArithmeticRequest>> assemble(
    const RunProgram& program, const PhysicalPlan& plan, const ResidentInputs& in,
    const execution::ResidentReference& image, execution::ResidentExecutionId execution,
    x::BuiltResidentTemporalArithmeticRequest* recycled = nullptr) {
  using Absent = std::optional<x::BuiltResidentTemporalArithmeticRequest>;
  const Lowered& lowered = program.lowered();
  if (execution.high == 0 && execution.low == 0) return Absent();
  if (image.node_count >= (std::uint64_t{1} << 32))
    return fail(ErrorCode::GpuAdmissionFailure, "resident temporal arithmetic node domain exceeds u32 addressing");
  // The relation can hold no more rows than its scans give, so the budget
  // admitted is the smaller of the two. Rows from a list are its items, read
  // from this statement's parameters, within this statement's budget.
  std::uint64_t largest = 1;
  for (std::size_t k = 0; k < lowered.scans.size(); ++k)
    if (__builtin_mul_overflow(largest, image.node_count, &largest)) largest = UINT64_MAX;
  x::ResidentTemporalArithmeticRows listed = lowered.rows;
  const std::uint64_t budget = std::min<std::uint64_t>(in.row_budget, UINT32_MAX);
  if (auto* range = std::get_if<rows::Range>(&listed)) {
    range->range.max_values = budget;
    const auto count = range->range.value_count();
    if (!count) return Absent();
    largest = *count;
  } else if (auto* list = std::get_if<rows::ParameterList>(&listed)) {
    const auto items = parameter_items(*in.parameters, list->parameter);
    if (!items || items->size() != list->items.size() || items->size() > budget) return Absent();
    list->items = *items;
    largest = items->size();
  }
  const std::uint64_t rows = std::max<std::uint64_t>(1, std::min(in.row_budget, largest));
  if (rows >= (std::uint64_t{1} << 32))
    return fail(ErrorCode::ResultBudgetExceeded, "resident temporal arithmetic row capacity exceeds u32 addressing");
  if (lowered.registers >= kMaxRegisters)
    return fail(ErrorCode::GpuAdmissionFailure, "resident temporal arithmetic register count exceeds u16 addressing");
  if (lowered.outputs.size() >= kMaxRegisters)
    return fail(ErrorCode::GpuAdmissionFailure, "resident temporal arithmetic output count exceeds u16 addressing");
  x::ResidentTemporalArithmeticGeneration generation{in.project, image.bookmark, image.graph_revision,
                                                     image.layout_version, in.names->optimizer_generation()};
  std::uint64_t base = (execution.high ^ execution.low) & ~(std::uint64_t{1} << 63);
  if (base <= 1) base = 1;
  TemporalInstant instant{in.statement_clock, std::nullopt};
  const auto now = instant.get();
  if (program.memo && program.memo->kept)
    return Absent(QV_TRY(x::BuiltResidentTemporalArithmeticRequest::restamp(
        *program.memo->kept, std::move(generation), execution, static_cast<std::uint32_t>(image.node_count),
        static_cast<std::uint32_t>(rows), base, program.memo->clock_sources, now, recycled)));
  const x::ResidentTemporalArithmeticCapacities capacities{
      static_cast<std::uint32_t>(image.node_count), static_cast<std::uint32_t>(rows),
      static_cast<std::uint16_t>(lowered.registers), static_cast<std::uint16_t>(lowered.outputs.size())};
  Lowered parts = lowering_of(program, now);
  return Absent(QV_TRY(x::BuiltResidentTemporalArithmeticRequest::build(
      std::move(generation), execution, plan.visible_layers, std::move(parts.scans), std::move(parts.sources),
      std::move(parts.instructions), std::move(parts.outputs), capacities, base, nullptr, std::move(listed))));
}

}  // namespace

Compiled compile_temporal_arithmetic(const PhysicalPlan& plan, const ResidentInputs& in,
                                     const execution::ResidentReference& image,
                                     execution::ResidentExecutionId execution) {
  auto lowered = QV_TRY(lower(plan, in));
  using Absent = std::optional<CompiledResidentTemporalArithmeticPlan>;
  if (!lowered) return Absent();
  const RunProgram program{nullptr, std::move(lowered)};
  auto assembled = QV_TRY(assemble(program, plan, in, image, execution));
  if (!assembled) return Absent();
  return Absent(CompiledResidentTemporalArithmeticPlan{program.fresh->columns, *assembled->get()});
}

Attempt run_temporal_arithmetic_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                     const execution::ResultSink* sink) {
  if (!in.backend->supports_native_temporal_arithmetic_program()) return decline(DeclineReason::BackendLacksCapability);
  if (in.row_budget == 0) return decline(DeclineReason::Budget);
  // Every output is an instruction register, so each final item must be
  // an arithmetic operator or a name; a plan of another family stops here,
  // before its constants are encoded or an image is pinned.
  const op::Project* last = nullptr;
  std::vector<std::string_view> scanned;
  bool unwound = false;  // rows from a list
  for (const auto& o : plan.operators) {
    if (const auto* p = o.get<op::Project>()) last = p;
    if (const auto* m = o.get<op::Match>(); m && m->pattern.start.variable)
      scanned.push_back(*m->pattern.start.variable);
    unwound = unwound || o.get<op::Unwind>();
  }
  if (!last) return decline();
  for (const auto& item : last->projection.items) {
    const Expression* e = &item.expression;
    while (const auto* u = e->get<expr::Unary>()) {
      if (u->operation != UnaryOperator::Positive) return decline();
      e = u->operand.get();
    }
    const auto* b = e->get<expr::Binary>();
    // A component of a value, not a node's property.
    const auto* p = e->get<expr::Property>();
    const auto* base = p ? p->base->get<expr::Variable>() : nullptr;
    const bool component = p && (!base || std::find(scanned.begin(), scanned.end(), base->name) == scanned.end());
    // Functions and components are taken per node only: over constants they
    // are the temporal value programs'.
    const bool per_node = (!scanned.empty() || unwound) && (component || row_function_name(*e));
    if (!e->get<expr::Variable>() && !(b && operation_of(b->operation)) && !per_node) return decline();
  }
  auto lowering = run_program(plan, in);
  if (!lowering && leaves_to_host(lowering.error())) return decline(DeclineReason::HostAnswerDiffers);
  auto program = QV_TRY(std::move(lowering));
  if (!program) return decline();
  // A program without scans reads nothing of the image but its generation,
  // which the backend checks against the request when it runs: it runs on
  // the statement's backend without a pinned copy.
  std::unique_ptr<execution::ExecutionBackend> pinned;
  const execution::ExecutionBackend* backend = nullptr;
  // The device compiles against the reference image of its own generation,
  // which it offers to its own programs only.
  const bool device = x::admits_program_scratch(*in.backend);
  if (program->lowered().scans.empty()) {
    backend = in.backend;
  } else {
    pinned = QV_TRY(device ? pin_snapshot(in) : pin_reference_snapshot(in));
    backend = pinned.get();
  }
  if (!backend) return decline();
  const auto image = x::program_image(*backend, in.project);
  if (!image) return decline();
  SpareRequest spare(program->memo.get());
  auto compiling = assemble(*program, plan, in, *image, fresh_execution_id(), spare.taken());
  if (!compiling && leaves_to_host(compiling.error())) return decline(DeclineReason::HostAnswerDiffers);
  spare.built = QV_TRY(std::move(compiling));
  if (!spare.built) return decline();
  const x::BuiltResidentTemporalArithmeticRequest* built = &*spare.built;
  const std::vector<std::string>& columns = program->lowered().columns;
  const x::ResidentTemporalArithmeticRequest& request = *built->get();
  // A column the host holds as a number, or one no value can fill, is the
  // host's to answer.
  for (const auto& out : request.outputs)
    if ((out.value_type < VT::Date || out.value_type > VT::Duration) && out.value_type != VT::Integer) return decline();
  QV_CHECK(types::check_execution(*in.execution));
  // `build` validated the request and nothing can have changed it since: the
  // backend runs it without validating it again, and so does publication.
  auto ran = backend->execute_built_temporal_arithmetic_program(*built, in.execution->cancellation);
  if (!ran && leaves_to_host(ran.error())) return decline(DeclineReason::HostAnswerDiffers);
  auto result = QV_TRY(std::move(ran));
  const bool metal_receipt = x::receipt_completion(*in.backend) == x::ResidentDeviceCompletion::Metal;
  auto validated = QV_TRY(
      x::validate_temporal_arithmetic_result_of_validated_request(std::move(result), request, metal_receipt ? 1 : 0));
  // A row the host refuses (a type error, a range overflow): the host
  // reports its own error.
  if (validated.status.kind != x::ResidentTemporalArithmeticStatus::Kind::Success) return decline();
  if (validated.relation_rows > in.row_budget) return decline(DeclineReason::Budget);
  QV_CHECK(types::check_execution(*in.execution));

  // The cells as the host publishes them, column by column: a value, or
  // null for an invalid cell; a column's type is its values' (nulls count
  // for nothing), as the host's rendering of rows types it.
  const std::size_t n = validated.relation_rows;
  std::vector<std::vector<x::ResultValue>> cells(columns.size());
  execution::Schema schema;
  schema.reserve(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const auto& column = validated.columns[k];
    auto& out = cells[k];
    out.reserve(n);
    for (std::uint64_t r = 0; r < n; ++r) {
      if (r % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
      if (column.validity[r]) {
        out.emplace_back(QV_TRY(decode_cell(column.values[r], column.value_type)));
      } else {
        out.emplace_back();
      }
    }
    schema.emplace_back(columns[k], execution::result_values_type(out));
  }
  const auto run = [&](std::size_t c, std::size_t begin, std::size_t end,
                       std::vector<x::ResultValue>& values) -> types::Result<void> {
    QV_CHECK(types::check_execution(*in.execution));
    for (std::size_t r = begin; r < end; ++r) values.push_back(std::move(cells[c][r]));
    return {};
  };
  ResidentReadOutput out;
  out.result = QV_TRY(execution::column_runs_to_result(std::move(schema), n, run, in.expected_bookmark,
                                                       execution::WriteStatistics{}, in.batch_rows,
                                                       sink ? *sink : execution::ResultSink{}));
  out.dependencies = stamp_dependencies(plan, in);
  out.family = ResidentFamily::TemporalArithmetic;
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident
