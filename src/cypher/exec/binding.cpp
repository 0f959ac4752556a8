// The binding evaluator: expressions to bindings that keep node,
// relationship and path references where the expression only passes
// entities along.

#include <algorithm>

#include "cypher/exec/binary.h"
#include "cypher/exec/element_program.h"
#include "cypher/exec/element_slot.h"
#include "cypher/exec/evaluator.h"
#include "cypher/exec/operators.h"
#include "cypher/exec/subquery.h"
#include "cypher/value/compare.h"
#include "cypher/view/render_view.h"
#include "execution/result/huge_pages.h"

namespace qv::cypher::exec {

using execution::NodeRef;
using execution::PathView;
using execution::RelationshipRef;
using execution::ValueMaker;
using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;

namespace {

std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

bool binding_is_null(const BindingValue& b) {
  if (b.is_absent()) return true;
  const ResultValue* v = b.as_value();
  return v && v->is_null();
}

Result<ResultValue> to_result(const BindingValue& b, const EvalEnv& env) {
  return execution::binding_to_result(b, RenderView(env.view));
}

// The whole expression by the value evaluator, brought into binding form.
Result<BindingValue> fallback(const Expression& e, const Row& row, const EvalEnv& env) {
  return untrusted_result_binding(QV_TRY(evaluate_with_temporal(e, row, env)), env.context);
}

bool is_binding_function(BuiltinFunction fn) {
  switch (fn) {
    case BuiltinFunction::Head:
    case BuiltinFunction::Last:
    case BuiltinFunction::Tail:
    case BuiltinFunction::Type:
    case BuiltinFunction::Nodes:
    case BuiltinFunction::ToList:
    case BuiltinFunction::Labels:
    case BuiltinFunction::Reverse:
    case BuiltinFunction::EndNode:
    case BuiltinFunction::Coalesce:
    case BuiltinFunction::StartNode:
    case BuiltinFunction::Relationships: return true;
    default: return false;
  }
}

// The binding of a list operand that is read in part (indexed, its end
// taken): a variable's plain list is taken as it lies, so only the element
// read is converted; anything else as evaluate_binding_with_temporal gives it.
Result<BindingValue> list_operand(const Expression& e, const Row& row, const EvalEnv& env) {
  if (const auto* v = e.get<expr::Variable>()) {
    const BindingValue* b = row.get(v->name);
    if (const ResultValue* plain = b ? b->as_value() : nullptr; plain && plain->as_list()) return *b;
  }
  return evaluate_binding_with_temporal(e, row, env);
}

Result<BindingValue> binding_slice(const expr::Slice& slice, const Row& row, const EvalEnv& env) {
  BindingValue list =
      normalize_untrusted_container(QV_TRY(evaluate_binding_with_temporal(*slice.expression, row, env)));
  BindingValue::List* items = list.as_list();
  if (!items) return query_type("slicing requires a list");
  auto n = static_cast<std::int64_t>(items->size());
  std::int64_t bounds[2] = {0, n};
  const Expression* exprs[2] = {slice.start.get(), slice.end.get()};
  for (int i = 0; i < 2; ++i) {
    if (!exprs[i]) continue;
    ResultValue v = QV_TRY(evaluate_with_temporal(*exprs[i], row, env));
    if (v.is_null()) return BindingValue::absent();
    const ScalarValue* s = v.as_scalar();
    if (!s || s->kind() != ValueKind::Integer) return query_type("INTEGER value required");
    bounds[i] = s->as_integer();
  }
  auto normalise = [n](std::int64_t b) { return b >= 0 ? std::min(b, n) : std::max<std::int64_t>(n + b, 0); };
  std::int64_t start = normalise(bounds[0]), end = normalise(bounds[1]);
  BindingValue::List out;
  for (std::int64_t i = start; i < end; ++i) out.push_back(std::move((*items)[static_cast<std::size_t>(i)]));
  return BindingValue(std::move(out));
}

Result<BindingValue> binding_case(const expr::Case& c, const Row& row, const EvalEnv& env) {
  std::optional<ResultValue> operand;
  if (c.operand) operand = QV_TRY(to_result(QV_TRY(evaluate_binding_with_temporal(*c.operand, row, env)), env));
  const Expression* branch = QV_TRY(select_case_branch(c, operand, row, env));
  if (branch) return evaluate_binding_with_temporal(*branch, row, env);
  return BindingValue::absent();
}

// The iterated list of a binding form. A parameter or a variable is read
// where it lies (neither changes while the form runs): a plain list's
// elements are bound one at a time as copied_result_binding would convert
// them, a binding list's are shared. Any other input is evaluated into `own`.
struct ListInput {
  const ResultValue::List* values = nullptr;
  const BindingValue::List* bindings = nullptr;
  // range(...): its integers, not built.
  bool ranged = false;
  RangeSpec range;
  BindingValue own;
  bool is_null() const noexcept { return !values && !bindings && !ranged; }
  std::size_t size() const noexcept {
    return values ? values->size() : bindings ? bindings->size() : ranged ? range.count : 0;
  }
  std::int64_t integer(std::size_t i) const noexcept {
    // Every counted value lies between the range's ends: no overflow.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(range.start) +
                                     static_cast<std::uint64_t>(range.step) * i);
  }
};

Result<void> binding_list_input(const Expression& e, const Row& row, const EvalEnv& env, const char* message,
                                ListInput& in) {
  if (QV_TRY(range_input(e, row, env, in.ranged, in.range))) return {};
  const ResultValue* value = nullptr;
  if (e.kind() == ExpressionKind::Parameter) {
    const auto& name = e.get<expr::Parameter>()->name;
    auto it = env.context.parameters.find(name);
    if (it == env.context.parameters.end()) return query_type(fmt::format("parameter `${}` is missing", name));
    value = &it->second;
  } else if (e.kind() == ExpressionKind::Variable) {
    const BindingValue* b = row.get(e.get<expr::Variable>()->name);
    if (!b || b->is_absent()) return {};
    if (const BindingValue::List* l = std::as_const(*b).as_list()) {
      in.bindings = l;
      return {};
    }
    value = b->as_value();
    if (!value) return query_type(message);
  }
  if (value) {
    if (value->is_null()) return {};
    in.values = value->as_list();
    if (!in.values) return query_type(message);
    return {};
  }
  in.own = QV_TRY(evaluate_binding_with_temporal(e, row, env));
  // A plain list (another comprehension's) is read in place, its elements
  // converted one at a time as above.
  if (const ResultValue* v = std::as_const(in.own).as_value(); v && v->as_list()) {
    in.values = v->as_list();
    return {};
  }
  in.own = normalize_untrusted_container(std::move(in.own));
  if (binding_is_null(in.own)) return {};
  in.bindings = std::as_const(in.own).as_list();
  if (!in.bindings) return query_type(message);
  return {};
}

// Binds element i of the input, converted as the whole list would be.
void bind_element(ElementSlot& slot, const ListInput& in, std::size_t i) {
  if (in.bindings) return slot.set((*in.bindings)[i]);
  if (in.ranged) return slot.set(ResultValue(ScalarValue::integer(in.integer(i))));
  const ResultValue& v = (*in.values)[i];
  if (v.as_list() || v.as_map()) return slot.set(copied_result_binding(v));
  slot.set(v);
}

// Element i as the element tree reads it; `integer` holds a range's.
ElementView element_view(const ListInput& in, std::size_t i, ScalarValue& integer) {
  if (in.bindings) return ElementView::of((*in.bindings)[i]);
  if (in.values) return ElementView::of((*in.values)[i]);
  integer = ScalarValue::integer(in.integer(i));
  return ElementView::of(integer);
}

// Element i as bind_element binds it, for the form's output; a plain
// value's box comes from `maker`.
BindingValue element_binding(const ListInput& in, std::size_t i, ValueMaker& maker) {
  if (in.bindings) return (*in.bindings)[i];
  if (in.ranged) return maker.make(ResultValue(ScalarValue::integer(in.integer(i))));
  const ResultValue& v = (*in.values)[i];
  if (v.as_list() || v.as_map()) return copied_result_binding(v);
  return maker.make(v);
}

// A range's integers are polled as range() polls while it builds its list.
Result<void> poll_element(const ListInput& in, std::size_t i, const EvalEnv& env) {
  if (in.ranged && i % kPollStride == 0) return types::check_execution(env.context);
  return {};
}

}  // namespace

