#include "python/convert.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <variant>

#include "server/protocol/request.h"

namespace qv::python {

// ---------------------------------------------------------------- helpers

std::string take_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  PyRef t(type), v(value), tb(trace);
  std::string text;
  if (v) {
    PyRef s(PyObject_Str(v.get()));
    if (s) {
      Py_ssize_t n = 0;
      const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
      if (p) text.assign(p, static_cast<std::size_t>(n));
    }
    PyErr_Clear();
  }
  if (text.empty() && t) text = type_name(t.get());
  return text;
}

PyObject* raise_runtime(const std::string& text) {
  PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

std::string type_name(PyObject* object) {
  PyObject* type = PyType_Check(object) ? object : reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyRef name(PyObject_GetAttrString(type, "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (p) return std::string(p, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  return "object";
}

namespace {

std::unexpected<std::string> failed() { return std::unexpected(take_error_text()); }

Converted<std::string> utf8(PyObject* str) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  if (!p) return failed();
  return std::string(p, static_cast<std::size_t>(n));
}

std::string mismatch(PyObject* found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found == Py_None ? std::string("None") : type_name(found),
                     expected);
}

// Objects imported once: dataclasses.fields, the abstract Mapping and
// Sequence classes. Process-wide, like the interned strings below.
PyObject* g_dataclass_fields = nullptr;
PyObject* g_dataclass_fields_name = nullptr;
PyObject* g_mapping_abc = nullptr;
PyObject* g_sequence_abc = nullptr;

PyObject* g_key_type = nullptr;
PyObject* g_key_value = nullptr;
std::array<PyObject*, server::kTypedTagCount> g_tags{};
// Per tag, {"type": tag, "value": None} ({"type": "null"} for null): a value's
// dictionary is a copy of its template, which clones the key table in one
// piece instead of hashing and inserting each key.
std::array<PyObject*, server::kTypedTagCount> g_value_templates{};

PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

Converted<bool> is_instance(PyObject* object, PyObject* cls) {
  int r = PyObject_IsInstance(object, cls);
  if (r < 0) return failed();
  return r == 1;
}

constexpr int kMaxDepth = static_cast<int>(server::kJsonMaxDepth);

Converted<nlohmann::json> to_json_at(PyObject* object, int depth);

Converted<nlohmann::json> sequence_to_json(PyObject* object, int depth) {
  PyRef iter(PyObject_GetIter(object));
  if (!iter) return failed();
  nlohmann::json out = nlohmann::json::array();
  while (PyRef item{PyIter_Next(iter.get())}) {
    auto v = to_json_at(item.get(), depth + 1);
    if (!v) return v;
    out.push_back(std::move(*v));
  }
  if (PyErr_Occurred()) return failed();
  return out;
}

Converted<nlohmann::json> bytes_to_json(PyObject* object) {
  PyRef view(PyBytes_Check(object) ? PyRef::borrowed(object) : PyRef(PyBytes_FromObject(object)));
  if (!view) return failed();
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(view.get(), &data, &n) < 0) return failed();
  nlohmann::json out = nlohmann::json::array();
  auto& arr = out.get_ref<nlohmann::json::array_t&>();
  arr.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) arr.emplace_back(static_cast<std::uint8_t>(data[i]));
  return out;
}

Converted<std::string> key_text(PyObject* key) {
  if (!PyUnicode_Check(key)) return std::unexpected(std::string("dictionary keys must be strings"));
  return utf8(key);
}

Converted<nlohmann::json> mapping_to_json(PyObject* object, int depth) {
  PyRef items(PyMapping_Items(object));
  if (!items) return failed();
  PyRef iter(PyObject_GetIter(items.get()));
  if (!iter) return failed();
  nlohmann::json out = nlohmann::json::object();
  while (PyRef pair{PyIter_Next(iter.get())}) {
    PyRef key(PySequence_GetItem(pair.get(), 0));
    PyRef value(PySequence_GetItem(pair.get(), 1));
    if (!key || !value) return failed();
    auto k = key_text(key.get());
    if (!k) return std::unexpected(k.error());
    auto v = to_json_at(value.get(), depth + 1);
    if (!v) return v;
    out[*k] = std::move(*v);
  }
  if (PyErr_Occurred()) return failed();
  return out;
}

