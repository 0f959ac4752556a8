#include "execution/backend/resident_bound_merge_result.h"

#include "execution/backend/flat_table.h"
#include "execution/backend/resident_bound_merge_said.h"
#include "execution/backend/resident_reference.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace qv::execution::bound_merge {
namespace {

using types::EntityKind;
using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using Semantic = ResidentRowBoundRelationshipCommand::Kind;
using RunKind = qv::execution::ResidentRowBoundRelationshipCommand::Kind;
using Entity = ResidentRowCreateEntity;

std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }
std::unexpected<types::Error> budget(const char* message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, message);
}

// The surviving combinations of bindings, flat: row r's slots are
// slots_[r * width_, (r + 1) * width_) and its matched resident rows (one per
// node read so far) matched_[r * reads_, (r + 1) * reads_), so a stage of
// many rows makes no allocation per row.
class LineageRows {
 public:
  template <class Slot>
  struct RowOf {
    std::span<Slot> slots;
    std::uint64_t source = 0;
  };
  using Row = RowOf<std::optional<Entity>>;
  using ConstRow = RowOf<const std::optional<Entity>>;

  LineageRows() = default;
  explicit LineageRows(std::size_t width, std::size_t reads = 0) : width_(width), reads_(reads) {}
  std::size_t size() const noexcept { return sources_.size(); }
  std::size_t width() const noexcept { return width_; }
  std::size_t reads() const noexcept { return reads_; }
  std::span<const std::uint32_t> matched(std::size_t r) const noexcept {
    return std::span(matched_.data() + r * reads_, reads_);
  }
  void reserve(std::size_t rows) {
    slots_.reserve(rows * width_);
    matched_.reserve(rows * reads_);
    sources_.reserve(rows);
  }
  Row operator[](std::size_t r) noexcept { return {std::span(slots_.data() + r * width_, width_), sources_[r]}; }
  ConstRow operator[](std::size_t r) const noexcept {
    return {std::span(slots_.data() + r * width_, width_), sources_[r]};
  }
  void push_empty(std::uint64_t source) {
    slots_.resize(slots_.size() + width_);
    matched_.resize(matched_.size() + reads_, 0);
    sources_.push_back(source);
  }
  // A copy of `from`'s row `parent`, appended; a row of one more node read
  // than `from`'s ends with `matched`.
  Row descend(const LineageRows& from, std::size_t parent, std::uint32_t matched = 0) {
    const auto first = from.slots_.begin() + static_cast<std::ptrdiff_t>(parent * width_);
    slots_.insert(slots_.end(), first, first + static_cast<std::ptrdiff_t>(width_));
    const auto reads = from.matched_.begin() + static_cast<std::ptrdiff_t>(parent * from.reads_);
    matched_.insert(matched_.end(), reads, reads + static_cast<std::ptrdiff_t>(from.reads_));
    if (reads_ > from.reads_) matched_.push_back(matched);
    sources_.push_back(from.sources_[parent]);
    return (*this)[size() - 1];
  }

 private:
  std::size_t width_ = 0;
  std::size_t reads_ = 0;
  std::vector<std::optional<Entity>> slots_;
  std::vector<std::uint32_t> matched_;
  std::vector<std::uint64_t> sources_;
};

struct Creation {
  Entity binding;
  std::uint64_t source_row = 0;
  std::uint64_t start = 0;  // a relationship's endpoint identities
  std::uint64_t end = 0;
  // A relationship MERGE's creation: the key properties it was made with,
  // where they are known.
  std::optional<std::vector<std::pair<ScalarValue, std::uint16_t>>> keys{};
};
// By (command, sequence): the order the work intents are listed in.
using CreationKey = std::pair<std::uint16_t, std::uint64_t>;

struct ExpectedPropertyAction {
  ResidentRowBoundMergePropertySource source;
  ResidentRowBoundMergePropertyAction action;  // its value unread where the source is an entity's
};

// What a program command binds: its slot, and a relationship's endpoints.
struct CommandView {
  enum class What : std::uint8_t { Match, Node, Relationship, Other };
  What what = What::Other;
  std::uint16_t slot = 0;
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  std::uint16_t type = 0;
};
CommandView view(const ResidentRowCreateCommand& command) {
  CommandView v;
  if (const auto* m = std::get_if<ResidentRowCreateMatch>(&command)) {
    v.what = CommandView::What::Match;
    v.slot = m->slot;
  } else if (const auto* n = std::get_if<ResidentRowCreateNode>(&command)) {
    v.what = CommandView::What::Node;
    v.slot = n->slot;
  } else if (const auto* r = std::get_if<ResidentRowCreateRelationship>(&command)) {
    v.what = CommandView::What::Relationship;
    v.slot = r->slot;
    v.start = r->start;
    v.end = r->end;
    v.type = r->relationship_type;
  }
  return v;
}

bool pairs(CommandView::What what, Semantic s) {
  switch (what) {
    case CommandView::What::Match: return s == Semantic::NodeMatch || s == Semantic::OrderedNodeScan;
    case CommandView::What::Node: return s == Semantic::CreateNode || s == Semantic::MergeNode;
    case CommandView::What::Relationship:
      return s == Semantic::CreateRelationship || s == Semantic::MatchRelationship || s == Semantic::MergeRelationship;
    case CommandView::What::Other: return false;
  }
  return false;
}

// (kind key, identity): relationships first.
std::pair<std::uint8_t, std::uint64_t> delete_key(const ResidentRowBoundDeleteIntent& d) {
  return {d.kind == EntityKind::Relationship ? 0 : 1, d.identity};
}

