#include "execution/backend/resident_quantifier.h"
#include "execution/backend/resident_quantifier_blocks.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <span>

#include "execution/result/value.h"
#include "execution/backend/resident_fingerprint_feed.h"
#include "types/first_fault.h"
#include "types/parallel.h"

namespace qv::execution {

using types::ErrorCode;
using Kind = ResidentQuantifierValue::Kind;
using EKind = ResidentQuantifierExpression::Kind;

namespace {

std::unexpected<types::Error> admission(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, "{}", message);
}
std::unexpected<types::Error> corrupt(const char* message) {
  return types::fail(ErrorCode::CorruptStorage, "{}", message);
}
std::unexpected<types::Error> shape_overflow() {
  return types::fail(ErrorCode::ResultBudgetExceeded, "resident row program scratch shape overflow");
}

types::Result<void> count_node(std::uint64_t& counter, std::uint64_t budget, const char* message) {
  if (counter == UINT64_MAX) return shape_overflow();
  if (counter++ >= budget) return admission(message);
  return {};
}

// Fingerprint input is gathered into one buffer and hashed in one update:
// a value tree feeds thousands of few-byte pieces.
struct Feed {
  std::string bytes;
  void update_byte(std::uint8_t b) { bytes.push_back(static_cast<char>(b)); }
  void update(std::string_view t) { bytes.append(t); }
  void update(std::span<const std::uint8_t> b) { bytes.append(reinterpret_cast<const char*>(b.data()), b.size()); }
};
template <std::unsigned_integral T>
void le(Feed& f, T v) {
  char b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
  f.bytes.append(b, sizeof(T));
}

void put_text(Feed& h, std::string_view text) {
  le(h, static_cast<std::uint64_t>(text.size()));
  h.update(text);
}
void put_count(Feed& h, std::size_t n) { le(h, static_cast<std::uint64_t>(n)); }
void put_obligation(Feed& h, const ResidentExecutionObligation& o) {
  struct Out {
    Feed& f;
    void u8(std::uint8_t v) { f.update_byte(v); }
    void u16(std::uint16_t v) { le(f, v); }
    void u64(std::uint64_t v) { le(f, v); }
  } out{h};
  write_resident_obligation(out, o);
}

std::size_t arity_ok(ResidentQuantifierFunction f, std::size_t n) {
  using F = ResidentQuantifierFunction;
  switch (f) {
    case F::Rand: return n == 0;
    case F::Reverse:
    case F::Size:
    case F::ToString:
    case F::Head:
    case F::Tail: return n == 1;
    case F::Split: return n == 2;
    case F::Substring: return n == 2 || n == 3;
    case F::Coalesce: return n >= 1;
  }
  return false;
}

constexpr std::uint64_t kStageObligationBase = 0x5155414E00000001ull;
constexpr std::uint64_t kPublicationObligation = 0x5155414EFFFFFFFFull;

}  // namespace

ResidentQuantifierValue ResidentQuantifierValue::of_boolean(bool b) {
  ResidentQuantifierValue v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}
ResidentQuantifierValue ResidentQuantifierValue::of_integer(std::int64_t i) {
  ResidentQuantifierValue v;
  v.kind = Kind::Integer;
  v.integer = i;
  return v;
}
ResidentQuantifierValue ResidentQuantifierValue::of_float(double d) {
  ResidentQuantifierValue v;
  v.kind = Kind::Float;
  v.float_bits = std::bit_cast<std::uint64_t>(d);
  return v;
}
ResidentQuantifierValue ResidentQuantifierValue::of_string(std::string s) {
  ResidentQuantifierValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
ResidentQuantifierValue ResidentQuantifierValue::of_list(std::vector<ResidentQuantifierValue> items) {
  ResidentQuantifierValue v;
  v.kind = Kind::List;
  v.items = std::move(items);
  return v;
}
double ResidentQuantifierValue::as_float() const noexcept { return std::bit_cast<double>(float_bits); }

bool operator==(const ResidentQuantifierValue& a, const ResidentQuantifierValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Boolean: return a.boolean == b.boolean;
    case Kind::Integer: return a.integer == b.integer;
    case Kind::Float: return a.float_bits == b.float_bits;
    case Kind::String: return a.text == b.text;
    case Kind::List: return a.items == b.items;
    case Kind::Map: return a.entries == b.entries;
  }
  return false;
}

types::Result<void> ResidentQuantifierValue::validate(std::uint32_t depth, std::uint64_t& items_seen) const {
  if (depth > 32) return admission("resident quantifier value exceeds the bounded nesting depth");
  QV_CHECK(count_node(items_seen, 4096, "resident quantifier literal image exceeds its bounded item count"));
  if (kind == Kind::List) {
    for (const auto& item : items) QV_CHECK(item.validate(depth + 1, items_seen));
  } else if (kind == Kind::Map) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!(entries[i - 1].key < entries[i].key))
        return admission("resident quantifier map keys must be sorted and unique");
    }
    for (const auto& e : entries) QV_CHECK(e.value.validate(depth + 1, items_seen));
  }
  return {};
}

