// Conversion of the native results of the module's methods into Python
// objects.
#include "python/convert.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <unordered_map>
#include <variant>

#include "python/convert_internal.h"
#include "server/protocol/request.h"

namespace qv::python {

using detail::g_key_value;
using detail::g_value_templates;

// ---------------------------------------------------------------- results

namespace {

// Result values nest as deep as the query built them; a bound keeps the
// conversion's native stack small whatever the value.
constexpr int kMaxResultDepth = 1000;

PyObject* str(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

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
              !put(d.get(), "relationships",
                   list_of(p.relationships, [&](const RelationshipValue& r) { return relationship_dict(r, depth); }))) {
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

// The payload of the scalars most results hold, without the general visit.
PyObject* scalar_payload(const server::TypedValue& value) {
  const auto& storage = value.storage();
  switch (value.tag()) {
    case server::TypedTag::Integer: {
      const std::string& text = std::get<server::IntegerText>(storage).text;
      return PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }
    case server::TypedTag::Float: return PyFloat_FromDouble(std::get<double>(storage));
    case server::TypedTag::String: return str(std::get<std::string>(storage));
    case server::TypedTag::Boolean: return PyBool_FromLong(std::get<bool>(storage) ? 1 : 0);
    default: return nullptr;
  }
}

bool is_plain_scalar(server::TypedTag tag) {
  using server::TypedTag;
  return tag == TypedTag::Integer || tag == TypedTag::Float || tag == TypedTag::String || tag == TypedTag::Boolean;
}

PyObject* value_at(const server::TypedValue& value, int depth) {
  if (is_plain_scalar(value.tag())) {
    PyRef d(PyDict_Copy(g_value_templates[static_cast<std::size_t>(value.tag())]));
    if (!d || !put(d.get(), g_key_value, scalar_payload(value))) return nullptr;
    return d.release();
  }
  if (depth > kMaxResultDepth) {
    return raise_runtime(fmt::format("result value nesting exceeds {} levels", kMaxResultDepth));
  }
  const auto tag = static_cast<std::size_t>(value.tag());
  PyRef d(PyDict_Copy(g_value_templates[tag]));
  if (!d) return nullptr;
  if (value.tag() != server::TypedTag::Null && !put(d.get(), g_key_value, payload(value, depth))) return nullptr;
  return d.release();
}

// ---- the engine's own values, made into what value_at makes of their typed
// form (result_to_typed) without building it

PyObject* engine_value_at(const execution::ResultValue& value, int depth);

// A fresh {"type": tag, "value": payload}, consuming the payload.
PyObject* tagged(server::TypedTag tag, PyObject* payload) {
  if (!payload) return nullptr;
  PyRef d(PyDict_Copy(g_value_templates[static_cast<std::size_t>(tag)]));
  if (!d || !put(d.get(), g_key_value, payload)) {
    if (!d) Py_DECREF(payload);
    return nullptr;
  }
  return d.release();
}

// The decimal text of an integer or an id, as the typed form carries it,
// formatted on the stack for the Python string (no native string is made).
template <typename Integer>
PyObject* decimal_text(Integer v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return PyUnicode_DecodeASCII(buf, end - buf, nullptr);
}

// Both take the last argument (a new reference, or nullptr with an
// exception set).
PyObject* time_dict(std::int64_t nanos, PyObject* offset_object) {
  PyRef offset(offset_object);
  PyRef d(PyDict_New());
  if (!offset || !d || !put(d.get(), "nanos", i64(nanos)) || !put(d.get(), "offset_seconds", offset.release())) {
    return nullptr;
  }
  return d.release();
}

PyObject* date_time_dict(std::int64_t seconds, std::uint32_t nanos, PyObject* zone_object) {
  PyRef zone(zone_object);
  PyRef d(PyDict_New());
  if (!zone || !d || !put(d.get(), "seconds", i64(seconds)) || !put(d.get(), "nanos", u64(nanos)) ||
      !put(d.get(), "timezone", zone.release())) {
    return nullptr;
  }
  return d.release();
}

// A property scalar or a list or map item held as a scalar.
PyObject* engine_scalar(const types::ScalarValue& s, int depth) {
  using server::TypedTag;
  using types::ValueKind;
  switch (s.kind()) {
    case ValueKind::Boolean: return tagged(TypedTag::Boolean, PyBool_FromLong(s.as_boolean() ? 1 : 0));
    case ValueKind::Integer: return tagged(TypedTag::Integer, decimal_text(s.as_integer()));
    case ValueKind::Float: return tagged(TypedTag::Float, PyFloat_FromDouble(s.as_float()));
    case ValueKind::String: return tagged(TypedTag::String, str(s.as_string().view()));
    default: break;
  }
  if (depth > kMaxResultDepth) {
    return raise_runtime(fmt::format("result value nesting exceeds {} levels", kMaxResultDepth));
  }
  switch (s.kind()) {
    case ValueKind::Null: return PyDict_Copy(g_value_templates[static_cast<std::size_t>(TypedTag::Null)]);
    case ValueKind::Bytes: return tagged(TypedTag::Bytes, byte_list(s.as_bytes().span()));
    case ValueKind::Date: return tagged(TypedTag::Date, i64(s.as_date()));
    case ValueKind::LocalTime: return tagged(TypedTag::Time, time_dict(s.as_local_time(), none()));
    case ValueKind::ZonedTime: {
      const auto t = s.as_zoned_time();
      return tagged(TypedTag::Time, time_dict(t.nanos, PyLong_FromLong(t.offset_seconds)));
    }
    case ValueKind::LocalDateTime: {
      const auto t = s.as_local_date_time();
      return tagged(TypedTag::DateTime, date_time_dict(t.seconds, t.nanos, none()));
    }
    case ValueKind::ZonedDateTime: {
      const auto t = s.as_zoned_date_time();
      return tagged(TypedTag::DateTime, date_time_dict(t.seconds, t.nanos, str(t.timezone.view())));
    }
    case ValueKind::Duration: {
      const auto v = s.as_duration();
      PyRef d(PyDict_New());
      if (!d || !put(d.get(), "months", i64(v.months)) || !put(d.get(), "days", i64(v.days)) ||
          !put(d.get(), "seconds", i64(v.seconds)) || !put(d.get(), "nanos", PyLong_FromLong(v.nanos))) {
        return nullptr;
      }
      return tagged(TypedTag::Duration, d.release());
    }
    default: {
      // List and map documents, decoded as their typed form is.
      auto decoded = execution::ResultValue::from_property(s);
      if (!decoded) return raise_runtime(decoded.error().display());
      return engine_value_at(*decoded, depth);
    }
  }
}

PyObject* engine_properties(const execution::PropertyMap& props, int depth) {
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [entry_key, item] : props) {
    PyRef k(name(entry_key));
    if (!k || !put(d.get(), k.get(), engine_scalar(item, depth + 1))) return nullptr;
  }
  return d.release();
}

PyObject* engine_node(const execution::ResultNode& node, int depth) {
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "id", decimal_text(node.id.value)) || !put(d.get(), "labels", string_list(node.labels)) ||
      !put(d.get(), "properties", engine_properties(node.properties, depth))) {
    return nullptr;
  }
  return d.release();
}

