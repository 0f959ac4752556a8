// Publication of a resident row CREATE: the checked claims of its result
// become the statement's inserts and SETs through the host's own write
// primitives, in the host's order, and its rows the statement's answer.
#include "cypher/exec/resident_writes.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/query_engine.h"
#include "cypher/exec/temporal_writes.h"
#include "cypher/exec/writes.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/create_nodes_compile.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/value/compare.h"
#include "cypher/view/render_view.h"
#include "execution/backend/resident_row_create_kept.h"
#include "execution/backend/column_prefetch.h"
#include "graph/store/past_last_id.h"
#include "types/inline_table.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;
namespace mu = graph::mutation;

std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

using execution::ResidentRowCreateMatch;
using execution::ResidentRowCreateNode;
using execution::ResidentRowCreateProgram;
using execution::ResidentRowCreateRelationship;
using execution::ResidentRowCreateSetMatched;

// Bound nodes lie far apart among the store's rows, and each read of one
// would wait for memory: the lines a later read takes are asked for this
// many reads ahead.
constexpr std::size_t kReadAhead = 8;

void prefetch_node(const graph::NodeTable& nodes, std::uint32_t row) {
  __builtin_prefetch(nodes.ids.get(row));
  __builtin_prefetch(nodes.layers.get(row));
  __builtin_prefetch(nodes.revisions.get(row));
}

// The line of a stored integer of `column` at `row`.
void prefetch_value(const graph::TypedColumn* column, std::uint32_t row) {
  if (column == nullptr) return;
  if (const auto* integers = std::get_if<graph::IntegerColumn>(&column->storage()))
    __builtin_prefetch(integers->values.get(row));
}

std::unexpected<types::Error> conflict(const char* message) {
  return types::fail(ErrorCode::TransactionConflict, message);
}

// Where the host writes what one command of a row CREATE creates: the CREATE
// operator it belongs to (the host runs each over every row before the next),
// its labels and property entries in the order the pattern writes them (the
// program keeps them sorted by slot), and its entity's identity in the host's
// creation order.
struct WrittenCommand {
  std::size_t clause = 0;
  std::vector<std::uint16_t> labels;  // label slots, written order
  std::vector<std::size_t> entries;   // positions in the command's sorted properties, written order
  // Positions a SET folded into the CREATE writes: each counts as a
  // property set on the rows it holds a value.
  std::vector<std::size_t> counted;
  // The pattern's own labels and entries lead the lists; the rest only a
  // folded SET writes (a null there writes nothing, as the host's SET on a
  // node without the key does).
  std::size_t pattern_labels = 0, pattern_entries = 0;
  // A `= row` replaced the entity's properties: the host's SET removes the
  // creation stamp, which then counts as a property set on every row.
  bool replaced = false;
  // What a REMOVE took off the pattern's writes: positions (counted where
  // they hold a value, left off the insert) and labels (counted as added
  // and removed, left off the insert).
  std::vector<std::size_t> removed;
  std::vector<std::uint16_t> removed_labels;
  // Work row w's entity is the host's (before * rows + w * per_row +
  // ordinal)-th creation of its kind.
  std::uint64_t before = 0, per_row = 0, ordinal = 0;
  std::size_t write = 0;  // its place among the writing commands
};

// One name a folded SET writes: a label or a property position of a
// command, in the order of the SET's items.
struct FoldedWrite {
  std::size_t command = 0;
  bool label = false;
  // An item of a SET of MATCHed nodes: `command` is that SET's, `at` the
  // item's place in it.
  bool matched = false;
  std::size_t at = 0;  // label slot, or position in the command's sorted properties
};

struct RowCreateLayout {
  std::vector<WrittenCommand> commands;
  std::vector<std::vector<FoldedWrite>> sets;               // per folded SET clause, its writes in item order
  std::vector<std::vector<std::size_t>> clauses;            // per CREATE operator, its writing commands in order
  std::map<std::string, std::uint16_t, std::less<>> slots;  // variables bound to entity slots
  std::vector<std::size_t> slot_command;                    // the command that binds each slot
  std::size_t writes = 0;
  // The MATCHes come before the UNWIND: the host's rows run match-major.
  bool matches_first = false;
};

