#include "cypher/exec/evaluator.h"

#include <bit>

namespace qv::cypher::exec {

namespace {

std::size_t slot_index(const void* key, std::size_t mask) {
  auto h = (reinterpret_cast<std::uintptr_t>(key) >> 3) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 32) & mask;
}

}  // namespace

ExpressionMemo::ExpressionMemo() = default;

ExpressionMemo::Slot& ExpressionMemo::slot(const void* key) {
  if (slots_.empty() || 2 * (used_ + 1) > slots_.size()) grow();
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_index(key, mask);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.key == key) return s;
    if (s.key == nullptr) {
      s.key = key;
      ++used_;
      return s;
    }
  }
}

void ExpressionMemo::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(old.empty() ? 64 : old.size() * 2);
  used_ = 0;
  std::size_t mask = slots_.size() - 1;
  for (Slot& s : old) {
    if (!s.key) continue;
    std::size_t i = slot_index(s.key, mask);
    while (slots_[i].key) i = (i + 1) & mask;
    slots_[i] = std::move(s);
    ++used_;
  }
}

namespace {

bool same_literal(const types::ScalarValue& v, const LiteralValue& l) {
  using K = LiteralValue::Kind;
  using V = types::ValueKind;
  switch (l.kind()) {
    case K::Null: return v.kind() == V::Null;
    case K::Boolean: return v.kind() == V::Boolean && v.as_boolean() == l.as_bool();
    case K::Integer: return v.kind() == V::Integer && v.as_integer() == l.as_int();
    case K::Float:
      return v.kind() == V::Float &&
             std::bit_cast<std::uint64_t>(v.as_float()) == std::bit_cast<std::uint64_t>(l.as_float());
    case K::String: return v.kind() == V::String && v.as_string().view() == l.as_string();
    case K::Bytes: return v.kind() == V::Bytes && v.as_bytes().view() == l.as_string();
  }
  return false;
}

}  // namespace

const types::ScalarValue& ExpressionMemo::literal(const LiteralValue& literal) {
  Slot& s = slot(&literal);
  if (s.version == 0 || !same_literal(s.value, literal)) {
    s.value = scalar_of_literal(literal);
    s.version = 1;
  }
  return s.value;
}

std::optional<types::PropertyId> ExpressionMemo::property(const GraphReadView& view, const std::string& key) {
  // Version 0 marks an empty slot; the view's own names only grow.
  std::uint64_t version = view.property_ids().size() + 1;
  Slot& s = slot(&key);
  if (s.version != version || s.text != key) {
    s.id = view.property(key);
    s.version = version;
    s.text = key;
  }
  return s.id;
}

}  // namespace qv::cypher::exec