// (name, value) of each field of a dataclass instance, in declaration order.
Converted<std::vector<std::pair<std::string, PyRef>>> dataclass_items(PyObject* object) {
  PyRef fields(PyObject_CallFunctionObjArgs(g_dataclass_fields, object, nullptr));
  if (!fields) return failed();
  PyRef iter(PyObject_GetIter(fields.get()));
  if (!iter) return failed();
  std::vector<std::pair<std::string, PyRef>> out;
  while (PyRef field{PyIter_Next(iter.get())}) {
    PyRef name(PyObject_GetAttrString(field.get(), "name"));
    if (!name) return failed();
    auto n = key_text(name.get());
    if (!n) return std::unexpected(n.error());
    PyRef value(PyObject_GetAttr(object, name.get()));
    if (!value) return failed();
    out.emplace_back(std::move(*n), std::move(value));
  }
  if (PyErr_Occurred()) return failed();
  return out;
}

// (name, value) of each entry of a mapping (names must be strings), or, where
// allowed, of each field of a dataclass instance; anything else is refused.
Converted<std::vector<std::pair<std::string, PyRef>>> record_items(PyObject* object, bool dataclasses = true) {
  if (dataclasses) {
    auto dc = is_dataclass_instance(object);
    if (!dc) return std::unexpected(dc.error());
    if (*dc) return dataclass_items(object);
  }
  bool mapping = PyDict_Check(object);
  if (!mapping) {
    auto m = is_instance(object, g_mapping_abc);
    if (!m) return std::unexpected(m.error());
    mapping = *m;
  }
  if (!mapping) {
    return std::unexpected(mismatch(object, dataclasses ? "a mapping or a dataclass instance" : "a mapping"));
  }
  PyRef pairs(PyMapping_Items(object));
  if (!pairs) return failed();
  PyRef iter(PyObject_GetIter(pairs.get()));
  if (!iter) return failed();
  std::vector<std::pair<std::string, PyRef>> items;
  while (PyRef pair{PyIter_Next(iter.get())}) {
    PyRef key(PySequence_GetItem(pair.get(), 0));
    PyRef value(PySequence_GetItem(pair.get(), 1));
    if (!key || !value) return failed();
    auto k = key_text(key.get());
    if (!k) return std::unexpected(k.error());
    items.emplace_back(std::move(*k), std::move(value));
  }
  if (PyErr_Occurred()) return failed();
  return items;
}

Converted<nlohmann::json> to_json_at(PyObject* object, int depth) {
  if (depth > kMaxDepth) {
    return std::unexpected(fmt::format("value nesting exceeds {} levels", kMaxDepth));
  }
  if (object == Py_None) return nlohmann::json(nullptr);
  if (PyBool_Check(object)) return nlohmann::json(object == Py_True);
  if (PyLong_Check(object)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (v == -1 && PyErr_Occurred()) return failed();
    if (overflow == 0) return nlohmann::json(static_cast<std::int64_t>(v));
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(object);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return nlohmann::json(static_cast<std::uint64_t>(u));
      }
      PyErr_Clear();
    }
    return std::unexpected(std::string("JSON number out of range"));
  }
  if (PyFloat_Check(object)) {
    double d = PyFloat_AsDouble(object);
    if (d == -1.0 && PyErr_Occurred()) return failed();
    if (!std::isfinite(d)) return nlohmann::json(nullptr);
    return nlohmann::json(d);
  }
  if (PyUnicode_Check(object)) {
    auto s = utf8(object);
    if (!s) return std::unexpected(s.error());
    return nlohmann::json(std::move(*s));
  }
  if (PyBytes_Check(object) || PyByteArray_Check(object)) return bytes_to_json(object);
  if (PyDict_Check(object)) return mapping_to_json(object, depth);
  if (PyList_Check(object) || PyTuple_Check(object)) return sequence_to_json(object, depth);
  auto dc = is_dataclass_instance(object);
  if (!dc) return std::unexpected(dc.error());
  if (*dc) {
    auto items = dataclass_items(object);
    if (!items) return std::unexpected(items.error());
    nlohmann::json out = nlohmann::json::object();
    for (auto& [name, value] : *items) {
      auto v = to_json_at(value.get(), depth + 1);
      if (!v) return v;
      out[name] = std::move(*v);
    }
    return out;
  }
  auto m = is_instance(object, g_mapping_abc);
  if (!m) return std::unexpected(m.error());
  if (*m) return mapping_to_json(object, depth);
  auto s = is_instance(object, g_sequence_abc);
  if (!s) return std::unexpected(s.error());
  if (*s) return sequence_to_json(object, depth);
  return std::unexpected(fmt::format("unsupported type: {}", type_name(object)));
}

