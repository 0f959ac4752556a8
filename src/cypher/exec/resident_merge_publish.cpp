#include "cypher/exec/resident_merge_publish.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "cypher/exec/operators.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/exec/query_engine.h"
#include "cypher/exec/resident_delete_publish.h"
#include "cypher/exec/resident_writes.h"
#include "cypher/exec/row_support.h"
#include "cypher/exec/writes.h"
#include "cypher/value/compare.h"
#include "execution/backend/flat_table.h"
#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_merge_keys.h"
#include "execution/backend/resident_merge_values.h"
#include "execution/backend/resident_mutation_program.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;
namespace mu = graph::mutation;
using execution::ResidentMergeOutcome;
using execution::ResidentMergeRequest;
using execution::ResidentRowBoundMergeBranch;
using execution::ResidentRowBoundMergePropertyMode;
using execution::ResidentRowCreateValueInput;
using CommandKind = execution::ResidentRowBoundRelationshipCommand::Kind;

bool joins(CommandKind kind) {
  return kind == CommandKind::MergeRelationship || kind == CommandKind::CreateRelationship;
}

std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

// A matched relationship that is not the clause's, by whether the image or
// the statement holds it.
// clang-format off
constexpr const char* kStoredShape = "bound relationship MERGE selected an immutable relationship with wrong direction, endpoints, or type";
constexpr const char* kLocalShape = "bound relationship MERGE selected a statement-local relationship with wrong provenance, direction, endpoints, or type";
constexpr const char* kStoredKey = "bound relationship MERGE selected an immutable relationship with a non-exact key property";
constexpr const char* kLocalKey = "bound relationship MERGE selected a statement-local relationship with a non-exact key property";
// clang-format on
// A creation is never of a row the image holds.
constexpr const char* kMixed = "bound relationship MERGE entity mixed immutable and statement-local provenance";

Result<ScalarValue> row_value(const ResidentMergeRequest& q, std::uint64_t row, const ResidentRowCreateValueInput& v) {
  if (v.kind == ResidentRowCreateValueInput::Kind::Literal) return v.literal;
  return execution::resident_row_create_input_value(q.inputs, row, v.input, q.input_keys);
}

// Keys are integers, floats, strings and Booleans, equal as the host
// compares them: numbers exactly across the two kinds (a NaN equal to
// nothing), another kind only to its own.
bool same_key(const ScalarValue& have, const ScalarValue& want) {
  const auto key_kind = [](const ScalarValue& v) {
    const auto k = v.kind();
    return k == types::ValueKind::Integer || k == types::ValueKind::Float || k == types::ValueKind::String ||
           k == types::ValueKind::Boolean;
  };
  return key_kind(have) && key_kind(want) && value::equal_plain_scalars(have, want) == value::Truth::True;
}

// The relationships a statement made, by type and end identities: an
// open-addressing table of chains in one flat vector, so that a bulk MERGE
// allocates nothing per relationship it makes.
class MadeJoins {
 public:
  bool empty() const noexcept { return links_.empty(); }
  void add(std::uint64_t type, std::uint64_t source, std::uint64_t target, std::uint64_t identity) {
    if ((used_ + 1) * 2 > table_.size()) grow();
    Slot* s = find(type, source, target);
    if (s->head == 0) {
      *s = Slot{type, source, target, 0};
      ++used_;
    }
    links_.push_back({identity, s->head});
    s->head = links_.size();
  }
  // Calls f with each identity made of the type from source to target.
  template <typename F>
  Result<void> each(std::uint64_t type, std::uint64_t source, std::uint64_t target, F&& f) const {
    if (table_.empty()) return {};
    for (std::size_t l = find(type, source, target)->head; l != 0; l = links_[l - 1].next)
      QV_CHECK(f(links_[l - 1].identity));
    return {};
  }

 private:
  struct Slot {
    std::uint64_t type = 0, source = 0, target = 0;
    std::size_t head = 0;  // newest link + 1; 0 marks an empty slot
  };
  struct Link {
    std::uint64_t identity;
    std::size_t next;  // older link + 1; 0 ends the chain
  };
  static std::size_t hash(std::uint64_t type, std::uint64_t source, std::uint64_t target) noexcept {
    const auto mix = [](std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x9e3779b97f4a7c15ULL; };
    const std::uint64_t h = mix(mix(mix(0, type), source), target);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  Slot* find(std::uint64_t type, std::uint64_t source, std::uint64_t target) const noexcept {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(type, source, target) & mask;; i = (i + 1) & mask) {
      Slot& s = table_[i];
      if (s.head == 0 || (s.type == type && s.source == source && s.target == target)) return &s;
    }
  }
  void grow() {
    std::vector<Slot> old = std::exchange(table_, std::vector<Slot>(table_.empty() ? 64 : table_.size() * 2));
    for (const Slot& s : old)
      if (s.head != 0) *find(s.type, s.source, s.target) = s;
  }

  mutable std::vector<Slot> table_;
  std::vector<Link> links_;
  std::size_t used_ = 0;
};

class Publisher {
 public:
  using Said = execution::bound_merge::ResidentMergeSaidValues;
  Publisher(const ResidentMergeRequest& q, const execution::ValidatedResidentMergeResult& r, ExecutionState& state,
            GraphReadView& view, const ExecutionContext& context, const Said* said = nullptr)
      : q_(q),
        r_(r),
        state_(state),
        view_(view),
        context_(context),
        labels_(q.label_names.size()),
        properties_(q.property_names.size()),
        types_(q.relationship_type_names.size()),
        known_types_(q.relationship_type_names.size()),
        steps_(2 * q.commands.size()) {
    // Each clause's and branch's items in the statement's order: a single
    // item, a map item's entries, or a label item.
    std::size_t p = 0, l = 0;
    const auto& ps = q.property_sets;
    const auto& ls = q.label_sets;
    const auto place = [](const auto& s) { return std::tuple(s.trigger, static_cast<std::uint8_t>(s.branch), s.item); };
    while (p < ps.size() || l < ls.size()) {
      const bool label = p == ps.size() || (l < ls.size() && place(ls[l]) < place(ps[p]));
      const auto& at = label ? place(ls[l]) : place(ps[p]);
      Step step{label, label ? l : p, 1};
      if (label) {
        ++l;
      } else {
        for (++p; p < ps.size() && place(ps[p]) == at; ++p) ++step.count;
      }
      steps_[2 * std::get<0>(at) + std::get<1>(at)].push_back(step);
    }
    // The relationships made are kept only for a relationship MERGE of its
    // own to meet.
    for (std::size_t c = 0; c < q.commands.size(); ++c) {
      const auto& k = q.commands[c];
      const bool in_path = k.continues || (c + 1 < q.commands.size() && q.commands[c + 1].continues);
      index_made_ = index_made_ || (k.kind == CommandKind::MergeRelationship && !k.matches_only && !in_path);
    }
    if (said) index_said(*said);
  }

  // Every creation and action the payload said was published.
  Result<void> finish() const {
    if (std::find(made_intent_.begin(), made_intent_.end(), 0) != made_intent_.end())
      return corrupt(
          "bound relationship MERGE intents do not cover unique node and relationship creations exactly once");
    for (const auto& [key, a] : property_actions_)
      if (!fired_property_[a])
        return corrupt("resident conditional MERGE SET actions do not exactly cover eligible branch rows");
    for (const auto& [key, a] : label_actions_)
      if (!fired_label_[a])
        return corrupt("resident conditional MERGE label actions do not exactly cover eligible branch rows");
    return {};
  }

  // Every selection the payload's rows say was bound by the walk: held
  // last, so a row the walk lost is first refused where it is read.
  Result<void> selections_met() const {
    if (std::find(met_selected_.begin(), met_selected_.end(), 0) != met_selected_.end())
      return corrupt("bound relationship MERGE payload selected a relationship publication did not bind");
    return {};
  }

  // The relationship each final row of the checked payload binds at each
  // relationship clause, held to the statement's graph before anything is
  // written: both ends bound nodes, one provenance; a stored one live, its
  // identity, ends (either way round without a direction) and type the
  // clause's; one the statement made the creation intent of its clause
  // with the row's ends and a type the clause allows. Keys are held by the
  // walk, against the graph as the clause meets it (an earlier clause's
  // item may have written them).
  Result<void> hold_selected() {
    if (!said_ || said_->width == 0) return {};
    const Said& p = *said_;
    const std::size_t rows = p.entities.size() / p.width;
    if (p.row_sources.size() != rows) return corrupt("bound relationship MERGE output entity slot disappeared");
    for (std::size_t c = 0; c < q_.commands.size(); ++c) {
      const auto& k = q_.commands[c];
      if (!joins(k.kind)) continue;
      if (k.slot >= p.width || k.start >= q_.commands.size() || k.end >= q_.commands.size())
        return corrupt("bound relationship MERGE output entity slot disappeared");
      const std::uint16_t from = q_.commands[k.start].slot, to = q_.commands[k.end].slot;
      if (from >= p.width) return corrupt("bound relationship MERGE source endpoint disappeared");
      if (to >= p.width) return corrupt("bound relationship MERGE target endpoint disappeared");
      const bool create = k.kind == CommandKind::CreateRelationship;
      const bool undirected = !create && k.walk == execution::ResidentRowBoundRelationshipCommand::Walk::Undirected;
      const auto ends = [&](std::uint64_t s, std::uint64_t t, std::uint64_t source, std::uint64_t target) {
        return (s == source && t == target) || (undirected && s == target && t == source);
      };
      for (std::size_t r = 0; r < rows; ++r) {
        QV_CHECK(poll_row(r, context_));
        const auto* row = p.entities.data() + r * p.width;
        const auto& b = row[k.slot];
        if (b.identity == 0 || b.kind != types::EntityKind::Relationship)
          return corrupt("bound relationship MERGE output entity slot disappeared");
        if (row[from].identity == 0 || row[from].kind == types::EntityKind::Relationship)
          return corrupt("bound relationship MERGE source endpoint disappeared");
        if (row[to].identity == 0 || row[to].kind == types::EntityKind::Relationship)
          return corrupt("bound relationship MERGE target endpoint disappeared");
        const std::uint64_t source = row[from].identity, target = row[to].identity;
        if (b.origin.has_value() == b.resident_row.has_value())
          return corrupt("bound relationship MERGE selected a relationship with mixed provenance");
        if (b.resident_row) {
          if (create) return corrupt("ordered relationship CREATE reused an immutable relationship");
          auto edge = view_.edge_dense(*b.resident_row);
          if (!edge) return corrupt("bound relationship MERGE existing edge disappeared");
          if (edge->id().value != b.identity)
            return corrupt("bound relationship MERGE relationship binding has a wrong identity or dependency");
          if (!ends(edge->source().value, edge->target().value, source, target) ||
              !allows_type(k, edge->relationship_type()))
            return corrupt(kStoredShape);
          continue;
        }
        // One the clause itself made is held as its creation is; without
        // the creations said, by the walk.
        if (b.origin->command == c || !p.creations_said) continue;
        const auto* w = intent_of(true, b.identity);
        if (!w || w->command != b.origin->command)
          return corrupt("bound relationship MERGE statement-local match lost its creation intent");
        const bool typed = k.matches_only ? k.relationship_types.empty() ||
                                                std::find(k.relationship_types.begin(), k.relationship_types.end(),
                                                          w->relationship_type) != k.relationship_types.end()
                                          : w->relationship_type == k.relationship_type;
        if (create || !ends(w->source, w->target, source, target) || w->sequence != b.origin->sequence || !typed)
          return corrupt(kLocalShape);
      }
      // The walk meets each clause's (input row, relationship) the rows
      // bind; a clause run once meets them on the statement's one row.
      if (c < q_.once_clauses) continue;
      for (std::size_t r = 0; r < rows; ++r)
        selected_.push_back(
            {static_cast<std::uint16_t>(c), p.row_sources[r], p.entities[r * p.width + k.slot].identity});
    }
    // Rows come by input row, so the selections are mostly in order.
    if (!std::is_sorted(selected_.begin(), selected_.end())) std::sort(selected_.begin(), selected_.end());
    selected_.erase(std::unique(selected_.begin(), selected_.end()), selected_.end());
    met_selected_.assign(selected_.size(), 0);
    selecting_ = true;
    return {};
  }