namespace {

// The conversion of untrusted_result_binding; `poll` runs before every
// kPollStride-th leaf, so a long list converts between polls.
template <typename Poll>
Result<BindingValue> convert_untrusted(ResultValue value, Poll&& poll) {
  if (!value.as_list() && !value.as_map()) return BindingValue(std::move(value));
  std::uint64_t leaves = 0;
  // Converted with a heap stack: nested lists can be as deep as a document.
  struct Frame {
    ResultValue source;
    std::size_t next = 0;
    BindingValue::List list;
    std::vector<BindingValue::Map::Entry> entries;
    std::string key;  // of the child being converted, for a map
    explicit Frame(ResultValue v) : source(std::move(v)) {}
  };
  std::vector<Frame> stack;
  stack.emplace_back(std::move(value));
  for (;;) {
    Frame& top = stack.back();
    ResultValue::List* sl = top.source.as_list();
    ResultValue::Map* sm = top.source.as_map();
    std::size_t size = sl ? sl->size() : sm->size();
    if (top.next < size) {
      std::size_t i = top.next++;
      ResultValue child = sl ? std::move((*sl)[i]) : std::move(sm->value_at(i));
      std::string key = sm ? (*sm)[i].first : std::string();
      if (child.as_list() || child.as_map()) {
        top.key = std::move(key);
        stack.emplace_back(std::move(child));
        continue;
      }
      if (leaves++ % kPollStride == 0) QV_CHECK(poll());
      if (sl) {
        top.list.emplace_back(std::move(child));
      } else {
        top.entries.emplace_back(std::move(key), BindingValue(std::move(child)));
      }
      continue;
    }
    BindingValue done =
        sl ? BindingValue(std::move(top.list)) : BindingValue(BindingValue::Map::from_entries(std::move(top.entries)));
    stack.pop_back();
    if (stack.empty()) return done;
    Frame& parent = stack.back();
    if (parent.source.as_list()) {
      parent.list.push_back(std::move(done));
    } else {
      parent.entries.emplace_back(std::move(parent.key), std::move(done));
    }
  }
}

}  // namespace