PyObject* engine_relationship(const execution::ResultEdge& rel, int depth) {
  PyRef d(PyDict_New());
  if (!d || !put(d.get(), "id", decimal_text(rel.id.value)) ||
      !put(d.get(), "source", decimal_text(rel.source.value)) ||
      !put(d.get(), "target", decimal_text(rel.target.value)) ||
      !put(d.get(), "relationship_type", name(rel.relationship_type)) ||
      !put(d.get(), "properties", engine_properties(rel.properties, depth))) {
    return nullptr;
  }
  return d.release();
}

PyObject* engine_value_at(const execution::ResultValue& value, int depth) {
  using execution::ResultValue;
  using server::TypedTag;
  if (const auto* s = value.as_scalar()) return engine_scalar(*s, depth);
  if (depth > kMaxResultDepth) {
    return raise_runtime(fmt::format("result value nesting exceeds {} levels", kMaxResultDepth));
  }
  switch (value.kind()) {
    case ResultValue::Kind::Node: return tagged(TypedTag::Node, engine_node(*value.as_node(), depth));
    case ResultValue::Kind::Relationship:
      return tagged(TypedTag::Relationship, engine_relationship(*value.as_relationship(), depth));
    case ResultValue::Kind::Path: {
      const auto& p = *value.as_path();
      PyRef d(PyDict_New());
      if (!d ||
          !put(d.get(), "nodes",
               list_of(p.nodes, [&](const execution::ResultNode& n) { return engine_node(n, depth); })) ||
          !put(d.get(), "relationships", list_of(p.relationships, [&](const execution::ResultEdge& r) {
                 return engine_relationship(r, depth);
               }))) {
        return nullptr;
      }
      return tagged(TypedTag::Path, d.release());
    }
    case ResultValue::Kind::Vector:
      return tagged(TypedTag::Vector,
                    list_of(*value.as_vector(), [](float f) { return PyFloat_FromDouble(static_cast<double>(f)); }));
    case ResultValue::Kind::List:
      return tagged(TypedTag::List, list_of(*value.as_list(),
                                            [&](const ResultValue& item) { return engine_value_at(item, depth + 1); }));
    case ResultValue::Kind::Map: {
      PyRef d(PyDict_New());
      if (!d) return nullptr;
      for (const auto& [entry_key, item] : *value.as_map()) {
        PyRef k(name(entry_key));
        if (!k || !put(d.get(), k.get(), engine_value_at(item, depth + 1))) return nullptr;
      }
      return tagged(TypedTag::Map, d.release());
    }
    case ResultValue::Kind::Scalar: break;
  }
  return raise_runtime("unknown result value kind");
}