  Result<void> clause(std::size_t c, std::span<const ResidentMergeOutcome> outcomes, std::uint64_t rows,
                      std::span<const ResidentMergeOutcome> all) {
    all_ = all;
    rows_ = rows;
    const auto& k = q_.commands[c];
    for (std::uint64_t i = 0; i < rows; ++i) {
      QV_CHECK(poll_row(i, context_));
      prefetch_checked(k, outcomes, i);
      const ResidentMergeOutcome& o = outcomes[i];
      if (o.absent) continue;  // a MATCH dropped the row
      if (o.created && o.resident_row) return corrupt(kMixed);
      const bool relationship = joins(k.kind);
      // A MATCH writes nothing, so a work row that repeats the one before
      // it up to this clause (a later clause's several matches copied it)
      // meets the check that row met.
      if (k.kind == CommandKind::NodeMatch && i > 0 && r_.input_row(i) == r_.input_row(i - 1)) {
        bool same = true;
        for (std::size_t d = 0; d <= c && same; ++d) same = all[d * rows + i] == all[d * rows + i - 1];
        if (same) continue;
      }
      if (relationship) {
        const auto [source, target] = QV_TRY(endpoints(k, i, all, rows));
        if (k.kind == CommandKind::MergeRelationship && opens_parent(c, i))
          QV_CHECK(meets_local(k, c, i, source, target));
        if (o.created) {
          QV_CHECK(create_relationship(k, i, o.identity, source, target));
        } else {
          // A CREATE makes its relationship: it binds no stored one.
          if (k.kind == CommandKind::CreateRelationship && o.resident_row)
            return corrupt("ordered relationship CREATE reused an immutable relationship");
          QV_CHECK(check_relationship(k, i, o, source, target));
        }
      } else if (o.created) {
        QV_CHECK(create_node(k, i, o.identity));
      } else {
        QV_CHECK(check_node(k, i, o));
      }
      const auto branch = o.created ? ResidentRowBoundMergeBranch::OnCreate : ResidentRowBoundMergeBranch::OnMatch;
      acting_ = !said_actions_.empty() && said_actions_[c] ? std::optional(branch) : std::nullopt;
      for (const Step& step : steps_[2 * c + static_cast<std::size_t>(branch)])
        QV_CHECK(apply(step, !relationship, o.identity, i));
      acting_.reset();
    }
    return {};
  }

  // The clauses [first, last) of one path, row by row as the host creates
  // a path: every node and relationship of a row created, in written order
  // (a node before the relationship ending at it), or every one checked, no
  // relationship twice; then the path's items, in
  // the order the statement writes them, whichever relationship each
  // writes.
  // A pattern before the UNWIND (`once`) is created on row 0 alone, which
  // stands for the statement's one row; later rows bind what it made.
  Result<void> path(std::size_t first, std::size_t last, std::uint64_t rows, std::span<const ResidentMergeOutcome> all,
                    bool once = false) {
    all_ = all;
    rows_ = rows;
    for (std::uint64_t i = 0; i < (once ? std::min<std::uint64_t>(rows, 1) : rows); ++i) {
      QV_CHECK(poll_row(i, context_));
      if (all[first * rows + i].absent) continue;
      for (std::size_t c = first; c < last; ++c) {
        const auto& k = q_.commands[c];
        const ResidentMergeOutcome& o = all[c * rows + i];
        if (o.created && o.resident_row) return corrupt(kMixed);
        if (k.kind == CommandKind::PathNode || k.kind == CommandKind::CreateNode) {
          // A node of the path's own, created before the relationship
          // ending at it, as the host creates a pattern.
          QV_CHECK(o.created ? create_node(k, i, o.identity) : check_node(k, i, o));
          continue;
        }
        const auto [source, target] = QV_TRY(endpoints(k, i, all, rows));
        if (o.created) {
          QV_CHECK(create_relationship(k, i, o.identity, source, target));
          continue;
        }
        if (k.kind == CommandKind::CreateRelationship && o.resident_row)
          return corrupt("ordered relationship CREATE reused an immutable relationship");
        QV_CHECK(check_relationship(k, i, o, source, target));
        for (std::size_t d = first; d < c; ++d)
          if (joins(q_.commands[d].kind) && all[d * rows + i].identity == o.identity)
            return corrupt("resident MERGE path matched one relationship twice");
      }
      const auto branch = static_cast<std::size_t>(
          all[first * rows + i].created ? ResidentRowBoundMergeBranch::OnCreate : ResidentRowBoundMergeBranch::OnMatch);
      path_items_.clear();
      for (std::size_t c = first; c < last; ++c)
        for (const Step& step : steps_[2 * c + branch]) {
          if (step.label && q_.commands[c].kind != CommandKind::PathNode)
            return corrupt("resident MERGE path relabels a relationship");
          path_items_.emplace_back(c, &step);
        }
      const auto item = [&](const Step& step) {
        return step.label ? q_.label_sets[step.first].item : q_.property_sets[step.first].item;
      };
      std::sort(path_items_.begin(), path_items_.end(),
                [&](const auto& a, const auto& b) { return item(*a.second) < item(*b.second); });
      acting_ = !once && !said_actions_.empty() && said_actions_[first]
                    ? std::optional(static_cast<ResidentRowBoundMergeBranch>(branch))
                    : std::nullopt;
      for (const auto& [c, step] : path_items_)
        QV_CHECK(apply(*step, q_.commands[c].kind == CommandKind::PathNode, all[c * rows + i].identity, i));
      acting_.reset();
    }
    return {};
  }

  // A returned column's value on row i: the entity the clause bound, its
  // property as the statement's graph holds it now, or the clause's path
  // (its nodes in written order).
  Result<BindingValue> output(const execution::ResidentMergeOutput& o, std::uint64_t i,
                              std::span<const ResidentMergeOutcome> all, std::uint64_t rows) {
    all_ = all;
    rows_ = rows;
    if (o.program) return BindingValue(ResultValue(QV_TRY(program_value(*o.program, i))));
    const ResidentMergeOutcome& bound = all[o.slot * rows + i];
    const auto& k = q_.commands[o.slot];
    // A kept row binds every clause: a property read of an entity the row
    // does not hold is a claim of no clause.
    if (o.property && bound.absent) return corrupt("bound relationship MERGE property entity disappeared");
    if (o.endpoint != execution::ResidentMergeOutput::Endpoint::None) {
      // The node at that end as stored, whichever way round the clause's
      // walk met the relationship.
      auto edge = joins(k.kind) ? view_.edge(EdgeId(bound.identity)) : std::nullopt;
      if (!edge) return corrupt("bound relationship MERGE result relationship disappeared");
      auto node =
          view_.node(o.endpoint == execution::ResidentMergeOutput::Endpoint::Start ? edge->source() : edge->target());
      if (!node) return corrupt("bound relationship MERGE result node disappeared");
      if (!o.property) return BindingValue::node(node->dense());
      std::optional<ScalarValue> value;
      if (const auto id = known_property(*o.property)) value = node->property(*id);
      return BindingValue(ResultValue(value ? std::move(*value) : ScalarValue::null()));
    }
    if (o.path && k.kind == CommandKind::MergeNode) {
      // A node clause's path: its one node.
      if (bound.absent) return corrupt("bound relationship MERGE path start node disappeared");
      auto node = view_.node(NodeId(bound.identity));
      if (!node) return corrupt("bound relationship MERGE path start node was not published");
      const std::uint32_t dense = node->dense();
      return BindingValue::path(std::span(&dense, 1), {});
    }
    if (o.path) {
      // The clause's relationship, or each of its path's, with the nodes in
      // written order.
      std::vector<std::uint32_t> nodes, relationships;
      for (std::size_t c = o.slot; c == o.slot || (c < q_.commands.size() && q_.commands[c].continues); ++c) {
        const auto& step = q_.commands[c];
        if (step.kind == CommandKind::PathNode) continue;  // an end of the relationship after it
        const bool reversed = step.walk == execution::ResidentRowBoundRelationshipCommand::Walk::Incoming;
        const std::uint16_t left = reversed ? step.end : step.start, right = reversed ? step.start : step.end;
        if (nodes.empty() && all[left * rows + i].absent)
          return corrupt("bound relationship MERGE path start node disappeared");
        if (all[c * rows + i].absent) return corrupt("bound relationship MERGE path relationship disappeared");
        if (all[right * rows + i].absent) return corrupt("bound relationship MERGE path end node disappeared");
        auto edge = view_.edge(EdgeId(all[c * rows + i].identity));
        if (!edge) return corrupt("bound relationship MERGE path relationship was not published");
        if (nodes.empty()) {
          auto a = view_.node(NodeId(all[left * rows + i].identity));
          if (!a) return corrupt("bound relationship MERGE path start node was not published");
          nodes.push_back(a->dense());
        }
        auto b = view_.node(NodeId(all[right * rows + i].identity));
        if (!b) return corrupt("bound relationship MERGE path end node was not published");
        relationships.push_back(edge->dense());
        nodes.push_back(b->dense());
      }
      return BindingValue::path(nodes, relationships);
    }
    const bool relationship = joins(k.kind);
    if (o.labels) {
      // As the host's labels(): the node's labels in its order, by name.
      if (relationship) return corrupt("bound relationship labels output changed entity kind");
      auto node = view_.node(NodeId(bound.identity));
      if (!node) return corrupt("bound relationship labels output node disappeared");
      ResultValue::List names;
      for (LabelId id : node->labels())
        if (auto text = view_.label_name(id)) names.emplace_back(ScalarValue::string(*text));
      return BindingValue(ResultValue(std::move(names)));
    }
    std::optional<ScalarValue> value;
    if (o.type) {
      // As the host's type(): the relationship's type by name.
      auto edge = relationship ? view_.edge(EdgeId(bound.identity)) : std::nullopt;
      if (!edge) return corrupt("bound relationship MERGE result relationship disappeared");
      const auto name = view_.relationship_type_name(edge->relationship_type());
      if (!name) return corrupt("resident MERGE returned relationship has no type name");
      return BindingValue(ResultValue(ScalarValue::string(*name)));
    }
    if (relationship) {
      auto edge = view_.edge(EdgeId(bound.identity));
      if (!edge) return corrupt("bound relationship MERGE result relationship disappeared");
      if (!o.property) return BindingValue::relationship(edge->dense());
      if (const auto id = known_property(*o.property)) value = edge->property(*id);
    } else {
      auto node = view_.node(NodeId(bound.identity));
      if (!node) return corrupt("bound relationship MERGE result node disappeared");
      if (!o.property) return BindingValue::node(node->dense());
      if (const auto id = known_property(*o.property)) value = node->property(*id);
    }
    return BindingValue(ResultValue(value ? std::move(*value) : ScalarValue::null()));
  }

