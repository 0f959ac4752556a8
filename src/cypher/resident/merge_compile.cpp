#include "cypher/resident/merge_compile.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "cypher/plan/expression_analysis.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/merge_candidate_limits.h"
#include "cypher/resident/merge_record_memo.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/row_create_compile.h"
#include "cypher/value/compare.h"
#include "cypher/value/literal.h"
#include "cypher/syntax/builtin.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_merge_answer.h"
#include "execution/backend/resident_merge_keys.h"
#include "execution/backend/resident_merge_values.h"
#include "execution/backend/resident_quantifier_eval.h"
#include "execution/backend/resident_reference.h"
#include "graph/index/one_key_probe.h"
#include "graph/temporal/store.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentMergeRequest;
using execution::ResultValue;
using execution::ResidentRowBoundMergeBranch;
using execution::ResidentRowBoundMergeLabelSet;
using execution::ResidentRowBoundMergePropertyMode;
using execution::ResidentRowBoundMergePropertySet;
using execution::ResidentRowBoundRelationshipCommand;
using execution::ResidentRowCreateProperty;
using execution::ResidentRowCreateValueInput;
using CommandKind = ResidentRowBoundRelationshipCommand::Kind;
using Walk = ResidentRowBoundRelationshipCommand::Walk;
using Obligation = execution::ResidentExecutionObligation;
using OKind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

// The property slots a command's map has named so far, each checked once
// (a map may hold tens of thousands of keys).
class SlotMarks {
 public:
  explicit SlotMarks(const std::vector<ResidentRowCreateProperty>& named) {
    for (const auto& p : named) again(p.property);
  }
  // Whether `slot` was named before; it is named from now on.
  bool again(std::uint16_t slot) {
    if (slot >= marks_.size()) marks_.resize(std::size_t{slot} + 1);
    const bool before = marks_[slot];
    marks_[slot] = true;
    return before;
  }

 private:
  std::vector<bool> marks_;
};

// A name table: each name once, in the order first met. Found through an
// index: a statement may name tens of thousands, and the request's
// validation refuses more than its 16-bit slots hold.
template <typename Id>
struct Names {
  std::vector<std::string> names;
  std::vector<std::optional<Id>> ids;
  std::unordered_map<std::string, std::uint16_t> index;
  std::uint16_t slot(const std::string& name, std::optional<Id> id) {
    const auto [it, added] = index.try_emplace(name, static_cast<std::uint16_t>(names.size()));
    if (!added) return it->second;
    names.push_back(name);
    ids.push_back(id);
    return it->second;
  }
};

std::optional<execution::ResidentQuantifierValue> quantifier_value(const types::ScalarValue& v);

// Lists longer than this inside a computed value are the host's.
constexpr std::uint64_t kComputedListCapacity = 4096;

// Where a computed value's variable reads from on each row: the unwound
// map, one of its keys, the unwound value of a bound list of values, or a
// value the statement writes.
struct ComputedSource {
  enum class Kind : std::uint8_t { Row, Key, Item, Value } kind = Kind::Value;
  std::string key;
  types::ScalarValue value;
};

// A value computed with operators from the unwound row (`r.id + 1`): each
// row's value is computed before the run, by the CPU evaluator that keeps
// the host's value semantics, and read as an input key no statement can
// spell. Slot i of the program reads sources[i].
struct ComputedValue {
  const Expression* expression = nullptr;
  std::string key;
  execution::ResidentQuantifierExpression program;
  std::uint16_t slot_count = 0;
  std::vector<ComputedSource> sources;
};

// A computed value's program over its sources, slot i read by `resolve`
// from sources[i]: the plain scalar it gives, or none when a source cannot
// be read or the computation fails or gives a list or a map (the host
// answers those itself).
template <typename Resolve>
std::optional<types::ScalarValue> computed_scalar(const execution::ResidentQuantifierExpression& program,
                                                  std::uint16_t slot_count, const std::vector<ComputedSource>& sources,
                                                  Resolve&& resolve, execution::ResidentQuantifierRow& row,
                                                  const types::CancellationToken& cancel) {
  row.assign(slot_count, std::nullopt);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    row[i] = resolve(sources[i]);
    if (!row[i]) return std::nullopt;
  }
  auto v = execution::resident_quantifier_evaluate(program, row, kComputedListCapacity, cancel);
  if (!v) return std::nullopt;
  auto scalar = execution::resident_merge_value_to_scalar(*v);
  if (!scalar) return std::nullopt;
  return std::move(*scalar);
}

// A step between the MATCH clauses, after the first `after` of them: a
// WITH renaming matched nodes (`WITH a AS x`), or a MATCH naming alone a
// node an earlier MATCH bound (`MATCH (a)`), which keeps every row.
struct Interlude {
  std::size_t after = 0;
  const op::Project* rename = nullptr;
  const op::Match* again = nullptr;
};

// Turns the plan into a request without its generation; none declines.
class Compiler {
 public:
  // `row_variable` names the unwound row of a list of maps, `item_variable`
  // the unwound value of a list of scalars (then the one input key).
  // `nested_variable` names the value of a second UNWIND of a list the row
  // holds, read as the input key `kNestedKey`; of a map value, each field
  // `i.f` is read as the input key `kFieldPrefix` + f.
  // `rows`: the unwound list of maps, whose keys a replacing SET of the
  // row (`x = r`) reads.
  Compiler(const ResidentInputs& in, const std::optional<std::string>& row_variable,
           const std::optional<std::string>& item_variable, const std::optional<std::string>& nested_variable = {},
           const execution::ResultValue* rows = nullptr)
      : in_(in), item_variable_(item_variable), rows_(rows) {
    if (row_variable) symbols_.emplace(*row_variable, Symbol{Symbol::Kind::Row, {}, {}});
    if (item_variable) symbols_.emplace(*item_variable, Symbol{Symbol::Kind::Key, *item_variable, {}});
    if (nested_variable) symbols_[*nested_variable] = Symbol{Symbol::Kind::Key, std::string(kNestedKey), {}, true};
    nested_ = nested_variable.has_value();
  }

  // No statement can spell a name beginning with a zero byte, so no key the
  // statement reads from the row is this one; it sorts before them all.
  static constexpr std::string_view kNestedKey{"\0unwound", 8};
  static constexpr std::string_view kFieldPrefix{"\0.", 2};
  static constexpr std::string_view kComputedPrefix{"\0=", 2};

  // The values computed per row, each under its input key.
  std::vector<ComputedValue> computed_;
  // Whether values computed from the unwound value of a list of values
  // may be taken: the list is bound, not written in the statement.
  bool computes_items_ = false;
  // The first `leading_` writes are CREATE patterns before the UNWIND;
  // `carried_` names what they bound that the WITHs so far keep in scope.
  std::size_t leading_ = 0;
  std::set<std::string, std::less<>> carried_;
  // Each WITH value through split(), as a program over the input keys.
  std::vector<execution::ResidentMergeKeyProgram> listed_programs_;