BindingValue untrusted_result_binding(ResultValue value) {
  return *convert_untrusted(std::move(value), []() -> Result<void> { return {}; });
}

Result<BindingValue> untrusted_result_binding(ResultValue value, const types::ExecutionContext& polled) {
  return convert_untrusted(std::move(value), [&] { return types::check_execution(polled); });
}

BindingValue copied_result_binding(const ResultValue& value) {
  if (!value.as_list() && !value.as_map()) return BindingValue(value);
  auto nested = [](const ResultValue& child) { return child.as_list() || child.as_map(); };
  // A map or list of leaves (a row of a `$rows` parameter, mostly) is copied
  // without the frame stack of the nested case.
  if (const auto* m = value.as_map();
      m && std::none_of(m->begin(), m->end(), [&](const auto& e) { return nested(e.second); })) {
    std::vector<BindingValue::Map::Entry> entries;
    entries.reserve(m->size());
    for (const auto& [key, child] : *m) entries.emplace_back(key, BindingValue(child));
    return BindingValue(BindingValue::Map::from_entries(std::move(entries)));
  }
  if (const auto* l = value.as_list(); l && std::none_of(l->begin(), l->end(), nested)) {
    BindingValue::List list;
    list.reserve(l->size());
    for (const auto& child : *l) list.emplace_back(child);
    return BindingValue(std::move(list));
  }
  // As untrusted_result_binding, but copies only the leaves: a parameter
  // list is read where it lies instead of being copied whole first.
  struct Frame {
    const ResultValue* source;
    std::size_t next = 0;
    BindingValue::List list;
    std::vector<BindingValue::Map::Entry> entries;
    const std::string* key = nullptr;  // of the child being converted, for a map
    explicit Frame(const ResultValue* v) : source(v) {
      if (const auto* l = v->as_list()) {
        list.reserve(l->size());
      } else {
        entries.reserve(v->as_map()->size());
      }
    }
  };
  std::vector<Frame> stack;
  stack.emplace_back(&value);
  for (;;) {
    Frame& top = stack.back();
    const ResultValue::List* sl = top.source->as_list();
    const ResultValue::Map* sm = top.source->as_map();
    std::size_t size = sl ? sl->size() : sm->size();
    if (top.next < size) {
      std::size_t i = top.next++;
      const ResultValue& child = sl ? (*sl)[i] : (*sm)[i].second;
      if (child.as_list() || child.as_map()) {
        top.key = sm ? &(*sm)[i].first : nullptr;
        stack.emplace_back(&child);
        continue;
      }
      if (sl) {
        top.list.emplace_back(child);
      } else {
        top.entries.emplace_back((*sm)[i].first, BindingValue(child));
      }
      continue;
    }
    BindingValue done =
        sl ? BindingValue(std::move(top.list)) : BindingValue(BindingValue::Map::from_entries(std::move(top.entries)));
    stack.pop_back();
    if (stack.empty()) return done;
    Frame& parent = stack.back();
    if (parent.source->as_list()) {
      parent.list.push_back(std::move(done));
    } else {
      parent.entries.emplace_back(*parent.key, std::move(done));
    }
  }
}

BindingValue normalize_untrusted_container(BindingValue binding) {
  if (ResultValue* v = binding.as_value(); v && (v->as_list() || v->as_map())) {
    return untrusted_result_binding(std::move(*v));
  }
  return binding;
}