std::string expected_fields(std::span<const std::string_view> fields) {
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return fmt::format("`{}`", fields[0]);
  if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0], fields[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", fields[i]);
  }
  return out;
}

}  // namespace

bool init_conversion_cache() {
  if (g_key_type) return true;
  PyRef dataclasses(PyImport_ImportModule("dataclasses"));
  PyRef abc(PyImport_ImportModule("collections.abc"));
  if (!dataclasses || !abc) return false;
  g_dataclass_fields = PyObject_GetAttrString(dataclasses.get(), "fields");
  g_dataclass_fields_name = intern("__dataclass_fields__");
  g_mapping_abc = PyObject_GetAttrString(abc.get(), "Mapping");
  g_sequence_abc = PyObject_GetAttrString(abc.get(), "Sequence");
  if (!g_dataclass_fields || !g_dataclass_fields_name || !g_mapping_abc || !g_sequence_abc) return false;
  for (std::size_t i = 0; i < server::kTypedTagCount; ++i) {
    const std::string tag(server::tag_text(static_cast<server::TypedTag>(i)));
    g_tags[i] = intern(tag.c_str());
    if (!g_tags[i]) return false;
  }
  g_key_type = intern("type");
  g_key_value = intern("value");
  if (!g_key_type || !g_key_value) return false;
  for (std::size_t i = 0; i < server::kTypedTagCount; ++i) {
    PyObject* d = PyDict_New();
    if (!d || PyDict_SetItem(d, g_key_type, g_tags[i]) < 0) return false;
    if (static_cast<server::TypedTag>(i) != server::TypedTag::Null && PyDict_SetItem(d, g_key_value, Py_None) < 0) {
      return false;
    }
    g_value_templates[i] = d;
  }
  return true;
}

Converted<nlohmann::json> to_json(PyObject* object) { return to_json_at(object, 0); }

Converted<bool> is_dataclass_instance(PyObject* object) {
  // What dataclasses.is_dataclass looks at, without calling into Python.
  if (PyType_Check(object) || PyDict_Check(object) || PyList_Check(object) || PyTuple_Check(object)) return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  int has = PyObject_HasAttr(type, g_dataclass_fields_name);
  return has == 1;
}

Converted<std::vector<PyRef>> read_record_fields(PyObject* object, std::span<const std::string_view> fields) {
  std::vector<PyRef> slots(fields.size());
  auto place = [&](std::string_view name, PyRef value) -> Converted<void> {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != name) continue;
      if (slots[i]) return std::unexpected(fmt::format("duplicate field `{}`", name));
      slots[i] = std::move(value);
      return {};
    }
    return std::unexpected(fmt::format("unknown field `{}`, expected {}", name, expected_fields(fields)));
  };
  auto items = record_items(object);
  if (!items) return std::unexpected(items.error());
  for (auto& [name, value] : *items) {
    auto r = place(name, std::move(value));
    if (!r) return std::unexpected(r.error());
  }
  return slots;
}

Converted<embedded::OperationOptions> read_operation_options(PyObject* object) {
  embedded::OperationOptions out;
  if (object == nullptr || object == Py_None) return out;
  static constexpr std::array<std::string_view, 2> kFields = {"operation_id", "timeout_ms"};
  auto slots = read_record_fields(object, kFields);
  if (!slots) return std::unexpected(slots.error());
  PyObject* id = (*slots)[0].get();
  if (id && id != Py_None) {
    if (!PyUnicode_Check(id)) return std::unexpected(mismatch(id, "a string"));
    auto s = utf8(id);
    if (!s) return std::unexpected(s.error());
    out.operation_id = std::move(*s);
  }
  PyObject* timeout = (*slots)[1].get();
  if (timeout && timeout != Py_None) {
    if (!PyLong_Check(timeout) || PyBool_Check(timeout)) {
      return std::unexpected(mismatch(timeout, "an unsigned 64-bit integer"));
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(timeout);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::unexpected(std::string("invalid value: timeout_ms must be from 0 to 18446744073709551615"));
    }
    out.timeout_ms = static_cast<std::uint64_t>(v);
  }
  return out;
}

namespace {

// An integer of the field's range; `None` and other types are mismatches.
template <typename T>
Converted<T> read_integer(PyObject* object, std::string_view field) {
  if (!PyLong_Check(object) || PyBool_Check(object)) {
    return std::unexpected(mismatch(object, fmt::format("an integer for `{}`", field)));
  }
  if constexpr (std::is_signed_v<T>) {
    long long v = PyLong_AsLongLong(object);
    if ((v == -1 && PyErr_Occurred()) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      PyErr_Clear();
      return std::unexpected(fmt::format("invalid value: `{}` is out of range", field));
    }
    return static_cast<T>(v);
  } else {
    unsigned long long v = PyLong_AsUnsignedLongLong(object);
    if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > std::numeric_limits<T>::max()) {
      PyErr_Clear();
      return std::unexpected(fmt::format("invalid value: `{}` is out of range", field));
    }
    return static_cast<T>(v);
  }
}

