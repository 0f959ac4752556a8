#include "execution/backend/resident_mutation.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "execution/backend/resident_fingerprint_feed.h"
#include "execution/result/arithmetic.h"
#include "execution/backend/resident_row_create_kept.h"
#include "execution/backend/resident_row_create_reads.h"
#include "execution/backend/resident_row_create_values.h"
#include "graph/columns/mixed.h"
#include "types/blake3_hash.h"
#include "types/blake3_le.h"
#include "types/inline_table.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using Kind = ResidentObligationKind;
using ScopeKind = ResidentObligationScope::Kind;

constexpr std::uint64_t kU16Span = 65536;
constexpr const char* kObligationFailure = "resident row CREATE has a missing, duplicate, or mis-scoped obligation";
constexpr const char* kTemporalScalar =
    "resident create-node temporal or document scalar bypassed its raw native program";

std::unexpected<types::Error> admission(std::string message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, std::move(message));
}
std::unexpected<types::Error> budget(std::string message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, std::move(message));
}
std::unexpected<types::Error> corrupt(std::string message) {
  return types::fail(ErrorCode::CorruptStorage, std::move(message));
}

bool add_to(std::uint64_t& acc, std::uint64_t x) { return !__builtin_add_overflow(acc, x, &acc); }
bool mul_of(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

bool plain_scalar(ValueKind k) noexcept {
  return static_cast<std::uint8_t>(k) <= static_cast<std::uint8_t>(ValueKind::Bytes);
}
// What a literal may hold: a plain scalar or a temporal value (the compiler
// folds constant temporal constructors), never a list or map.
bool record_scalar(ValueKind k) noexcept {
  return static_cast<std::uint8_t>(k) <= static_cast<std::uint8_t>(ValueKind::Duration);
}
// A created property's literal may also be a list the compiler checked
// with the store's own rule; a MATCH key or a matched node's item may not.
bool created_scalar(ValueKind k) noexcept { return record_scalar(k) || k == ValueKind::List; }

Result<std::uint64_t> scalar_payload(const ScalarValue& v) {
  switch (v.kind()) {
    case ValueKind::Null:
    case ValueKind::Boolean:
    case ValueKind::Integer:
    case ValueKind::Float: return std::uint64_t{0};
    case ValueKind::String: return static_cast<std::uint64_t>(v.as_string().size());
    case ValueKind::Bytes: return static_cast<std::uint64_t>(v.as_bytes().size());
    case ValueKind::Date:
    case ValueKind::LocalTime:
    case ValueKind::ZonedTime:
    case ValueKind::LocalDateTime:
    case ValueKind::Duration: return std::uint64_t{0};
    case ValueKind::ZonedDateTime: return static_cast<std::uint64_t>(v.as_zoned_date_time().timezone.size());
    case ValueKind::List: return static_cast<std::uint64_t>(v.as_list().bytes().size());
    default: return admission(kTemporalScalar);
  }
}

bool names_unique(const std::vector<std::string>& names) {
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].empty() || (i > 0 && sorted[i] == sorted[i - 1])) return false;
  }
  return true;
}

// The slot a command binds; none for a SET, which binds none.
std::optional<std::uint16_t> command_slot(const ResidentRowCreateCommand& c) {
  if (const auto* m = std::get_if<ResidentRowCreateMatch>(&c)) return m->slot;
  if (const auto* n = std::get_if<ResidentRowCreateNode>(&c)) return n->slot;
  if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&c)) return r->slot;
  return std::nullopt;
}

// The properties a command creates with; none for a MATCH or a SET.
const std::vector<ResidentRowCreateProperty>* created_list(const ResidentRowCreateCommand& c) {
  if (const auto* n = std::get_if<ResidentRowCreateNode>(&c)) return &n->properties;
  if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&c)) return &r->properties;
  return nullptr;
}

// One set of used obligation ids across a program's checks.
struct ObligationCheck {
  std::set<std::uint64_t> used;
  bool pass(const ResidentExecutionObligation& o, Kind kind, ScopeKind scope, std::uint16_t index = 0) {
    if (o.id == 0 || o.kind != kind || !(o.scope == ResidentObligationScope::of(scope, index))) return false;
    return used.insert(o.id).second;
  }
};

Result<void> validate_labels(std::size_t count, const std::vector<std::uint16_t>& labels, const char* word) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] >= count || (i > 0 && labels[i - 1] >= labels[i]))
      return admission(fmt::format("resident row CREATE {} labels must be sorted, unique, and in bounds", word));
  }
  return {};
}

Result<void> validate_properties(std::size_t inputs, std::size_t properties,
                                 const std::vector<ResidentRowCreateProperty>& list, bool created) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i - 1].property >= list[i].property)
      return admission("resident row CREATE properties must be sorted and unique");
  }
  for (const auto& p : list) {
    if (p.property >= properties) return admission("resident row CREATE property-name slot is out of bounds");
    if (p.value.kind == ResidentRowCreateValueInput::Kind::Input) {
      if (p.value.input >= inputs) return admission("resident row CREATE property input-key slot is out of bounds");
    } else if (!(created ? created_scalar(p.value.literal.kind()) : record_scalar(p.value.literal.kind())) ||
               !graph::validate_property_value_shape(p.value.literal)) {
      return admission(kTemporalScalar);
    }
  }
  return {};
}

// --- canonical hashing ---------------------------------------------------

// The fingerprint stream into the hasher, whose staging hands a long
// stream (a 10,000-row statement's is hundreds of kilobytes, a value at a
// time) over in runs of whole chunks and digests a short one (a
// one-statement request's few hundred bytes) as one chunk.
class ChunkSink {
 public:
  explicit ChunkSink(const types::Blake3& keyed) : h_(keyed) {}
  void put(const void* data, std::size_t size) { h_.update(data, size); }
  void u8(std::uint8_t v) { h_.update_byte(v); }
  ResidentDigest digest() { return h_.digest(); }

 private:
  types::Blake3 h_;
};

// The same stream into bytes kept for later runs.
struct ByteSink {
  std::vector<std::uint8_t> out;
  void put(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
  }
  void u8(std::uint8_t v) { out.push_back(v); }
};

template <typename Sink>
struct Feed : Sink, ResidentFingerprintFields<Feed<Sink>> {
  using Fields = ResidentFingerprintFields<Feed<Sink>>;
  using Sink::Sink;
  using Sink::put;
  using Sink::u8;
  using Fields::u64;
  using Fields::scalar;
  void projection_source(const ResidentRowCreateProjectionSource& source) {
    u8(static_cast<std::uint8_t>(source.kind));
    using SourceKind = ResidentRowCreateProjectionSource::Kind;
    if (source.kind == SourceKind::Entity) {
      u64(source.entity);
    } else if (source.kind == SourceKind::IntegerProperty || source.kind == SourceKind::Property) {
      u64(source.entity);
      u64(source.property);
    } else if (source.kind == SourceKind::Computed) {
      u64(source.property);
    }
  }
  void properties(const std::vector<ResidentRowCreateProperty>& list) {
    u64(list.size());
    for (const auto& p : list) {
      u64(p.property);
      if (p.value.kind == ResidentRowCreateValueInput::Kind::Literal) {
        u8(0);
        scalar(p.value.literal);
      } else {
        u8(3);
        u64(p.value.input);
      }
    }
  }
};
using Hasher = Feed<ChunkSink>;

// The program's part of the fingerprint stream: the same for every run of
// one program, so a kept program streams it once.
template <typename F>
void feed_program(F& h, const ResidentRowCreateProgram& p) {
  h.u64(p.entity_slots);
  h.texts(p.input_keys);
  h.texts(p.property_names);
  h.ids(p.property_ids);
  h.texts(p.label_names);
  h.ids(p.label_ids);
  h.texts(p.relationship_type_names);
  h.ids(p.relationship_type_ids);
  h.u64(p.commands.size());
  for (const auto& c : p.commands) {
    if (const auto* m = std::get_if<ResidentRowCreateMatch>(&c)) {
      // A MATCH without keys streams as it always did.
      h.u8(m->keys.empty() ? 0 : 4);
      h.u64(m->slot);
      h.template slots<std::uint64_t>(m->labels);
      if (!m->keys.empty()) h.properties(m->keys);
      h.obligation(m->obligation);
    } else if (const auto* set = std::get_if<ResidentRowCreateSetMatched>(&c)) {
      h.u8(3);
      h.u64(set->items.size());
      for (const auto& item : set->items) {
        h.u64(item.target);
        h.properties({{item.value, item.property}});
      }
      h.obligation(set->rhs_obligation);
      h.obligation(set->effect_obligation);
    } else if (const auto* n = std::get_if<ResidentRowCreateNode>(&c)) {
      h.u8(1);
      h.u64(n->slot);
      h.template slots<std::uint64_t>(n->labels);
      h.properties(n->properties);
      h.obligation(n->rhs_obligation);
      h.obligation(n->effect_obligation);
    } else {
      const auto& r = std::get<ResidentRowCreateRelationship>(c);
      h.u8(2);
      h.u64(r.slot);
      h.u64(r.start);
      h.u64(r.end);
      h.u64(r.relationship_type);
      h.properties(r.properties);
      h.obligation(r.rhs_obligation);
      h.obligation(r.effect_obligation);
    }
  }
  h.u64(p.outputs.size());
  for (const auto& o : p.outputs) {
    h.text(o.name);
    h.u64(o.slot);
    h.u64(o.property);
  }
  if (const auto& cont = p.continuation) {
    h.u8(1);
    h.u64(cont->stages.size());
    for (const auto& stage : cont->stages) {
      h.u8(static_cast<std::uint8_t>(stage.index()));
      if (const auto* project = std::get_if<ResidentRowCreateProject>(&stage)) {
        h.u64(project->columns.size());
        for (const auto& column : project->columns) h.projection_source(column);
      } else if (const auto* filter = std::get_if<ResidentRowCreateModuloFilter>(&stage)) {
        h.u64(filter->entity);
        h.u64(filter->property);
        h.u64(filter->divisor);
        h.u64(filter->operand);
      } else if (const auto* skip = std::get_if<ResidentRowCreateSkip>(&stage)) {
        h.u64(skip->rows);
      } else if (const auto* limit = std::get_if<ResidentRowCreateLimit>(&stage)) {
        h.u64(limit->rows);
      } else {
        const auto& sum = std::get<ResidentRowCreateSumInteger>(stage);
        h.u64(sum.entity);
        h.u64(sum.property);
      }
    }
    h.u64(cont->stage_obligations.size());
    for (const auto& o : cont->stage_obligations) h.obligation(o);
    h.u64(cont->outputs.size());
    for (const auto& o : cont->outputs) {
      h.text(o.name);
      h.projection_source(o.source);
    }
  } else {
    h.u8(0);
  }
  h.obligation(p.selection_obligation);
  h.obligation(p.read_set_obligation);
  h.obligation(p.output_obligation);
  // A program without reads of MATCHed nodes streams as it always did.
  if (!p.matched_reads.empty()) {
    h.u8(5);
    h.u64(p.matched_reads.size());
    for (const auto& read : p.matched_reads) {
      h.u64(read.command);
      h.u64(read.property);
      h.u64(read.source);
      h.u64(read.read);
    }
  }
}

Result<ResidentDigest> fingerprint_of(const ResidentRowMutationRequest& q, const KeptRowCreateProgram* kept);

Result<void> hash_header(Hasher& h, const ResidentRowMutationRequest& q) {
  h.u64(16);
  h.raw(q.project.uuid.bytes().data(), 16);
  h.u64(q.expected_bookmark.term);
  h.u64(q.expected_bookmark.index);
  h.u64(q.expected_graph_revision);
  h.u64(q.expected_layout_version);
  h.u64(32);
  h.raw(q.catalog_generation.data(), 32);
  h.u64(q.execution.high);
  h.u64(q.execution.low);
  // Each entry by its key's text, as a row of (key, value) pairs streams.
  const auto& inputs = q.inputs();
  const auto& names = q.create.program->input_keys;
  if (!inputs.well_formed(names.size()))
    return admission("resident row CREATE input rows are malformed or their keys unsorted or out of bounds");
  h.u64(inputs.size());
  for (std::uint64_t r = 0; r < inputs.size(); ++r) {
    h.u64(inputs.end_of(r) - inputs.begin_of(r));
    for (std::uint64_t i = inputs.begin_of(r); i < inputs.end_of(r); ++i) {
      h.text(names[inputs.keys[i]]);
      h.scalar(inputs.values[i]);
    }
  }
  return {};
}

}  // namespace