std::optional<std::size_t> name_slot(const std::vector<std::string>& names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

// The plan's MATCH and CREATE patterns laid over the program's commands, in
// the order the compiler numbered them; a plan the program does not follow
// is refused.
Result<RowCreateLayout> row_create_layout(const PhysicalPlan& plan, const ResidentRowCreateProgram& p,
                                          const Parameters& parameters) {
  constexpr const char* kForeign = "resident row CREATE program does not match its clauses";
  const auto foreign = [] { return types::fail(ErrorCode::Internal, kForeign); };
  RowCreateLayout out;
  out.commands.resize(p.commands.size());
  out.slot_command.assign(p.entity_slots, p.commands.size());
  std::size_t k = 0;
  const auto bind = [&](const std::optional<std::string>& variable, std::uint16_t slot) -> bool {
    if (slot >= out.slot_command.size() || out.slot_command[slot] != p.commands.size()) return false;
    out.slot_command[slot] = k;
    if (variable) out.slots.emplace(*variable, slot);
    return true;
  };
  const auto entries = [&](const std::vector<MapEntry>& written,
                           const std::vector<execution::ResidentRowCreateProperty>& sorted,
                           WrittenCommand& command) -> bool {
    for (const auto& entry : written) {
      const auto name = name_slot(p.property_names, entry.key);
      if (!name) return false;
      const auto it = std::lower_bound(sorted.begin(), sorted.end(), *name,
                                       [](const auto& e, std::size_t v) { return e.property < v; });
      if (it == sorted.end() || it->property != *name) return false;
      command.entries.push_back(static_cast<std::size_t>(it - sorted.begin()));
    }
    return true;
  };
  const auto node = [&](const NodePattern& n, std::size_t clause) -> bool {
    if (n.variable && out.slots.contains(*n.variable)) return true;  // bound earlier: nothing created
    const auto* c = k < p.commands.size() ? std::get_if<ResidentRowCreateNode>(&p.commands[k]) : nullptr;
    if (!c) return false;
    WrittenCommand& command = out.commands[k];
    command.clause = clause;
    // A label the program's node lacks must be one a REMOVE takes off
    // (checked once the layout is complete).
    for (const auto& label : n.labels) {
      const auto l = name_slot(p.label_names, label);
      if (!l) return false;
      command.labels.push_back(static_cast<std::uint16_t>(*l));
    }
    if (!entries(n.properties, c->properties, command) || !bind(n.variable, c->slot)) return false;
    command.pattern_labels = command.labels.size();
    command.pattern_entries = command.entries.size();
    out.clauses[clause].push_back(k++);
    return true;
  };
  const auto relationship = [&](const RelationshipPattern& e, std::size_t clause) -> bool {
    const auto* c = k < p.commands.size() ? std::get_if<ResidentRowCreateRelationship>(&p.commands[k]) : nullptr;
    if (!c || e.types.size() != 1 || c->relationship_type >= p.relationship_type_names.size() ||
        p.relationship_type_names[c->relationship_type] != e.types.front())
      return false;
    WrittenCommand& command = out.commands[k];
    command.clause = clause;
    if (!entries(e.properties, c->properties, command) || !bind(e.variable, c->slot)) return false;
    command.pattern_entries = command.entries.size();
    out.clauses[clause].push_back(k++);
    return true;
  };
  // The SETs right after the CREATEs are written by the CREATE of the
  // entities they name (the compiler folded them): their labels and
  // properties come after the pattern's, in the items' order.
  const auto fold = [&](const op::Set& set) -> bool {
    const auto command_of = [&](const std::string& variable) -> std::optional<std::size_t> {
      const auto slot = out.slots.find(variable);
      if (slot == out.slots.end() || out.slot_command[slot->second] >= p.commands.size() ||
          std::holds_alternative<ResidentRowCreateMatch>(p.commands[out.slot_command[slot->second]]))
        return std::nullopt;
      return out.slot_command[slot->second];
    };
    const auto sorted_of = [&](std::size_t c) -> const std::vector<execution::ResidentRowCreateProperty>& {
      if (const auto* rel = std::get_if<ResidentRowCreateRelationship>(&p.commands[c])) return rel->properties;
      return std::get<ResidentRowCreateNode>(p.commands[c]).properties;
    };
    auto& folded = out.sets.emplace_back();
    // The clause's items on MATCHed nodes are the next command's, in order.
    const ResidentRowCreateSetMatched* on_matched = nullptr;
    std::size_t matched_items = 0;
    const auto matched_item = [&](const set_item::Property& item) -> std::optional<bool> {
      const auto slot = out.slots.find(item.target.variable);
      if (slot == out.slots.end() || out.slot_command[slot->second] >= p.commands.size() ||
          !std::holds_alternative<ResidentRowCreateMatch>(p.commands[out.slot_command[slot->second]]))
        return std::nullopt;
      if (!on_matched) {
        on_matched = k < p.commands.size() ? std::get_if<ResidentRowCreateSetMatched>(&p.commands[k]) : nullptr;
        if (!on_matched) return false;
        ++k;
      }
      if (matched_items >= on_matched->items.size()) return false;
      const auto& written = on_matched->items[matched_items];
      if (written.target != slot->second || written.property >= p.property_names.size() ||
          p.property_names[written.property] != item.target.property)
        return false;
      folded.push_back({k - 1, false, true, matched_items++});
      return true;
    };
    const auto write = [&](std::size_t c, std::size_t at) {
      WrittenCommand& command = out.commands[c];
      if (std::find(command.entries.begin(), command.entries.end(), at) == command.entries.end())
        command.entries.push_back(at);
      command.counted.push_back(at);
      folded.push_back({c, false, false, at});
    };
    // `+= map` and `= map`, written in the keys' (byte) order as the host
    // writes a map. Of a row: every property holding the row's key of its
    // own name; of a map literal or a map parameter: its keys.
    const auto write_map = [&](std::size_t c, const Expression& map) -> bool {
      const auto& sorted = sorted_of(c);
      std::vector<std::size_t> keyed;
      const auto key = [&](std::string_view name) {
        const auto at = name_slot(p.property_names, name);
        const auto it = at ? std::lower_bound(sorted.begin(), sorted.end(), *at,
                                              [](const auto& e, std::size_t v) { return e.property < v; })
                           : sorted.end();
        if (it == sorted.end() || it->property != *at) return false;
        keyed.push_back(static_cast<std::size_t>(it - sorted.begin()));
        return true;
      };
      if (const auto* literal = map.get<expr::Map>()) {
        for (const auto& entry : literal->entries) {
          if (!key(entry.key)) return false;
        }
      } else if (const auto* parameter = map.get<expr::Parameter>()) {
        const auto it = parameters.find(parameter->name);
        const auto* held = it != parameters.end() ? it->second.as_map() : nullptr;
        if (!held) return false;
        for (const auto& entry : *held) {
          if (!key(entry.first)) return false;
        }
      } else {
        for (std::size_t i = 0; i < sorted.size(); ++i) {
          const auto& value = sorted[i].value;
          if (value.kind == execution::ResidentRowCreateValueInput::Kind::Input && value.input < p.input_keys.size() &&
              sorted[i].property < p.property_names.size() &&
              p.input_keys[value.input] == p.property_names[sorted[i].property])
            keyed.push_back(i);
        }
      }
      std::sort(keyed.begin(), keyed.end(), [&](std::size_t a, std::size_t b) {
        return p.property_names[sorted[a].property] < p.property_names[sorted[b].property];
      });
      for (const std::size_t i : keyed) write(c, i);
      return true;
    };
    for (const auto& item : set.items) {
      if (const auto* property = std::get_if<set_item::Property>(&item)) {
        if (const auto on = matched_item(*property)) {
          if (!*on) return false;
          continue;
        }
        const auto c = command_of(property->target.variable);
        const auto name = c ? name_slot(p.property_names, property->target.property) : std::nullopt;
        if (!name) return false;
        const auto& sorted = sorted_of(*c);
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), *name,
                                         [](const auto& e, std::size_t v) { return e.property < v; });
        if (it == sorted.end() || it->property != *name) return false;
        write(*c, static_cast<std::size_t>(it - sorted.begin()));
      } else if (const auto* labels = std::get_if<set_item::Labels>(&item)) {
        const auto c = command_of(labels->variable);
        if (!c || !std::holds_alternative<ResidentRowCreateNode>(p.commands[*c])) return false;
        const auto names = resident::item_label_names(labels->labels);
        if (!names) return false;
        for (const auto& label : *names) {
          const auto l = name_slot(p.label_names, label);
          if (!l) return false;
          out.commands[*c].labels.push_back(static_cast<std::uint16_t>(*l));
          folded.push_back({*c, true, false, *l});
        }
      } else if (const auto* merge = std::get_if<set_item::MergeMap>(&item)) {
        const auto c = command_of(merge->variable);
        if (!c || !write_map(*c, merge->value)) return false;
      } else if (const auto* replace = std::get_if<set_item::ReplaceMap>(&item)) {
        const auto c = command_of(replace->variable);
        if (!c || out.commands[*c].replaced || !write_map(*c, replace->value)) return false;
        out.commands[*c].replaced = true;
      } else {
        return false;
      }
    }
    return !on_matched || matched_items == on_matched->items.size();
  };
  // A REMOVE's items: what they take off the pattern's writes; a name the
  // program never wrote is no change.
  const auto take_off = [&](const op::Remove& remove) -> bool {
    for (const auto& item : remove.items) {
      if (const auto* property = std::get_if<remove_item::Property>(&item)) {
        const auto slot = out.slots.find(property->target.variable);
        if (slot == out.slots.end() || out.slot_command[slot->second] >= p.commands.size()) return false;
        const std::size_t c = out.slot_command[slot->second];
        if (std::holds_alternative<ResidentRowCreateMatch>(p.commands[c])) return false;
        const auto& sorted = std::holds_alternative<ResidentRowCreateRelationship>(p.commands[c])
                                 ? std::get<ResidentRowCreateRelationship>(p.commands[c]).properties
                                 : std::get<ResidentRowCreateNode>(p.commands[c]).properties;
        const auto name = name_slot(p.property_names, property->target.property);
        if (!name) continue;
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), *name,
                                         [](const auto& e, std::size_t v) { return e.property < v; });
        if (it == sorted.end() || it->property != *name) continue;
        WrittenCommand& command = out.commands[c];
        const auto at = static_cast<std::size_t>(it - sorted.begin());
        // A key only a later SET writes is not there yet: no change.
        const auto j = std::find(command.entries.begin(), command.entries.end(), at);
        if (j == command.entries.end()) continue;
        if (std::find(command.removed.begin(), command.removed.end(), at) != command.removed.end()) return false;
        command.removed.push_back(at);
      } else {
        const auto& labels = std::get<remove_item::Labels>(item);
        const auto slot = out.slots.find(labels.variable);
        if (slot == out.slots.end() || out.slot_command[slot->second] >= p.commands.size()) return false;
        const std::size_t c = out.slot_command[slot->second];
        if (!std::holds_alternative<ResidentRowCreateNode>(p.commands[c])) return false;
        WrittenCommand& command = out.commands[c];
        for (const auto& label : labels.labels) {
          const auto l = name_slot(p.label_names, label.name);
          if (!l || std::find(command.labels.begin(), command.labels.end(), *l) == command.labels.end() ||
              std::find(command.removed_labels.begin(), command.removed_labels.end(), *l) !=
                  command.removed_labels.end())
            continue;
          command.removed_labels.push_back(static_cast<std::uint16_t>(*l));
        }
      }
    }
    return true;
  };
  bool folds = false, folded = false;
  for (const auto& o : plan.operators) {
    if (o.get<op::CardinalityCheckpoint>()) continue;
    // The SETs and REMOVEs that follow the CREATEs, and nothing after them.
    if (const auto* set = folds ? o.get<op::Set>() : nullptr) {
      if (!fold(*set)) return foreign();
      folded = true;
      continue;
    }
    if (const auto* remove = folds ? o.get<op::Remove>() : nullptr) {
      if (!take_off(*remove)) return foreign();
      folded = true;
      continue;
    }
    if (folded) break;
    folds = o.get<op::Create>() != nullptr;
    if (o.get<op::Unwind>() && k > 0) out.matches_first = true;
    if (const auto* m = o.get<op::Match>()) {
      const auto* c = k < p.commands.size() ? std::get_if<ResidentRowCreateMatch>(&p.commands[k]) : nullptr;
      if (!c || m->optional || !m->pattern.steps.empty() || !bind(m->pattern.start.variable, c->slot)) return foreign();
      ++k;
    } else if (const auto* create = o.get<op::Create>()) {
      const std::size_t clause = out.clauses.size();
      out.clauses.emplace_back();
      if (!node(create->pattern.start, clause)) return foreign();
      for (const auto& step : create->pattern.steps) {
        if (!node(step.node, clause) || !relationship(step.relationship, clause)) return foreign();
      }
    }
  }
  if (k != p.commands.size()) return foreign();
  for (std::size_t c = 0; c < p.commands.size(); ++c) {
    const WrittenCommand& command = out.commands[c];
    if (const auto* node = std::get_if<ResidentRowCreateNode>(&p.commands[c])) {
      // A removed label is written and taken off again: the program's node
      // is without it.
      if (command.labels.size() != node->labels.size() + command.removed_labels.size() ||
          command.entries.size() != node->properties.size())
        return foreign();
      for (const std::uint16_t l : command.labels) {
        const bool removed =
            std::find(command.removed_labels.begin(), command.removed_labels.end(), l) != command.removed_labels.end();
        if (removed == std::binary_search(node->labels.begin(), node->labels.end(), l)) return foreign();
      }
    } else if (const auto* rel = std::get_if<ResidentRowCreateRelationship>(&p.commands[c])) {
      if (command.entries.size() != rel->properties.size()) return foreign();
    }
  }
  // Identities in the host's creation order: clause by clause, row by row,
  // and within a row in pattern order, one sequence per kind.
  std::uint64_t before[2] = {0, 0};
  for (const auto& clause : out.clauses) {
    std::uint64_t in_clause[2] = {0, 0};
    for (std::size_t c : clause) {
      const int kind = std::holds_alternative<ResidentRowCreateRelationship>(p.commands[c]) ? 1 : 0;
      out.commands[c].before = before[kind];
      out.commands[c].ordinal = in_clause[kind]++;
    }
    for (std::size_t c : clause) {
      const int kind = std::holds_alternative<ResidentRowCreateRelationship>(p.commands[c]) ? 1 : 0;
      out.commands[c].per_row = in_clause[kind];
    }
    before[0] += in_clause[0];
    before[1] += in_clause[1];
  }
  for (std::size_t c = 0; c < p.commands.size(); ++c) {
    if (std::holds_alternative<ResidentRowCreateNode>(p.commands[c]) ||
        std::holds_alternative<ResidentRowCreateRelationship>(p.commands[c]))
      out.commands[c].write = out.writes++;
  }
  return out;
}