Converted<std::string> read_text(PyObject* object, std::string_view field) {
  if (!PyUnicode_Check(object)) return std::unexpected(mismatch(object, fmt::format("a string for `{}`", field)));
  return utf8(object);
}

// Any sequence or iterable of integers 0 to 255 (bytes objects included).
Converted<std::vector<std::uint8_t>> read_bytes(PyObject* object, std::string_view field) {
  std::vector<std::uint8_t> out;
  if (PyBytes_Check(object) || PyByteArray_Check(object)) {
    auto json = bytes_to_json(object);
    if (!json) return std::unexpected(json.error());
    for (const auto& b : *json) out.push_back(b.get<std::uint8_t>());
    return out;
  }
  if (PyUnicode_Check(object) || object == Py_None) {
    return std::unexpected(mismatch(object, fmt::format("bytes for `{}`", field)));
  }
  PyRef iter(PyObject_GetIter(object));
  if (!iter) {
    PyErr_Clear();
    return std::unexpected(mismatch(object, fmt::format("bytes for `{}`", field)));
  }
  while (PyRef item{PyIter_Next(iter.get())}) {
    auto b = read_integer<std::uint8_t>(item.get(), field);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  if (PyErr_Occurred()) return failed();
  return out;
}

Converted<types::ProjectId> read_stream_project(PyObject* object) {
  auto text = read_text(object, "project_id");
  if (!text) return std::unexpected(text.error());
  auto id = types::ProjectId::parse(*text);
  if (!id) return std::unexpected(id.error().message());
  return *id;
}

std::unexpected<std::string> missing(std::string_view field) {
  return std::unexpected(fmt::format("missing field `{}`", field));
}

Converted<StreamRecordInput> read_stream_record(PyObject* object) {
  static constexpr std::array<std::string_view, 4> kFields = {"key", "headers", "value", "create_time_ms"};
  auto slots = read_record_fields(object, kFields);
  if (!slots) return std::unexpected(slots.error());
  StreamRecordInput out;
  auto given = [&](std::size_t i) { return (*slots)[i] && (*slots)[i].get() != Py_None; };
  if (given(0)) {
    auto key = read_bytes((*slots)[0].get(), "key");
    if (!key) return std::unexpected(key.error());
    out.key = std::move(*key);
  }
  if ((*slots)[1]) {
    auto headers = read_record_map((*slots)[1].get());
    if (!headers) return std::unexpected(headers.error());
    for (auto& [name, value] : *headers) {
      auto bytes = read_bytes(value.get(), "headers");
      if (!bytes) return std::unexpected(bytes.error());
      out.headers[name] = std::move(*bytes);
    }
  }
  if (given(2)) {
    auto value = read_bytes((*slots)[2].get(), "value");
    if (!value) return std::unexpected(value.error());
    out.value = std::move(*value);
  }
  if (given(3)) {
    auto t = read_integer<std::int64_t>((*slots)[3].get(), "create_time_ms");
    if (!t) return std::unexpected(t.error());
    out.create_time_ms = *t;
  }
  return out;
}

}  // namespace

Converted<std::vector<std::pair<std::string, PyRef>>> read_record_map(PyObject* object) {
  return record_items(object, false);
}

// A record's fields, every one of them present.
template <std::size_t N>
Converted<std::vector<PyRef>> read_required_fields(PyObject* object, const std::array<std::string_view, N>& fields) {
  auto slots = read_record_fields(object, fields);
  if (!slots) return std::unexpected(slots.error());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(*slots)[i]) return missing(fields[i]);
  }
  return slots;
}

// The first three fields of a stream request: project, topic and partition.
template <typename Project>
Converted<void> read_stream_address(const std::vector<PyRef>& slots, Project& project, std::string& topic,
                                    std::int32_t& partition) {
  auto p = read_stream_project(slots[0].get());
  if (!p) return std::unexpected(p.error());
  project = *p;
  auto t = read_text(slots[1].get(), "topic");
  if (!t) return std::unexpected(t.error());
  topic = std::move(*t);
  auto n = read_integer<std::int32_t>(slots[2].get(), "partition");
  if (!n) return std::unexpected(n.error());
  partition = *n;
  return {};
}