 private:
  const ResidentMergeRequest& q_;
  const execution::ValidatedResidentMergeResult& r_;
  ExecutionState& state_;
  GraphReadView& view_;
  const ExecutionContext& context_;
  std::vector<std::optional<LabelId>> labels_;
  std::vector<std::optional<PropertyId>> properties_;
  std::vector<std::optional<RelationshipTypeId>> types_;        // interned
  std::vector<std::optional<RelationshipTypeId>> known_types_;  // looked up
  struct Step {
    bool label = false;
    std::size_t first = 0;  // into the label or property sets
    std::size_t count = 0;  // property sets: a map item's entries
  };
  std::vector<std::vector<Step>> steps_;                         // by clause and branch
  std::vector<std::pair<std::size_t, const Step*>> path_items_;  // one row's, kept across rows

  // One item on the entity: its labels, its property or its map's entries.
  Result<void> apply(const Step& step, bool node, std::uint64_t entity, std::uint64_t row) {
    if (step.label) {
      if (acting_ && said_labels_) return set_labels(*QV_TRY(said_labels(step.first, entity, row)), entity);
      return set_labels(q_.label_sets[step.first].labels, entity);
    }
    const auto& s = q_.property_sets[step.first];
    // The entity the item writes is in the statement's graph, before any
    // value is read for it.
    if (node ? !view_.node(NodeId(entity)) : !view_.edge(EdgeId(entity)))
      return corrupt(node ? "bound MERGE property node target disappeared before publication"
                          : "bound MERGE property relationship target disappeared before publication");
    if (s.mode == ResidentRowBoundMergePropertyMode::Assign) {
      if (s.property >= q_.property_names.size()) return corrupt("bound MERGE property name disappeared");
      ScalarValue value = QV_TRY(item_value(s, row));
      if (acting_ && said_properties_) value = QV_TRY(said_value(step.first, entity, row, std::move(value)));
      return set_property(node, entity, s.property, std::move(value));
    }
    if (s.mode == ResidentRowBoundMergePropertyMode::Replace)
      return replace_map(node, entity, row, step.first, step.count);
    return set_map(node, entity, row, step.first, step.count);
  }
  std::span<const ResidentMergeOutcome> all_;
  std::uint64_t rows_ = 0;
  MadeJoins made_;                       // the relationships the statement made
  std::vector<std::uint64_t> eligible_;  // one row's, kept across rows
  bool index_made_ = false;
  std::vector<PropertyPair> map_writes_;  // a map item's writes, kept from row to row

  // What a checked payload said, where publication reads it: its work
  // intents by (relationship, identity), each published once; its actions
  // by item, branch, target and input row, each fired at least once (a work
  // row a later clause split repeats the item of the one row it was).
  using ActionKey = std::tuple<std::uint16_t, std::uint8_t, std::uint16_t, std::uint64_t, std::uint64_t>;
  const Said* said_ = nullptr;
  // The payload's work intents by (relationship, identity): the first of each.
  execution::FlatTable<std::pair<bool, std::uint64_t>, std::size_t> intents_;
  std::vector<char> made_intent_;
  std::vector<std::pair<ActionKey, std::size_t>> property_actions_, label_actions_;
  std::vector<char> fired_property_, fired_label_;
  std::vector<char> said_actions_;                     // per clause: its items fire the payload's actions
  std::optional<ResidentRowBoundMergeBranch> acting_;  // the branch of the clause whose items fire
  bool said_properties_ = false, said_labels_ = false;
  // The payload's selections: (clause, input row, relationship), each the
  // walk must meet on a row every clause keeps.
  std::vector<std::tuple<std::uint16_t, std::uint64_t, std::uint64_t>> selected_;
  std::vector<char> met_selected_;
  bool selecting_ = false;

  // The payload's intent of a creation, or none.
  const execution::ResidentRowMutationWorkIntent* intent_of(bool relationship, std::uint64_t identity) const {
    const std::size_t* at = intents_.find(std::pair(relationship, identity));
    return at ? &said_->work_intents[*at] : nullptr;
  }

  // Whether the clause binds a relationship of the type: a MERGE's or
  // CREATE's own, one of a MATCH step's (any, where it names none).
  bool allows_type(const execution::ResidentRowBoundRelationshipCommand& k, RelationshipTypeId type) {
    if (!k.matches_only) {
      const auto id = known_type(k.relationship_type);
      return id && *id == type;
    }
    if (k.relationship_types.empty()) return true;
    for (std::uint16_t t : k.relationship_types)
      if (const auto id = known_type(t); id && *id == type) return true;
    return false;
  }

  // The walk binds, on a row every clause keeps, a relationship the
  // payload's rows bind at the clause on its input row.
  Result<void> said_selection(const execution::ResidentRowBoundRelationshipCommand& k, std::uint64_t row,
                              std::uint64_t identity) {
    const auto c = static_cast<std::size_t>(&k - q_.commands.data());
    if (!selecting_ || c < q_.once_clauses || all_[(q_.commands.size() - 1) * rows_ + row].absent) return {};
    const auto key = std::tuple(static_cast<std::uint16_t>(c), r_.input_row(row), identity);
    const auto it = std::lower_bound(selected_.begin(), selected_.end(), key);
    if (it == selected_.end() || *it != key)
      return corrupt("bound relationship MERGE bound a relationship the payload did not select");
    met_selected_[static_cast<std::size_t>(it - selected_.begin())] = 1;
    return {};
  }

  void index_said(const Said& said) {
    said_actions_.assign(q_.commands.size(), 0);
    // A clause run once for every row fires its items on the statement's
    // one row, which the payload's lineage does not number: the walk's own
    // items publish there. A path's clauses fire together.
    for (std::size_t c = 0; c < q_.commands.size(); ++c) {
      const auto& k = q_.commands[c];
      said_actions_[c] =
          c >= q_.once_clauses && k.kind != CommandKind::CreateNode && k.kind != CommandKind::CreateRelationship;
    }
    said_ = &said;
    if (said.creations_said) {
      intents_.reserve(said.work_intents.size());
      for (std::size_t w = 0; w < said.work_intents.size(); ++w)
        intents_.try_emplace(std::pair(said.work_intents[w].relationship, said.work_intents[w].identity), w);
      made_intent_.assign(said.work_intents.size(), 0);
    }
    // Each kind's actions are the payload's where its body says every item
    // of the kind.
    const auto fires = [&](std::uint16_t trigger) { return trigger < said_actions_.size() && said_actions_[trigger]; };
    said_properties_ = said.property_actions_said;
    said_labels_ = said.label_actions_said;
    if (said_properties_) {
      for (std::size_t a = 0; a < said.property_actions.size(); ++a) {
        const auto& x = said.property_actions[a];
        if (!fires(x.trigger)) continue;
        property_actions_.push_back(
            {{x.trigger, static_cast<std::uint8_t>(x.branch), x.property, x.target_identity, x.source_row}, a});
      }
      const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
      if (!std::is_sorted(property_actions_.begin(), property_actions_.end(), by_key))
        std::stable_sort(property_actions_.begin(), property_actions_.end(), by_key);
      fired_property_.assign(said.property_actions.size(), 0);
    }
    if (said_labels_) {
      for (std::size_t a = 0; a < said.label_actions.size(); ++a) {
        const auto& x = said.label_actions[a];
        if (!fires(x.trigger)) continue;
        label_actions_.push_back(
            {{x.trigger, static_cast<std::uint8_t>(x.branch), 0, x.target_identity, x.source_row}, a});
      }
      const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
      if (!std::is_sorted(label_actions_.begin(), label_actions_.end(), by_key))
        std::stable_sort(label_actions_.begin(), label_actions_.end(), by_key);
      fired_label_.assign(said.label_actions.size(), 0);
    }
  }

  // The actions of `key`, in the payload's order.
  static std::span<const std::pair<ActionKey, std::size_t>> actions_of(
      const std::vector<std::pair<ActionKey, std::size_t>>& list, const ActionKey& key) {
    const auto [from, to] = std::equal_range(list.begin(), list.end(), std::pair(key, std::size_t{0}),
                                             [](const auto& a, const auto& b) { return a.first < b.first; });
    return {from, to};
  }