  // `withs`: the projections between the UNWIND and the clauses.
  // `writes`: the MERGE and CREATE clauses in written order.
  std::optional<ResidentMergeRequest> compile(const std::vector<const op::Project*>& withs,
                                              const std::vector<const op::Match*>& matches,
                                              const std::vector<bool>& scanning,
                                              const std::vector<Interlude>& interludes,
                                              const std::vector<const PhysicalOperator*>& writes,
                                              const op::Project* returned,
                                              const std::vector<const op::Delete*>& deletes) {
    for (const op::Project* w : withs)
      if (!project(*w)) return std::nullopt;
    // The row keys first: input slots index the sorted key list. Each
    // clause reads them by the names the WITHs between the MATCHes leave;
    // those WITHs are read again from the start when the clauses are built.
    const auto symbols_before = symbols_;
    std::size_t next = 0;
    const auto interludes_until = [&](std::size_t after, bool nodes_too) {
      for (; next < interludes.size() && interludes[next].after == after; ++next) {
        const Interlude& i = interludes[next];
        if (i.rename ? !rename(*i.rename, nodes_too) : nodes_too && !nodes_.contains(*i.again->pattern.start.variable))
          return false;
      }
      return true;
    };
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (!interludes_until(i, false)) return std::nullopt;
      collect_keys(matches[i]->pattern.start.properties);
      for (const auto& step : matches[i]->pattern.steps) {
        collect_keys(step.relationship.properties);
        collect_keys(step.node.properties);
      }
    }
    if (!interludes_until(matches.size(), false)) return std::nullopt;
    for (const PhysicalOperator* w : writes) {
      const auto* m = w->get<op::Merge>();
      const Pattern& pattern = m ? m->pattern : w->get<op::Create>()->pattern;
      collect_keys(pattern.start.properties);
      for (const auto& step : pattern.steps) {
        collect_keys(step.relationship.properties);
        collect_keys(step.node.properties);
      }
      if (!m) continue;
      for (const auto& item : m->on_create) collect_item_key(item);
      for (const auto& item : m->on_match) collect_item_key(item);
    }
    if (failed_) return std::nullopt;
    if (item_variable_ && computed_.empty()) q_.input_keys = {*item_variable_};
    else q_.input_keys.assign(keys_.begin(), keys_.end());
    symbols_ = symbols_before;
    next = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (!interludes_until(i, true) || !match_clause(*matches[i], scanning[i])) return std::nullopt;
    }
    if (!interludes_until(matches.size(), true) || next != interludes.size()) return std::nullopt;
    for (std::size_t w = 0; w < writes.size(); ++w) {
      const auto* m = writes[w]->get<op::Merge>();
      if (m ? !clause(*m, static_cast<std::uint16_t>(q_.commands.size()))
            : !create_clause(writes[w]->get<op::Create>()->pattern))
        return std::nullopt;
      if (w + 1 == leading_ && !carry_leading()) return std::nullopt;
    }
    // The host computes a WITH's values on every row, used or not: each one
    // through split() is read as a program, so the run can compute it on
    // every row too.
    for (const auto& [expression, scope] : listed_) {
      auto saved = std::move(symbols_);
      symbols_ = *scope;
      execution::ResidentMergeKeyProgram program;
      auto lowered = key_operand(*expression, program.reads, 0);
      symbols_ = std::move(saved);
      if (!lowered) return std::nullopt;
      program.expression = std::move(*lowered);
      if (!execution::resident_merge_validate_key_program(program)) return std::nullopt;
      listed_programs_.push_back(std::move(program));
    }
    if (returned && !outputs(*returned)) return std::nullopt;
    for (const op::Delete* d : deletes)
      if (!delete_clause(*d)) return std::nullopt;
    // A SET of a key, or of a label a clause matches by, would move a row's
    // match under later rows.
    std::set<std::uint16_t> keyed, labelled;
    for (const auto& k : q_.commands) {
      if (k.kind == CommandKind::CreateNode || k.kind == CommandKind::CreateRelationship) continue;
      for (const auto& key : k.keys) keyed.insert(key.property);
      labelled.insert(k.labels.begin(), k.labels.end());
    }
    // A map item may write a key back with the value its clause matched by
    // (a replacing one must): the request's check holds it to that.
    for (const auto& s : q_.property_sets)
      if (s.mode == ResidentRowBoundMergePropertyMode::Assign && keyed.contains(s.property)) return std::nullopt;
    // A label the item's own node was matched or created with is a SET that
    // changes nothing, so it moves no match. Another clause's label is met
    // as the host meets it where only later MERGE clauses match by it (a
    // node's, with keys or without, or a path's node), not the item's own
    // path: the host runs each clause over every row before the next, so
    // those clauses see the label on every node the item gave it, and no
    // earlier clause does. A label the catalog does not know yet is on no
    // stored node but those the item labels.
    for (const auto& s : q_.label_sets)
      for (std::uint16_t l : s.labels)
        if (labelled.contains(l) && !own_label(s.trigger, l) && !labels_later_merges(s.trigger, l)) return std::nullopt;
    q_.property_names = std::move(properties_.names);
    q_.property_ids = std::move(properties_.ids);
    q_.label_names = std::move(labels_.names);
    q_.label_ids = std::move(labels_.ids);
    q_.relationship_type_names = std::move(types_.names);
    q_.relationship_type_ids = std::move(types_.ids);
    q_.entity_slots = static_cast<std::uint16_t>(q_.commands.size());
    number_obligations();
    return std::move(q_);
  }

 private:
  const ResidentInputs& in_;
  const std::optional<std::string>& item_variable_;
  const execution::ResultValue* rows_ = nullptr;
  // What a name in scope before the clauses stands for: the unwound row of
  // maps, one of its keys (the unwound value is the one key of its rows),
  // or a value the statement writes.
  struct Symbol {
    enum class Kind : std::uint8_t { Row, Key, Value, Computed, Listed } kind;
    std::string key;
    types::ScalarValue value;
    bool fields = false;  // a Key whose value is a map read field by field
    // Computed: a value a WITH between the MATCH clauses gave from matched
    // nodes (`WITH m.id + 1 AS v`), read as a program wherever it is used.
    std::optional<execution::ResidentMergeKeyProgram> program = std::nullopt;
    // Listed: a value a WITH before the clauses computed through split()
    // (`WITH split(s, ',') AS parts`), read as a program of `expression`
    // over the names in scope at that WITH, wherever it is used.
    const Expression* expression = nullptr;
    std::shared_ptr<const std::map<std::string, Symbol, std::less<>>> scope = nullptr;
  };
  std::map<std::string, Symbol, std::less<>> symbols_;
  // Every Listed value the WITHs gave, with the names in scope there.
  std::vector<std::pair<const Expression*, std::shared_ptr<const std::map<std::string, Symbol, std::less<>>>>> listed_;
  ResidentMergeRequest q_;
  std::set<std::string> keys_;
  Names<types::PropertyId> properties_;
  Names<types::LabelId> labels_;
  Names<types::RelationshipTypeId> types_;
  std::map<std::string, std::uint16_t, std::less<>> nodes_;     // variable to the clause that binds it
  std::map<std::string, std::uint16_t, std::less<>> entities_;  // the same, relationships included
  std::map<std::string, std::uint16_t, std::less<>> paths_;     // a path's name to its clause
  std::set<std::string, std::less<>> bound_;
  bool failed_ = false;
  bool nested_ = false;    // a second UNWIND gives the rows
  bool creating_ = false;  // a clause of the current CREATE pattern is in
  // Computed values that read constants alone, each computed once.
  std::vector<std::pair<const Expression*, types::ScalarValue>> folded_;

  bool labels_later_merges(std::uint16_t trigger, std::uint16_t label) const {
    const auto kind = q_.commands[trigger].kind;
    if (kind != CommandKind::MergeNode && kind != CommandKind::PathNode) return false;
    // The item's clause: one node, or a whole path, whose rows the item
    // labels one by one.
    std::size_t first = trigger, last = trigger + 1;
    while (first > 0 && q_.commands[first].continues) --first;
    while (last < q_.commands.size() && q_.commands[last].continues) ++last;
    for (std::size_t c = first; c < q_.commands.size(); ++c) {
      const auto& k = q_.commands[c];
      if (c == trigger || k.kind == CommandKind::CreateNode || k.kind == CommandKind::CreateRelationship ||
          std::find(k.labels.begin(), k.labels.end(), label) == k.labels.end())
        continue;
      // Clauses before the item's ran over every row before it; its own
      // path's nodes would meet the label on later rows only.
      if (c < last || (k.kind != CommandKind::MergeNode && k.kind != CommandKind::PathNode)) return false;
    }
    return true;
  }

  bool own_label(std::uint16_t slot, std::uint16_t label) const {
    const auto& labels = q_.commands[slot].labels;
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }

  const Symbol* symbol(const Expression& e) const {
    const auto* v = e.get<expr::Variable>();
    const auto it = v ? symbols_.find(v->name) : symbols_.end();
    return it == symbols_.end() ? nullptr : &it->second;
  }

  // `r.k` of the unwound row, `i.f` of a map a second UNWIND gives, or a
  // name a WITH gave one of these.
  std::optional<std::string> row_key(const Expression& e) const {
    if (const Symbol* s = symbol(e); s && s->kind == Symbol::Kind::Key) return s->key;
    const auto* p = e.get<expr::Property>();
    const Symbol* base = p && p->base ? symbol(*p->base) : nullptr;
    if (base && base->kind == Symbol::Kind::Row) return p->key;
    if (base && base->kind == Symbol::Kind::Key && base->fields) return std::string(kFieldPrefix) + p->key;
    return std::nullopt;
  }

  // A WITH of names for the row, its keys and written values, in place of
  // the names in scope: one row out per row in.
  bool project(const op::Project& w) {
    if (w.extends_scope || w.projection.distinct || w.projection.items.empty()) return false;
    std::map<std::string, Symbol, std::less<>> next;
    std::set<std::string, std::less<>> carried;
    std::shared_ptr<const std::map<std::string, Symbol, std::less<>>> scope;
    for (const auto& item : w.projection.items) {
      const Expression& e = item.expression;
      // An entity a CREATE before the UNWIND made, kept under its name.
      if (const auto* v = e.get<expr::Variable>(); v && carried_.contains(v->name) && item.column_name() == v->name) {
        carried.insert(v->name);
        continue;
      }
      std::optional<Symbol> s;
      if (const Symbol* same = symbol(e)) {
        s = *same;
      } else if (auto key = row_key(e)) {
        s = Symbol{Symbol::Kind::Key, *key, {}};
        keys_.insert(*key);
      } else if (auto v = written_value(e)) {
        s = Symbol{Symbol::Kind::Value, {}, std::move(*v)};
      } else if (splits(e, 0)) {
        if (!scope) scope = std::make_shared<const std::map<std::string, Symbol, std::less<>>>(symbols_);
        collect_operand_keys(e, 0);
        s = Symbol{Symbol::Kind::Listed, {}, {}};
        s->expression = &e;
        s->scope = scope;
        listed_.emplace_back(&e, scope);
      }
      if (!s || carried.contains(item.column_name()) || !next.emplace(item.column_name(), std::move(*s)).second)
        return false;
    }
    symbols_ = std::move(next);
    carried_ = std::move(carried);
    return true;
  }

  // Whether `e` reads a value a WITH computed through split().
  bool reads_listed(const Expression& e, std::uint32_t depth) const {
    if (depth > 32) return false;
    if (const Symbol* s = symbol(e)) return s->kind == Symbol::Kind::Listed;
    if (const auto* f = e.get<expr::Function>())
      return std::any_of(f->arguments.begin(), f->arguments.end(),
                         [&](const Expression& a) { return reads_listed(a, depth + 1); });
    if (const auto* ix = e.get<expr::Index>()) return ix->expression && reads_listed(*ix->expression, depth + 1);
    if (const auto* b = e.get<expr::Binary>())
      return (b->left && reads_listed(*b->left, depth + 1)) || (b->right && reads_listed(*b->right, depth + 1));
    if (const auto* u = e.get<expr::Unary>()) return u->operand && reads_listed(*u->operand, depth + 1);
    return false;
  }

  // Whether `e` calls split(), so that its value may pass through a list.
  static bool splits(const Expression& e, std::uint32_t depth) {
    if (depth > 32) return false;
    if (const auto* f = e.get<expr::Function>()) {
      const BuiltinFunction builtin = f->builtin != BuiltinFunction::Unresolved ? f->builtin : resolve_builtin(f->name);
      if (builtin == BuiltinFunction::Split) return true;
      return std::any_of(f->arguments.begin(), f->arguments.end(),
                         [&](const Expression& a) { return splits(a, depth + 1); });
    }
    if (const auto* ix = e.get<expr::Index>()) return ix->expression && splits(*ix->expression, depth + 1);
    if (const auto* b = e.get<expr::Binary>())
      return (b->left && splits(*b->left, depth + 1)) || (b->right && splits(*b->right, depth + 1));
    if (const auto* u = e.get<expr::Unary>()) return u->operand && splits(*u->operand, depth + 1);
    return false;
  }

  // Once the CREATE patterns before the UNWIND are in: they ran on the
  // statement's one row, and a name no WITH kept is out of scope (a later
  // clause cannot meet it, and binding it afresh is the host's).
  bool carry_leading() {
    q_.once_clauses = static_cast<std::uint16_t>(q_.commands.size());
    for (auto it = nodes_.begin(); it != nodes_.end();)
      it = carried_.contains(it->first) ? std::next(it) : nodes_.erase(it);
    for (auto it = entities_.begin(); it != entities_.end();)
      it = carried_.contains(it->first) ? std::next(it) : entities_.erase(it);
    return true;
  }

  // A WITH between the MATCH clauses of matched nodes and of names in
  // scope before the clauses, each under a name of its own: one row out per
  // row in. A name it leaves out is out of scope, so a later clause may
  // bind it afresh. Without `nodes` (the row keys are collected before any
  // clause binds a node) only the names in scope before the clauses move.
  bool rename(const op::Project& w, bool nodes_too) {
    if (w.extends_scope || w.projection.distinct || w.projection.items.empty()) return false;
    std::map<std::string, std::uint16_t, std::less<>> nodes;
    std::map<std::string, Symbol, std::less<>> symbols;
    for (const auto& item : w.projection.items) {
      const auto* v = item.expression.get<expr::Variable>();
      const std::string name = item.column_name();
      if (!v) {
        // A value computed from the matched nodes: one value per row, as
        // the host's WITH gives it. The row's keys it reads are collected
        // before any clause binds a node; the program is made after.
        if (!nodes_too) {
          collect_operand_keys(item.expression, 0);
          continue;
        }
        auto program = key_program(item.expression);
        if (!program ||
            !symbols.emplace(name, Symbol{Symbol::Kind::Computed, {}, {}, false, std::move(program)}).second)
          return false;
        continue;
      }
      if (const Symbol* s = symbol(item.expression)) {
        if (!symbols.emplace(name, *s).second) return false;
      } else if (const auto it = nodes_.find(v->name); it != nodes_.end()) {
        if (!nodes.emplace(name, it->second).second) return false;
      } else if (nodes_too) {
        return false;
      }
    }
    for (const auto& [name, slot] : nodes)
      if (symbols.contains(name)) return false;
    symbols_ = std::move(symbols);
    if (!nodes_too) return true;
    // Only MATCH clauses came before: every entity is one of their nodes.
    nodes_ = nodes;
    entities_ = nodes;
    bound_.clear();
    for (const auto& [name, slot] : nodes) bound_.insert(name);
    return true;
  }

  // A literal or a parameter bound to a plain scalar.
  std::optional<types::ScalarValue> written_value(const Expression& e) const {
    if (const auto* literal = e.get<expr::Literal>()) return plain_literal_scalar(literal->value);
    if (e.get<expr::Parameter>()) {
      const types::ScalarValue* v = bound_parameter_scalar(e, *in_.parameters);
      if (!v || static_cast<std::uint8_t>(v->kind()) > static_cast<std::uint8_t>(types::ValueKind::String))
        return std::nullopt;
      return *v;
    }
    return std::nullopt;
  }
  void collect_keys(const std::vector<MapEntry>& entries) {
    for (const auto& e : entries) collect_value(e.value);
  }
  void collect_value(const Expression& e) {
    if (auto key = row_key(e)) keys_.insert(*key);
    else collect_computed(e);
  }

  // An operator over the names in scope, literals and parameters, lowered
  // to the program form: computed once when it reads constants alone, else
  // per row of a list of maps (a list of values, whose one key is the
  // value itself, and a second UNWIND are the host's). Anything that fails
  // to lower or to compute is left unregistered, so the statement is the
  // host's, which reports its own error.
  void collect_computed(const Expression& e) {
    if (!e.get<expr::Binary>() && !e.get<expr::Unary>()) {
      if (e.get<expr::Function>()) collect_operand_keys(e, 0);
      return;
    }
    for (const auto& c : computed_)
      if (c.expression == &e) return;
    for (const auto& f : folded_)
      if (f.first == &e) return;
    std::vector<std::string> variables;
    std::vector<ComputedSource> sources;
    bool per_row = false;
    for (const auto& name : expression_variables(e)) {
      const auto it = symbols_.find(name);
      if (it == symbols_.end()) {
        // An entity's property is not computed here: a program reads it on
        // each row, and the row's keys beside it are input keys.
        collect_operand_keys(e, 0);
        return;
      }
      const Symbol& symbol = it->second;
      // A value through split() is read as a program where it is used.
      if (symbol.kind == Symbol::Kind::Listed) return;
      ComputedSource source;
      if (symbol.kind == Symbol::Kind::Row) {
        source.kind = ComputedSource::Kind::Row;
      } else if (symbol.kind == Symbol::Kind::Key) {
        if (symbol.fields || symbol.key.starts_with('\0')) return;
        // The unwound value itself: only a bound list's, whose check reads
        // no list of its own.
        if (item_variable_ && (!computes_items_ || symbol.key != *item_variable_)) return;
        source.kind = item_variable_ ? ComputedSource::Kind::Item : ComputedSource::Kind::Key;
        source.key = symbol.key;
      } else {
        source.value = symbol.value;
      }
      per_row = per_row || source.kind != ComputedSource::Kind::Value;
      variables.push_back(name);
      sources.push_back(std::move(source));
    }
    auto lowered = lower_slot_expression(e, variables, *in_.parameters);
    if (!lowered || lowered->slot_count < sources.size()) return;
    if (!per_row) {
      execution::ResidentQuantifierRow row;
      auto scalar = computed_scalar(
          lowered->expression, lowered->slot_count, sources,
          [](const ComputedSource& source) { return quantifier_value(source.value); }, row,
          in_.execution->cancellation);
      if (!scalar) return;
      folded_.emplace_back(&e, std::move(*scalar));
      return;
    }
    if ((!rows_ && !computes_items_) || nested_ || computed_.size() >= 1024) return;
    ComputedValue c;
    c.expression = &e;
    c.key = std::string(kComputedPrefix) + std::to_string(computed_.size());
    c.program = std::move(lowered->expression);
    c.slot_count = lowered->slot_count;
    c.sources = std::move(sources);
    keys_.insert(c.key);
    computed_.push_back(std::move(c));
  }

  // The row's keys an operand of a program reads (`r.n` in `p.id * r.n`).
  void collect_operand_keys(const Expression& e, std::uint32_t depth) {
    if (depth > 32) return;
    if (auto key = row_key(e)) {
      keys_.insert(*key);
    } else if (const auto* u = e.get<expr::Unary>()) {
      if (u->operand) collect_operand_keys(*u->operand, depth + 1);
    } else if (const auto* b = e.get<expr::Binary>()) {
      if (b->left) collect_operand_keys(*b->left, depth + 1);
      if (b->right) collect_operand_keys(*b->right, depth + 1);
    } else if (const auto* f = e.get<expr::Function>()) {
      for (const auto& argument : f->arguments) collect_operand_keys(argument, depth + 1);
    } else if (const auto* ix = e.get<expr::Index>()) {
      if (ix->expression) collect_operand_keys(*ix->expression, depth + 1);
    } else if (const Symbol* s = symbol(e); s && s->kind == Symbol::Kind::Listed) {
      const Expression& listed = *s->expression;
      auto saved = std::exchange(symbols_, *s->scope);
      collect_operand_keys(listed, depth + 1);
      symbols_ = std::move(saved);
    }
  }

  void collect_item_key(const SetItem& item) {
    if (const auto* p = std::get_if<set_item::Property>(&item)) {
      collect_value(p->value);
    } else if (const auto* m = std::get_if<set_item::MergeMap>(&item)) {
      if (const auto* map = m->value.get<expr::Map>()) collect_keys(map->entries);
      if (auto names = row_map_keys(m->value)) keys_.insert(names->begin(), names->end());
    } else if (const auto* r = std::get_if<set_item::ReplaceMap>(&item)) {
      if (const auto* map = r->value.get<expr::Map>()) collect_keys(map->entries);
      if (auto names = row_map_keys(r->value)) keys_.insert(names->begin(), names->end());
    }
  }

  // Every key a map of the unwound rows holds, when `e` is the row itself
  // (`x = r`): a replacing SET writes each row's own entries.
  std::optional<std::set<std::string>> row_map_keys(const Expression& e) const {
    const Symbol* s = symbol(e);
    const auto* list = rows_ ? rows_->as_list() : nullptr;
    if (!s || s->kind != Symbol::Kind::Row || !list) return std::nullopt;
    std::set<std::string> out;
    for (const auto& element : *list) {
      const auto* map = element.as_map();
      if (!map) return std::nullopt;
      for (const auto& [key, value] : *map) out.insert(key);
    }
    return out;
  }

  // A plain value: a literal, a parameter bound to a plain scalar, a key
  // of the unwound row (the unwound value included), or a name a WITH gave
  // one of these.
  std::optional<ResidentRowCreateValueInput> value(const Expression& e) const {
    for (const auto& [folded, v] : folded_)
      if (folded == &e) return ResidentRowCreateValueInput::of_literal(v);
    for (const auto& c : computed_) {
      if (c.expression != &e) continue;
      const auto it = std::find(q_.input_keys.begin(), q_.input_keys.end(), c.key);
      if (it == q_.input_keys.end()) return std::nullopt;
      return ResidentRowCreateValueInput::of_input(static_cast<std::uint16_t>(it - q_.input_keys.begin()));
    }
    if (auto key = row_key(e)) {
      const auto it = std::find(q_.input_keys.begin(), q_.input_keys.end(), *key);
      if (it == q_.input_keys.end()) return std::nullopt;
      return ResidentRowCreateValueInput::of_input(static_cast<std::uint16_t>(it - q_.input_keys.begin()));
    }
    if (const Symbol* s = symbol(e)) {
      if (s->kind != Symbol::Kind::Value) return std::nullopt;
      return ResidentRowCreateValueInput::of_literal(s->value);
    }
    auto v = written_value(e);
    if (!v) return std::nullopt;
    return ResidentRowCreateValueInput::of_literal(std::move(*v));
  }

  // `m.q` of an entity a clause bound so far (the current one included).
  std::optional<execution::ResidentMergeEntitySource> entity_source(const Expression& e) {
    const auto* p = e.get<expr::Property>();
    const auto* v = p && p->base ? p->base->get<expr::Variable>() : nullptr;
    const auto it = v ? entities_.find(v->name) : entities_.end();
    if (it == entities_.end()) return std::nullopt;
    return execution::ResidentMergeEntitySource{it->second, properties_.slot(p->key, in_.names->property_id(p->key))};
  }

  bool fresh(const std::optional<std::string>& variable) {
    return !variable || (!bound_.contains(*variable) && !symbols_.contains(*variable));
  }

  // A node MATCH or MERGE of labels and integer or string keys (or none
  // of either), binding a fresh variable (or none).
  std::optional<ResidentRowBoundRelationshipCommand> node_command(const NodePattern& node, CommandKind kind,
                                                                  std::uint16_t c) {
    if (!fresh(node.variable)) return std::nullopt;
    ResidentRowBoundRelationshipCommand k;
    k.kind = kind;
    k.slot = c;
    for (const auto& label : node.labels) {
      const std::uint16_t s = labels_.slot(label, in_.names->label_id(label));
      // A label written twice keeps the host's own handling.
      if (std::find(k.labels.begin(), k.labels.end(), s) != k.labels.end()) return std::nullopt;
      k.labels.push_back(s);
    }
    if (!keys(node.properties, k)) return std::nullopt;
    // A MATCH's keys make nothing, so their order is the lookup's alone:
    // keys an index over one of the node's labels answers first, each
    // group by name, so that however a statement orders them (or its
    // WHERE's conjuncts) the route looks the node up by the same key.
    if (kind == CommandKind::NodeMatch) {
      const auto indexed = [&](const ResidentRowCreateProperty& key) {
        const auto property = in_.names->property_id(properties_.names[key.property]);
        if (!in_.index_catalog || !property) return false;
        return std::any_of(node.labels.begin(), node.labels.end(), [&](const std::string& label) {
          const auto id = in_.names->label_id(label);
          if (!id) return false;
          const auto index = graph::OneKeyIndex::find(*in_.index_catalog, *id, *property);
          return index && index->state() == graph::OneKeyProbe::Answered;
        });
      };
      std::vector<std::pair<bool, ResidentRowCreateProperty>> ordered;
      for (auto& key : k.keys) ordered.emplace_back(!indexed(key), std::move(key));
      std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) {
        return std::tie(a.first, properties_.names[a.second.property]) <
               std::tie(b.first, properties_.names[b.second.property]);
      });
      k.keys.clear();
      for (auto& [unindexed, key] : ordered) k.keys.push_back(std::move(key));
    }
    if (node.variable) {
      nodes_.emplace(*node.variable, c);
      entities_.emplace(*node.variable, c);
    }
    return k;
  }

  // `m.q` of a node a MATCH clause bound: no clause writes its properties
  // (items write their own clause's entities, plain SETs come after every
  // clause), so a node MERGE's key may read it.
  std::optional<execution::ResidentMergeEntitySource> matched_source(const Expression& e) {
    const auto* p = e.get<expr::Property>();
    const auto* v = p && p->base ? p->base->get<expr::Variable>() : nullptr;
    const auto it = v ? entities_.find(v->name) : entities_.end();
    if (it == entities_.end() || it->second >= q_.commands.size() ||
        q_.commands[it->second].kind != CommandKind::NodeMatch)
      return std::nullopt;
    return entity_source(e);
  }

  // Operand `e` of a computed key, appending what it reads to `reads`: a
  // property of a node a MATCH clause bound, a plain value (a literal, a
  // parameter, a key of the row), or arithmetic over those.
  // With `any_entity`, a property of any entity bound so far (an item's
  // value, which reads what the entity was matched or created with).
  std::optional<execution::ResidentQuantifierExpression> key_operand(
      const Expression& e, std::vector<execution::ResidentMergeKeyRead>& reads, std::uint32_t depth,
      bool any_entity = false) {
    using QE = execution::ResidentQuantifierExpression;
    using B = execution::ResidentQuantifierBinary;
    constexpr std::uint32_t kMostDepth = 32;
    if (depth > kMostDepth) return std::nullopt;
    const auto slot_of = [&](execution::ResidentMergeKeyRead read) {
      auto at = std::find(reads.begin(), reads.end(), read);
      if (at == reads.end()) at = reads.insert(reads.end(), std::move(read));
      return QE::of_slot(static_cast<execution::ResidentQuantifierSlot>(at - reads.begin()));
    };
    if (const Symbol* s = symbol(e); s && s->kind == Symbol::Kind::Listed) {
      // The WITH's expression over the names in scope there.
      const Expression& listed = *s->expression;
      auto saved = std::exchange(symbols_, *s->scope);
      auto inlined = key_operand(listed, reads, depth + 1, any_entity);
      symbols_ = std::move(saved);
      return inlined;
    }
    if (const auto* ix = e.get<expr::Index>()) {
      // Item i of a list is head() after i tail()s, null past the end as
      // the host's index gives it. A negative index is null on the host
      // (it counts from no end), which no MERGE key may be.
      constexpr std::int64_t kMostIndex = 24;
      const auto index = ix->index ? written_value(*ix->index) : std::nullopt;
      if (!ix->expression || !index || index->kind() != types::ValueKind::Integer || index->as_integer() < 0 ||
          index->as_integer() > kMostIndex)
        return std::nullopt;
      auto out = key_operand(*ix->expression, reads, depth + 1, any_entity);
      if (!out) return std::nullopt;
      const auto step = [&](execution::ResidentQuantifierFunction function) {
        QE call;
        call.kind = QE::Kind::Function;
        call.function = function;
        call.children.push_back(std::move(*out));
        out = std::move(call);
      };
      for (std::int64_t i = 0; i < index->as_integer(); ++i) step(execution::ResidentQuantifierFunction::Tail);
      step(execution::ResidentQuantifierFunction::Head);
      return out;
    }
    if (const Symbol* s = symbol(e); s && s->kind == Symbol::Kind::Computed) {
      // The WITH's program in place of its name, its reads among ours.
      std::vector<execution::ResidentQuantifierSlot> slots;
      for (const auto& read : s->program->reads) slots.push_back(slot_of(read).slot);
      auto inlined = s->program->expression;
      if (!renumber(inlined, slots, depth)) return std::nullopt;
      return inlined;
    }
    if (auto source = any_entity ? entity_source(e) : matched_source(e))
      return slot_of(execution::ResidentMergeKeyRead{*source, 0});
    if (auto v = value(e)) {
      if (v->kind == ResidentRowCreateValueInput::Kind::Input)
        return slot_of(execution::ResidentMergeKeyRead{std::nullopt, v->input});
      if (v->kind != ResidentRowCreateValueInput::Kind::Literal) return std::nullopt;
      auto literal = quantifier_value(v->literal);
      if (!literal) return std::nullopt;
      return QE::of_literal(std::move(*literal));
    }
    if (const auto* u = e.get<expr::Unary>()) {
      if (u->operation == UnaryOperator::Not || !u->operand) return std::nullopt;
      auto operand = key_operand(*u->operand, reads, depth + 1, any_entity);
      if (!operand) return std::nullopt;
      QE out;
      out.kind = QE::Kind::Unary;
      out.unary = u->operation == UnaryOperator::Negative ? execution::ResidentQuantifierUnary::Negative
                                                          : execution::ResidentQuantifierUnary::Positive;
      out.children.push_back(std::move(*operand));
      return out;
    }
    if (const auto* f = e.get<expr::Function>()) {
      const BuiltinFunction builtin = f->builtin != BuiltinFunction::Unresolved ? f->builtin : resolve_builtin(f->name);
      const bool split = builtin == BuiltinFunction::Split;
      if ((builtin != BuiltinFunction::ToString && !split) || f->distinct || f->arguments.size() != (split ? 2 : 1))
        return std::nullopt;
      QE out;
      out.kind = QE::Kind::Function;
      out.function =
          split ? execution::ResidentQuantifierFunction::Split : execution::ResidentQuantifierFunction::ToString;
      for (const auto& argument : f->arguments) {
        auto operand = key_operand(argument, reads, depth + 1, any_entity);
        if (!operand) return std::nullopt;
        out.children.push_back(std::move(*operand));
      }
      return out;
    }
    const auto* b = e.get<expr::Binary>();
    if (!b || !b->left || !b->right) return std::nullopt;
    B op;
    switch (b->operation) {
      case BinaryOperator::Add: op = B::Add; break;
      case BinaryOperator::Subtract: op = B::Subtract; break;
      case BinaryOperator::Multiply: op = B::Multiply; break;
      case BinaryOperator::Divide: op = B::Divide; break;
      case BinaryOperator::Modulo: op = B::Modulo; break;
      default: return std::nullopt;
    }
    auto left = key_operand(*b->left, reads, depth + 1, any_entity);
    if (!left) return std::nullopt;
    auto right = key_operand(*b->right, reads, depth + 1, any_entity);
    if (!right) return std::nullopt;
    return QE::of_binary(std::move(*left), op, std::move(*right));
  }

  // `e` with each slot s read as slots[s]; false past the bounded depth.
  static bool renumber(execution::ResidentQuantifierExpression& e,
                       const std::vector<execution::ResidentQuantifierSlot>& slots, std::uint32_t depth) {
    if (depth > 32) return false;
    if (e.kind == execution::ResidentQuantifierExpression::Kind::Slot) {
      if (e.slot >= slots.size()) return false;
      e.slot = slots[e.slot];
    }
    for (auto& child : e.children)
      if (!renumber(child, slots, depth + 1)) return false;
    return true;
  }

  // A key computed on each row from a node a MATCH bound (`p.id + 1`, or
  // a relationship's `p.w`): a program, admitted as the request checks it.
  std::optional<execution::ResidentMergeKeyProgram> key_program(const Expression& e, bool any_entity = false) {
    execution::ResidentMergeKeyProgram program;
    auto expression = key_operand(e, program.reads, 0, any_entity);
    if (!expression) return std::nullopt;
    program.expression = std::move(*expression);
    const bool reads_node =
        std::any_of(program.reads.begin(), program.reads.end(), [](const auto& r) { return r.entity.has_value(); });
    // A value of the row alone is computed before the run (`r.id + 1`), but
    // for an item of a split text, which passes through a list.
    if ((!reads_node && !splits(e, 0) && !reads_listed(e, 0)) ||
        !execution::resident_merge_validate_key_program(program))
      return std::nullopt;
    return program;
  }

  // The key properties a clause matches by, in written order.
  bool keys(const std::vector<MapEntry>& entries, ResidentRowBoundRelationshipCommand& k) {
    std::vector<std::optional<execution::ResidentMergeEntitySource>> read;
    std::vector<std::optional<execution::ResidentMergeKeyProgram>> programs;
    SlotMarks keyed(k.keys);
    for (const auto& entry : entries) {
      auto v = value(entry.value);
      bool computed = false;
      if (!v && k.kind == CommandKind::MergeNode) {
        if (auto source = matched_source(entry.value)) {
          read.resize(k.keys.size());
          read.push_back(std::move(source));
          v = ResidentRowCreateValueInput::of_literal(types::ScalarValue::null());
          computed = true;
        }
      }
      if (!v && (k.kind == CommandKind::MergeNode || k.kind == CommandKind::PathNode ||
                 k.kind == CommandKind::MergeRelationship)) {
        if (auto program = key_program(entry.value)) {
          programs.resize(k.keys.size());
          programs.push_back(std::move(program));
          v = ResidentRowCreateValueInput::of_literal(types::ScalarValue::null());
          computed = true;
        }
      }
      // A null key is the host's: a MERGE fails on it, a MATCH finds
      // nothing (a row's null is met on the run).
      if (!v || (!computed && v->kind == ResidentRowCreateValueInput::Kind::Literal && v->literal.is_null()))
        return false;
      const std::uint16_t s = properties_.slot(entry.key, in_.names->property_id(entry.key));
      if (keyed.again(s)) return false;
      k.keys.push_back(ResidentRowCreateProperty{std::move(*v), s});
    }
    if (!read.empty()) {
      read.resize(k.keys.size());
      k.key_entities = std::move(read);
    }
    if (!programs.empty()) {
      programs.resize(k.keys.size());
      k.key_programs = std::move(programs);
    }
    return true;
  }

  // A node pattern naming, and only naming, a node an earlier clause bound:
  // the clause's slot.
  std::optional<std::uint16_t> bound_endpoint(const NodePattern& n) const {
    if (!n.variable || !n.labels.empty() || !n.properties.empty() || n.property_predicate_present) return std::nullopt;
    auto it = nodes_.find(*n.variable);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }

  // The relationship of one step of a MERGE pattern from node slot `left`
  // to `right`, binding slot c. The host walks from the step's left node
  // in the written direction (both ways when it has none) and creates the
  // relationship as written, left to right when undirected.
  std::optional<ResidentRowBoundRelationshipCommand> relationship_command(const RelationshipPattern& rel,
                                                                          std::uint16_t left, std::uint16_t right,
                                                                          std::uint16_t c) {
    if (rel.variable_length || rel.types.size() != 1 || !fresh(rel.variable)) return std::nullopt;
    ResidentRowBoundRelationshipCommand k;
    k.slot = c;
    k.kind = CommandKind::MergeRelationship;
    k.start = left;
    k.end = right;
    if (rel.direction == Direction::Incoming) {
      std::swap(k.start, k.end);
      k.walk = Walk::Incoming;
    } else if (rel.direction == Direction::Undirected) {
      k.walk = Walk::Undirected;
    }
    // The host interns the type, then the keys in written order.
    k.relationship_type = types_.slot(rel.types.front(), in_.names->relationship_type_id(rel.types.front()));
    if (!keys(rel.properties, k)) return std::nullopt;
    return k;
  }

  static constexpr std::size_t kMaxPathRelationships = 256;

  // A MATCH of one node, or of relationship steps from a node bound before
  // or matched here (`MATCH (a:P {id: 1})-[:T|U]->(b)-[:V]-(c)`): a
  // NodeMatch clause for a start it binds, then the steps as a path that
  // only matches, each node the path binds itself right before the
  // relationship ending at it. The host runs the MATCH over every row
  // before the next clause, a row's paths in path order (the nodes'
  // identities left to right, then the relationships'), which the
  // NodeMatch's order and the path's walk give.
  bool match_clause(const op::Match& m, bool scanning) {
    const Pattern& p = m.pattern;
    if (!p.start.variable || p.steps.size() > kMaxPathRelationships) return false;
    auto left = p.steps.empty() ? std::nullopt : bound_endpoint(p.start);
    if (!left) {
      const auto c = static_cast<std::uint16_t>(q_.commands.size());
      auto k = node_command(p.start, CommandKind::NodeMatch, c);
      if (!k) return false;
      k->scans_labelled = scanning;
      bound_.insert(*p.start.variable);
      q_.commands.push_back(std::move(*k));
      left = c;
    }
    if (p.steps.empty()) return true;
    if (p.mode != PathMode::DifferentRelationships || 2 * p.steps.size() > 65535 - q_.commands.size()) return false;
    // Every name the steps bind, once: a node of the path's own met again
    // would be both bound and tested.
    std::set<std::string, std::less<>> own;
    bool begun = false;  // the path has a clause
    for (const PatternStep& step : p.steps) {
      const RelationshipPattern& rel = step.relationship;
      if (rel.variable_length || rel.min_hops || rel.max_hops || !fresh(rel.variable) ||
          (step.node.variable && own.contains(*step.node.variable)))
        return false;
      auto right = bound_endpoint(step.node);
      if (!right) {
        if (step.node.variable && !own.insert(*step.node.variable).second) return false;
        const auto c = static_cast<std::uint16_t>(q_.commands.size());
        auto node = node_command(step.node, CommandKind::PathNode, c);
        if (!node) return false;
        node->matches_only = true;
        node->continues = begun;
        if (step.node.variable) bound_.insert(*step.node.variable);
        q_.commands.push_back(std::move(*node));
        right = c;
        begun = true;
      }
      ResidentRowBoundRelationshipCommand k;
      k.slot = static_cast<std::uint16_t>(q_.commands.size());
      k.kind = CommandKind::MergeRelationship;
      k.matches_only = true;
      k.continues = begun;
      k.start = *left;
      k.end = *right;
      if (rel.direction == Direction::Incoming) {
        std::swap(k.start, k.end);
        k.walk = Walk::Incoming;
      } else if (rel.direction == Direction::Undirected) {
        k.walk = Walk::Undirected;
      }
      for (const auto& name : rel.types) {
        const std::uint16_t t = types_.slot(name, in_.names->relationship_type_id(name));
        // A type written twice keeps the host's own handling.
        if (std::find(k.relationship_types.begin(), k.relationship_types.end(), t) != k.relationship_types.end())
          return false;
        k.relationship_types.push_back(t);
      }
      if (rel.types.empty()) {
        // A step without a type takes every stored relationship: each is of
        // a type the catalog holds, since the step runs before any write.
        const auto known = in_.names->relationship_types();
        if (known.empty()) return false;
        for (const auto& [id, name] : known) k.relationship_types.push_back(types_.slot(std::string(name), id));
      }
      std::sort(k.relationship_types.begin(), k.relationship_types.end());
      k.relationship_type = k.relationship_types.front();
      if (!keys(rel.properties, k)) return false;
      if (rel.variable) {
        if (!own.insert(*rel.variable).second) return false;
        bound_.insert(*rel.variable);
        entities_.emplace(*rel.variable, k.slot);
      }
      q_.commands.push_back(std::move(k));
      begun = true;
      left = right;
    }
    return true;
  }

  // Whether a relationship pattern binds a node of its own (one no earlier
  // clause bound), its first one included: then it is matched and created
  // as a path, whatever its length.
  bool binds_own_node(const Pattern& pattern) const {
    return !pattern.steps.empty() && (!bound_endpoint(pattern.start) ||
                                      std::any_of(pattern.steps.begin(), pattern.steps.end(),
                                                  [&](const PatternStep& step) { return !bound_endpoint(step.node); }));
  }

  // `MERGE [p =] (a)-[:T]->(x:L {k: v})-[:U]->(c)`: one clause per
  // relationship, and one per node the path binds itself right before the
  // relationship ending at it, each after the first continuing the path; a
  // path name is returned from the first. A first node the path binds
  // itself (`MERGE (b:L {k: v})-[:T]->(a)`) opens the path, as the node the
  // host's walk starts from.
  bool path_clause(const op::Merge& m, std::uint16_t c) {
    const Pattern& pattern = m.pattern;
    if (!fresh(pattern.variable) || pattern.mode != PathMode::DifferentRelationships) return false;
    // The executor's walk recurses once per relationship: a path longer
    // than this is the host's, whose walk guards its stack.
    if (pattern.steps.size() > kMaxPathRelationships || 2 * pattern.steps.size() > 65535 - std::size_t{c}) return false;
    // Every name the pattern binds once: a node of its own met again would
    // be a node both bound and tested.
    std::set<std::string, std::less<>> own;
    if (pattern.variable) own.insert(*pattern.variable);
    auto slot = c;
    const auto push = [&](ResidentRowBoundRelationshipCommand k) {
      k.continues = slot > c;
      q_.commands.push_back(std::move(k));
      return slot++;
    };
    auto left = bound_endpoint(pattern.start);
    if (!left) {
      if (pattern.start.variable && !own.insert(*pattern.start.variable).second) return false;
      auto node = node_command(pattern.start, CommandKind::PathNode, slot);
      if (!node) return false;
      left = push(std::move(*node));
      if (pattern.start.variable) bound_.insert(*pattern.start.variable);
    }
    for (const auto& step : pattern.steps) {
      if (step.node.variable && own.contains(*step.node.variable)) return false;
      auto right = bound_endpoint(step.node);
      if (!right) {
        if (step.node.variable && !own.insert(*step.node.variable).second) return false;
        auto node = node_command(step.node, CommandKind::PathNode, slot);
        if (!node) return false;
        right = push(std::move(*node));
      }
      if (step.node.variable) bound_.insert(*step.node.variable);
      auto k = relationship_command(step.relationship, *left, *right, slot);
      if (!k) return false;
      if (const auto& variable = step.relationship.variable) {
        if (!own.insert(*variable).second) return false;
        bound_.insert(*variable);
        entities_.emplace(*variable, slot);
      }
      push(std::move(*k));
      left = right;
    }
    if (pattern.variable) {
      bound_.insert(*pattern.variable);
      paths_.emplace(*pattern.variable, c);
    }
    return true;
  }

  bool clause(const op::Merge& m, std::uint16_t c) {
    const Pattern& pattern = m.pattern;
    if (!(pattern.selector == PathSelector{})) return false;
    // The variables the clause's items may write, with the slots that bind
    // them: its own, or each relationship's of a path.
    std::vector<std::pair<std::string, std::uint16_t>> targets;
    const bool path = pattern.steps.size() > 1 || binds_own_node(pattern);
    if (path) {
      if (!path_clause(m, c)) return false;
      // The path's relationships and its own nodes.
      for (std::size_t at = c; at < q_.commands.size(); ++at)
        for (const auto& [name, slot] : entities_)
          if (slot == at) targets.emplace_back(name, slot);
    }
    // A path is named as one fresh name: a relationship clause's, or a node
    // clause's path of its one node.
    if (!path && pattern.variable &&
        (!fresh(pattern.variable) ||
         pattern.variable ==
             (pattern.steps.empty() ? pattern.start.variable : pattern.steps.front().relationship.variable)))
      return false;
    ResidentRowBoundRelationshipCommand k;
    k.slot = c;
    std::optional<std::string> variable;
    if (path) {
    } else if (pattern.steps.empty()) {
      auto node = node_command(pattern.start, CommandKind::MergeNode, c);
      if (!node) return false;
      k = std::move(*node);
      variable = pattern.start.variable;
    } else {
      const auto left = bound_endpoint(pattern.start), right = bound_endpoint(pattern.steps.front().node);
      if (!left || !right) return false;
      auto rel = relationship_command(pattern.steps.front().relationship, *left, *right, c);
      if (!rel) return false;
      k = std::move(*rel);
      variable = pattern.steps.front().relationship.variable;
    }
    if (variable) {
      bound_.insert(*variable);
      entities_.emplace(*variable, c);
      targets.emplace_back(*variable, c);
    }
    if (!path && pattern.variable) {
      bound_.insert(*pattern.variable);
      paths_.emplace(*pattern.variable, c);
    }
    const bool node = !path && k.kind == CommandKind::MergeNode;
    // A node a label item may write: the clause's own, or a path's own.
    const auto labelled_target = [&](const std::string& name) -> std::optional<std::uint16_t> {
      if (node && variable && name == *variable) return c;
      if (!path) return std::nullopt;
      for (const auto& [v, slot] : targets)
        if (v == name && q_.commands[slot].kind == CommandKind::PathNode) return slot;
      return std::nullopt;
    };
    const auto target = [&](const std::string& name) -> std::optional<std::uint16_t> {
      for (const auto& [v, slot] : targets)
        if (v == name) return slot;
      return std::nullopt;
    };
    const auto items = [&](const std::vector<SetItem>& list, ResidentRowBoundMergeBranch branch) {
      if (list.size() > 65535) return false;
      for (std::size_t n = 0; n < list.size(); ++n) {
        const auto item = static_cast<std::uint16_t>(n);
        std::uint16_t trigger = c;
        const auto property_set = [&](const std::string& name, ResidentRowCreateValueInput v,
                                      ResidentRowBoundMergePropertyMode mode) {
          ResidentRowBoundMergePropertySet s;
          s.source = std::move(v);
          s.trigger = trigger;
          s.property = properties_.slot(name, in_.names->property_id(name));
          s.branch = branch;
          s.mode = mode;
          s.item = item;
          q_.property_sets.push_back(std::move(s));
        };
        // A map item's entries, one set each in name order: a written map's
        // (the host's map is sorted by key, the last of equal keys kept, and
        // it writes its entries in that order), or the unwound row's own, one
        // per key any row's map holds. An entity's properties are the host's.
        const auto map_entries = [&](const Expression& given, ResidentRowBoundMergePropertyMode mode) {
          if (const auto* map = given.get<expr::Map>()) {
            std::vector<const MapEntry*> entries;
            for (const auto& e : map->entries) entries.push_back(&e);
            std::stable_sort(entries.begin(), entries.end(),
                             [](const MapEntry* a, const MapEntry* b) { return a->key < b->key; });
            for (std::size_t e = 0; e < entries.size(); ++e) {
              if (e + 1 < entries.size() && entries[e + 1]->key == entries[e]->key) continue;
              if (auto source = entity_source(entries[e]->value)) {
                property_set(entries[e]->key, ResidentRowCreateValueInput::of_literal(types::ScalarValue::null()),
                             mode);
                q_.property_sets.back().entity = source;
                continue;
              }
              if (auto v = value(entries[e]->value)) {
                property_set(entries[e]->key, std::move(*v), mode);
                continue;
              }
              // A replacing map's computed entry would read what the item removes.
              auto program = mode == ResidentRowBoundMergePropertyMode::Replace ? std::nullopt
                                                                                : key_program(entries[e]->value, true);
              if (!program) return false;
              property_set(entries[e]->key, ResidentRowCreateValueInput::of_literal(types::ScalarValue::null()), mode);
              q_.property_sets.back().program = std::move(program);
            }
            return true;
          }
          const auto names = row_map_keys(given);
          if (!names) return false;
          for (const auto& name : *names) {
            const auto it = std::find(q_.input_keys.begin(), q_.input_keys.end(), name);
            if (it == q_.input_keys.end()) return false;
            property_set(name,
                         ResidentRowCreateValueInput::of_input(static_cast<std::uint16_t>(it - q_.input_keys.begin())),
                         mode);
            q_.property_sets.back().row_entry = true;
          }
          return true;
        };
        // `x = m`, `x += m` of an entity a MATCH bound: its whole map, as
        // the statement's graph holds it when the item is written, onto the
        // clause's own entity (not a path's: the run holds a single
        // clause's rows to it). None: the value is no entity.
        const auto entity_map = [&](const std::string& variable, const Expression& given,
                                    ResidentRowBoundMergePropertyMode mode) -> std::optional<bool> {
          const auto* v = given.get<expr::Variable>();
          const auto it = v ? entities_.find(v->name) : entities_.end();
          if (it == entities_.end()) return std::nullopt;
          const auto slot = target(variable);
          if (path || !slot || *slot != c || it->second >= q_.commands.size()) return false;
          const auto& from = q_.commands[it->second];
          if (from.kind != CommandKind::NodeMatch && !from.matches_only) return false;
          ResidentRowBoundMergePropertySet s;
          s.source = ResidentRowCreateValueInput::of_literal(types::ScalarValue::null());
          s.trigger = c;
          s.branch = branch;
          s.mode = mode;
          s.item = item;
          s.map_entity = it->second;
          q_.property_sets.push_back(std::move(s));
          return true;
        };
        if (const auto* p = std::get_if<set_item::Property>(&list[n])) {
          const auto slot = target(p->target.variable);
          if (p->event_time || !slot) return false;
          trigger = *slot;
          if (auto source = entity_source(p->value)) {
            property_set(p->target.property, ResidentRowCreateValueInput::of_literal(types::ScalarValue::null()),
                         ResidentRowBoundMergePropertyMode::Assign);
            q_.property_sets.back().entity = source;
            continue;
          }
          if (auto v = value(p->value)) {
            property_set(p->target.property, std::move(*v), ResidentRowBoundMergePropertyMode::Assign);
            continue;
          }
          // Computed from the entities bound so far (`e.seen = e.w * 10`).
          auto program = key_program(p->value, true);
          if (!program) return false;
          property_set(p->target.property, ResidentRowCreateValueInput::of_literal(types::ScalarValue::null()),
                       ResidentRowBoundMergePropertyMode::Assign);
          q_.property_sets.back().program = std::move(program);
        } else if (const auto* m = std::get_if<set_item::MergeMap>(&list[n])) {
          if (const auto copied = entity_map(m->variable, m->value, ResidentRowBoundMergePropertyMode::MapEntry)) {
            if (!*copied) return false;
            continue;
          }
          const auto slot = target(m->variable);
          if (!slot) return false;
          trigger = *slot;
          if (!map_entries(m->value, ResidentRowBoundMergePropertyMode::MapEntry)) return false;
        } else if (const auto* r = std::get_if<set_item::ReplaceMap>(&list[n])) {
          if (const auto copied = entity_map(r->variable, r->value, ResidentRowBoundMergePropertyMode::Replace)) {
            if (!*copied) return false;
            continue;
          }
          // Every other property removed: a map without entries is the
          // host's.
          const auto slot = target(r->variable);
          if (!slot) return false;
          trigger = *slot;
          const auto entries_before = q_.property_sets.size();
          if (!map_entries(r->value, ResidentRowBoundMergePropertyMode::Replace) ||
              q_.property_sets.size() == entries_before)
            return false;
        } else if (const auto* l = std::get_if<set_item::Labels>(&list[n])) {
          const auto slot = labelled_target(l->variable);
          if (!slot || l->labels.empty()) return false;
          const auto names = item_label_names(l->labels);
          if (!names) return false;
          ResidentRowBoundMergeLabelSet s;
          for (const auto& name : *names) s.labels.push_back(labels_.slot(name, in_.names->label_id(name)));
          s.trigger = *slot;
          s.branch = branch;
          s.item = item;
          q_.label_sets.push_back(std::move(s));
        } else {
          return false;
        }
      }
      return true;
    };
    // The host applies ON MATCH or ON CREATE items once the clause decided;
    // both lists keep their written order.
    if (!items(m.on_create, ResidentRowBoundMergeBranch::OnCreate) ||
        !items(m.on_match, ResidentRowBoundMergeBranch::OnMatch))
      return false;
    if (path) {
      // A path's items, written in one list, are kept by the relationship
      // they write, then by branch and place (a map's entries stay together).
      const auto by_place = [](const auto& a, const auto& b) {
        return std::tuple(a.trigger, static_cast<std::uint8_t>(a.branch), a.item) <
               std::tuple(b.trigger, static_cast<std::uint8_t>(b.branch), b.item);
      };
      std::stable_sort(q_.property_sets.begin(), q_.property_sets.end(), by_place);
      std::stable_sort(q_.label_sets.begin(), q_.label_sets.end(), by_place);
      return true;
    }
    q_.commands.push_back(std::move(k));
    return true;
  }

  // The properties a CREATE writes, in written order: any plain value (a
  // null one the store leaves out, as for the host), each name once.
  bool create_properties(const std::vector<MapEntry>& entries, ResidentRowBoundRelationshipCommand& k) {
    SlotMarks keyed(k.keys);
    for (const auto& entry : entries) {
      auto v = value(entry.value);
      if (!v) return false;
      const std::uint16_t s = properties_.slot(entry.key, in_.names->property_id(entry.key));
      if (keyed.again(s)) return false;
      k.keys.push_back(ResidentRowCreateProperty{std::move(*v), s});
    }
    return true;
  }

  // A node of a CREATE pattern: a node bound before, named alone, or a new
  // one with its labels and properties (named, later patterns and clauses
  // meet it).
  std::optional<std::uint16_t> create_node(const NodePattern& node) {
    if (auto bound = bound_endpoint(node)) return bound;
    if (!fresh(node.variable) || q_.commands.size() >= 65535) return std::nullopt;
    ResidentRowBoundRelationshipCommand k;
    k.kind = CommandKind::CreateNode;
    k.slot = static_cast<std::uint16_t>(q_.commands.size());
    for (const auto& label : node.labels) {
      const std::uint16_t s = labels_.slot(label, in_.names->label_id(label));
      // A label written twice keeps the host's own handling.
      if (std::find(k.labels.begin(), k.labels.end(), s) != k.labels.end()) return std::nullopt;
      k.labels.push_back(s);
    }
    if (!create_properties(node.properties, k)) return std::nullopt;
    if (node.variable) {
      bound_.insert(*node.variable);
      nodes_.emplace(*node.variable, k.slot);
      entities_.emplace(*node.variable, k.slot);
    }
    k.continues = creating_;
    creating_ = true;
    q_.commands.push_back(std::move(k));
    return q_.commands.back().slot;
  }

  // One CREATE pattern before or after a MERGE clause, as the host creates
  // it on each row: its first node, then per step the next node and the
  // relationship reaching it. One clause per node it creates and per
  // relationship; each after the first continues the pattern.
  bool create_clause(const Pattern& pattern) {
    if (pattern.variable || !(pattern.selector == PathSelector{})) return false;
    creating_ = false;
    auto left = create_node(pattern.start);
    if (!left) return false;
    for (const auto& step : pattern.steps) {
      auto right = create_node(step.node);
      if (!right) return false;
      const RelationshipPattern& rel = step.relationship;
      // An undirected CREATE, a length or a missing or second type is the
      // host's to refuse.
      if (rel.variable_length || rel.types.size() != 1 || rel.direction == Direction::Undirected ||
          !fresh(rel.variable) || q_.commands.size() >= 65535)
        return false;
      ResidentRowBoundRelationshipCommand k;
      k.kind = CommandKind::CreateRelationship;
      k.slot = static_cast<std::uint16_t>(q_.commands.size());
      k.start = *left;
      k.end = *right;
      if (rel.direction == Direction::Incoming) {
        std::swap(k.start, k.end);
        k.walk = Walk::Incoming;
      }
      // The host interns the type, then the properties in written order.
      k.relationship_type = types_.slot(rel.types.front(), in_.names->relationship_type_id(rel.types.front()));
      if (!create_properties(rel.properties, k)) return false;
      if (rel.variable) {
        bound_.insert(*rel.variable);
        entities_.emplace(*rel.variable, k.slot);
      }
      k.continues = creating_;
      creating_ = true;
      q_.commands.push_back(std::move(k));
      left = right;
    }
    // A pattern of bound nodes alone creates nothing.
    return creating_;
  }

  // A DELETE of entities the clauses bound, each named by its variable (a
  // path, or any other value, is the host's).
  bool delete_clause(const op::Delete& d) {
    if (d.expressions.empty()) return false;
    MergeDeleteStage out;
    out.detach = d.detach;
    for (const auto& e : d.expressions) {
      const auto* v = e.get<expr::Variable>();
      const auto it = v ? entities_.find(v->name) : entities_.end();
      if (it == entities_.end()) return false;
      out.slots.push_back(it->second);
    }
    deletes_.push_back(std::move(out));
    return true;
  }

 public:
  std::vector<MergeDeleteStage> deletes_;

 private:
  // A RETURN of the clauses' entities and of their properties, in the
  // rows' order. The host runs every clause over every row before the
  // RETURN reads any, so a property an item writes reads as the last write
  // left it; the publisher reads the columns once every write is in, and a
  // DISTINCT keeps each row's first occurrence as the host's projection.
  bool outputs(const op::Project& project) {
    if (project.extends_scope || project.projection.items.empty()) return false;
    // A WITH between the clauses and the RETURN: each item passes a name
    // on as it is, or computes a value from the entities' properties, which
    // the RETURN returns whole (the host computes every one on every row,
    // so one left unreturned could fail unseen).
    std::map<std::string, const Expression*, std::less<>> computed;
    if (tail_with_) {
      if (tail_with_->extends_scope || tail_with_->projection.distinct || project.projection.distinct) return false;
      for (const auto& item : tail_with_->projection.items) {
        const auto* v = item.expression.get<expr::Variable>();
        if (v && v->name == item.column_name()) continue;
        if (v || !computed.emplace(item.column_name(), &item.expression).second) return false;
      }
    }
    std::size_t returned_computed = 0;
    for (const auto& item : project.projection.items) {
      const Expression& e = item.expression;
      execution::ResidentMergeOutput o;
      o.name = item.column_name();
      if (const auto* v = e.get<expr::Variable>(); v && computed.contains(v->name)) {
        if (!q_.outputs.empty() && q_.outputs.front().count) return false;
        o.program = key_program(*computed.at(v->name), true);
        if (!o.program) return false;
        ++returned_computed;
        for (const auto& other : q_.outputs)
          if (other.name == o.name) return false;
        q_.outputs.push_back(std::move(o));
        continue;
      }
      const auto* f = e.get<expr::Function>();
      const BuiltinFunction builtin = !f                                          ? BuiltinFunction::Other
                                      : f->builtin != BuiltinFunction::Unresolved ? f->builtin
                                                                                  : resolve_builtin(f->name);
      if (builtin == BuiltinFunction::Labels) {
        // labels(n) of a node clause, read once every item is in, as the
        // host's RETURN reads them.
        const auto* v = f->arguments.size() == 1 ? f->arguments[0].get<expr::Variable>() : nullptr;
        const auto node = v ? nodes_.find(v->name) : nodes_.end();
        if (f->distinct || node == nodes_.end() || (!q_.outputs.empty() && q_.outputs.front().count)) return false;
        o.slot = node->second;
        o.labels = true;
        for (const auto& other : q_.outputs)
          if (other.name == o.name) return false;
        q_.outputs.push_back(std::move(o));
        continue;
      }
      if (builtin == BuiltinFunction::Type) {
        // type(k) of a relationship clause's variable: never null there.
        const auto* v = f->arguments.size() == 1 ? f->arguments[0].get<expr::Variable>() : nullptr;
        const auto entity = v ? entities_.find(v->name) : entities_.end();
        if (f->distinct || entity == entities_.end() || (!q_.outputs.empty() && q_.outputs.front().count)) return false;
        if (entity->second >= q_.commands.size() ||
            (q_.commands[entity->second].kind != CommandKind::MergeRelationship &&
             q_.commands[entity->second].kind != CommandKind::CreateRelationship))
          return false;
        o.slot = entity->second;
        o.type = true;
        for (const auto& other : q_.outputs)
          if (other.name == o.name) return false;
        q_.outputs.push_back(std::move(o));
        continue;
      }
      const auto* read = e.get<expr::Property>();
      if (const auto end = stored_end(read && read->base ? *read->base : e)) {
        if (!q_.outputs.empty() && q_.outputs.front().count) return false;
        o.slot = end->first;
        o.endpoint = end->second;
        if (read) o.property = properties_.slot(read->key, in_.names->property_id(read->key));
        for (const auto& other : q_.outputs)
          if (other.name == o.name) return false;
        q_.outputs.push_back(std::move(o));
        continue;
      }
      if (const auto* f = e.get<expr::Function>(); f && !endpoint_slot(e)) {
        // Counts alone: beside another column they would group by it.
        if (!row_count(*f) || (!q_.outputs.empty() && !q_.outputs.front().count)) return false;
        o.count = true;
        for (const auto& other : q_.outputs)
          if (other.name == o.name) return false;
        q_.outputs.push_back(std::move(o));
        continue;
      }
      if (!q_.outputs.empty() && q_.outputs.front().count) return false;
      const expr::Variable* v = e.get<expr::Variable>();
      if (auto path = v ? paths_.find(v->name) : paths_.end(); path != paths_.end()) {
        o.slot = path->second;
        o.path = true;
        for (const auto& other : q_.outputs)
          if (other.name == o.name) return false;
        q_.outputs.push_back(std::move(o));
        continue;
      }
      const auto* p = e.get<expr::Property>();
      const auto endpoint = p && p->base ? endpoint_slot(*p->base) : endpoint_slot(e);
      if (p && !endpoint) v = p->base ? p->base->get<expr::Variable>() : nullptr;
      if (!v && !endpoint) return false;
      auto it = endpoint ? entities_.end() : entities_.find(v->name);
      if (!endpoint && it == entities_.end()) return false;
      o.slot = endpoint ? *endpoint : it->second;
      if (p) {
        o.property = properties_.slot(p->key, in_.names->property_id(p->key));
      }
      for (const auto& other : q_.outputs)
        if (other.name == o.name) return false;
      q_.outputs.push_back(std::move(o));
    }
    return returned_computed == computed.size();
  }

 public:
  const op::Project* tail_with_ = nullptr;  // a WITH right after the clauses, before the RETURN

 private:
  // `startNode(k)` or `endNode(k)` of a relationship clause's variable: the
  // node clause at that end as stored. An undirected MERGE may match a
  // relationship stored either way round, so its ends are the host's.
  std::optional<std::uint16_t> endpoint_slot(const Expression& e) const {
    const auto end = end_of(e);
    if (!end) return std::nullopt;
    const auto& k = q_.commands[end->clause];
    if (k.kind != CommandKind::CreateRelationship &&
        (k.kind != CommandKind::MergeRelationship || k.walk == Walk::Undirected))
      return std::nullopt;
    return end->start ? k.start : k.end;
  }

  // `startNode(k)` or `endNode(k)` of an undirected MERGE's relationship,
  // which may be stored either way round: that end as stored, row by row.
  std::optional<std::pair<std::uint16_t, execution::ResidentMergeOutput::Endpoint>> stored_end(
      const Expression& e) const {
    const auto end = end_of(e);
    if (!end) return std::nullopt;
    const auto& k = q_.commands[end->clause];
    if (k.kind != CommandKind::MergeRelationship || k.walk != Walk::Undirected) return std::nullopt;
    using End = execution::ResidentMergeOutput::Endpoint;
    return std::pair(end->clause, end->start ? End::Start : End::End);
  }

  // `startNode(k)` or `endNode(k)` of a clause's entity: which end, and the
  // clause.
  struct EndOf {
    std::uint16_t clause;
    bool start;
  };
  std::optional<EndOf> end_of(const Expression& e) const {
    const auto* f = e.get<expr::Function>();
    if (!f || f->distinct || f->arguments.size() != 1) return std::nullopt;
    const BuiltinFunction builtin = f->builtin != BuiltinFunction::Unresolved ? f->builtin : resolve_builtin(f->name);
    if (builtin != BuiltinFunction::StartNode && builtin != BuiltinFunction::EndNode) return std::nullopt;
    const auto* v = f->arguments[0].get<expr::Variable>();
    const auto it = v ? entities_.find(v->name) : entities_.end();
    if (it == entities_.end() || it->second >= q_.commands.size()) return std::nullopt;
    return EndOf{it->second, builtin == BuiltinFunction::StartNode};
  }

  // `count(*)` or `count(x)` of a clause's entity or path, which every row
  // binds: both count the rows.
  bool row_count(const expr::Function& f) const {
    if (f.distinct || f.arguments.size() != 1 || f.name.size() != 1) return false;
    std::string name = f.name[0];
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "count") return false;
    if (f.arguments[0].get<expr::Star>()) return true;
    const auto* v = f.arguments[0].get<expr::Variable>();
    return v && (entities_.contains(v->name) || paths_.contains(v->name));
  }

  void number_obligations() {
    std::uint64_t id = 1;
    const auto next = [&](OKind kind, Scope::Kind scope, std::uint16_t index = 0) {
      return Obligation{id++, kind, Scope::of(scope, index)};
    };
    q_.selection_obligation = next(OKind::MutationSelect, Scope::Kind::Selection);
    for (std::size_t c = 0; c < q_.commands.size(); ++c) {
      const auto index = static_cast<std::uint16_t>(c);
      q_.commands[c].select_obligation = next(OKind::MutationSelect, Scope::Kind::MutationCommand, index);
      q_.commands[c].effect_obligation = next(OKind::MutationEffect, Scope::Kind::MutationCommand, index);
      for (auto& s : q_.property_sets) {
        if (s.trigger != c) continue;
        s.apply = next(OKind::MutationRhs, Scope::Kind::MutationCommand, index);
        s.effect = next(OKind::MutationEffect, Scope::Kind::MutationCommand, index);
      }
      for (auto& s : q_.label_sets) {
        if (s.trigger != c) continue;
        s.apply = next(OKind::MutationRhs, Scope::Kind::MutationCommand, index);
        s.effect = next(OKind::MutationEffect, Scope::Kind::MutationCommand, index);
      }
    }
    q_.read_set_obligation = next(OKind::MutationReadSet, Scope::Kind::Selection);
    q_.output_obligation = next(OKind::Expression, Scope::Kind::PatternFinal);
  }
};

