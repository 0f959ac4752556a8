// The request of one DELETE statement: its selection, the filters, the
// targets and what follows the DELETE (delete_compile_internal.h).
#include <algorithm>
#include <map>
#include <string>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/delete_compile_internal.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/variable_path_compile.h"
#include "cypher/syntax/expression_rules.h"
#include "execution/backend/resident_delete_paths.h"
#include "execution/result/value.h"

namespace qv::cypher::resident::delete_detail {
namespace {

// A variable-length step from zero hops over only types the catalog does
// not know still matches its start node, which the walks here, taking
// such a step as matching nothing, would lose.
bool zero_hops_over_unknown_types(const PhysicalPlan& plan, const graph::NameCatalog& names) {
  for (const auto& o : plan.operators) {
    const auto* m = o.get<op::Match>();
    if (!m) continue;
    for (const auto& step : m->pattern.steps) {
      const RelationshipPattern& r = step.relationship;
      if (!r.variable_length || r.min_hops.value_or(1) != 0 || r.types.empty()) continue;
      if (std::none_of(r.types.begin(), r.types.end(),
                       [&](const std::string& t) { return names.relationship_type_id(t).has_value(); }))
        return true;
    }
  }
  return false;
}

// The walk after the start's filters, in the rows and in what is read.
void walk_after_start_filters(execution::ResidentNodePipelineRequest& s) {
  auto& last = s.continuations.empty() ? *s.expansion : s.continuations.back();
  last.optional = true;
  s.relationship_null_filter = false;
}

// One DELETE statement's request, compiled step by step: the first MATCH,
// the clauses up to the DELETE, its targets and what follows it, then the
// selection, what the host reads besides, and the request's obligations and
// bounds. Each step that returns false declines the statement.
class DeleteBody {
 public:
  DeleteBody(const PhysicalPlan& plan, const CompileInputs& inputs, const execution::ResidentWriteGeneration& target,
             std::optional<types::EntityKind>& deleted_count, Ordering& ordering)
      : plan(plan),
        inputs(inputs),
        target(target),
        deleted_count(deleted_count),
        ordering(ordering),
        ops(plan.operators) {}

  types::Result<std::optional<ResidentDeleteRequest>> compile(bool rows_read_only, bool sealed);

 private:
  // A test taken as a request filter since the last clause that walks on:
  // its places in `filters`, the selection plan and `pipeline_where`,
  // should a later conjunct of its WHERE go to the pipeline.
  struct Held {
    std::size_t filter, op, where;
    Expression part;
  };

  bool take_first_match();
  bool take_trail_endpoints();
  bool take_clauses();
  bool take_ordering(const op::OrderBy* order, const op::TopK* top);
  bool take_paging();
  bool take_match(const op::Match* m);
  bool take_with(const op::Project* p);
  bool take_where(const op::Filter* filter);
  bool take_trail_tests(std::vector<const Expression*>& parts);
  bool check_filter_order();
  bool take_targets_and_continuation();
  bool take_counts();
  bool check_trail_targets();
  bool narrow_start();
  bool name_selection();
  void plan_reads();
  PhysicalPlan read_plan(std::size_t k) const;
  bool join_chain_walk();
  types::Result<bool> compile_pipeline();
  bool shape_selection();
  types::Result<bool> bound_selection();
  types::Result<bool> compile_trail_selection(std::uint64_t& bound);
  types::Result<bool> compile_read_selections();
  types::Result<bool> number_commands();
  types::Result<void> take_continuation_stages();
  bool check_paging();
  types::Result<void> bound_capacities();

  Pattern& selection_pattern() { return selection_plan.operators.front().get<op::Match>()->pattern; }
  bool unknown_type(const std::string& t) const { return !inputs.catalog->relationship_type_id(t); }
  void label_no_node_carries(execution::ResidentNodePipelineRequest& s) const {
    if (!start_label_unknown) return;
    s.labels.push_back(types::LabelId(inputs.catalog->next_label()));
    std::sort(s.labels.begin(), s.labels.end());
  }
  types::Result<std::uint64_t> next_id() {
    if (id == UINT64_MAX)
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE obligation ID space exhausted");
    return id++;
  }

  const PhysicalPlan& plan;
  const CompileInputs& inputs;
  const execution::ResidentWriteGeneration& target;
  std::optional<types::EntityKind>& deleted_count;
  Ordering& ordering;
  const std::vector<PhysicalOperator>& ops;

  const op::Match* match = nullptr;
  std::optional<NullableShape> nullable;
  Bindings bindings;
  Symbols symbols;
  bool variable_path = false;
  PhysicalPlan selection_plan;
  bool path_types_unknown = false, path_label_unknown = false, path_start_unknown = false;
  // A trail endpoint's map: the start's entries test its candidates (the
  // host reads only the starts that match it, index or not), the end's
  // judge each trail as a WHERE of the end does (the host reads every node
  // it walks to before it tests the map).
  std::vector<Expression> start_map_tests;
  std::vector<ResidentDeleteSelectionFilter> end_map_filters;
  // The trail's own pattern for the path request: the walk tests the
  // relationships' map itself (compile_trail_selection), and the names bind
  // no column.
  Pattern trail;

  std::vector<ResidentDeleteSelectionFilter> filters;
  const op::Delete* deletion = nullptr;
  bool projected = false, wrapped = false, collected = false;
  Definitions definitions;
  // An OPTIONAL MATCH of one hop from the first MATCH's node: the names it
  // binds are null on the rows it null-extends.
  bool optional_hop = false;
  Bindings optional_bindings;
  // The hops a later MATCH from the first MATCH's node adds.
  std::size_t later_hops = 0;
  // The filters of the WHERE before that clause (they run before its hops).
  std::size_t filters_before_hops = 0;
  // The later MATCH or OPTIONAL MATCH (its start named as the first
  // MATCH's node), and the WHERE conjuncts the selection pipeline runs
  // itself (true: after that clause).
  std::optional<op::Match> walk;
  std::vector<std::pair<Expression, bool>> pipeline_where;
  std::vector<Held> held;
  // A request filter after a pipeline test that may fail: before an
  // optional hop the selection runs the start's filters first, which would
  // spare rows the host fails on.
  bool piped_seen = false, filter_after_piped = false;
  // The host tests a WHERE's conjuncts in written order; the request's
  // filters run after the pipeline's tests, so a remainder (which fails on
  // a text) of an earlier clause's WHERE, still a request filter when a
  // later test goes to the pipeline, would meet fewer rows than the host's.
  bool modulus_then_piped = false;
  // ORDER BY, SKIP and LIMIT before the DELETE: after them only WITHs that
  // pass names on.
  bool paged = false;
  BeforePaging before;
  // A later MATCH of a node whose label the catalog does not know.
  bool matches_nothing = false;
  // The operator after the DELETE.
  std::size_t at = 1;

  bool start_filter_after_hops = false;
  bool chain_walk = false;
  std::vector<std::pair<ResidentEntityBinding, ResidentDeleteTargetSelector>> targets;
  std::optional<std::optional<ContinuationShape>> continuation;
  std::vector<ResidentEntityBinding> counted;

  // The host's index probe by a WHERE key reads only the nodes it finds:
  // the selection, and what it reads, is cut by the same keys.
  std::vector<Expression> seek_keys;
  // A start label the catalog does not know: no node carries it and the
  // host reads nothing; the selections get an id no node carries in its
  // place.
  bool start_label_unknown = false;
  // The hops over only types the catalog does not know (narrow_start).
  std::optional<std::size_t> first_unknown_hop;
  std::vector<std::size_t> unknown_type_hops;
  std::optional<std::vector<std::uint64_t>> start_ids;