  // The value the payload's action of property item `set` wrote on the
  // target, held to the value the walk computed: the payload's where it
  // said one, the walk's where the run did not fix it.
  Result<ScalarValue> said_value(std::size_t set, std::uint64_t target, std::uint64_t row, ScalarValue computed) {
    const auto& s = q_.property_sets[set];
    const ActionKey key{s.trigger, static_cast<std::uint8_t>(*acting_), s.property, target, r_.input_row(row)};
    const auto actions = actions_of(property_actions_, key);
    if (actions.empty()) return corrupt("bound MERGE property action changed its sealed descriptor identity");
    // The first not fired yet, or the last where the row repeats one.
    std::size_t a = actions.back().second;
    for (const auto& [k, i] : actions)
      if (!fired_property_[i]) {
        a = i;
        break;
      }
    fired_property_[a] = 1;
    const auto& action = said_->property_actions[a];
    if (!action.said) return computed;
    if (!(action.value == computed)) return corrupt("bound MERGE property action changed its sealed scalar source");
    return action.value;
  }

  // The labels the payload's action of label item `set` adds to the node.
  Result<const std::vector<std::uint16_t>*> said_labels(std::size_t set, std::uint64_t target, std::uint64_t row) {
    const auto& s = q_.label_sets[set];
    for (std::uint16_t l : s.labels)
      if (l >= q_.label_names.size()) return corrupt("bound MERGE label name disappeared");
    const ActionKey key{s.trigger, static_cast<std::uint8_t>(*acting_), 0, target, r_.input_row(row)};
    const execution::bound_merge::ResidentRowBoundMergeLabelAction* found = nullptr;
    for (const auto& [k, a] : actions_of(label_actions_, key)) {
      const auto& action = said_->label_actions[a];
      if (action.labels != s.labels) continue;
      found = &action;
      if (!fired_label_[a]) {
        fired_label_[a] = 1;
        break;
      }
    }
    if (!found) return corrupt("bound MERGE label action changed its sealed descriptor identity");
    return &found->labels;
  }

  // The payload's intent of a creation the walk is at: made by the clause
  // on the row's input row, a relationship between the walk's endpoints of
  // the clause's type, and published once.
  Result<const execution::ResidentRowMutationWorkIntent*> said_creation(
      const execution::ResidentRowBoundRelationshipCommand& k, bool relationship, std::uint64_t identity,
      std::uint64_t row, std::uint64_t source = 0, std::uint64_t target = 0) {
    if (!said_ || !said_->creations_said) return nullptr;
    const std::size_t* at = intents_.find(std::pair(relationship, identity));
    if (!at)
      return corrupt(
          "bound relationship MERGE intents do not cover unique node and relationship creations exactly once");
    const auto& w = said_->work_intents[*at];
    if (made_intent_[*at] || w.command != static_cast<std::size_t>(&k - q_.commands.data()) ||
        w.source_row != r_.input_row(row))
      return corrupt(relationship
                         ? "bound relationship MERGE relationship intent duplicated or changed creation leadership"
                         : "bound relationship MERGE node intent duplicated or changed creation leadership");
    if (relationship && (w.source != source || w.target != target))
      return corrupt("bound relationship MERGE intent endpoints disagree with their bound row");
    if (relationship && w.relationship_type != k.relationship_type) return corrupt(kLocalShape);
    made_intent_[*at] = 1;
    return &w;
  }

  // A SET item's value on row i: the row's, or the property of the entity
  // a clause bound, as the statement's graph holds it now (null when
  // absent or never named).
  Result<ScalarValue> item_value(const execution::ResidentRowBoundMergePropertySet& s, std::uint64_t row) {
    if (s.program) return program_value(*s.program, row);
    if (!s.entity) return row_value(q_, r_.input_row(row), s.source);
    return bound_property(*s.entity, row);
  }

  // The property of the node or relationship a clause bound on the row, as
  // the statement's graph holds it now: null when absent or never named.
  // Keys, items and programs all read their entity sources through it.
  Result<ScalarValue> bound_property(const execution::ResidentMergeEntitySource& e, std::uint64_t row) {
    if (e.slot >= q_.commands.size() || std::size_t{e.slot} * rows_ + row >= all_.size() ||
        all_[e.slot * rows_ + row].absent)
      return corrupt("bound MERGE property source entity disappeared");
    if (e.property >= q_.property_names.size()) return corrupt("bound MERGE source property name disappeared");
    const std::uint64_t identity = all_[e.slot * rows_ + row].identity;
    const auto id = known_property(e.property);
    std::optional<ScalarValue> value;
    if (joins(q_.commands[e.slot].kind)) {
      auto edge = view_.edge(EdgeId(identity));
      if (!edge) return corrupt("bound MERGE source relationship disappeared before publication");
      if (id) value = edge->property(*id);
    } else {
      auto node = view_.node(NodeId(identity));
      if (!node) return corrupt("bound MERGE source node disappeared before publication");
      if (id) value = node->property(*id);
    }
    return value ? std::move(*value) : ScalarValue::null();
  }

  // A computed key's or item's value on the row, from what the statement's
  // graph holds now; the run computed it from the same values, so a failure
  // here is a fault.
  Result<ScalarValue> program_value(const execution::ResidentMergeKeyProgram& program, std::uint64_t row) {
    std::vector<std::optional<execution::ResidentQuantifierValue>> values(program.reads.size());
    for (std::size_t s = 0; s < program.reads.size(); ++s) {
      const execution::ResidentMergeKeyRead& read = program.reads[s];
      const ScalarValue value =
          read.entity ? QV_TRY(bound_property(*read.entity, row))
                      : QV_TRY(row_value(q_, r_.input_row(row), ResidentRowCreateValueInput::of_input(read.input)));
      values[s] = execution::resident_merge_key_operand(value);
      if (!values[s]) return corrupt("resident MERGE program read a value that is not a plain scalar");
    }
    auto out = execution::resident_merge_evaluate_key(program, values);
    if (!out) return corrupt("resident MERGE program failed where the run did not");
    return execution::resident_merge_value_to_scalar(*out);
  }

  Result<LabelId> label(std::uint16_t s) {
    if (!labels_[s]) labels_[s] = QV_TRY(intern_label(q_.label_names[s], state_));
    return *labels_[s];
  }
  Result<PropertyId> property(std::uint16_t s) {
    if (!properties_[s]) properties_[s] = QV_TRY(intern_property(q_.property_names[s], state_));
    return *properties_[s];
  }
  // A name the statement knows keeps its id, so the first lookup that finds
  // one serves every later row.
  std::optional<LabelId> known_label(std::uint16_t s) {
    if (!labels_[s]) labels_[s] = view_.label(q_.label_names[s]);
    return labels_[s];
  }
  std::optional<RelationshipTypeId> known_type(std::uint16_t s) {
    if (!known_types_[s]) known_types_[s] = view_.relationship_type(q_.relationship_type_names[s]);
    return known_types_[s];
  }
  std::optional<PropertyId> known_property(std::uint16_t s) {
    if (!properties_[s]) properties_[s] = view_.property(q_.property_names[s]);
    return properties_[s];
  }

  // Whether work row i is the first of its input row's work rows that
  // agree before clause c: the rows a split of clause c made from one row.
  bool opens_parent(std::size_t c, std::uint64_t i) const {
    if (i == 0 || r_.input_row(i) != r_.input_row(i - 1)) return true;
    for (std::size_t d = 0; d < c; ++d)
      if (!(all_[d * rows_ + i] == all_[d * rows_ + i - 1])) return true;
    return false;
  }

  // A relationship MERGE of its own meets, as the host's does, every
  // relationship the statement made before it (an earlier clause on any
  // row, or this clause on an earlier row) of its type between the row's
  // two nodes (either way round without a direction) that holds its keys
  // now: each is among the matches of the row's work rows, and the row
  // creates only where there is none. The image's own relationships are
  // held to the clause by their shape alone.
  Result<void> meets_local(const execution::ResidentRowBoundRelationshipCommand& k, std::size_t c, std::uint64_t first,
                           std::uint64_t source, std::uint64_t target) {
    if (k.matches_only || made_.empty()) return {};
    const auto type = known_type(k.relationship_type);
    if (!type) return {};
    const bool undirected = k.walk == execution::ResidentRowBoundRelationshipCommand::Walk::Undirected;
    eligible_.clear();
    const auto gather = [&](std::uint64_t from, std::uint64_t to) {
      return made_.each(type->value, from, to, [&](std::uint64_t id) -> Result<void> {
        auto edge = view_.edge(EdgeId(id));
        if (edge && QV_TRY(has_keys(k, first, *edge))) eligible_.push_back(id);
        return {};
      });
    };
    QV_CHECK(gather(source, target));
    if (undirected && source != target) QV_CHECK(gather(target, source));
    if (eligible_.empty()) return {};
    // The row's work rows: those after it that agree before this clause.
    std::uint64_t last = first + 1;
    while (last < rows_ && !opens_parent(c, last)) ++last;
    for (std::uint64_t id : eligible_) {
      bool met = false;
      for (std::uint64_t w = first; w < last && !met; ++w) {
        const ResidentMergeOutcome& o = all_[c * rows_ + w];
        met = !o.absent && !o.created && !o.resident_row && o.identity == id;
      }
      if (!met) return corrupt("resident bound-relationship omitted an eligible statement-local match");
    }
    return {};
  }

  // The rows' checks read far-apart rows of the statement's graph: a later
  // row's matched entity is asked for ahead, so that the waits for memory
  // overlap this row's check.
  void prefetch_checked(const execution::ResidentRowBoundRelationshipCommand& k,
                        std::span<const ResidentMergeOutcome> outcomes, std::uint64_t i) const {
    constexpr std::uint64_t kAhead = 8;
    if (i + kAhead >= outcomes.size()) return;
    const ResidentMergeOutcome& o = outcomes[i + kAhead];
    if (o.absent || o.created || !o.resident_row) return;
    const std::uint32_t row = *o.resident_row;
    const GraphStore& graph = view_.graph();
    if (joins(k.kind)) {
      const graph::EdgeTable& edges = graph.edges();
      __builtin_prefetch(edges.ids.get(row));
      __builtin_prefetch(edges.types.get(row));
      __builtin_prefetch(edges.sources.get(row));
      __builtin_prefetch(edges.targets.get(row));
      return;
    }
    const graph::NodeTable& nodes = graph.nodes();
    __builtin_prefetch(nodes.ids.get(row));
    __builtin_prefetch(nodes.label_deltas.get(row));
    if (k.keys.empty() || !q_.property_ids[k.keys[0].property]) return;
    const graph::TypedColumn* column = nodes.properties.column(*q_.property_ids[k.keys[0].property]);
    if (const auto* integers = column ? std::get_if<graph::IntegerColumn>(&column->storage()) : nullptr)
      __builtin_prefetch(integers->values.get(row));
  }