// A plain scalar written in the statement: a literal or a bound parameter.
std::optional<types::ScalarValue> written_scalar(const Expression& e, const Parameters& parameters) {
  if (const auto* literal = e.get<expr::Literal>()) return plain_literal_scalar(literal->value);
  const types::ScalarValue* v = bound_parameter_scalar(e, parameters);
  if (!v || static_cast<std::uint8_t>(v->kind()) > static_cast<std::uint8_t>(types::ValueKind::String))
    return std::nullopt;
  return *v;
}

std::optional<execution::ResidentQuantifierValue> quantifier_value(const types::ScalarValue& v) {
  using V = execution::ResidentQuantifierValue;
  switch (v.kind()) {
    case types::ValueKind::Null: return V::null();
    case types::ValueKind::Boolean: return V::of_boolean(v.as_boolean());
    case types::ValueKind::Integer: return V::of_integer(v.as_integer());
    case types::ValueKind::Float: return V::of_float(v.as_float());
    case types::ValueKind::String: return V::of_string(std::string(v.as_string().view()));
    default: return std::nullopt;
  }
}

// The list an UNWIND reads when the statement writes it: a list of plain
// literals and parameters, or split() of two strings so written with a
// delimiter that is not empty (the host splits by characters then). None
// for anything else.
std::optional<execution::ResidentQuantifierExpression> unwound_expression(const Expression& e,
                                                                          const Parameters& parameters) {
  using X = execution::ResidentQuantifierExpression;
  if (const auto* list = e.get<expr::List>()) {
    std::vector<execution::ResidentQuantifierValue> items;
    for (const auto& item : list->items) {
      auto scalar = written_scalar(item, parameters);
      if (!scalar) return std::nullopt;
      auto v = quantifier_value(*scalar);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return X::of_literal(execution::ResidentQuantifierValue::of_list(std::move(items)));
  }
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->arguments.size() != 2) return std::nullopt;
  const BuiltinFunction builtin = f->builtin != BuiltinFunction::Unresolved ? f->builtin : resolve_builtin(f->name);
  if (builtin != BuiltinFunction::Split) return std::nullopt;
  X split;
  split.kind = X::Kind::Function;
  split.function = execution::ResidentQuantifierFunction::Split;
  for (const auto& argument : f->arguments) {
    auto scalar = written_scalar(argument, parameters);
    if (!scalar || scalar->kind() != types::ValueKind::String) return std::nullopt;
    split.children.push_back(X::of_literal(*quantifier_value(*scalar)));
  }
  if (split.children[1].literal.text.empty()) return std::nullopt;
  return split;
}

