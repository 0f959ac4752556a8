#include "cypher/resident/compiler_helpers.h"

#include <algorithm>
#include <bit>
#include <vector>
#include <random>

namespace qv::cypher::resident {
namespace {
struct RouteMemoEntry {
  ResidentFamily family;
  std::shared_ptr<const void> memo;
};
}  // namespace

std::shared_ptr<const void> load_route_memo(const PhysicalPlan& plan, ResidentFamily family) {
  if (!plan.route_memo) return nullptr;
  auto entry = std::static_pointer_cast<const RouteMemoEntry>(plan.route_memo->load());
  if (!entry || entry->family != family) return nullptr;
  return entry->memo;
}

void store_route_memo(const PhysicalPlan& plan, ResidentFamily family, std::shared_ptr<const void> memo) {
  if (plan.route_memo)
    plan.route_memo->store(std::make_shared<const RouteMemoEntry>(RouteMemoEntry{family, std::move(memo)}));
}

using execution::ResultValue;

bool identical_values(const ResultValue& a, const ResultValue& b) {
  std::vector<std::pair<const ResultValue*, const ResultValue*>> stack{{&a, &b}};
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (x->kind() != y->kind()) return false;
    if (const auto* s = x->as_scalar()) {
      const auto* t = y->as_scalar();
      if (s->kind() != t->kind()) return false;
      if (s->kind() == types::ValueKind::Float) {
        if (std::bit_cast<std::uint64_t>(s->as_float()) != std::bit_cast<std::uint64_t>(t->as_float())) return false;
      } else if (!(*s == *t)) {
        return false;
      }
    } else if (const auto* l = x->as_list()) {
      const auto* m = y->as_list();
      if (l->size() != m->size()) return false;
      for (std::size_t k = 0; k < l->size(); ++k) stack.emplace_back(&(*l)[k], &(*m)[k]);
    } else if (const auto* l = x->as_map()) {
      const auto* m = y->as_map();
      if (l->size() != m->size()) return false;
      for (auto i = l->begin(), j = m->begin(); i != l->end(); ++i, ++j) {
        const auto& [ik, iv] = *i;
        const auto& [jk, jv] = *j;
        if (ik != jk) return false;
        stack.emplace_back(&iv, &jv);
      }
    } else if (!(*x == *y)) {
      return false;
    }
  }
  return true;
}

std::size_t value_count_up_to(const ResultValue& v, std::size_t stop) {
  std::size_t n = 0;
  std::vector<const ResultValue*> stack{&v};
  while (!stack.empty() && n <= stop) {
    const ResultValue* x = stack.back();
    stack.pop_back();
    ++n;
    if (const auto* l = x->as_list()) {
      for (const auto& e : *l) stack.push_back(&e);
    } else if (const auto* m = x->as_map()) {
      for (const auto& [key, value] : *m) stack.push_back(&value);
    }
  }
  return n;
}

std::optional<std::vector<const PhysicalOperator*>> plain_read_operators(const PhysicalPlan& plan) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return std::nullopt;
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>()) ops.push_back(&o);
  return ops;
}

bool bare_node_pattern(const NodePattern& n) noexcept {
  return n.labels.empty() && n.properties.empty() && !n.property_predicate_present;
}

