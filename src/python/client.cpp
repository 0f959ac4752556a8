// The Client class: one remote query client behind a mutex. Queries run with
// the interpreter lock released; a thread waits for the mutex only without
// the interpreter lock, and the result is converted after the mutex is
// released, so no thread ever holds the mutex while it waits for the
// interpreter lock.

#include "python/client.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "client/bolt_client.h"
#include "client/http_client.h"
#include "client/tls.h"
#include "python/convert.h"
#include "python/pyref.h"
#include "python/query.h"
#include "types/error.h"
#include "types/mutex.h"

namespace qv::python {
namespace {

constexpr const char* kPoisoned = "remote client lock is poisoned";

// The one remote client of an instance, fixed when it is made.
using Remote = std::variant<client::ApiClient, client::BoltClient>;

struct Instance {
  types::Mutex lock;
  bool poisoned QV_GUARDED_BY(lock) = false;  // written only under the lock
  Remote remote;
  explicit Instance(Remote r) : remote(std::move(r)) {}
};

struct PyClient {
  PyObject_HEAD Instance* instance;
};

// The class object, for the static constructors (they get no class).
PyObject* g_client_type = nullptr;

query::ClientResult<Remote> make_bolt(std::string_view uri, const client::TlsFiles* files) {
  auto made = files ? client::BoltClient::with_mtls(uri, *files) : client::BoltClient::new_(uri);
  if (!made) return std::unexpected(std::move(made).error());
  return Remote(std::move(*made));
}

query::ClientResult<query::QueryResult> run_query(const Remote& remote, query::Query query) {
  return std::visit([&](const auto& c) { return c.query(std::move(query)); }, remote);
}

PyObject* wrap(query::ClientResult<Remote> made) {
  if (!made) return raise_runtime(made.error().display());
  if (g_client_type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "Client class is not initialised");
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(g_client_type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  auto* inst = new (std::nothrow) Instance(std::move(*made));
  if (!inst) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  reinterpret_cast<PyClient*>(self)->instance = inst;
  return self;
}

// A TLS material path: str or path-like, in the file-system encoding.
bool read_tls_path(PyObject* object, std::string& out) {
  PyRef fs(PyOS_FSPath(object));
  if (!fs) return false;
  PyRef bytes(PyUnicode_Check(fs.get()) ? PyUnicode_EncodeFSDefault(fs.get()) : PyRef::borrowed(fs.get()).release());
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &n) < 0) return false;
  out.assign(data, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> read_text(PyObject* unicode) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(unicode, &n);
  if (!p) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(n));
}

// (url, certificate, private_key, certificate_authority) of the mutual-TLS
// constructors.
bool parse_mtls_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                          std::string& url, client::TlsFiles& files) {
  PyObject* url_object = nullptr;
  PyObject* paths[3] = {nullptr, nullptr, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &url_object, &paths[0],
                                   &paths[1], &paths[2])) {
    return false;
  }
  auto text = read_text(url_object);
  if (!text) return false;
  url = std::move(*text);
  return read_tls_path(paths[0], files.certificate) && read_tls_path(paths[1], files.private_key) &&
         read_tls_path(paths[2], files.certificate_authority);
}

// Builds the remote client, catching internal faults so that none crosses
// the interpreter.
template <typename F>
PyObject* construct(F&& make) {
  try {
    return wrap(make());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, fmt::format("internal fault: {}", e.what()).c_str());
    return nullptr;
  }
}

PyObject* s_api(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"base_url", nullptr};
  PyObject* url = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:api", const_cast<char**>(kKeywords), &url)) return nullptr;
  auto text = read_text(url);
  if (!text) return nullptr;
  return construct([&]() -> query::ClientResult<Remote> {
    auto made = client::ApiClient::new_(*text);
    if (!made) return std::unexpected(std::move(made).error());
    return Remote(std::move(*made));
  });
}

PyObject* s_api_mtls(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"base_url", "certificate", "private_key", "certificate_authority", nullptr};
  std::string url;
  client::TlsFiles files;
  if (!parse_mtls_arguments(args, kwargs, "UOOO:api_mtls", kKeywords, url, files)) return nullptr;
  return construct([&]() -> query::ClientResult<Remote> {
    auto made = client::ApiClient::with_mtls(url, files);
    if (!made) return std::unexpected(std::move(made).error());
    return Remote(std::move(*made));
  });
}

PyObject* s_bolt(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"uri", nullptr};
  PyObject* uri = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:bolt", const_cast<char**>(kKeywords), &uri)) return nullptr;
  auto text = read_text(uri);
  if (!text) return nullptr;
  return construct([&] { return make_bolt(*text, nullptr); });
}