Result<BindingValue> evaluate_binding_index(BindingValue container, const ResultValue& index,
                                            const GraphReadView& view) {
  if (binding_is_null(container) || index.is_null()) return BindingValue::absent();
  // The element of a list, or none for an index past either end.
  auto position = [&](std::size_t size) -> Result<std::optional<std::size_t>> {
    const ScalarValue* s = index.as_scalar();
    if (!s || s->kind() != ValueKind::Integer) return query_type("InvalidArgumentType: list index requires an INTEGER");
    std::int64_t i = s->as_integer();
    if (i < 0 || static_cast<std::uint64_t>(i) >= size) return std::optional<std::size_t>();
    return std::optional<std::size_t>(static_cast<std::size_t>(i));
  };
  // A plain list is indexed in place: only the element is converted.
  if (const ResultValue* v = std::as_const(container).as_value(); v && v->as_list()) {
    auto i = QV_TRY(position(v->as_list()->size()));
    return i ? copied_result_binding((*v->as_list())[*i]) : BindingValue::absent();
  }
  container = normalize_untrusted_container(std::move(container));
  if (BindingValue::List* list = container.as_list()) {
    auto i = QV_TRY(position(list->size()));
    return i ? std::move((*list)[*i]) : BindingValue::absent();
  }
  if (BindingValue::Map* map = container.as_map()) {
    const ScalarValue* s = index.as_scalar();
    if (!s || s->kind() != ValueKind::String) {
      return query_type("MapElementAccessByNonString: map index requires a STRING");
    }
    BindingValue* v = map->find(s->as_string().view());
    return v ? std::move(*v) : BindingValue::absent();
  }
  ResultValue base = QV_TRY(execution::binding_to_result(container, RenderView(view)));
  return untrusted_result_binding(QV_TRY(evaluate_dynamic_index(std::move(base), index)));
}

Result<BindingValue> evaluate_binding_map_projection(const Expression& source, std::span<const MapProjectionItem> items,
                                                     const Row& row, const EvalEnv& env) {
  BindingValue base = QV_TRY(evaluate_binding_with_temporal(source, row, env));
  if (binding_is_null(base)) return BindingValue::absent();
  BindingValue::Map base_map;
  const ResultValue* plain = base.as_value();
  if (base.as_node() || base.as_relationship() || (plain && (plain->as_node() || plain->as_relationship()))) {
    ResultValue entity = QV_TRY(to_result(base, env));
    const execution::PropertyMap* props = entity.as_node()           ? &entity.as_node()->properties
                                          : entity.as_relationship() ? &entity.as_relationship()->properties
                                                                     : nullptr;
    if (!props) {
      return types::fail(ErrorCode::Internal, "map projection entity binding materialized as the wrong value type");
    }
    std::vector<BindingValue::Map::Entry> entries;
    for (const auto& [k, v] : *props) {
      entries.emplace_back(k, untrusted_result_binding(QV_TRY(ResultValue::from_property(v))));
    }
    base_map = BindingValue::Map::from_entries(std::move(entries));
  } else if (BindingValue::Map* m = base.as_map()) {
    base_map = std::move(*m);
  } else {
    return query_type("map projection source must be a map, node, or relationship");
  }
  BindingValue::Map out;
  for (const auto& item : items) {
    switch (item.kind) {
      case MapProjectionItem::Kind::AllProperties:
        for (const auto& [k, v] : base_map) out.insert(k, v);
        break;
      case MapProjectionItem::Kind::Property: {
        const BindingValue* v = base_map.find(item.name);
        out.insert(item.name, v ? *v : BindingValue::absent());
        break;
      }
      case MapProjectionItem::Kind::Variable: {
        const BindingValue* b = row.get(item.name);
        out.insert(item.name, b ? normalize_untrusted_container(*b) : BindingValue::absent());
        break;
      }
      case MapProjectionItem::Kind::Entry:
        out.insert(item.name,
                   item.value ? QV_TRY(evaluate_binding_with_temporal(*item.value, row, env)) : BindingValue::absent());
        break;
    }
  }
  return BindingValue(std::move(out));
}

Result<BindingValue> evaluate_binding_binary(BindingValue left, BinaryOperator op, BindingValue right,
                                             const EvalEnv& env) {
  // A plain list joins as the binding list it stands for, so references on
  // the other side stay references.
  auto plain_list = [](const BindingValue& b) {
    const ResultValue* v = b.as_value();
    return v && v->as_list();
  };
  if (plain_list(left) || plain_list(right)) {
    left = normalize_untrusted_container(std::move(left));
    right = normalize_untrusted_container(std::move(right));
  }
  BindingValue::List* l = left.as_list();
  BindingValue::List* r = right.as_list();
  if (l && r && (op == BinaryOperator::Concat || op == BinaryOperator::Add)) {
    for (auto& e : *r) l->push_back(std::move(e));
    return left;
  }
  if (l && op == BinaryOperator::Add) {
    l->push_back(std::move(right));
    return left;
  }
  if (r && op == BinaryOperator::Add) {
    r->insert(r->begin(), std::move(left));
    return right;
  }
  ResultValue a = QV_TRY(to_result(left, env));
  ResultValue b = QV_TRY(to_result(right, env));
  return untrusted_result_binding(QV_TRY(evaluate_binary(std::move(a), op, std::move(b), env.regexes)));
}

