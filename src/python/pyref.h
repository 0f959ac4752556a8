#pragma once
// Small helpers over the stable-ABI C API: an owning reference, and the
// conversion of a pending Python exception into the text the module raises.

#include <Python.h>

#include <string>
#include <utility>

namespace qv::python {

// Owns one strong reference (or none).
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  static PyRef borrowed(PyObject* p) noexcept {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Takes the pending exception and returns its text (str() of the
// exception, or the type's name when that is empty); clears it.
std::string take_error_text();

// Raises RuntimeError whose only argument is `text`; returns nullptr.
PyObject* raise_runtime(const std::string& text);

// The object's type name, for type-mismatch messages.
std::string type_name(PyObject* object);

// Creates a heap type from `spec` under its bare class name, with
// __module__ "builtins" as the built-in types have; null with the error set.
PyObject* make_bare_type(PyType_Spec* spec);

}  // namespace qv::python
