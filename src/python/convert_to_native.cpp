// Conversion of Python objects into the native requests of the module's
// methods, and the process-wide cache of interned keys and imported classes.
#include "python/convert.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <variant>

#include "python/convert_internal.h"
#include "server/protocol/request.h"

namespace qv::python {

using detail::g_key_value;
using detail::g_value_templates;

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
std::array<PyObject*, server::kTypedTagCount> g_tags{};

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

}  // namespace qv::python
