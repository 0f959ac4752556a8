#include "cypher/syntax/pattern_calls.h"

#include <limits>

namespace qv::cypher {

namespace {

Expression name_or_null(std::optional<std::string> name) {
  return name ? Expression::string(std::move(*name)) : Expression::null();
}

Expression strings(std::vector<std::string> names) {
  std::vector<Expression> items;
  items.reserve(names.size());
  for (auto& n : names) items.push_back(Expression::string(std::move(n)));
  return Expression::list(std::move(items));
}

Expression hop(std::optional<std::uint32_t> h) { return h ? Expression::integer(*h) : Expression::null(); }

Expression encode_relationship(RelationshipPattern r) {
  std::vector<Expression> args;
  args.reserve(7);
  args.push_back(name_or_null(std::move(r.variable)));
  args.push_back(strings(std::move(r.types)));
  args.push_back(Expression::integer(static_cast<std::int64_t>(r.direction)));
  args.push_back(Expression::boolean(r.variable_length));
  args.push_back(hop(r.min_hops));
  args.push_back(hop(r.max_hops));
  args.push_back(Expression::map(std::move(r.properties)));
  return Expression::function({std::string(kPatternRelationshipName)}, std::move(args));
}

const LiteralValue* literal(const Expression& e) {
  auto* l = e.get<expr::Literal>();
  return l ? &l->value : nullptr;
}

bool is_kind(const Expression& e, LiteralValue::Kind k) {
  auto* l = literal(e);
  return l && l->kind() == k;
}

// An Integer literal read as unsigned and at most `max`.
std::optional<std::uint64_t> small_integer(const Expression& e, std::uint64_t max) {
  auto* l = literal(e);
  if (!l || l->kind() != LiteralValue::Kind::Integer) return std::nullopt;
  auto v = static_cast<std::uint64_t>(l->as_int());
  if (v > max) return std::nullopt;
  return v;
}

// A Null literal (absent) or an Integer literal that fits 32 bits.
struct OptionalU32 {
  bool ok = false;
  std::optional<std::uint32_t> value;
  explicit operator bool() const { return ok; }
  const std::optional<std::uint32_t>& operator*() const { return value; }
  const std::optional<std::uint32_t>* operator->() const { return &value; }
};

OptionalU32 optional_u32(const Expression& e) {
  if (is_kind(e, LiteralValue::Kind::Null)) return {true, std::nullopt};
  auto v = small_integer(e, std::numeric_limits<std::uint32_t>::max());
  if (!v) return {};
  return {true, static_cast<std::uint32_t>(*v)};
}

std::optional<std::vector<std::string>> string_list(const Expression& e) {
  auto* l = e.get<expr::List>();
  if (!l) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(l->items.size());
  for (const auto& i : l->items) {
    if (!is_kind(i, LiteralValue::Kind::String)) return std::nullopt;
    out.emplace_back(literal(i)->as_string());
  }
  return out;
}

const expr::Function* reserved(const Expression& e, std::string_view name, std::size_t arity) {
  auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || f->name[0] != name || f->arguments.size() != arity) return nullptr;
  return f;
}

std::optional<RelationshipPattern> decode_relationship(const Expression& e) {
  auto* f = reserved(e, kPatternRelationshipName, 7);
  if (!f) return std::nullopt;
  const auto& a = f->arguments;
  RelationshipPattern r;
  auto types = string_list(a[1]);
  auto dir = small_integer(a[2], 2);
  auto* map = a[6].get<expr::Map>();
  auto name = decode_optional_pattern_name(a[0]);
  auto min = optional_u32(a[4]);
  auto max = optional_u32(a[5]);
  if (!types || !dir || !is_kind(a[3], LiteralValue::Kind::Boolean) || !map || !name || !min || !max)
    return std::nullopt;
  r.variable = std::move(name->name);
  r.types = std::move(*types);
  r.direction = static_cast<Direction>(*dir);
  r.variable_length = literal(a[3])->as_bool();
  r.min_hops = *min;
  r.max_hops = *max;
  r.properties = map->entries;
  return r;
}

}  // namespace

bool is_reserved_call(const Expression& e, std::string_view name) {
  auto* f = e.get<expr::Function>();
  return f && !f->distinct && f->name.size() == 1 && f->name[0] == name;
}

Expression encode_pattern_node(NodePattern node) {
  std::vector<Expression> args;
  args.reserve(4);
  args.push_back(name_or_null(std::move(node.variable)));
  args.push_back(strings(std::move(node.labels)));
  args.push_back(Expression::boolean(node.property_predicate_present));
  args.push_back(Expression::map(std::move(node.properties)));
  return Expression::function({std::string(kPatternNodeName)}, std::move(args));
}