namespace {
void encode_value(Feed& h, const ResidentQuantifierValue& v) {
  h.update_byte(static_cast<std::uint8_t>(v.kind));
  switch (v.kind) {
    case Kind::Null: break;
    case Kind::Boolean: h.update_byte(v.boolean ? 1 : 0); break;
    case Kind::Integer: le(h, static_cast<std::uint64_t>(v.integer)); break;
    case Kind::Float: le(h, v.float_bits); break;
    case Kind::String: put_text(h, v.text); break;
    case Kind::List:
      put_count(h, v.items.size());
      for (const auto& item : v.items) encode_value(h, item);
      break;
    case Kind::Map:
      put_count(h, v.entries.size());
      for (const auto& e : v.entries) {
        put_text(h, e.key);
        encode_value(h, e.value);
      }
      break;
  }
}

// A list parameter's item in the encoding of the value it reads as; false
// for an item no program reads.
bool encode_item(Feed& h, const ResultValue& v) {
  if (const auto* list = v.as_list()) {
    h.update_byte(static_cast<std::uint8_t>(Kind::List));
    put_count(h, list->size());
    for (const auto& item : *list) {
      if (!encode_item(h, item)) return false;
    }
    return true;
  }
  if (const auto* map = v.as_map()) {
    h.update_byte(static_cast<std::uint8_t>(Kind::Map));
    put_count(h, map->entries().size());
    for (const auto& [key, value] : map->entries()) {
      put_text(h, key);
      if (!encode_item(h, value)) return false;
    }
    return true;
  }
  const auto* s = v.as_scalar();
  if (!s) return false;
  switch (s->kind()) {
    case types::ValueKind::Null: h.update_byte(static_cast<std::uint8_t>(Kind::Null)); return true;
    case types::ValueKind::Boolean:
      h.update_byte(static_cast<std::uint8_t>(Kind::Boolean));
      h.update_byte(s->as_boolean() ? 1 : 0);
      return true;
    case types::ValueKind::Integer:
      h.update_byte(static_cast<std::uint8_t>(Kind::Integer));
      le(h, static_cast<std::uint64_t>(s->as_integer()));
      return true;
    case types::ValueKind::Float:
      h.update_byte(static_cast<std::uint8_t>(Kind::Float));
      le(h, std::bit_cast<std::uint64_t>(s->as_float()));
      return true;
    case types::ValueKind::String:
      h.update_byte(static_cast<std::uint8_t>(Kind::String));
      put_text(h, s->as_string().view());
      return true;
    default: return false;
  }
}

// Whether the item reads as a program value: its kinds, nesting depth, value
// nodes (`nodes` counts them) and map keys strictly ascending.
// Null, Boolean, integer or float: readable without a walk.
bool plain_scalar(const ResultValue& v) {
  const auto* s = v.as_scalar();
  if (!s) return false;
  const auto k = s->kind();
  return k == types::ValueKind::Null || k == types::ValueKind::Boolean || k == types::ValueKind::Integer ||
         k == types::ValueKind::Float;
}

bool readable_item(const ResultValue& v, std::uint32_t depth, std::uint64_t& nodes, std::uint64_t max_nodes) {
  if (depth > 32 || nodes++ >= max_nodes) return false;
  if (const auto* list = v.as_list()) {
    for (const auto& item : *list) {
      if (!readable_item(item, depth + 1, nodes, max_nodes)) return false;
    }
    return true;
  }
  if (const auto* map = v.as_map()) {
    const auto& entries = map->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0 && !(entries[i - 1].first < entries[i].first)) return false;
      if (!readable_item(entries[i].second, depth + 1, nodes, max_nodes)) return false;
    }
    return true;
  }
  const auto* s = v.as_scalar();
  if (!s) return false;
  switch (s->kind()) {
    case types::ValueKind::Null:
    case types::ValueKind::Boolean:
    case types::ValueKind::Integer:
    case types::ValueKind::Float:
    case types::ValueKind::String: return true;
    default: return false;
  }
}

ResidentQuantifierValue value_of_item(const ResultValue& v) {
  if (const auto* list = v.as_list()) {
    std::vector<ResidentQuantifierValue> items;
    items.reserve(list->size());
    for (const auto& item : *list) items.push_back(value_of_item(item));
    return ResidentQuantifierValue::of_list(std::move(items));
  }
  if (const auto* map = v.as_map()) {
    ResidentQuantifierValue out;
    out.kind = Kind::Map;
    out.entries.reserve(map->entries().size());
    for (const auto& [key, value] : map->entries()) out.entries.push_back({key, value_of_item(value)});
    return out;
  }
  const auto* s = v.as_scalar();
  switch (s->kind()) {
    case types::ValueKind::Boolean: return ResidentQuantifierValue::of_boolean(s->as_boolean());
    case types::ValueKind::Integer: return ResidentQuantifierValue::of_integer(s->as_integer());
    case types::ValueKind::Float: return ResidentQuantifierValue::of_float(s->as_float());
    case types::ValueKind::String: return ResidentQuantifierValue::of_string(std::string(s->as_string().view()));
    default: return ResidentQuantifierValue::null();
  }
}

constexpr std::uint16_t kParameterListSourceScope = 65532;

}  // namespace

std::optional<ResidentQuantifierValue> quantifier_value_of_item(const ResultValue& item, std::uint64_t max_nodes) {
  if (const auto* s = item.as_scalar()) {
    // The common item, without the walk.
    switch (s->kind()) {
      case types::ValueKind::Null: return ResidentQuantifierValue::null();
      case types::ValueKind::Boolean: return ResidentQuantifierValue::of_boolean(s->as_boolean());
      case types::ValueKind::Integer: return ResidentQuantifierValue::of_integer(s->as_integer());
      case types::ValueKind::Float: return ResidentQuantifierValue::of_float(s->as_float());
      default: break;
    }
  }
  std::uint64_t nodes = 0;
  if (!readable_item(item, 0, nodes, max_nodes)) return std::nullopt;
  return value_of_item(item);
}