// The store's check of the values a publication's inserts write. A value of
// fixed size is checked by its property and kind alone (its column, whether
// the property is mixed), never by its bytes, and the store checked against
// stays the same for the whole publication: once a property takes a value
// of a kind, every value of that kind passes. Texts, bytes, lists and maps
// are checked one by one.
class WrittenValueChecks {
 public:
  explicit WrittenValueChecks(const graph::PropertyColumns& columns) : columns_(columns) {}
  Result<void> check(std::span<const PropertyPair> pairs) {
    for (const auto& [property, value] : pairs) {
      const types::ValueKind kind = value.kind();
      const bool fixed = fixed_size(kind);
      if (fixed && passed(property, kind)) continue;
      QV_CHECK(columns_.validate_value(property, value));
      if (fixed) pass(property, kind);
    }
    return {};
  }

 private:
  static bool fixed_size(types::ValueKind kind) {
    switch (kind) {
      case types::ValueKind::String:
      case types::ValueKind::ZonedDateTime:
      case types::ValueKind::Bytes:
      case types::ValueKind::List:
      case types::ValueKind::Map: return false;
      default: return true;
    }
  }
  // A statement writes few (property, kind) pairs: the first ones are held
  // inline.
  using Passed = std::pair<PropertyId, types::ValueKind>;
  bool passed(PropertyId property, types::ValueKind kind) const {
    const Passed p(property, kind);
    return std::find(few_.begin(), few_.begin() + static_cast<std::ptrdiff_t>(few_count_), p) !=
               few_.begin() + static_cast<std::ptrdiff_t>(few_count_) ||
           std::find(more_.begin(), more_.end(), p) != more_.end();
  }
  void pass(PropertyId property, types::ValueKind kind) {
    if (few_count_ < few_.size()) {
      few_[few_count_++] = Passed(property, kind);
    } else {
      more_.emplace_back(property, kind);
    }
  }
  const graph::PropertyColumns& columns_;
  std::array<Passed, 8> few_{};
  std::size_t few_count_ = 0;
  std::vector<Passed> more_;
};

// The RETURN of a plan without a continuation: its last projection.
const op::Project* final_projection(const PhysicalPlan& plan) {
  const op::Project* out = nullptr;
  for (const auto& o : plan.operators) {
    if (const auto* project = o.get<op::Project>()) out = project;
  }
  return out;
}

// Marks `id` as claimed once: ids in [origin, origin + window) in `seen`,
// any other in `others`, checked once all are in. False for a repeat.
bool claim(std::uint64_t id, std::uint64_t origin, std::span<std::uint8_t> seen, std::vector<std::uint64_t>& others) {
  if (id >= origin && id - origin < seen.size()) {
    if (seen[id - origin]) return false;
    seen[id - origin] = true;
    return true;
  }
  others.push_back(id);
  return true;
}