  // The identities of the two nodes relationship clause k joins on row i:
  // each a node clause the row binds.
  Result<std::pair<std::uint64_t, std::uint64_t>> endpoints(const execution::ResidentRowBoundRelationshipCommand& k,
                                                            std::uint64_t i, std::span<const ResidentMergeOutcome> all,
                                                            std::uint64_t rows) const {
    const ResidentMergeOutcome& from = all[k.start * rows + i];
    const ResidentMergeOutcome& to = all[k.end * rows + i];
    if (from.absent || joins(q_.commands[k.start].kind))
      return corrupt("bound relationship MERGE source endpoint disappeared");
    if (to.absent || joins(q_.commands[k.end].kind))
      return corrupt("bound relationship MERGE target endpoint disappeared");
    return std::pair(from.identity, to.identity);
  }

  // The matched node must be what the clause asks for in the statement's
  // graph: its labels and its keys' values.
  Result<void> check_node(const execution::ResidentRowBoundRelationshipCommand& k, std::uint64_t row,
                          const ResidentMergeOutcome& o) {
    auto node = o.resident_row ? view_.node_dense(*o.resident_row) : view_.node(NodeId(o.identity));
    if (!node) return corrupt("bound relationship MERGE node binding disappeared");
    if (node->id().value != o.identity)
      return corrupt("bound relationship MERGE node binding has a wrong identity or dependency");
    for (std::uint16_t s : k.labels) {
      const auto id = known_label(s);
      if (!id || !node->has_label(*id)) return corrupt("resident MERGE matched a node without its labels");
    }
    if (!QV_TRY(has_keys(k, row, *node))) return corrupt("resident MERGE matched a node whose key differs");
    return {};
  }

  Result<void> check_relationship(const execution::ResidentRowBoundRelationshipCommand& k, std::uint64_t row,
                                  const ResidentMergeOutcome& o, std::uint64_t source, std::uint64_t target) {
    const bool undirected = k.walk == execution::ResidentRowBoundRelationshipCommand::Walk::Undirected;
    auto edge = o.resident_row ? view_.edge_dense(*o.resident_row) : view_.edge(EdgeId(o.identity));
    // A MATCH step's relationship is of one of its types.
    bool typed = false;
    if (edge && k.matches_only) {
      for (std::uint16_t t : k.relationship_types) {
        const auto id = known_type(t);
        typed = typed || (id && edge->relationship_type() == *id);
      }
    } else if (edge) {
      const auto id = known_type(k.relationship_type);
      typed = id && edge->relationship_type() == *id;
    }
    if (!edge) return corrupt("bound relationship MERGE relationship binding disappeared");
    if (edge->id().value != o.identity)
      return corrupt("bound relationship MERGE relationship binding has a wrong identity or dependency");
    const bool forward = edge->source().value == source && edge->target().value == target;
    const bool backward = undirected && edge->source().value == target && edge->target().value == source;
    // A stored relationship and one the statement made are told apart by
    // the dense row only a stored one has.
    const bool stored = o.resident_row.has_value();
    if (!typed || !(forward || backward)) return corrupt(stored ? kStoredShape : kLocalShape);
    if (!QV_TRY(has_keys(k, row, *edge))) return corrupt(stored ? kStoredKey : kLocalKey);
    return said_selection(k, row, o.identity);
  }

  // The clause's keys with the row's values, each name interned in written
  // order, as the host's CREATE interns them.
  Result<std::vector<PropertyPair>> key_pairs(const execution::ResidentRowBoundRelationshipCommand& k,
                                              std::uint64_t row, bool node) {
    std::vector<PropertyPair> pairs;
    pairs.reserve(k.keys.size());
    for (std::size_t j = 0; j < k.keys.size(); ++j) {
      const std::uint16_t slot = k.keys[j].property;
      for (std::size_t i = 0; i < j; ++i)
        if (k.keys[i].property == slot)
          return corrupt(node ? "bound relationship MERGE CREATE node duplicated a property"
                              : "bound relationship MERGE CREATE relationship duplicated a property");
      if (slot >= q_.property_names.size())
        return corrupt(node ? "bound relationship MERGE CREATE node property name disappeared"
                            : "bound relationship MERGE property name disappeared");
      const PropertyId p = QV_TRY(property(slot));
      pairs.emplace_back(p, QV_TRY(key_value(k, j, row)));
    }
    return pairs;
  }

  // Whether the matched node or relationship holds the clause's keys with
  // the row's values in the statement's graph.
  template <typename Entity>
  Result<bool> has_keys(const execution::ResidentRowBoundRelationshipCommand& k, std::uint64_t row,
                        const Entity& entity) {
    for (std::size_t j = 0; j < k.keys.size(); ++j) {
      const auto id = known_property(k.keys[j].property);
      const ScalarValue want = QV_TRY(key_value(k, j, row));
      const auto have = id ? entity.property(*id) : std::nullopt;
      if (!have || !same_key(*have, want)) return false;
    }
    return true;
  }

  // Key j's value on row i: the row's, or the property of the node a MATCH
  // bound on the row as the statement's graph holds it.
  Result<ScalarValue> key_value(const execution::ResidentRowBoundRelationshipCommand& k, std::size_t j,
                                std::uint64_t row) {
    if (j < k.key_programs.size() && k.key_programs[j]) return program_value(*k.key_programs[j], row);
    if (j >= k.key_entities.size() || !k.key_entities[j]) return row_value(q_, r_.input_row(row), k.keys[j].value);
    return bound_property(*k.key_entities[j], row);
  }

  // As the host's CREATE of the clause's node: labels then keys interned,
  // the keys in written order.
  Result<void> create_node(const execution::ResidentRowBoundRelationshipCommand& k, std::uint64_t row,
                           std::uint64_t identity) {
    const NodeId id(identity);
    // The store holding the identity is an image that moved on: a
    // conflict to retry; the statement holding it, a claim made twice.
    if (view_.graph().node_row(id))
      return types::fail(ErrorCode::TransactionConflict,
                         "bound relationship MERGE created node identity already exists or changed provenance");
    if (view_.node(id)) return corrupt("bound relationship MERGE CREATE node reused a canonical identity");
    std::vector<LabelId> labels;
    labels.reserve(k.labels.size());
    for (std::uint16_t s : k.labels) {
      if (s >= q_.label_names.size()) return corrupt("bound relationship MERGE CREATE label name disappeared");
      labels.push_back(QV_TRY(label(s)));
    }
    std::vector<PropertyPair> pairs = QV_TRY(key_pairs(k, row, true));
    QV_CHECK(validate_node_properties(view_.graph(), pairs));
    QV_CHECK(said_creation(k, false, identity, row));
    QV_CHECK(apply_mutation(mu::InsertNode{graph::NodeInput{id, q_.write_layer, state_.write_revision,
                                                            std::move(labels), std::move(pairs)}},
                            state_));
    if (identity == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "node ID space exhausted");
    state_.next_node_id = std::max(state_.next_node_id, identity + 1);
    state_.count(UpdateCounter::NodesCreated);
    state_.count(UpdateCounter::LabelsAdded, k.labels.size());
    return {};
  }

  // As the host's CREATE of the clause's relationship: the type then the
  // keys interned, the keys in written order.
  Result<void> create_relationship(const execution::ResidentRowBoundRelationshipCommand& k, std::uint64_t row,
                                   std::uint64_t identity, std::uint64_t source, std::uint64_t target) {
    const EdgeId id(identity);
    if (view_.graph().edge_row(id))
      return types::fail(ErrorCode::TransactionConflict,
                         "bound relationship MERGE created identity already exists or changed provenance");
    if (view_.edge(id) || !view_.node(NodeId(source)) || !view_.node(NodeId(target)))
      return corrupt("bound relationship MERGE CREATE relationship reused an identity or lost an endpoint");
    std::uint16_t type = k.relationship_type;
    if (type >= q_.relationship_type_names.size()) return corrupt("bound relationship MERGE type name disappeared");
    // Where the payload says the creation, its endpoints and type are what
    // is written.
    if (const auto* w = QV_TRY(said_creation(k, true, identity, row, source, target))) {
      source = w->source;
      target = w->target;
      type = w->relationship_type;
    }
    if (!types_[type]) types_[type] = QV_TRY(intern_relationship_type(q_.relationship_type_names[type], state_));
    std::vector<PropertyPair> pairs = QV_TRY(key_pairs(k, row, false));
    QV_CHECK(validate_edge_properties(view_.graph(), pairs));
    QV_CHECK(apply_mutation(mu::InsertEdge{graph::EdgeInput{id, NodeId(source), NodeId(target), *types_[type],
                                                            q_.write_layer, state_.write_revision, std::move(pairs)}},
                            state_));
    if (identity == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "relationship ID space exhausted");
    QV_CHECK(said_selection(k, row, identity));
    if (index_made_) made_.add(types_[type]->value, source, target, identity);
    state_.next_edge_id = std::max(state_.next_edge_id, identity + 1);
    state_.count(UpdateCounter::RelationshipsCreated);
    return {};
  }

  // Whether entry `s` is one of row `row`'s map: an entry of the row's own
  // map is none where the row lacks its key.
  bool holds_entry(const execution::ResidentRowBoundMergePropertySet& s, std::uint64_t row) const {
    return !s.row_entry || execution::resident_merge_row_holds(q_.inputs, r_.input_row(row), s.source.input);
  }

