#include "cypher/resident/compile_temporal.h"

#include "execution/temporal/duration.h"
#include "graph/temporal/window.h"
#include "types/ascii.h"
#include "types/timezone.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentNodeBinding;
using Kind = ResidentOutput::Kind;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A literal or a parameter as a scalar; none for any other expression and
// for literals other than integers (no timestamp or duration is one).
std::optional<types::ScalarValue> scalar_constant(const Expression& e, const Parameters& parameters) {
  if (const auto* l = e.get<expr::Literal>()) {
    if (l->value.kind() == LiteralValue::Kind::Integer) return types::ScalarValue::integer(l->value.as_int());
    return std::nullopt;
  }
  if (const auto* p = e.get<expr::Parameter>()) {
    auto it = parameters.find(p->name);
    if (it == parameters.end()) return std::nullopt;
    if (const types::ScalarValue* s = it->second.as_scalar()) return *s;
  }
  return std::nullopt;
}

std::optional<std::int64_t> instant(std::int64_t seconds, std::uint32_t nanos) {
  std::int64_t out;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &out) ||
      __builtin_add_overflow(out, static_cast<std::int64_t>(nanos), &out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::int64_t> elapsed(std::int64_t months, std::int64_t days, std::int64_t seconds, std::int64_t nanos) {
  if (months != 0) return std::nullopt;
  std::int64_t out;
  if (__builtin_mul_overflow(days, std::int64_t{86'400}, &out) || __builtin_add_overflow(out, seconds, &out) ||
      __builtin_mul_overflow(out, kNanosPerSecond, &out) || __builtin_add_overflow(out, nanos, &out)) {
    return std::nullopt;
  }
  return out;
}

// The node labels the store may declare the property for, when exactly one
// declares it: the host resolves each node's own labels, and only a single
// declaration makes every matched node resolve to the pattern's label.
std::optional<std::uint64_t> sole_target(const graph::TemporalStore& store, std::span<const types::LabelId> labels,
                                         types::PropertyId property) {
  const std::uint8_t node = graph::entity_kind_code(types::EntityKind::Node);
  std::optional<std::uint64_t> found;
  for (const auto& [key, _] : store.declarations()) {
    if (key.kind != node || key.property != property.value) continue;
    if (found) return std::nullopt;
    found = key.target;
  }
  if (!found) return std::nullopt;
  for (const types::LabelId l : labels) {
    if (l.value == *found) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> timestamp_constant(const Expression& e, const Parameters& parameters) {
  auto s = scalar_constant(e, parameters);
  if (!s) return std::nullopt;
  switch (s->kind()) {
    case types::ValueKind::Integer: return s->as_integer();
    case types::ValueKind::LocalDateTime: {
      const auto t = s->as_local_date_time();
      return instant(t.seconds, t.nanos);
    }
    case types::ValueKind::ZonedDateTime: {
      const auto t = s->as_zoned_date_time();
      return instant(t.seconds, t.nanos);
    }
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> duration_constant(const Expression& e, const Parameters& parameters) {
  if (auto s = scalar_constant(e, parameters)) {
    if (s->kind() == types::ValueKind::Integer) return s->as_integer();
    if (s->kind() != types::ValueKind::Duration) return std::nullopt;
    const auto d = s->as_duration();
    return elapsed(d.months, d.days, d.seconds, d.nanos);
  }
  const auto* call = e.get<expr::Function>();
  if (!call || call->distinct || call->name.size() != 1 || !types::ascii_iequals(call->name[0], "duration") ||
      call->arguments.size() != 1) {
    return std::nullopt;
  }
  const auto* text = call->arguments[0].get<expr::Literal>();
  if (!text || text->value.kind() != LiteralValue::Kind::String) return std::nullopt;
  // A text the host's duration() refuses is its error, raised only when a
  // row reaches the window.
  auto d = execution::parse_duration(text->value.as_string());
  if (!d) return std::nullopt;
  return elapsed(d->months, d->days, d->seconds, d->nanos);
}

bool window_event_is_sample_time(const WindowClause& window, std::string_view sample) {
  const auto* p = window.event_expression.get<expr::Property>();
  if (!p || !p->base || !types::ascii_iequals(p->key, "time")) return false;
  const auto* v = p->base->get<expr::Variable>();
  return v && v->name == sample;
}

bool temporal_outputs_supported(std::span<const ResidentOutput> outputs) {
  for (const ResidentOutput& o : outputs) {
    switch (o.kind) {
      case Kind::Node:
      case Kind::IntegerProperty:
      case Kind::NodeProperty:
        if (o.binding.kind == ResidentNodeBinding::Kind::Intermediate) return false;
        break;
      case Kind::Relationship:
      case Kind::Sample:
      case Kind::SampleTime:
      case Kind::SampleValue:
      case Kind::Window:
      case Kind::WindowStart:
      case Kind::WindowEnd: break;
      default: return false;
    }
  }
  return true;
}

std::optional<execution::ResidentTemporalPipelineRequest> temporal_spec(const HistoryClause& history,
                                                                        const WindowClause* window,
                                                                        const TemporalSpecInputs& in) {
  if (!in.target || in.target->kind != Kind::Node || !in.temporal_store || !in.catalog || !in.parameters) {
    return std::nullopt;
  }
  const ResidentNodeBinding binding = in.target->binding;
  std::span<const types::LabelId> labels;
  switch (binding.kind) {
    case ResidentNodeBinding::Kind::Start: labels = in.start_labels; break;
    case ResidentNodeBinding::Kind::End:
      // The sampled node is the last hop's end, whatever the first hop's
      // end labels say.
      if (in.hops.empty()) return std::nullopt;
      labels = in.hops.back().end_labels;
      break;
    case ResidentNodeBinding::Kind::Intermediate: return std::nullopt;
  }
  if (labels.empty()) return std::nullopt;
  const auto property = in.catalog->property_id(history.target.property);
  if (!property) return std::nullopt;
  const auto target = sole_target(*in.temporal_store, labels, *property);
  if (!target) return std::nullopt;
  if (in.temporal_store->declared_type(graph::entity_kind_code(types::EntityKind::Node), *target, *property) !=
      graph::TemporalType::Integer) {
    return std::nullopt;
  }
  const auto from = timestamp_constant(history.from, *in.parameters);
  const auto to = timestamp_constant(history.to, *in.parameters);
  // An empty range is the host's error, but only once a row reaches it.
  if (!from || !to || *from >= *to) return std::nullopt;

  execution::ResidentTemporalPipelineRequest out;
  out.target = types::LabelId(*target);
  out.property = *property;
  out.from = *from;
  out.to = *to;
  out.sequence_bound = in.sequence_bound;
  out.max_output_rows = in.row_budget;
  out.binding = binding;
  if (!window) return out;

  // The host's empty buckets are rows with a null sample the pipeline has
  // no form for.
  if (window->emit_empty || !window_event_is_sample_time(*window, history.variable)) return std::nullopt;
  const auto width = duration_constant(window->width, *in.parameters);
  if (!width) return std::nullopt;
  std::int64_t every = *width;
  if (window->every) {
    const auto e = duration_constant(*window->every, *in.parameters);
    if (!e) return std::nullopt;
    every = *e;
  }
  if (window->kind == WindowSyntax::Tumbling && every != *width) return std::nullopt;
  std::int64_t origin = 0;
  if (window->align) {
    const auto a = timestamp_constant(*window->align, *in.parameters);
    if (!a) return std::nullopt;
    origin = *a;
  }
  // A fixed window reads its zone only to check the name; one the host
  // refuses is its error.
  if (window->timezone && !types::find_time_zone(*window->timezone)) return std::nullopt;
  // Buckets the host refuses (bad width or step, too many, an overflowing
  // boundary) are its error once a row reaches them, the backend's always.
  graph::WindowSpec spec;
  spec.kind = graph::FixedWindow{*width, every};
  spec.align_nanos = origin;
  if (!graph::window_boundaries(*from, *to, spec)) return std::nullopt;
  out.window = execution::ResidentFixedWindow{*width, every, origin};
  return out;
}

}  // namespace qv::cypher::resident