// Whether `e`, a comparison of `variable` with a literal either way round,
// holds when the variable is `value`; none when it is not such a comparison
// or the comparison fails (the host reports that itself).
std::optional<bool> literal_comparison_holds(const Expression& e, const std::string& variable,
                                             const types::ScalarValue& bound) {
  const auto* b = e.get<expr::Binary>();
  if (!b || !b->left || !b->right) return std::nullopt;
  const auto is_variable = [&](const Expression& side) {
    const auto* v = side.get<expr::Variable>();
    return v && v->name == variable;
  };
  const auto* left_literal = b->left->get<expr::Literal>();
  const auto* right_literal = b->right->get<expr::Literal>();
  ResultValue left, right;
  if (left_literal && is_variable(*b->right)) {
    left = ResultValue(value::scalar_of_literal(left_literal->value));
    right = ResultValue(bound);
  } else if (right_literal && is_variable(*b->left)) {
    left = ResultValue(bound);
    right = ResultValue(value::scalar_of_literal(right_literal->value));
  } else {
    return std::nullopt;
  }
  types::Result<value::Truth> truth = value::Truth::Null;
  switch (b->operation) {
    case BinaryOperator::Less:
    case BinaryOperator::LessOrEqual:
    case BinaryOperator::Greater:
    case BinaryOperator::GreaterOrEqual: truth = value::compare_predicate(left, right, b->operation); break;
    case BinaryOperator::Equal:
    case BinaryOperator::NotEqual:
      truth = value::equal(left, right);
      if (truth && b->operation == BinaryOperator::NotEqual && *truth != value::Truth::Null)
        truth = *truth == value::Truth::True ? value::Truth::False : value::Truth::True;
      break;
    default: return std::nullopt;
  }
  if (!truth) return std::nullopt;
  return *truth == value::Truth::True;
}