Converted<StreamAppendInput> read_stream_append(PyObject* object) {
  static constexpr std::array<std::string_view, 4> kFields = {"project_id", "topic", "partition", "records"};
  auto slots = read_required_fields(object, kFields);
  if (!slots) return std::unexpected(slots.error());
  StreamAppendInput out;
  auto address = read_stream_address(*slots, out.project_id, out.topic, out.partition);
  if (!address) return std::unexpected(address.error());
  PyObject* records = (*slots)[3].get();
  PyRef iter(records == Py_None || PyUnicode_Check(records) ? nullptr : PyObject_GetIter(records));
  if (!iter) {
    PyErr_Clear();
    return std::unexpected(mismatch(records, "a sequence of records for `records`"));
  }
  while (PyRef item{PyIter_Next(iter.get())}) {
    auto record = read_stream_record(item.get());
    if (!record) return std::unexpected(record.error());
    out.records.push_back(std::move(*record));
  }
  if (PyErr_Occurred()) return failed();
  return out;
}

Converted<StreamFetchInput> read_stream_fetch(PyObject* object) {
  static constexpr std::array<std::string_view, 6> kFields = {"project_id", "topic",       "partition",
                                                              "offset",     "max_records", "max_bytes"};
  auto slots = read_required_fields(object, kFields);
  if (!slots) return std::unexpected(slots.error());
  StreamFetchInput out;
  auto address = read_stream_address(*slots, out.project_id, out.topic, out.partition);
  if (!address) return std::unexpected(address.error());
  auto offset = read_integer<std::uint64_t>((*slots)[3].get(), "offset");
  if (!offset) return std::unexpected(offset.error());
  out.offset = *offset;
  auto max_records = read_integer<std::size_t>((*slots)[4].get(), "max_records");
  if (!max_records) return std::unexpected(max_records.error());
  out.max_records = *max_records;
  auto max_bytes = read_integer<std::size_t>((*slots)[5].get(), "max_bytes");
  if (!max_bytes) return std::unexpected(max_bytes.error());
  out.max_bytes = *max_bytes;
  return out;
}

Converted<std::optional<types::ProjectId>> read_query_project(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::optional<types::ProjectId>();
  if (!PyUnicode_Check(object)) return std::unexpected(mismatch(object, "a string"));
  auto text = utf8(object);
  if (!text) return std::unexpected(text.error());
  auto uuid = types::Uuid::parse(*text);
  if (!uuid) return std::unexpected(uuid.error());
  return std::optional<types::ProjectId>(types::ProjectId{*uuid});
}

Converted<std::map<std::string, nlohmann::json>> read_parameters(PyObject* object) {
  std::map<std::string, nlohmann::json> out;
  if (object == nullptr || object == Py_None) return out;
  auto items = record_items(object);
  if (!items) return std::unexpected(items.error());
  for (auto& [name, value] : *items) {
    auto v = to_json(value.get());
    if (!v) return std::unexpected(v.error());
    out[name] = std::move(*v);
  }
  return out;
}

// ---------------------------------------------------------------- results

namespace {

// Result values nest as deep as the query built them; a bound keeps the
// conversion's native stack small whatever the value.
constexpr int kMaxResultDepth = 1000;

PyObject* str(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Names that come back on every call (catalog entries, column names and
// types, property keys, labels) are made once and shared: strings are
// immutable, so sharing one is invisible to the caller, and a point read's
// catalog alone would otherwise build some forty fresh strings. Bounded; only
// touched with the interpreter lock held.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
constexpr std::size_t kMaxCachedNames = 4096;
constexpr std::size_t kMaxCachedNameBytes = 64;
std::unordered_map<std::string, PyObject*, NameHash, std::equal_to<>>* g_names = nullptr;

PyObject* name(std::string_view s) {
  if (s.size() > kMaxCachedNameBytes) return str(s);
  if (!g_names) g_names = new std::unordered_map<std::string, PyObject*, NameHash, std::equal_to<>>();
  if (auto it = g_names->find(s); it != g_names->end()) return Py_NewRef(it->second);
  PyObject* made = str(s);
  if (!made) return nullptr;
  if (g_names->size() >= kMaxCachedNames) {
    for (auto& [text, object] : *g_names) Py_DECREF(object);
    g_names->clear();
  }
  g_names->emplace(std::string(s), Py_NewRef(made));
  return made;
}

// The fixed dictionary keys, interned once each (keyed by the literal's
// address), so that filling a dictionary makes no key object.
PyObject* key(const char* literal) {
  static std::unordered_map<const char*, PyObject*>* keys = new std::unordered_map<const char*, PyObject*>();
  if (auto it = keys->find(literal); it != keys->end()) return it->second;
  PyObject* made = PyUnicode_InternFromString(literal);
  if (made) keys->emplace(literal, made);
  return made;
}

PyObject* u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* i64(std::int64_t v) { return PyLong_FromLongLong(v); }

// Sets d[key] = value, consuming `value`; false with an exception set.
bool put(PyObject* d, const char* literal, PyObject* value) {
  if (!value) return false;
  PyObject* k = key(literal);
  int r = k ? PyDict_SetItem(d, k, value) : -1;
  Py_DECREF(value);
  return r == 0;
}
bool put(PyObject* d, PyObject* key, PyObject* value) {
  if (!value) return false;
  int r = PyDict_SetItem(d, key, value);
  Py_DECREF(value);
  return r == 0;
}

PyObject* none() { return Py_NewRef(Py_None); }

PyObject* byte_list(std::span<const std::uint8_t> bytes) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    PyObject* v = PyLong_FromLong(bytes[i]);
    if (!v || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v) < 0) return nullptr;
  }
  return list.release();
}