Result<BindingValue> evaluate_binding_function(std::string_view name, std::span<const Expression> arguments,
                                               const Row& row, const EvalEnv& env) {
  if (auto meta = QV_TRY(evaluate_entity_metadata_function(name, arguments, row, env))) {
    return untrusted_result_binding(std::move(*meta));
  }
  std::vector<BindingValue> args;
  args.reserve(arguments.size());
  const bool end_of_list = name == "head" || name == "last";
  for (const auto& a : arguments) {
    args.push_back(QV_TRY(end_of_list ? list_operand(a, row, env) : evaluate_binding_with_temporal(a, row, env)));
  }
  if (name == "coalesce") {
    for (auto& a : args) {
      if (!binding_is_null(a)) return std::move(a);
    }
    return BindingValue::absent();
  }
  for (const auto& a : args) {
    if (binding_is_null(a)) return BindingValue::absent();
  }
  if (args.size() != 1) {
    return query_type(fmt::format("{} requires {} arguments but received {}", name, 1, args.size()));
  }
  if (end_of_list) {
    // A plain list gives its end element alone, converted as the whole
    // list would convert it.
    if (const ResultValue* v = std::as_const(args[0]).as_value(); v && v->as_list()) {
      const ResultValue::List& l = *v->as_list();
      if (l.empty()) return BindingValue::absent();
      return copied_result_binding(name == "head" ? l.front() : l.back());
    }
  }
  BindingValue arg = normalize_untrusted_container(std::move(args[0]));
  if (name == "head" || name == "last") {
    BindingValue::List* l = arg.as_list();
    if (!l) return query_type("head/last requires a LIST");
    if (l->empty()) return BindingValue::absent();
    return std::move(name == "head" ? l->front() : l->back());
  }
  if (name == "tail") {
    BindingValue::List* l = arg.as_list();
    if (!l) return query_type("tail requires a LIST");
    if (!l->empty()) l->erase(l->begin());
    return arg;
  }
  if (name == "reverse") {
    if (BindingValue::List* l = arg.as_list()) {
      std::reverse(l->begin(), l->end());
      return arg;
    }
    const ResultValue* v = arg.as_value();
    if (v && v->as_scalar() && v->as_scalar()->kind() == ValueKind::String) {
      return untrusted_result_binding(QV_TRY(evaluate_function(name, arguments, row, env)));
    }
    return query_type("reverse requires a LIST or STRING");
  }
  if (name == "tolist") {
    if (arg.as_list()) return arg;
    BindingValue::List out;
    if (const PathView* p = arg.as_path()) {
      for (std::uint32_t n : p->nodes) out.push_back(BindingValue::node(n));
    } else if (const ResultValue* v = arg.as_value(); v && v->as_path()) {
      for (const auto& n : v->as_path()->nodes) out.emplace_back(ResultValue(n));
    } else {
      out.push_back(std::move(arg));
    }
    return BindingValue(std::move(out));
  }
  if (name == "nodes" || name == "relationships") {
    BindingValue::List out;
    if (const PathView* p = arg.as_path()) {
      if (name == "nodes") {
        for (std::uint32_t n : p->nodes) out.push_back(BindingValue::node(n));
      } else {
        for (std::uint32_t e : p->relationships) out.push_back(BindingValue::relationship(e));
      }
      return BindingValue(std::move(out));
    }
    ResultValue v = QV_TRY(to_result(arg, env));
    const auto* path = v.as_path();
    if (!path) return query_type("nodes/relationships requires a path");
    if (name == "nodes") {
      for (const auto& n : path->nodes) out.emplace_back(ResultValue(n));
    } else {
      for (const auto& e : path->relationships) out.emplace_back(ResultValue(e));
    }
    return BindingValue(std::move(out));
  }
  if (name == "startnode" || name == "endnode") {
    bool start = name == "startnode";
    if (const RelationshipRef* ref = arg.as_relationship()) {
      auto e = env.view.edge_dense(ref->row);
      if (!e) return query_type("relationship is deleted");
      auto n = env.view.node(start ? e->source() : e->target());
      if (!n) return query_type("endpoint node is missing");
      return BindingValue::node(n->dense());
    }
    ResultValue v = QV_TRY(to_result(arg, env));
    const auto* rel = v.as_relationship();
    if (!rel) return query_type("startNode/endNode requires a relationship");
    auto n = env.view.node(start ? rel->source : rel->target);
    if (!n) return query_type("endpoint node is missing");
    return BindingValue(ResultValue(QV_TRY(execution::materialize_node(RenderView(env.view), n->dense()))));
  }
  return types::fail(ErrorCode::Internal, "binding-preserving function dispatch is inconsistent");
}