// A projection of one plain variable, DISTINCT or not and the planner's
// scope-keeping one in front of a WITH's WHERE or not as asked: the column
// it names.
std::optional<std::string> single_variable_projection(const PhysicalOperator& o, const std::string& variable,
                                                      bool distinct, bool keeps_scope) {
  const auto* p = o.get<op::Project>();
  if (!p || p->projection.distinct != distinct || p->extends_scope != keeps_scope || p->projection.items.size() != 1)
    return std::nullopt;
  const auto& item = p->projection.items.front();
  const auto* v = item.expression.get<expr::Variable>();
  if (!v || v->name != variable) return std::nullopt;
  return item.column_name();
}

// `UNWIND [L] AS v WITH v WHERE <v compared with a literal> WITH DISTINCT
// v AS w MERGE (n... {k: w}) RETURN n.k`: one row whose value is
// known, so it is the MERGE with L in place of w when the filter holds for L
// (and nothing at all otherwise, which is left to the host).
std::optional<PhysicalPlan> singleton_distinct_merge(const PhysicalPlan& plan) {
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>()) ops.push_back(&o);
  if (!ops.empty() && ops.back()->get<op::Finish>()) ops.pop_back();
  if (ops.size() != 7) return std::nullopt;
  const auto* unwind = ops[0]->get<op::Unwind>();
  const auto* list = unwind ? unwind->expression.get<expr::List>() : nullptr;
  if (!list || list->items.size() != 1) return std::nullopt;
  const auto* literal = list->items.front().get<expr::Literal>();
  if (!literal) return std::nullopt;
  auto scalar = plain_literal_scalar(literal->value);
  if (!scalar) return std::nullopt;
  const std::string& v = unwind->variable;
  if (single_variable_projection(*ops[1], v, false, true) != v) return std::nullopt;
  const auto* filter = ops[2]->get<op::Filter>();
  if (!filter || literal_comparison_holds(filter->predicate, v, *scalar) != true) return std::nullopt;
  if (single_variable_projection(*ops[3], v, false, false) != v) return std::nullopt;
  const auto w = single_variable_projection(*ops[4], v, true, false);
  if (!w || w->empty()) return std::nullopt;
  const auto* merge = ops[5]->get<op::Merge>();
  if (!merge || !merge->on_create.empty() || !merge->on_match.empty()) return std::nullopt;
  const Pattern& pattern = merge->pattern;
  if (pattern.variable || !(pattern.selector == PathSelector{}) || !pattern.steps.empty() || !pattern.start.variable ||
      pattern.start.properties.size() != 1)
    return std::nullopt;
  const auto* key = pattern.start.properties.front().value.get<expr::Variable>();
  if (!key || key->name != *w) return std::nullopt;
  const auto* returned = ops[6]->get<op::Project>();
  if (!returned || returned->projection.distinct || returned->extends_scope || returned->projection.items.size() != 1)
    return std::nullopt;
  const auto* access = returned->projection.items.front().expression.get<expr::Property>();
  const auto* base = access && access->base ? access->base->get<expr::Variable>() : nullptr;
  if (!base || base->name != *pattern.start.variable || access->key != pattern.start.properties.front().key)
    return std::nullopt;
  op::Merge rewritten;
  rewritten.pattern = pattern;
  rewritten.pattern.start.properties.front().value = list->items.front();
  PhysicalPlan out = plan;
  out.operators.clear();
  out.operators.emplace_back(std::move(rewritten));
  out.operators.emplace_back(*returned);
  if (plan.operators.back().get<op::Finish>()) out.operators.push_back(plan.operators.back());
  return out;
}