bool operator==(const ResidentQuantifierParameterListSource& a, const ResidentQuantifierParameterListSource& b) {
  return a.parameter == b.parameter && a.output == b.output && a.obligation == b.obligation &&
         resident_parameter_items_equal(a.items, b.items);
}

void hash_quantifier_value(types::Blake3& hasher, const ResidentQuantifierValue& value) {
  Feed f;
  encode_value(f, value);
  hasher.update(f.bytes);
}

std::array<std::uint8_t, 32> ResidentQuantifierValue::structural_hash() const {
  auto h = types::Blake3::derived_key("quorvanta.resident-quantifier-value.v1");
  hash_quantifier_value(h, *this);
  return h.digest();
}

namespace {
ResidentQuantifierExpression::Box clone(const ResidentQuantifierExpression::Box& b) {
  return b ? std::make_unique<ResidentQuantifierExpression>(*b) : nullptr;
}
bool same(const ResidentQuantifierExpression::Box& a, const ResidentQuantifierExpression::Box& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}
}  // namespace

ResidentQuantifierExpression::ResidentQuantifierExpression(const ResidentQuantifierExpression& o)
    : kind(o.kind),
      slot(o.slot),
      literal(o.literal),
      key(o.key),
      children(o.children),
      keys(o.keys),
      operand(clone(o.operand)),
      default_(clone(o.default_)),
      predicate(clone(o.predicate)),
      projection(clone(o.projection)),
      quantifier(o.quantifier),
      function(o.function),
      unary(o.unary),
      binary(o.binary),
      negated(o.negated) {}

ResidentQuantifierExpression& ResidentQuantifierExpression::operator=(const ResidentQuantifierExpression& o) {
  if (this != &o) *this = ResidentQuantifierExpression(o);
  return *this;
}

ResidentQuantifierExpression ResidentQuantifierExpression::of_slot(ResidentQuantifierSlot s) {
  ResidentQuantifierExpression e;
  e.kind = EKind::Slot;
  e.slot = s;
  return e;
}
ResidentQuantifierExpression ResidentQuantifierExpression::of_literal(ResidentQuantifierValue v) {
  ResidentQuantifierExpression e;
  e.kind = EKind::Literal;
  e.literal = std::move(v);
  return e;
}
ResidentQuantifierExpression ResidentQuantifierExpression::of_binary(ResidentQuantifierExpression left,
                                                                     ResidentQuantifierBinary op,
                                                                     ResidentQuantifierExpression right) {
  ResidentQuantifierExpression e;
  e.kind = EKind::Binary;
  e.binary = op;
  e.children.push_back(std::move(left));
  e.children.push_back(std::move(right));
  return e;
}

// Only the fields the kind uses take part.
bool operator==(const ResidentQuantifierExpression& a, const ResidentQuantifierExpression& b) {
  if (a.kind != b.kind || a.children != b.children) return false;
  switch (a.kind) {
    case EKind::Slot: return a.slot == b.slot;
    case EKind::Literal: return a.literal == b.literal;
    case EKind::Property: return a.key == b.key;
    case EKind::List: return true;
    case EKind::Map: return a.keys == b.keys;
    case EKind::Case: return same(a.operand, b.operand) && same(a.default_, b.default_);
    case EKind::ListComprehension:
      return a.slot == b.slot && same(a.predicate, b.predicate) && same(a.projection, b.projection);
    case EKind::Predicate: return a.slot == b.slot && a.quantifier == b.quantifier;
    case EKind::Function: return a.function == b.function;
    case EKind::Unary: return a.unary == b.unary;
    case EKind::Binary: return a.binary == b.binary;
    case EKind::IsNull: return a.negated == b.negated;
  }
  return false;
}

types::Result<void> ResidentQuantifierValue::validate_segmented_list_capacity(std::uint64_t capacity) const {
  if (kind == Kind::List) {
    if (items.size() > capacity) return admission("resident segmented literal list exceeds its declared capacity");
    for (const auto& item : items) QV_CHECK(item.validate_segmented_list_capacity(capacity));
  }
  if (kind == Kind::Map) {
    for (const auto& entry : entries) QV_CHECK(entry.value.validate_segmented_list_capacity(capacity));
  }
  return {};
}

types::Result<void> ResidentQuantifierExpression::validate_segmented(const std::set<ResidentQuantifierSlot>& relation,
                                                                     const std::set<ResidentQuantifierSlot>& iterators,
                                                                     std::uint16_t slot_count, std::uint64_t& nodes,
                                                                     std::uint64_t list_capacity) const {
  QV_CHECK(validate(relation, iterators, slot_count, 0, nodes));
  return validate_segmented_list_capacity(list_capacity);
}

// Bounded by `validate`'s depth, so the recursion is too.
types::Result<void> ResidentQuantifierExpression::validate_segmented_list_capacity(std::uint64_t capacity) const {
  if (kind == Kind::List && children.size() > capacity) {
    return admission("resident segmented list expression exceeds its declared capacity");
  }
  if (kind == Kind::Literal) return literal.validate_segmented_list_capacity(capacity);
  for (const auto& c : children) QV_CHECK(c.validate_segmented_list_capacity(capacity));
  for (const Box* b : {&operand, &default_, &predicate, &projection}) {
    if (*b) QV_CHECK((*b)->validate_segmented_list_capacity(capacity));
  }
  return {};
}