bool add_checked(std::uint64_t& total, std::uint64_t n) {
  if (n > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += n;
  return true;
}

class Check {
 public:
  Check(const ResidentRowBoundRelationshipMergeResult& p, const ResidentRowBoundRelationshipMergeRequest& q,
        const ResidentMergeBodyExtension* x, bool later_writes, const ResidentReference* image,
        const ResidentDetachWalks* walks, ResidentMergeStoredMatches* stored)
      : p_(p),
        q_(q),
        body_(q.body),
        x_(x),
        image_(image),
        walks_(walks && image && walks->reads(*image) ? walks : nullptr),
        known_(q, x, later_writes),
        stored_(stored) {
    if (stored_) stored_->assign(body_.program.commands.size(), {});
  }

  Result<void> run() {
    QV_CHECK(entry());
    QV_CHECK(schedule());
    return closing();
  }

 private:
  // --- Phase A -----------------------------------------------------------
  Result<void> entry() {
    // The rows arrive unwound: a request that carries its rows starts with
    // one lineage row each, none for an empty list; one without rows starts
    // with the statement's one row.
    const std::size_t sources = q_.shared_inputs ? q_.inputs().size() : 1;
    std::size_t slots = body_.program.entity_slots;
    for (const auto& c : body_.program.commands) slots = std::max<std::size_t>(slots, view(c).slot + 1u);
    rows_ = LineageRows(slots);
    rows_.reserve(sources);
    for (std::size_t i = 0; i < sources; ++i) rows_.push_empty(i);
    if (!q_.relationship_id_origin) return corrupt("resident bound-relationship relationship-ID origin disappeared");
    for (std::size_t i = 0; i < p_.delete_intents.size(); ++i) {
      const auto& d = p_.delete_intents[i];
      if (d.identity == 0 || (i > 0 && !(delete_key(p_.delete_intents[i - 1]) < delete_key(d))))
        return corrupt("resident bound-relationship DELETE intents are duplicated, unordered, or null");
    }
    deleted_.assign(p_.delete_intents.size(), false);
    // Ascending and unique, so each is found by its key.
    delete_index_.reserve(p_.delete_intents.size());
    for (std::size_t i = 0; i < p_.delete_intents.size(); ++i)
      delete_index_.try_emplace(delete_key(p_.delete_intents[i]), i);
    // Each stored node the lineage binds is held one-to-one with its row:
    // the tables sized for them once.
    std::size_t stored = 0;
    for (const auto& stage : p_.node_lineage)
      for (const auto& entry : stage.entries) stored += entry.binding.resident_row.has_value() ? 1 : 0;
    node_identity_.reserve(stored);
    node_row_.reserve(stored);
    return {};
  }

  // --- Phase B -----------------------------------------------------------
  Result<void> schedule() {
    const auto& stages = body_.schedule.stages;
    const std::size_t commands = std::min(body_.program.commands.size(), body_.semantics.size());
    std::size_t s = 0;
    for (std::size_t c = 0; c < commands; ++c) {
      if (c > std::numeric_limits<std::uint16_t>::max())
        return corrupt("resident bound-relationship command index exceeds u16");
      for (; s < stages.size() && !std::holds_alternative<ResidentRowBoundCommandStage>(stages[s]); ++s)
        QV_CHECK(stage(s));
      if (s == stages.size()) return corrupt("resident bound-relationship publication schedule ended early");
      if (std::get<ResidentRowBoundCommandStage>(stages[s]).command != c)
        return corrupt("resident bound-relationship publication schedule changed command order");
      ++s;
      const CommandView v = view(body_.program.commands[c]);
      const Semantic semantic = body_.semantics[c].kind;
      if (!pairs(v.what, semantic)) return corrupt("resident bound-relationship publication command alignment changed");
      const auto command = static_cast<std::uint16_t>(c);
      switch (semantic) {
        case Semantic::NodeMatch:
        case Semantic::OrderedNodeScan: QV_CHECK(node_read(command, v, semantic)); break;
        case Semantic::CreateNode: QV_CHECK(create_node(command, v)); break;
        case Semantic::MergeNode: QV_CHECK(merge_node(command, v)); break;
        case Semantic::CreateRelationship: QV_CHECK(create_relationship(command, v)); break;
        case Semantic::MatchRelationship:
        case Semantic::MergeRelationship: QV_CHECK(relationship(command, v, semantic)); break;
      }
      if (known_.active())
        for (std::size_t r = 0; r < rows_.size(); ++r)
          if (const auto& bound = rows_[r].slots[v.slot]) known_.bound(command, *bound, rows_[r].source);
      QV_CHECK(conditional_sets(command, v));
    }
    for (; s < stages.size(); ++s) {
      if (std::holds_alternative<ResidentRowBoundCommandStage>(stages[s]))
        return corrupt("resident bound-relationship publication schedule contains an extra command");
      QV_CHECK(stage(s));
    }
    return {};
  }

  // The projections and DELETEs are replayed; an UNWIND stage, which no
  // body carries yet (the run form unwinds its rows before the request),
  // claims lineage this check does not hold, so it is refused.
  Result<void> stage(std::size_t index) {
    const auto& stage = body_.schedule.stages[index];
    if (const auto* d = std::get_if<ResidentRowBoundDeleteStage>(&stage)) return delete_stage(index, *d);
    const auto* project = std::get_if<ResidentRowBoundProjectStage>(&stage);
    if (!project) return corrupt("resident bound-relationship payload contains an uncompiled lineage stage");
    if (rows_.size() != 0 && rows_.width() > std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1)
      return corrupt("resident bound-relationship entity scope exceeds u16");
    // The slots out of scope, once; then each row drops them.
    dropped_.clear();
    for (std::size_t slot = 0; slot < rows_.width(); ++slot)
      if (!std::binary_search(project->scope.begin(), project->scope.end(), static_cast<std::uint16_t>(slot)))
        dropped_.push_back(static_cast<std::uint16_t>(slot));
    if (dropped_.empty()) return {};
    for (std::size_t r = 0; r < rows_.size(); ++r)
      for (const std::uint16_t slot : dropped_) rows_[r].slots[slot].reset();
    return {};
  }

  // Each attempt, target by target and row by row, names its row's entity;
  // the entity's intent is the first attempt's, and every later attempt
  // (this stage's or a later one's) meets it already deleted. A DETACH of a
  // node deletes its relationships with it, which no row names: they are
  // read from the image (refused without one).
  Result<void> delete_stage(std::size_t index, const ResidentRowBoundDeleteStage& d) {
    if (index > std::numeric_limits<std::uint16_t>::max())
      return corrupt("resident bound-relationship DELETE stage exceeds u16");
    std::uint64_t attempts = 0;
    for (std::size_t t = 0; t < d.targets.size(); ++t) {
      if (t > std::numeric_limits<std::uint16_t>::max())
        return corrupt("resident bound-relationship DELETE target exceeds u16");
      const std::uint16_t slot = d.targets[t].slot;
      if (!add_checked(attempts, rows_.size()))
        return budget("resident bound-relationship DELETE attempts overflow u64");
      for (std::size_t r = 0; r < rows_.size(); ++r) {
        const auto row = rows_[r];
        if (slot >= row.slots.size() || !row.slots[slot])
          return corrupt("resident bound-relationship DELETE target lost its entity binding");
        const Entity& e = *row.slots[slot];
        const bool detaches = d.detach && e.kind == EntityKind::Node;
        if (detaches && !image_)
          return corrupt("resident bound-relationship payload contains an uncompiled lineage stage");
        const auto position = intent_of(e.kind, e.identity);
        if (!position) return corrupt("resident bound-relationship DELETE intent has no matching lexical attempt");
        const auto& at = p_.delete_intents[*position];
        if (deleted_[*position]) {
          if (at.binding != e) return corrupt("resident bound-relationship DELETE changed first-attempt provenance");
        } else {
          if (at.stage != index || at.target != t || at.lineage_row != r || at.source_row != row.source ||
              at.binding != e || at.incident_node)
            return corrupt("resident bound-relationship DELETE intent has no matching lexical attempt");
          if (e.resident_row) read(e);
          deleted_[*position] = true;
          ++deletes_consumed_;
        }
        if (detaches) QV_CHECK(detach(index, t, r, row.source, e));
      }
    }
    return {};
  }

  // The intent of (kind, identity), by its place.
  std::optional<std::size_t> intent_of(EntityKind kind, std::uint64_t identity) const {
    const std::size_t* at =
        delete_index_.find(std::pair<std::uint8_t, std::uint64_t>{kind == EntityKind::Relationship ? 0 : 1, identity});
    if (!at) return std::nullopt;
    return *at;
  }

  // The relationships a DETACH of `node` deletes with it (the image's and
  // those the statement created at either end): each not deleted yet is
  // this attempt's and names the node; one deleted already keeps the
  // binding its first attempt said. A node's later DETACHes find all of
  // them deleted, as its first one checked.
  Result<void> detach(std::size_t stage, std::size_t target, std::size_t row, std::uint64_t source,
                      const Entity& node) {
    if (!detached_.try_emplace(node.identity, true).second) return {};
    incident_.clear();
    if (!walks_ || !walks_->kept(node, incident_)) QV_CHECK(detached_stored_relationships(*image_, node, incident_));
    if (local_ends_made_ != creations_.size()) {
      local_ends_.clear();
      for (const auto& [key, made] : creations_) {
        if (made.binding.kind != EntityKind::Relationship) continue;
        local_ends_.emplace_back(made.start, made.binding);
        if (made.end != made.start) local_ends_.emplace_back(made.end, made.binding);
      }
      std::sort(local_ends_.begin(), local_ends_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      local_ends_made_ = creations_.size();
    }
    const auto ends = std::equal_range(local_ends_.begin(), local_ends_.end(), std::pair{node.identity, Entity{}},
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = ends.first; it != ends.second; ++it) incident_.push_back(it->second);
    for (const Entity& e : incident_) {
      const auto position = intent_of(EntityKind::Relationship, e.identity);
      if (!position) return corrupt("resident bound-relationship DETACH intent has invalid incident-edge provenance");
      const auto& at = p_.delete_intents[*position];
      if (deleted_[*position]) {
        if (at.binding != e) return corrupt("resident bound-relationship DELETE changed first-attempt provenance");
        continue;
      }
      if (at.stage != stage || at.target != target || at.lineage_row != row || at.source_row != source ||
          at.binding != e || at.incident_node != node)
        return corrupt("resident bound-relationship DETACH intent has invalid incident-edge provenance");
      deleted_[*position] = true;
      ++deletes_consumed_;
    }
    return {};
  }

  std::uint64_t limit(std::uint16_t c) const {
    if (x_ && x_->candidate_limits) return std::numeric_limits<std::uint64_t>::max();
    return c < body_.candidate_limits.size() ? body_.candidate_limits[c] : std::numeric_limits<std::uint64_t>::max();
  }
  // Statement-local ones are checked against their creations; a resident
  // one's row must lie inside the image, and a node's row and identity
  // stay one-to-one.
  bool mixed(const Entity& e) const { return e.origin.has_value() == e.resident_row.has_value(); }
  bool in_domain(const Entity& e) const {
    const std::uint64_t domain =
        e.kind == EntityKind::Node ? body_.capacities.node_domain : body_.capacities.relationship_domain;
    return *e.resident_row < domain;
  }
  bool immutable_node(const Entity& e) {
    const std::uint64_t by_row = *node_identity_.try_emplace(*e.resident_row, e.identity).first;
    const std::uint32_t by_identity = *node_row_.try_emplace(e.identity, *e.resident_row).first;
    return by_row == e.identity && by_identity == *e.resident_row;
  }
  // A creation on u64's last identity, refused as the run form's replay
  // refuses it: no identity follows it.
  static Result<void> last_identity(RunKind kind, std::uint64_t identity) {
    if (const char* over = merge_created_identity_overflow(kind, identity)) return corrupt(over);
    return {};
  }
  void read(const Entity& e) { reads_.push_back(ResidentMutationReadDependency{e.kind, *e.resident_row}); }
  void stored_match(std::uint16_t c, std::uint64_t start, std::uint64_t end, const Entity& e) {
    if (stored_ && c < stored_->size()) (*stored_)[c].push_back(ResidentMergeStoredMatch{start, end, *e.resident_row});
  }
  const Creation* creation(const Entity& e) const {
    return find_creation(CreationKey{e.origin->command, e.origin->sequence});
  }
  const Creation* find_creation(const CreationKey& key) const {
    const auto it = std::lower_bound(creations_.begin(), creations_.end(), key,
                                     [](const auto& held, const CreationKey& k) { return held.first < k; });
    return it == creations_.end() || it->first != key ? nullptr : &it->second;
  }
  // Commands make their creations in (command, sequence) order, so each
  // lands at the end; the first of a key stays.
  bool add_creation(const CreationKey& key, Creation made) {
    if (creations_.empty() || creations_.back().first < key) {
      if (creations_.empty()) creations_.reserve(p_.work_intents.size());
      creations_.emplace_back(key, std::move(made));
      return true;
    }
    const auto it = std::lower_bound(creations_.begin(), creations_.end(), key,
                                     [](const auto& held, const CreationKey& k) { return held.first < k; });
    if (it != creations_.end() && it->first == key) return false;
    creations_.emplace(it, key, std::move(made));
    return true;
  }
  const ResidentRowMutationWorkIntent* intent(std::uint16_t command, std::uint64_t sequence) {
    if (!intents_indexed_) {
      // The first intent of a key is the one looked up.
      intents_.reserve(p_.work_intents.size());
      for (const auto& w : p_.work_intents) intents_.try_emplace(CreationKey{w.command, w.sequence}, &w);
      intents_indexed_ = true;
    }
    const auto* found = intents_.find(CreationKey{command, sequence});
    return found ? *found : nullptr;
  }

  template <class Stages>
  const ResidentRowBoundNodeLineageStage* next_stage(const Stages& stages, std::size_t& cursor, std::uint16_t c) {
    if (cursor >= stages.size() || stages[cursor].stage != c) return nullptr;
    return &stages[cursor++];
  }

  Result<void> node_read(std::uint16_t c, const CommandView& v, Semantic semantic) {
    const auto* stage = next_stage(p_.node_lineage, node_cursor_, c);
    if (!stage) return corrupt("resident bound-relationship node lineage is missing or reordered");
    LineageRows next(rows_.width(), rows_.reads() + 1);
    next.reserve(stage->entries.size());
    std::uint64_t multiplicity = 0;
    for (std::size_t e = 0; e < stage->entries.size(); ++e) {
      const auto& entry = stage->entries[e];
      if (entry.parent >= rows_.size())
        return corrupt("resident bound-relationship node lineage names a foreign parent");
      const bool same_parent = e > 0 && stage->entries[e - 1].parent == entry.parent;
      multiplicity = same_parent ? multiplicity + 1 : 1;
      const Entity& b = entry.binding;
      if (multiplicity > limit(c) || entry.source_row != rows_[entry.parent].source ||
          (e > 0 && stage->entries[e - 1].parent > entry.parent) || b.kind != EntityKind::Node || b.identity == 0 ||
          (same_parent && !(order_key(stage->entries[e - 1].binding) < order_key(b))))
        return corrupt("resident bound-relationship node lineage is not stable parent-major unique order");
      if (mixed(b) || (b.origin && semantic != Semantic::OrderedNodeScan) || (b.resident_row && !in_domain(b)))
        return corrupt("resident bound-relationship node MATCH has invalid provenance");
      if (b.origin) {
        const Creation* made = creation(b);
        if (!made || made->binding.kind != EntityKind::Node)
          return corrupt("resident ordered node MATCH named an unknown local creation");
        if (b.origin->command >= c || !(made->binding == b))
          return corrupt("resident ordered node MATCH changed local creation provenance");
      } else {
        if (!immutable_node(b))
          return corrupt("resident bound-relationship node MATCH changed an immutable node identity");
        read(b);
        stored_match(c, 0, 0, b);
      }
      if (rows_[entry.parent].slots[v.slot])
        return corrupt("resident bound-relationship node MATCH rebound an entity slot");
      next.descend(rows_, entry.parent, b.resident_row.value_or(UINT32_MAX)).slots[v.slot] = b;
    }
    rows_ = std::move(next);
    return {};
  }

  // Within one parent: resident rows before statement-local ones, each
  // ascending.
  static std::tuple<bool, std::uint64_t, std::uint64_t> order_key(const Entity& e) {
    if (e.origin) return {true, e.origin->command, e.origin->sequence};
    return {false, e.resident_row.value_or(0), 0};
  }

  Result<void> create_node(std::uint16_t c, const CommandView& v) {
    const std::uint64_t before = created_nodes_;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const auto row = rows_[r];
      std::uint64_t identity = 0;
      if (!x_ && !(add_checked(identity = q_.node_id_origin, before) && add_checked(identity, r)))
        return corrupt("resident bound-relationship created node ID overflows u64");
      if (row.slots[v.slot])
        return corrupt("resident bound-relationship node CREATE rebound a slot or duplicated provenance");
      const Entity b = QV_TRY(created(c, r, EntityKind::Node, identity));
      QV_CHECK(last_identity(RunKind::CreateNode, b.identity));
      if (add_creation(CreationKey{c, b.origin->sequence}, Creation{b, row.source, 0, 0})) {
        if (!add_checked(created_nodes_, 1))
          return budget("resident bound-relationship created-node count overflows u64");
      }
      row.slots[v.slot] = b;
    }
    return {};
  }

  Result<void> create_relationship(std::uint16_t c, const CommandView& v) {
    const std::uint64_t before = created_relationships_;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const auto row = rows_[r];
      const auto& start = row.slots[v.start];
      const auto& end = row.slots[v.end];
      if (!start) return corrupt("resident bound relationship-CREATE source endpoint disappeared");
      if (!end) return corrupt("resident bound relationship-CREATE target endpoint disappeared");
      if (start->kind != EntityKind::Node || end->kind != EntityKind::Node)
        return corrupt("resident bound relationship-CREATE used a non-node or tombstoned endpoint");
      std::uint64_t identity = 0;
      if (!x_ && !(add_checked(identity = *q_.relationship_id_origin, before) && add_checked(identity, r)))
        return corrupt("resident bound relationship-CREATE ID overflows u64");
      if (row.slots[v.slot])
        return corrupt("resident bound relationship-CREATE rebound a slot or duplicated provenance");
      const Entity b = QV_TRY(created(c, r, EntityKind::Relationship, identity));
      QV_CHECK(last_identity(RunKind::CreateRelationship, b.identity));
      if (add_creation(CreationKey{c, b.origin->sequence}, Creation{b, row.source, start->identity, end->identity})) {
        if (!add_checked(created_relationships_, 1))
          return budget("resident bound relationship-CREATE count overflows u64");
      }
      row.slots[v.slot] = b;
    }
    return {};
  }

  // A CREATE command's entity on lineage row r: sequence r and the identity
  // `derived` from the origin. With an extension, sequence 0 for a clause
  // the run form runs once, before the rows are unwound, and the identity
  // its work intent claims (which the intents' check then holds).
  Result<Entity> created(std::uint16_t c, std::size_t r, EntityKind kind, std::uint64_t derived) {
    if (!x_) return Entity{ResidentRowCreateEntityOrigin{r, c}, std::nullopt, derived, kind};
    const std::uint64_t sequence = c < x_->once_clauses ? 0 : r;
    const auto* w = intent(c, sequence);
    if (!w || w->relationship != (kind == EntityKind::Relationship) || w->identity == 0)
      return corrupt("resident bound-relationship intents do not cover unique creations exactly once");
    return Entity{ResidentRowCreateEntityOrigin{sequence, c}, std::nullopt, w->identity, kind};
  }

  Result<void> merge_node(std::uint16_t c, const CommandView& v) {
    const auto* stage = next_stage(p_.node_lineage, node_cursor_, c);
    if (!stage) return corrupt("resident bound node MERGE lineage is missing or reordered");
    // A node a MATCH's path binds drops the rows no path meets.
    const bool matches_only = x_ && c < x_->clauses.size() && x_->clauses[c] && x_->clauses[c]->matches_only;
    LineageRows next(rows_.width(), rows_.reads());
    next.reserve(stage->entries.size());
    std::vector<std::uint64_t> entries_of(rows_.size(), 0), stored_of(rows_.size(), 0);
    // The candidates of the parent at hand: parents come in order.
    std::vector<std::tuple<bool, std::uint64_t, std::uint64_t>> seen;
    for (std::size_t e = 0; e < stage->entries.size(); ++e) {
      const auto& entry = stage->entries[e];
      if (entry.parent >= rows_.size()) return corrupt("resident bound node MERGE lineage names a foreign parent");
      const Entity& b = entry.binding;
      if ((e > 0 && stage->entries[e - 1].parent > entry.parent) || entry.source_row != rows_[entry.parent].source ||
          b.kind != EntityKind::Node || b.identity == 0)
        return corrupt("resident bound node MERGE lineage has invalid order, source, or entity kind");
      if (mixed(b) || (b.origin && b.origin->command > c) || (b.resident_row && !in_domain(b)))
        return corrupt("resident bound node MERGE mixed immutable and local provenance");
      if (b.origin) {
        const Creation* made = creation(b);
        if (made) {
          if (made->binding != b || made->binding.kind != EntityKind::Node)
            return corrupt("resident bound node MERGE reused an ineligible or changed local node");
        } else {
          // This MERGE's own zero-match creation: one per parent, numbered
          // by its entry, and first of the parent's entries (so its only
          // creation).
          if (b.origin->command != c || b.origin->sequence != e || entries_of[entry.parent] != 0 ||
              (!x_ && b.identity != q_.node_id_origin + created_nodes_))
            return corrupt("resident bound node MERGE forged zero-match creation leadership");
          const auto* w = intent(c, e);
          if (!w || w->identity != b.identity)
            return corrupt("resident bound dynamic node MERGE creation lost its intent");
          if (w->relationship) return corrupt("resident bound dynamic node MERGE intent changed effect kind");
          QV_CHECK(last_identity(RunKind::MergeNode, b.identity));
          add_creation(CreationKey{c, e}, Creation{b, entry.source_row, 0, 0});
          if (!add_checked(created_nodes_, 1)) return budget("resident bound node MERGE creation count overflows u64");
        }
      } else {
        if (!immutable_node(b)) return corrupt("resident bound node MERGE changed an immutable node identity");
        read(b);
        stored_match(c, 0, 0, b);
        ++stored_of[entry.parent];
      }
      if (e > 0 && stage->entries[e - 1].parent != entry.parent) seen.clear();
      if (std::find(seen.begin(), seen.end(), order_key(b)) != seen.end())
        return corrupt("resident bound node MERGE duplicated one candidate for a parent row");
      seen.push_back(order_key(b));
      ++entries_of[entry.parent];
      if (rows_[entry.parent].slots[v.slot]) return corrupt("resident bound node MERGE rebound an entity slot");
      next.descend(rows_, entry.parent).slots[v.slot] = b;
    }
    // The limits count the stored nodes a row can match.
    for (std::size_t r = 0; r < rows_.size(); ++r)
      if ((entries_of[r] == 0 && !matches_only) || stored_of[r] > limit(c))
        return corrupt("resident bound node MERGE omitted a parent expansion or exceeded its candidate bound");
    rows_ = std::move(next);
    return {};
  }

  Result<void> relationship(std::uint16_t c, const CommandView& v, Semantic semantic) {
    const auto* stage = next_stage(p_.relationship_lineage, relationship_cursor_, c);
    if (!stage) return corrupt("resident bound-relationship lineage stage is missing or reordered");
    LineageRows next(rows_.width(), rows_.reads());
    next.reserve(stage->entries.size());
    std::size_t e = 0;
    std::vector<std::tuple<bool, std::uint64_t, std::uint64_t>> seen;  // a row's few entries, reused
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const auto& start = rows_[r].slots[v.start];
      const auto& end = rows_[r].slots[v.end];
      if (!start) return corrupt("resident bound-relationship retained source endpoint disappeared");
      if (!end) return corrupt("resident bound-relationship retained target endpoint disappeared");
      if (start->kind != EntityKind::Node || end->kind != EntityKind::Node)
        return corrupt("resident bound-relationship retained endpoint changed kind");
      const auto keys = semantic == Semantic::MergeRelationship ? merge_keys(c, rows_[r].source) : std::nullopt;
      const auto eligible =
          keys ? eligible_matches(c, v, *start, *end, *keys) : decltype(eligible_matches(c, v, *start, *end, *keys)){};
      seen.clear();
      std::uint64_t stored = 0, made = 0, entries = 0;
      for (; e < stage->entries.size() && stage->entries[e].parent == r; ++e, ++entries) {
        const auto& entry = stage->entries[e];
        const Entity& b = entry.binding;
        if (entry.source_row != rows_[r].source || b.kind != EntityKind::Relationship || b.identity == 0)
          return corrupt("resident bound-relationship lineage has invalid source or entity kind");
        if (mixed(b) || (b.resident_row && !in_domain(b)))
          return corrupt("resident bound-relationship entity mixed immutable and statement-local provenance");
        if (b.origin) {
          if (b.origin->command > c) return corrupt("resident bound-relationship lineage references a future creation");
          if (const Creation* existing = creation(b)) {
            if (existing->binding != b)
              return corrupt("resident bound-relationship changed or mismatched statement-local provenance");
          } else {
            if (semantic != Semantic::MergeRelationship || made != 0 || b.origin->command != c || !eligible.empty())
              return corrupt("resident bound-relationship fabricated a relationship despite an eligible match");
            if (b.origin->sequence != e || (!x_ && b.identity != *q_.relationship_id_origin + created_relationships_))
              return corrupt("resident bound-relationship forged creation leadership or identity");
            QV_CHECK(last_identity(RunKind::MergeRelationship, b.identity));
            add_creation(CreationKey{c, e}, Creation{b, entry.source_row, start->identity, end->identity, keys});
            if (keys) {
              // Chained by endpoints: the head is the latest, each link the one before.
              auto [head, fresh] = merged_.try_emplace(std::pair{start->identity, end->identity}, 0);
              merged_links_.emplace_back(CreationKey{c, e}, fresh ? 0 : *head);
              *head = static_cast<std::uint32_t>(merged_links_.size());
            }
            ++made;
            if (!add_checked(created_relationships_, 1))
              return budget("resident bound-relationship created-relationship count overflows u64");
          }
        } else {
          ++stored;
          read(b);
          stored_match(c, start->identity, end->identity, b);
        }
        if (std::find(seen.begin(), seen.end(), order_key(b)) != seen.end())
          return corrupt("resident bound-relationship duplicated one complete match for a parent row");
        seen.push_back(order_key(b));
        if (rows_[r].slots[v.slot]) return corrupt("resident bound-relationship command rebound an entity slot");
        next.descend(rows_, r).slots[v.slot] = b;
      }
      for (const auto& key : eligible)
        if (std::find(seen.begin(), seen.end(), key) == seen.end())
          return corrupt("resident bound-relationship omitted an eligible statement-local match");
      if (stored > limit(c)) return corrupt("resident bound-relationship parent exceeded its candidate bound");
      if (semantic == Semantic::MergeRelationship && (entries == 0 || (made != 0 && entries != 1)))
        return corrupt("resident bound-relationship MERGE omitted or duplicated its zero-match create row");
    }
    if (e != stage->entries.size()) return corrupt("resident bound-relationship lineage is not ordered by parent row");
    rows_ = std::move(next);
    return {};
  }

  // A relationship MERGE's key properties on a row, where the body says
  // them whole: no extension (a computed key's value is not in the body's
  // words), no key read from an entity, and no conditional SET, which could
  // move an earlier creation's properties off or onto the keys. A key that
  // does not resolve leaves the row unjudged: the run form's replay holds it.
  std::optional<std::vector<std::pair<ScalarValue, std::uint16_t>>> merge_keys(std::uint16_t c,
                                                                               std::uint64_t source) const {
    if (x_ || !body_.property_sets.empty()) return std::nullopt;
    for (const auto& b : body_.schedule.property_bindings)
      if (b.command == c) return std::nullopt;
    const auto* command = std::get_if<ResidentRowCreateRelationship>(&body_.program.commands[c]);
    if (!command) return std::nullopt;
    auto keys = resident_row_bound_resolved_properties(q_.inputs(), body_, c, source, {}, command->properties);
    if (!keys) return std::nullopt;
    return std::move(*keys);
  }

  // The relationships the statement's MERGEs created that a row of MERGE c
  // must meet: of its type, between its endpoints (either way round for an
  // undirected one), carrying every key with an equal value.
  std::set<std::tuple<bool, std::uint64_t, std::uint64_t>> eligible_matches(
      std::uint16_t c, const CommandView& v, const Entity& start, const Entity& end,
      const std::vector<std::pair<ScalarValue, std::uint16_t>>& keys) const {
    std::set<std::tuple<bool, std::uint64_t, std::uint64_t>> out;
    const bool undirected = body_.semantics[c].undirected;
    const auto consider = [&](std::uint64_t from, std::uint64_t to) {
      const std::uint32_t* head = merged_.find(std::pair{from, to});
      for (std::uint32_t link = head ? *head : 0; link != 0; link = merged_links_[link - 1].second)
        consider_one(merged_links_[link - 1].first, v, keys, out);
    };
    consider(start.identity, end.identity);
    if (undirected && start.identity != end.identity) consider(end.identity, start.identity);
    return out;
  }
  void consider_one(const CreationKey& key, const CommandView& v,
                    const std::vector<std::pair<ScalarValue, std::uint16_t>>& keys,
                    std::set<std::tuple<bool, std::uint64_t, std::uint64_t>>& out) const {
    const Creation& made = *find_creation(key);
    {
      if (view(body_.program.commands[key.first]).type != v.type) return;
      const bool carries = std::all_of(keys.begin(), keys.end(), [&](const auto& want) {
        return std::any_of(made.keys->begin(), made.keys->end(),
                           [&](const auto& have) { return have.second == want.second && have.first == want.first; });
      });
      if (carries) out.insert(order_key(made.binding));
    }
  }

  // The branch of each row is ON CREATE where the command's own slot holds
  // what this command created for the row.
  Result<void> conditional_sets(std::uint16_t c, const CommandView& v) {
    const bool any =
        std::any_of(body_.property_sets.begin(), body_.property_sets.end(),
                    [&](const auto& s) { return s.trigger == c; }) ||
        std::any_of(body_.label_sets.begin(), body_.label_sets.end(), [&](const auto& s) { return s.trigger == c; });
    if (!any) return {};
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const auto row = rows_[r];
      const auto& own = row.slots[v.slot];
      if (!own) return corrupt("resident conditional MERGE SET trigger lost its entity binding");
      const auto branch = own->origin && own->origin->command == c && own->origin->sequence == r
                              ? ResidentRowBoundMergeBranch::OnCreate
                              : ResidentRowBoundMergeBranch::OnMatch;
      for (const auto& s : body_.property_sets) {
        if (s.trigger != c || s.branch != branch) continue;
        const auto& target = s.target < row.slots.size() ? row.slots[s.target] : std::nullopt;
        if (!target) return corrupt("resident conditional MERGE SET target lost its entity binding");
        ResidentRowBoundMergePropertyAction a;
        auto value = known_.item_value(s, [&](std::uint16_t slot) -> const Entity* {
          return slot < row.slots.size() && row.slots[slot] ? &*row.slots[slot] : nullptr;
        });
        a.said = value.has_value();
        if (value) a.value = *value;
        known_.write(*target, s.property, std::move(value));
        a.lineage_row = r;
        a.source_row = row.source;
        a.target_identity = target->identity;
        a.trigger = c;
        a.target = s.target;
        a.property = s.property;
        a.branch = branch;
        property_actions_.push_back(ExpectedPropertyAction{s.source, std::move(a)});
      }
      for (const auto& s : body_.label_sets) {
        if (s.trigger != c || s.branch != branch) continue;
        const auto& target = s.target < row.slots.size() ? row.slots[s.target] : std::nullopt;
        if (!target) return corrupt("resident conditional MERGE label target lost its entity binding");
        label_actions_.push_back(
            ResidentRowBoundMergeLabelAction{s.labels, r, row.source, target->identity, c, s.target, branch});
      }
    }
    return {};
  }

  // --- Phase C -----------------------------------------------------------
  Result<void> closing() {
    if (node_cursor_ != p_.node_lineage.size() || relationship_cursor_ != p_.relationship_lineage.size() ||
        !p_.unwind_lineage.empty() || deletes_consumed_ != p_.delete_intents.size())
      return corrupt("resident bound-relationship payload contains an uncompiled lineage stage");
    QV_CHECK(dependencies());
    QV_CHECK(work_rows());
    for (const auto& [key, made] : creations_)
      if (made.binding.kind == EntityKind::Node && node_row_.contains(made.binding.identity))
        return corrupt("resident bound-relationship reused an immutable node ID for a created node");
    QV_CHECK(intents());
    QV_CHECK(actions());
    return columns();
  }

  Result<void> dependencies() const {
    const auto& deps = p_.read_dependencies;
    for (std::size_t i = 1; i < deps.size(); ++i)
      if (!(deps[i - 1] < deps[i]))
        return corrupt("resident bound-relationship dependency payload or receipt is malformed");
    if (reads_.empty()) return {};
    // Where the rows read span little more than the reads and the payload
    // say, one bit a row per kind answers each read in place of a search.
    const auto kind_of = [](EntityKind k) { return k == EntityKind::Node ? 0 : k == EntityKind::Relationship ? 1 : 2; };
    std::uint64_t span[2] = {0, 0};
    bool bits = true;
    for (const auto& want : reads_) {
      const int k = kind_of(want.kind);
      if (k > 1) {
        bits = false;
        break;
      }
      span[k] = std::max<std::uint64_t>(span[k], std::uint64_t{want.row} + 1);
    }
    const std::uint64_t words[2] = {(span[0] + 63) / 64, (span[1] + 63) / 64};
    if (bits && words[0] + words[1] <= 8 * (reads_.size() + deps.size())) {
      std::vector<std::uint64_t> held(words[0] + words[1], 0);
      const auto at = [&](int k, std::uint32_t row) { return (k == 0 ? 0 : words[0] * 64) + row; };
      for (const auto& d : deps) {
        const int k = kind_of(d.kind);
        if (k <= 1 && d.row < span[k]) held[at(k, d.row) / 64] |= std::uint64_t{1} << (at(k, d.row) % 64);
      }
      for (const auto& want : reads_) {
        const auto bit = at(kind_of(want.kind), want.row);
        if (!(held[bit / 64] >> (bit % 64) & 1))
          return corrupt("resident bound-relationship dependency payload or receipt is malformed");
      }
      return {};
    }
    for (const auto& want : reads_) {
      if (!std::binary_search(deps.begin(), deps.end(), want))
        return corrupt("resident bound-relationship dependency payload or receipt is malformed");
    }
    return {};
  }

  // Each final row as the replay left it: its index, source row, matched
  // resident rows and, slot by slot, its bindings.
  Result<void> work_rows() const {
    if (p_.work_rows.size() != rows_.size())
      return corrupt("resident bound-relationship final work relation changed cardinality");
    const std::size_t width = rows_.width(), reads = rows_.reads();
    if (p_.entities.size() != rows_.size() * width || p_.candidates.size() != rows_.size() * reads)
      return corrupt("resident bound-relationship final row lineage is malformed");
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const auto matched = rows_.matched(i);
      if (p_.work_rows[i].index != i || p_.work_rows[i].source != rows_[i].source ||
          !std::equal(matched.begin(), matched.end(), p_.candidates.begin() + static_cast<std::ptrdiff_t>(i * reads)))
        return corrupt("resident bound-relationship final row lineage is malformed");
      for (std::size_t slot = 0; slot < width; ++slot)
        QV_CHECK(final_binding(rows_[i].slots[slot], p_.entities[i * width + slot]));
    }
    return {};
  }

  // A binding the replay holds was checked when its stage bound it, so
  // only one that differs is looked at again, for the message that says
  // how it differs.
  Result<void> final_binding(const std::optional<Entity>& want, const Entity& got) const {
    if (!want) return corrupt("resident bound-relationship final row contains an unbound entity slot");
    if (got == *want) return {};
    if (want->kind == EntityKind::Relationship || got.kind == EntityKind::Relationship)
      return corrupt("resident bound-relationship final relationship binding changed provenance");
    if (mixed(got)) return corrupt("resident bound-relationship node mixed immutable and statement-local provenance");
    if (want->origin || got.origin)
      return corrupt("resident bound-relationship final node binding changed statement-local provenance");
    const std::uint64_t* identity = node_identity_.find(*got.resident_row);
    const std::uint32_t* row = node_row_.find(got.identity);
    if (!identity || *identity != got.identity || !row || *row != *got.resident_row)
      return corrupt("resident bound-relationship forged an immutable node binding");
    return corrupt("resident bound-relationship final row lineage is malformed");
  }

  Result<void> intents() const {
    if (creations_.size() != p_.work_intents.size())
      return corrupt("resident bound-relationship intents do not cover unique creations exactly once");
    std::size_t i = 0;
    for (const auto& [key, made] : creations_) {
      const auto& w = p_.work_intents[i++];
      if (w.command >= body_.program.commands.size())
        return corrupt("resident bound-relationship creation command disappeared");
      const CommandView v = view(body_.program.commands[w.command]);
      const bool relationship = made.binding.kind == EntityKind::Relationship;
      if (w.relationship != relationship ||
          v.what != (relationship ? CommandView::What::Relationship : CommandView::What::Node))
        return corrupt("resident bound-relationship intent changed graph-effect kind");
      if (relationship && (w.relationship_type != v.type || w.source != made.start || w.target != made.end))
        return corrupt("resident bound-relationship intent changed normalized endpoints or type");
      if (w.sequence != key.second || w.source_row != made.source_row || w.command != key.first ||
          w.identity != made.binding.identity)
        return corrupt("resident bound-relationship intent changed creation leadership or property cardinality");
    }
    return {};
  }

  Result<void> actions() const {
    if (p_.property_actions.size() != property_actions_.size())
      return corrupt("resident conditional MERGE SET actions do not exactly cover eligible branch rows");
    for (std::size_t i = 0; i < property_actions_.size(); ++i) {
      const auto& want = property_actions_[i];
      const auto& got = p_.property_actions[i];
      bool same = got.lineage_row == want.action.lineage_row && got.source_row == want.action.source_row &&
                  got.target_identity == want.action.target_identity && got.trigger == want.action.trigger &&
                  got.target == want.action.target && got.property == want.action.property &&
                  got.branch == want.action.branch;
      // A value the replay fixes is the one said; one it does not is null
      // and not said.
      same = same && got.said == want.action.said && got.value == want.action.value;
      if (const auto* entity = std::get_if<ResidentRowBoundMergeEntitySource>(&want.source)) {
        const auto bytes = resident_row_bound_scalar_payload_bytes(got.value);
        same = same && bytes && *bytes <= entity->value_bytes;
      }
      if (!same)
        return corrupt(
            "resident conditional MERGE SET action changed branch provenance, target, source, or value bound");
    }
    if (p_.label_actions.size() != label_actions_.size())
      return corrupt("resident conditional MERGE label actions do not exactly cover eligible branch rows");
    for (std::size_t i = 0; i < label_actions_.size(); ++i)
      if (!(p_.label_actions[i] == label_actions_[i]))
        return corrupt("resident conditional MERGE label action changed branch provenance, target, or labels");
    return {};
  }

  Result<void> columns() const {
    const auto& outputs = body_.outputs;
    if (p_.columns.size() != outputs.size())
      return corrupt("resident bound-relationship final column count is invalid");
    const std::uint64_t rows = rows_.size();
    const auto in_order = [&](const std::vector<std::uint64_t>& got) {
      if (got.size() != rows) return false;
      for (std::uint64_t i = 0; i < rows; ++i)
        if (got[i] != i) return false;
      return true;
    };
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      if (o > std::numeric_limits<std::uint16_t>::max())
        return corrupt("resident bound-relationship output index exceeds u16");
      const auto index = static_cast<std::uint16_t>(o);
      const auto& column = p_.columns[o];
      const auto disagrees = [] {
        return corrupt("resident bound-relationship final column disagrees with its expression");
      };
      const auto entities = [&](std::uint16_t slot) -> Result<void> {
        const auto* got = std::get_if<ResidentRowBoundEntitiesColumn>(&column);
        if (!got || got->output != index) return disagrees();
        if (!in_order(got->rows) || got->bindings.size() != rows)
          return corrupt("resident bound-relationship entity/path output changed row multiplicity or binding");
        for (std::uint64_t i = 0; i < rows; ++i) {
          const auto& want = slot < rows_[i].slots.size() ? rows_[i].slots[slot] : std::nullopt;
          if (!want || !(*want == got->bindings[i]))
            return corrupt("resident bound-relationship entity/path output changed row multiplicity or binding");
        }
        return {};
      };
      const auto& output = outputs[o];
      if (std::holds_alternative<ResidentRowBoundCountOutput>(output) ||
          std::holds_alternative<ResidentRowBoundEntityCountOutput>(output)) {
        const auto* got = std::get_if<ResidentRowBoundAggregateColumn>(&column);
        if (!got || got->output != index || got->value != rows) return disagrees();
      } else if (std::holds_alternative<ResidentRowBoundOptionalRelationshipCountOutput>(output)) {
        const auto* got = std::get_if<ResidentRowBoundAggregateColumn>(&column);
        if (!got || got->output != index) return disagrees();
      } else if (const auto* e = std::get_if<ResidentRowBoundEntityOutput>(&output)) {
        QV_CHECK(entities(e->slot));
      } else if (const auto* l = std::get_if<ResidentRowBoundLabelsOutput>(&output)) {
        QV_CHECK(entities(l->slot));
      } else if (const auto* path = std::get_if<ResidentRowBoundPathOutput>(&output)) {
        QV_CHECK(entities(path->relationship));
      } else {
        const auto* got = std::get_if<ResidentRowBoundScalarsColumn>(&column);
        if (!got || got->output != index) return disagrees();
        if (!in_order(got->rows)) return corrupt("resident bound-relationship scalar output changed work-row order");
        if (got->values.size() != rows || got->said.size() != rows) return disagrees();
        for (const auto& value : got->values)
          if (!resident_row_bound_scalar_payload_bytes(value)) return disagrees();
        QV_CHECK(property_values(std::get<ResidentRowBoundPropertyOutput>(output), *got));
      }
    }
    return {};
  }

  // A property column's values as the replay fixes them: each one it knows
  // said, on its row; every other one null and not said.
  Result<void> property_values(const ResidentRowBoundPropertyOutput& o,
                               const ResidentRowBoundScalarsColumn& got) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const auto& bound = o.slot < rows_.width() ? rows_[i].slots[o.slot] : std::nullopt;
      const auto want =
          known_.columns_said() && bound ? known_.value(*bound, o.property) : std::optional<ScalarValue>{};
      if (got.said[i] != (want ? 1 : 0) || !(got.values[i] == (want ? *want : ScalarValue::null())))
        return corrupt("resident bound-relationship final column disagrees with its expression");
    }
    return {};
  }

  const ResidentRowBoundRelationshipMergeResult& p_;
  const ResidentRowBoundRelationshipMergeRequest& q_;
  const ResidentRowBoundRelationshipMergeBody& body_;
  const ResidentMergeBodyExtension* x_;
  const ResidentReference* image_;
  const ResidentDetachWalks* walks_;  // the lift's, of image_ only
  LineageRows rows_;
  std::vector<std::pair<CreationKey, Creation>> creations_;  // ascending by key
  FlatTable<std::uint32_t, std::uint64_t> node_identity_;
  FlatTable<std::uint64_t, std::uint32_t> node_row_;
  std::vector<ResidentMutationReadDependency> reads_;
  // Per DELETE intent, whether an attempt consumed it.
  std::vector<bool> deleted_;
  FlatTable<std::pair<std::uint8_t, std::uint64_t>, std::size_t> delete_index_;  // intents by delete_key
  std::size_t deletes_consumed_ = 0;
  // A DETACH's relationships, reused; the statement's relationships by
  // each end's identity, made over the first local_ends_made_ creations.
  std::vector<Entity> incident_;
  std::vector<std::uint16_t> dropped_;       // a projection's slots out of scope, reused
  FlatTable<std::uint64_t, bool> detached_;  // nodes a DETACH reached
  std::vector<std::pair<std::uint64_t, Entity>> local_ends_;
  std::size_t local_ends_made_ = 0;
  FlatTable<CreationKey, const ResidentRowMutationWorkIntent*> intents_;  // by key, each once
  bool intents_indexed_ = false;
  // A relationship MERGE's creations with known keys, by (start, end): the
  // latest one's place in merged_links_ plus one.
  FlatTable<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> merged_;
  std::vector<std::pair<CreationKey, std::uint32_t>> merged_links_;  // a creation, and the link before it
  std::vector<ExpectedPropertyAction> property_actions_;
  std::vector<ResidentRowBoundMergeLabelAction> label_actions_;
  ResidentMergeKnownValues known_;
  std::size_t node_cursor_ = 0, relationship_cursor_ = 0;
  std::uint64_t created_nodes_ = 0, created_relationships_ = 0;
  ResidentMergeStoredMatches* stored_;
};

}  // namespace