PyObject* string_list(const std::vector<std::string>& items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* v = name(items[i]);
    if (!v || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v) < 0) return nullptr;
  }
  return list.release();
}

PyObject* value_at(const server::TypedValue& value, int depth);

PyObject* typed_map(const server::TypedMap& map, int depth) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [entry_key, item] : map) {
    PyRef k(name(entry_key));
    if (!k || !put(d.get(), k.get(), value_at(item, depth + 1))) return nullptr;
  }
  return d.release();
}

PyObject* node_dict(const server::ResultNode& node, int depth) {
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "id", str(node.id)) || !put(d.get(), "labels", string_list(node.labels)) ||
      !put(d.get(), "properties", typed_map(node.properties, depth))) {
    return nullptr;
  }
  return d.release();
}

PyObject* relationship_dict(const server::RelationshipValue& rel, int depth) {
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "id", str(rel.id)) || !put(d.get(), "source", str(rel.source)) ||
      !put(d.get(), "target", str(rel.target)) || !put(d.get(), "relationship_type", name(rel.relationship_type)) ||
      !put(d.get(), "properties", typed_map(rel.properties, depth))) {
    return nullptr;
  }
  return d.release();
}

template <typename T, typename F>
PyObject* list_of(const std::vector<T>& items, F&& each) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* v = each(items[i]);
    if (!v || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v) < 0) return nullptr;
  }
  return list.release();
}