types::Result<void> ResidentQuantifierExpression::validate(const std::set<ResidentQuantifierSlot>& relation,
                                                           const std::set<ResidentQuantifierSlot>& iterators,
                                                           std::uint16_t slot_count, std::uint32_t depth,
                                                           std::uint64_t& nodes) const {
  if (depth > 32) return admission("resident quantifier expression exceeds its bounded depth");
  QV_CHECK(count_node(nodes, 2048, "resident quantifier expression program exceeds its node budget"));
  auto child = [&](const ResidentQuantifierExpression& c, const std::set<ResidentQuantifierSlot>& scope) {
    return c.validate(relation, scope, slot_count, depth + 1, nodes);
  };
  auto all_children = [&]() -> types::Result<void> {
    for (const auto& c : children) QV_CHECK(child(c, iterators));
    return {};
  };
  auto shape = [&](std::size_t n) -> types::Result<void> {
    if (children.size() != n) return admission("resident quantifier expression has an invalid operand shape");
    return {};
  };
  switch (kind) {
    case EKind::Slot:
      if (slot >= slot_count || (!relation.contains(slot) && !iterators.contains(slot))) {
        return admission("resident quantifier expression reads an out-of-scope slot");
      }
      return {};
    case EKind::Literal: {
      std::uint64_t items = 0;
      return literal.validate(0, items);
    }
    case EKind::Property: QV_CHECK(shape(1)); return all_children();
    case EKind::List:
      if (children.size() > 4096) return admission("resident quantifier list expression exceeds its item budget");
      return all_children();
    case EKind::Map:
      if (keys.size() != children.size())
        return admission("resident quantifier expression has an invalid operand shape");
      for (std::size_t i = 1; i < keys.size(); ++i) {
        if (!(keys[i - 1] < keys[i]))
          return admission("resident quantifier map expression keys must be sorted and unique");
      }
      return all_children();
    case EKind::Case:
      if (children.size() % 2 != 0) return admission("resident quantifier expression has an invalid operand shape");
      if (operand) QV_CHECK(child(*operand, iterators));
      QV_CHECK(all_children());
      if (default_) QV_CHECK(child(*default_, iterators));
      return {};
    case EKind::ListComprehension:
    case EKind::Predicate: {
      if (slot >= slot_count || relation.contains(slot)) {
        return admission("resident quantifier iterator slot is invalid or shadows a relation slot");
      }
      if (kind == EKind::Predicate && (children.size() != 2 || predicate || projection)) {
        return admission("resident quantifier expression has an invalid operand shape");
      }
      if (kind == EKind::ListComprehension) QV_CHECK(shape(1));
      QV_CHECK(child(children[0], iterators));
      std::set<ResidentQuantifierSlot> inner = iterators;
      inner.insert(slot);
      if (kind == EKind::Predicate) return child(children[1], inner);
      if (predicate) QV_CHECK(child(*predicate, inner));
      if (projection) QV_CHECK(child(*projection, inner));
      return {};
    }
    case EKind::Function:
      if (!arity_ok(function, children.size())) {
        return types::fail(ErrorCode::QueryType, "resident quantifier function has an invalid arity");
      }
      return all_children();
    case EKind::Unary:
    case EKind::IsNull: QV_CHECK(shape(1)); return all_children();
    case EKind::Binary: QV_CHECK(shape(2)); return all_children();
  }
  return admission("resident quantifier expression has an invalid operand shape");
}

namespace {
void encode_expression(Feed& h, const ResidentQuantifierExpression& e) {
  h.update_byte(static_cast<std::uint8_t>(e.kind));
  auto each = [&] {
    for (const auto& c : e.children) encode_expression(h, c);
  };
  switch (e.kind) {
    case EKind::Slot: le(h, e.slot); break;
    case EKind::Literal: encode_value(h, e.literal); break;
    case EKind::Property:
      each();
      put_text(h, e.key);
      break;
    case EKind::List:
      put_count(h, e.children.size());
      each();
      break;
    case EKind::Map:
      put_count(h, e.children.size());
      for (std::size_t i = 0; i < e.children.size(); ++i) {
        put_text(h, i < e.keys.size() ? std::string_view(e.keys[i]) : std::string_view());
        encode_expression(h, e.children[i]);
      }
      break;
    case EKind::Case:
      h.update_byte(e.operand ? 1 : 0);
      h.update_byte(e.default_ ? 1 : 0);
      if (e.operand) encode_expression(h, *e.operand);
      put_count(h, e.children.size() / 2);
      each();
      if (e.default_) encode_expression(h, *e.default_);
      break;
    case EKind::ListComprehension:
      h.update_byte(e.predicate ? 1 : 0);
      h.update_byte(e.projection ? 1 : 0);
      le(h, e.slot);
      each();
      if (e.predicate) encode_expression(h, *e.predicate);
      if (e.projection) encode_expression(h, *e.projection);
      break;
    case EKind::Predicate:
      h.update_byte(static_cast<std::uint8_t>(e.quantifier));
      le(h, e.slot);
      each();
      break;
    case EKind::Function:
      h.update_byte(static_cast<std::uint8_t>(e.function));
      put_count(h, e.children.size());
      each();
      break;
    case EKind::Unary:
      h.update_byte(static_cast<std::uint8_t>(e.unary));
      each();
      break;
    case EKind::Binary:
      h.update_byte(static_cast<std::uint8_t>(e.binary));
      each();
      break;
    case EKind::IsNull:
      h.update_byte(e.negated ? 1 : 0);
      each();
      break;
  }
}
}  // namespace

void hash_quantifier_expression(types::Blake3& hasher, const ResidentQuantifierExpression& expression) {
  Feed f;
  encode_expression(f, expression);
  hasher.update(f.bytes);
}

