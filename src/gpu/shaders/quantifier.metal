#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Quantifier row programs: a thread per block of source rows and no
// barriers. A row runs the program's stages (projections and filters) as
// postfix code over its slots and writes one status word and, when it is
// published, one cell per output.
//
// A cell is two words: word 0 the tag in bits 0-7 and a length above them
// (a list's item count, a text's byte count), word 1 the payload (a truth
// value, an integer, a float's bits, a list's first item cell, a text's
// first byte). Texts live in the read-only image; a list's items are cells
// of the image, or, with the top bit of its first item set, of the row's
// own part of the arena, where the lists the row builds go (the program's
// code bounds how many cells a row builds, so nothing is allocated).
//
// Status word: bits 0-7 the outcome (0 published, 1 dropped by a filter,
// 2 failed, 3 refused: the host answers the program), bits 8-31 the stage,
// bits 32-63 the failure's code. Where this code meets a value whose answer
// it does not compute (lists compared or added, texts joined), it refuses.
// ---------------------------------------------------------------------------

struct QvQuantifierArgs {
  ulong row_count;
  ulong source_kind;  // 0 one empty row, 1 integers of a range, 2 image cells
  ulong range_start;
  ulong range_step;
  ulong source_cell;  // first source row cell (kind 2)
  ulong source_slot;
  ulong slot_count;
  ulong output_count;
  ulong code_words;
  ulong cell_count;
  ulong byte_count;
  ulong arena_per_row;  // cells of lists a row builds
  ulong code_begin;     // this pass's code: code_begin up to code_words
  ulong carry_width;    // cells a row before carries: its slots, then its list
  ulong unwind_slot;
};

constant ulong QV_Q_NULL = 0;
constant ulong QV_Q_BOOLEAN = 1;
constant ulong QV_Q_INTEGER = 2;
constant ulong QV_Q_FLOAT = 3;
constant ulong QV_Q_STRING = 4;
constant ulong QV_Q_LIST = 5;
constant ulong QV_Q_UNBOUND = 7;

constant uint QV_Q_PUBLISHED = 0;
constant uint QV_Q_DROPPED = 1;
constant uint QV_Q_FAILED = 2;
constant uint QV_Q_REFUSED = 3;

// Failure codes, as the host names them.
constant uint QV_QE_ADD_OVERFLOW = 1;
constant uint QV_QE_OVERFLOW = 2;
constant uint QV_QE_DIVISION_BY_ZERO = 3;
constant uint QV_QE_MODULO_BY_ZERO = 4;
constant uint QV_QE_NEGATION_OVERFLOW = 5;
constant uint QV_QE_NUMERIC = 10;
constant uint QV_QE_PREDICATE = 11;
constant uint QV_QE_UNARY_PLUS = 12;
constant uint QV_QE_UNARY_MINUS = 13;
constant uint QV_QE_PREDICATE_LIST = 14;
constant uint QV_QE_SIZE = 15;
constant uint QV_QE_HEAD = 16;
constant uint QV_QE_PROPERTY = 17;
constant uint QV_QE_FILTER = 18;
constant uint QV_QE_UNBOUND = 19;

// Operations; operands follow each in the code.
constant uint QV_OP_SLOT = 1;        // slot
constant uint QV_OP_CELL = 2;        // image cell
constant uint QV_OP_UNARY = 3;       // operator (1 not, 2 +, 3 -)
constant uint QV_OP_BINARY = 4;      // operator, the host's numbering
constant uint QV_OP_IS_NULL = 5;     // negated
constant uint QV_OP_PROPERTY = 6;
constant uint QV_OP_FUNCTION = 7;    // function (3 size, 4 coalesce, 8 head), argument count
constant uint QV_OP_WHEN = 8;        // next alternative: searched CASE
constant uint QV_OP_WHEN_EQUAL = 9;  // next alternative: simple CASE, the operand below
constant uint QV_OP_JUMP = 10;       // target
constant uint QV_OP_DROP = 11;       // the simple CASE's operand
constant uint QV_OP_EACH = 12;       // quantifier, slot, target past the body's STEP
constant uint QV_OP_STEP = 13;       // body start
constant uint QV_OP_STAGE = 14;      // stage index
constant uint QV_OP_ASSIGN = 15;     // keep scope, count, then the count's target slots
constant uint QV_OP_FILTER = 16;
constant uint QV_OP_PUBLISH = 17;    // output count, then the outputs' slots; after the stage mark past the last
constant uint QV_OP_NULL = 18;
constant uint QV_OP_LIST = 19;       // item count
constant uint QV_OP_UNWIND_OUT = 20; // the row's slots and the list on top carried to the next pass

constant uint QV_Q_STACK = 32;
constant uint QV_Q_SLOTS = 32;
constant uint QV_Q_FRAMES = 8;
constant ulong QV_Q_NAN = 0x7FF8000000000000ul;
constant ulong QV_Q_I64_MIN = 0x8000000000000000ul;

struct QvQCell {
  ulong head;
  ulong payload;
};

struct QvQFrame {
  uint quantifier;
  uint slot;
  uint body;
  uint end;
  ulong first;
  ulong count;
  ulong index;
  ulong trues;
  ulong nulls;
  QvQCell saved;
};

