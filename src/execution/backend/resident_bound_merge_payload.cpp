#include "execution/backend/resident_bound_merge_payload.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "execution/backend/flat_table.h"
#include "execution/backend/resident_bound_merge_result.h"
#include "execution/backend/resident_bound_merge_said.h"

namespace qv::execution::bound_merge {

namespace {

using Entity = ResidentRowCreateEntity;
using types::EntityKind;
using types::ErrorCode;
using types::Result;
using types::ScalarValue;

// Lineage rows, flat: row r's bindings are slots[r * width, (r + 1) * width)
// (identity 0 where a slot is unbound, as the payload's work rows say it),
// its matched rows matched[r * reads, (r + 1) * reads) and its work rows
// work[begin[r], begin[r + 1]), so a stage of many rows makes no allocation
// per row.
struct LineageRows {
  std::size_t width = 0;
  std::size_t reads = 0;  // node reads so far
  std::vector<Entity> slots;
  std::vector<std::uint32_t> matched;
  std::vector<std::uint64_t> source;
  std::vector<std::size_t> work;
  std::vector<std::size_t> begin{0};

  std::size_t size() const noexcept { return source.size(); }
  Entity* row(std::size_t r) noexcept { return slots.data() + r * width; }
  const Entity* row(std::size_t r) const noexcept { return slots.data() + r * width; }
  std::uint64_t endpoint(std::size_t r, std::uint16_t slot) const noexcept {
    return slot < width ? row(r)[slot].identity : 0;
  }
  void clear() {
    slots.clear();
    matched.clear();
    source.clear();
    work.clear();
    begin.assign(1, 0);
  }
  // A row descending from `parent` of `from`, its work rows appended after.
  void descend(const LineageRows& from, std::size_t parent) {
    slots.insert(slots.end(), from.row(parent), from.row(parent) + width);
    const auto first = from.matched.begin() + static_cast<std::ptrdiff_t>(parent * from.reads);
    matched.insert(matched.end(), first, first + static_cast<std::ptrdiff_t>(from.reads));
    source.push_back(from.source[parent]);
  }
  void close_row() { begin.push_back(work.size()); }
};

// The DELETE intents of the body's DELETE stages over the final rows: each
// entity once, with the first attempt that named it (stages in order, then
// targets, then rows), relationships first, each kind by identity. A DETACH
// of a node deletes with it the relationships `image` holds at the node and
// those the statement created at either end (`created`, bound as
// `binding_of` says), each under the node's attempt and naming the node;
// without an image such a stage is not lifted. Where `walks` are given
// (of `image`), each node's walk is kept there for the check to read.
template <class BindingOf>
Result<void> lift_deletes(const ResidentRowBoundRelationshipMergeBody& body, const LineageRows& rows,
                          const ResidentReference* image, ResidentDetachWalks* walks,
                          std::span<const ResidentRowMutationWorkIntent> created, const BindingOf& binding_of,
                          std::vector<ResidentRowBoundDeleteIntent>& out) {
  // Attempts in order, and their keys (identity, attempt) by kind,
  // relationships' apart from nodes': the keys are sorted, not the intents,
  // and the attempt's index keeps each entity's first at the front of its
  // run.
  std::vector<ResidentRowBoundDeleteIntent> attempts;
  std::vector<std::pair<std::uint64_t, std::size_t>> first[2];
  // The statement's relationships by each end's identity, made at the
  // first DETACH of a node.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;
  bool ends_made = false;
  std::vector<Entity> incident;
  // Nodes a DETACH reached: a later DETACH of one finds every relationship
  // of it deleted already (the statement creates none after its clauses).
  FlatTable<std::uint64_t, bool> detached;
  for (std::size_t s = 0; s < body.schedule.stages.size(); ++s) {
    const auto* d = std::get_if<ResidentRowBoundDeleteStage>(&body.schedule.stages[s]);
    if (!d) continue;
    if (s > UINT16_MAX)
      return types::fail(ErrorCode::CorruptStorage, "resident bound-relationship DELETE stage exceeds u16");
    if (d->targets.size() > UINT16_MAX)
      return types::fail(ErrorCode::CorruptStorage, "resident bound-relationship DELETE target exceeds u16");
    attempts.reserve(attempts.size() + d->targets.size() * rows.size());
    for (std::size_t t = 0; t < d->targets.size(); ++t) {
      const std::uint16_t slot = d->targets[t].slot;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Entity* e = slot < rows.width && rows.row(i)[slot].identity != 0 ? &rows.row(i)[slot] : nullptr;
        if (!e)
          return types::fail(ErrorCode::CorruptStorage,
                             "resident bound-relationship DELETE target lost its entity binding");
        const bool detaches = d->detach && e->kind == EntityKind::Node;
        if (detaches && !image)
          return types::fail(ErrorCode::Internal, "resident bound-relationship DETACH of a node is not lifted");
        ResidentRowBoundDeleteIntent intent;
        intent.kind = e->kind;
        intent.identity = e->identity;
        intent.stage = static_cast<std::uint16_t>(s);
        intent.target = static_cast<std::uint16_t>(t);
        intent.lineage_row = i;
        intent.source_row = rows.source[i];
        intent.binding = *e;
        first[e->kind == EntityKind::Relationship ? 0 : 1].emplace_back(e->identity, attempts.size());
        attempts.push_back(intent);
        if (!detaches || !detached.try_emplace(e->identity, true).second) continue;
        incident.clear();
        if (walks) QV_CHECK(walks->walk(*e, incident));
        else QV_CHECK(detached_stored_relationships(*image, *e, incident));
        if (!ends_made) {
          for (const auto& w : created)
            if (w.relationship) {
              ends.emplace_back(w.source, w.identity);
              if (w.target != w.source) ends.emplace_back(w.target, w.identity);
            }
          std::sort(ends.begin(), ends.end());
          ends_made = true;
        }
        for (auto it = std::lower_bound(ends.begin(), ends.end(), std::pair{e->identity, std::uint64_t{0}});
             it != ends.end() && it->first == e->identity; ++it)
          incident.push_back(QV_TRY(binding_of(it->second)));
        for (const Entity& r : incident) {
          ResidentRowBoundDeleteIntent by = intent;
          by.kind = EntityKind::Relationship;
          by.identity = r.identity;
          by.binding = r;
          by.incident_node = *e;
          first[0].emplace_back(r.identity, attempts.size());
          attempts.push_back(std::move(by));
        }
      }
    }
  }
  // Attempts already in order (one target, rows by identity) skip the sort.
  for (auto& keys : first) {
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (i == 0 || keys[i - 1].first != keys[i].first) out.push_back(std::move(attempts[keys[i].second]));
  }
  return {};
}

}  // namespace