// The payload under `value` for every kind but null.
PyObject* payload(const server::TypedValue& value, int depth) {
  using namespace server;
  return std::visit(
      [&](const auto& v) -> PyObject* {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return none();
        } else if constexpr (std::is_same_v<T, bool>) {
          return PyBool_FromLong(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, IntegerText>) {
          return str(v.text);
        } else if constexpr (std::is_same_v<T, double>) {
          return PyFloat_FromDouble(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return str(v);
        } else if constexpr (std::is_same_v<T, BytesValue>) {
          return byte_list(v.bytes);
        } else if constexpr (std::is_same_v<T, DateValue>) {
          return i64(v.days);
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          PyRef d(PyDict_New());
          if (!d || !put(d.get(), "nanos", i64(v.nanos)) ||
              !put(d.get(), "offset_seconds", v.offset_seconds ? PyLong_FromLong(*v.offset_seconds) : none())) {
            return nullptr;
          }
          return d.release();
        } else if constexpr (std::is_same_v<T, Box<DateTimeValue>>) {
          const DateTimeValue& dt = *v;
          PyRef d(PyDict_New());
          if (!d || !put(d.get(), "seconds", i64(dt.seconds)) || !put(d.get(), "nanos", u64(dt.nanos)) ||
              !put(d.get(), "timezone", dt.timezone ? str(*dt.timezone) : none())) {
            return nullptr;
          }
          return d.release();
        } else if constexpr (std::is_same_v<T, DurationValue>) {
          PyRef d(PyDict_New());
          if (!d || !put(d.get(), "months", i64(v.months)) || !put(d.get(), "days", i64(v.days)) ||
              !put(d.get(), "seconds", i64(v.seconds)) || !put(d.get(), "nanos", PyLong_FromLong(v.nanos))) {
            return nullptr;
          }
          return d.release();
        } else if constexpr (std::is_same_v<T, VectorValue>) {
          return list_of(v.values, [](float f) { return PyFloat_FromDouble(static_cast<double>(f)); });
        } else if constexpr (std::is_same_v<T, Box<ResultNode>>) {
          return node_dict(*v, depth);
        } else if constexpr (std::is_same_v<T, Box<RelationshipValue>>) {
          return relationship_dict(*v, depth);
        } else if constexpr (std::is_same_v<T, Box<PathValue>>) {
          const PathValue& p = *v;
          PyRef d(PyDict_New());
          if (!d ||
              !put(d.get(), "nodes", list_of(p.nodes, [&](const ResultNode& n) { return node_dict(n, depth); })) ||
              !put(d.get(), "relationships", list_of(p.relationships, [&](const RelationshipValue& r) {
                     return relationship_dict(r, depth);
                   }))) {
            return nullptr;
          }
          return d.release();
        } else if constexpr (std::is_same_v<T, ListValue>) {
          return list_of(v.items, [&](const TypedValue& item) { return value_at(item, depth + 1); });
        } else {
          static_assert(std::is_same_v<T, MapValue>);
          return typed_map(v.entries, depth);
        }
      },
      value.storage());
}

PyObject* value_at(const server::TypedValue& value, int depth) {
  if (depth > kMaxResultDepth) {
    return raise_runtime(fmt::format("result value nesting exceeds {} levels", kMaxResultDepth));
  }
  const auto tag = static_cast<std::size_t>(value.tag());
  PyRef d(PyDict_Copy(g_value_templates[tag]));
  if (!d) return nullptr;
  if (value.tag() != server::TypedTag::Null && !put(d.get(), g_key_value, payload(value, depth))) return nullptr;
  return d.release();
}

}  // namespace

PyObject* typed_value_to_python(const server::TypedValue& value) { return value_at(value, 0); }

PyObject* dict_key(const char* literal) { return key(literal); }

PyObject* bookmark_to_python(const types::Bookmark& bookmark) {
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "term", u64(bookmark.term)) || !put(d.get(), "index", u64(bookmark.index))) return nullptr;
  return d.release();
}

PyObject* catalog_to_python(const server::CatalogEvent& c) {
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "project_id", c.project_id ? str(c.project_id->uuid.to_string()) : none()) ||
      !put(d.get(), "schema_revision", u64(c.schema_revision)) || !put(d.get(), "labels", string_list(c.labels)) ||
      !put(d.get(), "relationship_types", string_list(c.relationship_types)) ||
      !put(d.get(), "properties", string_list(c.properties)) || !put(d.get(), "functions", string_list(c.functions)) ||
      !put(d.get(), "indexes", string_list(c.indexes))) {
    return nullptr;
  }
  return d.release();
}

PyObject* columns_to_python(const std::vector<server::QueryColumn>& columns) {
  return list_of(columns, [](const server::QueryColumn& c) -> PyObject* {
    PyRef d(PyDict_New());
    if (!d || !put(d.get(), "name", name(c.name)) || !put(d.get(), "value_type", name(c.value_type)) ||
        !put(d.get(), "nullable", PyBool_FromLong(c.nullable ? 1 : 0))) {
      return nullptr;
    }
    return d.release();
  });
}

PyObject* statistics_to_python(const server::QueryStatistics& s) {
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "elapsed_ms", u64(s.elapsed_ms)) || !put(d.get(), "elapsed_us", u64(s.elapsed_us)) ||
      !put(d.get(), "rows", u64(s.rows)) || !put(d.get(), "nodes", u64(s.nodes)) ||
      !put(d.get(), "edges", u64(s.edges)) || !put(d.get(), "updates", u64(s.updates))) {
    return nullptr;
  }
  return d.release();
}

PyObject* rows_to_python(const std::vector<std::vector<server::TypedValue>>& rows) {
  // Every object built here is new and acyclic: the cyclic collector has
  // nothing to find in them, and running it every few hundred allocations
  // would cost more than the building itself on large results.
  const int was_enabled = PyGC_Disable();
  PyObject* out = list_of(rows, [](const std::vector<server::TypedValue>& row) {
    return list_of(row, [](const server::TypedValue& v) { return value_at(v, 0); });
  });
  if (was_enabled) PyGC_Enable();
  return out;
}

