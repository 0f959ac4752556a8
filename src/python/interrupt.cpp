#include "python/interrupt.h"

#include <Python.h>
#include <signal.h>

#include <atomic>

namespace qv::python {
namespace {

// One scope at most is installed: only the main thread installs one, and it
// makes one call at a time.
std::atomic<const types::CancellationToken*> g_token{nullptr};
std::atomic<bool> g_interrupted{false};
struct sigaction g_previous;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<const void*>::is_always_lock_free,
              "the handler touches only lock-free atomics");

void on_interrupt(int signal, siginfo_t* info, void* context) {
  g_interrupted.store(true, std::memory_order_relaxed);
  if (const types::CancellationToken* token = g_token.load(std::memory_order_acquire)) token->cancel();
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(signal, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
  }
}

// The main thread's id, read once from the threading module; 0 when it
// cannot be read (no scope is then installed).
unsigned long main_thread_ident() {
  static unsigned long ident = [] {
    unsigned long found = 0;
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading) {
      PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
      if (main) {
        PyObject* id = PyObject_GetAttrString(main, "ident");
        if (id && PyLong_Check(id)) found = PyLong_AsUnsignedLong(id);
        Py_XDECREF(id);
        Py_DECREF(main);
      }
      Py_DECREF(threading);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return found == static_cast<unsigned long>(-1) ? 0 : found;
  }();
  return ident;
}

}  // namespace

InterruptScope::InterruptScope(const types::CancellationToken& token) {
  const unsigned long main = main_thread_ident();
  if (main == 0 || PyThread_get_thread_ident() != main) return;
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  const bool function = (current.sa_flags & SA_SIGINFO)
                            ? current.sa_sigaction != nullptr
                            : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  if (!function) return;
  g_previous = current;
  g_interrupted.store(false, std::memory_order_relaxed);
  g_token.store(&token, std::memory_order_release);
  struct sigaction ours = current;
  ours.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  ours.sa_sigaction = on_interrupt;
  if (sigaction(SIGINT, &ours, nullptr) != 0) {
    g_token.store(nullptr, std::memory_order_release);
    return;
  }
  installed_ = true;
  // A SIGINT that came after Python's own handler last ran, but before ours
  // was in place, is only a flag in Python: the call would not see it and
  // could run to its end. Python raises it now, so the call does not start.
  if (PyErr_CheckSignals() < 0) {
    g_interrupted.store(true, std::memory_order_relaxed);
    before_ = true;
  }
}

InterruptScope::~InterruptScope() {
  if (!installed_) return;
  sigaction(SIGINT, &g_previous, nullptr);
  g_token.store(nullptr, std::memory_order_release);
}

bool InterruptScope::raised() const {
  if (!installed_ || !g_interrupted.load(std::memory_order_relaxed)) return false;
  return PyErr_CheckSignals() < 0;
}

}  // namespace qv::python