namespace {
Result<ResidentRowCreateCapacities> derive_for_valid(const ResidentRowCreateProgram& program,
                                                     const ResidentRowMutationInputs& inputs, std::uint64_t node_domain,
                                                     std::span<const std::uint64_t> match_fanout);
}  // namespace

// --- program -------------------------------------------------------------

std::vector<ResidentExecutionObligation> ResidentRowCreateProgram::obligations() const {
  std::vector<ResidentExecutionObligation> out;
  out.reserve(2 * commands.size() + 3);
  out.push_back(selection_obligation);
  for (const auto& c : commands) {
    if (const auto* m = std::get_if<ResidentRowCreateMatch>(&c)) {
      out.push_back(m->obligation);
    } else if (const auto* n = std::get_if<ResidentRowCreateNode>(&c)) {
      out.push_back(n->rhs_obligation);
      out.push_back(n->effect_obligation);
    } else if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&c)) {
      out.push_back(r->rhs_obligation);
      out.push_back(r->effect_obligation);
    } else {
      const auto& set = std::get<ResidentRowCreateSetMatched>(c);
      out.push_back(set.rhs_obligation);
      out.push_back(set.effect_obligation);
    }
  }
  out.push_back(read_set_obligation);
  if (continuation)
    out.insert(out.end(), continuation->stage_obligations.begin(), continuation->stage_obligations.end());
  out.push_back(output_obligation);
  return out;
}

Result<std::vector<ResidentRowCreateProgram::SlotOrigin>> ResidentRowCreateProgram::slot_origins() const {
  if (commands.size() > kU16Span) return budget("resident row CREATE command index exceeds its obligation ABI");
  std::vector<std::optional<SlotOrigin>> slots(entity_slots);
  std::uint16_t ordinal = 0;
  for (std::size_t k = 0; k < commands.size(); ++k) {
    SlotOrigin origin;
    origin.command = static_cast<std::uint16_t>(k);
    if (std::holds_alternative<ResidentRowCreateMatch>(commands[k])) {
      if (ordinal == 65535) return budget("resident row CREATE MATCH index exceeds u16");
      origin.kind = SlotOrigin::Kind::MatchedNode;
      origin.first = ordinal++;
    } else if (std::holds_alternative<ResidentRowCreateNode>(commands[k])) {
      origin.kind = SlotOrigin::Kind::CreatedNode;
    } else if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&commands[k])) {
      origin.kind = SlotOrigin::Kind::CreatedRelationship;
      origin.first = r->start;
      origin.second = r->end;
    } else {
      continue;
    }
    const std::uint16_t slot = *command_slot(commands[k]);
    if (slot >= entity_slots) return admission("resident row CREATE output entity slot is out of bounds");
    if (slots[slot]) return admission("resident row CREATE entity slot is bound more than once");
    slots[slot] = origin;
  }
  std::vector<SlotOrigin> out;
  out.reserve(slots.size());
  for (const auto& s : slots) {
    if (!s) return admission("resident row CREATE declares an unbound entity slot");
    out.push_back(*s);
  }
  return out;
}

Result<const ResidentRowCreateProperty*> ResidentRowCreateProgram::created_property(std::uint16_t slot,
                                                                                    std::uint16_t property) const {
  for (const auto& c : commands) {
    if (command_slot(c) != slot) continue;
    if (std::holds_alternative<ResidentRowCreateMatch>(c))
      return admission("resident row CREATE scalar outputs currently require a statement-local entity");
    const auto& list = *created_list(c);
    auto it = std::lower_bound(list.begin(), list.end(), property,
                               [](const ResidentRowCreateProperty& p, std::uint16_t v) { return p.property < v; });
    return it != list.end() && it->property == property ? &*it : nullptr;
  }
  return admission("resident row CREATE output references an unbound entity");
}

Result<void> ResidentRowCreateProgram::validate_continuation_source(const ResidentRowCreateProjectionSource& source,
                                                                    bool aggregated) const {
  using SourceKind = ResidentRowCreateProjectionSource::Kind;
  switch (source.kind) {
    case SourceKind::Entity: {
      const auto origins = QV_TRY(slot_origins());
      if (source.entity >= origins.size() || origins[source.entity].kind == SlotOrigin::Kind::MatchedNode)
        return admission("resident row CREATE continuation entity source is not statement-local");
      return {};
    }
    case SourceKind::IntegerProperty: {
      if (QV_TRY(created_property(source.entity, source.property)) == nullptr)
        return admission("resident row CREATE continuation integer source is not a created property");
      return {};
    }
    case SourceKind::AggregateInteger:
      if (!aggregated) return admission("resident row CREATE continuation reads SUM before it is produced");
      return {};
    case SourceKind::Property:
      if (QV_TRY(created_property(source.entity, source.property)) == nullptr)
        return admission("resident row CREATE continuation property source is not a created property");
      return {};
    case SourceKind::Computed: {
      if (!continuation || source.entity != 0 || source.property >= continuation->computed.size())
        return admission("resident row CREATE continuation computed source is out of bounds");
      const auto& computed = continuation->computed[source.property];
      if (QV_TRY(created_property(computed.entity, computed.property)) == nullptr ||
          !resident_row_create_computed_constant(computed.operation, computed.constant))
        return admission("resident row CREATE continuation computes from a property or constant it cannot");
      return {};
    }
  }
  return admission("resident row CREATE continuation source has an unknown kind");
}