bool distinct(std::vector<std::uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// The publication of one checked row CREATE result, step by step: the
// reads, the entities each work row binds, the keys a MATCH's nodes hold,
// the names the statement declares, the inserts clause after clause, the
// SETs of MATCHed nodes, and the rows the statement returns.
class RowCreatePublication {
 public:
  RowCreatePublication(const PhysicalPlan& plan, ExecutionContext& context, const execution::ResultSink* sink,
                       const execution::ResidentRowMutationRequest& q, execution::ResidentRowCreateResult& r,
                       const RowCreateLayout& layout, std::unique_ptr<GraphReadView> view_, TemporalReadView temporal_)
      : plan(plan),
        context(context),
        sink(sink),
        q(q),
        p(*q.create.program),
        r(r),
        layout(layout),
        view(std::move(view_)),
        temporal(std::move(temporal_)),
        state(*view, &temporal),
        graph(view->graph()),
        label_ids(p.label_names.size()),
        property_ids(p.property_names.size()),
        type_ids(p.relationship_type_names.size()),
        viewed(p.commands.size(), 0),
        node_labels(p.commands.size()),
        node_values(graph.nodes().properties),
        relationship_values(graph.edges().properties) {}

  Result<ExecutionOutput> run();

 private:
  struct NodeLabels {
    bool ready = false;
    std::vector<LabelId> ids;  // on the insert: the written ones a REMOVE did not take off
    std::uint64_t added = 0, removed = 0;
    std::uint64_t pattern_added = 0;  // of `added`, the pattern's own
  };
  using Entries = std::span<execution::ResidentMutationIntentEntry>;

  Result<void> check_reads();
  Result<void> check_entities();
  Result<void> place_work_rows();
  Result<void> check_matched_keys();
  Result<void> declare_folded_names();
  void choose_viewed();
  Result<void> publish_inserts();
  Result<void> publish_relationship(std::size_t c, std::uint64_t w, const ResidentRowCreateRelationship& rel,
                                    const execution::ResidentRowMutationWorkIntent& intent, Entries entries,
                                    std::uint64_t identity);
  Result<void> publish_node(std::size_t c, std::uint64_t h, Entries entries, std::uint64_t identity);
  Result<void> publish_matched_sets();
  Result<void> prepare_matched_reads();
  Result<void> fill_matched_reads(std::size_t c, std::uint64_t w, Entries entries) const;
  Result<void> continuation_columns(std::vector<ResidentOutputColumn>& columns, std::uint64_t& row_count);
  Result<void> returned_columns(const op::Project& project, std::vector<ResidentOutputColumn>& columns);

  const execution::ResidentRowCreateEntity& entity_at(std::uint64_t w, std::size_t slot) const {
    return r.entities[static_cast<std::size_t>(w) * width + slot];
  }
  // The program's work rows run input row after input row, each times the
  // MATCHes' rows. With the MATCHes before the UNWIND the host's run match
  // row after match row, each times the input rows: work row w is then the
  // host's row host_place(w), and the host's row h is work row work_at(h).
  std::uint64_t host_place(std::uint64_t w) const {
    return per_input == 0 ? w : (w % per_input) * unwound + w / per_input;
  }
  std::uint64_t work_at(std::uint64_t h) const { return per_input == 0 ? h : (h % unwound) * per_input + h / unwound; }
  // The host's identity of the entity command c creates on work row w.
  std::uint64_t host_identity(std::size_t c, std::uint64_t w) const {
    const WrittenCommand& command = layout.commands[c];
    const bool relationship = std::holds_alternative<ResidentRowCreateRelationship>(p.commands[c]);
    return (relationship ? relationship_origin : node_origin) + command.before * rows +
           host_place(w) * command.per_row + command.ordinal;
  }
  Result<PropertyId> property_of(std::uint16_t slot) {
    if (!property_ids[slot]) property_ids[slot] = QV_TRY(intern_property(p.property_names[slot], state));
    return *property_ids[slot];
  }
  // The value an item of a SET of MATCHed nodes writes on work row w.
  Result<ScalarValue> matched_value(const execution::ResidentRowCreateMatchedItem& item, std::uint64_t w) const {
    return execution::resident_row_create_property_value(q.inputs(), p, r.work_rows[w].source,
                                                         {item.value, item.property});
  }
  Result<std::vector<PropertyPair>> written_properties(Entries entries, const WrittenCommand& command,
                                                       bool relationship);
  // A folded SET's count on one row: each written position holding a value
  // (the values are read before the insert takes them), and a removed stamp.
  std::uint64_t properties_set(Entries entries, const WrittenCommand& command) const {
    std::uint64_t n = command.replaced && stamps ? 1 : 0;
    for (const std::size_t at : command.counted) n += !entries[at].value.is_null();
    for (const std::size_t at : command.removed) n += !entries[at].value.is_null();
    return n;
  }
  Result<BindingValue> binding_at(std::uint64_t w, std::uint16_t slot) const;

  const PhysicalPlan& plan;
  ExecutionContext& context;
  const execution::ResultSink* sink;
  const execution::ResidentRowMutationRequest& q;
  const ResidentRowCreateProgram& p;
  execution::ResidentRowCreateResult& r;
  const RowCreateLayout& layout;
  std::unique_ptr<GraphReadView> view;
  TemporalReadView temporal;
  ExecutionState state;
  const GraphStore& graph;

  // Each read's node identity, by its place among the reads, for the
  // MATCHed slots (one lookup a read, not one a work row).
  std::vector<std::uint64_t> read_identity;
  std::size_t width = 0;
  std::uint64_t rows = 0;
  std::uint64_t node_commands = 0, relationship_commands = 0;
  std::uint64_t node_origin = 0, relationship_origin = 0;
  std::uint64_t unwound = 0, per_input = 0;
  // Each name is interned once, where the host's CREATE declares it (its
  // first row, in the pattern's order), and then read from here.
  types::InlineTable<std::optional<LabelId>, 8> label_ids;
  types::InlineTable<std::optional<PropertyId>, 8> property_ids;
  types::InlineTable<std::optional<RelationshipTypeId>, 8> type_ids;
  // Whether the host's inserts take a creation stamp.
  const ScalarValue* stamp = nullptr;
  bool stamps = false;
  // The commands whose inserts are laid on the view (choose_viewed).
  types::InlineTable<std::uint8_t, 8> viewed;
  // The dense index each created entity got, by its place in its kind's
  // sequence, for the columns that return it.
  std::vector<std::uint32_t> node_dense, relationship_dense;
  // A pattern of two nodes and a relationship is three commands, a MATCH one more.
  types::InlineTable<NodeLabels, 4> node_labels;
  StampChecks stamp_checks;
  WrittenValueChecks node_values, relationship_values;
  // Per command, the created properties it reads of a MATCHed node: the
  // property's place among the command's entries, the node's slot and the
  // stored property (none: no node holds it).
  struct MatchedRead {
    std::size_t at = 0;
    std::uint16_t source = 0;
    std::optional<PropertyId> id;
  };
  std::vector<std::vector<MatchedRead>> matched_reads;
  std::uint64_t published = 0;
};

// The MATCHed nodes are the statement's reads, at the revision the pinned
// generation holds them, as the host's MATCH files them.
Result<void> RowCreatePublication::check_reads() {
  const std::uint64_t pinned = q.expected_graph_revision;
  read_identity.reserve(r.dependencies.size());
  for (std::size_t i = 0; i < r.dependencies.size(); ++i) {
    const auto& d = r.dependencies[i];
    if (i + kReadAhead < r.dependencies.size()) prefetch_node(graph.nodes(), r.dependencies[i + kReadAhead].row);
    if (d.kind != types::EntityKind::Node)
      return corrupt("resident row CREATE returned a non-node immutable dependency");
    auto node = d.row < graph.node_rows() ? view->node_dense(d.row) : std::nullopt;
    if (!node) return corrupt("resident row CREATE dependency names a missing node");
    const std::uint64_t revision = node->revision();
    const auto layer = node->layer();
    if (revision > pinned || !state.layers.contains(layer) || layer != d.layer || revision != d.revision)
      return corrupt("resident row CREATE dependency is outside its immutable visible generation");
    const std::uint64_t identity = node->id().value;
    state.record_entity(EntityDependency::node(identity), revision);
    read_identity.push_back(identity);
  }
  return {};
}

// Every entity of every work row: a MATCHed node must be the node its row
// holds and one of the reads; a created one must be new to the store and
// claimed once.
Result<void> RowCreatePublication::check_entities() {
  width = p.entity_slots;
  rows = r.work_rows.size();
  if (width != layout.slot_command.size() || r.entities.size() != rows * width)
    return corrupt("resident row CREATE result entity slot disappeared");
  for (const auto& c : p.commands) {
    node_commands += std::holds_alternative<ResidentRowCreateNode>(c);
    relationship_commands += std::holds_alternative<ResidentRowCreateRelationship>(c);
  }
  node_origin = q.node_id_origin;
  if (!q.relationship_id_origin) return corrupt("validated resident row CREATE lost its immutable program");
  relationship_origin = *q.relationship_id_origin;
  types::InlineTable<std::uint8_t, 64> nodes_seen(node_commands * rows),
      relationships_seen(relationship_commands * rows);
  std::vector<std::uint64_t> other_nodes, other_relationships;
  // Work rows visit the reads mostly in order (a MATCH yields its rows
  // ascending, a Cartesian product repeats one): the read after the last
  // one found, or that one again, is tried before a search.
  const auto& reads = r.dependencies;
  std::size_t last_read = 0;
  const auto read_at = [&](std::uint32_t row) -> std::optional<std::size_t> {
    for (const std::size_t i : {last_read + 1, last_read}) {
      if (i < reads.size() && reads[i].row == row) return last_read = i;
    }
    const execution::ResidentMutationReadDependency read{types::EntityKind::Node, row};
    const auto at = std::lower_bound(reads.begin(), reads.end(), read);
    if (at == reads.end() || read < *at) return std::nullopt;
    return last_read = static_cast<std::size_t>(at - reads.begin());
  };
  for (const auto& e : r.entities) {
    if (e.kind == types::EntityKind::Relationship) {
      if (!e.origin || e.resident_row)
        return corrupt("resident row CREATE entity mixed immutable and statement-local provenance");
      const graph::EdgeId id(e.identity);
      if ((!graph::past_last_id(graph.edges(), id) && graph.edge_row(id)) ||
          !claim(e.identity, relationship_origin, relationships_seen.span(), other_relationships))
        return conflict("resident row CREATE relationship identity already exists or is duplicated");
    } else if (e.resident_row) {
      if (e.origin) return corrupt("resident row CREATE entity mixed immutable and statement-local provenance");
      const auto at = read_at(*e.resident_row);
      if (!at) {
        // Not one of the reads: say whether the row is there at all.
        const bool held = *e.resident_row < graph.node_rows() && view->node_dense(*e.resident_row);
        return corrupt(held ? "resident row CREATE MATCH entity has a wrong identity or missing dependency"
                            : "resident row CREATE MATCH entity disappeared");
      }
      if (read_identity[*at] != e.identity)
        return corrupt("resident row CREATE MATCH entity has a wrong identity or missing dependency");
    } else {
      if (!e.origin) return corrupt("resident row CREATE entity mixed immutable and statement-local provenance");
      // A bulk load's new ids lie past the last row's: no row search.
      const graph::NodeId id(e.identity);
      if ((!graph::past_last_id(graph.nodes(), id) && graph.node_row(id)) ||
          !claim(e.identity, node_origin, nodes_seen.span(), other_nodes))
        return conflict("resident row CREATE node identity already exists or is duplicated");
    }
  }
  if (!distinct(other_nodes)) return conflict("resident row CREATE node identity already exists or is duplicated");
  if (!distinct(other_relationships))
    return conflict("resident row CREATE relationship identity already exists or is duplicated");
  return {};
}

// The host's place of each work row (host_place), and one intent per work
// row and writing command, in that order.
Result<void> RowCreatePublication::place_work_rows() {
  unwound = std::max<std::uint64_t>(1, q.inputs().size());
  if (layout.matches_first && rows % unwound != 0)
    return corrupt("resident row CREATE work rows are not the MATCH rows times the input rows");
  per_input = layout.matches_first ? rows / unwound : 0;
  if (r.work_intents.size() != rows * layout.writes)
    return corrupt("resident row CREATE intents do not cover every statement-local entity exactly once");
  return {};
}

// A MATCH with keys binds on each work row a node holding the row's values,
// equal as the host compares them (numbers exactly across kinds; the
// backend leaves Booleans and other kinds to the host): read from the node
// itself, each bound node once and in row order, where the reads of near
// rows share lines of the store's columns.
Result<void> RowCreatePublication::check_matched_keys() {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> bound;  // (node row, work row)
  std::vector<std::optional<ScalarValue>> held;
  std::vector<const graph::TypedColumn*> columns;
  for (const auto& c : p.commands) {
    const auto* m = std::get_if<ResidentRowCreateMatch>(&c);
    if (!m || m->keys.empty()) continue;
    if (m->slot >= width) return corrupt("resident row CREATE result entity slot disappeared");
    bound.clear();
    bound.reserve(rows);
    for (std::uint64_t w = 0; w < rows; ++w) {
      const auto& e = entity_at(w, m->slot);
      if (!e.resident_row) return corrupt("resident row CREATE MATCH entity disappeared");
      bound.emplace_back(*e.resident_row, w);
    }
    std::sort(bound.begin(), bound.end());
    columns.clear();
    for (const auto& key : m->keys) {
      const auto id = key.property < p.property_ids.size() ? p.property_ids[key.property] : std::nullopt;
      columns.push_back(id ? graph.nodes().properties.column(*id) : nullptr);
    }
    const graph::PropertyColumns& stored = graph.nodes().properties;
    for (std::size_t i = 0; i < bound.size(); ++i) {
      for (const graph::TypedColumn* column : columns) {
        // A text is read through the dictionary: its id, then its entry,
        // then its bytes, each asked for once the one before has come.
        for (int step = 0; step < 3; ++step) {
          const std::size_t ahead = kReadAhead * (3 - step) / 2;
          if (i + ahead < bound.size()) execution::prefetch_text(stored, column, bound[i + ahead].first, step);
        }
        if (i + kReadAhead < bound.size()) prefetch_value(column, bound[i + kReadAhead].first);
      }
      if (i == 0 || bound[i].first != bound[i - 1].first) {
        const auto node = view->node_dense(bound[i].first);
        if (!node) return corrupt("resident row CREATE MATCH entity disappeared");
        held.clear();
        for (const auto& key : m->keys) {
          const auto id = key.property < p.property_ids.size() ? p.property_ids[key.property] : std::nullopt;
          held.push_back(id ? node->property(*id) : std::nullopt);
        }
      }
      for (std::size_t j = 0; j < m->keys.size(); ++j) {
        const auto want = QV_TRY(execution::resident_row_create_property_value(
            q.inputs(), p, r.work_rows[bound[i].second].source, m->keys[j]));
        const bool kind = want.kind() == types::ValueKind::Integer || want.kind() == types::ValueKind::Float ||
                          want.kind() == types::ValueKind::String || want.kind() == types::ValueKind::Boolean;
        if (!kind || !held[j] || value::equal_plain_scalars(*held[j], want) != value::Truth::True)
          return corrupt("resident row CREATE MATCH entity does not hold its keys");
      }
    }
  }
  return {};
}

// A command's properties in the order the statement writes them, their
// values moved out of the result (null values stay, as the host's CREATE
// keeps them); one more slot for the creation stamp a node's insert appends.
Result<std::vector<PropertyPair>> RowCreatePublication::written_properties(Entries entries,
                                                                           const WrittenCommand& command,
                                                                           bool relationship) {
  std::vector<PropertyPair> properties;
  properties.reserve(entries.size() + 1);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].property >= entries[i].property)
      return corrupt(relationship ? "resident row CREATE relationship duplicated a property"
                                  : "resident row CREATE node duplicated a property");
  }
  for (std::size_t j = 0; j < command.entries.size(); ++j) {
    auto& entry = entries[command.entries[j]];
    if (entry.property >= p.property_names.size())
      return corrupt(relationship ? "resident row CREATE relationship property name disappeared"
                                  : "resident row CREATE node property name disappeared");
    if (j >= command.pattern_entries && entry.value.is_null()) continue;
    const PropertyId id = QV_TRY(property_of(entry.property));
    // Declared as the host's CREATE declares it, then taken off again.
    if (std::find(command.removed.begin(), command.removed.end(), command.entries[j]) != command.removed.end())
      continue;
    properties.emplace_back(id, std::move(entry.value));
  }
  // What a `= row` replaced holds no creation stamp: a null stamp key
  // keeps the insert from adding one.
  if (command.replaced && stamps)
    properties.emplace_back(QV_TRY(intern_property("created_at", state)), ScalarValue::null());
  return properties;
}

