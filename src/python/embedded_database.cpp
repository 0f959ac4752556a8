// The EmbeddedDatabase class: one embedded facade behind a reader-writer
// lock. Calls that may block run with the interpreter lock released and the
// instance lock shared; `close` takes it exclusively only to move the facade
// out. Python objects are touched only while the interpreter lock is held,
// and no thread waits for the interpreter lock while it holds the instance
// lock (results are converted after the instance lock is released).

#include "python/embedded_database.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>

#include "python/convert.h"
#include "python/interrupt.h"
#include "python/query.h"
#include "python/resolved_parameters.h"
#include "python/services.h"
#include "types/error.h"
#include "types/mutex.h"

namespace qv::python {
namespace {

using embedded::EmbeddedDatabase;
using embedded::EmbeddedError;
using embedded::EmbeddedOptions;

constexpr const char* kClosed = "embedded database is closed";
constexpr const char* kPoisoned = "embedded database lock is poisoned";
constexpr const char* kClosedShort = "database is closed";
constexpr const char* kPoisonedShort = "poisoned lock: another task failed inside";

struct Instance {
  types::SharedMutex lock;
  bool poisoned QV_GUARDED_BY(lock) = false;  // written only under the exclusive lock
  std::unique_ptr<EmbeddedDatabase> facade QV_GUARDED_BY(lock);
};

struct PyEmbedded {
  PyObject_HEAD Instance* instance;
};

Instance& instance_of(PyObject* self) { return *reinterpret_cast<PyEmbedded*>(self)->instance; }

// What a facade call produced, carried across the release of the
// interpreter lock: a value, the facade's error text, or an internal fault.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::string error;  // RuntimeError text
  std::string fault;  // an internal fault's text
};

struct Unit {};

template <typename T>
Outcome<T> from_result(embedded::EmbeddedResult<T>&& r) {
  Outcome<T> out;
  if (r) {
    out.value.emplace(std::move(*r));
  } else {
    out.error = r.error().display();
  }
  return out;
}

inline Outcome<Unit> from_result(embedded::EmbeddedResult<void>&& r) {
  Outcome<Unit> out;
  if (r) {
    out.value.emplace();
  } else {
    out.error = r.error().display();
  }
  return out;
}

// The outcome of the exception being handled (called inside a catch).
template <typename T>
Outcome<T> caught() {
  try {
    throw;
  } catch (const types::Panic& p) {
    return Outcome<T>{std::nullopt, {}, p.what()};
  } catch (const std::bad_alloc&) {
    // Memory that ran out is the caller's error to retry, as the engine
    // reports it, not a fault of the module.
    const types::Error refused(types::ErrorCode::GpuAdmissionFailure,
                               "insufficient admitted query scratch beside graph and model allocations");
    return Outcome<T>{std::nullopt, refused.display(), {}};
  } catch (const std::exception& e) {
    return Outcome<T>{std::nullopt, {}, e.what()};
  }
}

// Runs `call` on the facade under the shared instance lock, with the state
// checks of every method; internal faults are caught here so no exception
// crosses the interpreter.
template <typename T, typename F>
Outcome<T> with_facade(Instance& inst, const char* closed, const char* poisoned, F&& call) {
  try {
    types::SharedLock guard(inst.lock);
    if (inst.poisoned) return Outcome<T>{std::nullopt, poisoned, {}};
    if (!inst.facade) return Outcome<T>{std::nullopt, closed, {}};
    return call(*inst.facade);
  } catch (const std::exception&) {
    return caught<T>();
  }
}

// The wrapper of the blocking methods: the interpreter lock is released for
// the facade call only.
template <typename T, typename F>
Outcome<T> released(Instance& inst, const char* closed, const char* poisoned, F&& call) {
  Outcome<T> out;
  Py_BEGIN_ALLOW_THREADS out = with_facade<T>(inst, closed, poisoned, std::forward<F>(call));
  Py_END_ALLOW_THREADS return out;
}

// Raises the outcome's failure; true when there was one.
template <typename T>
bool raise_failure(const Outcome<T>& out) {
  if (!out.fault.empty()) {
    PyErr_SetString(PyExc_SystemError, fmt::format("internal fault: {}", out.fault).c_str());
    return true;
  }
  if (!out.value) {
    raise_runtime(out.error);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- construction

bool device_from_text(std::string_view text, embedded::DeviceKind& out) {
  using embedded::DeviceKind;
  if (text == "auto") out = DeviceKind::Auto;
  else if (text == "cpu") out = DeviceKind::Cpu;
  else if (text == "metal") out = DeviceKind::Metal;
  else if (text == "cuda") out = DeviceKind::Cuda;
  else return false;
  return true;
}

// The data directory through the file-system-path protocol.
bool read_path(PyObject* object, std::filesystem::path& out) {
  PyRef fs(PyOS_FSPath(object));
  if (!fs) return false;
  PyRef bytes(PyUnicode_Check(fs.get()) ? PyUnicode_EncodeFSDefault(fs.get()) : PyRef::borrowed(fs.get()).release());
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) return false;
  out = std::filesystem::path(std::string(data, static_cast<std::size_t>(n)));
  return true;
}

PyObject* embedded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"data_dir", "device", "device_ordinal", "load_embeddings", "budgets", nullptr};
  PyObject* data_dir = nullptr;
  PyObject* device = nullptr;
  PyObject* ordinal = nullptr;
  PyObject* load_embeddings = nullptr;
  PyObject* budgets = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$UOO!O:EmbeddedDatabase", const_cast<char**>(kKeywords), &data_dir,
                                   &device, &ordinal, &PyBool_Type, &load_embeddings, &budgets)) {
    return nullptr;
  }
  EmbeddedOptions options;
  if (!read_path(data_dir, options.data_dir)) return nullptr;
  std::string device_text = "auto";
  if (device) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(device, &n);
    if (!p) return nullptr;
    device_text.assign(p, static_cast<std::size_t>(n));
  }
  if (ordinal) {
    if (!PyLong_Check(ordinal) || PyBool_Check(ordinal)) {
      PyErr_Format(PyExc_TypeError, "argument 'device_ordinal': expected an integer, got %s",
                   type_name(ordinal).c_str());
      return nullptr;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(ordinal);
    if ((v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || v > 0xFFFFFFFFull) {
      PyErr_Clear();
      PyErr_SetString(PyExc_OverflowError, "argument 'device_ordinal': must be from 0 to 4294967295");
      return nullptr;
    }
    options.device_ordinal = static_cast<std::uint32_t>(v);
  }
  if (load_embeddings) options.load_embeddings = load_embeddings == Py_True;
  if (budgets == Py_None) budgets = nullptr;

  if (!device_from_text(device_text, options.device)) {
    return raise_runtime("device must be auto, cpu, metal, or cuda");
  }
  if (budgets) {
    auto json = to_json(budgets);
    if (!json) return raise_runtime(json.error());
    auto configured = embedded::configure_budgets(options, *json);
    if (!configured) return raise_runtime(configured.error().display());
  }

  Outcome<std::unique_ptr<EmbeddedDatabase>> opened;
  Py_BEGIN_ALLOW_THREADS try {
    opened = from_result(EmbeddedDatabase::open(std::move(options), core_services()));
  } catch (const std::exception& e) {
    opened.fault = e.what();
  }
  Py_END_ALLOW_THREADS if (raise_failure(opened)) return nullptr;

  std::unique_ptr<EmbeddedDatabase> facade = std::move(*opened.value);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;  // the facade is dropped here, which shuts it down
  auto* inst = new (std::nothrow) Instance();
  if (!inst) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  {
    types::LockGuard fresh(inst->lock);  // nobody else sees it yet; for the analysis
    inst->facade = std::move(facade);
  }
  reinterpret_cast<PyEmbedded*>(self)->instance = inst;
  return self;
}

void embedded_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Still open: shut down here, with the interpreter lock held.
  delete reinterpret_cast<PyEmbedded*>(self)->instance;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------- methods

// Test-only: answers are rendered into typed values before they become
// Python values, as the remote road does, so that a test can compare.
std::atomic<bool> g_rendered_batches{false};

// The result dictionary of a query's collected answer. The fold runs here,
// with the interpreter lock held, so that its faults are caught as the
// facade call's are.
template <typename T, typename F>
PyObject* folded(Outcome<T>& out, F&& fold) {
  if (raise_failure(out)) return nullptr;
  Outcome<Unit> fault;
  try {
    return fold(*out.value);
  } catch (const std::exception&) {
    fault = caught<Unit>();
  }
  raise_failure(fault);
  return nullptr;
}

PyObject* m_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"cypher",        "project_id",        "parameters",
                                    "query_options", "operation_options", nullptr};
  PyObject* cypher = nullptr;
  PyObject* project_id = Py_None;
  PyObject* parameters = Py_None;
  PyObject* query_options = Py_None;
  PyObject* operation_options = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|$OOOO:query", const_cast<char**>(kKeywords), &cypher, &project_id,
                                   &parameters, &query_options, &operation_options)) {
    return nullptr;
  }
  if (project_id != Py_None && !PyUnicode_Check(project_id)) {
    PyErr_Format(PyExc_TypeError, "argument 'project_id': expected str or None, got %s", type_name(project_id).c_str());
    return nullptr;
  }
  // A parameter the request refuses for its size is refused before either
  // road builds a value per element of it.
  if (parameters_exceed_bound(parameters)) {
    return raise_runtime(EmbeddedError::database(
                             types::Error(types::ErrorCode::InvalidData, std::string(server::kParameterBytesExceeded)))
                             .display());
  }
  std::optional<Converted<query::Query>> request;
  try {
    request = build_query(cypher, project_id, parameters, query_options, true);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();  // the call's error, not the process's end
  }
  if (!*request) return raise_runtime(request->error());
  auto op = read_operation_options(operation_options);
  if (!op) return raise_runtime(op.error());
  const types::CancellationToken& token = op->token.emplace();
  InterruptScope interrupt(token);
  if (interrupt.raised_before()) return nullptr;

  if (g_rendered_batches.load(std::memory_order_relaxed)) {
    auto out = released<std::vector<server::QueryStreamEvent>>(
        instance_of(self), kClosed, kPoisoned,
        [&](EmbeddedDatabase& db) { return from_result(db.query_events(std::move(**request), *op)); });
    if (interrupt.raised()) return nullptr;
    return folded(out, [](auto& events) { return events_to_python(std::move(events)); });
  }
  auto out = released<std::vector<embedded::AnswerPart>>(
      instance_of(self), kClosed, kPoisoned,
      [&](EmbeddedDatabase& db) { return from_result(db.query_parts(std::move(**request), *op)); });
  if (interrupt.raised()) return nullptr;
  return folded(out, [](auto& parts) { return parts_to_python(std::move(parts)); });
}