Result<void> detached_stored_relationships(const ResidentReference& image, const Entity& node,
                                           std::vector<Entity>& out) {
  if (!node.resident_row) return {};
  const std::uint32_t node_row = *node.resident_row;
  if (node_row >= image.node_count)
    return types::fail(ErrorCode::CorruptStorage, "resident DELETE node row is outside the pinned graph");
  // Straight into `out` through the node's adjacency both ways (a
  // self-loop is met twice), as the image's incident walk gives them: by
  // identity, each once.
  const std::size_t before = out.size();
  for (bool outgoing : {true, false}) {
    for (std::uint32_t j : image.adjacency(outgoing, node_row).second) {
      const auto edge = QV_TRY(image.active_delete_edge(j));
      if (!edge) continue;
      const auto& [id, source, target] = *edge;
      if (source == node_row || target == node_row)
        out.push_back(Entity{std::nullopt, j, id.value, EntityKind::Relationship});
    }
  }
  const auto first = out.begin() + static_cast<std::ptrdiff_t>(before);
  const auto by_identity = [](const Entity& a, const Entity& b) { return a.identity < b.identity; };
  if (!std::is_sorted(first, out.end(), by_identity)) std::stable_sort(first, out.end(), by_identity);
  out.erase(std::unique(first, out.end(), [](const Entity& a, const Entity& b) { return a.identity == b.identity; }),
            out.end());
  return {};
}

