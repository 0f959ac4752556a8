#pragma once
// QV_DCHECK(condition): an internal invariant that only a programming error
// can break, checked in debug builds (the sanitizer trees build with
// QV_DEBUG_CHECKS) and compiled out elsewhere, for the places that rely on
// one without a release-build check. A failure panics (`types::panic`), which
// the operation's boundary reports as Internal. Conditions must have no side
// effects: release builds do not evaluate them.

#include "types/error.h"

#define QV_DCHECK_STRINGIFY_(x) #x
#define QV_DCHECK_STRINGIFY(x) QV_DCHECK_STRINGIFY_(x)

#if defined(QV_DEBUG_CHECKS)
#define QV_DCHECK(condition)                                                                                   \
  do {                                                                                                         \
    if (!(condition)) {                                                                                        \
      ::qv::types::panic("invariant failed: " #condition " (" __FILE__ ":" QV_DCHECK_STRINGIFY(__LINE__) ")"); \
    }                                                                                                          \
  } while (false)
#else
#define QV_DCHECK(condition)    \
  do {                          \
    (void)sizeof(!(condition)); \
  } while (false)
#endif