inline ulong qv_q_tag(QvQCell c) { return c.head & 0xFFul; }
inline ulong qv_q_length(QvQCell c) { return c.head >> 8; }
inline QvQCell qv_q_make(ulong tag, ulong payload) {
  QvQCell c;
  c.head = tag;
  c.payload = payload;
  return c;
}
inline QvQCell qv_q_null() { return qv_q_make(QV_Q_NULL, 0); }
inline QvQCell qv_q_bool(bool b) { return qv_q_make(QV_Q_BOOLEAN, b ? 1ul : 0ul); }
inline QvQCell qv_q_int(long v) { return qv_q_make(QV_Q_INTEGER, ulong(v)); }
inline QvQCell qv_q_float(ulong bits) { return qv_q_make(QV_Q_FLOAT, qv_g64_is_nan(bits) ? QV_Q_NAN : bits); }

inline bool qv_q_number(QvQCell c) { return qv_q_tag(c) == QV_Q_INTEGER || qv_q_tag(c) == QV_Q_FLOAT; }
inline ulong qv_q_as_float(QvQCell c) {
  return qv_q_tag(c) == QV_Q_INTEGER ? qv_g64_from_i64(long(c.payload)) : c.payload;
}

// Orders: 0 less, 1 equal, 2 greater, 3 unknown, 4 unordered.
constant uint QV_LESS = 0;
constant uint QV_EQUAL = 1;
constant uint QV_GREATER = 2;
constant uint QV_UNKNOWN = 3;
constant uint QV_UNORDERED = 4;

inline uint qv_q_cmp_long(long a, long b) { return a < b ? QV_LESS : (b < a ? QV_GREATER : QV_EQUAL); }
inline uint qv_q_cmp_ulong(ulong a, ulong b) { return a < b ? QV_LESS : (b < a ? QV_GREATER : QV_EQUAL); }
inline uint qv_q_reverse(uint o) { return o == QV_LESS ? QV_GREATER : (o == QV_GREATER ? QV_LESS : o); }

// Two floats that are not NaNs, as IEEE orders them (-0 equal to +0).
inline uint qv_q_cmp_float(ulong a, ulong b) {
  if (((a | b) & 0x7FFFFFFFFFFFFFFFul) == 0) return QV_EQUAL;
  ulong ka = (a & QV_Q_I64_MIN) != 0 ? ~a : (a | QV_Q_I64_MIN);
  ulong kb = (b & QV_Q_I64_MIN) != 0 ? ~b : (b | QV_Q_I64_MIN);
  return qv_q_cmp_ulong(ka, kb);
}

// An integer against a float that is not a NaN, exactly.
inline uint qv_q_cmp_int_float(long i, ulong f) {
  bool negative = (f & QV_Q_I64_MIN) != 0;
  ulong magnitude = f & 0x7FFFFFFFFFFFFFFFul;
  if (!negative && magnitude >= 0x43E0000000000000ul) return QV_LESS;    // f >= 2^63
  if (negative && magnitude > 0x43E0000000000000ul) return QV_GREATER;   // f < -2^63
  long whole = 0;
  qv_g64_to_i64(f, whole);
  if (i != whole) return qv_q_cmp_long(i, whole);
  long exact = 0;
  if (magnitude == 0 || qv_g64_exact_i64(f, exact)) return QV_EQUAL;
  return negative ? QV_GREATER : QV_LESS;
}

inline uint qv_q_class(ulong tag) {
  if (tag == QV_Q_INTEGER || tag == QV_Q_FLOAT) return 1;
  if (tag == QV_Q_BOOLEAN) return 2;
  if (tag == QV_Q_STRING) return 3;
  return 0;
}

inline uint qv_q_cmp_text(QvQCell a, QvQCell b, device const uchar* bytes) {
  ulong la = qv_q_length(a), lb = qv_q_length(b);
  ulong n = la < lb ? la : lb;
  for (ulong k = 0; k < n; ++k) {
    uchar x = bytes[a.payload + k], y = bytes[b.payload + k];
    if (x != y) return x < y ? QV_LESS : QV_GREATER;
  }
  return qv_q_cmp_ulong(la, lb);
}

// Scalars only; the caller refused lists.
inline uint qv_q_compare(QvQCell a, QvQCell b, device const uchar* bytes) {
  ulong ta = qv_q_tag(a), tb = qv_q_tag(b);
  if (ta == QV_Q_NULL || tb == QV_Q_NULL) return QV_UNKNOWN;
  if (qv_q_number(a) && qv_q_number(b)) {
    if (ta == QV_Q_INTEGER && tb == QV_Q_INTEGER) return qv_q_cmp_long(long(a.payload), long(b.payload));
    if (ta == QV_Q_FLOAT && qv_g64_is_nan(a.payload)) return QV_UNORDERED;
    if (tb == QV_Q_FLOAT && qv_g64_is_nan(b.payload)) return QV_UNORDERED;
    if (ta == QV_Q_INTEGER) return qv_q_cmp_int_float(long(a.payload), b.payload);
    if (tb == QV_Q_INTEGER) return qv_q_reverse(qv_q_cmp_int_float(long(b.payload), a.payload));
    return qv_q_cmp_float(a.payload, b.payload);
  }
  if (qv_q_class(ta) != qv_q_class(tb)) return QV_UNKNOWN;
  if (ta == QV_Q_BOOLEAN) return qv_q_cmp_ulong(a.payload, b.payload);
  return qv_q_cmp_text(a, b, bytes);
}