PyObject* status_to_python(const embedded::EmbeddedStatus& status) {
  const std::string& dir = status.data_dir.native();
  PyRef path(PyUnicode_DecodeUTF8(dir.data(), static_cast<Py_ssize_t>(dir.size()), "strict"));
  if (!path) {
    PyErr_Clear();
    return raise_runtime("path contains invalid UTF-8 characters");
  }
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "data_dir", path.release()) ||
      !put(d.get(), "ready", PyBool_FromLong(status.ready ? 1 : 0)) ||
      !put(d.get(), "active_operations", u64(status.active_operations)) ||
      !put(d.get(), "max_concurrent_operations", u64(status.max_concurrent_operations)) ||
      !put(d.get(), "worker_threads", u64(status.worker_threads))) {
    return nullptr;
  }
  PyObject* write_error = Py_NewRef(Py_None);
  if (status.write_error) {
    Py_DECREF(write_error);
    write_error = PyUnicode_DecodeUTF8(status.write_error->data(), static_cast<Py_ssize_t>(status.write_error->size()),
                                       "replace");
  }
  if (!put(d.get(), "write_error", write_error)) return nullptr;
  return d.release();
}

namespace {

PyObject* byte_map_dict(const server::broker::ByteMap& m) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, value] : m) {
    PyRef k(str(name));
    if (!k || !put(d.get(), k.get(), byte_list(value))) return nullptr;
  }
  return d.release();
}

PyObject* ingress_dict(const server::broker::IngressMetadata& ingress) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  if (const auto* k = std::get_if<server::broker::KafkaIngress>(&ingress)) {
    if (!put(d.get(), "kind", str("kafka")) ||
        !put(d.get(), "create_time_ms", k->create_time_ms ? i64(*k->create_time_ms) : none()) ||
        !put(d.get(), "key", k->key ? byte_list(*k->key) : none()) ||
        !put(d.get(), "headers", byte_map_dict(k->headers)) ||
        !put(d.get(), "value_is_null", PyBool_FromLong(k->value_is_null ? 1 : 0))) {
      return nullptr;
    }
  } else {
    const auto& a = std::get<server::broker::AmqpIngress>(ingress);
    if (!put(d.get(), "kind", str("amqp")) || !put(d.get(), "exchange", str(a.exchange)) ||
        !put(d.get(), "routing_key", str(a.routing_key)) || !put(d.get(), "properties", byte_map_dict(a.properties)) ||
        !put(d.get(), "headers", byte_map_dict(a.headers)) || !put(d.get(), "death_count", u64(a.death_count))) {
      return nullptr;
    }
  }
  return d.release();
}

PyObject* payload_record_dict(const server::broker::PayloadRecord& r) {
  PyRef checksum(PyTuple_New(static_cast<Py_ssize_t>(r.checksum.size())));
  if (!checksum) return nullptr;
  for (std::size_t i = 0; i < r.checksum.size(); ++i) {
    PyObject* v = PyLong_FromLong(r.checksum[i]);
    if (!v || PyTuple_SetItem(checksum.get(), static_cast<Py_ssize_t>(i), v) < 0) return nullptr;
  }
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "id", u64(r.id.value)) || !put(d.get(), "resolved_time_ms", i64(r.resolved_time_ms)) ||
      !put(d.get(), "ingress", ingress_dict(r.ingress)) || !put(d.get(), "payload", byte_list(r.payload.span())) ||
      !put(d.get(), "checksum", checksum.release())) {
    return nullptr;
  }
  return d.release();
}

}  // namespace

PyObject* stream_append_to_python(const embedded::StreamAppendOutcome& outcome) {
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "bookmark", bookmark_to_python(outcome.bookmark)) ||
      !put(d.get(), "first_offset", u64(outcome.first_offset)) ||
      !put(d.get(), "record_count", u64(outcome.record_count))) {
    return nullptr;
  }
  return d.release();
}

PyObject* stream_page_to_python(const embedded::StreamPage& page) {
  PyRef records(list_of(page.records, [](const auto& entry) -> PyObject* {
    PyRef offset(u64(entry.first));
    PyRef record(payload_record_dict(*entry.second));
    if (!offset || !record) return nullptr;
    return PyTuple_Pack(2, offset.get(), record.get());
  }));
  PyRef d(PyDict_New());
  if (!records || !d || !put(d.get(), "records", records.release()) ||
      !put(d.get(), "high_watermark", u64(page.high_watermark)) ||
      !put(d.get(), "next_offset", u64(page.next_offset)) ||
      !put(d.get(), "truncated", PyBool_FromLong(page.truncated ? 1 : 0))) {
    return nullptr;
  }
  return d.release();
}

}  // namespace qv::python