types::Result<ResidentQuantifierProgramRequest> ResidentQuantifierProgramRequest::build_with_source(
    ResidentQuantifierGeneration generation, ResidentExecutionId execution, ResidentQuantifierSource source,
    ResidentQuantifierProgram program, std::uint64_t max_rows, std::uint64_t max_list_items,
    std::uint64_t random_seed) {
  ResidentQuantifierProgramRequest r;
  r.generation = generation;
  r.execution = execution;
  r.source = std::move(source);
  r.program = std::move(program);
  r.max_rows = max_rows;
  r.max_list_items = max_list_items;
  r.random_seed = random_seed;
  // Computing the fingerprint validated the structure; hashing it again
  // would only compare it with itself.
  r.fingerprint = QV_TRY(compute_fingerprint(r));
  return r;
}

namespace {

const char* const kUnreadableItem =
    "resident quantifier parameter list holds an item outside the value language or its bounds";

// Every check but the walk over a list source's items, which comes last so
// that the fingerprint can make it in its own walk over them.
types::Result<void> check_structure(const ResidentQuantifierProgramRequest& r) {
  if (r.execution.high == 0 && r.execution.low == 0) {
    return admission("resident quantifier command requires a non-zero execution ID");
  }
  if (r.max_rows == 0) return admission("resident quantifier row capacity must be non-zero");
  if (r.max_list_items == 0 || r.max_list_items > kQuantifierMaxListItems) {
    return admission("resident quantifier list capacity is outside its bounded contract");
  }
  const auto& p = r.program;
  std::set<ResidentQuantifierSlot> relation;
  if (const auto* range = std::get_if<ResidentQuantifierRangeSource>(&r.source)) {
    if (range->output >= p.slot_count || range->request.max_values != r.max_rows) {
      return admission("resident quantifier range source has an invalid output slot or row bound");
    }
    const auto& o = range->obligation;
    if (o.id == 0 || o.kind != ResidentObligationKind::Expression ||
        !(o.scope == ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65533))) {
      return admission("resident quantifier range source has an invalid obligation");
    }
    relation.insert(range->output);
  } else if (const auto* list = std::get_if<ResidentQuantifierParameterListSource>(&r.source)) {
    if (list->parameter.empty() || list->output >= p.slot_count || list->items.size() > r.max_rows) {
      return admission("resident quantifier parameter list source has an invalid name, output slot or row bound");
    }
    const auto& o = list->obligation;
    if (o.id == 0 || o.kind != ResidentObligationKind::Expression ||
        !(o.scope ==
          ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, kParameterListSourceScope))) {
      return admission("resident quantifier parameter list source has an invalid obligation");
    }
    relation.insert(list->output);
  }
  if (p.slot_count == 0 || p.slot_count > 128) {
    return admission("resident quantifier slot count is outside its bounded contract");
  }
  if (p.stages.empty() || p.stages.size() > 64) {
    return admission("resident quantifier stage count is outside its bounded contract");
  }
  if (p.outputs.empty() || p.outputs.size() > 256) {
    return admission("resident quantifier output count is outside its bounded contract");
  }
  for (const auto s : relation) {
    if (s >= p.slot_count) return admission("resident quantifier source seeds an out-of-range slot");
  }
  std::uint64_t nodes = 0;
  const std::set<ResidentQuantifierSlot> no_iterators;
  auto check = [&](const ResidentQuantifierExpression& e) {
    return e.validate(relation, no_iterators, p.slot_count, 0, nodes);
  };
  for (const auto& stage : p.stages) {
    switch (stage.kind) {
      case ResidentQuantifierStage::Kind::Project: {
        if (stage.bindings.empty()) {
          if (stage.keep_scope) return admission("resident quantifier scope-preserving projection stage is empty");
          relation.clear();
          break;
        }
        std::set<ResidentQuantifierSlot> outputs;
        for (const auto& b : stage.bindings) {
          if (b.output >= p.slot_count || !outputs.insert(b.output).second) {
            return admission("resident quantifier projection has an invalid duplicate output slot");
          }
          QV_CHECK(check(b.expression));
        }
        if (!stage.keep_scope) relation.clear();
        relation.insert(outputs.begin(), outputs.end());
        break;
      }
      case ResidentQuantifierStage::Kind::Unwind:
        QV_CHECK(check(stage.expression));
        if (stage.output >= p.slot_count || relation.contains(stage.output)) {
          return admission("resident quantifier UNWIND output slot is invalid or already live");
        }
        relation.insert(stage.output);
        break;
      case ResidentQuantifierStage::Kind::Filter: QV_CHECK(check(stage.expression)); break;
      case ResidentQuantifierStage::Kind::GroupCount: {
        if (stage.count_outputs.empty()) return admission("resident quantifier grouping stage omits count(*)");
        std::set<ResidentQuantifierSlot> outputs;
        for (const auto& g : stage.bindings) {
          QV_CHECK(check(g.expression));
          if (g.output >= p.slot_count || !outputs.insert(g.output).second) {
            return admission("resident quantifier grouping has an invalid output slot");
          }
        }
        for (const auto c : stage.count_outputs) {
          if (c >= p.slot_count || !outputs.insert(c).second) {
            return admission("resident quantifier count(*) has an invalid output slot");
          }
        }
        relation = std::move(outputs);
        break;
      }
    }
  }
  std::set<std::string_view> names;
  for (const auto& o : p.outputs) {
    if (o.name.empty() || !names.insert(o.name).second || !relation.contains(o.source)) {
      return admission("resident quantifier final projection has an invalid name or source slot");
    }
  }
  std::set<std::uint64_t> ids;
  for (const auto& o : ResidentQuantifierProgramRequest::obligations(r)) {
    if (o.id == 0 || !ids.insert(o.id).second) {
      return admission("resident quantifier command has a zero or duplicate source/stage obligation");
    }
  }
  return {};
}

