#include "python/resolved_parameters.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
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
    std::uint64_t n = 2;
    for (unsigned char c : s) n += c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
    return n;
  }
  void integer(std::int64_t v) noexcept {
    std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::uint64_t n = v < 0 ? 2 : 1;
    while (u >= 10) {
      u /= 10;
      ++n;
    }
    add(n);
  }
  bool over() const noexcept { return bytes_ > server::kMaxParameterBytes; }

 private:
  std::uint64_t bytes_ = 2;
};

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
// runs no Python code, so the same object is the same text.
struct KeyMemo {
  static constexpr std::size_t kKeys = 16;
  PyObject* key[kKeys] = {};
  std::string_view text[kKeys];
  std::uint64_t bound[kKeys] = {};
};

// The value the JSON road would give (the Python value as JSON, then JSON as a
// query value), for the exact built-in types whose JSON form that road fixes
// without asking the object anything; none for anything else.
std::optional<ResultValue> resolve(PyObject* o, int depth, SizeBound& size, KeyMemo& keys) {
  if (depth > kMaxDepth || size.over()) return std::nullopt;
  if (o == Py_None) {
    size.add(4);
    return ResultValue();
  }
  if (o == Py_True || o == Py_False) {
    size.add(o == Py_True ? 4 : 5);
    return ResultValue(ScalarValue::boolean(o == Py_True));
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (overflow == 0) {
      size.integer(v);
      return ResultValue(ScalarValue::integer(v));
    }
    if (overflow < 0) return std::nullopt;
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    // Above the signed range the JSON road holds it unsigned and then makes
    // it a float.
    size.add(20);
    return ResultValue(ScalarValue::float_(static_cast<double>(u)));
  }
  if (PyFloat_CheckExact(o)) {
    const double d = PyFloat_AsDouble(o);
    if (!std::isfinite(d)) {
      size.add(4);
      return ResultValue();
    }
    size.add(32);
    return ResultValue(ScalarValue::float_(d));
  }
  if (PyUnicode_CheckExact(o)) {
    auto s = utf8_view(o);
    if (!s) return std::nullopt;
    size.text(*s);
    return ResultValue(ScalarValue::string(*s));
  }
  if (PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) {
    const bool bytes = PyBytes_CheckExact(o);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes ? PyBytes_AsString(o) : PyByteArray_AsString(o));
    const Py_ssize_t n = bytes ? PyBytes_Size(o) : PyByteArray_Size(o);
    if (data == nullptr || n < 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    // JSON has no bytes: the road makes them a list of integers.
    ResultValue::List list;
    list.reserve(static_cast<std::size_t>(n));
    size.add(2);
    for (Py_ssize_t i = 0; i < n; ++i) {
      size.integer(data[i]);
      size.add(1);
      list.push_back(ResultValue(ScalarValue::integer(data[i])));
    }
    return ResultValue(std::move(list));
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool is_list = PyList_CheckExact(o);
    const Py_ssize_t n = is_list ? PyList_Size(o) : PyTuple_Size(o);
    ResultValue::List list;
    list.reserve(static_cast<std::size_t>(n));
    size.add(2);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = is_list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);  // borrowed
      auto v = resolve(item, depth + 1, size, keys);
      if (!v) return std::nullopt;
      size.add(1);
      list.push_back(std::move(*v));
    }
    return ResultValue(std::move(list));
  }
  if (PyDict_CheckExact(o)) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.reserve(static_cast<std::size_t>(PyDict_Size(o)));
    size.add(2);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (std::size_t i = 0; PyDict_Next(o, &pos, &key, &value); ++i) {
      std::string_view k;
      if (i < KeyMemo::kKeys && keys.key[i] == key) {
        k = keys.text[i];
        size.add(keys.bound[i]);
      } else {
        if (!PyUnicode_CheckExact(key)) return std::nullopt;
        auto text = utf8_view(key);
        // A member of that name makes the map a typed value: the JSON road
        // checks and converts it.
        if (!text || *text == "$quorvanta_type") return std::nullopt;
        k = *text;
        const std::uint64_t bound = SizeBound::text_bytes(k);
        size.add(bound);
        if (i < KeyMemo::kKeys) {
          keys.key[i] = key;
          keys.text[i] = k;
          keys.bound[i] = bound;
        }
      }
      size.add(2);
      auto v = resolve(value, depth + 1, size, keys);
      if (!v) return std::nullopt;
      entries.emplace_back(std::string(k), std::move(*v));
    }
    // A row's few members are put in order here: the map's own sort is a
    // stable one, which takes a buffer for every row of a batch.
    if (entries.size() <= 16) {
      for (std::size_t i = 1; i < entries.size(); ++i) {
        for (std::size_t j = i; j > 0 && std::string_view(entries[j].first) < std::string_view(entries[j - 1].first);
             --j) {
          std::swap(entries[j], entries[j - 1]);
        }
      }
    }
    return ResultValue(ResultValue::Map::from_entries(std::move(entries)));
  }
  return std::nullopt;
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
    auto v = resolve(value, 0, size, keys);
    if (!v || size.over()) return nullptr;
    out->values.insert_or_assign(std::string(*name), std::move(*v));
  }
  return out;
}

}  // namespace qv::python