// 0 false, 1 true, 2 null.
inline uint qv_q_equal(QvQCell a, QvQCell b, device const uchar* bytes) {
  ulong ta = qv_q_tag(a), tb = qv_q_tag(b);
  if (ta == QV_Q_NULL || tb == QV_Q_NULL) return 2;
  if (qv_q_number(a) && qv_q_number(b)) return qv_q_compare(a, b, bytes) == QV_EQUAL ? 1 : 0;
  if (qv_q_class(ta) != qv_q_class(tb)) return 0;
  if (ta == QV_Q_BOOLEAN) return a.payload == b.payload ? 1 : 0;
  return qv_q_cmp_text(a, b, bytes) == QV_EQUAL ? 1 : 0;
}

// -1 false, 1 true, 0 null, 2 not a truth value.
inline int qv_q_truth(QvQCell v) {
  if (qv_q_tag(v) == QV_Q_NULL) return 0;
  if (qv_q_tag(v) != QV_Q_BOOLEAN) return 2;
  return v.payload != 0 ? 1 : -1;
}

struct QvQOutcome {
  QvQCell value;
  uint status;  // QV_Q_PUBLISHED: a value; QV_Q_FAILED with code; QV_Q_REFUSED
  uint code;
};

inline QvQOutcome qv_q_ok(QvQCell v) {
  QvQOutcome o;
  o.value = v;
  o.status = QV_Q_PUBLISHED;
  o.code = 0;
  return o;
}
inline QvQOutcome qv_q_fail(uint code) {
  QvQOutcome o;
  o.value = qv_q_null();
  o.status = QV_Q_FAILED;
  o.code = code;
  return o;
}
inline QvQOutcome qv_q_refuse() {
  QvQOutcome o;
  o.value = qv_q_null();
  o.status = QV_Q_REFUSED;
  o.code = 0;
  return o;
}

// Integer arithmetic, 1 add, 2 subtract, 3 multiply, 4 divide, 5 modulo,
// exactly as the host checks it: the result's bits into `out`, and 0, or
// the failure's code.
__attribute__((always_inline)) inline uint qv_q_integer_into(uint op, long a, long b, thread ulong& out) {
  ulong ua = ulong(a), ub = ulong(b);
  if (op == 1) {
    long r = long(ua + ub);
    if (((a ^ r) & (b ^ r)) < 0) return QV_QE_ADD_OVERFLOW;
    out = ulong(r);
    return 0;
  }
  if (op == 2) {
    long r = long(ua - ub);
    if (((a ^ b) & (a ^ r)) < 0) return QV_QE_OVERFLOW;
    out = ulong(r);
    return 0;
  }
  if (op == 3) {
    if (a == 0 || b == 0) {
      out = 0;
      return 0;
    }
    if ((a == -1 && ub == QV_Q_I64_MIN) || (b == -1 && ua == QV_Q_I64_MIN)) return QV_QE_OVERFLOW;
    long r = long(ua * ub);
    if (r / a != b) return QV_QE_OVERFLOW;
    out = ulong(r);
    return 0;
  }
  if (op == 4) {
    if (b == 0) return QV_QE_DIVISION_BY_ZERO;
    if (ua == QV_Q_I64_MIN && b == -1) return QV_QE_OVERFLOW;
    out = ulong(a / b);
    return 0;
  }
  if (b == 0) return QV_QE_MODULO_BY_ZERO;
  out = b == -1 ? 0ul : ulong(a % b);
  return 0;
}

// Two integers compared or computed (the host's operators 4 to 14) in
// place of the first, the common case, as qv_q_binary answers them: 0, or
// the failure's code.
__attribute__((always_inline)) inline uint qv_q_integers(uint op, thread QvQCell& a, long y) {
  long x = long(a.payload);
  if (op <= 9) {
    bool t = op == 4 ? x == y : op == 5 ? x != y : op == 6 ? x < y : op == 7 ? x <= y : op == 8 ? x > y : x >= y;
    a.head = QV_Q_BOOLEAN;
    a.payload = t ? 1ul : 0ul;
    return 0;
  }
  ulong r = 0;
  uint failure = qv_q_integer_into(op - 9, x, y, r);
  if (failure == 0) a.payload = r;
  return failure;
}

inline QvQOutcome qv_q_integer(uint op, long a, long b) {
  ulong r = 0;
  uint failure = qv_q_integer_into(op, a, b, r);
  if (failure != 0) return qv_q_fail(failure);
  return qv_q_ok(qv_q_int(long(r)));
}

inline QvQOutcome qv_q_floating(uint op, ulong a, ulong b) {
  ulong r;
  if (op == 1) r = qv_g64_add(a, b);
  else if (op == 2) r = qv_g64_sub(a, b);
  else if (op == 3) r = qv_g64_mul(a, b);
  else if (op == 4) r = qv_g64_div(a, b);
  else r = qv_g64_fmod(a, b);
  return qv_q_ok(qv_q_float(r));
}

inline bool qv_q_text_at(QvQCell a, QvQCell b, ulong at, device const uchar* bytes) {
  ulong lb = qv_q_length(b);
  for (ulong k = 0; k < lb; ++k) {
    if (bytes[a.payload + at + k] != bytes[b.payload + k]) return false;
  }
  return true;
}

