#pragma once
// Buffered CBOR trees built by hand, for the readers of logged broker values:
//   M(T("type"), T("retain"), T("project"), B(project_bytes)) is a map of two entries.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "types/cbor.h"
#include "types/ids.h"

namespace qv::server::broker::test {

using types::cbor::Item;

inline Item T(std::string_view s) { return Item::text(s); }
inline Item B(std::string_view s) { return Item::bytes(s); }
inline Item B(std::span<const std::uint8_t> b) {
  return Item::bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
inline Item U(std::uint64_t v) { return Item::uint(v); }
inline Item I(std::int64_t v) { return Item::int64(v); }
inline Item Null() { return Item::null(); }
inline Item Bool(bool b) { return Item::boolean(b); }

template <typename... A>
Item M(A&&... kv) {
  std::vector<Item> v;
  (v.push_back(std::forward<A>(kv)), ...);
  return Item::map(std::move(v));
}
template <typename... A>
Item A_(A&&... e) {
  std::vector<Item> v;
  (v.push_back(std::forward<A>(e)), ...);
  return Item::array(std::move(v));
}
// Bytes in their logged form: an array of integers.
inline Item Bytes_(std::initializer_list<std::uint64_t> bytes) {
  std::vector<Item> v;
  for (std::uint64_t b : bytes) v.push_back(Item::uint(b));
  return Item::array(std::move(v));
}

inline types::Uuid uuid(std::string_view text) { return *types::Uuid::parse(text); }
inline types::ProjectId project_id(std::string_view text) { return types::ProjectId{uuid(text)}; }
inline Item B(const types::Uuid& u) { return B(std::span<const std::uint8_t>(u.bytes())); }

}  // namespace qv::server::broker::test