Result<BindingValue> evaluate_binding_reduce(const expr::Reduce& reduce, const Row& row, const EvalEnv& env) {
  BindingValue acc = QV_TRY(evaluate_binding_with_temporal(*reduce.initial, row, env));
  ListInput list;
  QV_CHECK(binding_list_input(*reduce.list, row, env, "reduce input must be a list", list));
  if (list.is_null()) return BindingValue::absent();
  if (list.size() == 0) return acc;
  Row inner = row;
  inner.reserve(2);
  inner.insert(reduce.accumulator, BindingValue());
  inner.insert(reduce.variable, BindingValue());
  ElementSlot element(inner, reduce.variable);
  // With equal names the element hides the accumulator, which then lives
  // only in acc.
  const bool hidden = reduce.accumulator == reduce.variable;
  std::optional<ElementSlot> accumulator;
  if (!hidden) accumulator.emplace(inner, reduce.accumulator);
  // A step the element tree answers leaves a plain value, kept unboxed in
  // acc_value until the general evaluator needs the row.
  LazyElementProgram lazy(reduce.expression.get(), reduce.variable,
                          hidden ? std::string_view() : std::string_view(reduce.accumulator),
                          /*value_root=*/true);
  ResultValue acc_value;
  bool unboxed = false;
  const bool scalar = reduce.expression->kind() == ExpressionKind::Binary;
  ScalarValue integer;
  for (std::size_t i = 0; i < list.size(); ++i) {
    QV_CHECK(poll_element(list, i, env));
    if (const ElementProgram* program = lazy.next(row, env)) {
      ElementView a = hidden ? ElementView{} : unboxed ? ElementView::of(acc_value) : ElementView::of(acc);
      value::ScalarRef out;
      if (QV_TRY(program->run(element_view(list, i, integer), a, env, out))) {
        // take() copies a string the result borrows from the accumulator.
        acc_value = ResultValue(std::move(out).take());
        unboxed = true;
        continue;
      }
    }
    bind_element(element, list, i);
    if (accumulator) {
      if (unboxed) {
        accumulator->set(std::move(acc_value));
      } else {
        accumulator->set(std::move(acc));
      }
      unboxed = false;
    }
    // A scalar step is computed without boxing; what
    // evaluate_binding_with_temporal would box is the same value.
    if (scalar && accumulator) {
      ScalarValue s;
      if (QV_TRY(evaluate_scalar(*reduce.expression, inner, env, s))) {
        acc_value = ResultValue(std::move(s));
        unboxed = true;
        continue;
      }
    }
    acc = QV_TRY(evaluate_binding_with_temporal(*reduce.expression, inner, env));
    unboxed = false;
  }
  return unboxed ? BindingValue(std::move(acc_value)) : std::move(acc);
}

namespace {

// The outputs of a binding comprehension: plain scalars go into one plain
// list value, without a box each, until the first output that is anything
// else (an entity, a container, Absent) turns the list into bindings.
class ComprehensionOutput {
 public:
  explicit ComprehensionOutput(std::size_t capacity) { reserve(capacity); }

  // Built in place: a value is 104 bytes, and each move of one is a copy.
  void keep_plain(ScalarValue s) {
    if (boxed_) return bindings_.push_back(maker_.make(ResultValue(std::move(s))));
    room();
    plain_.emplace_back(std::move(s));
  }
  void keep(BindingValue b) {
    if (!boxed_) {
      if (const ResultValue* v = std::as_const(b).as_value(); v && v->as_scalar()) {
        // The box is usually this output's alone: the value moves out.
        room();
        return plain_.push_back(std::move(*b.as_value()));
      }
      box();
    }
    bindings_.push_back(std::move(b));
  }
  // Element i of the input, as element_binding would bind it.
  void keep_element(const ListInput& in, std::size_t i) {
    if (!boxed_) {
      if (in.ranged) {
        room();
        plain_.emplace_back(ScalarValue::integer(in.integer(i)));
        return;
      }
      if (const ScalarValue* s = in.values ? (*in.values)[i].as_scalar() : nullptr) {
        room();
        plain_.emplace_back(*s);
        return;
      }
    }
    keep(element_binding(in, i, maker_));
  }
  BindingValue done() && {
    if (boxed_) return BindingValue(std::move(bindings_));
    return BindingValue(ResultValue(std::move(plain_)));
  }