namespace {

Kind stage_kind(const ResidentRowCreatePostStage& stage) {
  static constexpr Kind kinds[] = {Kind::Expression, Kind::Filter, Kind::Sort, Kind::Sort, Kind::Aggregate};
  return kinds[stage.index()];
}

Result<void> validate_continuation(const ResidentRowCreateProgram& p, const ResidentRowCreateContinuation& c,
                                   ObligationCheck& ob) {
  if (!p.outputs.empty() || c.stages.empty() || c.outputs.size() != 1 || c.stage_obligations.size() != c.stages.size())
    return admission("resident row CREATE continuation has an invalid legacy boundary or stage/output shape");
  constexpr const char* kSchedule = "resident row CREATE continuation has an invalid aggregate or divisor schedule";
  bool aggregated = false;
  const ResidentRowCreateProject* last_project = nullptr;
  for (std::size_t i = 0; i < c.stages.size(); ++i) {
    if (i >= 65535 + 1) return budget("resident row CREATE continuation stage exceeds u16");
    const auto& stage = c.stages[i];
    if (!ob.pass(c.stage_obligations[i], stage_kind(stage), ScopeKind::Expression, static_cast<std::uint16_t>(i)))
      return admission(kObligationFailure);
    if (const auto* project = std::get_if<ResidentRowCreateProject>(&stage)) {
      auto sorted = project->columns;
      std::sort(sorted.begin(), sorted.end());
      if (sorted.empty() || sorted.size() > kU16Span ||
          std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return admission("resident row CREATE continuation Project columns are empty or duplicated");
      for (const auto& column : project->columns) {
        QV_CHECK(p.validate_continuation_source(column, aggregated));
        // After a SUM there is one row that no work row stands behind.
        if (aggregated && column.kind != ResidentRowCreateProjectionSource::Kind::AggregateInteger)
          return admission("resident row CREATE continuation reads a row value after its aggregate");
      }
      last_project = project;
    } else if (const auto* filter = std::get_if<ResidentRowCreateModuloFilter>(&stage)) {
      if (aggregated || filter->divisor == 0) return admission(kSchedule);
      QV_CHECK(p.validate_continuation_source(
          ResidentRowCreateProjectionSource::of_integer_property(filter->entity, filter->property), aggregated));
      aggregated = false;
    } else if (const auto* sum = std::get_if<ResidentRowCreateSumInteger>(&stage)) {
      if (aggregated) return admission(kSchedule);
      QV_CHECK(p.validate_continuation_source(
          ResidentRowCreateProjectionSource::of_integer_property(sum->entity, sum->property), aggregated));
      last_project = nullptr;
      aggregated = true;
    } else {
      if (aggregated) return admission(kSchedule);
      aggregated = false;
    }
  }
  const auto& output = c.outputs.front();
  if (output.name.empty())
    return admission("resident row CREATE continuation output names must be non-empty and unique");
  QV_CHECK(p.validate_continuation_source(output.source, aggregated));
  const bool retained =
      output.source.kind == ResidentRowCreateProjectionSource::Kind::AggregateInteger ||
      (last_project != nullptr && std::find(last_project->columns.begin(), last_project->columns.end(),
                                            output.source) != last_project->columns.end());
  if (!retained) return admission("resident row CREATE continuation output was not retained by its final Project");
  return {};
}

}  // namespace

Result<void> ResidentRowCreateProgram::validate() const {
  return resident_row_create_validate_with_read_relationship_commands(*this, nullptr, nullptr);
}

Result<void> resident_row_create_validate_with_read_relationship_commands(
    const ResidentRowCreateProgram& p, const std::set<std::uint16_t>* relationship_reads,
    const std::set<std::uint16_t>* late_matches) {
  if (p.entity_slots == 0 || p.commands.empty())
    return admission("resident row CREATE requires entity slots and at least one command");
  for (std::size_t n : {p.commands.size(), p.input_keys.size(), p.property_names.size(), p.label_names.size(),
                        p.relationship_type_names.size(), p.outputs.size()}) {
    if (n > kU16Span) return budget("resident row CREATE schema exceeds its existing u16 name/obligation ABI");
  }
  if (p.continuation && (p.continuation->stages.size() > kU16Span || p.continuation->outputs.size() > kU16Span))
    return budget("resident row CREATE schema exceeds its existing u16 name/obligation ABI");
  const std::pair<const std::vector<std::string>*, const char*> tables[] = {
      {&p.input_keys, "input-key"},
      {&p.property_names, "property"},
      {&p.label_names, "label"},
      {&p.relationship_type_names, "relationship-type"}};
  for (const auto& [names, word] : tables) {
    if (!names_unique(*names))
      return admission(fmt::format("resident row CREATE {} names must be non-empty and unique", word));
  }
  if (p.property_ids.size() != p.property_names.size() || p.label_ids.size() != p.label_names.size() ||
      p.relationship_type_ids.size() != p.relationship_type_names.size())
    return admission("resident row CREATE name and immutable-token tables are misaligned");

  ObligationCheck ob;
  if (!ob.pass(p.selection_obligation, Kind::MutationSelect, ScopeKind::Selection))
    return admission(kObligationFailure);
  enum class Bound : std::uint8_t { None, Node, Relationship };
  std::vector<Bound> bound(p.entity_slots, Bound::None);
  std::vector<bool> matched(p.entity_slots, false);
  bool write_seen = false, set_seen = false;
  for (std::size_t k = 0; k < p.commands.size(); ++k) {
    if (k > 65535) return budget("resident row CREATE command index exceeds its obligation ABI");
    const auto index = static_cast<std::uint16_t>(k);
    if (const auto* set = std::get_if<ResidentRowCreateSetMatched>(&p.commands[k])) {
      // After every CREATE, so that the host's order (each clause over
      // every row before the next) is the command order.
      if (!write_seen || set->items.empty() || set->items.size() > 65535)
        return admission("resident row CREATE SET of matched nodes must follow a write and hold 1 to 65,535 items");
      for (const auto& item : set->items) {
        if (item.target >= p.entity_slots || !matched[item.target] || item.property >= p.property_names.size())
          return admission("resident row CREATE SET item names no matched node or an unknown property");
        if (item.value.kind == ResidentRowCreateValueInput::Kind::Input) {
          if (item.value.input >= p.input_keys.size())
            return admission("resident row CREATE property input-key slot is out of bounds");
        } else if (!record_scalar(item.value.literal.kind())) {
          return admission(kTemporalScalar);
        }
      }
      if (!ob.pass(set->rhs_obligation, Kind::Expression, ScopeKind::MutationCommand, index) ||
          !ob.pass(set->effect_obligation, Kind::MutationEffect, ScopeKind::MutationCommand, index))
        return admission(kObligationFailure);
      set_seen = true;
      continue;
    }
    if (set_seen) return admission("resident row CREATE SET of matched nodes must follow every CREATE");
    const std::uint16_t slot = *command_slot(p.commands[k]);
    if (slot >= p.entity_slots || bound[slot] != Bound::None)
      return admission("resident row CREATE command has an out-of-range or duplicate output entity");
    if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&p.commands[k])) {
      // A relationship MATCH of a MERGE schedule reads, as a node MATCH does.
      if (relationship_reads != nullptr && relationship_reads->contains(index)) {
        if (write_seen) return admission("resident row CREATE immutable MATCH commands must precede all writes");
      } else {
        write_seen = true;
      }
      QV_CHECK(validate_properties(p.input_keys.size(), p.property_names.size(), r->properties, true));
      const auto is_node = [&](std::uint16_t s) { return s < p.entity_slots && bound[s] == Bound::Node; };
      if (r->relationship_type >= p.relationship_type_names.size() || !is_node(r->start) || !is_node(r->end))
        return admission("resident row CREATE relationship has an invalid type or unbound node endpoint");
      if (!ob.pass(r->rhs_obligation, Kind::Expression, ScopeKind::MutationCommand, index) ||
          !ob.pass(r->effect_obligation, Kind::MutationEffect, ScopeKind::MutationCommand, index))
        return admission(kObligationFailure);
      bound[slot] = Bound::Relationship;
    } else if (const auto* n = std::get_if<ResidentRowCreateNode>(&p.commands[k])) {
      QV_CHECK(validate_labels(p.label_names.size(), n->labels, "created-node"));
      QV_CHECK(validate_properties(p.input_keys.size(), p.property_names.size(), n->properties, true));
      if (!ob.pass(n->rhs_obligation, Kind::Expression, ScopeKind::MutationCommand, index) ||
          !ob.pass(n->effect_obligation, Kind::MutationEffect, ScopeKind::MutationCommand, index))
        return admission(kObligationFailure);
      bound[slot] = Bound::Node;
      write_seen = true;
    } else {
      const auto& m = std::get<ResidentRowCreateMatch>(p.commands[k]);
      if (write_seen && (late_matches == nullptr || !late_matches->contains(index)))
        return admission("resident row CREATE immutable MATCH commands must precede all writes");
      QV_CHECK(validate_labels(p.label_names.size(), m.labels, "MATCH"));
      QV_CHECK(validate_properties(p.input_keys.size(), p.property_names.size(), m.keys, false));
      if (!ob.pass(m.obligation, Kind::PatternScan, ScopeKind::MutationCommand, index))
        return admission(kObligationFailure);
      bound[slot] = Bound::Node;
      matched[slot] = true;
    }
  }
  if (!write_seen || std::find(bound.begin(), bound.end(), Bound::None) != bound.end())
    return admission("resident row CREATE requires a write and exactly one binding for every entity slot");
  if (!ob.pass(p.read_set_obligation, Kind::MutationReadSet, ScopeKind::Selection))
    return admission(kObligationFailure);
  if (p.continuation) QV_CHECK(validate_continuation(p, *p.continuation, ob));
  if (!ob.pass(p.output_obligation, Kind::Expression, ScopeKind::PatternFinal)) return admission(kObligationFailure);

  std::set<std::string_view> names;
  for (const auto& o : p.outputs) {
    if (o.name.empty() || !names.insert(o.name).second || o.property >= p.property_names.size())
      return admission("resident row CREATE outputs require unique names and valid property slots");
    QV_CHECK(p.created_property(o.slot, o.property));
  }
  // Each read fills one created property whose null stands in its place,
  // from a node a MATCH binds. What the outputs and the continuation read
  // of such a property would be the null, not the value: refused.
  std::set<std::pair<std::uint16_t, std::uint16_t>> read_back;  // (slot, property)
  for (const auto& o : p.outputs) read_back.insert({o.slot, o.property});
  if (p.continuation) {
    const auto source = [&](const ResidentRowCreateProjectionSource& c) {
      using SourceKind = ResidentRowCreateProjectionSource::Kind;
      if (c.kind == SourceKind::Property || c.kind == SourceKind::IntegerProperty)
        read_back.insert({c.entity, c.property});
      if (c.kind == SourceKind::Computed && c.property < p.continuation->computed.size())
        read_back.insert({p.continuation->computed[c.property].entity, p.continuation->computed[c.property].property});
    };
    for (const auto& stage : p.continuation->stages) {
      if (const auto* project = std::get_if<ResidentRowCreateProject>(&stage)) {
        for (const auto& c : project->columns) source(c);
      } else if (const auto* filter = std::get_if<ResidentRowCreateModuloFilter>(&stage)) {
        read_back.insert({filter->entity, filter->property});
      } else if (const auto* sum = std::get_if<ResidentRowCreateSumInteger>(&stage)) {
        read_back.insert({sum->entity, sum->property});
      }
    }
    for (const auto& o : p.continuation->outputs) source(o.source);
  }
  for (std::size_t i = 0; i < p.matched_reads.size(); ++i) {
    const auto& read = p.matched_reads[i];
    const auto* list = read.command < p.commands.size() ? created_list(p.commands[read.command]) : nullptr;
    bool placeholder = false, returned = false;
    if (list) {
      const auto at = std::lower_bound(list->begin(), list->end(), read.property,
                                       [](const auto& e, std::uint16_t v) { return e.property < v; });
      placeholder = at != list->end() && at->property == read.property &&
                    at->value.kind == ResidentRowCreateValueInput::Kind::Literal && at->value.literal.is_null();
      returned = read_back.contains({*command_slot(p.commands[read.command]), read.property});
    }
    const bool sorted = i == 0 || p.matched_reads[i - 1] < read;
    const bool from_match = read.source < p.entity_slots && matched[read.source] && read.read < p.property_names.size();
    if (!placeholder || returned || !sorted || !from_match)
      return admission("resident row CREATE matched-node read names no created null property or no matched node");
  }
  QV_CHECK(p.slot_origins());
  return {};
}

// --- values --------------------------------------------------------------

namespace {

// The row's value of an input key in place; null for a key the row lacks.
Result<const ScalarValue*> find_input_value(const ResidentRowMutationInputs& inputs, std::uint64_t row,
                                            std::uint16_t slot, const std::vector<std::string>& input_keys) {
  if (inputs.empty()) return nullptr;
  if (row >= inputs.size()) return corrupt("resident row CREATE source lineage is outside its immutable input");
  if (slot >= input_keys.size()) return corrupt("resident row CREATE input-key name disappeared");
  const std::uint64_t begin = inputs.begin_of(row), end = inputs.end_of(row);
  // A row that carries every key holds key k at entry k.
  if (slot < end - begin && inputs.keys[begin + slot] == slot) return &inputs.values[begin + slot];
  const auto first = inputs.keys.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = inputs.keys.begin() + static_cast<std::ptrdiff_t>(end);
  const auto it = std::lower_bound(first, last, slot);
  if (it == last || *it != slot) return nullptr;
  return &inputs.values[static_cast<std::size_t>(it - inputs.keys.begin())];
}

}  // namespace

bool ResidentRowMutationInputs::well_formed(std::size_t key_count) const noexcept {
  if (keys.size() != values.size() || (ends.empty() ? !keys.empty() : ends.back() != keys.size())) return false;
  std::uint64_t begin = 0;
  for (const std::uint64_t end : ends) {
    if (end < begin) return false;
    for (std::uint64_t i = begin; i < end; ++i) {
      if (keys[i] >= key_count || (i > begin && keys[i - 1] >= keys[i])) return false;
    }
    begin = end;
  }
  return true;
}

Result<ScalarValue> resident_row_create_input_value(const ResidentRowMutationInputs& inputs, std::uint64_t row,
                                                    std::uint16_t slot, const std::vector<std::string>& input_keys) {
  const ScalarValue* v = QV_TRY(find_input_value(inputs, row, slot, input_keys));
  return v ? *v : ScalarValue::null();
}

namespace {

const ScalarValue& null_value() {
  static const ScalarValue null = ScalarValue::null();
  return null;
}

// The value a created property takes, where it is held.
Result<const ScalarValue*> property_value_in_place(const ResidentRowMutationInputs& inputs,
                                                   const ResidentRowCreateProgram& program, std::uint64_t row,
                                                   const ResidentRowCreateProperty& property) {
  const ScalarValue* v = &property.value.literal;
  if (property.value.kind == ResidentRowCreateValueInput::Kind::Input) {
    v = QV_TRY(find_input_value(inputs, row, property.value.input, program.input_keys));
    if (!v) v = &null_value();
  }
  // Input rows carry plain scalars; a literal may be temporal or a list.
  if (property.value.kind == ResidentRowCreateValueInput::Kind::Input ? !plain_scalar(v->kind())
                                                                      : !created_scalar(v->kind()))
    return admission(kTemporalScalar);
  return v;
}

}  // namespace

Result<ScalarValue> resident_row_create_property_value(const ResidentRowMutationInputs& inputs,
                                                       const ResidentRowCreateProgram& program, std::uint64_t row,
                                                       const ResidentRowCreateProperty& property) {
  return *QV_TRY(property_value_in_place(inputs, program, row, property));
}

// --- capacities ----------------------------------------------------------

Result<ResidentRowCreateCapacities> ResidentRowCreateCapacities::derive(const ResidentRowCreateProgram& program,
                                                                        const ResidentRowMutationInputs& inputs,
                                                                        std::uint64_t node_domain,
                                                                        std::span<const std::uint64_t> match_fanout) {
  QV_CHECK(program.validate());
  return derive_for_valid(program, inputs, node_domain, match_fanout);
}

