#pragma once
// Ctrl-C during a blocking call. While a call made on the interpreter's main
// thread runs without the interpreter lock, SIGINT also fires the call's
// cancellation token (the handler then hands the signal on to Python's own),
// so the database stops at its next poll as after `cancel`. Once the lock is
// back, Python's signal check raises the KeyboardInterrupt.

#include "types/execution_context.h"

namespace qv::python {

class InterruptScope {
 public:
  // With the interpreter lock held. Does nothing off the main thread or when
  // SIGINT is not handled by a function (ignored, or the default action).
  explicit InterruptScope(const types::CancellationToken& token);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // With the interpreter lock held, after the call: true when SIGINT came
  // during it and Python's handler raised (the caller returns null).
  bool raised() const;

  // True when a SIGINT came before the scope and Python's handler has now
  // raised for it: the caller returns null without making the call.
  bool raised_before() const { return before_; }

 private:
  bool installed_ = false;
  bool before_ = false;
};

}  // namespace qv::python