PyObject* m_snapshot(PyObject* self, PyObject*) {
  auto out = released<types::Bookmark>(instance_of(self), kClosed, kPoisoned,
                                       [](EmbeddedDatabase& db) { return from_result(db.snapshot()); });
  if (raise_failure(out)) return nullptr;
  return bookmark_to_python(*out.value);
}

PyObject* m_flush(PyObject* self, PyObject*) {
  auto out = released<Unit>(instance_of(self), kClosedShort, kPoisonedShort,
                            [](EmbeddedDatabase& db) { return from_result(db.flush()); });
  if (raise_failure(out)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* do_close(PyObject* self) {
  Instance& inst = instance_of(self);
  Outcome<Unit> out;
  Py_BEGIN_ALLOW_THREADS try {
    std::unique_ptr<EmbeddedDatabase> facade;
    bool poisoned = false;
    {
      types::UniqueLock guard(inst.lock);
      poisoned = inst.poisoned;
      if (!poisoned) facade = std::move(inst.facade);
    }
    if (poisoned) {
      out.error = kPoisoned;
    } else if (facade) {
      out = from_result(facade->close_inner());
    } else {
      out.value.emplace();
    }
  } catch (const types::Panic& p) {
    out.fault = p.what();
  } catch (const std::exception& e) {
    out.fault = e.what();
  }
  Py_END_ALLOW_THREADS if (raise_failure(out)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* m_close(PyObject* self, PyObject*) { return do_close(self); }

PyObject* m_status(PyObject* self, PyObject*) {
  auto out = with_facade<embedded::EmbeddedStatus>(instance_of(self), kClosedShort, kPoisonedShort,
                                                   [](EmbeddedDatabase& db) { return from_result(db.status()); });
  if (raise_failure(out)) return nullptr;
  return status_to_python(*out.value);
}

PyObject* m_cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"operation_id", nullptr};
  PyObject* id = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:cancel", const_cast<char**>(kKeywords), &id)) return nullptr;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(id, &n);
  if (!p) return nullptr;
  std::string text(p, static_cast<std::size_t>(n));
  auto out = with_facade<bool>(instance_of(self), kClosedShort, kPoisonedShort, [&](EmbeddedDatabase& db) {
    return Outcome<bool>{db.cancel(text), {}, {}};
  });
  if (raise_failure(out)) return nullptr;
  return PyBool_FromLong(*out.value ? 1 : 0);
}

embedded::StreamAppend to_append(StreamAppendInput in) {
  embedded::StreamAppend out;
  out.project_id = in.project_id;
  out.topic = std::move(in.topic);
  out.partition = in.partition;
  out.records.reserve(in.records.size());
  for (auto& r : in.records) {
    out.records.push_back(
        embedded::StreamRecord{std::move(r.key), std::move(r.headers), std::move(r.value), r.create_time_ms});
  }
  return out;
}

embedded::StreamFetch to_fetch(const StreamFetchInput& in) {
  return embedded::StreamFetch{in.project_id, in.topic, in.partition, in.offset, in.max_records, in.max_bytes};
}

// The request and options are read with the interpreter lock held; the
// facade call runs without it.
PyObject* m_stream(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, bool append) {
  static const char* kKeywords[] = {"request", "options", nullptr};
  PyObject* request = nullptr;
  PyObject* options = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kKeywords), &request, &options)) {
    return nullptr;
  }
  if (append) {
    auto r = read_stream_append(request);
    if (!r) return raise_runtime(r.error());
    auto op = read_operation_options(options);
    if (!op) return raise_runtime(op.error());
    embedded::StreamAppend call = to_append(std::move(*r));
    InterruptScope interrupt(op->token.emplace());
    if (interrupt.raised_before()) return nullptr;
    auto out = released<embedded::StreamAppendOutcome>(
        instance_of(self), kClosedShort, kPoisonedShort,
        [&](EmbeddedDatabase& db) { return from_result(db.stream_append(std::move(call), *op)); });
    if (interrupt.raised() || raise_failure(out)) return nullptr;
    return stream_append_to_python(*out.value);
  }
  auto r = read_stream_fetch(request);
  if (!r) return raise_runtime(r.error());
  auto op = read_operation_options(options);
  if (!op) return raise_runtime(op.error());
  embedded::StreamFetch call = to_fetch(*r);
  InterruptScope interrupt(op->token.emplace());
  if (interrupt.raised_before()) return nullptr;
  auto out = released<embedded::StreamPage>(instance_of(self), kClosedShort, kPoisonedShort, [&](EmbeddedDatabase& db) {
    return from_result(db.stream_fetch(std::move(call), *op));
  });
  if (interrupt.raised() || raise_failure(out)) return nullptr;
  return stream_page_to_python(*out.value);
}

