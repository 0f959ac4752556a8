#include "python/resolved_parameters.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "server/protocol/request.h"
#include "server/server/conversion.h"

namespace qv::python {

namespace {

using execution::ResultValue;
using types::ScalarValue;

// Well inside both the Python conversion's and the server's nesting bounds,
// so a value this path takes is never one either of them refuses.
constexpr int kMaxDepth = 64;

// An upper bound on the length the parameters' JSON text would have, kept
// with each value converted. Integers and texts are counted exactly; a float
// is counted at the longest text one can have.
class SizeBound {
 public:
  void add(std::uint64_t n) noexcept { bytes_ = bytes_ + n < bytes_ ? UINT64_MAX : bytes_ + n; }
  void text(std::string_view s) noexcept { add(text_bytes(s)); }
  static std::uint64_t text_bytes(std::string_view s) noexcept {
    // A load a byte rather than two comparisons and their branches.
    static constexpr auto kJsonBytes = [] {
      std::array<std::uint8_t, 256> t{};
      for (std::size_t c = 0; c < t.size(); ++c) t[c] = c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
      return t;
    }();
    std::uint64_t n = 2;
    for (unsigned char c : s) n += kJsonBytes[c];
    return n;
  }
  [[gnu::always_inline]] void integer(std::int64_t v) noexcept {
    const std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    add(digits(u) + (v < 0 ? 1 : 0));
  }
  // Decimal digits of u, from its bit width rather than a division a digit:
  // 1233 / 4096 is just above log10(2), so t is the digit count or one less.
  // u | 1 has as many digits as u (a power of ten is even) and makes 0 one.
  static std::uint64_t digits(std::uint64_t u) noexcept {
    static constexpr auto kPowers = [] {
      std::array<std::uint64_t, 20> p{};
      p[0] = 1;
      for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
      return p;
    }();
    const std::uint64_t w = u | 1;
    const auto t = static_cast<std::size_t>((std::bit_width(w) * 1233) >> 12);
    return t + (w >= kPowers[t] ? 1 : 0);
  }
  bool over() const noexcept { return bytes_ > server::kMaxParameterBytes; }

 private:
  std::uint64_t bytes_ = 2;
};

// The bytes of an exact bytes or bytearray, or none (the error cleared).
std::optional<std::span<const unsigned char>> bytes_view(PyObject* o) {
  const bool bytes = PyBytes_CheckExact(o);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes ? PyBytes_AsString(o) : PyByteArray_AsString(o));
  const Py_ssize_t n = bytes ? PyBytes_Size(o) : PyByteArray_Size(o);
  if (data == nullptr || n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::span<const unsigned char>(data, static_cast<std::size_t>(n));
}

// The text of a str, or none (the error cleared) where it has no UTF-8 form.
std::optional<std::string_view> utf8_view(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(p, static_cast<std::size_t>(n));
}

// The keys of the last map met, by position: a batch's rows are maps built
// from the same key objects, so each key's text and bound are found once. A
// key object stays alive (its map holds it) for the whole conversion, which
// runs no Python code, so the same object is the same text. `order` is the
// key order of a map whose keys were all the first `ordered` ones here; any
// key filed anew drops it.
struct KeyMemo {
  static constexpr std::size_t kKeys = 16;
  PyObject* key[kKeys] = {};
  std::string_view text[kKeys];
  std::uint64_t bound[kKeys] = {};
  std::size_t ordered = 0;
  std::uint8_t order[kKeys] = {};
};

// A map member as read, before it is put in key order. Plain fields, so that
// a row's array of them on the stack is not cleared first.
struct Member {
  const char* key_data;
  std::size_t key_size;
  PyObject* value;  // borrowed
  std::string_view key() const noexcept { return {key_data, key_size}; }
};

// `out` (a null value) becomes `v`, built in place rather than moved in. A
// null value owns nothing, so its storage is reused without running its
// destructor, three calls a row of a load.
template <typename V>
void place(ResultValue& out, V&& v) noexcept {
  std::construct_at(&out, std::forward<V>(v));
}

enum class Leaf { Done, Refused, Container };

// The integer that does not fit a signed 64-bit one: above that range the
// JSON road holds it unsigned and then makes it a float.
Leaf wide_integer(PyObject* o, int overflow, SizeBound& size, ResultValue& out) {
  if (overflow < 0) return Leaf::Refused;
  const unsigned long long u = PyLong_AsUnsignedLongLong(o);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return Leaf::Refused;
  }
  size.add(20);
  place(out, ScalarValue::float_(static_cast<double>(u)));
  return Leaf::Done;
}

// Into `out` (a null value), a value that is not a container as the JSON
// road would give it, or Container. Inlined where members and items are
// read: most of a batch's values are these, and a call of resolve() each
// cost more than reading them.
[[gnu::always_inline]] inline Leaf resolve_leaf(PyObject* o, SizeBound& size, ResultValue& out) {
  if (PyUnicode_CheckExact(o)) {
    auto s = utf8_view(o);
    if (!s) return Leaf::Refused;
    size.text(*s);
    place(out, ScalarValue::string(*s));
    return Leaf::Done;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return Leaf::Refused;
    }
    if (overflow != 0) return wide_integer(o, overflow, size, out);
    size.integer(v);
    place(out, ScalarValue::integer(v));
    return Leaf::Done;
  }
  if (o == Py_None) {
    size.add(4);
    return Leaf::Done;
  }
  if (o == Py_True || o == Py_False) {
    size.add(o == Py_True ? 4 : 5);
    place(out, ScalarValue::boolean(o == Py_True));
    return Leaf::Done;
  }
  if (PyFloat_CheckExact(o)) {
    const double d = PyFloat_AsDouble(o);
    if (!std::isfinite(d)) {
      size.add(4);
      return Leaf::Done;
    }
    size.add(32);
    place(out, ScalarValue::float_(d));
    return Leaf::Done;
  }
  return Leaf::Container;
}