bool readable(const ResultValue& item) {
  if (plain_scalar(item)) return true;
  std::uint64_t nodes = 0;
  return readable_item(item, 0, nodes, kQuantifierMaxListItems);
}

}  // namespace

types::Result<void> resident_check_parameter_items(std::span<const ResultValue> items) {
  for (const auto& item : items) {
    if (!readable(item)) return admission(kUnreadableItem);
  }
  return {};
}

namespace {

// Items a block of the digest's encoding takes.
constexpr std::size_t kDigestBlockItems = 16384;

// Appends the encoding of `items` to `out`; false for an item outside the
// value language. Scalars, the common item, are written straight in the
// same encoding: a few stores each, not an append a byte.
bool encode_digest_items(std::span<const ResultValue> items, std::string& out) {
  Feed piece;
  for (const auto& item : items) {
    if (const auto* scalar = item.as_scalar()) {
      const auto kind = scalar->kind();
      std::uint64_t word = 0;
      std::size_t size = 0;
      if (kind == types::ValueKind::Integer) {
        word = static_cast<std::uint64_t>(scalar->as_integer());
        size = 8;
      } else if (kind == types::ValueKind::Float) {
        word = std::bit_cast<std::uint64_t>(scalar->as_float());
        size = 8;
      } else if (kind == types::ValueKind::Boolean) {
        word = scalar->as_boolean() ? 1 : 0;
        size = 1;
      }
      if (size != 0 || kind == types::ValueKind::Null) {
        char b[9];
        b[0] = static_cast<char>(kind == types::ValueKind::Integer   ? Kind::Integer
                                 : kind == types::ValueKind::Float   ? Kind::Float
                                 : kind == types::ValueKind::Boolean ? Kind::Boolean
                                                                     : Kind::Null);
        for (std::size_t i = 0; i < size; ++i) b[1 + i] = static_cast<char>(static_cast<std::uint8_t>(word >> (8 * i)));
        out.append(b, 1 + size);
        continue;
      }
    }
    piece.bytes.clear();
    if (!readable(item) || !encode_item(piece, item)) return false;
    out.append(piece.bytes);
  }
  return true;
}

}  // namespace

types::Result<std::array<std::uint8_t, 32>> resident_parameter_items_digest(std::span<const ResultValue> items) {
  // The items are encoded in blocks side by side and the blocks' bytes fed
  // in order: the hasher sees the one stream a walk in order makes.
  auto hasher = types::Blake3::derived_key("quorvanta.resident-quantifier-parameter-items.v1");
  const std::size_t blocks = (items.size() + kDigestBlockItems - 1) / kDigestBlockItems;
  const auto block_items = [&](std::size_t b) {
    return items.subspan(b * kDigestBlockItems, std::min(kDigestBlockItems, items.size() - b * kDigestBlockItems));
  };
  if (blocks <= 1) {
    std::string bytes;
    bytes.reserve(items.size() * 9);
    if (!encode_digest_items(items, bytes)) return admission(kUnreadableItem);
    hasher.update(bytes);
    return hasher.digest();
  }
  std::vector<std::string> encoded(blocks);
  std::atomic<bool> unreadable{false};
  types::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t b = range.begin(); b != range.end() && !unreadable.load(std::memory_order_relaxed); ++b) {
      encoded[b].reserve(block_items(b).size() * 9);
      if (!encode_digest_items(block_items(b), encoded[b])) unreadable.store(true, std::memory_order_relaxed);
    }
  });
  // Every unreadable item fails with the same error, whichever is first.
  if (unreadable.load()) return admission(kUnreadableItem);
  for (const auto& bytes : encoded) hasher.update(bytes);
  return hasher.digest();
}

bool resident_parameter_items_equal(std::span<const ResultValue> a, std::span<const ResultValue> b) {
  return std::ranges::equal(a, b, [](const ResultValue& x, const ResultValue& y) {
    Feed fx, fy;
    return encode_item(fx, x) && encode_item(fy, y) && fx.bytes == fy.bytes;
  });
}

types::Result<void> ResidentQuantifierProgramRequest::validate_structure(const ResidentQuantifierProgramRequest& r) {
  QV_CHECK(check_structure(r));
  if (const auto* list = std::get_if<ResidentQuantifierParameterListSource>(&r.source)) {
    QV_CHECK(resident_check_parameter_items(list->items));
  }
  return {};
}