namespace {

// The capacities of a program that passed its validation.
Result<ResidentRowCreateCapacities> derive_for_valid(const ResidentRowCreateProgram& program,
                                                     const ResidentRowMutationInputs& inputs, std::uint64_t node_domain,
                                                     std::span<const std::uint64_t> match_fanout) {
  if (!inputs.well_formed(program.input_keys.size()))
    return admission("resident row CREATE input rows are malformed or their keys unsorted or out of bounds");
  const std::uint64_t n0 = std::max<std::uint64_t>(1, inputs.size());
  // A keyed MATCH's fanout is at least one (the rows before it never shrink
  // the bound) and at most the image's node rows; one without keys may
  // select every node row.
  if (!match_fanout.empty()) {
    std::size_t k = 0;
    for (const auto& c : program.commands) {
      const auto* m = std::get_if<ResidentRowCreateMatch>(&c);
      if (!m) continue;
      if (k == match_fanout.size()) return admission("resident row CREATE MATCH fanouts do not cover every MATCH");
      const std::uint64_t f = match_fanout[k++];
      const bool fits = m->keys.empty() ? f == node_domain : f <= node_domain && (f >= 1 || node_domain == 0);
      if (!fits) return admission("resident row CREATE MATCH fanout is outside its node domain");
    }
    if (k != match_fanout.size()) return admission("resident row CREATE MATCH fanouts do not cover every MATCH");
  }

  // One pass over the entries: the summed payload of each input slot over
  // the input rows, and the input's own bytes.
  // A statement of few input keys sums them on the stack.
  struct SlotPayload {
    std::uint64_t sum = 0;
    bool overflow = false;
  };
  std::array<SlotPayload, 8> few{};
  std::vector<SlotPayload> many;
  if (program.input_keys.size() > few.size()) many.resize(program.input_keys.size());
  const std::span<SlotPayload> slot_payload =
      many.empty() ? std::span<SlotPayload>(few.data(), program.input_keys.size()) : std::span<SlotPayload>(many);
  std::uint64_t input_bytes = 0;
  bool input_bytes_overflow = false;
  for (std::size_t i = 0; i < inputs.keys.size(); ++i) {
    const std::uint16_t slot = inputs.keys[i];
    const std::uint64_t payload = QV_TRY(scalar_payload(inputs.values[i]));
    if (!add_to(slot_payload[slot].sum, payload)) slot_payload[slot].overflow = true;
    if (!add_to(input_bytes, program.input_keys[slot].size()) || !add_to(input_bytes, payload))
      input_bytes_overflow = true;
  }
  const auto input_payload = [&](std::uint16_t slot, const char* overflow) -> Result<std::uint64_t> {
    if (slot_payload[slot].overflow) return budget(overflow);
    return slot_payload[slot].sum;
  };

  std::uint64_t rows = n0, lineage = 0, matches = 0;
  for (const auto& c : program.commands) {
    if (!std::holds_alternative<ResidentRowCreateMatch>(c)) continue;
    const std::uint64_t fanout = match_fanout.empty() ? node_domain : match_fanout[matches];
    if (!mul_of(rows, fanout, rows)) return budget("resident row CREATE Cartesian cardinality overflows u64");
    if (!add_to(lineage, rows)) return budget("resident row CREATE lineage cardinality overflows u64");
    if (!add_to(matches, 1)) return budget("resident row CREATE MATCH count overflows u64");
  }
  const std::uint64_t expansion = rows / n0;

  std::uint64_t intents = 0, entries = 0, payload = 0;
  for (const auto& c : program.commands) {
    // A MATCH and a SET of matched nodes create nothing.
    const auto* list = created_list(c);
    if (!list) continue;
    const auto& props = *list;
    if (!add_to(intents, rows)) return budget("resident row CREATE intent cardinality overflows u64");
    std::uint64_t e = 0;
    if (!mul_of(rows, props.size(), e) || !add_to(entries, e))
      return budget("resident row CREATE property-entry cardinality overflows u64");
    for (const auto& p : props) {
      std::uint64_t bytes = 0;
      if (p.value.kind == ResidentRowCreateValueInput::Kind::Literal) {
        if (!mul_of(rows, QV_TRY(scalar_payload(p.value.literal)), bytes))
          return budget("resident row CREATE constant payload bytes overflow u64");
      } else {
        const std::uint64_t sum =
            QV_TRY(input_payload(p.value.input, "resident row CREATE source payload bytes overflow u64"));
        if (!mul_of(sum, expansion, bytes))
          return budget("resident row CREATE expanded source payload bytes overflow u64");
      }
      if (!add_to(payload, bytes)) return budget("resident row CREATE property payload bytes overflow u64");
    }
  }

  std::uint64_t output_values = 0, continuation_lineage = 0;
  if (const auto& c = program.continuation) {
    using Source = ResidentRowCreateProjectionSource;
    std::set<std::pair<std::uint16_t, std::uint16_t>> integers;
    std::set<std::uint16_t> computed;
    std::uint64_t q = rows;
    for (const auto& stage : c->stages) {
      if (const auto* project = std::get_if<ResidentRowCreateProject>(&stage)) {
        for (const auto& column : project->columns) {
          if (column.kind == Source::Kind::IntegerProperty) integers.emplace(column.entity, column.property);
          if (column.kind == Source::Kind::Computed) computed.insert(column.property);
        }
      } else if (const auto* filter = std::get_if<ResidentRowCreateModuloFilter>(&stage)) {
        integers.emplace(filter->entity, filter->property);
      } else if (const auto* skip = std::get_if<ResidentRowCreateSkip>(&stage)) {
        q = q > skip->rows ? q - skip->rows : 0;
      } else if (const auto* limit = std::get_if<ResidentRowCreateLimit>(&stage)) {
        q = std::min(q, limit->rows);
      } else {
        const auto& sum = std::get<ResidentRowCreateSumInteger>(stage);
        integers.emplace(sum.entity, sum.property);
        q = 1;
        continue;
      }
      if (!add_to(continuation_lineage, q)) return budget("resident row CREATE continuation lineage overflows u64");
    }
    for (const auto& output : c->outputs) {
      if (output.source.kind == Source::Kind::IntegerProperty)
        integers.emplace(output.source.entity, output.source.property);
      if (output.source.kind == Source::Kind::Computed) computed.insert(output.source.property);
    }
    // A computed value's operands must be ones the records compute; any
    // other kind is the host's (its error or its temporal arithmetic).
    for (const std::uint16_t index : computed) {
      const auto& value = c->computed[index];
      const ResidentRowCreateProperty* written = QV_TRY(program.created_property(value.entity, value.property));
      if (written == nullptr) return admission("resident row CREATE continuation computed property disappeared");
      for (std::uint64_t j = 0; j < n0; ++j) {
        const ScalarValue v = QV_TRY(resident_row_create_property_value(inputs, program, j, *written));
        if (!resident_row_create_computed_operand(value, v))
          return admission("resident row CREATE continuation computes from a value of another kind");
        if (written->value.kind == ResidentRowCreateValueInput::Kind::Literal) break;
      }
    }
    // The bytes of the scalar columns the final relation carries.
    for (const auto& output : c->outputs) {
      const bool property = output.source.kind == Source::Kind::Property;
      if (!property && output.source.kind != Source::Kind::Computed) continue;
      const auto* value = property ? nullptr : &c->computed[output.source.property];
      const ResidentRowCreateProperty* written = QV_TRY(program.created_property(
          property ? output.source.entity : value->entity, property ? output.source.property : value->property));
      if (written == nullptr) return admission("resident row CREATE continuation property disappeared");
      std::uint64_t bytes = 0;
      if (written->value.kind == ResidentRowCreateValueInput::Kind::Literal) {
        if (!mul_of(rows, QV_TRY(scalar_payload(written->value.literal)), bytes))
          return budget("resident row CREATE continuation payload bytes overflow u64");
      } else {
        const std::uint64_t sum = QV_TRY(
            input_payload(written->value.input, "resident row CREATE continuation source payload bytes overflow u64"));
        if (!mul_of(sum, expansion, bytes))
          return budget("resident row CREATE expanded continuation payload bytes overflow u64");
      }
      std::uint64_t constant = 0;
      if (value && value->constant.kind() == ValueKind::String &&
          !mul_of(rows, static_cast<std::uint64_t>(value->constant.as_string().size()), constant))
        return budget("resident row CREATE continuation payload bytes overflow u64");
      if (!add_to(bytes, constant) || !add_to(payload, bytes))
        return budget("resident row CREATE total payload bytes overflow u64");
    }
    for (const auto& [entity, property] : integers) {
      const ResidentRowCreateProperty* written = QV_TRY(program.created_property(entity, property));
      if (written == nullptr) return admission("resident row CREATE continuation integer property disappeared");
      for (std::uint64_t j = 0; j < n0; ++j) {
        const ScalarValue value = QV_TRY(resident_row_create_property_value(inputs, program, j, *written));
        if (!value.is_null() && value.kind() != ValueKind::Integer)
          return admission("resident row CREATE continuation requires integer-or-null properties");
        // A literal is the same on every row.
        if (written->value.kind == ResidentRowCreateValueInput::Kind::Literal) break;
      }
    }
    if (!mul_of(q, c->outputs.size(), output_values))
      return budget("resident row CREATE output-value cardinality overflows u64");
  } else if (!mul_of(rows, program.outputs.size(), output_values)) {
    return budget("resident row CREATE output-value cardinality overflows u64");
  }
  for (const auto& o : program.outputs) {
    const ResidentRowCreateProperty* p = QV_TRY(program.created_property(o.slot, o.property));
    if (p == nullptr) continue;
    std::uint64_t bytes = 0;
    if (p->value.kind == ResidentRowCreateValueInput::Kind::Literal) {
      if (!mul_of(rows, QV_TRY(scalar_payload(p->value.literal)), bytes))
        return budget("resident row CREATE output payload bytes overflow u64");
    } else {
      const std::uint64_t sum =
          QV_TRY(input_payload(p->value.input, "resident row CREATE output source payload bytes overflow u64"));
      if (!mul_of(sum, expansion, bytes))
        return budget("resident row CREATE expanded output payload bytes overflow u64");
    }
    if (!add_to(payload, bytes)) return budget("resident row CREATE total payload bytes overflow u64");
  }

  std::uint64_t name_bytes = 0;
  for (const auto* table :
       {&program.input_keys, &program.property_names, &program.label_names, &program.relationship_type_names}) {
    for (const auto& s : *table) {
      if (!add_to(name_bytes, s.size())) return budget("resident row CREATE name bytes overflow u64");
    }
  }
  if (input_bytes_overflow) return budget("resident row CREATE input bytes overflow u64");
  std::uint64_t obligations = 3;
  for (const auto& c : program.commands) obligations += std::holds_alternative<ResidentRowCreateMatch>(c) ? 1 : 2;
  if (program.continuation) obligations += program.continuation->stage_obligations.size();
  const std::uint64_t dependencies = matches > 0 ? node_domain : 0;

  std::uint64_t tmp = 0;
  if (!mul_of(matches, 4, tmp)) return budget("resident row CREATE lineage-row width overflows u64");
  std::uint64_t width = 0;
  if (!mul_of(40, program.entity_slots, width) || !add_to(width, tmp) || width > ~std::uint64_t{0} - 32)
    return budget("resident row CREATE row width overflows u64");
  if (!mul_of(obligations, 64, tmp)) return budget("resident row CREATE receipt bytes overflow u64");
  if (width + 32 >= (std::uint64_t{1} << 63)) return budget("resident row CREATE double row-bank bytes overflow u64");
  std::uint64_t bank = 0;
  if (!mul_of(rows, 2 * (width + 32), bank)) return budget("resident row CREATE row-bank bytes overflow u64");
  std::uint64_t lineage_bytes = 0, intent_bytes = 0, entry_bytes = 0, dependency_bytes = 0, value_bytes = 0,
                candidate_bytes = 0;
  if (!mul_of(lineage, 24, lineage_bytes)) return budget("resident row CREATE stage-lineage bytes overflow u64");
  if (!mul_of(intents, 56, intent_bytes)) return budget("resident row CREATE intent bytes overflow u64");
  if (!mul_of(entries, 32, entry_bytes)) return budget("resident row CREATE property-entry bytes overflow u64");
  if (!mul_of(dependencies, 8, dependency_bytes)) return budget("resident row CREATE dependency bytes overflow u64");
  if (!mul_of(output_values, 32, value_bytes)) return budget("resident row CREATE output-value bytes overflow u64");
  std::uint64_t continuation_bytes = 0;
  if (!mul_of(continuation_lineage, 16, continuation_bytes))
    return budget("resident row CREATE continuation lineage bytes overflow u64");
  if (!mul_of(node_domain, 4, candidate_bytes)) return budget("resident row CREATE dense candidate bytes overflow u64");

  std::uint64_t scratch = name_bytes;
  bool ok = add_to(scratch, 512) && add_to(scratch, input_bytes);
  std::uint64_t commands_bytes = 0;
  ok = ok && mul_of(128, program.commands.size(), commands_bytes) && add_to(scratch, commands_bytes);
  ok = ok && add_to(scratch, 64 * obligations) && add_to(scratch, bank) && add_to(scratch, lineage_bytes) &&
       add_to(scratch, intent_bytes) && add_to(scratch, entry_bytes) && add_to(scratch, dependency_bytes) &&
       add_to(scratch, value_bytes) && add_to(scratch, continuation_bytes) && add_to(scratch, payload) &&
       add_to(scratch, candidate_bytes);
  if (!ok) return budget("resident row CREATE scratch bytes overflow u64");

  return ResidentRowCreateCapacities{
      node_domain,   rows,
      intents,       entries,
      lineage,       dependencies,
      output_values, payload,
      scratch,       std::vector<std::uint64_t>(match_fanout.begin(), match_fanout.end())};
}

}  // namespace