// With a folded SET the host declares the SET's names after every name its
// CREATEs declare (each CREATE's on its first row, the creation stamp's
// with the first insert), a property where a row first gives it a value:
// all are declared here in that order, before the inserts that carry them.
Result<void> RowCreatePublication::declare_folded_names() {
  bool stamped = !stamps;
  for (const auto& clause : layout.clauses) {
    for (std::size_t c : clause) {
      const WrittenCommand& command = layout.commands[c];
      const std::vector<execution::ResidentRowCreateProperty>* sorted = nullptr;
      if (const auto* rel = std::get_if<ResidentRowCreateRelationship>(&p.commands[c])) {
        if (rel->relationship_type >= p.relationship_type_names.size())
          return corrupt("resident row CREATE relationship type disappeared");
        auto& type = type_ids[rel->relationship_type];
        if (!type) type = QV_TRY(intern_relationship_type(p.relationship_type_names[rel->relationship_type], state));
        sorted = &rel->properties;
      } else {
        const auto& node = std::get<ResidentRowCreateNode>(p.commands[c]);
        for (std::size_t i = 0; i < command.pattern_labels; ++i) {
          const std::uint16_t l = command.labels[i];
          if (l >= p.label_names.size()) return corrupt("resident row CREATE label name disappeared");
          if (!label_ids[l]) label_ids[l] = QV_TRY(intern_label(p.label_names[l], state));
        }
        sorted = &node.properties;
      }
      for (std::size_t j = 0; j < command.pattern_entries; ++j) {
        const std::uint16_t property = (*sorted)[command.entries[j]].property;
        if (property >= p.property_names.size()) return corrupt("resident row CREATE node property name disappeared");
        QV_CHECK(property_of(property));
      }
      if (!stamped) {
        QV_CHECK(intern_property("created_at", state));
        stamped = true;
      }
    }
  }
  for (const auto& set : layout.sets) {
    for (const FoldedWrite& f : set) {
      if (f.label && !label_ids[f.at]) label_ids[f.at] = QV_TRY(intern_label(p.label_names[f.at], state));
    }
    // A property the first rows leave null is declared where a row sets it.
    std::size_t open = 0;
    for (const FoldedWrite& f : set) open += !f.label;
    for (std::uint64_t h = 0; h < rows && open > 0; ++h) {
      const std::uint64_t w = work_at(h);
      open = 0;
      for (const FoldedWrite& f : set) {
        if (f.label) continue;
        if (f.matched) {
          const auto& item = std::get<ResidentRowCreateSetMatched>(p.commands[f.command]).items[f.at];
          if (property_ids[item.property]) continue;
          if (QV_TRY(matched_value(item, w)).is_null()) {
            ++open;
          } else {
            QV_CHECK(property_of(item.property));
          }
          continue;
        }
        const auto& intent =
            r.work_intents[static_cast<std::size_t>(w) * layout.writes + layout.commands[f.command].write];
        if (intent.first_property > r.property_entries.size() ||
            r.property_entries.size() - intent.first_property < intent.property_count || f.at >= intent.property_count)
          return corrupt("resident row CREATE node property name disappeared");
        const auto& entry = r.properties_of(intent)[f.at];
        if (entry.property >= p.property_names.size())
          return corrupt("resident row CREATE node property name disappeared");
        if (property_ids[entry.property]) continue;
        if (entry.value.is_null()) {
          ++open;
        } else {
          QV_CHECK(property_of(entry.property));
        }
      }
    }
  }
  return {};
}