// The input rows of `UNWIND $rows AS r UNWIND r.<list_key> AS v`: per map,
// one row per item of its list (none for a null or absent list), each with
// the item under `keys`' nested key, the item's fields under their field
// keys and the map's values of the others. None for a row that is not a
// map, a value that is not a list, a value read that is not a plain
// scalar, an item read whole that is not a plain scalar, or an item read
// field by field that is not a map (the host fails or reads nulls there).
std::optional<execution::ResidentRowMutationInputs> nested_input_rows(const execution::ResultValue& value,
                                                                      std::string_view list_key,
                                                                      const std::vector<std::string>& keys) {
  const auto* list = value.as_list();
  if (!list || keys.size() > 65536 || !std::is_sorted(keys.begin(), keys.end())) return std::nullopt;
  const auto plain = [](const types::ScalarValue& v) {
    return static_cast<std::uint8_t>(v.kind()) <= static_cast<std::uint8_t>(types::ValueKind::String);
  };
  // Where each key is read: the item itself, a field of it, or the map.
  enum class From : std::uint8_t { Item, Field, Row };
  std::vector<From> from;
  bool reads_fields = false;
  for (const auto& key : keys) {
    if (key == Compiler::kNestedKey) {
      from.push_back(From::Item);
    } else if (key.starts_with(Compiler::kFieldPrefix)) {
      from.push_back(From::Field);
      reads_fields = true;
    } else {
      from.push_back(From::Row);
    }
  }
  execution::ResidentRowMutationInputs out;
  std::vector<const types::ScalarValue*> row_values(keys.size());
  for (const auto& element : *list) {
    const auto* map = element.as_map();
    if (!map) return std::nullopt;
    const execution::ResultValue* items = map->find(list_key);
    const auto* scalar = items ? items->as_scalar() : nullptr;
    if (!items || (scalar && scalar->is_null())) continue;
    const auto* inner = items->as_list();
    if (!inner) return std::nullopt;
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
      row_values[slot] = nullptr;
      if (from[slot] != From::Row) continue;
      const execution::ResultValue* v = map->find(keys[slot]);
      if (!v) continue;
      const auto* held = v->as_scalar();
      if (!held || !plain(*held)) return std::nullopt;
      row_values[slot] = held;
    }
    for (const auto& item : *inner) {
      const auto* held = item.as_scalar();
      const auto* fields = item.as_map();
      if (reads_fields && !fields) return std::nullopt;
      for (std::size_t slot = 0; slot < keys.size(); ++slot) {
        if (from[slot] == From::Item) {
          if (!held || !plain(*held)) return std::nullopt;
          out.add(static_cast<std::uint16_t>(slot), *held);
        } else if (from[slot] == From::Field) {
          const execution::ResultValue* v =
              fields->find(std::string_view(keys[slot]).substr(Compiler::kFieldPrefix.size()));
          if (!v) continue;
          const auto* field = v->as_scalar();
          if (!field || !plain(*field)) return std::nullopt;
          out.add(static_cast<std::uint16_t>(slot), *field);
        } else if (row_values[slot]) {
          out.add(static_cast<std::uint16_t>(slot), *row_values[slot]);
        }
      }
      out.end_row();
    }
  }
  return out;
}

// A result value as the program evaluator reads it: plain scalars, and
// lists and maps of them at most 32 deep; none for anything else.
std::optional<execution::ResidentQuantifierValue> program_value(const execution::ResultValue& v, std::size_t depth) {
  using V = execution::ResidentQuantifierValue;
  if (depth > 32) return std::nullopt;
  if (const auto* list = v.as_list()) {
    std::vector<V> items;
    items.reserve(list->size());
    for (const auto& item : *list) {
      auto q = program_value(item, depth + 1);
      if (!q) return std::nullopt;
      items.push_back(std::move(*q));
    }
    return V::of_list(std::move(items));
  }
  if (const auto* map = v.as_map()) {
    V out;
    out.kind = V::Kind::Map;
    for (const auto& [key, value] : map->entries()) {
      auto q = program_value(value, depth + 1);
      if (!q) return std::nullopt;
      out.entries.push_back({key, std::move(*q)});
    }
    return out;
  }
  const auto* scalar = v.as_scalar();
  return scalar ? quantifier_value(*scalar) : std::nullopt;
}

// The input rows of an unwound list of maps whose clauses read computed
// values: per map, each computed value from the map's own values beside
// the map's values of the other keys. None for a row that is not a map, a
// value read that is not a plain scalar, or a computation that fails or
// gives a list or a map (the host answers those itself).
std::optional<execution::ResidentRowMutationInputs> computed_input_rows(const execution::ResultValue& value,
                                                                        const std::vector<std::string>& keys,
                                                                        const std::vector<ComputedValue>& computed,
                                                                        const types::CancellationToken& cancel) {
  const auto* list = value.as_list();
  if (!list || keys.size() > 65536 || !std::is_sorted(keys.begin(), keys.end())) return std::nullopt;
  const auto plain = [](const types::ScalarValue& v) {
    return static_cast<std::uint8_t>(v.kind()) <= static_cast<std::uint8_t>(types::ValueKind::String);
  };
  std::vector<const ComputedValue*> by_slot(keys.size(), nullptr);
  for (const auto& c : computed) {
    const auto it = std::lower_bound(keys.begin(), keys.end(), c.key);
    if (it == keys.end() || *it != c.key) return std::nullopt;
    by_slot[static_cast<std::size_t>(it - keys.begin())] = &c;
  }
  execution::ResidentRowMutationInputs out;
  out.reserve(list->size(), list->size() * keys.size());
  execution::ResidentQuantifierRow row;
  for (const auto& element : *list) {
    if (cancel.is_cancelled()) return std::nullopt;
    const auto* map = element.as_map();
    if (!map) return std::nullopt;
    std::optional<execution::ResidentQuantifierValue> whole;  // the map itself, once a value reads it
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
      if (const ComputedValue* c = by_slot[slot]) {
        const auto resolve = [&](const ComputedSource& source) -> std::optional<execution::ResidentQuantifierValue> {
          if (source.kind == ComputedSource::Kind::Row) {
            if (!whole) whole = program_value(element, 0);
            return whole;
          }
          if (source.kind == ComputedSource::Kind::Key) {
            const execution::ResultValue* held = map->find(source.key);
            return held ? program_value(*held, 0) : execution::ResidentQuantifierValue::null();
          }
          return quantifier_value(source.value);
        };
        auto scalar = computed_scalar(c->program, c->slot_count, c->sources, resolve, row, cancel);
        if (!scalar) return std::nullopt;
        out.add(static_cast<std::uint16_t>(slot), std::move(*scalar));
        continue;
      }
      const execution::ResultValue* held = map->find(keys[slot]);
      if (!held) continue;
      const auto* scalar = held->as_scalar();
      if (!scalar || !plain(*scalar)) return std::nullopt;
      out.add(static_cast<std::uint16_t>(slot), *scalar);
    }
    out.end_row();
  }
  return out;
}

// The input rows of an unwound bound list of values whose clauses read
// computed values: per value, the value itself under its key (when a
// clause reads it) and each computed value beside it. None when a
// computation fails or gives a list or a map.
std::optional<execution::ResidentRowMutationInputs> computed_item_rows(const std::vector<types::ScalarValue>& items,
                                                                       const std::vector<std::string>& keys,
                                                                       const std::vector<ComputedValue>& computed,
                                                                       const types::CancellationToken& cancel) {
  if (keys.size() > 65536) return std::nullopt;
  std::vector<const ComputedValue*> by_slot(keys.size(), nullptr);
  for (const auto& c : computed) {
    const auto it = std::find(keys.begin(), keys.end(), c.key);
    if (it == keys.end()) return std::nullopt;
    by_slot[static_cast<std::size_t>(it - keys.begin())] = &c;
  }
  execution::ResidentRowMutationInputs out;
  out.reserve(items.size(), items.size() * keys.size());
  execution::ResidentQuantifierRow row;
  for (const auto& item : items) {
    if (cancel.is_cancelled()) return std::nullopt;
    for (std::size_t slot = 0; slot < keys.size(); ++slot) {
      const ComputedValue* c = by_slot[slot];
      if (!c) {
        out.add(static_cast<std::uint16_t>(slot), item);
        continue;
      }
      const auto resolve = [&](const ComputedSource& source) -> std::optional<execution::ResidentQuantifierValue> {
        if (source.kind == ComputedSource::Kind::Item) return quantifier_value(item);
        if (source.kind == ComputedSource::Kind::Value) return quantifier_value(source.value);
        return std::nullopt;
      };
      auto scalar = computed_scalar(c->program, c->slot_count, c->sources, resolve, row, cancel);
      if (!scalar) return std::nullopt;
      out.add(static_cast<std::uint16_t>(slot), std::move(*scalar));
    }
    out.end_row();
  }
  return out;
}

}  // namespace