// --- request -------------------------------------------------------------

namespace {

// The rules of a request besides its derived capacities and fingerprint
// (the program's own rules are part of the derivation).
Result<void> validate_fields(const ResidentRowMutationRequest& q) {
  if (q.execution.high == 0 && q.execution.low == 0)
    return admission("resident row mutation requires a non-zero execution ID");
  if (q.node_id_origin == 0 || !q.relationship_id_origin || *q.relationship_id_origin == 0 || q.read_layers < 1 ||
      q.read_layers > 7 || q.output_budget != 0)
    return admission("resident row CREATE has an invalid identity, layer, or legacy-payload boundary");
  const ResidentRowCreateProgram& p = *q.create.program;
  const ResidentRowCreateCapacities& derived = q.create.capacities;
  std::uint64_t nodes = 0, relationships = 0;
  for (const auto& c : p.commands) {
    if (std::holds_alternative<ResidentRowCreateNode>(c)) ++nodes;
    if (std::holds_alternative<ResidentRowCreateRelationship>(c)) ++relationships;
  }
  std::uint64_t node_candidates = 0, relationship_candidates = 0;
  if (!mul_of(derived.max_rows, nodes, node_candidates))
    return budget("resident row CREATE candidate node-ID cardinality overflows u64");
  if (!mul_of(derived.max_rows, relationships, relationship_candidates))
    return budget("resident row CREATE candidate relationship-ID cardinality overflows u64");
  std::uint64_t last = 0;
  if (node_candidates > 0 && __builtin_add_overflow(q.node_id_origin, node_candidates - 1, &last))
    return budget("resident row CREATE candidate node ID range overflows u64");
  if (relationship_candidates > 0 &&
      __builtin_add_overflow(*q.relationship_id_origin, relationship_candidates - 1, &last))
    return budget("resident row CREATE candidate relationship ID range overflows u64");
  return {};
}

// Fills a request of a valid program and its capacities, and fingerprints
// it: the capacities and the fingerprint are made from this record.
Result<void> fill_create(ResidentRowMutationRequest& q, const ResidentRowMutationTarget& target,
                         ResidentExecutionId execution, std::shared_ptr<const ResidentRowMutationInputs> inputs,
                         std::shared_ptr<const ResidentRowCreateProgram> program,
                         std::shared_ptr<const KeptRowCreateProgram> kept, ResidentRowCreateCapacities capacities,
                         std::uint64_t node_id_origin, std::uint64_t relationship_id_origin, std::uint8_t read_layers,
                         types::Layer write_layer) {
  static_cast<ResidentRowMutationTarget&>(q) = target;
  q.execution = execution;
  q.shared_inputs = std::move(inputs);
  q.create.program = std::move(program);
  q.create.capacities = std::move(capacities);
  q.create.kept = std::move(kept);
  q.node_id_origin = node_id_origin;
  q.relationship_id_origin = relationship_id_origin;
  q.output_budget = 0;
  q.read_layers = read_layers;
  q.write_layer = write_layer;
  q.fingerprint = QV_TRY(fingerprint_of(q, q.create.kept.get()));
  return validate_fields(q);
}

// A request of a program no earlier run kept: its capacities derived from
// the program and the rows, then its fields filled.
Result<void> fill_unkept_create(ResidentRowMutationRequest& q, const ResidentRowMutationTarget& target,
                                ResidentExecutionId execution, std::shared_ptr<const ResidentRowMutationInputs> inputs,
                                ResidentRowCreateProgram program, std::uint64_t node_id_origin,
                                std::uint64_t relationship_id_origin, std::uint8_t read_layers,
                                types::Layer write_layer, std::uint64_t node_domain,
                                std::span<const std::uint64_t> match_fanout) {
  ResidentRowCreateCapacities capacities = QV_TRY(ResidentRowCreateCapacities::derive(
      program, inputs ? *inputs : ResidentRowMutationRequest::no_row_mutation_inputs(), node_domain, match_fanout));
  return fill_create(q, target, execution, std::move(inputs),
                     std::make_shared<const ResidentRowCreateProgram>(std::move(program)), nullptr,
                     std::move(capacities), node_id_origin, relationship_id_origin, read_layers, write_layer);
}

}  // namespace

Result<ResidentRowMutationRequest> ResidentRowMutationRequest::build_create(
    const ResidentRowMutationTarget& target, ResidentExecutionId execution, ResidentRowMutationInputs inputs,
    ResidentRowCreateProgram program, std::uint64_t node_id_origin, std::uint64_t relationship_id_origin,
    std::uint8_t read_layers, types::Layer write_layer, std::uint64_t node_domain,
    std::span<const std::uint64_t> match_fanout) {
  ResidentRowMutationRequest q;
  QV_CHECK(fill_unkept_create(
      q, target, execution, std::make_shared<const ResidentRowMutationInputs>(std::move(inputs)), std::move(program),
      node_id_origin, relationship_id_origin, read_layers, write_layer, node_domain, match_fanout));
  return q;
}

Result<CheckedRowMutationRequest> CheckedRowMutationRequest::check(ResidentRowMutationRequest request) {
  QV_CHECK(request.validate());
  return CheckedRowMutationRequest(std::make_shared<const ResidentRowMutationRequest>(std::move(request)));
}

Result<CheckedRowMutationRequest> CheckedRowMutationRequest::build_create(
    const ResidentRowMutationTarget& target, ResidentExecutionId execution, ResidentRowMutationInputs inputs,
    ResidentRowCreateProgram program, std::uint64_t node_id_origin, std::uint64_t relationship_id_origin,
    std::uint8_t read_layers, types::Layer write_layer, std::uint64_t node_domain,
    std::span<const std::uint64_t> match_fanout) {
  return build_create_sharing(target, execution, std::make_shared<const ResidentRowMutationInputs>(std::move(inputs)),
                              std::move(program), node_id_origin, relationship_id_origin, read_layers, write_layer,
                              node_domain, match_fanout);
}

Result<CheckedRowMutationRequest> CheckedRowMutationRequest::build_create_sharing(
    const ResidentRowMutationTarget& target, ResidentExecutionId execution,
    std::shared_ptr<const ResidentRowMutationInputs> inputs, ResidentRowCreateProgram program,
    std::uint64_t node_id_origin, std::uint64_t relationship_id_origin, std::uint8_t read_layers,
    types::Layer write_layer, std::uint64_t node_domain, std::span<const std::uint64_t> match_fanout) {
  auto q = std::make_shared<ResidentRowMutationRequest>();
  QV_CHECK(fill_unkept_create(*q, target, execution, std::move(inputs), std::move(program), node_id_origin,
                              relationship_id_origin, read_layers, write_layer, node_domain, match_fanout));
  return CheckedRowMutationRequest(std::shared_ptr<const ResidentRowMutationRequest>(std::move(q)));
}

const ResidentRowMutationInputs& ResidentRowMutationRequest::no_row_mutation_inputs() noexcept {
  static const ResidentRowMutationInputs none;
  return none;
}

Result<ResidentDigest> ResidentRowMutationRequest::compute_fingerprint() const {
  if (!create.program) return admission("resident row CREATE has no program");
  return fingerprint_of(*this, nullptr);
}

namespace {

Result<ResidentDigest> fingerprint_of(const ResidentRowMutationRequest& q, const KeptRowCreateProgram* kept) {
  // The keyed state is the same for every request: derived once, copied.
  static const types::Blake3 context = types::Blake3::derived_key("quorvanta.resident-row-mutation.create.v2");
  Hasher h{context};
  QV_CHECK(hash_header(h, q));
  const ResidentRowCreateProgram& p = *q.create.program;
  if (kept) {
    h.put(kept->stream().data(), kept->stream().size());
  } else {
    feed_program(h, p);
  }
  const auto& c = q.create.capacities;
  for (std::uint64_t v : {c.node_domain, c.max_rows, c.intents, c.property_entries, c.node_lineage, c.dependencies,
                          c.output_values, c.payload_bytes, c.scratch_bytes})
    h.u64(v);
  h.u64(q.node_id_origin);
  h.u64(q.relationship_id_origin.value_or(0));
  h.u64(q.read_layers);
  h.u8(static_cast<std::uint8_t>(q.write_layer));
  // Computed continuation values follow everything else, and only when
  // there are some: a request without them streams what it always did, and
  // the stream before them delimits itself.
  if (p.continuation && !p.continuation->computed.empty()) {
    h.u64(p.continuation->computed.size());
    for (const auto& computed : p.continuation->computed) {
      h.u8(static_cast<std::uint8_t>(computed.operation));
      h.u64(computed.entity);
      h.u64(computed.property);
      h.scalar(computed.constant);
      h.u8(computed.constant_first ? 1 : 0);
    }
  }
  // The fanouts follow only where a MATCH has keys, which the program
  // stream above already says.
  const bool keyed = std::any_of(p.commands.begin(), p.commands.end(), [](const auto& command) {
    const auto* m = std::get_if<ResidentRowCreateMatch>(&command);
    return m && !m->keys.empty();
  });
  if (keyed) {
    h.u64(c.match_fanout.size());
    for (const std::uint64_t f : c.match_fanout) h.u64(f);
  }
  return h.digest();
}

}  // namespace

Result<void> ResidentRowMutationRequest::validate() const {
  if (!create.program) return admission("resident row CREATE has no program");
  const ResidentRowCreateCapacities derived = QV_TRY(ResidentRowCreateCapacities::derive(
      *create.program, inputs(), create.capacities.node_domain, create.capacities.match_fanout));
  if (!(derived == create.capacities))
    return admission("resident row CREATE capacities do not match its immutable program and input");
  QV_CHECK(validate_fields(*this));
  if (QV_TRY(compute_fingerprint()) != fingerprint)
    return admission("resident row CREATE fingerprint does not match its immutable command");
  return {};
}

Result<std::uint64_t> ResidentRowMutationRequest::create_scratch_bytes() const {
  QV_CHECK(validate());
  return create.capacities.scratch_bytes;
}

Result<std::shared_ptr<const KeptRowCreateProgram>> KeptRowCreateProgram::keep(ResidentRowCreateProgram program) {
  QV_CHECK(program.validate());
  auto kept = std::shared_ptr<KeptRowCreateProgram>(new KeptRowCreateProgram());
  Feed<ByteSink> stream;
  feed_program(stream, program);
  kept->stream_ = std::move(stream.out);
  kept->obligations_ = program.obligations();
  kept->origins_ = QV_TRY(program.slot_origins());
  kept->matches_ = std::any_of(program.commands.begin(), program.commands.end(),
                               [](const auto& c) { return std::holds_alternative<ResidentRowCreateMatch>(c); });
  kept->program_ = std::make_shared<const ResidentRowCreateProgram>(std::move(program));
  return std::shared_ptr<const KeptRowCreateProgram>(std::move(kept));
}