// Only what a column returns is read back (a column renders its entity
// from the view), so only those commands' inserts, and the created
// endpoints of such relationships (the view refuses a relationship whose
// ends it lacks), are laid on the view; the rest are recorded as they
// are, the view's overlay costing as much as the rest of the
// publication. The view's own refusals are covered: the claims were
// checked above, every name is interned through it, an endpoint is a read
// or an insert published before it, and a revision moving backwards or
// dense ids running out send every insert through the view.
void RowCreatePublication::choose_viewed() {
  const auto returned = [&](std::uint16_t slot) {
    if (slot < layout.slot_command.size() && layout.slot_command[slot] < viewed.size())
      viewed[layout.slot_command[slot]] = true;
  };
  if (p.continuation) {
    for (const auto& output : p.continuation->outputs) {
      if (output.source.kind == execution::ResidentRowCreateProjectionSource::Kind::Entity)
        returned(output.source.entity);
    }
  } else if (const op::Project* project = final_projection(plan)) {
    for (const auto& item : project->projection.items) {
      const auto* variable = std::get_if<expr::Variable>(&item.expression.node);
      bool labels = false;
      const auto read = variable ? std::optional<std::string_view>(variable->name)
                                 : resident::row_create_entity_function(item.expression, labels);
      const auto bound = read ? layout.slots.find(*read) : layout.slots.end();
      if (bound != layout.slots.end()) returned(bound->second);
    }
  }
  // Endpoints come before their relationship: one pass from the last.
  for (std::size_t c = p.commands.size(); c-- > 0;) {
    const auto* rel = std::get_if<ResidentRowCreateRelationship>(&p.commands[c]);
    if (rel && viewed[c]) {
      returned(rel->start);
      returned(rel->end);
    }
  }
  const auto dense_fits = [&](std::uint64_t stored, std::uint64_t commands) {
    std::uint64_t created = 0, total = 0;
    return !__builtin_mul_overflow(commands, rows, &created) && !__builtin_add_overflow(stored, created, &total) &&
           total <= UINT32_MAX;
  };
  if (state.write_revision < view->mutation_revision() || !dense_fits(graph.node_rows(), node_commands) ||
      !dense_fits(graph.edge_rows(), relationship_commands))
    viewed.fill(1);
  const bool any_viewed = std::find(viewed.begin(), viewed.end(), 1) != viewed.end();
  node_dense.resize(any_viewed ? node_commands * rows : 0);
  relationship_dense.resize(any_viewed ? relationship_commands * rows : 0);
}

// The created properties that read a MATCHed node, each resolved once: the
// name's property as the store knows it when the statement writes (a name
// it does not know is held by no node).
Result<void> RowCreatePublication::prepare_matched_reads() {
  if (p.matched_reads.empty()) return {};
  matched_reads.resize(p.commands.size());
  for (const auto& read : p.matched_reads) {
    const std::vector<execution::ResidentRowCreateProperty>* sorted = nullptr;
    if (read.command < p.commands.size()) {
      if (const auto* n = std::get_if<ResidentRowCreateNode>(&p.commands[read.command])) sorted = &n->properties;
      if (const auto* rel = std::get_if<ResidentRowCreateRelationship>(&p.commands[read.command]))
        sorted = &rel->properties;
    }
    const auto it = sorted ? std::lower_bound(sorted->begin(), sorted->end(), read.property,
                                              [](const auto& e, std::uint16_t v) { return e.property < v; })
                           : std::vector<execution::ResidentRowCreateProperty>::const_iterator{};
    if (!sorted || it == sorted->end() || it->property != read.property || read.source >= width ||
        read.read >= p.property_names.size())
      return corrupt("resident row CREATE read of a matched node disappeared");
    std::optional<PropertyId> id = read.read < p.property_ids.size() && p.property_ids[read.read]
                                       ? p.property_ids[read.read]
                                       : view->property(p.property_names[read.read]);
    matched_reads[read.command].push_back({static_cast<std::size_t>(it - sorted->begin()), read.source, id});
  }
  return {};
}

// The values command c reads of MATCHed nodes on work row w, in the places
// of the nulls the result carries there: what each node holds as it stands
// before the statement's writes reach it (every SET of a MATCHed node
// comes after the inserts, as the host's clauses run).
Result<void> RowCreatePublication::fill_matched_reads(std::size_t c, std::uint64_t w, Entries entries) const {
  for (const MatchedRead& read : matched_reads[c]) {
    const auto& e = entity_at(w, read.source);
    if (e.origin || !e.resident_row || read.at >= entries.size() || !entries[read.at].value.is_null())
      return corrupt("resident row CREATE read of a matched node disappeared");
    if (!read.id) continue;
    const auto node = view->node_dense(*e.resident_row);
    if (!node) return corrupt("resident row CREATE MATCH entity disappeared");
    if (auto held = node->property(*read.id)) entries[read.at].value = std::move(*held);
  }
  return {};
}

// The inserts, clause after clause, each clause's commands on every work
// row in the host's row order.
Result<void> RowCreatePublication::publish_inserts() {
  state.graph_mutations.reserve(state.graph_mutations.size() + r.work_intents.size() + p.label_names.size() +
                                p.property_names.size() + p.relationship_type_names.size());
  for (const auto& clause : layout.clauses) {
    for (std::uint64_t h = 0; h < rows; ++h) {
      const std::uint64_t w = work_at(h);
      for (std::size_t c : clause) {
        QV_CHECK(poll_row(published++, context));
        const WrittenCommand& command = layout.commands[c];
        auto& intent = r.work_intents[static_cast<std::size_t>(w) * layout.writes + command.write];
        const auto* rel = std::get_if<ResidentRowCreateRelationship>(&p.commands[c]);
        const std::uint16_t slot = rel ? rel->slot : std::get<ResidentRowCreateNode>(p.commands[c]).slot;
        if (intent.command != c || intent.sequence != w || intent.relationship != (rel != nullptr) ||
            intent.identity != entity_at(w, slot).identity)
          return corrupt(rel ? "resident row CREATE relationship intent has a foreign identity or endpoint"
                             : "resident row CREATE node intent does not name exactly one created entity");
        if (intent.first_property > r.property_entries.size() ||
            r.property_entries.size() - intent.first_property < intent.property_count ||
            intent.property_count != command.entries.size())
          return corrupt(rel ? "resident row CREATE relationship property name disappeared"
                             : "resident row CREATE node property name disappeared");
        const auto entries = r.properties_of(intent);
        if (!matched_reads.empty()) QV_CHECK(fill_matched_reads(c, w, entries));
        const std::uint64_t identity = host_identity(c, w);
        if (rel) {
          QV_CHECK(publish_relationship(c, w, *rel, intent, entries, identity));
        } else {
          QV_CHECK(publish_node(c, h, entries, identity));
        }
      }
    }
  }
  return {};
}