types::Result<std::array<std::uint8_t, 32>> ResidentQuantifierProgramRequest::compute_fingerprint(
    const ResidentQuantifierProgramRequest& r) {
  // The items are checked as they are hashed: one walk over a long list.
  QV_CHECK(check_structure(r));
  Feed h;
  h.update(r.generation.project.uuid.bytes());
  le(h, r.generation.bookmark.term);
  le(h, r.generation.bookmark.index);
  le(h, r.generation.graph_revision);
  le(h, r.generation.layout_version);
  le(h, r.execution.high);
  le(h, r.execution.low);
  le(h, r.max_rows);
  le(h, r.max_list_items);
  le(h, r.random_seed);
  le(h, static_cast<std::uint64_t>(r.program.slot_count));
  h.update(r.generation.catalog_generation);
  if (const auto* range = std::get_if<ResidentQuantifierRangeSource>(&r.source)) {
    h.update_byte(2);
    le(h, static_cast<std::uint64_t>(range->request.start));
    le(h, static_cast<std::uint64_t>(range->request.end));
    le(h, static_cast<std::uint64_t>(range->request.step));
    for (const bool b : range->request.integer_operands) h.update_byte(b ? 1 : 0);
    le(h, range->request.max_values);
    le(h, range->output);
    put_obligation(h, range->obligation);
  } else if (const auto* list = std::get_if<ResidentQuantifierParameterListSource>(&r.source)) {
    h.update_byte(3);
    put_text(h, list->parameter);
    put_count(h, list->items.size());
    const auto digest = QV_TRY(resident_parameter_items_digest(list->items));
    h.update(std::span<const std::uint8_t>(digest));
    le(h, list->output);
    put_obligation(h, list->obligation);
  } else {
    h.update_byte(0);
  }
  put_count(h, r.program.stages.size());
  for (const auto& stage : r.program.stages) {
    h.update_byte(static_cast<std::uint8_t>(stage.kind));
    switch (stage.kind) {
      case ResidentQuantifierStage::Kind::Project:
        h.update_byte(stage.keep_scope ? 1 : 0);
        put_count(h, stage.bindings.size());
        for (const auto& b : stage.bindings) {
          le(h, b.output);
          encode_expression(h, b.expression);
        }
        break;
      case ResidentQuantifierStage::Kind::Unwind:
        le(h, stage.output);
        encode_expression(h, stage.expression);
        break;
      case ResidentQuantifierStage::Kind::Filter: encode_expression(h, stage.expression); break;
      case ResidentQuantifierStage::Kind::GroupCount:
        put_count(h, stage.bindings.size());
        for (const auto& g : stage.bindings) {
          le(h, g.output);
          encode_expression(h, g.expression);
        }
        put_count(h, stage.count_outputs.size());
        for (const auto c : stage.count_outputs) le(h, c);
        break;
    }
  }
  put_count(h, r.program.outputs.size());
  for (const auto& o : r.program.outputs) {
    put_text(h, o.name);
    le(h, o.source);
  }
  auto hasher = types::Blake3::derived_key("quorvanta.resident-quantifier-program.v2");
  hasher.update(h.bytes);
  return hasher.digest();
}

types::Result<void> ResidentQuantifierProgramRequest::validate(const ResidentQuantifierProgramRequest& r) {
  const auto fingerprint = QV_TRY(compute_fingerprint(r));
  if (fingerprint != r.fingerprint) {
    return admission("resident quantifier request fingerprint does not match its immutable command");
  }
  return {};
}

std::vector<ResidentExecutionObligation> ResidentQuantifierProgramRequest::obligations(
    const ResidentQuantifierProgramRequest& r) {
  using Scope = ResidentObligationScope;
  std::vector<ResidentExecutionObligation> out;
  if (const auto* range = std::get_if<ResidentQuantifierRangeSource>(&r.source)) out.push_back(range->obligation);
  if (const auto* list = std::get_if<ResidentQuantifierParameterListSource>(&r.source)) out.push_back(list->obligation);
  for (std::size_t i = 0; i < r.program.stages.size(); ++i) {
    const auto kind = r.program.stages[i].kind;
    const auto index = static_cast<std::uint16_t>(i);
    ResidentExecutionObligation o;
    o.id = kStageObligationBase + i;
    if (kind == ResidentQuantifierStage::Kind::Filter) {
      o.kind = ResidentObligationKind::Filter;
      o.scope = Scope::of(Scope::Kind::Filter, index);
    } else {
      o.kind = kind == ResidentQuantifierStage::Kind::GroupCount ? ResidentObligationKind::Aggregate
                                                                 : ResidentObligationKind::Expression;
      o.scope = Scope::of(Scope::Kind::Expression, index);
    }
    out.push_back(o);
  }
  out.push_back({kPublicationObligation, ResidentObligationKind::Expression, Scope::of(Scope::Kind::PatternFinal)});
  return out;
}

std::size_t ResidentQuantifierProgramRequest::source_receipt_count(const ResidentQuantifierProgramRequest& r) {
  return std::holds_alternative<ResidentQuantifierUnitSource>(r.source) ? 0 : 1;
}

bool quantifier_streams_range(const ResidentQuantifierProgramRequest& r) noexcept {
  if (!std::holds_alternative<ResidentQuantifierRangeSource>(r.source)) return false;
  const auto& stages = r.program.stages;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    switch (stages[s].kind) {
      case ResidentQuantifierStage::Kind::Project:
      case ResidentQuantifierStage::Kind::Filter: break;
      case ResidentQuantifierStage::Kind::GroupCount:
        if (s + 1 != stages.size() || !stages[s].bindings.empty()) return false;
        break;
      case ResidentQuantifierStage::Kind::Unwind: return false;
    }
  }
  return true;
}

bool quantifier_counts_streamed_range(const ResidentQuantifierProgramRequest& r) noexcept {
  return quantifier_streams_range(r) && !r.program.stages.empty() &&
         r.program.stages.back().kind == ResidentQuantifierStage::Kind::GroupCount;
}

types::Result<std::uint64_t> ResidentQuantifierProgramRequest::scratch_bytes(
    const ResidentQuantifierProgramRequest& r) {
  QV_CHECK(validate_structure(r));
  std::uint64_t cells = 0, bytes = 0;
  const std::uint64_t held =
      quantifier_counts_streamed_range(r) ? std::min(r.max_rows, kQuantifierRangeBlockRows) : r.max_rows;
  if (__builtin_mul_overflow(held, static_cast<std::uint64_t>(r.program.slot_count), &cells) ||
      cells >= (std::uint64_t{1} << 59) || __builtin_mul_overflow(cells, std::uint64_t{32}, &bytes)) {
    return shape_overflow();
  }
  return bytes;
}