 private:
  void reserve(std::size_t capacity) {
    plain_.reserve(capacity);
    execution::advise_huge_pages(plain_.data(), plain_.capacity() * sizeof(ResultValue));
  }
  // A full list grows as the vector would, into a buffer advised as the
  // first one was.
  void room() {
    if (plain_.size() == plain_.capacity()) reserve(std::max<std::size_t>(2 * plain_.capacity(), 16));
  }
  void box() {
    boxed_ = true;
    bindings_.reserve(plain_.capacity());
    for (ResultValue& v : plain_) bindings_.push_back(maker_.make(std::move(v)));
    plain_ = ResultValue::List();
  }

  bool boxed_ = false;
  ResultValue::List plain_;
  BindingValue::List bindings_;
  // The boxes of plain values once the list holds bindings, from shared slabs.
  ValueMaker maker_;
};

}  // namespace

Result<BindingValue> evaluate_binding_list_comprehension(const expr::ListComprehension& comprehension, const Row& row,
                                                         const EvalEnv& env) {
  ListInput list;
  QV_CHECK(binding_list_input(*comprehension.list, row, env, "list comprehension input must be a list", list));
  if (list.is_null()) return BindingValue::absent();
  if (list.size() == 0) return BindingValue(BindingValue::List());
  // Without a predicate each element gives one output: the output of a list
  // already held is sized once, a range's up to 2^22 values (a range may be
  // far longer than memory allows). A filter's outputs start in a buffer of
  // at most 2^20 values. Past that the buffer grows.
  const std::size_t bound = comprehension.predicate ? std::size_t{1} << 20
                            : list.ranged           ? std::size_t{1} << 22
                                                    : list.size();
  ComprehensionOutput out(std::min(list.size(), bound));
  Row inner = row;
  inner.insert(comprehension.variable, BindingValue());
  ElementSlot slot(inner, comprehension.variable);
  LazyElementProgram lazy_predicate, lazy_projection;
  if (comprehension.predicate) {
    lazy_predicate = LazyElementProgram(comprehension.predicate.get(), comprehension.variable, {});
  }
  if (comprehension.projection) {
    lazy_projection =
        LazyElementProgram(comprehension.projection.get(), comprehension.variable, {}, /*value_root=*/true);
  }
  ScalarValue integer;
  for (std::size_t i = 0; i < list.size(); ++i) {
    QV_CHECK(poll_element(list, i, env));
    bool bound = false;
    const ElementProgram* predicate = lazy_predicate.next(row, env);
    const ElementProgram* projection = lazy_projection.next(row, env);
    const ElementView view = predicate || projection ? element_view(list, i, integer) : ElementView{};
    if (comprehension.predicate) {
      int t = 0;
      value::ScalarRef p;
      if (predicate && QV_TRY(predicate->run(view, ElementView{}, env, p))) {
        t = QV_TRY(ElementProgram::truth(p));
      } else {
        bind_element(slot, list, i);
        bound = true;
        ResultValue v = QV_TRY(evaluate_with_temporal(*comprehension.predicate, inner, env));
        if (!v.is_null()) {
          const ScalarValue* s = v.as_scalar();
          if (!s || s->kind() != ValueKind::Boolean) return query_type("predicate expression must be BOOLEAN or NULL");
          t = s->as_boolean() ? 1 : -1;
        }
      }
      if (t != 1) continue;
    }
    if (comprehension.projection) {
      value::ScalarRef v;
      if (projection && QV_TRY(projection->run(view, ElementView{}, env, v))) {
        out.keep_plain(std::move(v).take());
        continue;
      }
      if (!bound) bind_element(slot, list, i);
      out.keep(QV_TRY(evaluate_binding_with_temporal(*comprehension.projection, inner, env)));
    } else if (bound) {
      out.keep(slot.take());
    } else {
      out.keep_element(list, i);
    }
  }
  return std::move(out).done();
}