Result<CheckedRowMutationRequest> build_kept_row_create(
    const std::shared_ptr<const KeptRowCreateProgram>& kept, const ResidentRowMutationTarget& target,
    ResidentExecutionId execution, std::shared_ptr<const ResidentRowMutationInputs> inputs,
    std::uint64_t node_id_origin, std::uint64_t relationship_id_origin, std::uint8_t read_layers,
    types::Layer write_layer, std::uint64_t node_domain, std::span<const std::uint64_t> match_fanout) {
  // The program was validated when it was kept, and its stream made: the
  // request shares both, and is built in its final place.
  const ResidentRowMutationInputs& rows = inputs ? *inputs : ResidentRowMutationRequest::no_row_mutation_inputs();
  ResidentRowCreateCapacities capacities;
  if (inputs && !kept->matches() && match_fanout.empty()) {
    // Without a MATCH the domain adds its field and its candidate bytes to
    // the scratch, last: the derivation's own sums and messages.
    auto known = kept->domain_free_capacities();
    if (!known || known->inputs != inputs) {
      auto made = std::make_shared<KeptRowCreateProgram::DomainFreeCapacities>();
      made->inputs = inputs;
      made->capacities = QV_TRY(derive_for_valid(kept->program(), rows, 0, {}));
      known = made;
      kept->keep_domain_free_capacities(std::move(made));
    }
    capacities = known->capacities;
    capacities.node_domain = node_domain;
    std::uint64_t candidate_bytes = 0;
    if (!mul_of(node_domain, 4, candidate_bytes))
      return budget("resident row CREATE dense candidate bytes overflow u64");
    if (!add_to(capacities.scratch_bytes, candidate_bytes))
      return budget("resident row CREATE scratch bytes overflow u64");
  } else {
    capacities = QV_TRY(derive_for_valid(kept->program(), rows, node_domain, match_fanout));
  }
  auto q = std::make_shared<ResidentRowMutationRequest>();
  QV_CHECK(fill_create(*q, target, execution, std::move(inputs), kept->shared_program(), kept, std::move(capacities),
                       node_id_origin, relationship_id_origin, read_layers, write_layer));
  return CheckedRowMutationRequest(std::shared_ptr<const ResidentRowMutationRequest>(std::move(q)));
}

// --- results -------------------------------------------------------------

namespace {
Result<void> check_create_result(const ResidentRowMutationResult& result, const ResidentRowMutationRequest& q,
                                 ResidentMutationBackend backend);
}  // namespace

ResidentRowMutationResult ResidentRowMutationResult::for_request(const ResidentRowMutationRequest& q,
                                                                 ResidentDeviceCompletion completion) {
  ResidentRowMutationResult r;
  static_cast<ResidentWriteGeneration&>(r) = q.generation();
  r.request_fingerprint = q.fingerprint;
  r.completion = completion;
  return r;
}

Result<ResidentRowCreateResult> ResidentRowMutationResult::validate_for_publication(ResidentRowMutationResult result,
                                                                                    const ResidentRowMutationRequest& q,
                                                                                    ResidentMutationBackend backend) {
  QV_CHECK(q.validate());
  QV_CHECK(check_create_result(result, q, backend));
  return std::move(*result.create);
}

Result<ResidentRowCreateResult> ResidentRowMutationResult::validate_for_publication(ResidentRowMutationResult result,
                                                                                    const CheckedRowMutationRequest& q,
                                                                                    ResidentMutationBackend backend) {
  QV_CHECK(check_create_result(result, *q, backend));
  return std::move(*result.create);
}

Result<void> check_row_create_result_in_place(const ResidentRowMutationResult& result,
                                              const CheckedRowMutationRequest& q, ResidentMutationBackend backend) {
  return check_create_result(result, *q, backend);
}

namespace {

// The replay of a CREATE result against the valid request it answers, step
// by step in the order the publisher reads it: the commands' receipts and
// MATCH lineage, the read dependencies, the continuation's stages, the
// entities bound in each work row, the labels, the intents, the scalar
// outputs and the final relation. It reads the result where it lies.
class CreateResultReplay {
 public:
  CreateResultReplay(const ResidentRowMutationRequest& q, const KeptRowCreateProgram* kept,
                     const ResidentRowCreateResult& out, const std::vector<ResidentExecutionReceipt>& receipts)
      : q(q),
        kept(kept),
        out(out),
        p(*q.create.program),
        cap(q.create.capacities),
        receipts(receipts),
        inputs(q.inputs()),
        n0(std::max<std::uint64_t>(1, inputs.size())),
        work_rows(n0) {}

  Result<void> check();

 private:
  Result<void> replay_commands();
  Result<void> replay_keyed_match(const std::vector<ResidentRowCreateMatchLineageEntry>& entries, std::uint64_t rows,
                                  std::vector<std::uint64_t>& next, std::vector<std::uint32_t>& next_candidates);
  Result<void> replay_cartesian_match(const std::vector<ResidentRowCreateMatchLineageEntry>& entries,
                                      std::uint64_t rows, std::vector<std::uint64_t>& next,
                                      std::vector<std::uint32_t>& next_candidates);
  Result<void> check_dependencies();
  Result<void> replay_continuation();
  Result<void> check_entities();
  Result<void> check_labels() const;
  Result<void> check_intents();
  Result<void> check_scalar_outputs() const;
  Result<void> check_final_relation() const;

  // Work row w is input row w until a MATCH multiplies the rows: `work`
  // is filled then.
  std::uint64_t source_of(std::uint64_t w) const { return work.empty() ? w : work[w]; }
  // A created integer property of the entity in `slot` on work row `w`.
  Result<std::optional<std::int64_t>> integer_at(const ResidentRowCreateProperty& prop, std::uint64_t w) const {
    const ScalarValue& v = *QV_TRY(property_value_in_place(inputs, p, source_of(w), prop));
    if (v.is_null()) return std::optional<std::int64_t>{};
    if (v.kind() != ValueKind::Integer)
      return corrupt("resident row CREATE continuation read a non-integer admitted property");
    return std::optional<std::int64_t>{v.as_integer()};
  }
  Result<const ResidentRowCreateProperty*> written(std::uint16_t entity, std::uint16_t property) const {
    const ResidentRowCreateProperty* prop = QV_TRY(p.created_property(entity, property));
    if (prop == nullptr) return corrupt("resident row CREATE continuation integer property disappeared");
    return prop;
  }
  // Row w's entity in slot m.
  const ResidentRowCreateEntity& entity_at(std::uint64_t w, std::size_t m) const {
    return out.entities[static_cast<std::size_t>(w) * width + m];
  }
  // A candidate's place in the set (every replayed candidate is in it).
  // Work rows mostly visit the candidates in order (a MATCH yields them
  // ascending, a Cartesian product repeats one), so the place after the
  // last one found, or that one again, is tried before a search.
  std::size_t candidate_at(std::uint32_t candidate) {
    for (const std::size_t i : {last_candidate + 1, last_candidate}) {
      if (i < candidate_set.size() && candidate_set[i] == candidate) return last_candidate = i;
    }
    return last_candidate = static_cast<std::size_t>(
               std::lower_bound(candidate_set.begin(), candidate_set.end(), candidate) - candidate_set.begin());
  }

  const ResidentRowMutationRequest& q;
  const KeptRowCreateProgram* kept;
  const ResidentRowCreateResult& out;
  const ResidentRowCreateProgram& p;
  const ResidentRowCreateCapacities& cap;
  const std::vector<ResidentExecutionReceipt>& receipts;
  const ResidentRowMutationInputs& inputs;
  const std::uint64_t n0;

  // Command replay: each work row's input row and its candidates, one per
  // MATCH so far, row after row.
  std::vector<std::uint64_t> work;
  std::uint64_t work_rows;
  std::vector<std::uint32_t> work_candidates;
  std::size_t matched = 0;
  std::size_t cursor = 1, stage = 0;
  // The distinct rows the MATCHes read, ascending once all are in.
  std::vector<std::uint32_t> candidate_set;
  std::uint64_t lineage_total = 0;
  bool keyed = false;  // a MATCH with keys: its candidates repeat and need not ascend
  // The work rows after the MATCHes.
  std::uint64_t rows = 0;

  // Continuation replay: each stage's rows are exactly what the stage keeps
  // of the rows before it.
  std::vector<std::uint64_t> current;
  std::uint64_t final_rows = 0;
  bool aggregated = false;
  std::int64_t aggregate = 0;

  std::size_t width = 0;
  std::size_t last_candidate = 0;
  std::uint64_t created_nodes = 0, created_relationships = 0;
};

Result<void> CreateResultReplay::check() {
  if (receipts.empty()) return corrupt("resident row CREATE source receipt disappeared");
  if (receipts[0].input_cardinality != 1 || receipts[0].output_cardinality != n0)
    return corrupt("resident row CREATE source receipt has an invalid cardinality");
  QV_CHECK(replay_commands());
  QV_CHECK(check_dependencies());
  rows = work_rows;
  QV_CHECK(replay_continuation());
  if (cursor >= receipts.size()) return corrupt("resident row CREATE final-relation receipt disappeared");
  if (cursor + 1 != receipts.size() || receipts[cursor].input_cardinality != final_rows ||
      receipts[cursor].output_cardinality != final_rows || out.work_rows.size() != rows || cap.max_rows < rows ||
      cap.dependencies < out.dependencies.size())
    return corrupt("resident row CREATE final relation or receipt cardinality is invalid");
  QV_CHECK(check_entities());
  QV_CHECK(check_labels());
  QV_CHECK(check_intents());
  QV_CHECK(check_scalar_outputs());
  return check_final_relation();
}

// Each command's receipts in turn, and each MATCH's lineage stage: the work
// rows it makes of the rows before it.
Result<void> CreateResultReplay::replay_commands() {
  for (std::size_t k = 0; k < p.commands.size(); ++k) {
    if (k >= kU16Span) return corrupt("resident row CREATE command index exceeds its receipted ABI");
    const std::uint64_t rows = work_rows;
    if (const auto* match = std::get_if<ResidentRowCreateMatch>(&p.commands[k])) {
      if (cursor >= receipts.size()) return corrupt("resident row CREATE MATCH receipt disappeared");
      if (stage >= out.match_lineage.size() || out.match_lineage[stage].command != k)
        return corrupt("resident row CREATE MATCH lineage stage is missing or reordered");
      const auto& entries = out.match_lineage[stage].entries;
      const std::uint64_t e = entries.size();
      if (receipts[cursor].input_cardinality != rows || receipts[cursor].output_cardinality != e)
        return corrupt("resident row CREATE MATCH receipt disagrees with its lineage stage");
      std::vector<std::uint64_t> next;
      std::vector<std::uint32_t> next_candidates;
      if (rows == 0) {
        if (e != 0) return corrupt("resident row CREATE expanded an empty MATCH input");
      } else if (!match->keys.empty()) {
        QV_CHECK(replay_keyed_match(entries, rows, next, next_candidates));
      } else {
        QV_CHECK(replay_cartesian_match(entries, rows, next, next_candidates));
      }
      if (!add_to(lineage_total, e)) return budget("resident row CREATE validated dependency input overflows u64");
      work = std::move(next);
      work_rows = work.size();
      work_candidates = std::move(next_candidates);
      ++matched;
      ++stage;
      ++cursor;
    } else {
      if (cursor >= receipts.size()) return corrupt("resident row CREATE expression receipt disappeared");
      if (cursor + 1 >= receipts.size()) return corrupt("resident row CREATE effect receipt disappeared");
      for (std::size_t i : {cursor, cursor + 1}) {
        if (receipts[i].input_cardinality != rows || receipts[i].output_cardinality != rows)
          return corrupt("resident row CREATE command receipts do not prove one complete effect per row");
      }
      cursor += 2;
    }
  }
  if (stage != out.match_lineage.size())
    return corrupt("resident row CREATE result contains an uncompiled MATCH lineage stage");
  if (matched > 1 || keyed) {
    std::sort(candidate_set.begin(), candidate_set.end());
    candidate_set.erase(std::unique(candidate_set.begin(), candidate_set.end()), candidate_set.end());
  }
  return {};
}

// A MATCH with keys: each work row has candidates of its own, ascending,
// parent after parent. Whether they hold the keys the publisher reads from
// the nodes themselves.
Result<void> CreateResultReplay::replay_keyed_match(const std::vector<ResidentRowCreateMatchLineageEntry>& entries,
                                                    std::uint64_t rows, std::vector<std::uint64_t>& next,
                                                    std::vector<std::uint32_t>& next_candidates) {
  keyed = true;
  const std::uint64_t e = entries.size();
  std::uint64_t cells = 0;
  if (!mul_of(e, matched + 1, cells)) return budget("resident row CREATE validated MATCH cardinality overflows u64");
  next.reserve(e);
  next_candidates.reserve(cells);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.parent >= rows) return corrupt("resident row CREATE MATCH parent lineage disappeared");
    if (entry.candidate >= cap.node_domain)
      return corrupt("resident row CREATE MATCH candidates are duplicated, unordered, or out of range");
    if ((i > 0 && (entries[i - 1].parent > entry.parent ||
                   (entries[i - 1].parent == entry.parent && entries[i - 1].candidate >= entry.candidate))) ||
        entry.source != source_of(entry.parent))
      return corrupt("resident row CREATE MATCH lineage is not stable parent-major order");
    candidate_set.push_back(entry.candidate);
    next.push_back(entry.source);
    const auto from = work_candidates.begin() + static_cast<std::ptrdiff_t>(entry.parent * matched);
    next_candidates.insert(next_candidates.end(), from, from + static_cast<std::ptrdiff_t>(matched));
    next_candidates.push_back(entry.candidate);
  }
  return {};
}

