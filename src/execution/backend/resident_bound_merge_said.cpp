#include "execution/backend/resident_bound_merge_said.h"

#include <algorithm>
#include <variant>

namespace qv::execution::bound_merge {

using types::ScalarValue;
using Semantic = ResidentRowBoundRelationshipCommand::Kind;

ResidentMergeKnownValues::ResidentMergeKnownValues(const ResidentRowBoundRelationshipMergeRequest& request,
                                                   const ResidentMergeBodyExtension* extension, bool later_writes)
    : request_(request) {
  const auto& body = request.body;
  if (extension || body.semantics.size() != body.program.commands.size()) return;
  followed_.assign(body.program.property_names.size(), kNotFollowed);
  const auto want = [&](std::uint16_t property) {
    if (property < followed_.size() && followed_[property] == kNotFollowed)
      followed_[property] = static_cast<std::uint16_t>(width_++);
  };
  origin_[0] = request.node_id_origin;
  origin_[1] = request.relationship_id_origin.value_or(0);
  bool any = false;
  if (!later_writes) {
    for (const auto& o : body.outputs)
      if (const auto* p = std::get_if<ResidentRowBoundPropertyOutput>(&o)) {
        want(p->property);
        any = columns_ = true;
      }
  }
  for (const auto& s : body.property_sets)
    if (const auto* e = std::get_if<ResidentRowBoundMergeEntitySource>(&s.source)) {
      want(e->property);
      any = true;
    }
  active_ = any;
}

const std::vector<ResidentRowCreateProperty>* ResidentMergeKnownValues::keys(std::uint16_t c) const {
  const auto& command = request_.body.program.commands[c];
  if (const auto* m = std::get_if<ResidentRowCreateMatch>(&command)) return &m->keys;
  if (const auto* n = std::get_if<ResidentRowCreateNode>(&command)) return &n->properties;
  if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&command)) return &r->properties;
  return nullptr;
}

// A key read from another entity or a value slot: its value is not the
// command's.
bool ResidentMergeKnownValues::bound_key(std::uint16_t c, std::uint16_t property) const {
  const auto& bindings = request_.body.schedule.property_bindings;
  return std::any_of(bindings.begin(), bindings.end(),
                     [&](const auto& b) { return b.command == c && b.property == property; });
}

std::optional<std::size_t> ResidentMergeKnownValues::local(const ResidentRowCreateEntity& e) const noexcept {
  const std::size_t k = e.kind == types::EntityKind::Relationship ? 1 : 0;
  // Creations come numbered in order, so the run grows a step at a time;
  // an identity far past it (a malformed answer) is held in the table
  // instead of growing the vectors to it.
  if (!e.origin || origin_[k] == 0 || e.identity < origin_[k] || e.identity - origin_[k] > made_[k].size() + 4096)
    return std::nullopt;
  return static_cast<std::size_t>(e.identity - origin_[k]);
}

std::optional<std::pair<std::size_t, std::size_t>> ResidentMergeKnownValues::local_place(
    const ResidentRowCreateEntity& e, std::uint16_t property) const noexcept {
  const auto at = local(e);
  const std::size_t k = e.kind == types::EntityKind::Relationship ? 1 : 0;
  if (!at || *at >= made_[k].size() || !made_[k][*at]) return std::nullopt;
  return std::pair{k, *at * width_ + followed_[property]};
}

void ResidentMergeKnownValues::hold(const ResidentRowCreateEntity& e, std::uint16_t property,
                                    std::optional<ScalarValue> value) {
  Held held{value.has_value(), value ? std::move(*value) : ScalarValue::null()};
  if (const auto at = local_place(e, property)) {
    local_[at->first][at->second] = std::move(held);
    return;
  }
  auto [at, fresh] = held_.try_emplace(key(e, property), held);
  if (!fresh) *at = std::move(held);
}