Result<ResidentRowBoundRelationshipMergeResult> lift_merge_result(const ResidentMergeRequest& q,
                                                                  const ResidentMergeLift& lifted,
                                                                  const ResidentMergeResult& r, bool later_writes,
                                                                  const ResidentReference* image,
                                                                  ResidentDetachWalks* walks) {
  if (walks && (!image || !walks->reads(*image))) walks = nullptr;
  using Branch = ResidentRowBoundMergeBranch;
  using Semantic = ResidentRowBoundRelationshipCommand::Kind;
  const auto& body = lifted.request.body;
  const std::size_t clauses = q.commands.size();
  ResidentRowBoundRelationshipMergeResult out;
  out.generation = r.generation();
  out.request_fingerprint = r.request_fingerprint;
  out.completion = r.completion;
  out.receipts = r.receipts;
  if (clauses == 0 || body.semantics.size() != clauses || body.program.commands.size() != clauses)
    return types::fail(ErrorCode::CorruptStorage, "resident bound-relationship publication command alignment changed");
  const std::size_t work = r.outcomes.size() / clauses;
  const std::size_t sources = lifted.request.shared_inputs ? q.inputs.size() : 1;
  const std::uint16_t once = lifted.extension ? lifted.extension->once_clauses : 0;
  ResidentMergeKnownValues fixed(lifted.request, lifted.extension ? &*lifted.extension : nullptr, later_writes);

  LineageRows rows, next;
  rows.width = std::max<std::size_t>(body.program.entity_slots, q.entity_slots);
  for (const auto& c : q.commands) rows.width = std::max<std::size_t>(rows.width, c.slot + 1u);
  next.width = rows.width;
  // One lineage row per source, holding its work rows in order.
  {
    std::vector<std::size_t> count(sources + 1, 0);
    for (std::size_t i = 0; i < work; ++i) {
      const std::uint64_t source = r.lineage.empty() ? i : r.lineage[i];
      if (source < sources) ++count[source + 1];
    }
    for (std::size_t s = 0; s < sources; ++s) count[s + 1] += count[s];
    rows.begin = count;
    rows.work.resize(count[sources]);
    for (std::size_t i = 0; i < work; ++i) {
      const std::uint64_t source = r.lineage.empty() ? i : r.lineage[i];
      if (source < sources) rows.work[count[source]++] = i;
    }
    rows.slots.assign(sources * rows.width, Entity{});
    rows.source.resize(sources);
    for (std::size_t s = 0; s < sources; ++s) rows.source[s] = s;
  }

  // What the statement created, by kind and identity.
  FlatTable<std::pair<EntityKind, std::uint64_t>, Entity> local(r.outcomes.size());
  // Appended in (command, sequence) order: the commands run in order and
  // each numbers its creations upward (a clause run once numbers them all 0,
  // and its first stays).
  const auto create = [&](std::uint16_t c, const LineageRows& from, std::size_t parent, EntityKind kind,
                          std::uint64_t sequence, std::uint64_t identity) {
    const Entity e{ResidentRowCreateEntityOrigin{sequence, c}, std::nullopt, identity, kind};
    local.try_emplace(std::pair{kind, identity}, e);
    if (!out.work_intents.empty() && out.work_intents.back().command == c &&
        out.work_intents.back().sequence == sequence)
      return e;
    ResidentRowMutationWorkIntent w;
    w.relationship = kind == EntityKind::Relationship;
    if (const auto* rel = std::get_if<ResidentRowCreateRelationship>(&body.program.commands[c])) {
      w.relationship_type = rel->relationship_type;
      w.source = from.endpoint(parent, rel->start);
      w.target = from.endpoint(parent, rel->end);
    }
    w.sequence = sequence;
    w.source_row = from.source[parent];
    w.identity = identity;
    w.command = c;
    out.work_intents.push_back(w);
    return e;
  };
  // A statement-local entity met again is the binding it was created with;
  // one of no creation is said with neither provenance, which the check
  // refuses.
  const auto known = [&](const ResidentMergeOutcome& o, EntityKind kind) -> std::optional<Entity> {
    if (o.resident_row) return Entity{std::nullopt, o.resident_row, o.identity, kind};
    if (const Entity* made = local.find(std::pair{kind, o.identity})) return *made;
    if (o.created) return std::nullopt;
    return Entity{std::nullopt, std::nullopt, o.identity, kind};
  };
  // The actions clause c's SET items took on the rows its stage made, each
  // row's branch the one its outcome took.
  const auto actions = [&](std::uint16_t c, const LineageRows& made, const std::vector<bool>& created) {
    for (std::size_t i = 0; i < made.size(); ++i) {
      const auto branch = created[i] ? Branch::OnCreate : Branch::OnMatch;
      const auto slot = [&](std::uint16_t s) -> const Entity* {
        return s < made.width && made.row(i)[s].identity != 0 ? &made.row(i)[s] : nullptr;
      };
      for (const auto& s : body.property_sets) {
        if (s.trigger != c || s.branch != branch) continue;
        ResidentRowBoundMergePropertyAction a;
        auto value = fixed.item_value(s, slot);
        a.said = value.has_value();
        if (value) a.value = *value;
        if (const Entity* target = slot(s.target)) fixed.write(*target, s.property, std::move(value));
        a.lineage_row = i;
        a.source_row = made.source[i];
        a.target_identity = made.endpoint(i, s.target);
        a.trigger = c;
        a.target = s.target;
        a.property = s.property;
        a.branch = branch;
        out.property_actions.push_back(std::move(a));
      }
      for (const auto& s : body.label_sets)
        if (s.trigger == c && s.branch == branch)
          out.label_actions.push_back(ResidentRowBoundMergeLabelAction{
              s.labels, i, made.source[i], made.endpoint(i, s.target), c, s.target, branch});
    }
  };

  // A work row's entity in a stage: resident rows first by row, then what
  // the statement created by provenance, then this clause's own creation.
  using Key = std::tuple<bool, std::uint64_t, std::uint64_t, std::uint64_t>;
  struct Met {
    Key key;
    std::size_t work;
    std::optional<Entity> binding;
  };
  std::vector<Met> met;  // one lineage row's, reused
  std::vector<bool> created;
  for (std::size_t ci = 0; ci < clauses; ++ci) {
    const auto c = static_cast<std::uint16_t>(ci);
    const Semantic semantic = body.semantics[c].kind;
    const std::uint16_t slot = q.commands[c].slot;
    const bool relationship = semantic == Semantic::CreateRelationship || semantic == Semantic::MatchRelationship ||
                              semantic == Semantic::MergeRelationship;
    const EntityKind kind = relationship ? EntityKind::Relationship : EntityKind::Node;
    const auto outcome = [&](std::size_t i) -> const ResidentMergeOutcome& { return r.outcomes[c * work + i]; };
    created.clear();
    if (semantic == Semantic::CreateNode || semantic == Semantic::CreateRelationship) {
      created.assign(rows.size(), false);
      for (std::size_t g = 0; g < rows.size(); ++g) {
        if (rows.begin[g] == rows.begin[g + 1]) continue;
        const auto& o = outcome(rows.work[rows.begin[g]]);
        if (o.absent) continue;
        auto binding = known(o, kind);
        if (!binding) {
          binding = create(c, rows, g, kind, c < once ? 0 : g, o.identity);
          created[g] = true;
        }
        rows.row(g)[slot] = *binding;
        fixed.bound(c, *binding, rows.source[g]);
      }
      actions(c, rows, created);
      continue;
    }
    // One entry per distinct entity a lineage row's work rows met.
    ResidentRowBoundNodeLineageStage stage;
    stage.stage = c;
    stage.entries.reserve(rows.size());
    const bool reads = semantic == Semantic::NodeMatch || semantic == Semantic::OrderedNodeScan;
    next.clear();
    next.reads = rows.reads + (reads ? 1 : 0);
    // Lineage row g's entity (none: this clause's creation of `identity`),
    // its work rows appended to `next` before.
    const auto meets = [&](std::size_t g, const std::optional<Entity>& met_binding, std::uint64_t identity) {
      next.close_row();
      const bool fresh = !met_binding;
      const Entity binding = fresh ? create(c, rows, g, kind, stage.entries.size(), identity) : *met_binding;
      next.row(next.size() - 1)[slot] = binding;
      fixed.bound(c, binding, rows.source[g]);
      if (reads) next.matched.push_back(binding.resident_row.value_or(UINT32_MAX));
      stage.entries.push_back(ResidentRowBoundNodeLineageEntry{binding, g, rows.source[g]});
      created.push_back(fresh);
    };
    for (std::size_t g = 0; g < rows.size(); ++g) {
      // A lineage row of one work row (the most) meets its one entity.
      if (rows.begin[g + 1] - rows.begin[g] == 1) {
        const std::size_t i = rows.work[rows.begin[g]];
        const auto& o = outcome(i);
        if (o.absent) continue;
        next.descend(rows, g);
        next.work.push_back(i);
        meets(g, known(o, kind), o.identity);
        continue;
      }
      met.clear();
      for (std::size_t w = rows.begin[g]; w < rows.begin[g + 1]; ++w) {
        const std::size_t i = rows.work[w];
        const auto& o = outcome(i);
        if (o.absent) continue;
        auto binding = known(o, kind);
        const Key key = !binding          ? Key{true, UINT64_MAX, UINT64_MAX, o.identity}
                        : binding->origin ? Key{true, binding->origin->command, binding->origin->sequence, o.identity}
                        : binding->resident_row ? Key{false, *binding->resident_row, 0, o.identity}
                                                : Key{true, UINT64_MAX - 1, 0, o.identity};
        met.push_back(Met{key, i, std::move(binding)});
      }
      // Work rows ascend within a lineage row, so each entity keeps them in
      // order. Most lineage rows meet one entity, or meet them in order
      // already: those skip the sort.
      const auto before = [](const Met& a, const Met& b) { return a.key != b.key ? a.key < b.key : a.work < b.work; };
      if (!std::is_sorted(met.begin(), met.end(), before)) std::sort(met.begin(), met.end(), before);
      for (std::size_t m = 0; m < met.size();) {
        const std::size_t first = m;
        next.descend(rows, g);
        for (; m < met.size() && met[m].key == met[first].key; ++m) next.work.push_back(met[m].work);
        meets(g, met[first].binding, std::get<3>(met[first].key));
      }
    }
    std::swap(rows, next);
    actions(c, rows, created);
    (relationship ? out.relationship_lineage : out.node_lineage).push_back(std::move(stage));
  }

  out.work_rows.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.work_rows.push_back(ResidentRowCreateWorkRow{i, rows.source[i]});
  out.candidates = std::move(rows.matched);
  out.read_dependencies = r.read_dependencies;
  const auto all_rows = [&] {
    std::vector<std::uint64_t> v(rows.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
  };
  for (std::size_t o = 0; o < body.outputs.size(); ++o) {
    const auto index = static_cast<std::uint16_t>(o);
    const auto entities = [&](std::uint16_t slot) {
      ResidentRowBoundEntitiesColumn column{index, {}, all_rows()};
      column.bindings.reserve(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i)
        column.bindings.push_back(slot < rows.width ? rows.row(i)[slot] : Entity{});
      return column;
    };
    std::visit(
        [&](const auto& output) {
          using T = std::decay_t<decltype(output)>;
          if constexpr (std::is_same_v<T, ResidentRowBoundCountOutput> ||
                        std::is_same_v<T, ResidentRowBoundEntityCountOutput> ||
                        std::is_same_v<T, ResidentRowBoundOptionalRelationshipCountOutput>)
            out.columns.emplace_back(ResidentRowBoundAggregateColumn{index, rows.size()});
          else if constexpr (std::is_same_v<T, ResidentRowBoundPathOutput>)
            out.columns.emplace_back(entities(output.relationship));
          else if constexpr (std::is_same_v<T, ResidentRowBoundPropertyOutput>) {
            ResidentRowBoundScalarsColumn column{index, std::vector<ScalarValue>(rows.size()), all_rows(),
                                                 std::vector<std::uint8_t>(rows.size(), 0)};
            if (fixed.columns_said())
              for (std::size_t i = 0; i < rows.size(); ++i)
                if (output.slot < rows.width)
                  if (auto value = fixed.value(rows.row(i)[output.slot], output.property)) {
                    column.values[i] = std::move(*value);
                    column.said[i] = 1;
                  }
            out.columns.emplace_back(std::move(column));
          } else out.columns.emplace_back(entities(output.slot));
        },
        body.outputs[o]);
  }
  const auto created_binding = [&](std::uint64_t identity) -> Result<Entity> {
    const Entity* made = local.find(std::pair{EntityKind::Relationship, identity});
    if (!made) return types::fail(ErrorCode::Internal, "a created relationship has no binding");
    return *made;
  };
  QV_CHECK(lift_deletes(body, rows, image, walks, out.work_intents, created_binding, out.delete_intents));
  out.entities = std::move(rows.slots);
  return out;
}

namespace {

// What the run form's receipts count, read from a checked payload's
// lineage: each lineage row stands for the work rows that descend from it,
// and a row no entry of the next stage continues (a later MATCH dropped it)
// for one. Per clause, the rows its group met (a path's or a CREATE
// pattern's clauses share their first one's, and a clause run once meets
// the statement's one row) and how many of them it matched and created.
struct RunCounts {
  struct Clause {
    std::uint64_t met = 0, matched = 0, made = 0;
    // The rows bound to the clause's creations: a clause run once binds its
    // one creation on every row.
    std::uint64_t fired_made = 0;
  };
  std::uint64_t work_rows = 0;
  std::vector<Clause> clauses;
};
using Stages = std::vector<const ResidentRowBoundNodeLineageStage*>;

// Each clause's lineage stage (none for a CREATE).
Stages stages_by_clause(const ResidentMergeRequest& q, const ResidentRowBoundRelationshipMergeResult& p) {
  Stages stage_of(q.commands.size(), nullptr);
  for (const auto* list : {&p.node_lineage, &p.relationship_lineage})
    for (const auto& stage : *list)
      if (stage.stage < stage_of.size()) stage_of[stage.stage] = &stage;
  return stage_of;
}

// Entry e of clause c's stage as the run form's outcome of its work rows:
// a creation where it is the clause's own (numbered by the entry).
ResidentMergeOutcome outcome_of(std::size_t c, std::size_t e, const ResidentRowBoundNodeLineageEntry& entry) {
  const auto& origin = entry.binding.origin;
  const bool made = origin && origin->command == c && origin->sequence == e;
  return ResidentMergeOutcome{false, made, entry.binding.resident_row, entry.binding.identity};
}

RunCounts run_counts(const ResidentMergeRequest& q, const ResidentMergeLift& lifted, const Stages& stage_of) {
  const std::size_t clauses = q.commands.size();
  // Level 0 is the rows as they arrive, level k + 1 the rows the k-th stage
  // made; level[c] is the level clause c meets.
  std::vector<const ResidentRowBoundNodeLineageStage*> stages;
  std::vector<std::size_t> level(clauses, 0);
  for (std::size_t c = 0; c < clauses; ++c) {
    level[c] = stages.size();
    if (stage_of[c]) stages.push_back(stage_of[c]);
  }
  std::vector<std::vector<std::uint64_t>> weights(stages.size() + 1);
  weights[0].resize(lifted.request.shared_inputs ? lifted.request.inputs().size() : 1);
  for (std::size_t k = 0; k < stages.size(); ++k) weights[k + 1].resize(stages[k]->entries.size());
  std::fill(weights.back().begin(), weights.back().end(), 1);
  for (std::size_t k = stages.size(); k-- > 0;) {
    auto& parents = weights[k];
    for (std::size_t e = 0; e < stages[k]->entries.size(); ++e)
      if (const std::uint64_t parent = stages[k]->entries[e].parent; parent < parents.size())
        parents[parent] += weights[k + 1][e];
    for (auto& w : parents) w = std::max<std::uint64_t>(w, 1);
  }
  const auto alive = [&](std::size_t l) {
    std::uint64_t n = 0;
    for (const std::uint64_t w : weights[l]) n += w;
    return n;
  };
  RunCounts out;
  out.work_rows = alive(0);
  out.clauses.resize(clauses);
  for (std::size_t c = 0; c < clauses; ++c) {
    std::size_t first = c;
    while (first > 0 && q.commands[first].continues) --first;
    auto& n = out.clauses[c];
    const bool once = first < q.once_clauses;
    n.met = once ? 1 : alive(level[first]);
    if (const auto* stage = stage_of[c]) {
      // A clause's own creation is the entry it is numbered by; any other
      // entry meets what a row or clause before made, or a stored entity.
      const auto& row_weights = weights[level[c] + 1];
      for (std::size_t e = 0; e < stage->entries.size(); ++e)
        (outcome_of(c, e, stage->entries[e]).created ? n.made : n.matched) += row_weights[e];
    } else {
      // A CREATE makes one entity a row; run once, one for the statement.
      const std::uint64_t rows = alive(level[c]);
      n.made = once ? std::min<std::uint64_t>(rows, 1) : rows;
      n.fired_made = rows;
      continue;
    }
    n.fired_made = n.made;
  }
  return out;
}

// The values the payload's property columns said, by entity.
std::vector<ResidentMergeSaidValue> said_values(const ResidentMergeLift& lifted,
                                                const ResidentRowBoundRelationshipMergeResult& payload) {
  std::vector<ResidentMergeSaidValue> said;
  const auto& outputs = lifted.request.body.outputs;
  const std::size_t width = payload.work_rows.empty() ? 0 : payload.entities.size() / payload.work_rows.size();
  for (std::size_t o = 0; o < outputs.size() && o < payload.columns.size(); ++o) {
    const auto* p = std::get_if<ResidentRowBoundPropertyOutput>(&outputs[o]);
    const auto* column = std::get_if<ResidentRowBoundScalarsColumn>(&payload.columns[o]);
    if (!p || !column || p->slot >= width) continue;
    for (std::size_t i = 0; i < column->said.size(); ++i)
      if (column->said[i]) said.push_back({payload.entities[i * width + p->slot], p->property, column->values[i]});
  }
  return said;
}

}  // namespace

Result<ResidentRowBoundRelationshipMergeResult> say_merge_payload(const ResidentMergeRequest& q,
                                                                  const ResidentMergeResult& r, bool later_writes,
                                                                  std::span<const ResidentMergeDelete> deletes,
                                                                  const ResidentReference* image,
                                                                  ResidentDetachWalks* walks) {
  const auto lifted = QV_TRY(lift(q, Sealing::Skip, Rows::AsInputs, deletes));
  return lift_merge_result(q, lifted, r, later_writes, image, walks);
}

Result<ResidentHeldLift> ResidentHeldLift::make(const ResidentMergeRequest& q,
                                                std::span<const ResidentMergeDelete> deletes) {
  ResidentHeldLift out;
  out.lift_ = QV_TRY(bound_merge::lift(q, Sealing::Skip, Rows::AsInputs, deletes));
  out.fingerprint_ = q.fingerprint;
  out.capacities_ = q.capacities;
  out.deletes_.assign(deletes.begin(), deletes.end());
  return out;
}

const ResidentMergeLift* ResidentHeldLift::of(const ResidentMergeRequest& q,
                                              std::span<const ResidentMergeDelete> deletes) const {
  const bool sealed = std::any_of(fingerprint_.begin(), fingerprint_.end(), [](auto b) { return b != 0; });
  if (!sealed || q.fingerprint != fingerprint_ || !(q.capacities == capacities_) ||
      !std::equal(deletes.begin(), deletes.end(), deletes_.begin(), deletes_.end()))
    return nullptr;
  return &lift_;
}

Result<ResidentMergeSaidValues> check_merge_payload_for_publication(
    const ResidentMergeRequest& q, std::optional<ResidentRowBoundRelationshipMergeResult> payload,
    std::uint64_t node_count, std::uint64_t relationship_count, bool later_writes,
    std::span<const ResidentMergeDelete> deletes, const ResidentReference* image, const ResidentDetachWalks* walks,
    std::optional<ResidentMutationBackend> road, const ResidentHeldLift* held) {
  // A payload of another generation, execution or request, or completed on
  // another road than the one that answered, is not this statement's.
  if (payload) {
    const bool completed =
        !road || payload->completion == (*road == ResidentMutationBackend::Cpu ? ResidentDeviceCompletion::CpuReference
                                                                               : ResidentDeviceCompletion::Metal);
    if (!(payload->generation == q.generation()) || payload->request_fingerprint != q.fingerprint || !completed)
      return types::fail(
          ErrorCode::CorruptStorage,
          "resident row mutation result has foreign generation, execution, fingerprint, or completion provenance");
  }
  // The receipts as the replay opens with them: one per obligation, in order,
  // the source's counting the request's input rows. Their closing counts
  // are held once the rows are checked.
  if (payload) {
    QV_CHECK(check_merge_receipt_order(q, payload->receipts, payload->completion));
    QV_CHECK(check_merge_source_receipt(q, payload->receipts.front(), std::nullopt));
  }
  // The check reads the parts, not the body's fingerprint: the backend's
  // lift where it is of this request, else its own.
  std::optional<ResidentMergeLift> own;
  const ResidentMergeLift* kept = held ? held->of(q, deletes) : nullptr;
  if (!kept) own = QV_TRY(lift(q, Sealing::Skip, Rows::AsInputs, deletes));
  const auto& domains = (kept ? kept : &*own)->request.body.capacities;
  if (domains.node_domain == 0 && domains.relationship_domain == 0) {
    if (!own) own = *kept;
    own->request.body.capacities.node_domain = node_count;
    own->request.body.capacities.relationship_domain = relationship_count;
  }
  const ResidentMergeLift& lifted = own ? *own : *kept;
  ResidentMergeStoredMatches stored;
  const bool limited = !q.candidate_limits.empty();
  auto checked = QV_TRY(validate_bound_relationship_merge_for_publication(
      std::move(payload), lifted.request, lifted.extension ? &*lifted.extension : nullptr, later_writes, image, walks,
      limited ? &stored : nullptr));
  // The receipts' counts, as the replay counts them over its work rows.
  const auto& receipts = checked.receipts;
  const Stages stage_of = stages_by_clause(q, checked);
  const RunCounts counts = run_counts(q, lifted, stage_of);
  QV_CHECK(check_merge_source_receipt(q, receipts.front(), counts.work_rows));
  // Then, as the replay holds the outcomes: the several matches of one
  // row, each two in turn; per clause a static node MERGE's rows and the
  // clause's receipts. A path's clauses are held by the path's own rules.
  // A relationship's matches of a row are said by row, not in its walk's
  // order, so they are held in the order the host meets them without a
  // direction (by identity), where that order is the rule.
  using Kind = qv::execution::ResidentRowBoundRelationshipCommand::Kind;
  const auto in_path = [&](std::size_t c) {
    return q.commands[c].continues || (c + 1 < q.commands.size() && q.commands[c + 1].continues);
  };
  std::vector<ResidentMergeOutcome> rows;
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    if (!stage_of[c] || in_path(c)) continue;
    const auto& entries = stage_of[c]->entries;
    for (std::size_t first = 0, last = 0; first < entries.size(); first = last) {
      for (last = first + 1; last < entries.size() && entries[last].parent == entries[first].parent; ++last) {}
      if (last - first == 1) continue;
      rows.clear();
      for (std::size_t e = first; e < last; ++e) rows.push_back(outcome_of(c, e, entries[e]));
      if (q.commands[c].kind == Kind::MergeRelationship)
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.identity < b.identity; });
      for (std::size_t e = 1; e < rows.size(); ++e) QV_CHECK(check_merge_split_matches(q, c, rows[e - 1], rows[e]));
    }
  }
  std::size_t at = 1;
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    if (stage_of[c] && !in_path(c) && q.commands[c].kind == Kind::MergeNode) {
      const auto& entries = stage_of[c]->entries;
      rows.clear();
      for (std::size_t e = 0; e < entries.size(); ++e) rows.push_back(outcome_of(c, e, entries[e]));
      QV_CHECK(check_merge_static_node_rows(q, c, rows));
    }
    const auto& n = counts.clauses[c];
    QV_CHECK(check_merge_clause_receipts(q, c, n.met, n.matched, n.made, receipts, at));
  }
  // The stored entities each clause matched, against the request's limits.
  if (limited) {
    stored.resize(std::max(stored.size(), q.commands.size()));
    for (std::size_t c = 0; c < q.commands.size(); ++c) QV_CHECK(check_merge_clause_candidates(q, c, stored[c]));
  }
  // Every read the run made, counted as its receipt says.
  const auto& dependency = receipts[receipts.size() - 2];
  if (const std::uint64_t reads = checked.read_dependencies.size();
      dependency.input_cardinality != reads || dependency.output_cardinality != reads)
    return types::fail(ErrorCode::CorruptStorage,
                       "resident bound-relationship dependency payload or receipt is malformed");
  // The creations, the rows each conditional item fires on and the final
  // values the payload claims against the bounds the request was sized by,
  // as the replay holds them: a checked payload says each creation once.
  if (q.capacities.scratch_bytes != 0) {
    std::uint64_t links = 0;
    for (const auto& w : checked.work_intents) links += w.relationship;
    std::vector<std::uint64_t> matched, made;
    for (const auto& n : counts.clauses) {
      matched.push_back(n.matched);
      made.push_back(n.fired_made);
    }
    QV_CHECK(
        check_merge_capacities(q, checked.work_intents.size() - links, links, matched, made, checked.work_rows.size()));
  }
  // The final relation's receipt last: the work rows, and the rows that
  // stand.
  QV_CHECK(check_merge_final_receipt(receipts.back(), counts.work_rows, checked.work_rows.size()));
  ResidentMergeSaidValues out;
  out.values = said_values(lifted, checked);
  const auto* ext = lifted.extension ? &*lifted.extension : nullptr;
  out.creations_said = true;
  out.property_actions_said = !ext || !ext->property_sets;
  out.label_actions_said = !ext || !ext->label_sets;
  out.work_intents = std::move(checked.work_intents);
  out.property_actions = std::move(checked.property_actions);
  out.label_actions = std::move(checked.label_actions);
  out.width = checked.work_rows.empty() ? 0 : checked.entities.size() / checked.work_rows.size();
  out.row_sources.reserve(checked.work_rows.size());
  for (const auto& w : checked.work_rows) out.row_sources.push_back(w.source);
  out.entities = std::move(checked.entities);
  if (deletes.empty()) return out;
  const auto& stages = lifted.request.body.schedule.stages;
  out.stage_count = stages.size();
  for (std::size_t s = 0; s < stages.size() && s <= UINT16_MAX; ++s) {
    const auto* d = std::get_if<ResidentRowBoundDeleteStage>(&stages[s]);
    if (!d) continue;
    ResidentMergeCheckedDelete stage{static_cast<std::uint16_t>(s), {}, d->detach};
    for (const auto& t : d->targets) stage.slots.push_back(t.slot);
    out.delete_stages.push_back(std::move(stage));
  }
  out.delete_intents = std::move(checked.delete_intents);
  out.reads = std::move(checked.read_dependencies);
  return out;
}

Result<std::vector<ResidentMergeSaidValue>> check_merge_payload(
    const ResidentMergeRequest& q, std::optional<ResidentRowBoundRelationshipMergeResult> payload,
    std::uint64_t node_count, std::uint64_t relationship_count, bool later_writes,
    std::span<const ResidentMergeDelete> deletes, const ResidentReference* image, const ResidentDetachWalks* walks,
    std::optional<ResidentMutationBackend> road, const ResidentHeldLift* held) {
  auto checked = QV_TRY(check_merge_payload_for_publication(q, std::move(payload), node_count, relationship_count,
                                                            later_writes, deletes, image, walks, road, held));
  return std::move(checked.values);
}

bool checks_merge_payloads() {
  static const bool on = [] {
    const char* v = std::getenv("QV_CHECK_MERGE_PAYLOADS");
    return v != nullptr && v[0] == '1' && v[1] == 0;
  }();
  return on;
}

}  // namespace qv::execution::bound_merge