  // A map item's entries the row holds, each name interned and each value
  // checked before anything is written, into `map_writes_`.
  Result<void> map_entries(bool node, std::uint64_t entity, std::uint64_t row, std::size_t first, std::size_t count) {
    std::vector<PropertyPair>& writes = map_writes_;
    if (const auto& s = q_.property_sets[first]; s.map_entity) {
      // As the host's `x = m` of an entity: every property it holds now.
      const std::uint64_t identity = all_[std::size_t{*s.map_entity} * rows_ + row].identity;
      if (joins(q_.commands[*s.map_entity].kind)) {
        auto edge = view_.edge(EdgeId(identity));
        if (!edge) return corrupt("resident MERGE copied relationship disappeared");
        writes = edge->properties();
      } else {
        auto source = view_.node(NodeId(identity));
        if (!source) return corrupt("resident MERGE copied node disappeared");
        writes = source->properties();
      }
      for (const auto& [p, v] : writes) QV_CHECK(validate(node, p, v));
      return {};
    }
    writes.clear();
    writes.reserve(count);
    for (std::size_t e = first; e < first + count; ++e) {
      const auto& s = q_.property_sets[e];
      if (s.property >= q_.property_names.size()) return corrupt("bound MERGE property name disappeared");
      if (!holds_entry(s, row)) continue;
      ScalarValue value = QV_TRY(item_value(s, row));
      if (acting_ && said_properties_) value = QV_TRY(said_value(e, entity, row, std::move(value)));
      writes.emplace_back(QV_TRY(property(s.property)), std::move(value));
    }
    for (const auto& [p, v] : writes) QV_CHECK(validate(node, p, v));
    return {};
  }

  // As the host's `SET x += {...}` or `x += r`: every entry's name
  // interned, every value checked, then every entry written and counted,
  // whatever the property held.
  Result<void> set_map(bool node, std::uint64_t entity, std::uint64_t row, std::size_t first, std::size_t count) {
    QV_CHECK(map_entries(node, entity, row, first, count));
    std::vector<PropertyPair>& writes = map_writes_;
    for (auto& [p, v] : writes) QV_CHECK(write_property(node, entity, p, std::move(v)));
    return {};
  }

  // As the host's `SET x = {...}` or `x = r`: the entries named and
  // checked, then every other property the entity holds removed, each
  // write counted.
  Result<void> replace_map(bool node, std::uint64_t entity, std::uint64_t row, std::size_t first, std::size_t count) {
    QV_CHECK(map_entries(node, entity, row, first, count));
    std::vector<PropertyPair>& writes = map_writes_;
    const PropertyMutationTarget target{node, entity};
    const std::vector<PropertyPair> current = QV_TRY(target.properties(state_));
    const std::size_t entries = writes.size();
    for (const auto& [p, v] : current) {
      const auto end = writes.begin() + static_cast<std::ptrdiff_t>(entries);
      if (std::find_if(writes.begin(), end, [&](const PropertyPair& w) { return w.first == p; }) == end)
        writes.emplace_back(p, ScalarValue::null());
    }
    for (auto& [p, v] : writes) QV_CHECK(write_property(node, entity, p, std::move(v)));
    return {};
  }