// The host's binary operators (1 or, 2 xor, 3 and, 4 =, 5 <>, 6 <, 7 <=,
// 8 >, 9 >=, 10 +, 11 -, 12 *, 13 /, 14 %, 15 STARTS WITH, 16 ENDS WITH,
// 17 CONTAINS).
inline QvQOutcome qv_q_binary(uint op, QvQCell a, QvQCell b, device const uchar* bytes) {
  ulong ta = qv_q_tag(a), tb = qv_q_tag(b);
  bool listed = ta == QV_Q_LIST || tb == QV_Q_LIST;
  if (op <= 3) {
    int x = qv_q_truth(a);
    if (x == 2) return qv_q_fail(QV_QE_PREDICATE);
    int y = qv_q_truth(b);
    if (y == 2) return qv_q_fail(QV_QE_PREDICATE);
    if (op == 1) {
      if (x == 1 || y == 1) return qv_q_ok(qv_q_bool(true));
      if (x == 0 || y == 0) return qv_q_ok(qv_q_null());
      return qv_q_ok(qv_q_bool(false));
    }
    if (op == 3) {
      if (x == -1 || y == -1) return qv_q_ok(qv_q_bool(false));
      if (x == 0 || y == 0) return qv_q_ok(qv_q_null());
      return qv_q_ok(qv_q_bool(true));
    }
    if (x == 0 || y == 0) return qv_q_ok(qv_q_null());
    return qv_q_ok(qv_q_bool(x != y));
  }
  if (op == 4 || op == 5) {
    if (listed) return qv_q_refuse();
    uint t = qv_q_equal(a, b, bytes);
    if (t == 2) return qv_q_ok(qv_q_null());
    return qv_q_ok(qv_q_bool((t == 1) == (op == 4)));
  }
  if (op >= 6 && op <= 9) {
    if (listed) return qv_q_refuse();
    uint o = qv_q_compare(a, b, bytes);
    if (o == QV_UNKNOWN) return qv_q_ok(qv_q_null());
    if (o == QV_UNORDERED) return qv_q_ok(qv_q_bool(false));
    if (op == 6) return qv_q_ok(qv_q_bool(o == QV_LESS));
    if (op == 7) return qv_q_ok(qv_q_bool(o != QV_GREATER));
    if (op == 8) return qv_q_ok(qv_q_bool(o == QV_GREATER));
    return qv_q_ok(qv_q_bool(o != QV_LESS));
  }
  if (op == 10) {
    if (ta == QV_Q_STRING && tb == QV_Q_STRING) return qv_q_refuse();
    if (listed) return qv_q_refuse();
    if (ta == QV_Q_INTEGER && tb == QV_Q_INTEGER) return qv_q_integer(1, long(a.payload), long(b.payload));
    if (ta == QV_Q_NULL || tb == QV_Q_NULL) return qv_q_ok(qv_q_null());
    if (qv_q_number(a) && qv_q_number(b)) return qv_q_floating(1, qv_q_as_float(a), qv_q_as_float(b));
    return qv_q_fail(QV_QE_NUMERIC);
  }
  if (op >= 11 && op <= 14) {
    if (ta == QV_Q_NULL || tb == QV_Q_NULL) return qv_q_ok(qv_q_null());
    if (ta == QV_Q_INTEGER && tb == QV_Q_INTEGER) return qv_q_integer(op - 9, long(a.payload), long(b.payload));
    if (!qv_q_number(a) || !qv_q_number(b)) return qv_q_fail(QV_QE_NUMERIC);
    return qv_q_floating(op - 9, qv_q_as_float(a), qv_q_as_float(b));
  }
  if (op >= 15 && op <= 17) {
    if (ta != QV_Q_STRING || tb != QV_Q_STRING) return qv_q_ok(qv_q_null());
    ulong la = qv_q_length(a), lb = qv_q_length(b);
    if (lb > la) return qv_q_ok(qv_q_bool(false));
    if (op == 15) return qv_q_ok(qv_q_bool(qv_q_text_at(a, b, 0, bytes)));
    if (op == 16) return qv_q_ok(qv_q_bool(qv_q_text_at(a, b, la - lb, bytes)));
    for (ulong at = 0; at + lb <= la; ++at) {
      if (qv_q_text_at(a, b, at, bytes)) return qv_q_ok(qv_q_bool(true));
    }
    return qv_q_ok(qv_q_bool(false));
  }
  return qv_q_refuse();
}

inline QvQOutcome qv_q_unary(uint op, QvQCell v) {
  ulong t = qv_q_tag(v);
  if (t == QV_Q_NULL) return qv_q_ok(v);
  if (op == 1) {
    if (t == QV_Q_BOOLEAN) return qv_q_ok(qv_q_bool(v.payload == 0));
    return qv_q_fail(QV_QE_PREDICATE);
  }
  if (op == 2) {
    if (qv_q_number(v)) return qv_q_ok(v);
    return qv_q_fail(QV_QE_UNARY_PLUS);
  }
  if (t == QV_Q_INTEGER) {
    if (v.payload == QV_Q_I64_MIN) return qv_q_fail(QV_QE_NEGATION_OVERFLOW);
    return qv_q_ok(qv_q_int(long(0ul - v.payload)));
  }
  // A float's sign flips as its bits are, NaNs included.
  if (t == QV_Q_FLOAT) return qv_q_ok(qv_q_make(QV_Q_FLOAT, v.payload ^ QV_Q_I64_MIN));
  return qv_q_fail(QV_QE_UNARY_MINUS);
}