bool resolve_container(PyObject* o, int depth, SizeBound& size, KeyMemo& keys, ResultValue& out);

// Into `out` (a null value), the value the JSON road would give (the Python
// value as JSON, then JSON as a query value), for the exact built-in types
// whose JSON form that road fixes without asking the object anything; false
// for anything else. Members and items are built where they end up, so a
// batch's values are not moved from one place to the next. A leaf is read
// here, a container by resolve_container().
[[gnu::always_inline]] inline bool resolve(PyObject* o, int depth, SizeBound& size, KeyMemo& keys, ResultValue& out) {
  if (depth > kMaxDepth || size.over()) return false;
  switch (resolve_leaf(o, size, out)) {
    case Leaf::Done: return true;
    case Leaf::Refused: return false;
    case Leaf::Container: break;
  }
  return resolve_container(o, depth, size, keys, out);
}

// resolve() of a value that is not a leaf.
bool resolve_container(PyObject* o, int depth, SizeBound& size, KeyMemo& keys, ResultValue& out) {
  if (PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) {
    const auto view = bytes_view(o);
    if (!view) return false;
    const unsigned char* data = view->data();
    const auto n = static_cast<Py_ssize_t>(view->size());
    // JSON has no bytes: the road makes them a list of integers.
    place(out, ResultValue::List());
    ResultValue::List& list = *out.as_list();
    list.reserve(static_cast<std::size_t>(n));
    size.add(2);
    for (Py_ssize_t i = 0; i < n; ++i) {
      size.integer(data[i]);
      size.add(1);
      list.emplace_back(ScalarValue::integer(data[i]));
    }
    return true;
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool is_list = PyList_CheckExact(o);
    const Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
    place(out, ResultValue::List());
    ResultValue::List& list = *out.as_list();
    list.reserve(static_cast<std::size_t>(n));
    size.add(2);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);  // borrowed
      list.emplace_back();
      if (!resolve(item, depth + 1, size, keys, list.back())) return false;
      size.add(1);
    }
    return true;
  }
  if (PyDict_CheckExact(o)) {
    const auto n = static_cast<std::size_t>(PyDict_Size(o));
    // A row's few members are read onto the stack; a larger map's into a
    // vector of its own.
    std::array<Member, KeyMemo::kKeys> few;
    std::vector<Member> many;
    if (n > few.size()) many.resize(n);
    const std::span<Member> members = n > few.size() ? std::span<Member>(many) : std::span<Member>(few.data(), n);
    size.add(2);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool known = true;  // every key was the memo's at its position
    for (std::size_t i = 0; i < n && PyDict_Next(o, &pos, &key, &value); ++i) {
      std::string_view k;
      if (i < KeyMemo::kKeys && keys.key[i] == key) {
        k = keys.text[i];
        size.add(keys.bound[i]);
      } else {
        known = false;
        if (!PyUnicode_CheckExact(key)) return false;
        auto text = utf8_view(key);
        // A member of that name makes the map a typed value: the JSON road
        // checks and converts it.
        if (!text || *text == "$quorvanta_type") return false;
        k = *text;
        const std::uint64_t bound = SizeBound::text_bytes(k);
        size.add(bound);
        if (i < KeyMemo::kKeys) {
          keys.key[i] = key;
          keys.text[i] = k;
          keys.bound[i] = bound;
          keys.ordered = 0;
        }
      }
      size.add(2);
      members[i] = {k.data(), k.size(), value};
    }
    // The members go in key order (a dict's keys are distinct texts); a
    // batch's rows share one order, found once.
    std::array<std::uint8_t, KeyMemo::kKeys> order_few;
    std::vector<std::size_t> order_many;
    auto at = [&](std::size_t r) -> const Member& {
      return n <= KeyMemo::kKeys ? members[order_few[r]] : members[order_many[r]];
    };
    if (n <= KeyMemo::kKeys) {
      if (known && keys.ordered == n) {
        std::copy_n(keys.order, n, order_few.begin());
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          std::size_t j = i;
          for (; j > 0 && members[i].key() < members[order_few[j - 1]].key(); --j) order_few[j] = order_few[j - 1];
          order_few[j] = static_cast<std::uint8_t>(i);
        }
        // Every key of this map is now the memo's at its position.
        std::copy_n(order_few.begin(), n, keys.order);
        keys.ordered = n;
      }
    } else {
      order_many.resize(n);
      for (std::size_t i = 0; i < n; ++i) order_many[i] = i;
      std::sort(order_many.begin(), order_many.end(),
                [&](std::size_t a, std::size_t b) { return members[a].key() < members[b].key(); });
    }
    std::vector<ResultValue::Map::Entry> entries;
    entries.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
      const Member& m = at(r);
      entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(m.key()), std::forward_as_tuple());
      if (!resolve(m.value, depth + 1, size, keys, entries.back().second)) return false;
    }
    // In key order already, and a dict's keys are distinct.
    place(out, ResultValue::Map::from_ascending_unique(std::move(entries)));
    return true;
  }
  return false;
}