namespace {

// The plan's clauses walked as the family numbers them: the DELETE stages,
// and each entity variable's clause in `entities`.
std::optional<std::vector<MergeDeleteStage>> walk_clauses(const PhysicalPlan& plan,
                                                          const execution::ResidentMergeRequest& q,
                                                          MergeBoundEntities& entities) {
  std::map<std::string, std::uint16_t, std::less<>> nodes;
  std::size_t c = 0;
  bool failed = false;
  // The next clause, which must be of `kind`.
  const auto take = [&](CommandKind kind) -> std::uint16_t {
    if (c >= q.commands.size() || q.commands[c].kind != kind) {
      failed = true;
      return 0;
    }
    return static_cast<std::uint16_t>(c++);
  };
  const auto name = [&](const std::optional<std::string>& variable, std::uint16_t slot, bool node) {
    if (!variable) return;
    if (node) nodes.emplace(*variable, slot);
    entities.emplace(*variable, slot);
  };
  // A node an earlier clause bound, named alone.
  const auto bound = [&](const NodePattern& n) -> std::optional<std::uint16_t> {
    if (!n.variable || !n.labels.empty() || !n.properties.empty() || n.property_predicate_present) return std::nullopt;
    const auto it = nodes.find(*n.variable);
    if (it == nodes.end()) return std::nullopt;
    return it->second;
  };
  const auto own_node = [&](const NodePattern& n, CommandKind kind) {
    if (bound(n)) return;
    name(n.variable, take(kind), true);
  };
  std::vector<MergeDeleteStage> out;
  for (const auto& o : plan.operators) {
    if (const auto* m = o.get<op::Match>()) {
      // A MATCH naming alone a node an earlier one bound is no clause.
      if (m->access_path.get<access::BoundStart>() && !m->optional && m->pattern.steps.empty() &&
          bound(m->pattern.start))
        continue;
      // A step's start bound before, else its NodeMatch; then the end it
      // binds and its relationship.
      if (m->pattern.steps.empty() || !bound(m->pattern.start))
        name(m->pattern.start.variable, take(CommandKind::NodeMatch), true);
      for (const auto& step : m->pattern.steps) {
        own_node(step.node, CommandKind::PathNode);
        name(step.relationship.variable, take(CommandKind::MergeRelationship), false);
      }
    } else if (const auto* m = o.get<op::Merge>()) {
      const Pattern& p = m->pattern;
      if (p.steps.empty()) {
        name(p.start.variable, take(CommandKind::MergeNode), true);
        continue;
      }
      const bool path = p.steps.size() > 1 || !bound(p.start) ||
                        std::any_of(p.steps.begin(), p.steps.end(), [&](const auto& s) { return !bound(s.node); });
      if (path) own_node(p.start, CommandKind::PathNode);
      for (const auto& step : p.steps) {
        if (path) own_node(step.node, CommandKind::PathNode);
        name(step.relationship.variable, take(CommandKind::MergeRelationship), false);
      }
    } else if (const auto* create = o.get<op::Create>()) {
      const Pattern& p = create->pattern;
      own_node(p.start, CommandKind::CreateNode);
      for (const auto& step : p.steps) {
        own_node(step.node, CommandKind::CreateNode);
        name(step.relationship.variable, take(CommandKind::CreateRelationship), false);
      }
    } else if (const auto* d = o.get<op::Delete>()) {
      MergeDeleteStage stage;
      stage.detach = d->detach;
      for (const auto& e : d->expressions) {
        const auto* v = e.get<expr::Variable>();
        const auto it = v ? entities.find(v->name) : entities.end();
        if (it == entities.end()) return std::nullopt;
        stage.slots.push_back(it->second);
      }
      out.push_back(std::move(stage));
    }
    if (failed) return std::nullopt;
  }
  if (failed || c != q.commands.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<MergeDeleteStage>> merge_delete_stages(const PhysicalPlan& plan,
                                                                 const execution::ResidentMergeRequest& q) {
  MergeBoundEntities entities;
  return walk_clauses(plan, q, entities);
}

std::optional<MergeBoundEntities> merge_bound_entities(const PhysicalPlan& plan,
                                                       const execution::ResidentMergeRequest& q) {
  MergeBoundEntities entities;
  if (!walk_clauses(plan, q, entities)) return std::nullopt;
  return entities;
}

namespace {

// Whether the publisher can bind every name the SET items read as the
// host's rows bind it: an entity of a clause (a label only on a node), or
// the unwound value itself when no WITH renames it and no second UNWIND
// replaces it. A returned `labels(n)` is read as no label item writes.
bool plain_sets_bound(const PhysicalPlan& plan, const ResidentMergeRequest& q, const std::vector<const op::Set*>& sets,
                      const op::Unwind* unwind, bool row_in_scope) {
  const auto entities = merge_bound_entities(plan, q);
  if (!entities) return false;
  const auto entity = [&](const std::string& name) { return entities->contains(name); };
  const auto node = [&](const std::string& name) {
    const auto it = entities->find(name);
    if (it == entities->end()) return false;
    const CommandKind kind = q.commands[it->second].kind;
    return kind != CommandKind::MergeRelationship && kind != CommandKind::CreateRelationship;
  };
  const auto readable = [&](const Expression& e) {
    for (const auto& name : expression_variables(e))
      if (!entity(name) && !(row_in_scope && unwind && name == unwind->variable)) return false;
    return true;
  };
  const bool labels_returned = std::any_of(q.outputs.begin(), q.outputs.end(), [](const auto& o) { return o.labels; });
  for (const op::Set* s : sets)
    for (const SetItem& item : s->items) {
      if (const auto* p = std::get_if<set_item::Property>(&item)) {
        if (!entity(p->target.variable) || !readable(p->value) || (p->event_time && !readable(*p->event_time)))
          return false;
      } else if (const auto* m = std::get_if<set_item::MergeMap>(&item)) {
        if (!entity(m->variable) || !readable(m->value)) return false;
      } else if (const auto* r = std::get_if<set_item::ReplaceMap>(&item)) {
        if (!entity(r->variable) || !readable(r->value)) return false;
      } else if (const auto* l = std::get_if<set_item::Labels>(&item)) {
        if (!node(l->variable) || labels_returned) return false;
        for (const auto& label : l->labels)
          if (label.expression && !readable(*label.expression)) return false;
      }
    }
  return true;
}

// `WHERE p.k = v` (either way round, each conjunct of an AND) after a
// MATCH of one node is `MATCH (p {k: v})` where the MATCH seeks an index by
// that key and value: the host then keeps the same rows in the same order
// and reads the same nodes either way (the seek tests its keys before it
// reads a node, as the pattern's keys are tested), so every spelling takes
// one route. A scan instead reads every node it meets before the filter
// drops it, which a pattern's keys never read: that is the host's. A
// conjunct of any other form, a value reading a matched node, or a key the
// pattern already matches by with another value leaves the statement as
// written.
//
// Where the MATCH scans its labelled nodes instead (the planner seeks
// constants only, so `WHERE p.id = r.id` always scans), the conjuncts are
// its keys too, and the clause reads every labelled node, as the host's
// scan reads each before the filter tests it (`scanning`): only for a
// pattern of labels alone and a filter right after its MATCH, so that no
// later MATCH runs over rows the filter drops.
//
// A MATCH planned as a comparison scan (a constant key without an index)
// reads, on the host, only the nodes its image finds by that integer
// equality (`narrowed`): the comparison is then a key as a seek's is, and
// any other conjunct is the host's; where the host has no such narrowing it
// reads every labelled node, as the scan above does.
bool fold_match_filter(const Expression& predicate, std::vector<op::Match>& matched, std::vector<bool>& scanning,
                       const std::vector<bool>& narrowed) {
  for (const Expression& c : split_conjunction(predicate)) {
    const auto* b = c.get<expr::Binary>();
    if (!b || b->operation != BinaryOperator::Equal) return false;
    // A property of a matched node's variable (`r.id = p.id`: the row's
    // side is the value).
    const auto property_of = [&](const Expression& side) -> const expr::Property* {
      const auto* p = side.get<expr::Property>();
      const auto* v = p && p->base ? p->base->get<expr::Variable>() : nullptr;
      if (!v) return nullptr;
      return std::any_of(matched.begin(), matched.end(),
                         [&](const op::Match& m) { return m.pattern.start.variable == v->name; })
                 ? p
                 : nullptr;
    };
    const expr::Property* p = property_of(*b->left);
    const Expression* value = b->right.get();
    if (!p) {
      p = property_of(*b->right);
      value = b->left.get();
    }
    if (!p) return false;
    const std::string& name = p->base->get<expr::Variable>()->name;
    NodePattern* node = nullptr;
    const op::Match* match = nullptr;
    std::size_t at = 0;
    for (std::size_t i = 0; i < matched.size(); ++i) {
      op::Match& m = matched[i];
      const auto& v = m.pattern.start.variable;
      if (v && *v == name) {
        node = &m.pattern.start;
        match = &m;
        at = i;
      }
      // The value reads a matched node (`a.id = b.id`, `p.id = p.x`): not a key.
      for (const auto& read : expression_variables(*value))
        if (v && *v == read) return false;
    }
    if (!node) return false;
    const auto* seek = match->access_path.get<access::IndexSeek>();
    const auto* compared = match->access_path.get<access::PropertyComparisonScan>();
    const bool sought = (seek && std::any_of(seek->keys.begin(), seek->keys.end(),
                                             [&](const auto& k) { return k.first == p->key && k.second == *value; })) ||
                        (compared && narrowed[at] && compared->operator_ == BinaryOperator::Equal &&
                         compared->variable == name && compared->property == p->key && compared->value == *value);
    if (!sought) {
      const auto* by_label = match->access_path.get<access::LabelScan>();
      const bool scans =
          match->access_path.get<access::Unplanned>() || (compared && !narrowed[at]) ||
          (by_label && std::find(node->labels.begin(), node->labels.end(), by_label->label) != node->labels.end());
      if (!scans || node->labels.empty() || at + 1 != matched.size() || (!scanning[at] && !node->properties.empty()))
        return false;
      scanning[at] = true;
    }
    const auto same = std::find_if(node->properties.begin(), node->properties.end(),
                                   [&](const MapEntry& e) { return e.key == p->key; });
    if (same != node->properties.end()) {
      if (!(same->value == *value)) return false;
      continue;
    }
    node->properties.push_back(MapEntry{p->key, *value});
    node->property_predicate_present = true;
  }
  return true;
}

// The plan's operators, read in the order the host runs them: CREATE
// patterns before the UNWIND, the UNWINDs, WITHs, MATCHes, then the MERGE,
// CREATE, SET and DELETE clauses and what returns their rows. Each step
// answers false where the statement is the host's.
struct MergePlanReading {
  MergePlanReading(const OperatorSequence& operators, const ResidentInputs& inputs) : ops(operators), in(inputs) {}

  const OperatorSequence& ops;
  const ResidentInputs& in;
  std::size_t at = 0;
  // CREATE patterns before the UNWIND (`CREATE (a) WITH a UNWIND [...] AS s
  // MERGE ...`), run once on the statement's one row, and WITHs between
  // that only keep their names: `carried` is what stays in scope.
  std::vector<const PhysicalOperator*> leading;
  std::set<std::string, std::less<>> carried;
  const op::Unwind* unwind = nullptr;
  // A second UNWIND, of a list a row of maps holds: one input row per item
  // of it, row after row, as the host unwinds it; `nested_key` is the key
  // of each row's list.
  std::optional<std::string> nested_key, nested_variable;
  std::vector<const op::Project*> withs;
  std::vector<op::Match> matched;
  std::vector<bool> scanning;  // per MATCH: its keys filter a scan of its labelled nodes
  std::vector<bool> narrowed;  // per MATCH: the host's image narrows its comparison scan
  std::vector<Interlude> interludes;
  std::vector<const op::Match*> matches;
  // The MERGE and CREATE clauses in written order (CREATE patterns before,
  // between and after the MERGE clauses).
  std::vector<const op::Merge*> merges;
  std::vector<const op::Create*> creates;
  std::vector<const PhysicalOperator*> writes;
  const op::Project* returned = nullptr;
  const op::Project* tail_with = nullptr;
  // DELETE clauses after every other clause, with nothing returned.
  std::vector<const op::Delete*> deletes;
  // Plain SETs after every MERGE and CREATE clause: the publisher runs the
  // host's own SET over the rows once every clause is in, as the host runs
  // each clause over every row before the next, so no clause's match can
  // see what they write.
  std::vector<const op::Set*> sets;
  // The unwound list of maps, or the values of an unwound list of scalars
  // in its order, and the list when the statement writes it.
  const execution::ResultValue* rows = nullptr;
  std::optional<std::string> row_variable, item_variable;
  std::vector<types::ScalarValue> items;
  std::optional<execution::ResidentQuantifierExpression> unwound;

  bool read_leading() {
    std::size_t next = 0;
    for (; next < ops.size(); ++next) {
      if (ops[next].get<op::CardinalityCheckpoint>()) continue;
      const auto* c = ops[next].get<op::Create>();
      if (!c) break;
      leading.push_back(&ops[next]);
      const Pattern& pattern = c->pattern;
      if (pattern.start.variable) carried.insert(*pattern.start.variable);
      for (const auto& step : pattern.steps) {
        if (step.node.variable) carried.insert(*step.node.variable);
        if (step.relationship.variable) carried.insert(*step.relationship.variable);
      }
    }
    for (; !leading.empty() && next < ops.size(); ++next) {
      if (ops[next].get<op::CardinalityCheckpoint>()) continue;
      const auto* p = ops[next].get<op::Project>();
      if (!p) break;
      if (p->extends_scope || p->projection.distinct || p->projection.items.empty()) return false;
      std::set<std::string, std::less<>> kept;
      for (const auto& item : p->projection.items) {
        const auto* v = item.expression.get<expr::Variable>();
        if (!v || !carried.contains(v->name) || item.column_name() != v->name) return false;
        kept.insert(v->name);
      }
      carried = std::move(kept);
    }
    if (!leading.empty() && next < ops.size() && ops[next].get<op::Unwind>()) at = next;
    else leading.clear();
    return true;
  }

  // The UNWINDs, then the WITHs naming the row's values (or, without an
  // UNWIND, literals and parameters for the one row).
  bool read_unwinds() {
    unwind = ops[at].get<op::Unwind>();
    if (unwind) ++at;
    for (std::size_t next = at; unwind && next < ops.size(); ++next) {
      if (ops[next].get<op::CardinalityCheckpoint>()) continue;
      const auto* inner = ops[next].get<op::Unwind>();
      const auto* access = inner ? inner->expression.get<expr::Property>() : nullptr;
      const auto* base = access && access->base ? access->base->get<expr::Variable>() : nullptr;
      if (!inner) break;
      if (!base || base->name != unwind->variable || !unwind->expression.get<expr::Parameter>() ||
          inner->variable == unwind->variable)
        return false;
      nested_key = access->key;
      nested_variable = inner->variable;
      at = next + 1;
      break;
    }
    for (; at < ops.size(); ++at) {
      if (ops[at].get<op::CardinalityCheckpoint>()) continue;
      const auto* p = ops[at].get<op::Project>();
      if (!p) break;
      withs.push_back(p);
    }
    return true;
  }

  // MATCHes of one node each, then the MERGE clauses. A WHERE of equalities
  // between a matched node's property and a value is read as keys of that
  // node's pattern; one after a WITH or a MATCH of a bound node is the
  // host's.
  bool read_matches() {
    const bool image_current = in.backend && in.backend->resident_bookmark(in.project) == in.expected_bookmark &&
                               in.backend->resident_graph_revision(in.project) == in.graph->revision();
    bool filterable = false;
    for (; at < ops.size(); ++at) {
      if (ops[at].get<op::CardinalityCheckpoint>()) continue;
      if (const auto* f = ops[at].get<op::Filter>(); f && filterable) {
        if (!fold_match_filter(f->predicate, matched, scanning, narrowed)) return false;
        continue;
      }
      if (const auto* p = ops[at].get<op::Project>(); p && !matched.empty()) {
        interludes.push_back(Interlude{matched.size(), p, nullptr});
        filterable = false;
        continue;
      }
      const auto* m = ops[at].get<op::Match>();
      if (!m) break;
      if (const NodePattern& n = m->pattern.start;
          m->access_path.get<access::BoundStart>() && !m->optional && !m->pattern.variable &&
          m->pattern.steps.empty() && m->pattern.selector == PathSelector{} && n.variable && n.labels.empty() &&
          n.properties.empty() && !n.property_predicate_present) {
        interludes.push_back(Interlude{matched.size(), nullptr, m});
        filterable = false;
        continue;
      }
      // A WHERE after a MATCH with a step filters its paths: the host's.
      filterable = m->pattern.steps.empty();
      matched.push_back(*m);
      scanning.push_back(false);
      // The host's image compares integers only, over a column that holds
      // nothing else.
      const auto* compared = m->access_path.get<access::PropertyComparisonScan>();
      const auto property = compared ? in.names->property_id(compared->property) : std::nullopt;
      narrowed.push_back(image_current && property && integer_literal_or_parameter(compared->value, *in.parameters) &&
                         in.graph->node_property_kind(*property) == graph::ColumnKind::Integer);
    }
    // The MATCH scopes with a relationship step: the host keeps the steps
    // of one MATCH's patterns on different relationships. A step's start is
    // bound before (the MATCH starts from it) or matched by the MATCH's own
    // access path.
    std::set<std::uint32_t> step_scopes;
    for (const op::Match& m : matched) {
      const Pattern& p = m.pattern;
      const bool follows = access_follows_pattern(m.access_path, p.start) ||
                           (!p.steps.empty() && m.access_path.get<access::BoundStart>());
      if (m.optional || p.variable || !(p.selector == PathSelector{}) || !follows ||
          (!p.steps.empty() && !step_scopes.insert(m.scope).second))
        return false;
      matches.push_back(&m);
    }
    return true;
  }

  // The clauses, then what returns their rows: the sort (an ORDER BY, or
  // one the planner fused with its LIMIT), at most one projection dropping
  // sort columns, one SKIP and one LIMIT. Unsorted, the rows come in the
  // host's order: the input rows', each row's matches as the host's match
  // finds them; the publisher runs each as the host's own, in plan order.
  bool read_clauses() {
    const PhysicalOperator* order = nullptr;
    const op::Project* dropping = nullptr;
    const op::Skip* skip = nullptr;
    const op::Limit* limit = nullptr;
    for (; at < ops.size(); ++at) {
      const bool open = !returned && deletes.empty();
      if (const auto* s = ops[at].get<op::Set>(); s && open && !merges.empty() && sets.size() < 64) {
        sets.push_back(s);
      } else if (const auto* m = ops[at].get<op::Merge>(); m && open && sets.empty()) {
        merges.push_back(m);
        writes.push_back(&ops[at]);
      } else if (const auto* c = ops[at].get<op::Create>(); c && open && sets.empty()) {
        creates.push_back(c);
        writes.push_back(&ops[at]);
      } else if (const auto* p = ops[at].get<op::Project>(); p && open && !merges.empty()) {
        returned = p;
      } else if (p && returned && !tail_with && !order && !skip && !limit) {
        // A WITH right after the clauses computing values the RETURN returns.
        tail_with = returned;
        returned = p;
      } else if ((ops[at].get<op::OrderBy>() || ops[at].get<op::TopK>()) && returned && !order && !skip && !limit) {
        order = &ops[at];
      } else if (p && order && !dropping && !p->extends_scope) {
        dropping = p;
      } else if (const auto* k = ops[at].get<op::Skip>(); k && returned && !skip && !limit) {
        skip = k;
      } else if (const auto* l = ops[at].get<op::Limit>(); l && returned && !limit) {
        limit = l;
      } else if (const auto* d = ops[at].get<op::Delete>(); d && !returned && !merges.empty() && deletes.size() < 64) {
        deletes.push_back(d);
      } else if (!ops[at].get<op::CardinalityCheckpoint>() && (!ops[at].get<op::Finish>() || at + 1 != ops.size())) {
        return false;
      }
    }
    // The host runs each clause, MATCHes included, over every row before
    // the next (a MATCH keeps its input's row order), so a MATCH changes
    // nothing of the clauses' order: it drops rows, or binds each of
    // several nodes on a row of its own, which the executor does.
    if (merges.empty() || merges.size() > 64 || creates.size() + leading.size() > 64 ||
        (!leading.empty() && !matches.empty()))
      return false;
    writes.insert(writes.begin(), leading.begin(), leading.end());
    return true;
  }

  // What the UNWIND reads: a bound list of maps (an empty list too: no
  // input rows, so nothing is matched or written, and a count returns 0,
  // as on the host) or of plain scalars, or a list the statement writes,
  // evaluated as the request's check evaluates it (a failure, or no rows,
  // is the host's).
  bool read_unwound() {
    if (!unwind) return true;
    if (const auto* parameter = unwind->expression.get<expr::Parameter>()) {
      auto bound = in.parameters->find(parameter->name);
      if (bound == in.parameters->end()) return false;
      const auto* list = bound->second.as_list();
      if (!list) return false;
      if (list->empty() || list->front().as_map()) {
        rows = &bound->second;
        row_variable = unwind->variable;
        return true;
      }
      if (nested_key) return false;
      items.reserve(list->size());
      for (const auto& element : *list) {
        const auto* scalar = element.as_scalar();
        if (!scalar || static_cast<std::uint8_t>(scalar->kind()) > static_cast<std::uint8_t>(types::ValueKind::String))
          return false;
        items.push_back(*scalar);
      }
      item_variable = unwind->variable;
      return true;
    }
    unwound = unwound_expression(unwind->expression, *in.parameters);
    if (!unwound) return false;
    auto list = execution::resident_row_bound_evaluate_expression(*unwound, {});
    if (!list || list->kind != execution::ResidentQuantifierValue::Kind::List || list->items.empty()) return false;
    items.reserve(list->items.size());
    for (const auto& v : list->items) {
      auto scalar = execution::resident_merge_value_to_scalar(v);
      if (!scalar) return false;
      items.push_back(std::move(*scalar));
    }
    item_variable = unwind->variable;
    return true;
  }

  // The request the clauses compile to, without its generation.
  std::optional<ResidentMergeRequest> compile(const PhysicalPlan& plan, Compiler& compiler) {
    compiler.computes_items_ = item_variable.has_value() && !unwound;
    compiler.leading_ = leading.size();
    compiler.carried_ = std::move(carried);
    // The publisher binds the entities a SET or DELETE reads by the plan's
    // names, which a renaming WITH changes.
    if (std::any_of(interludes.begin(), interludes.end(), [](const Interlude& i) { return i.rename; }) &&
        (!sets.empty() || !deletes.empty()))
      return std::nullopt;
    // The WITH's values read what the clauses left: a SET before it may write them.
    if (tail_with && !sets.empty()) return std::nullopt;
    compiler.tail_with_ = tail_with;
    auto compiled = compiler.compile(withs, matches, scanning, interludes, writes, returned, deletes);
    if (!compiled) return std::nullopt;
    // The publisher reads the DELETEs from the plan again: both readings
    // must name the same entities.
    if (!deletes.empty() && merge_delete_stages(plan, *compiled) != std::optional(compiler.deletes_))
      return std::nullopt;
    compiled->unwound = std::move(unwound);
    if (!sets.empty() && !plain_sets_bound(plan, *compiled, sets, unwind, withs.empty() && !nested_key))
      return std::nullopt;
    return compiled;
  }

  // The request's input rows, from the unwound list as the host unwinds
  // it, with the values computed per row.
  bool fill_inputs(ResidentMergeRequest& q, const Compiler& compiler) {
    std::optional<execution::ResidentRowMutationInputs> inputs;
    if (rows && nested_key) {
      inputs = nested_input_rows(*rows, *nested_key, q.input_keys);
      if (inputs && inputs->empty()) return false;
    } else if (rows && !compiler.computed_.empty()) {
      inputs = computed_input_rows(*rows, q.input_keys, compiler.computed_, in.execution->cancellation);
    } else if (rows) {
      inputs = unwound_input_rows(*rows, q.input_keys);
    } else if (item_variable && !compiler.computed_.empty()) {
      inputs = computed_item_rows(items, q.input_keys, compiler.computed_, in.execution->cancellation);
    } else if (item_variable) {
      q.inputs.reserve(items.size(), items.size());
      for (auto& item : items) {
        q.inputs.add(0, std::move(item));
        q.inputs.end_row();
      }
      return true;
    } else {
      q.inputs.end_row();
      return true;
    }
    if (!inputs) return false;
    q.inputs = std::move(*inputs);
    return true;
  }
};

// The host computes each WITH value through split() on every row before
// any clause runs; one that fails on some row is the host's to report.
bool listed_programs_hold(const ResidentMergeRequest& q, const Compiler& compiler, const ResidentInputs& in) {
  std::vector<std::optional<execution::ResidentQuantifierValue>> values;
  for (std::uint64_t row = 0; !compiler.listed_programs_.empty() && row < q.inputs.size(); ++row) {
    if (row % 1024 == 0 && in.execution->cancellation.is_cancelled()) return false;
    for (const auto& program : compiler.listed_programs_) {
      values.clear();
      for (const auto& read : program.reads) {
        if (read.entity) return false;
        auto v = execution::resident_row_create_input_value(q.inputs, row, read.input, q.input_keys);
        if (!v) return false;
        values.push_back(execution::resident_merge_key_operand(*v));
        if (!values.back()) return false;
      }
      if (!execution::resident_merge_evaluate_key(program, values)) return false;
    }
  }
  return true;
}

// The DELETEs after the clauses as the payload says them: each target the
// slot of the clause that binds it (a DETACH of a node says the
// relationships it deletes with it as the image holds them).
std::vector<execution::bound_merge::ResidentMergeDelete> payload_deletes(const PhysicalPlan& plan,
                                                                         const ResidentMergeRequest& q) {
  std::vector<execution::bound_merge::ResidentMergeDelete> out;
  const auto stages = merge_delete_stages(plan, q);
  if (!stages) return out;
  for (const auto& d : *stages) {
    execution::bound_merge::ResidentMergeDelete lifted{{}, d.detach};
    for (const std::uint16_t c : d.slots) {
      if (c >= q.commands.size()) return {};
      lifted.slots.push_back(q.commands[c].slot);
    }
    out.push_back(std::move(lifted));
  }
  return out;
}

// Stamps the generation the request runs on, seals and checks it, runs it
// and checks what the backend answers before anything is published.
types::Result<std::optional<ResidentMergeWrite>> run_merge_request(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                   const WriteImage& image, ResidentMergeRequest q) {
  const auto& resident = image.resident;
  q.project = in.project;
  q.expected_bookmark = in.expected_bookmark;
  q.expected_graph_revision = resident->graph_revision;
  q.expected_layout_version = resident->layout_version;
  q.catalog_generation = in.names->optimizer_generation();
  q.execution = fresh_execution_id();
  q.node_id_origin = in.next_node_id;
  q.relationship_id_origin = in.next_edge_id;
  q.read_layers = plan.visible_layers.bits;
  q.write_layer = plan.write_layer;
  q.candidate_limits = QV_TRY(merge_candidate_limits(*in.graph, in.index_catalog, q));
  q.capacities.node_domain = resident->node_count;
  q.capacities.relationship_domain = resident->edge_count;
  const auto sealed = q.seal();
  const auto valid = sealed ? q.validate() : sealed;
  if (!valid) {
    if (leaves_to_host(valid.error())) return declined<ResidentMergeWrite>();
    return types::fail(valid.error());
  }
  auto deletes = payload_deletes(plan, q);
  q = merge_record_memo().through_record(std::move(q), deletes);
  QV_CHECK(types::check_execution(*in.execution));
  // Plain SETs, REMOVEs and DELETEs after the clauses change what the
  // columns read, so the payload says no column value of such a statement.
  execution::ResidentMergeAsk ask;
  ask.payload = execution::bound_merge::checks_merge_payloads();
  ask.later_writes =
      ask.payload && std::any_of(plan.operators.begin(), plan.operators.end(), [](const PhysicalOperator& o) {
        return o.get<op::Set>() != nullptr || o.get<op::Remove>() != nullptr || o.get<op::Delete>() != nullptr;
      });
  if (ask.payload) ask.deletes = std::move(deletes);
  auto answer = image.backend->execute_merge(q, ask, in.execution->cancellation);
  types::Result<execution::ResidentMergeResult> raw =
      answer ? types::Result<execution::ResidentMergeResult>(std::move(answer->result))
             : std::unexpected(std::move(answer.error()));
  // Whichever backend answered, the payload it gave must pass the payload's
  // check too; a refusal is the run's own error.
  std::shared_ptr<const execution::bound_merge::ResidentMergeSaidValues> said;
  if (raw && ask.payload) {
    auto checked = execution::bound_merge::check_merge_payload_for_publication(
        q, std::move(answer->payload), resident->node_count, resident->edge_count, ask.later_writes, ask.deletes,
        resident.get(), answer->walks ? &*answer->walks : nullptr, execution::mutation_road(*image.backend),
        answer->lift ? &*answer->lift : nullptr);
    if (!checked) raw = std::unexpected(std::move(checked.error()));
    else said = std::make_shared<const execution::bound_merge::ResidentMergeSaidValues>(std::move(*checked));
  }
  if (!raw) {
    // A taken identity means the image moved under the statement: the host
    // picks free identities of its own.
    if (leaves_to_host(raw.error()) || raw.error().code() == types::ErrorCode::TransactionConflict)
      return declined<ResidentMergeWrite>();
    return types::fail(std::move(raw.error()));
  }
  ResidentMergeWrite out;
  const auto road = execution::mutation_road(*image.backend);
  out.result = QV_TRY(execution::ResidentMergeResult::validate_for_publication(
      std::move(*raw), q, road, resident->node_count, resident->edge_count));
  out.request = std::make_shared<const ResidentMergeRequest>(std::move(q));
  out.said = std::move(said);
  return std::optional<ResidentMergeWrite>(std::move(out));
}

// The image a MERGE is checked and run against: the write image, or, for
// a backend that runs row programs on a device image without offering its
// reference form to the read families, that form, when it shows the
// statement's graph.
std::optional<WriteImage> merge_image(const ResidentInputs& in) {
  if (auto image = write_image(in)) return image;
  execution::ExecutionBackend* backend = in.write_backend ? in.write_backend() : nullptr;
  if (!backend || !backend->supports_native_merge()) return std::nullopt;
  auto resident = backend->row_mutation_image(in.project);
  if (!resident || !(resident->bookmark == in.expected_bookmark) || resident->graph_revision != in.graph->revision())
    return std::nullopt;
  return WriteImage{backend, std::move(resident)};
}

}  // namespace

types::Result<std::optional<ResidentMergeWrite>> run_merge_plan(const PhysicalPlan& plan, const ResidentInputs& in) {
  if (auto single = singleton_distinct_merge(plan)) return run_merge_plan(*single, in);
  if (!plan.union_branches.empty() || plan.at_time || plan.operators.empty()) return declined<ResidentMergeWrite>();
  // A declared temporal property is written as a sample; that is the host's.
  if (in.temporal_store && !in.temporal_store->declarations().empty()) return declined<ResidentMergeWrite>();
  MergePlanReading r(plan.operators, in);
  if (!r.read_leading() || !r.read_unwinds() || !r.read_matches() || !r.read_clauses() || !r.read_unwound())
    return declined<ResidentMergeWrite>();
  Compiler compiler(in, r.row_variable, r.item_variable, r.nested_variable, r.rows);
  auto compiled = r.compile(plan, compiler);
  if (!compiled) return declined<ResidentMergeWrite>();
  ResidentMergeRequest q = std::move(*compiled);
  const auto image = merge_image(in);
  if (!image || in.next_node_id == 0 || in.next_edge_id == 0) return declined<ResidentMergeWrite>();
  if (!image->backend->supports_native_merge()) return declined<ResidentMergeWrite>();
  if (!r.fill_inputs(q, compiler) || !listed_programs_hold(q, compiler, in)) return declined<ResidentMergeWrite>();
  return run_merge_request(plan, in, *image, std::move(q));
}

}  // namespace qv::cypher::resident