// One created relationship, on work row w.
Result<void> RowCreatePublication::publish_relationship(std::size_t c, std::uint64_t w,
                                                        const ResidentRowCreateRelationship& rel,
                                                        const execution::ResidentRowMutationWorkIntent& intent,
                                                        Entries entries, std::uint64_t identity) {
  const WrittenCommand& command = layout.commands[c];
  // Endpoints: a MATCHed node as it is, a created one by the
  // identity the host gave it.
  // A created one's command comes before this one (an earlier
  // clause, or earlier in this row of this clause): published.
  const auto endpoint = [&](std::uint16_t s) -> std::optional<std::uint64_t> {
    if (s >= width) return std::nullopt;
    const auto& e = entity_at(w, s);
    if (e.kind != types::EntityKind::Node) return std::nullopt;
    if (!e.origin) return e.identity;
    if (layout.slot_command[s] >= c) return std::nullopt;
    return host_identity(layout.slot_command[s], w);
  };
  const auto source = endpoint(rel.start), target = endpoint(rel.end);
  if (!source || !target || intent.source != entity_at(w, rel.start).identity ||
      intent.target != entity_at(w, rel.end).identity)
    return corrupt("resident row CREATE relationship intent has a foreign identity or endpoint");
  if (intent.relationship_type != rel.relationship_type || rel.relationship_type >= p.relationship_type_names.size())
    return corrupt("resident row CREATE relationship type disappeared");
  auto& type = type_ids[rel.relationship_type];
  if (!type) type = QV_TRY(intern_relationship_type(p.relationship_type_names[rel.relationship_type], state));
  const std::uint64_t set = properties_set(entries, command);
  auto properties = QV_TRY(written_properties(entries, command, true));
  QV_CHECK(relationship_values.check(properties));
  mu::InsertEdge insert{graph::EdgeInput{graph::EdgeId(identity), graph::NodeId(*source), graph::NodeId(*target), *type,
                                         q.write_layer, state.write_revision, std::move(properties)}};
  if (!viewed[c]) {
    QV_CHECK(record_unviewed_insert(std::move(insert), state, stamp_checks));
  } else if (auto inserted = apply_mutation(std::move(insert), state); !inserted) {
    const auto& e = inserted.error();
    if ((e.code() == ErrorCode::TransactionConflict && e.message() == "relationship ID already exists") ||
        (e.code() == ErrorCode::QueryType && e.message() == "relationship endpoint does not exist"))
      return corrupt("resident row CREATE relationship publication lost an endpoint or reused an identity");
    return std::unexpected(inserted.error());
  }
  if (identity == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "relationship ID space exhausted");
  if (viewed[c])
    relationship_dense[identity - relationship_origin] =
        static_cast<std::uint32_t>(graph.edge_rows() + view->created_edges() - 1);
  state.next_edge_id = std::max(state.next_edge_id, identity + 1);
  state.count(UpdateCounter::RelationshipsCreated);
  if (set) {
    state.count(UpdateCounter::PropertiesSet, set);
    // The host's SET wrote to it after the insert.
    state.dependencies.write_targets.insert(EntityDependency::relationship(identity));
  }
  return {};
}

// One created node, on the host's row h.
Result<void> RowCreatePublication::publish_node(std::size_t c, std::uint64_t h, Entries entries,
                                                std::uint64_t identity) {
  const WrittenCommand& command = layout.commands[c];
  // The command's labels, interned on its first row.
  NodeLabels& named = node_labels[c];
  if (!named.ready) {
    named.ids.reserve(command.labels.size());
    for (std::uint16_t l : command.labels) {
      if (l >= p.label_names.size()) return corrupt("resident row CREATE label name disappeared");
      if (!label_ids[l]) label_ids[l] = QV_TRY(intern_label(p.label_names[l], state));
      named.ids.push_back(*label_ids[l]);
    }
    // A label added twice counts once, as the host counts it.
    for (std::size_t i = 0; i < named.ids.size(); ++i)
      named.added += std::find(named.ids.begin(), named.ids.begin() + static_cast<std::ptrdiff_t>(i), named.ids[i]) ==
                     named.ids.begin() + static_cast<std::ptrdiff_t>(i);
    for (std::size_t i = 0; i < command.pattern_labels; ++i)
      named.pattern_added += std::find(named.ids.begin(), named.ids.begin() + static_cast<std::ptrdiff_t>(i),
                                       named.ids[i]) == named.ids.begin() + static_cast<std::ptrdiff_t>(i);
    for (const std::uint16_t l : command.removed_labels) {
      const auto at = std::find(named.ids.begin(), named.ids.end(), *label_ids[l]);
      if (at != named.ids.end()) named.ids.erase(at);
      ++named.removed;
    }
    named.ready = true;
  }
  // A command is in one clause: its last row takes the list itself.
  std::vector<LabelId> labels = h + 1 == rows ? std::move(named.ids) : named.ids;
  const std::uint64_t labels_added = named.added;
  if (named.removed) state.count(UpdateCounter::LabelsRemoved, named.removed);
  const std::uint64_t set = properties_set(entries, command);
  auto properties = QV_TRY(written_properties(entries, command, false));
  QV_CHECK(node_values.check(properties));
  mu::InsertNode insert{graph::NodeInput{graph::NodeId(identity), q.write_layer, state.write_revision,
                                         std::move(labels), std::move(properties)}};
  if (!viewed[c]) {
    QV_CHECK(record_unviewed_insert(std::move(insert), state, stamp_checks));
  } else if (auto inserted = apply_mutation(std::move(insert), state); !inserted) {
    const auto& e = inserted.error();
    if (e.code() == ErrorCode::TransactionConflict && e.message() == "node ID already exists")
      return corrupt("resident row CREATE node publication reused an identity");
    return std::unexpected(inserted.error());
  }
  if (identity == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "node ID space exhausted");
  if (viewed[c])
    node_dense[identity - node_origin] = static_cast<std::uint32_t>(graph.node_rows() + view->created_nodes() - 1);
  state.next_node_id = std::max(state.next_node_id, identity + 1);
  state.count(UpdateCounter::NodesCreated);
  state.count(UpdateCounter::LabelsAdded, labels_added);
  if (set) state.count(UpdateCounter::PropertiesSet, set);
  // A folded SET or REMOVE that changed the node is, on the host, a
  // write after the insert: the node is one of its write targets.
  if (set || named.removed || named.added > named.pattern_added)
    state.dependencies.write_targets.insert(EntityDependency::node(identity));
  return {};
}

// The SETs of MATCHed nodes, clause after clause, each on every work row in
// order and its items in order, as the host's SET runs: a null on a name
// nobody declared writes nothing, a value the node holds already is no
// change, and every change counts.
Result<void> RowCreatePublication::publish_matched_sets() {
  for (const auto& c : p.commands) {
    const auto* set = std::get_if<ResidentRowCreateSetMatched>(&c);
    if (!set) continue;
    for (std::uint64_t h = 0; h < rows; ++h) {
      const std::uint64_t w = work_at(h);
      QV_CHECK(poll_row(published++, context));
      for (const auto& item : set->items) {
        if (item.target >= width || item.property >= p.property_names.size())
          return corrupt("resident row CREATE SET item names no matched node");
        const auto& e = entity_at(w, item.target);
        if (e.origin || !e.resident_row) return corrupt("resident row CREATE SET item names no matched node");
        ScalarValue value = QV_TRY(matched_value(item, w));
        if (value.is_null() && !property_ids[item.property] && !state.view().property(p.property_names[item.property]))
          continue;
        const PropertyId property = QV_TRY(property_of(item.property));
        QV_CHECK(graph.nodes().properties.validate_value(property, value));
        const auto node = view->node_dense(*e.resident_row);
        if (!node) return corrupt("resident row CREATE MATCH entity disappeared");
        const std::optional<ScalarValue> current = node->property(property);
        if (current ? execution::node_mutation::unchanged_property_value(*current, value) : value.is_null()) continue;
        QV_CHECK(
            apply_mutation(mu::SetNodeProperty{node->id(), property, std::move(value), state.write_revision}, state));
        state.count(UpdateCounter::PropertiesSet);
      }
    }
  }
  return {};
}