void add_lower_bound(PyObject* o, int depth, SizeBound& size);

// The members of a dict: each name, its colon and its value, and a comma
// between two members.
void add_member_bounds(PyObject* dict, int depth, SizeBound& size) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (bool first = true; !size.over() && PyDict_Next(dict, &pos, &key, &value); first = false) {
    if (PyUnicode_CheckExact(key)) {
      if (auto text = utf8_view(key)) size.text(*text);
    }
    size.add(first ? 1 : 2);
    add_lower_bound(value, depth + 1, size);
  }
}

// A lower bound of the JSON bytes of `o` added to `size`, exact for the
// built-in leaves and containers and one byte for anything else; stops once
// the bound is passed.
void add_lower_bound(PyObject* o, int depth, SizeBound& size) {
  if (size.over() || depth > kMaxDepth) return;
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (overflow == 0) size.integer(v);
    else size.add(20);
    return;
  }
  if (PyUnicode_CheckExact(o)) {
    if (auto text = utf8_view(o)) size.text(*text);
    return;
  }
  if (PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) {
    if (const auto view = bytes_view(o)) {
      for (std::size_t i = 0; i < view->size() && !size.over(); ++i) size.add(SizeBound::digits((*view)[i]) + 1);
    }
    return;
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool is_list = PyList_CheckExact(o);
    const Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
    size.add(2);
    for (Py_ssize_t i = 0; i < n && !size.over(); ++i) {
      if (i > 0) size.add(1);  // the comma
      add_lower_bound(is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i), depth + 1, size);
    }
    return;
  }
  if (PyDict_CheckExact(o)) {
    size.add(2);
    add_member_bounds(o, depth, size);
    return;
  }
  size.add(1);
}

}  // namespace

std::shared_ptr<server::ResolvedParameters> resolve_parameters(PyObject* object) {
  auto out = std::make_shared<server::ResolvedParameters>();
  if (object == nullptr || object == Py_None) return out;
  if (!PyDict_CheckExact(object) || static_cast<std::size_t>(PyDict_Size(object)) > server::kMaxQueryParameters) {
    return nullptr;
  }
  SizeBound size;
  KeyMemo keys;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(object, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return nullptr;
    auto name = utf8_view(key);
    if (!name) return nullptr;
    size.text(*name);
    size.add(2);
    ResultValue v;
    if (!resolve(value, 0, size, keys, v) || size.over()) return nullptr;
    out->values.insert_or_assign(std::string(*name), std::move(v));
  }
  return out;
}

bool parameters_exceed_bound(PyObject* object) {
  if (object == nullptr || !PyDict_CheckExact(object)) return false;
  SizeBound size;  // counts the braces
  add_member_bounds(object, -1, size);
  return size.over();
}

}  // namespace qv::python