void ResidentMergeKnownValues::bind(std::uint16_t c, const ResidentRowCreateEntity& e, std::uint64_t source) {
  if (c >= request_.body.semantics.size() || e.identity == 0) return;
  const auto* properties = keys(c);
  if (!properties) return;
  const Semantic semantic = request_.body.semantics[c].kind;
  const bool relationship = e.kind == types::EntityKind::Relationship;
  const auto read = [&](const ResidentRowCreateProperty& p) -> std::optional<ScalarValue> {
    if (bound_key(c, p.property)) return std::nullopt;
    // The request's check holds every value to the scalar rules already.
    if (p.value.kind == ResidentRowCreateValueInput::Kind::Literal) return p.value.literal;
    auto v =
        resident_row_create_input_value(request_.inputs(), source, p.value.input, request_.body.program.input_keys);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  if (e.origin && e.origin->command == c) {
    // Made here: its properties are the command's, every other one absent.
    if (const auto at = local(e)) {
      const std::size_t k = relationship ? 1 : 0;
      if (*at >= made_[k].size()) {
        const std::size_t size = std::max<std::size_t>(*at + 1, 2 * made_[k].size());
        made_[k].resize(size, 0);
        local_[k].resize(size * width_);
      }
      if (made_[k][*at]) return;
      made_[k][*at] = 1;
      for (std::size_t f = 0; f < width_; ++f) local_[k][*at * width_ + f] = Held{true, ScalarValue::null()};
    } else if (!created_.try_emplace(Key{e.identity, relationship ? 1u : 0u}, true).second) {
      return;
    }
    for (const auto& p : *properties)
      if (followed(p.property)) hold(e, p.property, read(p));
    return;
  }
  // Met: a MATCH's or a MERGE's keys equal the entity's properties, as the
  // command compares them.
  if (semantic != Semantic::NodeMatch && semantic != Semantic::MergeNode && semantic != Semantic::MergeRelationship)
    return;
  for (const auto& p : *properties) {
    if (!followed(p.property)) continue;
    auto v = read(p);
    if (v && (v->kind() == types::ValueKind::String || v->kind() == types::ValueKind::Boolean))
      hold(e, p.property, std::move(v));
  }
}

std::optional<ScalarValue> ResidentMergeKnownValues::held(const ResidentRowCreateEntity& e,
                                                          std::uint16_t property) const {
  if (const auto at = local_place(e, property)) {
    const Held& local = local_[at->first][at->second];
    if (!local.known) return std::nullopt;
    return local.value;
  }
  if (const Held* held = held_.find(key(e, property))) {
    if (!held->known) return std::nullopt;
    return held->value;
  }
  if (created_.find(Key{e.identity, e.kind == types::EntityKind::Relationship ? 1u : 0u})) return ScalarValue::null();
  return std::nullopt;
}

types::Result<std::uint64_t> resident_merge_written_value_bytes(const ResidentRowBoundRelationshipMergeBody& body,
                                                                const ResidentRowMutationInputs& inputs) {
  std::uint64_t most = 0;
  const auto literal = [&](const ScalarValue& v) -> types::Result<void> {
    most = std::max(most, QV_TRY(resident_row_bound_scalar_payload_bytes(v)));
    return {};
  };
  const auto properties = [&](const std::vector<ResidentRowCreateProperty>& ps) -> types::Result<void> {
    for (const auto& p : ps)
      if (p.value.kind == ResidentRowCreateValueInput::Kind::Literal) QV_CHECK(literal(p.value.literal));
    return {};
  };
  for (const auto& command : body.program.commands) {
    if (const auto* m = std::get_if<ResidentRowCreateMatch>(&command)) QV_CHECK(properties(m->keys));
    else if (const auto* n = std::get_if<ResidentRowCreateNode>(&command)) QV_CHECK(properties(n->properties));
    else if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&command)) QV_CHECK(properties(r->properties));
  }
  for (const auto& s : body.semantics) QV_CHECK(properties(s.keys));
  for (const auto& s : body.property_sets)
    if (const auto* v = std::get_if<ScalarValue>(&s.source)) QV_CHECK(literal(*v));
  for (const auto& v : inputs.values) QV_CHECK(literal(v));
  return most;
}

}  // namespace qv::execution::bound_merge