Result<void> ResidentDetachWalks::walk(const Entity& node, std::vector<Entity>& out) {
  // A node with no stored row has no stored relationships: nothing to keep.
  if (!node.resident_row) return {};
  if (kept(node, out)) return {};
  const std::size_t before = out.size();
  QV_CHECK(detached_stored_relationships(*image_, node, out));
  // Places past u32 are not kept: the check walks such a node again.
  if (relationships_.size() + (out.size() - before) > UINT32_MAX) return {};
  const auto begin = static_cast<std::uint32_t>(relationships_.size());
  relationships_.insert(relationships_.end(), out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  by_row_.try_emplace(*node.resident_row, {begin, static_cast<std::uint32_t>(relationships_.size())});
  return {};
}

bool ResidentDetachWalks::kept(const Entity& node, std::vector<Entity>& out) const {
  if (!node.resident_row) return false;
  const auto* at = by_row_.find(*node.resident_row);
  if (!at) return false;
  out.insert(out.end(), relationships_.begin() + at->first, relationships_.begin() + at->second);
  return true;
}

Result<ResidentRowBoundRelationshipMergeResult> validate_bound_relationship_merge_for_publication(
    std::optional<ResidentRowBoundRelationshipMergeResult> payload,
    const ResidentRowBoundRelationshipMergeRequest& request, const ResidentMergeBodyExtension* extension,
    bool later_writes, const ResidentReference* image, const ResidentDetachWalks* walks,
    ResidentMergeStoredMatches* stored) {
  if (!payload) return corrupt("successful resident bound-relationship command omitted its sealed payload");
  QV_CHECK(Check(*payload, request, extension, later_writes, image, walks, stored).run());
  return std::move(*payload);
}

}  // namespace qv::execution::bound_merge