Result<BindingValue> evaluate_binding_with_temporal(const Expression& expression, const Row& row, const EvalEnv& env) {
  using K = ExpressionKind;
  // A scalar result keeps no entity: computed without boxing its operands.
  // A property of a map keeps the map's own binding (Absent for a missing
  // key), so only an entity's property takes this path.
  bool scalar = expression.kind() == K::Binary;
  if (const auto* p = expression.get<expr::Property>()) {
    const auto* base = p->base->get<expr::Variable>();
    const BindingValue* b = base ? row.get(base->name) : nullptr;
    scalar = b && (b->as_node() || b->as_relationship());
  }
  if (scalar) {
    ScalarValue s;
    if (QV_TRY(evaluate_scalar(expression, row, env, s))) return BindingValue(ResultValue(std::move(s)));
  }
  switch (expression.kind()) {
    case K::Literal: return BindingValue(ResultValue(scalar_of_literal(expression.get<expr::Literal>()->value)));
    case K::Parameter: {
      const auto& name = expression.get<expr::Parameter>()->name;
      auto it = env.context.parameters.find(name);
      if (it == env.context.parameters.end()) return query_type(fmt::format("parameter `${}` is missing", name));
      return copied_result_binding(it->second);
    }
    case K::Variable: {
      const BindingValue* b = row.get(expression.get<expr::Variable>()->name);
      return b ? normalize_untrusted_container(*b) : BindingValue::absent();
    }
    case K::Property: {
      const auto& p = *expression.get<expr::Property>();
      BindingValue base = QV_TRY(evaluate_binding_with_temporal(*p.base, row, env));
      if (BindingValue::Map* m = base.as_map()) {
        BindingValue* v = m->find(p.key);
        return v ? std::move(*v) : BindingValue::absent();
      }
      if (binding_is_null(base)) return BindingValue::absent();
      return fallback(expression, row, env);
    }
    case K::List: {
      BindingValue::List out;
      for (const auto& e : expression.get<expr::List>()->items) {
        out.push_back(QV_TRY(evaluate_binding_with_temporal(e, row, env)));
      }
      return BindingValue(std::move(out));
    }
    case K::Map: {
      std::vector<BindingValue::Map::Entry> out;
      for (const auto& e : expression.get<expr::Map>()->entries) {
        out.emplace_back(e.key, QV_TRY(evaluate_binding_with_temporal(e.value, row, env)));
      }
      return BindingValue(BindingValue::Map::from_entries(std::move(out)));
    }
    case K::MapProjection: {
      const auto& mp = *expression.get<expr::MapProjection>();
      return evaluate_binding_map_projection(*mp.source, mp.items, row, env);
    }
    case K::Case: return binding_case(*expression.get<expr::Case>(), row, env);
    case K::ListComprehension:
      return evaluate_binding_list_comprehension(*expression.get<expr::ListComprehension>(), row, env);
    case K::Reduce: return evaluate_binding_reduce(*expression.get<expr::Reduce>(), row, env);
    case K::Function: {
      const auto& f = *expression.get<expr::Function>();
      // A pattern comprehension keeps the identity of the entities it lists
      // (its reserved call is never a built-in).
      if (f.builtin == BuiltinFunction::Other || f.builtin == BuiltinFunction::Unresolved) {
        if (auto correlated = QV_TRY(evaluate_correlated_call(expression, row, env))) return std::move(*correlated);
      }
      const BuiltinFunction fn = f.builtin == BuiltinFunction::Unresolved ? resolve_builtin(f.name) : f.builtin;
      if (is_binding_function(fn)) return evaluate_binding_function(builtin_name(fn), f.arguments, row, env);
      return fallback(expression, row, env);
    }
    case K::Unary: {
      const auto& u = *expression.get<expr::Unary>();
      ResultValue v = QV_TRY(to_result(QV_TRY(evaluate_binding_with_temporal(*u.operand, row, env)), env));
      // The operator rules of the value evaluator, on the operand's value.
      Row one;
      one.insert(std::string("\0operand", 8), BindingValue(std::move(v)));
      Expression e = Expression::unary(u.operation, Expression::variable(std::string("\0operand", 8)));
      return fallback(e, one, env);
    }
    case K::Binary: {
      const auto& b = *expression.get<expr::Binary>();
      BindingValue left = QV_TRY(evaluate_binding_with_temporal(*b.left, row, env));
      BindingValue right = QV_TRY(evaluate_binding_with_temporal(*b.right, row, env));
      return evaluate_binding_binary(std::move(left), b.operation, std::move(right), env);
    }
    case K::IsNull: {
      const auto& n = *expression.get<expr::IsNull>();
      BindingValue v = QV_TRY(evaluate_binding_with_temporal(*n.expression, row, env));
      return BindingValue(ResultValue(ScalarValue::boolean(binding_is_null(v) != n.negated)));
    }
    case K::Index: {
      const auto& ix = *expression.get<expr::Index>();
      BindingValue container = QV_TRY(list_operand(*ix.expression, row, env));
      ResultValue index = QV_TRY(evaluate_with_temporal(*ix.index, row, env));
      return evaluate_binding_index(std::move(container), index, env.view);
    }
    case K::Slice: return binding_slice(*expression.get<expr::Slice>(), row, env);
    case K::ListPredicate:
    case K::ExistentialSubquery:
    case K::Star: return fallback(expression, row, env);
  }
  return types::fail(ErrorCode::Internal, "unknown expression kind");
}

}  // namespace qv::cypher::exec