std::vector<Expression> encode_pattern(Pattern pattern) {
  std::vector<Expression> steps;
  steps.reserve(pattern.steps.size());
  for (auto& s : pattern.steps) {
    std::vector<Expression> pair;
    pair.reserve(2);
    pair.push_back(encode_relationship(std::move(s.relationship)));
    pair.push_back(encode_pattern_node(std::move(s.node)));
    steps.push_back(Expression::list(std::move(pair)));
  }
  std::vector<Expression> args;
  args.reserve(5);
  args.push_back(name_or_null(std::move(pattern.variable)));
  std::vector<Expression> selector;
  selector.push_back(Expression::integer(static_cast<std::int64_t>(pattern.selector.kind)));
  if (pattern.selector.kind == PathSelector::Kind::Shortest) {
    selector.push_back(Expression::integer(pattern.selector.count));
    selector.push_back(Expression::boolean(pattern.selector.groups));
  } else {
    selector.push_back(Expression::null());
    selector.push_back(Expression::boolean(false));
  }
  args.push_back(Expression::list(std::move(selector)));
  args.push_back(Expression::integer(static_cast<std::int64_t>(pattern.mode)));
  args.push_back(encode_pattern_node(std::move(pattern.start)));
  args.push_back(Expression::list(std::move(steps)));
  return args;
}

std::optional<OptionalPatternName> decode_optional_pattern_name(const Expression& e) {
  if (is_kind(e, LiteralValue::Kind::Null)) return OptionalPatternName{};
  if (is_kind(e, LiteralValue::Kind::String)) return OptionalPatternName{std::string(literal(e)->as_string())};
  return std::nullopt;
}

std::optional<NodePattern> decode_pattern_node(const Expression& e) {
  auto* f = reserved(e, kPatternNodeName, 4);
  if (!f) return std::nullopt;
  const auto& a = f->arguments;
  auto labels = string_list(a[1]);
  auto* map = a[3].get<expr::Map>();
  auto name = decode_optional_pattern_name(a[0]);
  if (!labels || !map || !is_kind(a[2], LiteralValue::Kind::Boolean) || !name) return std::nullopt;
  NodePattern n;
  n.variable = std::move(name->name);
  n.labels = std::move(*labels);
  n.property_predicate_present = literal(a[2])->as_bool();
  n.properties = map->entries;
  return n;
}

std::optional<Pattern> decode_pattern(std::span<const Expression> a) {
  if (a.size() != 5) return std::nullopt;
  Pattern p;
  auto* steps = a[4].get<expr::List>();
  if (!steps) return std::nullopt;
  for (const auto& s : steps->items) {
    auto* pair = s.get<expr::List>();
    if (!pair || pair->items.size() != 2) return std::nullopt;
    auto rel = decode_relationship(pair->items[0]);
    if (!rel) return std::nullopt;
    auto node = decode_pattern_node(pair->items[1]);
    if (!node) return std::nullopt;
    p.steps.push_back(PatternStep{std::move(*rel), std::move(*node)});
  }
  auto name = decode_optional_pattern_name(a[0]);
  if (!name) return std::nullopt;
  p.variable = std::move(name->name);
  auto* sel = a[1].get<expr::List>();
  if (!sel || sel->items.size() != 3) return std::nullopt;
  auto position = small_integer(sel->items[0], 4);
  auto count = optional_u32(sel->items[1]);
  if (!position || !count || !is_kind(sel->items[2], LiteralValue::Kind::Boolean)) return std::nullopt;
  bool groups = literal(sel->items[2])->as_bool();
  if (*position < 4) {
    if (count->has_value() || groups) return std::nullopt;
    p.selector.kind = static_cast<PathSelector::Kind>(*position);
  } else {
    if (!count->has_value() || **count == 0) return std::nullopt;
    p.selector = PathSelector{PathSelector::Kind::Shortest, **count, groups};
  }
  auto mode = small_integer(a[2], 2);
  if (!mode) return std::nullopt;
  p.mode = static_cast<PathMode>(*mode);
  auto start = decode_pattern_node(a[3]);
  if (!start) return std::nullopt;
  p.start = std::move(*start);
  return p;
}

Expression Expression::pattern_predicate(Pattern pattern) {
  return function({std::string(kPatternPredicateName)}, encode_pattern(std::move(pattern)));
}

Expression Expression::pattern_comprehension(Pattern pattern, std::optional<Expression> where, Expression projection) {
  auto args = encode_pattern(std::move(pattern));
  std::vector<Expression> w;
  if (where) w.push_back(std::move(*where));
  args.push_back(list(std::move(w)));
  args.push_back(std::move(projection));
  return function({std::string(kPatternComprehensionName)}, std::move(args));
}

Expression Expression::entity_label_predicate(Expression subject, std::vector<std::string> labels) {
  std::vector<Expression> args;
  args.reserve(labels.size() + 1);
  args.push_back(std::move(subject));
  for (auto& l : labels) args.push_back(string(std::move(l)));
  return function({std::string(kEntityLabelPredicateName)}, std::move(args));
}

std::optional<Pattern> Expression::pattern_predicate_pattern(const Expression& e) {
  if (!is_reserved_call(e, kPatternPredicateName)) return std::nullopt;
  return decode_pattern(e.get<expr::Function>()->arguments);
}

std::optional<Expression::ComprehensionParts> Expression::pattern_comprehension_parts(const Expression& e) {
  auto* f = reserved(e, kPatternComprehensionName, 7);
  if (!f) return std::nullopt;
  auto* where = f->arguments[5].get<expr::List>();
  if (!where || where->items.size() > 1) return std::nullopt;
  // The pattern is the first five arguments, read in place.
  auto pattern = decode_pattern(std::span(f->arguments).first(5));
  if (!pattern) return std::nullopt;
  return ComprehensionParts{std::move(*pattern), where->items.empty() ? nullptr : &where->items[0], &f->arguments[6]};
}

}  // namespace qv::cypher