// The rows of a batch read column by column: `cell(c, r)` makes one value.
template <typename Cell>
bool append_rows(PyObject* rows, std::size_t row_count, std::size_t column_count, Py_ssize_t* filled, Cell&& cell) {
  // As in rows_to_python; restored however the loop ends.
  struct CollectorPause {
    int was_enabled = PyGC_Disable();
    ~CollectorPause() {
      if (was_enabled) PyGC_Enable();
    }
  } pause;
  bool ok = true;
  for (std::size_t r = 0; ok && r < row_count; ++r) {
    PyRef row(PyList_New(static_cast<Py_ssize_t>(column_count)));
    ok = static_cast<bool>(row);
    for (std::size_t c = 0; ok && c < column_count; ++c) {
      PyObject* v = cell(c, r);
      ok = v && PyList_SetItem(row.get(), static_cast<Py_ssize_t>(c), v) == 0;
    }
    if (!ok) break;
    if (filled != nullptr && *filled < PyList_Size(rows)) {
      ok = PyList_SetItem(rows, *filled, row.release()) == 0;  // takes the row
    } else {
      ok = PyList_Append(rows, row.get()) == 0;
    }
    if (ok && filled != nullptr) ++*filled;
  }
  return ok;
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

bool append_batch_rows(PyObject* rows, std::uint64_t row_count, const std::vector<server::BatchColumn>& columns,
                       Py_ssize_t* filled) {
  return append_rows(rows, static_cast<std::size_t>(row_count), columns.size(), filled,
                     [&](std::size_t c, std::size_t r) { return value_at(columns[c].values[r], 0); });
}

PyObject* engine_value_to_python(const execution::ResultValue& value) { return engine_value_at(value, 0); }

bool append_engine_rows(PyObject* rows, const execution::ResultBatch& batch, Py_ssize_t* filled) {
  return append_rows(rows, batch.row_count, batch.columns.size(), filled,
                     [&](std::size_t c, std::size_t r) { return engine_value_at(batch.columns[c].values[r], 0); });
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