PyObject* m_stream_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  return m_stream(self, args, kwargs, "O|$O:stream_append", true);
}

PyObject* m_stream_fetch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return m_stream(self, args, kwargs, "O|$O:stream_fetch", false);
}

PyObject* m_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* m_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"_exception_type", "_exception", "_traceback", nullptr};
  PyObject* a = nullptr;
  PyObject* b = nullptr;
  PyObject* c = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(kKeywords), &a, &b, &c)) {
    return nullptr;
  }
  PyRef closed(do_close(self));
  if (!closed) return nullptr;
  Py_RETURN_FALSE;
}

#define QV_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef kMethods[] = {
    {"query", QV_KW(m_query), METH_VARARGS | METH_KEYWORDS,
     "query($self, cypher, *, project_id=None, parameters=None, query_options=None, operation_options=None)\n--\n\n"
     "Runs one Cypher statement and returns its result.\n\n"
     "cypher: the statement; select its project with `USE name ...` or pass\n"
     "project_id (the project's UUID as SHOW PROJECTS lists it).\n"
     "parameters: a dict of $names to None, bool, int, float, str, bytes,\n"
     "lists, dicts, dataclass instances or tagged values (docs/cypher.md).\n"
     "query_options: {'bookmark', 'consistency', 'limits'}.\n"
     "operation_options: {'operation_id', 'timeout_ms'}; the deadline is\n"
     "budgets['request_timeout_ms'] (30 s) unless timeout_ms says otherwise.\n\n"
     "Returns a dict with 'catalog', 'columns', 'rows' and 'summary'; every\n"
     "value is {'type': ..., 'value': ...}, integers as decimal text.\n"
     "Raises RuntimeError with the error code and message.\n\n"
     "    db.query(\"USE p MATCH (n:Person) RETURN n.name AS name\")\n"},
    {"snapshot", m_snapshot, METH_NOARGS,
     "snapshot($self)\n--\n\n"
     "Writes a snapshot of the whole database now and returns its bookmark\n"
     "({'term', 'index'}). Raises RuntimeError when it cannot be written.\n\n"
     "    bookmark = db.snapshot()\n"},
    {"close", m_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Writes a final snapshot, stops the write engine and releases the data\n"
     "directory. Later calls raise RuntimeError \"embedded database is closed\";\n"
     "closing twice does nothing.\n\n"
     "    db.close()\n"},
    {"flush", m_flush, METH_NOARGS,
     "flush($self)\n--\n\n"
     "Returns once every write accepted so far is on stable storage.\n"
     "Raises RuntimeError when the log cannot be written.\n\n"
     "    db.flush()\n"},
    {"status", m_status, METH_NOARGS,
     "status($self)\n--\n\n"
     "Returns a dict: 'data_dir', 'ready', 'active_operations',\n"
     "'max_concurrent_operations', 'worker_threads' and 'write_error' (None\n"
     "while writes work, else why the log cannot be written).\n\n"
     "    db.status()[\"ready\"]\n"},
    {"cancel", QV_KW(m_cancel), METH_VARARGS | METH_KEYWORDS,
     "cancel($self, operation_id)\n--\n\n"
     "Cancels the running call started with this operation_id (see query's\n"
     "operation_options). Returns True when one was running, else False.\n\n"
     "    db.cancel(\"nightly-report\")\n"},
    {"stream_append", QV_KW(m_stream_append), METH_VARARGS | METH_KEYWORDS,
     "stream_append($self, request, *, options=None)\n--\n\n"
     "Appends records to a broker topic's partition. request: {'project_id',\n"
     "'topic', 'partition', 'records'}, each record {'key', 'headers', 'value',\n"
     "'create_time_ms'}; options as query's operation_options. Returns the\n"
     "append's offsets and bookmark. Raises RuntimeError on failure.\n\n"
     "    db.stream_append({\"project_id\": pid, \"topic\": \"events\", \"partition\": 0,\n"
     "                      \"records\": [{\"value\": b\"hello\"}]})\n"},
    {"stream_fetch", QV_KW(m_stream_fetch), METH_VARARGS | METH_KEYWORDS,
     "stream_fetch($self, request, *, options=None)\n--\n\n"
     "Reads records of a topic's partition from an offset. request:\n"
     "{'project_id', 'topic', 'partition', 'offset', 'max_records',\n"
     "'max_bytes'}. Returns {'records', 'next_offset', 'high_watermark', ...}.\n"
     "Raises RuntimeError on failure.\n\n"
     "    db.stream_fetch({\"project_id\": pid, \"topic\": \"events\", \"partition\": 0,\n"
     "                     \"offset\": 0, \"max_records\": 100, \"max_bytes\": 1 << 20})\n"},
    {"__enter__", m_enter, METH_NOARGS, "__enter__($self)\n--\n\nReturns the database itself.\n"},
    {"__exit__", QV_KW(m_exit), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exception_type, _exception, _traceback)\n--\n\nCloses the database.\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("EmbeddedDatabase(data_dir, *, device=\"auto\", device_ordinal=0, load_embeddings=True, "
                       "budgets=None)\n--\n\n"
                       "A quorvanta database running in this process over the data directory\n"
                       "data_dir (created when missing). One may be open per process, and one\n"
                       "process may use a data directory at a time.\n\n"
                       "device: \"auto\" (the CPU backend in this build), \"cpu\", \"metal\" or \"cuda\".\n"
                       "load_embeddings: whether to load the text-embedding model; this build\n"
                       "cannot install it, so pass False.\n"
                       "budgets: a dict of limits: device_memory_limit_bytes,\n"
                       "device_reserved_bytes, max_write_bytes (64 MiB),\n"
                       "max_concurrent_operations (32), worker_threads (2),\n"
                       "request_timeout_ms (30000), startup_timeout_ms (60000),\n"
                       "snapshot_interval_ms (30000); unknown keys are refused.\n\n"
                       "Raises RuntimeError when the database cannot be opened.\n\n"
                       "    with EmbeddedDatabase(path, load_embeddings=False) as db:\n"
                       "        db.query(\"CREATE PROJECT p\")\n")},
    {Py_tp_new, reinterpret_cast<void*>(embedded_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(embedded_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "EmbeddedDatabase", static_cast<int>(sizeof(PyEmbedded)), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

}  // namespace

PyObject* make_embedded_database_type() { return make_bare_type(&kSpec); }

void set_rendered_batches_for_testing(bool rendered) { g_rendered_batches.store(rendered, std::memory_order_relaxed); }

}  // namespace qv::python