PyObject* s_bolt_mtls(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"uri", "certificate", "private_key", "certificate_authority", nullptr};
  std::string uri;
  client::TlsFiles files;
  if (!parse_mtls_arguments(args, kwargs, "UOOO:bolt_mtls", kKeywords, uri, files)) return nullptr;
  return construct([&] { return make_bolt(uri, &files); });
}

PyObject* m_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"cypher", "project_id", "parameters", "query_options", nullptr};
  PyObject* cypher = nullptr;
  PyObject* project_id = Py_None;
  PyObject* parameters = Py_None;
  PyObject* query_options = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|$OOO:query", const_cast<char**>(kKeywords), &cypher, &project_id,
                                   &parameters, &query_options)) {
    return nullptr;
  }
  if (project_id != Py_None && !PyUnicode_Check(project_id)) {
    PyErr_Format(PyExc_TypeError, "argument 'project_id': expected str or None, got %s", type_name(project_id).c_str());
    return nullptr;
  }
  auto query = build_query(cypher, project_id, parameters, query_options, false);
  if (!query) return raise_runtime(query.error());

  Instance& inst = *reinterpret_cast<PyClient*>(self)->instance;
  std::optional<query::QueryResult> result;
  std::string error;
  std::string fault;
  Py_BEGIN_ALLOW_THREADS {
    types::UniqueLock guard(inst.lock);
    if (inst.poisoned) {
      error = kPoisoned;
    } else {
      try {
        auto answered = run_query(inst.remote, std::move(*query));
        if (answered) {
          result.emplace(std::move(*answered));
        } else {
          error = answered.error().display();
        }
      } catch (const types::Panic& p) {
        inst.poisoned = true;
        fault = p.what();
      } catch (const std::exception& e) {
        inst.poisoned = true;
        fault = e.what();
      }
    }
  }
  Py_END_ALLOW_THREADS if (!fault.empty()) {
    PyErr_SetString(PyExc_SystemError, fmt::format("internal fault: {}", fault).c_str());
    return nullptr;
  }
  if (!result) return raise_runtime(error);
  return result_to_python(*result);
}

void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Dropping the remote client closes its connections; nothing waits on the
  // network here.
  delete reinterpret_cast<PyClient*>(self)->instance;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

#define QV_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef kMethods[] = {
    {"api", QV_KW(s_api), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "api(base_url)\n--\n\n"
     "A client of a server's HTTP JSON query endpoint at base_url\n"
     "(plain http only on this machine).\n"},
    {"bolt", QV_KW(s_bolt), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "bolt(uri)\n--\n\n"
     "A Bolt 5 client of uri (bolt:// or neo4j://, plain only on this machine).\n"},
    {"api_mtls", QV_KW(s_api_mtls), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "api_mtls(base_url, certificate, private_key, certificate_authority)\n--\n\n"
     "An HTTPS client with mutual TLS 1.3: the PEM client certificate and\n"
     "private key, and the certificate authority that signed the server's.\n"},
    {"bolt_mtls", QV_KW(s_bolt_mtls), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "bolt_mtls(uri, certificate, private_key, certificate_authority)\n--\n\n"
     "A Bolt client over mutual TLS 1.3 (bolt+s:// or neo4j+s://), with PEM\n"
     "credentials as api_mtls takes them.\n"},
    {"query", QV_KW(m_query), METH_VARARGS | METH_KEYWORDS,
     "query($self, cypher, *, project_id=None, parameters=None, query_options=None)\n--\n\n"
     "Runs one Cypher statement on the server and returns the same result\n"
     "dict as EmbeddedDatabase.query. Raises RuntimeError on failure.\n\n"
     "    Client.api(\"http://127.0.0.1:7474\").query(\"USE p RETURN 1 AS x\")\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("A remote quorvanta client; made by Client.api, Client.bolt,\n"
                                  "Client.api_mtls or Client.bolt_mtls, never constructed directly.\n")},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// No base-type flag: the class cannot be subclassed; instances come only
// from the static constructors.
PyType_Spec kSpec = {
    "Client", static_cast<int>(sizeof(PyClient)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots,
};

}  // namespace

PyObject* make_client_type() {
  PyRef type(make_bare_type(&kSpec));
  if (!type) return nullptr;
  // The constructors' class; the newest module execution's class serves.
  Py_XDECREF(g_client_type);
  g_client_type = Py_NewRef(type.get());
  return type.release();
}

}  // namespace qv::python