  // As the host's `SET x:A:B`: the labels the node lacks, each name
  // interned where the catalog lacks it, added at once and counted.
  Result<void> set_labels(const std::vector<std::uint16_t>& slots, std::uint64_t entity) {
    auto node = view_.node(NodeId(entity));
    if (!node) return corrupt("bound MERGE label node target disappeared before publication");
    std::vector<LabelId> ids;
    for (std::uint16_t s : slots) {
      if (s >= q_.label_names.size()) return corrupt("bound MERGE label name disappeared");
      if (const auto known = known_label(s)) {
        if (!node->has_label(*known)) ids.push_back(*known);
      } else {
        ids.push_back(QV_TRY(label(s)));
      }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return {};
    const std::uint64_t added = ids.size();
    QV_CHECK(apply_mutation(mu::AddNodeLabels{NodeId(entity), std::move(ids), state_.write_revision}, state_));
    state_.count(UpdateCounter::LabelsAdded, added);
    return {};
  }

  // As the host's `SET x.p = v`: a null over a name nobody declared and a
  // value written over itself change nothing.
  Result<void> set_property(bool node, std::uint64_t entity, std::uint16_t slot, ScalarValue value) {
    if (value.is_null() && !known_property(slot)) return {};
    const PropertyId p = QV_TRY(property(slot));
    QV_CHECK(validate(node, p, value));
    const PropertyMutationTarget target{node, entity};
    const std::optional<ScalarValue> current = QV_TRY(target.property(state_, p));
    if (!current && value.is_null()) return {};
    if (current && execution::node_mutation::unchanged_property_value(*current, value)) return {};
    return write_property(node, entity, p, std::move(value));
  }

  Result<void> validate(bool node, PropertyId p, const ScalarValue& value) const {
    const GraphStore& graph = view_.graph();
    return (node ? graph.nodes().properties : graph.edges().properties).validate_value(p, value);
  }

  // One property write, counted.
  Result<void> write_property(bool node, std::uint64_t entity, PropertyId p, ScalarValue value) {
    if (node) {
      QV_CHECK(apply_mutation(mu::SetNodeProperty{NodeId(entity), p, std::move(value), state_.write_revision}, state_));
    } else {
      QV_CHECK(apply_mutation(mu::SetEdgeProperty{EdgeId(entity), p, std::move(value), state_.write_revision}, state_));
    }
    state_.count(UpdateCounter::PropertiesSet);
    return {};
  }
};

// One row per row no MATCH dropped, binding the entity each (name, clause)
// of `names` gave the row, as the host's rows bind it once every clause
// ran; `more(row, i)` binds what else the row holds.
template <class Names, class More>
Result<Rows> bound_rows(const ResidentMergeRequest& q, const execution::ValidatedResidentMergeResult& r,
                        const Names& names, GraphReadView& view, const ExecutionContext& context,
                        const char* lost_relationship, const char* lost_node, More&& more) {
  Rows rows;
  rows.reserve(r.output_rows);
  const std::size_t last = q.commands.size() - 1;
  for (std::uint64_t i = 0; i < r.rows; ++i) {
    QV_CHECK(poll_row(i, context));
    if (r.outcomes[last * r.rows + i].absent) continue;
    Row row;
    for (const auto& [name, s] : names) {
      const std::uint64_t identity = r.outcomes[s * r.rows + i].identity;
      if (joins(q.commands[s].kind)) {
        auto edge = view.edge(EdgeId(identity));
        if (!edge) return corrupt(lost_relationship);
        row.insert(name, BindingValue::relationship(edge->dense()));
      } else {
        auto node = view.node(NodeId(identity));
        if (!node) return corrupt(lost_node);
        row.insert(name, BindingValue::node(node->dense()));
      }
    }
    QV_CHECK(more(row, i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The DELETE clauses, through the host's own DELETE: each deleted entity is
// bound under a name no statement can spell (an entity an earlier DELETE
// removed stays bound, as on the host's rows).
Result<void> delete_bound(const ResidentMergeRequest& q, const std::vector<resident::MergeDeleteStage>& deletes,
                          const execution::ValidatedResidentMergeResult& r, GraphReadView& view, ExecutionState& state,
                          const ExecutionContext& context) {
  std::vector<bool> named(q.commands.size(), false);
  for (const auto& d : deletes)
    for (std::uint16_t s : d.slots) named[s] = true;
  const auto hidden = [](std::uint16_t s) { return std::string("\0deleted.", 9) + std::to_string(s); };
  std::vector<std::pair<std::string, std::uint16_t>> names;
  for (std::size_t s = 0; s < q.commands.size(); ++s)
    if (named[s]) names.emplace_back(hidden(static_cast<std::uint16_t>(s)), static_cast<std::uint16_t>(s));
  Rows rows = QV_TRY(bound_rows(q, r, names, view, context,
                                "bound relationship DELETE relationship disappeared before publication",
                                "bound relationship DELETE node disappeared before publication",
                                [](Row&, std::uint64_t) -> Result<void> { return {}; }));
  for (const auto& d : deletes) {
    op::Delete operation;
    operation.detach = d.detach;
    for (std::uint16_t s : d.slots) operation.expressions.push_back(Expression::variable(hidden(s)));
    rows = QV_TRY(delete_rows(std::move(rows), operation, state, context));
  }
  return {};
}

// The DELETE clauses from the checked payload's intents. Each intent is
// held to the graph first (its stage and target, the order, a stored
// entity's row, identity and read), then each clause deletes, in the
// host's order (after every clause and SET, clause by clause, its
// relationships then its nodes, each ascending), the entities whose first
// attempt it is, so a relationship or node the statement made is deleted
// as the host deletes it and counters and errors are the host's.
class SaidDeletes {
 public:
  using Intent = execution::bound_merge::ResidentRowBoundDeleteIntent;
  using Said = execution::bound_merge::ResidentMergeSaidValues;
  SaidDeletes(const Said& said, GraphReadView& view, ExecutionState& state, const ExecutionContext& context)
      : p_(said), view_(view), state_(state), context_(context) {}

  Result<void> publish() {
    const auto& all = p_.delete_intents;
    nodes_from_ = static_cast<std::size_t>(std::partition_point(all.begin(), all.end(), is_relationship) - all.begin());
    // Where each kind's intents ascend by identity (a checked payload's do),
    // an entity's is found by its key, as the search would find it.
    const auto ascending = [](auto from, auto to) {
      return std::adjacent_find(from, to, [](const Intent& a, const Intent& b) { return a.identity >= b.identity; }) ==
             to;
    };
    const auto nodes = all.begin() + static_cast<std::ptrdiff_t>(nodes_from_);
    indexed_ = ascending(all.begin(), nodes) && ascending(nodes, all.end());
    if (indexed_) {
      index_.reserve(all.size());
      for (std::size_t i = 0; i < all.size(); ++i)
        index_.try_emplace(std::pair(is_relationship(all[i]), all[i].identity), i);
    }
    QV_CHECK(hold());
    for (std::size_t k = 0; k < p_.delete_stages.size(); ++k) QV_CHECK(clause(k));
    return {};
  }

 private:
  static bool is_relationship(const Intent& i) { return i.kind == types::EntityKind::Relationship; }

  // A DELETE clause's index among the stages, or none.
  std::optional<std::size_t> clause_of(std::uint16_t stage) const {
    const auto& d = p_.delete_stages;
    const auto it =
        std::lower_bound(d.begin(), d.end(), stage, [](const auto& s, std::uint16_t v) { return s.stage < v; });
    if (it == d.end() || it->stage != stage) return std::nullopt;
    return static_cast<std::size_t>(it - d.begin());
  }

  bool read(types::EntityKind kind, std::uint32_t row) const {
    execution::ResidentMutationReadDependency key;
    key.kind = kind;
    key.row = row;
    return std::binary_search(reads_->begin(), reads_->end(), key);
  }

  // An intent's node among the node intents: a DETACH's relationship is
  // read through the node it was deleted with.
  bool deleted_node(std::uint64_t identity) const {
    if (indexed_) return index_.contains(std::pair(false, identity));
    const auto first = p_.delete_intents.begin() + static_cast<std::ptrdiff_t>(nodes_from_);
    const auto it = std::lower_bound(first, p_.delete_intents.end(), identity,
                                     [](const Intent& i, std::uint64_t v) { return i.identity < v; });
    return it != p_.delete_intents.end() && it->identity == identity;
  }

  Result<void> hold() {
    // The checked payload's reads ascend; any other order is searched sorted.
    reads_ = &p_.reads;
    if (!std::is_sorted(p_.reads.begin(), p_.reads.end())) {
      sorted_reads_ = p_.reads;
      std::sort(sorted_reads_.begin(), sorted_reads_.end());
      reads_ = &sorted_reads_;
    }
    const Intent* last = nullptr;
    for (const Intent& i : p_.delete_intents) {
      if (i.stage >= p_.stage_count) return corrupt("bound relationship DELETE intent names a missing schedule stage");
      const auto k = clause_of(i.stage);
      if (!k) return corrupt("bound relationship DELETE intent names a non-DELETE schedule stage");
      const auto& slots = p_.delete_stages[*k].slots;
      if (i.target >= slots.size())
        return corrupt("bound relationship DELETE intent names a missing target expression");
      if (slots[i.target] >= p_.width)
        return corrupt("bound relationship DELETE intent changed its immutable entity provenance");
      if (last && (is_relationship(i) ? !is_relationship(*last) || last->identity >= i.identity
                                      : !is_relationship(*last) && last->identity >= i.identity))
        return corrupt("bound relationship DELETE intents are not unique relationship-first stable IDs");
      last = &i;
      const auto& b = i.binding;
      if (b.origin.has_value() == b.resident_row.has_value())
        return corrupt("bound relationship DELETE intent mixed immutable and statement-local provenance");
      // One the statement made is in the view by now, deleted below as the
      // host deletes it; the graph the statement began on never held it.
      if (!b.resident_row) {
        const bool stored = is_relationship(i) ? context_.graph->edge_row(EdgeId(i.identity)).has_value()
                                               : context_.graph->node_row(NodeId(i.identity)).has_value();
        if (stored || b.identity != i.identity || b.kind != i.kind)
          return corrupt(is_relationship(i)
                             ? "bound relationship DELETE statement-local relationship changed creation provenance"
                             : "bound relationship DELETE statement-local node changed creation provenance");
        continue;
      }
      if (is_relationship(i)) {
        auto edge = view_.edge_dense(*b.resident_row);
        if (!edge) return corrupt("bound relationship DELETE relationship target disappeared");
        const bool through_node =
            i.incident_node &&
            (edge->source().value == i.incident_node->identity || edge->target().value == i.incident_node->identity) &&
            deleted_node(i.incident_node->identity);
        if (edge->id().value != i.identity || b.identity != i.identity || b.kind != i.kind ||
            (!through_node && !read(types::EntityKind::Relationship, *b.resident_row)))
          return corrupt("bound relationship DELETE relationship target changed identity or dependency");
      } else {
        auto node = view_.node_dense(*b.resident_row);
        if (!node) return corrupt("bound relationship DELETE node target disappeared");
        if (node->id().value != i.identity || b.identity != i.identity || b.kind != i.kind ||
            !read(types::EntityKind::Node, *b.resident_row))
          return corrupt("bound relationship DELETE node target changed identity or dependency");
      }
    }
    return {};
  }

  // The intent of an entity a row names, or none.
  const Intent* intent_of(const execution::ResidentRowCreateEntity& e) const {
    const auto& all = p_.delete_intents;
    if (indexed_) {
      const std::size_t* at = index_.find(std::pair(e.kind == types::EntityKind::Relationship, e.identity));
      return at ? &all[*at] : nullptr;
    }
    const auto first = all.begin() + static_cast<std::ptrdiff_t>(nodes_from_);
    const auto from = e.kind == types::EntityKind::Relationship ? all.begin() : first;
    const auto to = e.kind == types::EntityKind::Relationship ? first : all.end();
    const auto it =
        std::lower_bound(from, to, e.identity, [](const Intent& i, std::uint64_t v) { return i.identity < v; });
    return it != to && it->identity == e.identity ? &*it : nullptr;
  }

  Result<void> clause(std::size_t k) {
    const auto& stage = p_.delete_stages[k];
    const auto& all = p_.delete_intents;
    // An entity an earlier clause deleted is missing to this one, as the
    // host's DELETE finds it, first in row order.
    named_.assign(all.size(), 0);
    const std::size_t rows = p_.width == 0 ? 0 : p_.entities.size() / p_.width;
    for (std::size_t r = 0; r < rows; ++r) {
      QV_CHECK(poll_row(r, context_));
      for (const std::uint16_t slot : stage.slots) {
        const auto& e = p_.entities[r * p_.width + slot];
        const Intent* i = intent_of(e);
        if (!i || !(i->binding == e)) return corrupt("bound relationship DELETE target has no intent");
        if (i->stage < stage.stage)
          return types::fail(ErrorCode::QueryType, e.kind == types::EntityKind::Relationship
                                                       ? "DELETE relationship is missing"
                                                       : "DELETE node is missing");
        named_[static_cast<std::size_t>(i - all.data())] = 1;
      }
    }
    // The named relationships, then the nodes; one only a DETACH reached
    // goes with its node, as the host's DETACH takes it.
    std::uint64_t index = 0;
    walked_.clear();
    for (std::size_t n = 0; n < all.size(); ++n) {
      const Intent& i = all[n];
      if (!is_relationship(i) || i.stage != stage.stage) continue;
      QV_CHECK(poll_row(index++, context_));
      if (!named_[n]) {
        if (!i.incident_node || !stage.detach) return corrupt("bound relationship DELETE intent names no row's entity");
        walked_.push_back(i.identity);
        continue;
      }
      if (!view_.edge(EdgeId(i.identity)))
        return corrupt("bound relationship DELETE relationship disappeared before publication");
      QV_CHECK(apply_mutation(mu::DeleteEdge{EdgeId(i.identity), state_.write_revision}, state_));
      state_.count(UpdateCounter::RelationshipsDeleted);
    }
    attached_.clear();
    for (std::size_t n = 0; n < all.size(); ++n) {
      const Intent& i = all[n];
      if (is_relationship(i) || i.stage != stage.stage) continue;
      QV_CHECK(poll_row(index++, context_));
      if (!named_[n]) return corrupt("bound relationship DELETE intent names no row's entity");
      const NodeId node(i.identity);
      if (!view_.node(node)) return corrupt("bound relationship DELETE node disappeared before publication");
      const std::size_t before = attached_.size();
      if (stage.detach) {
        for (bool outgoing : {true, false})
          for (const auto& [edge, other] : QV_TRY(view_.expand(node, LayerMask::all(), outgoing)))
            attached_.push_back(edge.id().value);
        // A self-loop is met in both directions.
        std::sort(attached_.begin() + static_cast<std::ptrdiff_t>(before), attached_.end());
        attached_.erase(std::unique(attached_.begin() + static_cast<std::ptrdiff_t>(before), attached_.end()),
                        attached_.end());
      }
      auto deleted = apply_mutation(mu::DeleteNode{node, stage.detach, state_.write_revision}, state_);
      if (!deleted) {
        const types::Error& e = deleted.error();
        if (!stage.detach && e.code() == ErrorCode::QueryType && e.message() == "node still has relationships")
          return types::fail(ErrorCode::QueryType, "DeleteConnectedNode: node still has relationships");
        return std::unexpected(deleted.error());
      }
      state_.count(UpdateCounter::NodesDeleted);
      state_.count(UpdateCounter::RelationshipsDeleted, attached_.size() - before);
      for (std::size_t e = before; e < attached_.size(); ++e)
        state_.dependencies.write_targets.insert(EntityDependency::relationship(attached_[e]));
    }
    // Each relationship a DETACH reached went with a node of the clause.
    std::sort(attached_.begin(), attached_.end());
    for (const std::uint64_t w : walked_)
      if (!std::binary_search(attached_.begin(), attached_.end(), w))
        return corrupt("bound relationship DETACH intent names a relationship its nodes did not hold");
    return {};
  }

  const Said& p_;
  GraphReadView& view_;
  ExecutionState& state_;
  const ExecutionContext& context_;
  const std::vector<execution::ResidentMutationReadDependency>* reads_ = nullptr;
  std::vector<execution::ResidentMutationReadDependency> sorted_reads_;
  std::size_t nodes_from_ = 0;  // the first node intent: relationships come first
  bool indexed_ = false;        // each kind's intents ascend: found through index_
  execution::FlatTable<std::pair<bool, std::uint64_t>, std::size_t> index_;
  std::vector<char> named_;  // per intent: a row of the clause names it
  std::vector<std::uint64_t> walked_, attached_;
};

// The plain SETs after the clauses, through the host's own SET: each
// clause's entity bound under its name and the unwound value under its own,
// so every write, count and error is the host's.
Result<void> set_bound(const PhysicalPlan& plan, const ResidentMergeRequest& q,
                       const execution::ValidatedResidentMergeResult& r, GraphReadView& view, ExecutionState& state,
                       const ExecutionContext& context) {
  const auto entities = resident::merge_bound_entities(plan, q);
  if (!entities) return corrupt("resident MERGE SET does not name the request's entities");
  const op::Unwind* unwind = nullptr;
  for (const auto& o : plan.operators)
    if ((unwind = o.get<op::Unwind>())) break;
  // A bound list gives each row its item; a list the statement writes is
  // the one input key.
  const ResultValue::List* items = nullptr;
  if (const auto* parameter = unwind ? unwind->expression.get<expr::Parameter>() : nullptr) {
    const auto bound = context.parameters.find(parameter->name);
    items = bound == context.parameters.end() ? nullptr : bound->second.as_list();
    if (!items || items->size() != q.inputs.size()) return corrupt("resident MERGE SET rows are not the unwound list");
  }
  Rows rows = QV_TRY(bound_rows(
      q, r, *entities, view, context, "resident MERGE set relationship disappeared",
      "resident MERGE set node disappeared", [&](Row& row, std::uint64_t i) -> Result<void> {
        if (items) {
          row.insert(unwind->variable, BindingValue((*items)[r.input_row(i)]));
        } else if (unwind) {
          row.insert(unwind->variable, BindingValue(ResultValue(QV_TRY(execution::resident_row_create_input_value(
                                           q.inputs, r.input_row(i), 0, q.input_keys)))));
        }
        return {};
      }));
  for (const auto& o : plan.operators)
    if (const auto* s = o.get<op::Set>()) rows = QV_TRY(set_items(std::move(rows), s->items, state, context));
  return {};
}

// The returned rows through the host's own ORDER BY (or the sort fused
// with its LIMIT), the projection after it (dropping the columns only the
// sort reads), SKIP and LIMIT, so rows of mixed kinds and nulls come in the
// host's order, ties in the clauses' row order, and a bad count is the
// host's error.
Result<Rows> ordered(const PhysicalPlan& plan, Rows rows, ExecutionState& state, const ExecutionContext& context) {
  bool sorted = false;
  // The RETURN is the first projection after a write; a WITH before the
  // clauses is not.
  bool written = false, returned = false;
  const auto count = [&](const Expression& e) {
    return evaluate_non_negative_usize(e, rows.empty() ? nullptr : &rows.front(), state, context);
  };
  for (const auto& o : plan.operators) {
    if (o.get<op::Merge>() || o.get<op::Create>() || o.get<op::Set>() || o.get<op::Delete>()) written = true;
    if (const auto* p = o.get<op::Project>(); p && written && !returned) {
      returned = true;
      // RETURN DISTINCT: the host's own deduplication of the rows.
      if (p->projection.distinct) QV_CHECK(deduplicate_rows(rows, state.view()));
      continue;
    }
    if (const auto* s = o.get<op::OrderBy>()) {
      sorted = true;
      rows = QV_TRY(sort_rows(std::move(rows), s->items, state, context));
    } else if (const auto* t = o.get<op::TopK>()) {
      sorted = true;
      rows = QV_TRY(top_k_rows(std::move(rows), t->items, t->limit, state, context));
    } else if (const auto* p = o.get<op::Project>(); p && sorted) {
      rows = QV_TRY(project_rows(std::move(rows), *p, state, context));
    } else if (const auto* s = o.get<op::Skip>()) {
      const std::uint64_t n = QV_TRY(count(s->count));
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, rows.size())));
    } else if (const auto* l = o.get<op::Limit>()) {
      const std::uint64_t n = QV_TRY(count(l->count));
      if (n < rows.size()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end());
    }
  }
  return rows;
}

// Where payloads are checked: every property value the payload's columns
// said is the one the published graph holds, which the RETURN reads.
Result<void> holds_said_values(const ResidentMergeRequest& q,
                               const execution::bound_merge::ResidentMergeSaidValues& said, GraphReadView& view) {
  // Each name looked up once.
  std::vector<std::optional<std::optional<PropertyId>>> ids(q.property_names.size());
  for (const auto& s : said.values) {
    if (s.property >= q.property_names.size()) return corrupt("resident MERGE payload said an unknown property");
    auto& looked = ids[s.property];
    if (!looked) looked = view.property(q.property_names[s.property]);
    const std::optional<PropertyId>& id = *looked;
    std::optional<ScalarValue> value;
    if (s.entity.kind == types::EntityKind::Relationship) {
      auto edge = view.edge(EdgeId(s.entity.identity));
      if (!edge) return corrupt("resident MERGE payload said a value of a relationship not published");
      if (id) value = edge->property(*id);
    } else {
      auto node = view.node(NodeId(s.entity.identity));
      if (!node) return corrupt("resident MERGE payload said a value of a node not published");
      if (id) value = node->property(*id);
    }
    if (!((value ? *value : ScalarValue::null()) == s.value))
      return corrupt("resident MERGE payload said a property value publication does not return");
  }
  return {};
}

Result<Rows> publish_merges(const PhysicalPlan& plan, const resident::ResidentMergeWrite& write, GraphReadView& view,
                            ExecutionState& state, const ExecutionContext& context) {
  const ResidentMergeRequest& q = *write.request;
  const execution::ValidatedResidentMergeResult& r = write.result;
  // Triggers, endpoints and outputs name clauses in 16 bits: a request
  // with more clauses than they can name is not the one compiled.
  if (q.commands.size() > 65536) return corrupt("bound relationship MERGE command index exceeds u16");
  // ON CREATE and ON MATCH items fire on the MERGE clause they follow: a
  // property item on a node's or a relationship's, a label item on a
  // node's.
  for (const auto& s : q.property_sets) {
    if (s.trigger >= q.commands.size()) return corrupt("bound MERGE property action lost its trigger command");
    const auto& k = q.commands[s.trigger];
    if (k.kind == CommandKind::NodeMatch || k.matches_only || k.kind == CommandKind::CreateNode ||
        k.kind == CommandKind::CreateRelationship)
      return corrupt("bound MERGE property action escaped node/relationship MERGE");
  }
  for (const auto& s : q.label_sets) {
    if (s.trigger >= q.commands.size()) return corrupt("bound MERGE label action lost its trigger command");
    const auto& k = q.commands[s.trigger];
    if (k.matches_only || (k.kind != CommandKind::MergeNode && k.kind != CommandKind::PathNode))
      return corrupt("bound MERGE label action escaped node MERGE");
  }
  // The host runs each MERGE clause over every row before the next clause;
  // a path's clauses are one MERGE, run together row by row, and a CREATE
  // pattern's clauses are one CREATE, run so too.
  Publisher publisher(q, r, state, view, context, write.said.get());
  QV_CHECK(publisher.hold_selected());
  const std::span<const ResidentMergeOutcome> all(r.outcomes);
  for (std::size_t first = 0, last = 0; first < q.commands.size(); first = last) {
    for (last = first + 1; last < q.commands.size() && q.commands[last].continues; ++last) {}
    const auto kind = q.commands[first].kind;
    if (last - first == 1 && kind != CommandKind::CreateNode && kind != CommandKind::CreateRelationship) {
      QV_CHECK(publisher.clause(first, all.subspan(first * r.rows, r.rows), r.rows, all));
    } else {
      QV_CHECK(publisher.path(first, last, r.rows, all, first < q.once_clauses));
    }
  }
  QV_CHECK(publisher.finish());

  if (std::any_of(plan.operators.begin(), plan.operators.end(),
                  [](const PhysicalOperator& o) { return o.get<op::Set>() != nullptr; }))
    QV_CHECK(set_bound(plan, q, r, view, state, context));

  // The DELETE clauses, read from the plan as the compiler read them.
  if (std::any_of(plan.operators.begin(), plan.operators.end(),
                  [](const PhysicalOperator& o) { return o.get<op::Delete>() != nullptr; })) {
    const auto deletes = resident::merge_delete_stages(plan, q);
    if (!deletes || !q.outputs.empty()) return corrupt("resident MERGE DELETE does not name the request's entities");
    // Where the payload was checked it says the DELETEs; they are
    // published from it.
    if (write.said && !write.said->delete_stages.empty()) {
      if (write.said->delete_stages.size() != deletes->size())
        return corrupt("resident MERGE DELETE does not name the request's entities");
      QV_CHECK(SaidDeletes(*write.said, view, state, context).publish());
    } else {
      QV_CHECK(delete_bound(q, *deletes, r, view, state, context));
    }
  }

  if (write.said) QV_CHECK(holds_said_values(q, *write.said, view));

  // The rows the host's MERGE leaves: one per row no MATCH dropped, with no
  // columns, or with the RETURN's columns read once every write is in.
  std::vector<ResidentOutputColumn> columns(q.outputs.size());
  if (!q.outputs.empty() && q.outputs.front().count) {
    // One row of counts, 0 when every row was dropped.
    if (r.output_rows > static_cast<std::uint64_t>(INT64_MAX))
      return types::fail(ErrorCode::ResultBudgetExceeded, "bound relationship MERGE count exceeds INTEGER");
    for (std::size_t k = 0; k < q.outputs.size(); ++k) {
      columns[k].name = q.outputs[k].name;
      columns[k].values.emplace_back(ResultValue(ScalarValue::integer(static_cast<std::int64_t>(r.output_rows))));
    }
    auto rows = QV_TRY(ordered(plan, QV_TRY(resident_output_rows(columns, 1, state)), state, context));
    QV_CHECK(publisher.selections_met());
    return rows;
  }
  if (!q.outputs.empty()) {
    const std::size_t last = q.commands.size() - 1;
    for (std::size_t k = 0; k < q.outputs.size(); ++k) {
      columns[k].name = q.outputs[k].name;
      columns[k].values.reserve(r.output_rows);
    }
    for (std::uint64_t i = 0; i < r.rows; ++i) {
      if (all[last * r.rows + i].absent) continue;
      for (std::size_t k = 0; k < q.outputs.size(); ++k) {
        columns[k].values.push_back(QV_TRY(publisher.output(q.outputs[k], i, all, r.rows)));
      }
    }
  }
  auto rows = QV_TRY(ordered(plan, QV_TRY(resident_output_rows(columns, r.output_rows, state)), state, context));
  QV_CHECK(publisher.selections_met());
  return rows;
}

}  // namespace

Result<ExecutionOutput> publish_resident_merge(const PhysicalPlan& plan, const resident::ResidentMergeWrite& write,
                                               ExecutionContext& context, const execution::ResultSink* sink) {
  static constexpr ResidentReadTexts kReads{
      "bound relationship MERGE dependency names a missing node",
      "bound relationship MERGE dependency names a missing relationship",
      "bound relationship MERGE node dependency is outside the pinned generation",
      "bound relationship MERGE relationship dependency is outside the pinned generation"};
  return publish_resident_statement(
      plan, context, sink, write.result.read_dependencies, write.request->expected_graph_revision, "MERGE",
      [&](GraphReadView& view, ExecutionState& state) -> Result<Rows> {
        return publish_merges(plan, write, view, state, context);
      },
      &kReads);
}

}  // namespace qv::cypher::exec