inline QvQCell qv_q_load(device const ulong* cells, ulong index) {
  QvQCell c;
  c.head = cells[index * 2];
  c.payload = cells[index * 2 + 1];
  return c;
}

constant ulong QV_Q_ARENA = 0x8000000000000000ul;

// An item of a list: a cell of the image or of the arena.
inline QvQCell qv_q_item(device const ulong* cells, device const ulong* arena, ulong handle) {
  if ((handle & QV_Q_ARENA) != 0) return qv_q_load(arena, handle & ~QV_Q_ARENA);
  return qv_q_load(cells, handle);
}

inline ulong qv_q_code_points(QvQCell s, device const uchar* bytes) {
  ulong n = 0;
  for (ulong k = 0; k < qv_q_length(s); ++k) n += (bytes[s.payload + k] & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// One function over `argc` values on top of the stack.
inline QvQOutcome qv_q_function(uint fn, thread QvQCell* args, uint argc, device const ulong* cells,
                                device const ulong* arena, device const uchar* bytes) {
  if (fn == 4) {
    for (uint k = 0; k < argc; ++k) {
      if (qv_q_tag(args[k]) != QV_Q_NULL) return qv_q_ok(args[k]);
    }
    return qv_q_ok(qv_q_null());
  }
  for (uint k = 0; k < argc; ++k) {
    if (qv_q_tag(args[k]) == QV_Q_NULL) return qv_q_ok(qv_q_null());
  }
  if (argc == 0) return qv_q_refuse();
  QvQCell v = args[0];
  ulong t = qv_q_tag(v);
  if (fn == 3) {
    if (t == QV_Q_STRING) return qv_q_ok(qv_q_int(long(qv_q_code_points(v, bytes))));
    if (t == QV_Q_LIST) return qv_q_ok(qv_q_int(long(qv_q_length(v))));
    return qv_q_fail(QV_QE_SIZE);
  }
  if (fn == 8) {
    if (t != QV_Q_LIST) return qv_q_fail(QV_QE_HEAD);
    if (qv_q_length(v) == 0) return qv_q_ok(qv_q_null());
    return qv_q_ok(qv_q_item(cells, arena, v.payload));
  }
  return qv_q_refuse();
}

// A row's status word (returned in a register: a record returned through
// memory and read back whole stalls on every row).
typedef ulong QvQRow;

inline QvQRow qv_q_row(uint status, uint stage, uint code) {
  return ulong(status) | (ulong(stage) << 8) | (ulong(code) << 32);
}

// Runs the program over one row's slots from `pc` on, at `stage`, with
// the `depth` values of `held` on the stack (no list predicate open, no
// list built); the outputs are written on publication.
inline QvQRow qv_q_run(device const uint* code, device const ulong* cells, device const uchar* bytes,
                       device ulong* arena, ulong row, thread QvQCell* slots, device ulong* outputs,
                       constant QvQuantifierArgs& args, ulong pc, uint stage, thread const QvQCell* held,
                       uint depth) {
  QvQCell stack[QV_Q_STACK];
  QvQFrame frames[QV_Q_FRAMES];
  QvQCell scratch[QV_Q_SLOTS];
  for (uint k = 0; k < depth; ++k) stack[k] = held[k];
  uint sp = depth;
  uint fp = 0;
  ulong built = 0;
  ulong arena_base = row * args.arena_per_row;
  while (pc < args.code_words) {  // the end of this pass's code
    uint op = code[pc];
    if (op == QV_OP_SLOT) {
      uint s = code[pc + 1];
      if (qv_q_tag(slots[s]) == QV_Q_UNBOUND) return qv_q_row(QV_Q_FAILED, stage, QV_QE_UNBOUND);
      if (sp >= QV_Q_STACK) return qv_q_row(QV_Q_REFUSED, stage, 0);
      stack[sp++] = slots[s];
      pc += 2;
    } else if (op == QV_OP_CELL || op == QV_OP_NULL) {
      if (sp >= QV_Q_STACK) return qv_q_row(QV_Q_REFUSED, stage, 0);
      if (op == QV_OP_CELL) {
        stack[sp++] = qv_q_load(cells, code[pc + 1]);
        pc += 2;
      } else {
        stack[sp++] = qv_q_null();
        pc += 1;
      }
    } else if (op == QV_OP_BINARY && stack[sp - 2].head == QV_Q_INTEGER && stack[sp - 1].head == QV_Q_INTEGER &&
               code[pc + 1] >= 4 && code[pc + 1] <= 14) {
      uint failure = qv_q_integers(code[pc + 1], stack[sp - 2], long(stack[sp - 1].payload));
      if (failure != 0) return qv_q_row(QV_Q_FAILED, stage, failure);
      sp -= 1;
      pc += 2;
    } else if (op == QV_OP_UNARY || op == QV_OP_BINARY || op == QV_OP_IS_NULL || op == QV_OP_PROPERTY) {
      QvQOutcome o;
      if (op == QV_OP_BINARY) {
        o = qv_q_binary(code[pc + 1], stack[sp - 2], stack[sp - 1], bytes);
        sp -= 1;
      } else if (op == QV_OP_UNARY) {
        o = qv_q_unary(code[pc + 1], stack[sp - 1]);
      } else if (op == QV_OP_IS_NULL) {
        o = qv_q_ok(qv_q_bool((qv_q_tag(stack[sp - 1]) == QV_Q_NULL) != (code[pc + 1] != 0)));
      } else {
        // No value here is a map: a property of anything but null fails.
        o = qv_q_tag(stack[sp - 1]) == QV_Q_NULL ? qv_q_ok(qv_q_null()) : qv_q_fail(QV_QE_PROPERTY);
      }
      if (o.status != QV_Q_PUBLISHED) return qv_q_row(o.status, stage, o.code);
      stack[sp - 1] = o.value;
      pc += op == QV_OP_PROPERTY ? 1 : 2;
    } else if (op == QV_OP_FUNCTION) {
      uint argc = code[pc + 2];
      QvQOutcome o = qv_q_function(code[pc + 1], stack + (sp - argc), argc, cells, arena, bytes);
      if (o.status != QV_Q_PUBLISHED) return qv_q_row(o.status, stage, o.code);
      sp -= argc;
      stack[sp++] = o.value;
      pc += 3;
    } else if (op == QV_OP_WHEN) {
      QvQCell when = stack[--sp];
      ulong t = qv_q_tag(when);
      if (t != QV_Q_NULL && t != QV_Q_BOOLEAN) return qv_q_row(QV_Q_FAILED, stage, QV_QE_PREDICATE);
      pc = (t == QV_Q_BOOLEAN && when.payload != 0) ? pc + 2 : ulong(code[pc + 1]);
    } else if (op == QV_OP_WHEN_EQUAL) {
      QvQCell when = stack[--sp];
      QvQCell operand = stack[sp - 1];
      if (qv_q_tag(when) == QV_Q_LIST || qv_q_tag(operand) == QV_Q_LIST) return qv_q_row(QV_Q_REFUSED, stage, 0);
      if (qv_q_equal(operand, when, bytes) == 1) {
        sp -= 1;
        pc += 2;
      } else {
        pc = code[pc + 1];
      }
    } else if (op == QV_OP_JUMP) {
      pc = code[pc + 1];
    } else if (op == QV_OP_DROP) {
      sp -= 1;
      pc += 1;
    } else if (op == QV_OP_EACH) {
      QvQCell list = stack[--sp];
      uint end = code[pc + 3];
      if (qv_q_tag(list) == QV_Q_NULL) {
        stack[sp++] = qv_q_null();
        pc = end;
        continue;
      }
      if (qv_q_tag(list) != QV_Q_LIST) return qv_q_row(QV_Q_FAILED, stage, QV_QE_PREDICATE_LIST);
      uint quantifier = code[pc + 1];
      if (qv_q_length(list) == 0) {
        // All and none hold over no items; any and single do not.
        stack[sp++] = qv_q_bool(quantifier == 1 || quantifier == 3);
        pc = end;
        continue;
      }
      if (fp >= QV_Q_FRAMES) return qv_q_row(QV_Q_REFUSED, stage, 0);
      thread QvQFrame& f = frames[fp++];
      f.quantifier = quantifier;
      f.slot = code[pc + 2];
      f.body = uint(pc + 4);
      f.end = end;
      f.first = list.payload;
      f.count = qv_q_length(list);
      f.index = 0;
      f.trues = 0;
      f.nulls = 0;
      f.saved = slots[f.slot];
      slots[f.slot] = qv_q_item(cells, arena, f.first);
      pc += 4;
    } else if (op == QV_OP_STEP) {
      thread QvQFrame& f = frames[fp - 1];
      int t = qv_q_truth(stack[--sp]);
      if (t == 2) return qv_q_row(QV_Q_FAILED, stage, QV_QE_PREDICATE);
      if (t == 1) f.trues += 1;
      if (t == 0) f.nulls += 1;
      int decided = -1;
      if (f.quantifier == 1 && t == -1) decided = 0;
      if (f.quantifier == 2 && t == 1) decided = 1;
      if (f.quantifier == 3 && t == 1) decided = 0;
      if (f.quantifier == 4 && f.trues > 1) decided = 0;
      f.index += 1;
      if (decided < 0 && f.index < f.count) {
        slots[f.slot] = qv_q_item(cells, arena, f.first + f.index);
        pc = f.body;
        continue;
      }
      QvQCell result;
      if (decided >= 0) result = qv_q_bool(decided == 1);
      else if (f.nulls > 0) result = qv_q_null();
      else if (f.quantifier == 2) result = qv_q_bool(false);
      else if (f.quantifier == 4) result = qv_q_bool(f.trues == 1);
      else result = qv_q_bool(true);
      slots[f.slot] = f.saved;
      pc = f.end;
      fp -= 1;
      stack[sp++] = result;
    } else if (op == QV_OP_LIST) {
      uint count = code[pc + 1];
      if (built + count > args.arena_per_row) return qv_q_row(QV_Q_REFUSED, stage, 0);
      ulong first = arena_base + built;
      for (uint k = 0; k < count; ++k) {
        QvQCell item = stack[sp - count + k];
        arena[(first + k) * 2] = item.head;
        arena[(first + k) * 2 + 1] = item.payload;
      }
      built += count;
      sp -= count;
      stack[sp++] = qv_q_make(QV_Q_LIST | (ulong(count) << 8), first | QV_Q_ARENA);
      pc += 2;
    } else if (op == QV_OP_UNWIND_OUT) {
      // A list this pass built would not outlive it: such rows go to the host.
      QvQCell list = stack[--sp];
      for (ulong s = 0; s < args.slot_count; ++s) {
        if (qv_q_tag(slots[s]) == QV_Q_LIST && (slots[s].payload & QV_Q_ARENA) != 0)
          return qv_q_row(QV_Q_REFUSED, stage, 0);
        outputs[s * 2] = slots[s].head;
        outputs[s * 2 + 1] = slots[s].payload;
      }
      outputs[args.slot_count * 2] = list.head;
      outputs[args.slot_count * 2 + 1] = list.payload;
      return qv_q_row(QV_Q_PUBLISHED, stage, 0);
    } else if (op == QV_OP_STAGE) {
      stage = code[pc + 1];
      pc += 2;
    } else if (op == QV_OP_ASSIGN) {
      uint keep = code[pc + 1];
      uint count = code[pc + 2];
      for (uint k = 0; k < count; ++k) scratch[k] = stack[sp - count + k];
      sp -= count;
      if (keep == 0) {
        for (ulong s = 0; s < args.slot_count; ++s) slots[s] = qv_q_make(QV_Q_UNBOUND, 0);
      }
      for (uint k = 0; k < count; ++k) slots[code[pc + 3 + k]] = scratch[k];
      pc += 3 + count;
    } else if (op == QV_OP_FILTER) {
      QvQCell v = stack[--sp];
      ulong t = qv_q_tag(v);
      if (t != QV_Q_NULL && t != QV_Q_BOOLEAN) return qv_q_row(QV_Q_FAILED, stage, QV_QE_FILTER);
      if (t != QV_Q_BOOLEAN || v.payload == 0) return qv_q_row(QV_Q_DROPPED, stage, 0);
      pc += 1;
    } else if (op == QV_OP_PUBLISH) {
      // An unbound output is written as it is; publication checks it.
      uint count = code[pc + 1];
      for (uint k = 0; k < count; ++k) {
        QvQCell c = slots[code[pc + 2 + k]];
        outputs[k * 2] = c.head;
        outputs[k * 2 + 1] = c.payload;
      }
      pc += 2 + count;
    } else {
      return qv_q_row(QV_Q_REFUSED, stage, 0);
    }
  }
  return qv_q_row(QV_Q_PUBLISHED, stage, 0);
}

// The rows a thread runs. The straight part of a pass's code (values
// loaded, operators, filters, projections and publication, up to the first
// branch, list predicate, list built, function, property or UNWIND) steps
// once for all of them, each operation over every row still running; each
// row left then goes on alone from there. Rows share nothing, so every row
// ends as it would alone.
constant uint QV_Q_BLOCK = 16;

// Ends a row of the block with its status word.
inline void qv_q_end(thread bool* live, thread ulong* word, thread uint& running, uint lane, QvQRow r) {
  live[lane] = false;
  word[lane] = r;
  running -= 1;
}

// A thread per block of source rows: each row's slots seeded by its
// source, then the program; word `row` of `status` and its outputs' cells
// after.
kernel void qv_quantifier_rows(device const uint* code [[buffer(0)]],
                               device const ulong* cells [[buffer(1)]],
                               device const uchar* bytes [[buffer(2)]],
                               device ulong* status [[buffer(3)]],
                               device ulong* outputs [[buffer(4)]],
                               device ulong* arena [[buffer(5)]],
                               device const ulong* carry [[buffer(6)]],
                               device const ulong* parents [[buffer(7)]],
                               device const ulong* items [[buffer(8)]],
                               constant QvQuantifierArgs& args [[buffer(9)]],
                               uint gid [[thread_position_in_grid]]) {
  ulong first = ulong(gid) * QV_Q_BLOCK;
  if (first >= args.row_count) return;
  uint n = args.row_count - first < QV_Q_BLOCK ? uint(args.row_count - first) : QV_Q_BLOCK;
  QvQCell slots[QV_Q_BLOCK][QV_Q_SLOTS];
  QvQCell stack[QV_Q_STACK][QV_Q_BLOCK];
  QvQCell scratch[QV_Q_SLOTS];
  ulong word[QV_Q_BLOCK];
  bool live[QV_Q_BLOCK];
  for (uint l = 0; l < n; ++l) {
    ulong row = first + l;
    thread QvQCell* own = slots[l];
    for (ulong s = 0; s < args.slot_count; ++s) own[s] = qv_q_make(QV_Q_UNBOUND, 0);
    if (args.source_kind == 1) {
      own[args.source_slot] = qv_q_int(long(args.range_start + row * args.range_step));
    } else if (args.source_kind == 2) {
      own[args.source_slot] = qv_q_load(cells, args.source_cell + row);
    } else if (args.source_kind == 3) {
      // The row an UNWIND made: its parent's slots, and the item.
      ulong parent = parents[row];
      for (ulong s = 0; s < args.slot_count; ++s) own[s] = qv_q_load(carry, parent * args.carry_width + s);
      own[args.unwind_slot] = qv_q_load(items, row);
    }
    live[l] = true;
  }
  uint running = n;
  uint sp = 0;
  uint stage = 0;
  ulong pc = args.code_begin;
  bool straight = true;
  while (straight && running > 0 && pc < args.code_words) {
    uint op = code[pc];
    if (op == QV_OP_STAGE) {
      stage = code[pc + 1];
      pc += 2;
    } else if (op == QV_OP_SLOT || op == QV_OP_CELL || op == QV_OP_NULL) {
      if (sp >= QV_Q_STACK) {
        straight = false;  // the row loop refuses it
        continue;
      }
      if (op == QV_OP_SLOT) {
        uint s = code[pc + 1];
        for (uint l = 0; l < n; ++l) {
          if (!live[l]) continue;
          if (qv_q_tag(slots[l][s]) == QV_Q_UNBOUND)
            qv_q_end(live, word, running, l, qv_q_row(QV_Q_FAILED, stage, QV_QE_UNBOUND));
          else
            stack[sp][l] = slots[l][s];
        }
      } else {
        QvQCell c = op == QV_OP_CELL ? qv_q_load(cells, code[pc + 1]) : qv_q_null();
        for (uint l = 0; l < n; ++l) stack[sp][l] = c;
      }
      sp += 1;
      pc += op == QV_OP_NULL ? 1 : 2;
    } else if (op == QV_OP_BINARY) {
      uint bop = code[pc + 1];
      for (uint l = 0; l < n; ++l) {
        if (!live[l]) continue;
        thread QvQCell& a = stack[sp - 2][l];
        QvQCell b = stack[sp - 1][l];
        if (a.head == QV_Q_INTEGER && b.head == QV_Q_INTEGER && bop >= 4 && bop <= 14) {
          uint failure = qv_q_integers(bop, a, long(b.payload));
          if (failure != 0) qv_q_end(live, word, running, l, qv_q_row(QV_Q_FAILED, stage, failure));
          continue;
        }
        QvQOutcome o = qv_q_binary(bop, a, b, bytes);
        if (o.status != QV_Q_PUBLISHED) qv_q_end(live, word, running, l, qv_q_row(o.status, stage, o.code));
        else a = o.value;
      }
      sp -= 1;
      pc += 2;
    } else if (op == QV_OP_UNARY || op == QV_OP_IS_NULL) {
      uint operand = code[pc + 1];
      for (uint l = 0; l < n; ++l) {
        if (!live[l]) continue;
        thread QvQCell& v = stack[sp - 1][l];
        QvQOutcome o = op == QV_OP_UNARY ? qv_q_unary(operand, v)
                                         : qv_q_ok(qv_q_bool((qv_q_tag(v) == QV_Q_NULL) != (operand != 0)));
        if (o.status != QV_Q_PUBLISHED) qv_q_end(live, word, running, l, qv_q_row(o.status, stage, o.code));
        else v = o.value;
      }
      pc += 2;
    } else if (op == QV_OP_FILTER) {
      sp -= 1;
      for (uint l = 0; l < n; ++l) {
        if (!live[l]) continue;
        QvQCell v = stack[sp][l];
        ulong t = qv_q_tag(v);
        if (t != QV_Q_NULL && t != QV_Q_BOOLEAN)
          qv_q_end(live, word, running, l, qv_q_row(QV_Q_FAILED, stage, QV_QE_FILTER));
        else if (t != QV_Q_BOOLEAN || v.payload == 0)
          qv_q_end(live, word, running, l, qv_q_row(QV_Q_DROPPED, stage, 0));
      }
      pc += 1;
    } else if (op == QV_OP_ASSIGN) {
      uint keep = code[pc + 1];
      uint count = code[pc + 2];
      sp -= count;
      for (uint l = 0; l < n; ++l) {
        if (!live[l]) continue;
        for (uint k = 0; k < count; ++k) scratch[k] = stack[sp + k][l];
        if (keep == 0) {
          for (ulong s = 0; s < args.slot_count; ++s) slots[l][s] = qv_q_make(QV_Q_UNBOUND, 0);
        }
        for (uint k = 0; k < count; ++k) slots[l][code[pc + 3 + k]] = scratch[k];
      }
      pc += 3 + count;
    } else if (op == QV_OP_PUBLISH) {
      // An unbound output is written as it is; publication checks it.
      uint count = code[pc + 1];
      for (uint l = 0; l < n; ++l) {
        if (!live[l]) continue;
        device ulong* out = outputs + (first + l) * args.output_count * 2;
        for (uint k = 0; k < count; ++k) {
          QvQCell c = slots[l][code[pc + 2 + k]];
          out[k * 2] = c.head;
          out[k * 2 + 1] = c.payload;
        }
      }
      pc += 2 + count;
    } else {
      straight = false;
    }
  }
  QvQCell held[QV_Q_STACK];
  for (uint l = 0; l < n; ++l) {
    if (!live[l]) continue;
    ulong row = first + l;
    if (pc >= args.code_words) {
      word[l] = qv_q_row(QV_Q_PUBLISHED, stage, 0);
      continue;
    }
    for (uint k = 0; k < sp; ++k) held[k] = stack[k][l];
    word[l] = qv_q_run(code, cells, bytes, arena, row, slots[l], outputs + row * args.output_count * 2, args, pc, stage,
                       held, sp);
  }
  for (uint l = 0; l < n; ++l) status[first + l] = word[l];
}