// A MATCH without keys: the first parent's candidates, ascending, repeated
// for every work row.
Result<void> CreateResultReplay::replay_cartesian_match(const std::vector<ResidentRowCreateMatchLineageEntry>& entries,
                                                        std::uint64_t rows, std::vector<std::uint64_t>& next,
                                                        std::vector<std::uint32_t>& next_candidates) {
  const std::uint64_t e = entries.size();
  std::vector<std::uint32_t> candidates;
  for (const auto& entry : entries) {
    if (entry.parent != 0) break;
    if ((!candidates.empty() && candidates.back() >= entry.candidate) || entry.candidate >= cap.node_domain)
      return corrupt("resident row CREATE MATCH candidates are duplicated, unordered, or out of range");
    candidates.push_back(entry.candidate);
  }
  candidate_set.insert(candidate_set.end(), candidates.begin(), candidates.end());
  std::uint64_t expect = 0, cells = 0;
  if (!mul_of(rows, candidates.size(), expect) || !mul_of(expect, matched + 1, cells))
    return budget("resident row CREATE validated MATCH cardinality overflows u64");
  if (expect != e) return corrupt("resident row CREATE MATCH omitted or duplicated Cartesian rows");
  next.reserve(e);
  next_candidates.reserve(cells);
  std::size_t i = 0;
  for (std::uint64_t parent = 0; parent < rows; ++parent) {
    for (std::uint32_t c : candidates) {
      if (i >= entries.size()) return corrupt("resident row CREATE MATCH lineage ended early");
      const auto& entry = entries[i++];
      if (entry.parent >= rows) return corrupt("resident row CREATE MATCH parent lineage disappeared");
      if (entry.parent != parent || entry.source != source_of(parent) || entry.candidate != c)
        return corrupt("resident row CREATE MATCH lineage is not stable parent-major Cartesian order");
      next.push_back(entry.source);
      const auto from = work_candidates.begin() + static_cast<std::ptrdiff_t>(parent * matched);
      next_candidates.insert(next_candidates.end(), from, from + static_cast<std::ptrdiff_t>(matched));
      next_candidates.push_back(c);
    }
  }
  if (i != entries.size()) return corrupt("resident row CREATE MATCH lineage contains trailing rows");
  return {};
}

// The read dependencies: every distinct candidate the MATCHes read, once,
// ascending.
Result<void> CreateResultReplay::check_dependencies() {
  if (cursor >= receipts.size()) return corrupt("resident row CREATE dependency receipt disappeared");
  const auto& deps = out.dependencies;
  bool ok = receipts[cursor].input_cardinality == lineage_total && receipts[cursor].output_cardinality == deps.size() &&
            deps.size() == candidate_set.size();
  for (std::size_t i = 0; ok && i < deps.size(); ++i) {
    ok = deps[i].kind == types::EntityKind::Node && deps[i].row < cap.node_domain && deps[i].row == candidate_set[i] &&
         (i == 0 || deps[i - 1] < deps[i]);
  }
  if (!ok) return corrupt("resident row CREATE read dependencies are incomplete, duplicated, or malformed");
  ++cursor;
  return {};
}

// Each continuation stage's rows: exactly what the stage keeps of the rows
// before it.
Result<void> CreateResultReplay::replay_continuation() {
  final_rows = rows;
  if (!p.continuation) {
    if (!out.continuation_lineage.empty() || out.final_relation)
      return corrupt("resident row CREATE without a continuation exposed a foreign final relation");
    return {};
  }
  const auto& c = *p.continuation;
  if (out.continuation_lineage.size() != c.stages.size())
    return corrupt("resident row CREATE continuation lineage count is invalid");
  current.resize(rows);
  for (std::uint64_t w = 0; w < rows; ++w) current[w] = w;
  for (std::size_t i = 0; i < c.stages.size(); ++i) {
    if (i >= kU16Span) return corrupt("resident row CREATE continuation stage exceeds u16");
    if (cursor >= receipts.size()) return corrupt("resident row CREATE continuation receipt disappeared");
    const auto& lineage = out.continuation_lineage[i];
    if (lineage.stage != i || receipts[cursor].input_cardinality != final_rows)
      return corrupt("resident row CREATE continuation receipt or stage index is malformed");
    const auto& stage = c.stages[i];
    const auto& kept = lineage.rows;
    if (std::holds_alternative<ResidentRowCreateProject>(stage)) {
      if (kept != current) return corrupt("resident row CREATE Project changed its work-row relation");
    } else if (const auto* filter = std::get_if<ResidentRowCreateModuloFilter>(&stage)) {
      const ResidentRowCreateProperty* prop = QV_TRY(written(filter->entity, filter->property));
      const auto divisor = static_cast<std::int64_t>(filter->divisor);
      const auto operand = static_cast<std::int64_t>(filter->operand);
      std::size_t next = 0;
      for (const std::uint64_t w : current) {
        const auto v = QV_TRY(integer_at(*prop, w));
        const bool keep = v && arithmetic::remainder(*v, divisor) == operand;
        const bool listed = next < kept.size() && kept[next] == w;
        if (keep != listed) {
          // Tell a lineage that is no subset of the rows from one that
          // kept the wrong rows.
          const bool subset = std::adjacent_find(kept.begin(), kept.end(), std::greater_equal<>{}) == kept.end() &&
                              std::includes(current.begin(), current.end(), kept.begin(), kept.end());
          return corrupt(subset ? "resident row CREATE filter lineage disagrees with its predicate"
                                : "resident row CREATE filter lineage is not an ordered subset");
        }
        next += listed ? 1 : 0;
      }
      if (next != kept.size()) return corrupt("resident row CREATE filter lineage is not an ordered subset");
    } else if (const auto* skip = std::get_if<ResidentRowCreateSkip>(&stage)) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip->rows, current.size()));
      if (!std::equal(kept.begin(), kept.end(), current.begin() + static_cast<std::ptrdiff_t>(n), current.end()))
        return corrupt("resident row CREATE SKIP lineage is not the exact suffix");
    } else if (const auto* limit = std::get_if<ResidentRowCreateLimit>(&stage)) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit->rows, current.size()));
      if (!std::equal(kept.begin(), kept.end(), current.begin(), current.begin() + static_cast<std::ptrdiff_t>(n)))
        return corrupt("resident row CREATE LIMIT lineage is not the exact prefix");
    } else {
      const auto& sum = std::get<ResidentRowCreateSumInteger>(stage);
      if (!kept.empty()) return corrupt("resident row CREATE SUM exposed a row permutation");
      const ResidentRowCreateProperty* prop = QV_TRY(written(sum.entity, sum.property));
      for (const std::uint64_t w : current) {
        const auto v = QV_TRY(integer_at(*prop, w));
        if (v && __builtin_add_overflow(aggregate, *v, &aggregate))
          return types::fail(ErrorCode::QueryType, "integer aggregate sum overflow");
      }
      aggregated = true;
    }
    final_rows = aggregated ? 1 : kept.size();
    if (receipts[cursor].output_cardinality != final_rows)
      return corrupt("resident row CREATE continuation receipt cardinality is invalid");
    current = kept;
    ++cursor;
  }
  return {};
}

// The entity each work row binds in each slot: a MATCH's node as read (one
// identity per read row, none a created node's), a created one the
// identity its command and work row give it.
Result<void> CreateResultReplay::check_entities() {
  // Identity bases of the writing commands.
  types::InlineTable<std::uint64_t, 8> base(p.commands.size(), 0);
  {
    std::uint64_t nodes = 0, relationships = 0;
    for (std::size_t k = 0; k < p.commands.size(); ++k) {
      if (std::holds_alternative<ResidentRowCreateNode>(p.commands[k])) {
        base[k] = nodes;
        if (!add_to(nodes, rows)) return budget("resident row CREATE validated node-ID offset overflows u64");
      } else if (std::holds_alternative<ResidentRowCreateRelationship>(p.commands[k])) {
        base[k] = relationships;
        if (!add_to(relationships, rows))
          return budget("resident row CREATE validated relationship-ID offset overflows u64");
      }
    }
  }
  if (!q.relationship_id_origin) return corrupt("resident row CREATE relationship-ID origin disappeared");
  std::vector<ResidentRowCreateProgram::SlotOrigin> own_origins;
  if (!kept) own_origins = QV_TRY(p.slot_origins());
  const auto& origins = kept ? kept->slot_origins() : own_origins;

  using Origin = ResidentRowCreateProgram::SlotOrigin;
  // The identity claimed for each read row (0: none yet), by the row's
  // place among the reads; one row, one identity, and no identity for two.
  std::vector<std::uint64_t> identity_of_row(candidate_set.size(), 0);
  // Each created slot has its own command and each command its own range of
  // identities, so identities that equal origin + base + work row are
  // distinct: counting them is enough.
  width = p.entity_slots;
  std::uint64_t entity_count = 0;
  if (!mul_of(rows, width, entity_count)) return budget("resident row CREATE validated entity count overflows u64");
  if (out.entities.size() != entity_count || out.candidates != work_candidates)
    return corrupt("resident row CREATE final work-row lineage or entity width is malformed");
  for (std::uint64_t w = 0; w < rows; ++w) {
    const auto& row = out.work_rows[w];
    if (row.index != w || row.source != source_of(w))
      return corrupt("resident row CREATE final work-row lineage or entity width is malformed");
    for (std::size_t m = 0; m < origins.size(); ++m) {
      const ResidentRowCreateEntity& e = entity_at(w, m);
      const Origin& o = origins[m];
      if (e.identity == 0) return corrupt("resident row CREATE entity binding has a zero stable ID");
      if (o.kind == Origin::Kind::MatchedNode) {
        if (o.first >= matched) return corrupt("resident row CREATE MATCH entity lost its lineage value");
        const std::uint32_t candidate = work_candidates[static_cast<std::size_t>(w) * matched + o.first];
        bool ok = e.kind == types::EntityKind::Node && !e.origin && e.resident_row == candidate;
        if (ok) {
          std::uint64_t& claimed = identity_of_row[candidate_at(candidate)];
          ok = claimed == 0 || claimed == e.identity;
          claimed = e.identity;
        }
        if (!ok) return corrupt("resident row CREATE forged an immutable MATCH entity binding");
        continue;
      }
      const bool node = o.kind == Origin::Kind::CreatedNode;
      const std::uint64_t origin = node ? q.node_id_origin : *q.relationship_id_origin;
      std::uint64_t expect = 0;
      if (__builtin_add_overflow(origin, base[o.command], &expect) || __builtin_add_overflow(expect, w, &expect))
        return budget(node ? "resident row CREATE node ID overflowed during validation"
                           : "resident row CREATE relationship ID overflowed during validation");
      if (e.identity != expect || e.resident_row || !e.origin || e.origin->command != o.command ||
          e.origin->sequence != w || e.kind != (node ? types::EntityKind::Node : types::EntityKind::Relationship))
        return corrupt(fmt::format("resident row CREATE forged or duplicated {} binding in entity slot {}",
                                   node ? "node" : "relationship", m));
      ++(node ? created_nodes : created_relationships);
    }
  }
  std::vector<std::uint64_t> claimed;
  claimed.reserve(identity_of_row.size());
  for (std::uint64_t id : identity_of_row) {
    if (id != 0) claimed.push_back(id);
  }
  std::sort(claimed.begin(), claimed.end());
  if (std::adjacent_find(claimed.begin(), claimed.end()) != claimed.end())
    return corrupt("resident row CREATE forged an immutable MATCH entity binding");
  // Created node identities fill [origin, origin + created nodes).
  for (std::uint64_t id : claimed) {
    if (id >= q.node_id_origin && id - q.node_id_origin < created_nodes)
      return corrupt("resident row CREATE reused an immutable node ID for a created node");
  }
  return {};
}