std::optional<std::vector<std::string>> item_label_names(const std::vector<LabelName>& labels) {
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (const auto& l : labels) {
    if (l.kind != LabelName::Kind::Static) return std::nullopt;
    out.push_back(l.name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void push_row_expressions(const PhysicalOperator& o, std::vector<const Expression*>& out) {
  if (const auto* f = o.get<op::Filter>()) out.push_back(&f->predicate);
  if (const auto* u = o.get<op::Unwind>()) out.push_back(&u->expression);
  if (const auto* d = o.get<op::Delete>())
    for (const auto& e : d->expressions) out.push_back(&e);
  if (const auto* p = o.get<op::Project>())
    for (const auto& item : p->projection.items) out.push_back(&item.expression);
  if (const auto* s = o.get<op::OrderBy>())
    for (const auto& item : s->items) out.push_back(&item.expression);
  if (const auto* t = o.get<op::TopK>())
    for (const auto& item : t->items) out.push_back(&item.expression);
  if (const auto* k = o.get<op::Skip>()) out.push_back(&k->count);
  if (const auto* l = o.get<op::Limit>()) out.push_back(&l->count);
}

bool leaves_to_host(const types::Error& e) {
  return e.code() == types::ErrorCode::GpuAdmissionFailure || e.code() == types::ErrorCode::ResultBudgetExceeded;
}

bool access_follows_pattern(const ScanAccessPath& access, const NodePattern& start) {
  if (access.get<access::Unplanned>() || access.get<access::AllNodes>()) return true;
  if (const auto* scan = access.get<access::LabelScan>()) {
    return std::find(start.labels.begin(), start.labels.end(), scan->label) != start.labels.end();
  }
  auto entry_of = [&](std::string_view key, const Expression& value) {
    return std::any_of(start.properties.begin(), start.properties.end(),
                       [&](const MapEntry& e) { return e.key == key && e.value == value; });
  };
  if (const auto* seek = access.get<access::IndexSeek>()) {
    if (std::find(start.labels.begin(), start.labels.end(), seek->label) == start.labels.end()) return false;
    return std::all_of(seek->keys.begin(), seek->keys.end(),
                       [&](const auto& k) { return entry_of(k.first, k.second); });
  }
  if (const auto* cmp = access.get<access::PropertyComparisonScan>()) {
    return cmp->operator_ == BinaryOperator::Equal && start.variable && cmp->variable == *start.variable &&
           entry_of(cmp->property, cmp->value);
  }
  return false;
}

std::optional<execution::CompareOp> compare_op_of(BinaryOperator op) noexcept {
  switch (op) {
    case BinaryOperator::Equal: return execution::CompareOp::Eq;
    case BinaryOperator::NotEqual: return execution::CompareOp::NotEq;
    case BinaryOperator::Less: return execution::CompareOp::Less;
    case BinaryOperator::LessOrEqual: return execution::CompareOp::LessOrEqual;
    case BinaryOperator::Greater: return execution::CompareOp::Greater;
    case BinaryOperator::GreaterOrEqual: return execution::CompareOp::GreaterOrEqual;
    default: return std::nullopt;
  }
}

namespace detail {

namespace {
// One word of a block, or one word of four blocks side by side in vector
// lanes: the rounds are the same code for both.
typedef std::uint32_t Lanes __attribute__((vector_size(16)));
Lanes splat(std::uint32_t v) { return Lanes{v, v, v, v}; }

template <class W>
W rotl(W v, int c) {
  return (v << c) | (v >> (32 - c));
}

template <class W>
void quarter(W* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// The rounds over `state` into `x`, two at a time (a column and a diagonal
// round).
template <class W>
void rounds_of(const W state[16], W x[16], int rounds) {
  for (int i = 0; i < 16; ++i) x[i] = state[i];
  for (int round = 0; round < rounds; round += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
}
}  // namespace

void chacha_block(const std::uint32_t key[8], std::uint64_t counter, const std::uint32_t nonce[2],
                  std::uint32_t out[16], int rounds) {
  std::uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) state[4 + i] = key[i];
  state[12] = static_cast<std::uint32_t>(counter);
  state[13] = static_cast<std::uint32_t>(counter >> 32);
  state[14] = nonce[0];
  state[15] = nonce[1];
  std::uint32_t x[16];
  rounds_of(state, x, rounds);
  for (int i = 0; i < 16; ++i) out[i] = x[i] + state[i];
}

// Four blocks in one pass of the rounds, each lane one block: the same
// words chacha_block gives for counter .. counter + 3, for a quarter of
// its cost a block.
void chacha_blocks4(const std::uint32_t key[8], std::uint64_t counter, const std::uint32_t nonce[2],
                    std::uint32_t out[64], int rounds) {
  Lanes state[16] = {splat(0x61707865), splat(0x3320646e), splat(0x79622d32), splat(0x6b206574)};
  for (int i = 0; i < 8; ++i) state[4 + i] = splat(key[i]);
  for (int lane = 0; lane < 4; ++lane) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(lane);
    state[12][lane] = static_cast<std::uint32_t>(c);
    state[13][lane] = static_cast<std::uint32_t>(c >> 32);
  }
  state[14] = splat(nonce[0]);
  state[15] = splat(nonce[1]);
  Lanes x[16];
  rounds_of(state, x, rounds);
  for (int i = 0; i < 16; ++i) {
    const Lanes word = x[i] + state[i];
    for (int lane = 0; lane < 4; ++lane) out[16 * lane + i] = word[lane];
  }
}

}  // namespace detail

namespace {

class ChaCha12 {
 public:
  ChaCha12() {
    std::random_device device;
    for (auto& k : key_) k = device();
    for (auto& n : nonce_) n = device();
  }
  std::uint64_t next() {
    if (used_ == 64) {
      detail::chacha_blocks4(key_, counter_, nonce_, block_, 12);
      counter_ += 4;
      used_ = 0;
    }
    const std::uint64_t low = block_[used_++];
    const std::uint64_t high = block_[used_++];
    return low | (high << 32);
  }

 private:
  std::uint32_t key_[8];
  std::uint32_t nonce_[2];
  std::uint64_t counter_ = 0;
  std::uint32_t block_[64] = {};
  int used_ = 64;
};

}  // namespace

execution::ResidentExecutionId fresh_execution_id() {
  thread_local ChaCha12 generator;
  execution::ResidentExecutionId id;
  do {
    id.low = generator.next();
    id.high = generator.next();
  } while (id.low == 0 && id.high == 0);
  return id;
}

const types::ScalarValue* bound_parameter_scalar(const Expression& e, const Parameters& parameters) {
  const auto* parameter = e.get<expr::Parameter>();
  if (!parameter) return nullptr;
  const auto it = parameters.find(parameter->name);
  return it == parameters.end() ? nullptr : it->second.as_scalar();
}

std::optional<std::int64_t> integer_literal_or_parameter(const Expression& e, const Parameters& parameters) {
  if (const auto* literal = e.get<expr::Literal>()) {
    if (literal->value.kind() == LiteralValue::Kind::Integer) return literal->value.as_int();
    return std::nullopt;
  }
  const auto* scalar = bound_parameter_scalar(e, parameters);
  if (scalar && scalar->kind() == types::ValueKind::Integer) return scalar->as_integer();
  return std::nullopt;
}

std::optional<std::int64_t> signed_integer_constant(const Expression& e, const Parameters& parameters) {
  if (const auto* u = e.get<expr::Unary>(); u && u->operation == UnaryOperator::Negative && u->operand) {
    const auto* l = u->operand->get<expr::Literal>();
    if (l && l->value.kind() == LiteralValue::Kind::Integer && l->value.as_int() != INT64_MIN)
      return -l->value.as_int();
    return std::nullopt;
  }
  return integer_literal_or_parameter(e, parameters);
}

std::optional<std::uint64_t> non_negative_count(const Expression& e, const Parameters& parameters) {
  const auto value = integer_literal_or_parameter(e, parameters);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::optional<BinaryOperator> mirrored_comparison(BinaryOperator op) noexcept {
  switch (op) {
    case BinaryOperator::Equal: return BinaryOperator::Equal;
    case BinaryOperator::NotEqual: return BinaryOperator::NotEqual;
    case BinaryOperator::Less: return BinaryOperator::Greater;
    case BinaryOperator::LessOrEqual: return BinaryOperator::GreaterOrEqual;
    case BinaryOperator::Greater: return BinaryOperator::Less;
    case BinaryOperator::GreaterOrEqual: return BinaryOperator::LessOrEqual;
    default: return std::nullopt;
  }
}

}  // namespace qv::cypher::resident