std::span<const ResidentQuantifierValue> ResidentQuantifierRows::at(std::size_t r) const {
  if (r >= rows_) types::panic("a quantifier result row index is out of range");
  return (*this)[r];
}

void ResidentQuantifierRows::push_back(std::vector<ResidentQuantifierValue> row) {
  if (rows_ == 0) {
    width_ = row.size();
  } else if (row.size() != width_) {
    types::panic("a quantifier result row has another width than the rows before it");
  }
  for (auto& v : row) cells_.push_back(std::move(v));
  ++rows_;
}

std::span<ResidentQuantifierValue> ResidentQuantifierRows::append() {
  cells_.resize(cells_.size() + width_);
  ++rows_;
  return (*this)[rows_ - 1];
}

namespace {

// Cells a block of the result's value check takes.
constexpr std::size_t kCheckBlockCells = 16384;

// Every cell is a value within the language and the list capacity; of
// several bad cells the first's error is returned, as a walk in order
// meets it.
types::Result<void> check_result_cells(std::span<const ResidentQuantifierValue> cells, std::uint64_t max_list_items) {
  const auto check = [&](const ResidentQuantifierValue& v) -> types::Result<void> {
    std::uint64_t items = 0;
    QV_CHECK(v.validate(0, items));
    if (items > max_list_items) return corrupt("resident quantifier output exceeds its admitted value capacity");
    return {};
  };
  if (cells.size() <= kCheckBlockCells) {
    for (const auto& v : cells) QV_CHECK(check(v));
    return {};
  }
  types::FirstFault fault;
  const std::size_t blocks = (cells.size() + kCheckBlockCells - 1) / kCheckBlockCells;
  types::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t b = range.begin(); b != range.end(); ++b) {
      const std::size_t end = std::min(cells.size(), (b + 1) * kCheckBlockCells);
      for (std::size_t k = b * kCheckBlockCells; k < end && fault.open(k); ++k) {
        if (!check(cells[k])) {
          fault.note(k);
          break;
        }
      }
    }
  });
  if (fault.any()) return check(cells[fault.at()]);
  return {};
}

}  // namespace

types::Result<ValidatedResidentQuantifierProgramResult> validate_quantifier_result(
    ResidentQuantifierProgramResult result, const ResidentQuantifierProgramRequest& request,
    ResidentDeviceCompletion device) {
  QV_CHECK(ResidentQuantifierProgramRequest::validate(request));
  if (!(result.generation == request.generation) || !(result.execution == request.execution) ||
      result.fingerprint != request.fingerprint) {
    return corrupt("resident quantifier result belongs to a different command or graph generation");
  }
  const std::size_t width = request.program.outputs.size();
  if (result.rows.size() > request.max_rows || (!result.rows.empty() && result.rows.width() != width)) {
    return corrupt("resident quantifier result has an invalid row shape");
  }
  QV_CHECK(check_result_cells(result.rows.cells(), request.max_list_items));
  const auto obligations = ResidentQuantifierProgramRequest::obligations(request);
  if (result.receipts.size() != obligations.size()) {
    return corrupt("resident quantifier result omitted an ordered stage receipt");
  }
  if (!receipts_match(request.execution, obligations, result.receipts, device)) {
    return corrupt("resident quantifier receipt has invalid order or provenance");
  }
  std::uint64_t rows = 1;
  std::size_t next = 0;
  if (std::holds_alternative<ResidentQuantifierRangeSource>(request.source)) {
    const auto& r = result.receipts[next++];
    if (r.input_cardinality != 1 || r.output_cardinality > request.max_rows) {
      return corrupt("resident quantifier range receipt has invalid source cardinality");
    }
    rows = r.output_cardinality;
  } else if (const auto* list = std::get_if<ResidentQuantifierParameterListSource>(&request.source)) {
    const auto& r = result.receipts[next++];
    if (r.input_cardinality != 1 || r.output_cardinality != list->items.size()) {
      return corrupt("resident quantifier parameter list receipt has invalid source cardinality");
    }
    rows = r.output_cardinality;
  }
  for (const auto& stage : request.program.stages) {
    const auto& r = result.receipts[next++];
    if (r.input_cardinality != rows || r.output_cardinality > request.max_rows) {
      return corrupt("resident quantifier stage receipt has invalid cardinality");
    }
    const std::uint64_t out = r.output_cardinality;
    switch (stage.kind) {
      case ResidentQuantifierStage::Kind::Project:
        if (out != rows) return corrupt("resident quantifier projection changed row cardinality");
        break;
      case ResidentQuantifierStage::Kind::Filter:
        if (out > rows) return corrupt("resident quantifier filter increased row cardinality");
        break;
      case ResidentQuantifierStage::Kind::GroupCount:
        if (out > std::max<std::uint64_t>(rows, 1)) {
          return corrupt("resident quantifier grouping returned an impossible group count");
        }
        break;
      case ResidentQuantifierStage::Kind::Unwind: break;
    }
    rows = out;
  }
  const auto& last = result.receipts[next];
  if (last.input_cardinality != rows || last.output_cardinality != result.rows.size()) {
    return corrupt("resident quantifier publication receipt does not match its rows");
  }
  return ValidatedResidentQuantifierProgramResult(std::move(result));
}

}  // namespace qv::execution