// Node labels: each writing command's once.
Result<void> CreateResultReplay::check_labels() const {
  const std::span<const std::uint16_t> labels(out.command_labels);
  std::size_t at = 0;
  for (const auto& command : p.commands) {
    const auto* n = std::get_if<ResidentRowCreateNode>(&command);
    const std::size_t count = n ? n->labels.size() : 0;
    if (at >= labels.size() || labels[at] != count || labels.size() - at - 1 < count)
      return corrupt("resident row CREATE intent action disagrees with its compiled command");
    for (std::size_t i = 0; i < count; ++i)
      if (labels[at + 1 + i] != n->labels[i])
        return corrupt("resident row CREATE intent action disagrees with its compiled command");
    at += 1 + count;
  }
  if (at != labels.size()) return corrupt("resident row CREATE intent action disagrees with its compiled command");
  return {};
}

// Work intents: one per work row and writing command, in that order.
Result<void> CreateResultReplay::check_intents() {
  if (out.work_intents.size() > cap.intents)
    return corrupt("resident row CREATE intent count exceeds its admitted bytes");
  std::size_t next_intent = 0;
  std::uint64_t entry_count = 0;
  for (std::uint64_t w = 0; w < rows; ++w) {
    const auto& row = out.work_rows[w];
    for (std::size_t c = 0; c < p.commands.size(); ++c) {
      const auto& command = p.commands[c];
      if (!created_list(command)) continue;
      if (next_intent >= out.work_intents.size()) return corrupt("resident row CREATE omitted a required graph intent");
      const ResidentRowMutationWorkIntent& intent = out.work_intents[next_intent++];
      const std::uint16_t slot = *command_slot(command);
      if (slot >= width) return corrupt("resident row CREATE intent target slot disappeared");
      const bool relationship_command = std::holds_alternative<ResidentRowCreateRelationship>(command);
      const ResidentRowCreateEntity& bound = entity_at(w, slot);
      // The bound entity's identity is the (work row, command)'s own, checked
      // above, so no two intents claim one entity.
      if (intent.sequence != w || intent.source_row != row.source || intent.command != c ||
          bound.kind != (relationship_command ? types::EntityKind::Relationship : types::EntityKind::Node) ||
          bound.identity != intent.identity)
        return corrupt("resident row CREATE intents are duplicated, reordered, or target a foreign entity");
      const std::vector<ResidentRowCreateProperty>* props = nullptr;
      if (relationship_command) {
        const auto& r = std::get<ResidentRowCreateRelationship>(command);
        if (!intent.relationship)
          return corrupt("resident row CREATE intent action disagrees with its compiled command");
        if (r.start >= width) return corrupt("resident row CREATE relationship source slot disappeared");
        if (r.end >= width) return corrupt("resident row CREATE relationship target slot disappeared");
        const auto& s = entity_at(w, r.start);
        const auto& t = entity_at(w, r.end);
        if (intent.relationship_type != r.relationship_type || s.kind != types::EntityKind::Node ||
            t.kind != types::EntityKind::Node || intent.source != s.identity || intent.target != t.identity)
          return corrupt("resident row CREATE relationship intent has invalid normalized endpoints or type");
        props = &r.properties;
      } else {
        const auto& n = std::get<ResidentRowCreateNode>(command);
        if (intent.relationship)
          return corrupt("resident row CREATE intent action disagrees with its compiled command");
        props = &n.properties;
      }
      if (intent.property_count != props->size())
        return corrupt("resident row CREATE intent changed property cardinality");
      // Entries lie intent after intent, each intent's right after the last.
      if (intent.first_property != entry_count || out.property_entries.size() - entry_count < props->size())
        return corrupt("resident row CREATE intent property entries are misplaced");
      for (std::size_t i = 0; i < props->size(); ++i) {
        const ScalarValue& expect = *QV_TRY(property_value_in_place(inputs, p, row.source, (*props)[i]));
        const ResidentMutationIntentEntry& entry = out.property_entries[entry_count + i];
        if (entry.property != (*props)[i].property || !(entry.value == expect))
          return corrupt("resident row CREATE intent changed a property name, value, or order");
      }
      if (!add_to(entry_count, props->size()))
        return budget("resident row CREATE validated property-entry count overflows u64");
    }
  }
  if (entry_count != out.property_entries.size())
    return corrupt("resident row CREATE intent property entries are misplaced");
  std::uint64_t created = 0;
  if (__builtin_add_overflow(created_nodes, created_relationships, &created))
    return budget("resident row CREATE created-entity count exceeds host address space");
  if (next_intent != out.work_intents.size() || entry_count > cap.property_entries ||
      out.work_intents.size() != created)
    return corrupt("resident row CREATE contains extra intents or omitted a created entity");
  return {};
}

// Scalar outputs: each created property's value on every work row.
Result<void> CreateResultReplay::check_scalar_outputs() const {
  if (out.scalar_columns.size() != p.outputs.size())
    return corrupt("resident row CREATE final scalar column count is invalid");
  std::uint64_t values = 0;
  if (!mul_of(rows, p.outputs.size(), values))
    return budget("resident row CREATE validated output-value count overflows u64");
  if (values > cap.output_values) return corrupt("resident row CREATE final values exceed their admitted bytes");
  for (std::size_t i = 0; i < p.outputs.size(); ++i) {
    const auto& column = out.scalar_columns[i];
    if (column.output != i || column.values.size() != rows || column.rows.size() != rows)
      return corrupt("resident row CREATE scalar output shape is malformed");
    const ResidentRowCreateProperty* prop = QV_TRY(p.created_property(p.outputs[i].slot, p.outputs[i].property));
    for (std::uint64_t m = 0; m < rows; ++m) {
      const ScalarValue& expect =
          prop != nullptr ? *QV_TRY(property_value_in_place(inputs, p, source_of(m), *prop)) : null_value();
      if (column.rows[m] != m || !(column.values[m] == expect))
        return corrupt("resident row CREATE scalar output changed its work-row order or overlay value");
    }
  }
  return {};
}

// The continuation's final relation: its rows the last stage's, each column
// what its source gives them.
Result<void> CreateResultReplay::check_final_relation() const {
  if (!p.continuation) {
    if (out.final_relation) return corrupt("resident row CREATE legacy result exposed a continuation relation");
    return {};
  }
  if (!out.final_relation) return corrupt("resident row CREATE continuation omitted its final relation");
  const auto& relation = *out.final_relation;
  const auto& outputs = p.continuation->outputs;
  if (relation.row_count != final_rows || relation.columns.size() != outputs.size() || relation.lineage != current)
    return corrupt("resident row CREATE continuation final relation shape or lineage is invalid");
  std::uint64_t cells = 0;
  if (!mul_of(final_rows, outputs.size(), cells))
    return budget("resident row CREATE continuation output cells overflow u64");
  if (cells > cap.output_values)
    return corrupt("resident row CREATE continuation exceeded its output admission or work bank");
  using SourceKind = ResidentRowCreateProjectionSource::Kind;
  using ColumnKind = ResidentRowCreateContinuationColumn::Kind;
  constexpr const char* kColumn = "resident row CREATE continuation column type or shape is malformed";
  for (std::size_t l = 0; l < outputs.size(); ++l) {
    if (l >= kU16Span) return corrupt("resident row CREATE continuation output index exceeds u16");
    const auto& column = relation.columns[l];
    const auto& source = outputs[l].source;
    if (column.output != l) return corrupt(kColumn);
    switch (source.kind) {
      case SourceKind::Entity:
        if (column.kind != ColumnKind::Entity || column.aggregate || aggregated || !column.values.empty() ||
            !column.validity.empty())
          return corrupt(kColumn);
        break;
      case SourceKind::IntegerProperty: {
        if (column.kind != ColumnKind::Value || column.aggregate || aggregated || column.values.size() != final_rows ||
            column.validity.size() != final_rows)
          return corrupt(kColumn);
        const ResidentRowCreateProperty* prop = QV_TRY(written(source.entity, source.property));
        for (std::size_t i = 0; i < current.size(); ++i) {
          if (column.validity[i] > 1) return corrupt(kColumn);
          const auto v = QV_TRY(integer_at(*prop, current[i]));
          if (column.validity[i] != (v ? 1 : 0) || column.values[i] != v.value_or(0))
            return corrupt("resident row CREATE continuation column disagrees with its created property");
        }
        break;
      }
      case SourceKind::AggregateInteger:
        if (column.kind != ColumnKind::Value || !column.aggregate || !aggregated || column.values.size() != 1 ||
            column.validity != std::vector<std::uint8_t>{1})
          return corrupt(kColumn);
        if (column.values[0] != aggregate)
          return corrupt("resident row CREATE continuation aggregate disagrees with its rows");
        break;
      case SourceKind::Property:
      case SourceKind::Computed: {
        if (column.kind != ColumnKind::Scalar || column.aggregate || aggregated ||
            column.scalars.size() != final_rows || !column.values.empty() || !column.validity.empty())
          return corrupt(kColumn);
        const bool property = source.kind == SourceKind::Property;
        if (!property && source.property >= p.continuation->computed.size()) return corrupt(kColumn);
        const auto* computed = property ? nullptr : &p.continuation->computed[source.property];
        const ResidentRowCreateProperty* prop = QV_TRY(
            written(property ? source.entity : computed->entity, property ? source.property : computed->property));
        for (std::size_t i = 0; i < current.size(); ++i) {
          const ScalarValue& v = *QV_TRY(property_value_in_place(inputs, p, source_of(current[i]), *prop));
          const bool agrees = property ? column.scalars[i] == v
                                       : column.scalars[i] == QV_TRY(resident_row_create_computed_value(*computed, v));
          if (!agrees) return corrupt("resident row CREATE continuation column disagrees with its created property");
        }
        break;
      }
    }
  }
  return {};
}

// The publication check of a result against a valid request: its
// provenance and receipts, then the CREATE replay.
Result<void> check_create_result(const ResidentRowMutationResult& result, const ResidentRowMutationRequest& q,
                                 ResidentMutationBackend backend) {
  ResidentDeviceCompletion completion;
  switch (backend) {
    case ResidentMutationBackend::Cpu: completion = ResidentDeviceCompletion::CpuReference; break;
    case ResidentMutationBackend::Metal: completion = ResidentDeviceCompletion::Metal; break;
    default: return admission("selected backend does not implement row-driven mutation publication");
  }
  if (!(result.generation() == q.generation()) || result.request_fingerprint != q.fingerprint ||
      result.completion != completion)
    return corrupt(
        "resident row mutation result has foreign generation, execution, fingerprint, or completion provenance");
  // A kept program's requests take the obligations it listed once.
  const KeptRowCreateProgram* kept = kept_row_create_of(q);
  std::vector<ResidentExecutionObligation> own_obligations;
  if (!kept) own_obligations = q.obligations();
  if (!receipts_match(q.execution, kept ? kept->obligations() : own_obligations, result.receipts, completion))
    return corrupt("resident row mutation result has missing, reordered, or foreign receipts");

  // The CREATE check.
  if (result.failure_code != 0)
    return corrupt("resident row CREATE exposed a partial or foreign legacy result payload");
  if (!result.create) return corrupt("successful resident row CREATE omitted its sealed payload");
  return CreateResultReplay(q, kept, *result.create, result.receipts).check();
}

}  // namespace

}  // namespace qv::execution