  std::string hidden;
  std::vector<std::string> projected_names;
  // The first MATCH as the selection had it before the chain walk joined
  // it (read_plan walks from this).
  std::optional<op::Match> first_match;
  std::size_t first_hops = 0, total_hops = 0;
  std::vector<std::size_t> read_levels;
  bool walk_types_unknown = false, walk_label_unknown = false;
  bool start_filters_first = false;

  ResidentDeleteRequest q;
  std::uint64_t node_rows = 0, edge_rows = 0;
  std::uint64_t id = 1;
};

// The first MATCH: the names its pattern binds, and the selection's plan
// of it.
bool DeleteBody::take_first_match() {
  if (plan.read_only || !plan.union_branches.empty() || plan.at_time || ops.empty() ||
      zero_hops_over_unknown_types(plan, *inputs.catalog))
    return false;
  match = ops[0].get<op::Match>();
  if (!match) return false;
  if (match->optional) {
    nullable = nullable_shape(plan, *inputs.catalog, *inputs.graph);
    if (!nullable) return false;
  }
  auto scope = pattern_bindings(match->pattern);
  if (!scope) return false;
  bindings = std::move(scope->bindings);
  symbols = scope->symbols;
  variable_path = variable_path_shape(match->pattern);

  selection_plan = reading_plan(plan);
  selection_plan.operators.push_back(ops[0]);
  if (nullable) {
    // Names the catalog does not know match nothing; the pipeline gets ids
    // no entity carries in their place below.
    selection_pattern() = nullable->pattern;
    selection_plan.operators.front().get<op::Match>()->access_path = ScanAccessPath{};
    // Compiled as the mandatory pattern; the pipeline's OPTIONAL start
    // then keeps one null row when nothing matched, as the host does.
    selection_plan.operators.front().get<op::Match>()->optional = false;
  }
  // A path variable stands for the pattern's columns, which the selection
  // returns anyway.
  selection_pattern().variable.reset();
  return true;
}

// The selection stands for the trail's one hop: its columns are the
// trail's start and end, whose maps become tests and filters.
bool DeleteBody::take_trail_endpoints() {
  NodePattern& from = selection_pattern().start;
  NodePattern& to = selection_pattern().steps.front().node;
  const auto start_map = endpoint_map(from, *inputs.parameters);
  const auto end_map = endpoint_map(to, *inputs.parameters);
  if (!start_map || !end_map || (!start_map->empty() && !from.variable)) return false;
  for (const auto& [key, value] : *start_map) {
    // Compared exactly only where the store holds the key as integers.
    const auto property = inputs.catalog->property_id(key);
    if (!property || inputs.graph->node_property_kind(*property) != graph::ColumnKind::Integer) return false;
    start_map_tests.push_back(
        Expression::binary(Expression(expr::Property{box(Expression::variable(*from.variable)), key}),
                           BinaryOperator::Equal, Expression::integer(value)));
  }
  for (const auto& [key, value] : *end_map) {
    ResidentDeleteSelectionFilter f;
    f.binding = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
    f.property = inputs.catalog->property_id(key);
    f.operation = CompareOp::Eq;
    f.operand = value;
    end_map_filters.push_back(f);
  }
  if (!from.properties.empty()) {
    // An index probe by the map is the start's test now.
    auto& access = selection_plan.operators.front().get<op::Match>()->access_path;
    if (access_follows_pattern(access, from) && !access.get<access::LabelScan>() && !access.get<access::AllNodes>())
      access = ScanAccessPath{};
  }
  from.properties.clear();
  from.property_predicate_present = false;
  to.properties.clear();
  to.property_predicate_present = false;
  RelationshipPattern& r = selection_pattern().steps.front().relationship;
  r.variable_length = false;
  r.min_hops.reset();
  r.max_hops.reset();
  r.variable.reset();
  r.properties.clear();
  trail = selection_pattern();
  trail.steps.front().relationship = match->pattern.steps.front().relationship;
  trail.steps.front().relationship.variable.reset();
  trail.steps.front().relationship.properties.clear();
  // A start label the catalog does not know: no start, nothing read; both
  // get an id no node carries in its place below.
  const auto unknown_label = [&](const std::string& l) { return !inputs.catalog->label_id(l); };
  path_start_unknown = std::erase_if(selection_pattern().start.labels, unknown_label) > 0;
  std::erase_if(trail.start.labels, unknown_label);
  if (path_start_unknown) selection_plan.operators.front().get<op::Match>()->access_path = ScanAccessPath{};
  // Names the catalog does not know match nothing: the hop gets ids no
  // entity carries in their place below, as the path request marks them.
  path_types_unknown =
      std::erase_if(r.types, [&](const std::string& t) { return !inputs.catalog->relationship_type_id(t); }) > 0 &&
      r.types.empty();
  path_label_unknown = std::erase_if(selection_pattern().steps.front().node.labels,
                                     [&](const std::string& l) { return !inputs.catalog->label_id(l); }) > 0;
  return true;
}

// The clauses after the first MATCH up to the DELETE.
bool DeleteBody::take_clauses() {
  filters = std::move(end_map_filters);
  for (const auto& [name, b] : bindings) definitions.emplace(name, Expression::variable(name));
  for (; at < ops.size(); ++at) {
    if (const auto* d = ops[at].get<op::Delete>()) {
      deletion = d;
      ++at;
      break;
    }
    if (ops[at].get<op::CardinalityCheckpoint>()) {
      selection_plan.operators.push_back(ops[at]);
      continue;
    }
    // After a map or collect() wrapping a target only the DELETE follows.
    if (wrapped) return false;
    const auto* order = ops[at].get<op::OrderBy>();
    const auto* top = ops[at].get<op::TopK>();
    if (order || top) {
      if (!take_ordering(order, top)) return false;
      continue;
    }
    if (ops[at].get<op::Skip>() || ops[at].get<op::Limit>()) {
      if (!take_paging()) return false;
      continue;
    }
    if (paged && !ops[at].get<op::Project>()) return false;
    // After a later node that matches nothing the host has no row to test
    // or walk on from.
    if (matches_nothing && (ops[at].get<op::Match>() || ops[at].get<op::Filter>())) return false;
    if (const auto* m = ops[at].get<op::Match>()) {
      if (!take_match(m)) return false;
      continue;
    }
    if (const auto* p = ops[at].get<op::Project>()) {
      if (!take_with(p)) return false;
      continue;
    }
    const auto* filter = ops[at].get<op::Filter>();
    if (!filter || !take_where(filter)) return false;
  }
  return true;
}

// An ORDER BY before the DELETE: one integer of the rows; ties between the
// rows kept and those dropped are refused at the run.
bool DeleteBody::take_ordering(const op::OrderBy* order, const op::TopK* top) {
  const auto& items = order ? order->items : top->items;
  auto key = items.size() == 1 ? integer_source(items[0].expression, symbols, *inputs.catalog, *inputs.parameters, true)
                               : std::nullopt;
  if (paged || !key || key->kind != ResidentDeleteIntegerSource::Kind::Property) return false;
  paged = true;
  before.key = *key;
  before.ascending = items[0].ascending;
  if (top) {
    ResidentDeletePostStage st;
    st.kind = ResidentDeletePostStage::Kind::Limit;
    st.rows = top->limit;
    before.paging.push_back(st);
  }
  return true;
}

// A SKIP or LIMIT before the DELETE. Without an ORDER BY the host keeps the
// rows of its MATCH in the order it yields them.
bool DeleteBody::take_paging() {
  const auto* skip = ops[at].get<op::Skip>();
  auto rows = non_negative_count(skip ? skip->count : ops[at].get<op::Limit>()->count, *inputs.parameters);
  if (!rows) return false;
  if (!paged) paged = before.by_node_id = true;
  ResidentDeletePostStage st;
  st.kind = skip ? ResidentDeletePostStage::Kind::Skip : ResidentDeletePostStage::Kind::Limit;
  st.rows = *rows;
  before.paging.push_back(st);
  return true;
}

// A later MATCH or OPTIONAL MATCH walking on from the first MATCH's node.
bool DeleteBody::take_match(const op::Match* m) {
  if (later_hops || optional_hop || nullable || variable_path) return false;
  if (unknown_lone_node(plan, at, *inputs.catalog)) {
    // The host reads the rows before it, testing them, and then finds
    // no node of the label: a filter after every other one drops each
    // row, once they are read.
    matches_nothing = true;
    return true;
  }
  held.clear();
  // A WITH before it passes the node on, renamed or not: the clause
  // walks from it as it would without the WITH.
  auto pattern = from_last_node(match->pattern, m->pattern, bindings, symbols);
  if (!pattern) return false;
  walk = *m;
  walk->pattern = std::move(*pattern);
  if (!m->optional) {
    auto more = later_match_bindings(match->pattern, walk->pattern, symbols);
    if (!more) return false;
    for (const auto& [name, b] : *more) {
      bindings.emplace(name, b);
      symbols.emplace(name, Symbol::entity(b));
      definitions.insert_or_assign(name, Expression::variable(name));
    }
    later_hops = walk->pattern.steps.size();
    filters_before_hops = filters.size();
    selection_plan.operators.push_back(*walk);
    return true;
  }
  if (!optional_hop_shape(match->pattern, walk->pattern, bindings)) return false;
  // A WHERE right after it is its own: it decides what is null-extended.
  std::size_t next = at + 1;
  while (next < ops.size() && ops[next].get<op::CardinalityCheckpoint>()) ++next;
  if (next < ops.size() && (ops[next].get<op::Filter>() || ops[next].get<op::Match>())) return false;
  const PatternStep& step = walk->pattern.steps.front();
  const std::size_t first_steps = match->pattern.steps.size();
  if (first_steps > 0) {
    // The first pattern's end is now the node of its last hop.
    const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
    const auto node =
        ResidentEntityBinding::of_node(ResidentNodeBinding::intermediate(static_cast<std::uint16_t>(first_steps - 1)));
    for (auto& [name, b] : bindings) rebind(b, end, node);
    for (auto& [name, symbol] : symbols) symbol = rebound(std::move(symbol), end, node);
    for (auto& f : filters) rebind(f.binding, end, node);
  }
  auto bind = [&](const std::optional<std::string>& name, ResidentEntityBinding b) {
    if (!name) return;
    bindings.emplace(*name, b);
    optional_bindings.emplace(*name, b);
    symbols.insert_or_assign(*name, Symbol::entity(b));
    definitions.insert_or_assign(*name, Expression::variable(*name));
  };
  bind(step.relationship.variable, ResidentEntityBinding::relationship(static_cast<std::uint16_t>(first_steps)));
  bind(step.node.variable, ResidentEntityBinding::of_node(ResidentNodeBinding::end()));
  selection_plan.operators.push_back(*walk);
  optional_hop = true;
  filters_before_hops = filters.size();
  return true;
}

// A WITH before the DELETE: its names stand for pattern entities, integers
// read now, or a wrapped target.
bool DeleteBody::take_with(const op::Project* p) {
  if (p->projection.distinct || p->projection.items.empty()) return false;
  wrapped = wraps_target(p->projection);
  if (wrapped && (p->projection.items.size() != 1 || p->extends_scope)) return false;
  Symbols next = p->extends_scope ? symbols : Symbols{};
  Definitions next_definitions = p->extends_scope ? definitions : Definitions{};
  for (const auto& item : p->projection.items) {
    auto symbol = projection_symbol(item.expression, symbols, *inputs.catalog, *inputs.parameters);
    if (!symbol) return false;
    collected |= symbol->kind == Symbol::Kind::CollectedEntity || symbol->kind == Symbol::Kind::CollectedList;
    next.insert_or_assign(item.column_name(), std::move(*symbol));
    if (auto d = restated(item.expression, definitions)) {
      next_definitions.insert_or_assign(item.column_name(), std::move(*d));
    } else {
      next_definitions.erase(item.column_name());
    }
  }
  symbols = std::move(next);
  definitions = std::move(next_definitions);
  projected = true;
  return true;
}

// A WHERE before the DELETE: its conjuncts as request filters, or as a test
// the selection pipeline runs.
bool DeleteBody::take_where(const op::Filter* filter) {
  // A WHERE after a WITH names what the WITH made: restated over the
  // pattern's variables, it is a WHERE of the MATCH.
  const std::optional<Expression> predicate =
      projected ? restated(filter->predicate, definitions) : std::optional<Expression>(filter->predicate);
  if (!predicate) return false;
  std::vector<const Expression*> parts;
  conjuncts(*predicate, parts);
  // `true` keeps every row.
  std::erase_if(parts, [](const Expression* part) {
    const auto* l = part->get<expr::Literal>();
    return l && l->value.kind() == LiteralValue::Kind::Boolean && l->value.as_bool();
  });
  if (variable_path && !projected && !take_trail_tests(parts)) return false;
  // The host judges one WHERE's conjuncts together, each on every row it
  // meets (one that fails fails the statement even where another is
  // false): the pipeline runs those it takes as one test, and the
  // request's filters the others after it.
  std::vector<std::optional<ResidentDeleteSelectionFilter>> taken;
  for (const Expression* part : parts)
    taken.push_back(selection_filter(*part, bindings, *inputs.catalog, *inputs.parameters));
  // A remainder fails on a text: beside a test the pipeline runs it must
  // meet every row that test meets, not only those it keeps, so it runs
  // in the pipeline's test too.
  if (std::any_of(taken.begin(), taken.end(), [](const auto& t) { return !t; }))
    for (auto& t : taken)
      if (t && t->modulus) t.reset();
  std::optional<Expression> piped;
  for (std::size_t k = 0; k < parts.size(); ++k)
    if (!taken[k]) piped = piped ? Expression::binary(std::move(*piped), BinaryOperator::And, *parts[k]) : *parts[k];
  piped_seen |= piped && may_fail(*piped);
  if (piped) {
    // After the OPTIONAL MATCH the selection plan would read it as that
    // clause's WHERE; the request's filters drop a null row.
    if (optional_hop) return false;
    // The request's filters judge the selected rows, after the
    // pipeline's: the tests of the WHEREs before this one run in the
    // pipeline in their place, so that it meets only the rows they keep
    // (`a.age > 0` guards a later `a.id % a.age = 0` as on the host, and
    // `r.w > 0` a later `a.id % r.w = 0`), and a remainder meets every
    // row the host's does.
    for (auto h = held.rbegin(); h != held.rend(); ++h) {
      filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(h->filter));
      selection_plan.operators.insert(selection_plan.operators.begin() + static_cast<std::ptrdiff_t>(h->op),
                                      op::Filter{h->part});
      pipeline_where.insert(pipeline_where.begin() + static_cast<std::ptrdiff_t>(h->where), {h->part, later_hops > 0});
    }
    held.clear();
    modulus_then_piped |= std::any_of(filters.begin(), filters.end(), [](const auto& f) { return f.modulus; });
    selection_plan.operators.push_back(op::Filter{*piped});
    pipeline_where.push_back({std::move(*piped), later_hops > 0});
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (!taken[k]) continue;
    filter_after_piped |= piped_seen;
    held.push_back({filters.size(), selection_plan.operators.size(), pipeline_where.size(), *parts[k]});
    filters.push_back(std::move(*taken[k]));
  }
  return true;
}

// The conjuncts of a trail's WHERE that the walk takes itself, removed from
// `parts`: a trail's length compared with an integer raises its fewest hops
// (the walk, and what it reads, stay the same) or holds for every trail its
// longest admits; one that would cut the walk short stays with the host.
// Tests the host runs before it meet every trail.
bool DeleteBody::take_trail_tests(std::vector<const Expression*>& parts) {
  for (std::size_t k = 0; k < parts.size();) {
    const auto test = trail_length_test(*parts[k], match->pattern, *inputs.parameters);
    if (!test) {
      ++k;
      continue;
    }
    // The planner may test the WHERE's other conjuncts first, whatever
    // their written order: none of them may be one that can fail.
    const bool failing_before =
        std::any_of(filters.begin(), filters.end(), [](const auto& f) { return f.modulus.has_value(); }) ||
        std::any_of(parts.begin(), parts.end(), [&](const Expression* e) {
          return may_fail(*e) && !trail_length_test(*e, match->pattern, *inputs.parameters);
        });
    const std::int64_t n = test->second;
    const std::optional<std::uint32_t>& longest = trail.steps.front().relationship.max_hops;
    const auto at_most = [&](std::int64_t most) { return longest && most >= 0 && std::int64_t{*longest} <= most; };
    std::optional<std::int64_t> least;
    bool holds = false;
    switch (test->first) {
      case CompareOp::GreaterOrEqual: least = n; break;
      case CompareOp::Greater: least = n == INT64_MAX ? std::nullopt : std::optional<std::int64_t>(n + 1); break;
      case CompareOp::Eq: least = n, holds = at_most(n); break;
      case CompareOp::LessOrEqual: holds = at_most(n); break;
      case CompareOp::Less: holds = n > INT64_MIN && at_most(n - 1); break;
      default: break;
    }
    if (failing_before || (test->first != CompareOp::GreaterOrEqual && test->first != CompareOp::Greater && !holds) ||
        ((test->first == CompareOp::GreaterOrEqual || test->first == CompareOp::Greater) && !least))
      return false;
    auto& fewest = trail.steps.front().relationship.min_hops;
    std::int64_t hops = fewest.value_or(1);
    if (least) hops = std::max(hops, *least);
    // Bounds that admit no length, or past the step's range, are the host's.
    if ((longest && hops > std::int64_t{*longest}) || hops > UINT32_MAX) return false;
    fewest = static_cast<std::uint32_t>(hops);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
  }
  // A test of every relationship of the trail judges the trail, as the
  // host's WHERE does after the walk.
  for (std::size_t k = 0; k < parts.size();) {
    auto every = trail_relationship_filters(*parts[k], match->pattern, *inputs.catalog, *inputs.parameters);
    if (!every) {
      ++k;
      continue;
    }
    for (auto& f : *every) filters.push_back(std::move(f));
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return true;
}

// The request's filters run where the host's tests would: none the walk
// would judge otherwise.
bool DeleteBody::check_filter_order() {
  if (!deletion || (optional_hop && filter_after_piped) || modulus_then_piped) return false;
  // Paged rows of the selection's own pipeline, whole rows only.
  if (paged && (variable_path || nullable || optional_hop || later_hops || wrapped || collected)) return false;

  // A filter of the start after the clause that walks on from it: the host
  // read every start's hops before it judged them.
  start_filter_after_hops =
      (later_hops || optional_hop) &&
      std::any_of(filters.begin() + static_cast<std::ptrdiff_t>(filters_before_hops), filters.end(),
                  [](const ResidentDeleteSelectionFilter& f) {
                    return f.binding == ResidentEntityBinding::of_node(ResidentNodeBinding::start());
                  });
  // The selection runs the start's filters before an optional hop's walk,
  // which a start filter after it would not see; after a later MATCH it
  // judges every walked row, so the walk is from every start, which one
  // before the clause would have pruned.
  const auto start_filter = [](const ResidentDeleteSelectionFilter& f) {
    return f.binding == ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  };
  if (start_filter_after_hops &&
      (optional_hop ||
       std::any_of(filters.begin(), filters.begin() + static_cast<std::ptrdiff_t>(filters_before_hops), start_filter)))
    return false;
  // An optional hop from the end of the first pattern's hops: the filters
  // before it judge the first MATCH's rows (the host walks on from those it
  // keeps), those after it only the hop's own entities (one of the first
  // MATCH's would judge rows the host walked from every one).
  const std::size_t first_steps = match->pattern.steps.size();
  const auto walk_binding = [&](const ResidentEntityBinding& b) {
    return b == ResidentEntityBinding::relationship(static_cast<std::uint16_t>(first_steps)) ||
           b == ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  };
  // A comparison of two entities' properties judges whole rows: the walk's
  // place of each filter reads one binding.
  if (optional_hop && std::any_of(filters.begin(), filters.end(),
                                  [](const ResidentDeleteSelectionFilter& f) { return f.other.has_value(); }))
    return false;
  chain_walk = optional_hop && first_steps > 0;
  if (chain_walk) {
    for (std::size_t k = filters_before_hops; k < filters.size(); ++k)
      if (!walk_binding(filters[k].binding)) return false;
  }
  return true;
}

// The DELETE's targets, and what follows the DELETE: nothing, a RETURN the
// continuation computes, or counts of its rows (one DELETE clause only: a
// second one could see what the first one deleted).
bool DeleteBody::take_targets_and_continuation() {
  for (const Expression& e : deletion->expressions)
    if (!delete_targets(e, symbols, *inputs.parameters, targets)) return false;

  continuation = continuation_after(ops, at, symbols, *inputs.catalog, *inputs.parameters);
  if (nullable && nullable->output) {
    // The target is null for sure: the RETURN gives its one null row.
    ContinuationShape k;
    ResidentDeletePostStage st;
    st.output = ResidentDeleteOutputSource::of_null_entity(nullable->kind);
    k.stages.push_back(st);
    k.name = *nullable->output;
    k.source = st.output;
    continuation.emplace(std::move(k));
  } else if (nullable && !continuation) {
    return false;
  }
  if (!continuation && !take_counts()) return false;
  // collect() folded the rows into one: what follows counts that row.
  if (collected && *continuation) return false;
  // collect() skips nulls, so ordinals would not count the selected rows.
  if (collected && optional_hop) return false;
  return true;
}

// Counts of the rows after the DELETE, and which of them read an entity the
// DELETE removed.
bool DeleteBody::take_counts() {
  // count(x) of a name the OPTIONAL MATCH binds skips its null rows; a
  // name a WITH passed on counts the entity it stands for.
  Bindings never_null;
  for (const auto& [name, symbol] : symbols) {
    if (symbol.kind != Symbol::Kind::Entity) continue;
    const ResidentEntityBinding& b = symbol.bindings.front();
    if (std::none_of(optional_bindings.begin(), optional_bindings.end(), [&](const auto& o) { return o.second == b; }))
      never_null.emplace(name, b);
  }
  // collect() folded the rows into one, which the host counts.
  if (collected) return false;
  std::optional<const op::Project*> counts = count_after(ops, at, &never_null);
  if (!counts || !*counts) return false;
  // A count reads its variable's entity on every row: one the DELETE
  // removed fails the host's count. Removed on every row, it fails at the
  // first row; removed on some rows only, the host finds out which.
  std::vector<ResidentEntityBinding> deleted, every_row;
  for (const auto& t : targets) {
    deleted.push_back(t.first);
    const bool nullable = std::any_of(optional_bindings.begin(), optional_bindings.end(),
                                      [&](const auto& o) { return o.second == t.first; });
    if (t.second.kind == ResidentDeleteTargetSelector::Kind::EachSelectedRow && !nullable) every_row.push_back(t.first);
  }
  // Removed on some rows only, the run finds out whether any row's
  // entity went; the host fails then with the kind of the first column
  // that reads one, so such counts must read one kind only.
  std::optional<types::EntityKind> kind;
  bool mixed = false;
  for (const auto& item : (*counts)->projection.items) {
    const auto* v = item.expression.get<expr::Function>()->arguments[0].get<expr::Variable>();
    if (!v) continue;
    const ResidentEntityBinding& b = never_null.find(v->name)->second;
    if (never_deleted(b, deleted, deletion->detach)) continue;
    const auto k =
        b.kind == ResidentEntityBinding::Kind::Relationship ? types::EntityKind::Relationship : types::EntityKind::Node;
    mixed |= kind && *kind != k;
    if (!kind) kind = k;
    if (!deleted_on_every_row(b, every_row, deletion->detach,
                              match->pattern.steps.size() + later_hops + (optional_hop ? 1 : 0))) {
      if (std::find(counted.begin(), counted.end(), b) == counted.end()) counted.push_back(b);
      continue;
    }
    if (!deleted_count) deleted_count = k;
  }
  if (!counted.empty() && (mixed || variable_path)) return false;
  // Removed on every row, the host fails at the first row anyway.
  if (deleted_count) counted.clear();
  continuation.emplace();
  return true;
}

// The trails' endpoints or whole trails (a path variable), filters of the
// endpoints, and after the DELETE nothing or a count of the trails: the
// trails are walked, never held as rows to read.
bool DeleteBody::check_trail_targets() {
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  // `DETACH DELETE b, a` deletes what `a, b` does, with the same counts:
  // the commands are taken in the endpoints' order whichever is named first.
  if (targets.size() == 2 && targets[0].first == end && targets[1].first == start) std::swap(targets[0], targets[1]);
  const bool endpoints = std::all_of(targets.begin(), targets.end(), [&](const auto& t) {
    return (t.first == start || t.first == end || t.first == ResidentEntityBinding::relationship(0)) &&
           t.second == ResidentDeleteTargetSelector{};
  });
  const bool endpoint_filters = std::all_of(filters.begin(), filters.end(), [&](const auto& f) {
    return f.binding == start || f.binding == end || f.binding == ResidentEntityBinding::relationship(0);
  });
  const auto counts = [](const ContinuationShape& k) { return execution::counts_read_no_row(k.stages, k.source); };
  const bool pipeline_filters =
      std::any_of(selection_plan.operators.begin(), selection_plan.operators.end(),
                  [](const PhysicalOperator& o) { return !o.get<op::Match>() && !o.get<op::CardinalityCheckpoint>(); });
  return endpoints && endpoint_filters && !pipeline_filters && !(*continuation && !counts(**continuation));
}

// What narrows the selection's start as the host's access path narrows its
// candidates, and the names the catalog does not know.
bool DeleteBody::narrow_start() {
  if (!nullable && !variable_path) {
    start_label_unknown = std::erase_if(selection_pattern().start.labels,
                                        [&](const std::string& l) { return !inputs.catalog->label_id(l); }) > 0;
    if (start_label_unknown) selection_plan.operators.front().get<op::Match>()->access_path = ScanAccessPath{};
  }
  // A hop of the first MATCH or of a later one walking on, over only types
  // the catalog does not know: no relationship carries them and the host
  // walks no further; the hop gets an id no relationship carries in their
  // place below. Unknown names beside known ones add nothing.
  if (!nullable && !variable_path) {
    std::size_t hop = 0;
    for (auto& o : selection_plan.operators) {
      auto* m = o.get<op::Match>();
      if (!m || m->optional) continue;
      for (auto& step : m->pattern.steps) {
        auto& types = step.relationship.types;
        if (std::erase_if(types, [&](const std::string& t) { return unknown_type(t); }) > 0 && types.empty()) {
          unknown_type_hops.push_back(hop);
          if (!first_unknown_hop) first_unknown_hop = hop;
        }
        ++hop;
      }
    }
  }
  // The host's lookup of its start by id reads that node alone (none for a
  // negative id or a null); an id of another kind leaves it to scan, its
  // WHERE judging each candidate.
  if (const auto* by_id = match->access_path.get<access::StableIdSeek>()) {
    const NodePattern& start = selection_pattern().start;
    if (nullable || variable_path || !start.variable || by_id->variable != *start.variable) return false;
    const auto value = constant_value(by_id->id, *inputs.parameters);
    const types::ScalarValue* scalar = value ? value->as_scalar() : nullptr;
    if (!value || (!value->is_null() && !scalar)) return false;
    if (value->is_null()) {
      start_ids.emplace();
    } else if (scalar->kind() == types::ValueKind::Integer) {
      start_ids.emplace();
      if (scalar->as_integer() >= 0) start_ids->push_back(static_cast<std::uint64_t>(scalar->as_integer()));
    }
    selection_plan.operators.front().get<op::Match>()->access_path = ScanAccessPath{};
  }
  if (!nullable) {
    const op::Match& first = *selection_plan.operators.front().get<op::Match>();
    const NodePattern& start = first.pattern.start;
    auto key_of = [&](const std::string& key) {
      return Expression(expr::Property{box(Expression::variable(*start.variable)), key});
    };
    if (const auto* cmp = first.access_path.get<access::PropertyComparisonScan>()) {
      // The host narrows its candidates by an integer comparison only over
      // a property the store holds as integers (run_delete_plan leaves the
      // scan out where the host has no image to narrow them with).
      const auto property = inputs.catalog->property_id(cmp->property);
      if (start.variable && cmp->variable == *start.variable && compare_op_of(cmp->operator_) &&
          integer_literal_or_parameter(cmp->value, *inputs.parameters) && property &&
          inputs.graph->node_property_kind(*property) == graph::ColumnKind::Integer)
        seek_keys.push_back(Expression::binary(key_of(cmp->property), cmp->operator_, cmp->value));
    } else if (!access_follows_pattern(first.access_path, start)) {
      const auto* seek = first.access_path.get<access::IndexSeek>();
      if (!seek || !start.variable ||
          std::find(start.labels.begin(), start.labels.end(), seek->label) == start.labels.end())
        return false;
      for (const auto& [key, value] : seek->keys)
        seek_keys.push_back(Expression::binary(key_of(key), BinaryOperator::Equal, value));
    }
  }
  seek_keys.insert(seek_keys.end(), start_map_tests.begin(), start_map_tests.end());
  // Right after the first MATCH: one after an OPTIONAL MATCH would be its WHERE.
  for (std::size_t k = 0; k < seek_keys.size(); ++k)
    selection_plan.operators.insert(selection_plan.operators.begin() + static_cast<std::ptrdiff_t>(k + 1),
                                    op::Filter{seek_keys[k]});
  return true;
}

// The selection returns every pattern name as its bare variable; without
// any, its start gets a name no statement can spell.
bool DeleteBody::name_selection() {
  hidden = std::string(1, '\0');
  hidden += "resident_delete_start";
  for (const auto& [name, b] : bindings) projected_names.push_back(name);
  if (projected_names.empty()) {
    if (selection_pattern().start.variable) return false;
    selection_pattern().start.variable = hidden;
    projected_names.push_back(hidden);
  }
  return true;
}

// What the host's MATCH reads before its WHERE that the selection's rows
// miss, by level: 0 is every start candidate, k the walk of the first k
// hops from the nodes the earlier steps' tests kept, the k-th node
// untested (the host reads a hop before it tests the node it reaches).
// The rows hold every complete walk the WHERE the selection runs keeps.
void DeleteBody::plan_reads() {
  // A copy: the selection plan grows after.
  first_match = *selection_plan.operators.front().get<op::Match>();
  first_hops = first_match->pattern.steps.size();
  total_hops = first_hops + later_hops + (optional_hop ? 1 : 0);
  const bool where_after =
      std::any_of(pipeline_where.begin(), pipeline_where.end(), [](const auto& w) { return w.second; });
  const NodePattern& last_node = walk              ? walk->pattern.steps.back().node
                                 : first_hops == 0 ? first_match->pattern.start
                                                   : first_match->pattern.steps.back().node;
  const bool last_tested =
      !last_node.labels.empty() || !last_node.properties.empty() || last_node.property_predicate_present;
  if (variable_path) {
    // A node on no path is still a start the host read (none with a label
    // the catalog does not know).
    if (!path_start_unknown) read_levels.push_back(0);
  } else if (nullable && nullable->statically_empty) {
    // The proof matches nothing, but the host read the start candidates it
    // walked from, and the hops it walked before it tested their end node.
    if (!nullable->start_label_removed && first_hops > 0) {
      read_levels.push_back(0);
      if (!nullable->types_emptied && (last_tested || nullable->end_label_removed)) read_levels.push_back(1);
    }
  } else {
    if (!pipeline_where.empty()) read_levels.push_back(0);
    for (std::size_t k = 1; k < total_hops; ++k) read_levels.push_back(k);
    if (total_hops > 0 && (last_tested || (walk ? where_after : !pipeline_where.empty())))
      read_levels.push_back(total_hops);
  }
}

// The plan of what the host reads at level `k` (plan_reads).
PhysicalPlan DeleteBody::read_plan(std::size_t k) const {
  PhysicalPlan p = reading_plan(plan);
  auto strip = [](NodePattern& n) {
    n.labels.clear();
    n.properties.clear();
    n.property_predicate_present = false;
  };
  // Every entity named and returned, so that each hop is walked.
  std::vector<std::string> names;
  auto name = [&](std::optional<std::string>& v) {
    if (!v) v = hidden + "_" + std::to_string(names.size());
    names.push_back(*v);
  };
  auto name_steps = [&](Pattern& pattern) {
    for (auto& step : pattern.steps) {
      name(step.relationship.variable);
      name(step.node.variable);
    }
  };
  op::Match head = *first_match;
  name(head.pattern.start.variable);
  head.pattern.steps.erase(head.pattern.steps.begin() + static_cast<std::ptrdiff_t>(std::min(k, first_hops)),
                           head.pattern.steps.end());
  if (k > 0 && k <= first_hops) strip(head.pattern.steps.back().node);
  name_steps(head.pattern);
  p.operators.push_back(std::move(head));
  for (const Expression& key : seek_keys) p.operators.push_back(op::Filter{key});
  if (k > first_hops && chain_walk) {
    // The hop walks on from the end of the first pattern's: one pattern,
    // as the selection runs it.
    op::Match& whole = *p.operators.front().get<op::Match>();
    PatternStep step = walk->pattern.steps.front();
    std::erase_if(step.relationship.types,
                  [&](const std::string& t) { return !inputs.catalog->relationship_type_id(t); });
    name(step.relationship.variable);
    name(step.node.variable);
    strip(step.node);
    whole.pattern.steps.push_back(std::move(step));
    for (const auto& [e, after] : pipeline_where)
      if (!after) p.operators.push_back(op::Filter{e});
  } else if (k > first_hops) {
    for (const auto& [e, after] : pipeline_where)
      if (!after) p.operators.push_back(op::Filter{e});
    op::Match next = *walk;
    next.optional = false;
    for (auto& step : next.pattern.steps)
      std::erase_if(step.relationship.types, [&](const std::string& t) { return unknown_type(t); });
    next.pattern.steps.erase(next.pattern.steps.begin() + static_cast<std::ptrdiff_t>(k - first_hops),
                             next.pattern.steps.end());
    strip(next.pattern.steps.back().node);
    name_steps(next.pattern);
    p.operators.push_back(std::move(next));
  }
  p.operators.push_back(project_names(names));
  return p;
}

// One pattern of the first MATCH's hops and the optional one, compiled as a
// mandatory walk whose last hop is made optional (shape_selection): the
// pipeline null-extends each row of the hops before it, as the host's
// OPTIONAL MATCH does, and the hop cannot repeat their relationships.
bool DeleteBody::join_chain_walk() {
  auto& operators = selection_plan.operators;
  const auto at_walk = std::find_if(operators.begin() + 1, operators.end(),
                                    [](const PhysicalOperator& o) { return o.get<op::Match>() != nullptr; });
  if (at_walk == operators.end()) return false;
  PatternStep step = at_walk->get<op::Match>()->pattern.steps.front();
  operators.erase(at_walk);
  // Names the catalog does not know match nothing: the hop gets ids no
  // entity carries in their place below, and null-extends every row.
  auto& types = step.relationship.types;
  walk_types_unknown =
      std::erase_if(types, [&](const std::string& t) { return !inputs.catalog->relationship_type_id(t); }) > 0 &&
      types.empty();
  auto& labels = step.node.labels;
  walk_label_unknown = std::erase_if(labels, [&](const std::string& l) { return !inputs.catalog->label_id(l); }) > 0;
  selection_pattern().steps.push_back(std::move(step));
  return true;
}

// The selection's pipeline, each projected name the column the pattern
// gives it.
types::Result<bool> DeleteBody::compile_pipeline() {
  selection_plan.operators.push_back(project_names(projected_names));
  auto compiled = QV_TRY(compile_selection(selection_plan, inputs));
  if (!compiled) return false;
  for (const auto& name : projected_names) {
    auto out = std::find_if(compiled->outputs.begin(), compiled->outputs.end(),
                            [&](const ResidentOutput& o) { return o.name == name; });
    if (out == compiled->outputs.end()) return false;
    const auto bound = bindings.find(name);
    const ResidentEntityBinding b =
        bound == bindings.end() ? ResidentEntityBinding::of_node(ResidentNodeBinding::start()) : bound->second;
    const bool agrees = b.kind == ResidentEntityBinding::Kind::Relationship
                            ? out->kind == ResidentOutput::Kind::Relationship && out->index == b.hop
                            : out->kind == ResidentOutput::Kind::Node && out->binding == b.node;
    if (!agrees) return false;
  }
  start_filters_first = optional_hop || (later_hops && !start_filter_after_hops);
  static_cast<execution::ResidentWriteGeneration&>(q) = target;
  q.selection = std::move(compiled->pipeline);
  q.start_node_ids = std::move(start_ids);
  return true;
}

// The compiled selection marked as the host walks it: ids no entity carries
// for the names the catalog does not know, the optional hops, the start's
// filters before a later walk.
bool DeleteBody::shape_selection() {
  label_no_node_carries(q.selection);
  if (q.selection.hop_count() != match->pattern.steps.size() + later_hops + (optional_hop ? 1 : 0) ||
      q.selection.offset != 0 || q.selection.correlated_optional || q.selection.initial_optional ||
      q.selection.relationship_null_filter)
    return false;
  for (const std::size_t hop : unknown_type_hops)
    (hop == 0 ? *q.selection.expansion : q.selection.continuations[hop - 1]).relationship_types = {
        types::RelationshipTypeId(inputs.catalog->next_relationship_type())};
  if (chain_walk) {
    auto& last = q.selection.continuations.empty() ? *q.selection.expansion : q.selection.continuations.back();
    // Tests of the hop's far node are its own, kept with the hop.
    for (const auto& p : q.selection.predicates)
      if (p.binding == ResidentNodeBinding::end()) return false;
    if (!last.end_predicates.empty() || !last.relationship_predicates.empty()) return false;
    if (walk_types_unknown)
      last.relationship_types = {types::RelationshipTypeId(inputs.catalog->next_relationship_type())};
    if (walk_label_unknown) {
      last.end_labels.push_back(types::LabelId(inputs.catalog->next_label()));
      std::sort(last.end_labels.begin(), last.end_labels.end());
    }
    last.optional = true;
  }
  if (optional_hop && !q.selection.hops().back()->optional) return false;
  if (later_hops && !start_filter_after_hops) {
    // The later MATCH's last hop as an optional one whose null rows drop:
    // the same rows, marked as walked from the first MATCH's node, so the
    // start's filters run before the walk, as the host's WHERE between the
    // clauses does.
    walk_after_start_filters(q.selection);
  }
  if (nullable) {
    q.selection.initial_optional = true;
    const std::vector<const execution::ResidentExpansion*> hops = q.selection.hops();
    if ((nullable->types_emptied || nullable->end_label_removed) && hops.empty()) return false;
    if (nullable->start_label_removed) {
      q.selection.labels.push_back(types::LabelId(inputs.catalog->next_label()));
      std::sort(q.selection.labels.begin(), q.selection.labels.end());
    }
    if (!hops.empty()) {
      auto& hop = q.selection.expansion ? *q.selection.expansion : q.selection.continuations.front();
      if (nullable->types_emptied)
        hop.relationship_types = {types::RelationshipTypeId(inputs.catalog->next_relationship_type())};
      if (nullable->end_label_removed) {
        hop.end_labels.push_back(types::LabelId(inputs.catalog->next_label()));
        std::sort(hop.end_labels.begin(), hop.end_labels.end());
      }
    }
    q.selection_is_statically_empty = nullable->statically_empty;
  }
  read_only_selection(q.selection, q.project);
  return true;
}

// The most rows the selection gives, within the compact row ABI.
types::Result<bool> DeleteBody::bound_selection() {
  node_rows = inputs.graph->node_rows(), edge_rows = inputs.graph->edge_rows();
  std::uint64_t bound = 0;
  if (variable_path) {
    if (!QV_TRY(compile_trail_selection(bound))) return false;
  } else {
    const auto rows = QV_TRY(selection_rows(*inputs.graph, q.selection));
    if (!rows)
      return types::fail(types::ErrorCode::ResultBudgetExceeded,
                         "resident DELETE selection exceeds its compact row ABI");
    bound = *rows;
  }
  if (bound >= (std::uint64_t{1} << 32))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE selection exceeds its compact row ABI");
  q.selection.max_output_rows = std::max<std::uint64_t>(bound, 1);
  if (q.variable_path_selection) {
    q.variable_path_selection->maximum_output_rows = q.selection.max_output_rows;
    q.variable_path_selection->maximum_frontier_paths = q.selection.max_output_rows;
    q.variable_path_selection->expected_graph_revision = q.expected_graph_revision;
    q.variable_path_selection->expected_layout_version = q.expected_layout_version;
  }
  QV_CHECK(q.selection.validate_mutation());
  return true;
}

// The trails' own selection, and its most rows in `bound`.
types::Result<bool> DeleteBody::compile_trail_selection(std::uint64_t& bound) {
  VariablePathCompileInputs in;
  in.project = target.project;
  in.expected_bookmark = target.expected_bookmark;
  in.catalog = inputs.catalog;
  in.graph = inputs.graph;
  in.parameters = inputs.parameters;
  const auto rows = variable_path_rows(edge_rows, targets.size());
  if (!rows || *rows == 0) return false;
  in.capacity = *rows;
  auto path = QV_TRY(compile_request(plan, in, trail, target.execution));
  if (!path || path->segments.size() != 1) return false;
  // Every relationship of a trail matches the map: integer values only
  // (another kind of value the host compares on its own terms); a key the
  // catalog does not know is an id no relationship carries. Two values of
  // one key stay with the host.
  std::map<types::PropertyId, std::int64_t> fixed;
  for (const MapEntry& entry : match->pattern.steps.front().relationship.properties) {
    const auto value = integer_literal_or_parameter(entry.value, *inputs.parameters);
    if (!value) return false;
    const auto key = inputs.catalog->property_id(entry.key);
    const auto [it, inserted] = fixed.emplace(key ? *key : types::PropertyId(inputs.catalog->next_property()), *value);
    if (!inserted && (key && it->second != *value)) return false;
  }
  for (const auto& [key, value] : fixed) path->segments.front().relationship_integer_predicates.push_back({key, value});
  if (path_start_unknown) {
    const types::LabelId none(inputs.catalog->next_label());
    for (auto* labels :
         {&q.selection.labels, &std::get<execution::ResidentVariablePathVisibleNodeScan>(path->input).labels}) {
      labels->push_back(none);
      std::sort(labels->begin(), labels->end());
    }
  }
  auto& hop = q.selection.expansion ? *q.selection.expansion : q.selection.continuations.front();
  if (path_types_unknown)
    hop.relationship_types = {types::RelationshipTypeId(inputs.catalog->next_relationship_type())};
  if (path_label_unknown) {
    hop.end_labels.push_back(types::LabelId(inputs.catalog->next_label()));
    std::sort(hop.end_labels.begin(), hop.end_labels.end());
  }
  bound = path->maximum_output_rows;
  q.variable_path_selection = std::move(*path);
  return true;
}

// The read selections of what the host reads besides the selected rows.
types::Result<bool> DeleteBody::compile_read_selections() {
  for (std::size_t k : read_levels) {
    // A hop over types the catalog does not know walks nothing.
    if ((walk_types_unknown && k == total_hops) || (first_unknown_hop && k > *first_unknown_hop)) continue;
    auto reads = QV_TRY(compile_selection(read_plan(k), inputs));
    if (!reads) return false;
    execution::ResidentNodePipelineRequest s = std::move(reads->pipeline);
    if (s.hop_count() != k || s.offset != 0 || s.correlated_optional || s.initial_optional ||
        s.relationship_null_filter)
      return false;
    if (k > first_hops && start_filters_first) walk_after_start_filters(s);
    label_no_node_carries(s);
    read_only_selection(s, q.project);
    const auto walked = QV_TRY(selection_rows(*inputs.graph, s));
    if (!walked) return false;
    const std::uint64_t rows = *walked;
    s.max_output_rows = std::max<std::uint64_t>(rows, 1);
    QV_CHECK(s.validate_mutation());
    q.read_selections.push_back(std::move(s));
  }
  return true;
}

// The selection's filters and the commands, each under its obligation.
types::Result<bool> DeleteBody::number_commands() {
  q.selection_obligation = obligation(QV_TRY(next_id()), OKind::MutationSelect, Scope::Kind::Selection);
  if (matches_nothing) {
    // Every row's tests run first, as the host's do; a filter of a key no
    // node holds then drops it.
    if (paged || collected || start_filters_first) return false;
    ResidentDeleteSelectionFilter none;
    none.binding = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
    filters.push_back(std::move(none));
  }
  if (filters.size() > 65535)
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE selection filter index exceeds u16");
  for (std::size_t k = 0; k < filters.size(); ++k) {
    filters[k].obligation = obligation(QV_TRY(next_id()), OKind::Filter, Scope::Kind::Filter, k);
    q.selection_filters.push_back(filters[k]);
  }
  q.read_dependency_obligation = obligation(QV_TRY(next_id()), OKind::MutationReadSet, Scope::Kind::Selection);
  if (targets.size() > 65535)
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE command index exceeds u16");
  for (std::size_t c = 0; c < targets.size(); ++c) {
    ResidentDeleteCommand command;
    command.target = targets[c].first;
    command.selector = targets[c].second;
    command.detach = deletion->detach;
    command.rhs_obligation = obligation(QV_TRY(next_id()), OKind::MutationRhs, Scope::Kind::MutationCommand, c);
    command.effect_obligation = obligation(QV_TRY(next_id()), OKind::MutationEffect, Scope::Kind::MutationCommand, c);
    q.commands.push_back(command);
  }
  return true;
}

// The continuation's stages after the DELETE, and what its ordering leaves
// for after the deletion.
types::Result<void> DeleteBody::take_continuation_stages() {
  ContinuationShape& shape = **continuation;
  ordering.ascending = shape.ascending;
  ordering.paging = std::move(shape.ordered_paging);
  ordering.after_aggregate = std::move(shape.after_aggregate);
  ordering.constant = shape.constant;
  ResidentDeleteContinuation k;
  if (shape.stages.size() > 65535)
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE stage index exceeds u16");
  std::uint64_t rows = q.selection.max_output_rows;
  for (std::size_t j = 0; j < shape.stages.size(); ++j) {
    const ResidentDeletePostStage& st = shape.stages[j];
    k.stage_obligations.push_back(obligation(QV_TRY(next_id()), st.obligation_kind(), Scope::Kind::Expression, j));
    switch (st.kind) {
      case ResidentDeletePostStage::Kind::Skip: rows = rows > st.rows ? rows - st.rows : 0; break;
      case ResidentDeletePostStage::Kind::Limit: rows = std::min(rows, st.rows); break;
      case ResidentDeletePostStage::Kind::SumInteger:
      case ResidentDeletePostStage::Kind::Count: rows = 1; break;
      default: break;
    }
  }
  k.final_relation_obligation =
      obligation(QV_TRY(next_id()), OKind::Sort, Scope::Kind::Expression, shape.stages.size());
  k.stages = std::move(shape.stages);
  k.output = {std::move(shape.name), shape.source};
  k.maximum_output_rows = k.maximum_output_cells = std::min(rows, inputs.row_budget);
  q.continuation = std::move(k);
  return {};
}

// Paging before the DELETE, left to run_delete_plan.
bool DeleteBody::check_paging() {
  // The window's rows come in the selection's order, not the sort's: only
  // what reads no row may follow (a sum could overflow in one order and
  // not the other).
  if (q.continuation && !execution::counts_read_no_row(q.continuation->stages, q.continuation->output.source))
    return false;
  // Node id order is a lone node's (a pattern of hops orders its paths
  // otherwise); what the DELETE passes on is the window's rows, which a
  // count of the selection would not count.
  if (before.by_node_id &&
      (!match->pattern.steps.empty() || q.selection.hop_count() != 0 || q.continuation || !counted.empty()))
    return false;
  ordering.paged = true;
  ordering.before = std::move(before);
  return true;
}

// The most read dependencies and delete intents the request may record.
types::Result<void> DeleteBody::bound_capacities() {
  std::uint64_t reads = 0, intents = 0;
  if (__builtin_add_overflow(node_rows, edge_rows, &reads))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE read-dependency capacity overflow");
  for (const auto& c : q.commands) {
    const std::uint64_t each =
        c.selector.kind == ResidentDeleteTargetSelector::Kind::EachSelectedRow ? q.selection.max_output_rows : 1;
    if (__builtin_add_overflow(intents, each, &intents))
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE intent capacity overflow");
  }
  if (deletion->detach && __builtin_add_overflow(intents, edge_rows, &intents))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE intent capacity overflow");
  q.maximum_read_dependencies = reads;
  q.maximum_delete_intents = std::max<std::uint64_t>(intents, 1);
  return {};
}

types::Result<std::optional<ResidentDeleteRequest>> DeleteBody::compile(bool rows_read_only, bool sealed) {
  using Out = std::optional<ResidentDeleteRequest>;
  if (!take_first_match()) return declined<ResidentDeleteRequest>();
  if (variable_path && !take_trail_endpoints()) return declined<ResidentDeleteRequest>();
  if (!take_clauses() || !check_filter_order() || !take_targets_and_continuation())
    return declined<ResidentDeleteRequest>();
  if (variable_path && !check_trail_targets()) return declined<ResidentDeleteRequest>();
  if (!narrow_start() || !name_selection()) return declined<ResidentDeleteRequest>();
  plan_reads();
  if (chain_walk && !join_chain_walk()) return declined<ResidentDeleteRequest>();
  if (!QV_TRY(compile_pipeline()) || !shape_selection()) return declined<ResidentDeleteRequest>();
  if (!QV_TRY(bound_selection()) || !QV_TRY(compile_read_selections()) || !QV_TRY(number_commands()))
    return declined<ResidentDeleteRequest>();
  if (*continuation) QV_CHECK(take_continuation_stages());
  if (paged && !check_paging()) return declined<ResidentDeleteRequest>();
  QV_CHECK(bound_capacities());
  q.counted_entities = std::move(counted);
  // A name the catalog does not know, or a test the trail walk does not
  // make, leaves the path selection outside what a backend walks.
  if (q.variable_path_selection && !q.exact_variable_path_delete_profile() &&
      !execution::endpoint_variable_path_delete_profile(q))
    return declined<ResidentDeleteRequest>();
  if (rows_read_only) q.read_selections.clear();
  if (sealed) {
    q.seal();
    QV_CHECK(q.validate());
  }
  return Out(std::move(q));
}

}  // namespace

types::Result<std::optional<ResidentDeleteRequest>> compile_delete_body(
    const PhysicalPlan& plan, const CompileInputs& inputs, const execution::ResidentWriteGeneration& target,
    std::optional<types::EntityKind>& deleted_count, Ordering& ordering, bool rows_read_only, bool sealed) {
  return DeleteBody(plan, inputs, target, deleted_count, ordering).compile(rows_read_only, sealed);
}

}  // namespace qv::cypher::resident::delete_detail