// The entity of `slot` on work row w, as published.
Result<BindingValue> RowCreatePublication::binding_at(std::uint64_t w, std::uint16_t slot) const {
  if (slot >= width) return corrupt("resident row CREATE result entity slot disappeared");
  const auto& e = entity_at(w, slot);
  if (!e.origin) {
    if (!e.resident_row) return corrupt("resident row CREATE result node was not published");
    return BindingValue::node(*e.resident_row);
  }
  const std::uint64_t identity = host_identity(layout.slot_command[slot], w);
  if (e.kind == types::EntityKind::Relationship)
    return BindingValue::relationship(relationship_dense[identity - relationship_origin]);
  return BindingValue::node(node_dense[identity - node_origin]);
}

// The continuation's final relation: an entity column is, per final row,
// the entity of its slot in the work row that row names; an integer column
// holds its values, null where not valid.
Result<void> RowCreatePublication::continuation_columns(std::vector<ResidentOutputColumn>& columns,
                                                        std::uint64_t& row_count) {
  using Source = execution::ResidentRowCreateProjectionSource::Kind;
  using Column = execution::ResidentRowCreateContinuationColumn::Kind;
  if (!r.final_relation) return corrupt("validated resident row CREATE continuation lost its final relation");
  auto& relation = *r.final_relation;
  row_count = relation.row_count;
  const auto& outputs = p.continuation->outputs;
  columns.reserve(outputs.size());
  for (std::size_t k = 0; k < outputs.size() && k < relation.columns.size(); ++k) {
    const auto& output = outputs[k];
    const auto& from = relation.columns[k];
    ResidentOutputColumn& column = columns.emplace_back();
    column.name = output.name;
    const bool entity = output.source.kind == Source::Entity;
    if (entity != (from.kind == Column::Entity))
      return corrupt("resident row CREATE continuation changed its validated output type");
    if (entity) {
      if (relation.lineage.size() != row_count)
        return corrupt("resident row CREATE final columns have different cardinalities");
      column.values.reserve(relation.lineage.size());
      for (std::uint64_t w : relation.lineage) {
        if (w >= rows) return corrupt("resident row CREATE result work row disappeared");
        column.values.push_back(QV_TRY(binding_at(w, output.source.entity)));
      }
      continue;
    }
    const bool scalar = output.source.kind == Source::Property || output.source.kind == Source::Computed;
    if (scalar != (from.kind == Column::Scalar))
      return corrupt("resident row CREATE continuation changed its validated output type");
    if (scalar) {
      if (from.scalars.size() != row_count)
        return corrupt("resident row CREATE final columns have different cardinalities");
      column.values.reserve(from.scalars.size());
      for (auto& v : from.scalars) column.values.emplace_back(ResultValue(std::move(v)));
      continue;
    }
    if (from.values.size() != row_count || from.validity.size() != row_count)
      return corrupt("resident row CREATE final columns have different cardinalities");
    column.values.reserve(from.values.size());
    for (std::size_t i = 0; i < from.values.size(); ++i)
      column.values.emplace_back(
          ResultValue(from.validity[i] ? ScalarValue::integer(from.values[i]) : ScalarValue::null()));
  }
  return {};
}

// The direct RETURN: a bound variable is its slot's entity, any other item
// the next checked output column.
Result<void> RowCreatePublication::returned_columns(const op::Project& project,
                                                    std::vector<ResidentOutputColumn>& columns) {
  columns.reserve(project.projection.items.size());
  std::size_t k = 0;
  if (r.scalar_columns.size() != p.outputs.size()) return corrupt("resident row CREATE output column disappeared");
  for (const auto& item : project.projection.items) {
    ResidentOutputColumn& column = columns.emplace_back();
    column.name = item.column_name();
    column.values.reserve(rows);
    const auto* variable = std::get_if<expr::Variable>(&item.expression.node);
    const auto bound = variable ? layout.slots.find(variable->name) : layout.slots.end();
    if (bound != layout.slots.end()) {
      for (std::uint64_t h = 0; h < rows; ++h) column.values.push_back(QV_TRY(binding_at(work_at(h), bound->second)));
      continue;
    }
    // keys() and labels() of a bound entity: the host's own functions
    // over the entity as published (on the view, with every SET folded
    // in), on a row binding it alone.
    bool labels = false;
    if (const auto read = resident::row_create_entity_function(item.expression, labels)) {
      const auto entity = layout.slots.find(*read);
      if (entity == layout.slots.end()) return corrupt("resident row CREATE result entity slot disappeared");
      const EvalEnv env = EvalEnv::of(state, context);
      for (std::uint64_t h = 0; h < rows; ++h) {
        Row row;
        row.insert(std::string(*read), QV_TRY(binding_at(work_at(h), entity->second)));
        column.values.emplace_back(QV_TRY(evaluate_with_temporal(item.expression, row, env)));
      }
      continue;
    }
    if (k >= p.outputs.size()) return corrupt("resident row CREATE output column disappeared");
    auto& values = r.scalar_columns[k++].values;
    if (values.size() != rows) return corrupt("resident row CREATE final columns have different cardinalities");
    for (std::uint64_t h = 0; h < rows; ++h) column.values.emplace_back(ResultValue(std::move(values[work_at(h)])));
  }
  if (k != p.outputs.size()) return corrupt("resident row CREATE output column disappeared");
  return {};
}

Result<ExecutionOutput> RowCreatePublication::run() {
  start_statement_state(state, plan, context);
  QV_CHECK(check_reads());
  QV_CHECK(check_entities());
  QV_CHECK(place_work_rows());
  QV_CHECK(check_matched_keys());
  stamp = state.statement_time ? state.statement_time->as_scalar() : nullptr;
  stamps = stamp && !stamp->is_null();
  if (!layout.sets.empty() && rows > 0) QV_CHECK(declare_folded_names());
  choose_viewed();
  QV_CHECK(prepare_matched_reads());
  QV_CHECK(publish_inserts());
  QV_CHECK(publish_matched_sets());
  // The rows the host's CREATE leaves: one per work row, with no columns;
  // a RETURN makes them the entities it names and the checked output
  // columns, in its order.
  std::vector<ResidentOutputColumn> columns;
  std::uint64_t row_count = rows;
  if (p.continuation) {
    QV_CHECK(continuation_columns(columns, row_count));
  } else if (const op::Project* project = final_projection(plan)) {
    QV_CHECK(returned_columns(*project, columns));
  }
  const Rows out_rows = QV_TRY(resident_output_rows(columns, row_count, state));
  return statement_output(out_rows, state, *view, temporal, context, sink);
}

}  // namespace

Result<ExecutionOutput> publish_resident_row_create(const PhysicalPlan& plan, resident::ResidentWriteOutput& write,
                                                    ExecutionContext& context, const execution::ResultSink* sink) {
  // A sink is the read-only streaming entry's, which refuses writes before
  // any plan runs.
  if (sink) return types::fail(ErrorCode::Internal, "resident row mutation cannot enter the read-only streaming API");
  if (!write.request) return corrupt("validated resident row CREATE lost its immutable program");
  const execution::ResidentRowMutationRequest& q = *write.request;
  const ResidentRowCreateProgram& p = *q.create.program;
  // The layout is the plan's, the program's and the parameters': a request
  // of the compile kept for the plan (kept for these parameters) takes the
  // one its first run made.
  const execution::KeptRowCreateProgram* kept = execution::kept_row_create_of(q);
  auto kept_layout = kept ? std::static_pointer_cast<const RowCreateLayout>(kept->attachment()) : nullptr;
  if (!kept_layout) {
    kept_layout = std::make_shared<const RowCreateLayout>(QV_TRY(row_create_layout(plan, p, context.parameters)));
    if (kept) kept->attach(kept_layout);
  }
  const RowCreateLayout& layout = *kept_layout;
  // A continuation's stages keep the program's row order, not the host's.
  if (layout.matches_first && p.continuation)
    return types::fail(ErrorCode::Internal, "resident row CREATE program does not match its clauses");
  auto view = QV_TRY(transaction_graph_view(context));
  auto temporal = QV_TRY(transaction_temporal_view(context));
  RowCreatePublication publication(plan, context, sink, q, write.create, layout, std::move(view), std::move(temporal));
  return publication.run();
}

}  // namespace qv::cypher::exec
