#include <metal_stdlib>
using namespace metal;

#ifndef QV_THREADGROUP_ARRAY
#define QV_THREADGROUP_ARRAY threadgroup
#endif

// ---------------------------------------------------------------------------
// Value programs over constants: toBoolean of scalar inputs, range(), the
// Boolean row program with its scalar predicates and the Boolean aggregate
// over its kept rows, and a table of binary64 operations. Every answer is
// the host reference's, bit for bit: FLOAT values are compared through
// their bit patterns with integer operations only, and the order of every
// walk (structural equality, list order, reductions) is the reference's.
// Three-valued codes: 0 NULL, 1 false, 2 true, 3 a type error.
// ---------------------------------------------------------------------------

constant uchar QV_VALUE_NULL = 0;
constant uchar QV_VALUE_FALSE = 1;
constant uchar QV_VALUE_TRUE = 2;
constant uchar QV_VALUE_INVALID = 3;

constant uint QV_VALUE_TAG_NULL = 0;
constant uint QV_VALUE_TAG_BOOLEAN = 1;
constant uint QV_VALUE_TAG_INTEGER = 2;
constant uint QV_VALUE_TAG_FLOAT = 3;
constant uint QV_VALUE_TAG_STRING = 4;
constant uint QV_VALUE_TAG_LIST = 5;
constant uint QV_VALUE_TAG_MAP = 6;

constant uint QV_VALUE_MAX_REGISTERS = 512;
constant uint QV_VALUE_MAX_PAIRS = 128;
constant uint QV_VALUE_MAX_DEPTH = 128;
constant uint QV_VALUE_EXPRESSION_REGISTERS = 64;

// Orders of two values.
constant uint QV_ORDER_LESS = 0;
constant uint QV_ORDER_EQUAL = 1;
constant uint QV_ORDER_GREATER = 2;
constant uint QV_ORDER_INCOMPARABLE = 3;
constant uint QV_ORDER_UNORDERED = 4;
constant uint QV_ORDER_CORRUPT = 5;

struct QvValueCell {
  uint tag;
  ulong payload;
  uint auxiliary;
};

inline uchar qv_value_truth(bool b) { return b ? QV_VALUE_TRUE : QV_VALUE_FALSE; }

inline uint qv_value_order_of(int c) { return c < 0 ? QV_ORDER_LESS : (c > 0 ? QV_ORDER_GREATER : QV_ORDER_EQUAL); }

inline bool qv_value_is_nan(ulong bits) { return (bits & 0x7FFFFFFFFFFFFFFFul) > 0x7FF0000000000000ul; }

// FLOAT equality: a NaN equals nothing, the two zeros are equal.
inline bool qv_value_f64_equal(ulong a, ulong b) {
  if (qv_value_is_nan(a) || qv_value_is_nan(b)) {
    return false;
  }
  if ((a & 0x7FFFFFFFFFFFFFFFul) == 0 && (b & 0x7FFFFFFFFFFFFFFFul) == 0) {
    return true;
  }
  return a == b;
}

// A total order of the non-NaN patterns as numbers, the zeros equal.
inline ulong qv_value_ordered_bits(ulong a) {
  if ((a & 0x7FFFFFFFFFFFFFFFul) == 0) {
    a = 0;
  }
  return (a >> 63) != 0 ? ~a : (a | 0x8000000000000000ul);
}

// INTEGER i equals FLOAT f exactly, without rounding either.
inline bool qv_value_i64_f64_equal(long i, ulong f) {
  ulong field = (f >> 52) & 0x7FFul;
  ulong fraction = f & 0x000FFFFFFFFFFFFFul;
  bool negative = (f >> 63) != 0;
  if (field == 0x7FFul) {
    return false;
  }
  if (field == 0) {
    return fraction == 0 && i == 0;
  }
  long e = long(field) - 1023;
  if (e < 0 || e > 63) {
    return false;
  }
  if (e == 63) {
    return negative && fraction == 0 && i == long(0x8000000000000000ul);
  }
  ulong significand = fraction | 0x0010000000000000ul;
  ulong magnitude;
  if (e < 52) {
    ulong low = significand & ((1ul << ulong(52 - e)) - 1ul);
    if (low != 0) {
      return false;
    }
    magnitude = significand >> ulong(52 - e);
  } else {
    magnitude = significand << ulong(e - 52);
  }
  if (negative) {
    return i < 0 && ulong(-(i + 1)) + 1ul == magnitude;
  }
  return i >= 0 && ulong(i) == magnitude;
}

// The exact order of INTEGER i against a non-NaN FLOAT f: -1, 0 or 1.
inline int qv_value_i64_f64_order(long i, ulong f) {
  ulong field = (f >> 52) & 0x7FFul;
  ulong fraction = f & 0x000FFFFFFFFFFFFFul;
  bool zero = (f & 0x7FFFFFFFFFFFFFFFul) == 0;
  bool negative = (f >> 63) != 0 && !zero;
  if (i < 0 && !negative) {
    return -1;
  }
  if (i >= 0 && negative) {
    return 1;
  }
  ulong m = i < 0 ? ulong(-(i + 1)) + 1ul : ulong(i);
  int magnitude_order;
  if (field == 0x7FFul) {
    magnitude_order = -1;
  } else if (zero) {
    magnitude_order = m == 0 ? 0 : 1;
  } else if (field == 0 || long(field) - 1023 < 0) {
    magnitude_order = m == 0 ? -1 : 1;
  } else {
    long e = long(field) - 1023;
    ulong significand = fraction | 0x0010000000000000ul;
    if (e > 63) {
      magnitude_order = -1;
    } else if (e >= 52) {
      ulong v = significand << ulong(e - 52);
      magnitude_order = m < v ? -1 : (m > v ? 1 : 0);
    } else {
      ulong integral = significand >> ulong(52 - e);
      ulong rest = significand & ((1ul << ulong(52 - e)) - 1ul);
      if (m != integral) {
        magnitude_order = m < integral ? -1 : 1;
      } else {
        magnitude_order = rest != 0 ? -1 : 0;
      }
    }
  }
  return negative ? -magnitude_order : magnitude_order;
}

inline bool qv_value_numeric(QvValueCell c) { return c.tag == QV_VALUE_TAG_INTEGER || c.tag == QV_VALUE_TAG_FLOAT; }

// The order of two scalars: numbers exactly across INTEGER and FLOAT,
// BOOLEANs and STRINGs by their payloads; anything else does not order.
inline uint qv_value_scalar_order(QvValueCell a, QvValueCell b) {
  if (qv_value_numeric(a) && qv_value_numeric(b)) {
    if (a.tag == QV_VALUE_TAG_INTEGER && b.tag == QV_VALUE_TAG_INTEGER) {
      long x = long(a.payload), y = long(b.payload);
      return qv_value_order_of(x < y ? -1 : (x > y ? 1 : 0));
    }
    if (a.tag == QV_VALUE_TAG_FLOAT && b.tag == QV_VALUE_TAG_FLOAT) {
      if (qv_value_is_nan(a.payload) || qv_value_is_nan(b.payload)) {
        return QV_ORDER_UNORDERED;
      }
      ulong x = qv_value_ordered_bits(a.payload), y = qv_value_ordered_bits(b.payload);
      return qv_value_order_of(x < y ? -1 : (x > y ? 1 : 0));
    }
    if (a.tag == QV_VALUE_TAG_INTEGER) {
      if (qv_value_is_nan(b.payload)) {
        return QV_ORDER_UNORDERED;
      }
      return qv_value_order_of(qv_value_i64_f64_order(long(a.payload), b.payload));
    }
    if (qv_value_is_nan(a.payload)) {
      return QV_ORDER_UNORDERED;
    }
    return qv_value_order_of(-qv_value_i64_f64_order(long(b.payload), a.payload));
  }
  if ((a.tag == QV_VALUE_TAG_BOOLEAN && b.tag == QV_VALUE_TAG_BOOLEAN) ||
      (a.tag == QV_VALUE_TAG_STRING && b.tag == QV_VALUE_TAG_STRING)) {
    return qv_value_order_of(a.payload < b.payload ? -1 : (a.payload > b.payload ? 1 : 0));
  }
  return QV_ORDER_INCOMPARABLE;
}

// Equality of two scalars; values of different kinds are simply unequal.
inline bool qv_value_scalar_equal(QvValueCell a, QvValueCell b) {
  if (a.tag == QV_VALUE_TAG_INTEGER && b.tag == QV_VALUE_TAG_FLOAT) {
    return qv_value_i64_f64_equal(long(a.payload), b.payload);
  }
  if (a.tag == QV_VALUE_TAG_FLOAT && b.tag == QV_VALUE_TAG_INTEGER) {
    return qv_value_i64_f64_equal(long(b.payload), a.payload);
  }
  if (a.tag != b.tag) {
    return false;
  }
  if (a.tag == QV_VALUE_TAG_FLOAT) {
    return qv_value_f64_equal(a.payload, b.payload);
  }
  return a.payload == b.payload && a.auxiliary == b.auxiliary;
}

inline uchar qv_value_order_truth(uint order, uint operation) {
  switch (operation) {
    case 2: return qv_value_truth(order == QV_ORDER_LESS);
    case 3: return qv_value_truth(order != QV_ORDER_GREATER);
    case 4: return qv_value_truth(order == QV_ORDER_GREATER);
    default: return qv_value_truth(order != QV_ORDER_LESS);
  }
}

inline uchar qv_value_scalar_compare(QvValueCell a, QvValueCell b, uint operation) {
  if (a.tag == QV_VALUE_TAG_NULL || b.tag == QV_VALUE_TAG_NULL) {
    return QV_VALUE_NULL;
  }
  if (operation == 0 || operation == 1) {
    return qv_value_truth(qv_value_scalar_equal(a, b) == (operation == 0));
  }
  uint order = qv_value_scalar_order(a, b);
  if (order == QV_ORDER_INCOMPARABLE) {
    return QV_VALUE_NULL;
  }
  if (order == QV_ORDER_UNORDERED) {
    return QV_VALUE_FALSE;
  }
  return qv_value_order_truth(order, operation);
}

// ---------------------------------------------------------------------------
// toBoolean: NULL and Booleans pass, the texts true and false in any ASCII
// letter case become Booleans, any other text NULL, any other input a type
// error. Nothing is trimmed.
// ---------------------------------------------------------------------------

struct QvToBooleanArgs {
  ulong row_count;
};

inline uchar qv_value_ascii_lower(uchar c) { return (c >= 65 && c <= 90) ? uchar(c + 32) : c; }

kernel void qv_to_boolean(device const uchar* tags [[buffer(0)]],
                          device const uint* offsets [[buffer(1)]],
                          device const uchar* bytes [[buffer(2)]],
                          device uchar* out [[buffer(3)]],
                          constant QvToBooleanArgs& args [[buffer(4)]],
                          uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.row_count) {
    return;
  }
  uchar tag = tags[row];
  if (tag <= 2) {
    out[row] = tag;
    return;
  }
  if (tag != 3) {
    out[row] = QV_VALUE_INVALID;
    return;
  }
  uint start = offsets[row];
  uint end = offsets[row + 1];
  uchar result = QV_VALUE_NULL;
  if (end >= start && end - start == 4) {
    if (qv_value_ascii_lower(bytes[start]) == 't' && qv_value_ascii_lower(bytes[start + 1]) == 'r' &&
        qv_value_ascii_lower(bytes[start + 2]) == 'u' && qv_value_ascii_lower(bytes[start + 3]) == 'e') {
      result = QV_VALUE_TRUE;
    }
  } else if (end >= start && end - start == 5) {
    if (qv_value_ascii_lower(bytes[start]) == 'f' && qv_value_ascii_lower(bytes[start + 1]) == 'a' &&
        qv_value_ascii_lower(bytes[start + 2]) == 'l' && qv_value_ascii_lower(bytes[start + 3]) == 's' &&
        qv_value_ascii_lower(bytes[start + 4]) == 'e') {
      result = QV_VALUE_FALSE;
    }
  }
  out[row] = result;
}

// ---------------------------------------------------------------------------
// range(start, end, step): word 0 the header (the count, or -1 a zero step,
// -2 past the bound, -3 an argument that is not an INTEGER), then one
// element per thread, computed modulo 2^64 (the admitted count keeps every
// element inside the signed range).
// ---------------------------------------------------------------------------

struct QvRangeProgramArgs {
  ulong max_values;
  ulong dispatch_base;
  ulong dispatch_count;
};

kernel void qv_range_program(device const long* input [[buffer(0)]],
                             device long* output [[buffer(1)]],
                             constant QvRangeProgramArgs& args [[buffer(2)]],
                             uint gid [[thread_position_in_grid]]) {
  ulong t = gid;
  if (t >= args.dispatch_count || args.dispatch_base > args.max_values || t > args.max_values - args.dispatch_base) {
    return;
  }
  ulong slot = args.dispatch_base + t;
  long start = input[0], end = input[1], step = input[2];
  if (input[3] != 1 || input[4] != 1 || input[5] != 1) {
    if (slot == 0) {
      output[0] = -3;
    }
    return;
  }
  if (step == 0) {
    if (slot == 0) {
      output[0] = -1;
    }
    return;
  }
  if ((step > 0 && start > end) || (step < 0 && start < end)) {
    if (slot == 0) {
      output[0] = 0;
    }
    return;
  }
  ulong distance = step > 0 ? ulong(end) - ulong(start) : ulong(start) - ulong(end);
  ulong magnitude = step > 0 ? ulong(step) : 0ul - ulong(step);
  ulong quotient = distance / magnitude;
  if (quotient >= args.max_values) {
    if (slot == 0) {
      output[0] = -2;
    }
    return;
  }
  ulong count = quotient + 1;
  if (slot == 0) {
    output[0] = long(count);
  } else if (slot - 1 < count) {
    output[slot] = long(ulong(start) + (slot - 1) * ulong(step));
  }
}

// ---------------------------------------------------------------------------
// The Boolean row program. The code buffer holds, in order: instructions
// (opcode, left, right); cells (tag, payload low, payload high, auxiliary);
// map entries (key, value); list entries; predicates (kind, left, right,
// operation | key << 8); reductions (kind, first, count); reduction
// registers; expression descriptors (first, count, output); expression
// instructions (opcode, left, right).
// ---------------------------------------------------------------------------

struct QvBooleanProgramArgs {
  ulong row_count;
  uint input_count;
  uint list_input_count;
  uint list_input_width;
  uint input_stride;
  uint instruction_count;
  uint output_count;
  uint filter_count;
  uint scalar_cell_count;
  uint map_entry_count;
  uint scalar_list_entry_count;
  uint scalar_predicate_count;
  uint scalar_expression_count;
  uint scalar_expression_instruction_count;
  uint reduction_count;
  uint reduction_register_count;
};

struct QvBooleanCode {
  device const uint* words;
  ulong cells;
  ulong maps;
  ulong lists;
  ulong predicates;
  ulong reductions;
  ulong reduction_registers;
  ulong expressions;
  ulong expression_instructions;
  uint cell_count;
  uint map_count;
  uint list_count;
};

inline QvBooleanCode qv_boolean_code(device const uint* words, constant QvBooleanProgramArgs& a) {
  QvBooleanCode c;
  c.words = words;
  c.cells = 3ul * a.instruction_count;
  c.maps = c.cells + 4ul * a.scalar_cell_count;
  c.lists = c.maps + 2ul * a.map_entry_count;
  c.predicates = c.lists + a.scalar_list_entry_count;
  c.reductions = c.predicates + 4ul * a.scalar_predicate_count;
  c.reduction_registers = c.reductions + 3ul * a.reduction_count;
  c.expressions = c.reduction_registers + a.reduction_register_count;
  c.expression_instructions = c.expressions + 3ul * a.scalar_expression_count;
  c.cell_count = a.scalar_cell_count;
  c.map_count = a.map_entry_count;
  c.list_count = a.scalar_list_entry_count;
  return c;
}

inline QvValueCell qv_boolean_cell(QvBooleanCode code, uint c) {
  ulong at = code.cells + 4ul * c;
  QvValueCell v;
  v.tag = code.words[at];
  v.payload = ulong(code.words[at + 1]) | (ulong(code.words[at + 2]) << 32);
  v.auxiliary = code.words[at + 3];
  return v;
}

inline uint qv_boolean_list_entry(QvBooleanCode code, ulong k) { return code.words[code.lists + k]; }
inline uint qv_boolean_map_key(QvBooleanCode code, ulong k) { return code.words[code.maps + 2ul * k]; }
inline uint qv_boolean_map_value(QvBooleanCode code, ulong k) { return code.words[code.maps + 2ul * k + 1ul]; }

// Three-valued structural equality over a bounded stack of cell pairs,
// popped last first as the reference pops them.
inline uchar qv_boolean_structural_equal(QvBooleanCode code, uint left, uint right) {
  uint stack_left[QV_VALUE_MAX_PAIRS];
  uint stack_right[QV_VALUE_MAX_PAIRS];
  uint depth = 0;
  stack_left[depth] = left;
  stack_right[depth] = right;
  depth += 1;
  bool unknown = false;
  while (depth > 0) {
    depth -= 1;
    uint l = stack_left[depth];
    uint r = stack_right[depth];
    if (l >= code.cell_count || r >= code.cell_count) {
      return QV_VALUE_INVALID;
    }
    QvValueCell a = qv_boolean_cell(code, l);
    QvValueCell b = qv_boolean_cell(code, r);
    if (a.tag == QV_VALUE_TAG_NULL || b.tag == QV_VALUE_TAG_NULL) {
      unknown = true;
      continue;
    }
    bool compound = a.tag == QV_VALUE_TAG_LIST || a.tag == QV_VALUE_TAG_MAP;
    if (!compound) {
      if (b.tag == QV_VALUE_TAG_LIST || b.tag == QV_VALUE_TAG_MAP || !qv_value_scalar_equal(a, b)) {
        return QV_VALUE_FALSE;
      }
      continue;
    }
    if (b.tag != a.tag || b.auxiliary != a.auxiliary) {
      return QV_VALUE_FALSE;
    }
    bool list = a.tag == QV_VALUE_TAG_LIST;
    ulong pool = list ? ulong(code.list_count) : ulong(code.map_count);
    if (a.payload > pool || ulong(a.auxiliary) > pool - a.payload || b.payload > pool ||
        ulong(b.auxiliary) > pool - b.payload || ulong(depth) + ulong(a.auxiliary) > ulong(QV_VALUE_MAX_PAIRS)) {
      return QV_VALUE_INVALID;
    }
    for (uint k = 0; k < a.auxiliary; ++k) {
      if (list) {
        stack_left[depth] = qv_boolean_list_entry(code, a.payload + k);
        stack_right[depth] = qv_boolean_list_entry(code, b.payload + k);
        depth += 1;
        continue;
      }
      uint key = qv_boolean_map_key(code, a.payload + k);
      bool found = false;
      uint match = 0;
      for (uint j = 0; j < b.auxiliary && !found; ++j) {
        if (qv_boolean_map_key(code, b.payload + j) == key) {
          found = true;
          match = qv_boolean_map_value(code, b.payload + j);
        }
      }
      if (!found) {
        return QV_VALUE_FALSE;
      }
      stack_left[depth] = qv_boolean_map_value(code, a.payload + k);
      stack_right[depth] = match;
      depth += 1;
    }
  }
  return unknown ? QV_VALUE_NULL : QV_VALUE_TRUE;
}

// Lexicographic order of two cells, lists walked level by level; the
// first element pair that is not equal decides, then the lengths.
inline uint qv_boolean_order(QvBooleanCode code, uint left, uint right) {
  ulong start_a[QV_VALUE_MAX_DEPTH];
  ulong start_b[QV_VALUE_MAX_DEPTH];
  uint length_a[QV_VALUE_MAX_DEPTH];
  uint length_b[QV_VALUE_MAX_DEPTH];
  uint position[QV_VALUE_MAX_DEPTH];
  int top = -1;
  uint l = left, r = right;
  uint depth = 0;
  while (true) {
    if (depth >= QV_VALUE_MAX_DEPTH || l >= code.cell_count || r >= code.cell_count) {
      return QV_ORDER_CORRUPT;
    }
    QvValueCell a = qv_boolean_cell(code, l);
    QvValueCell b = qv_boolean_cell(code, r);
    if (a.tag == QV_VALUE_TAG_NULL || b.tag == QV_VALUE_TAG_NULL) {
      return QV_ORDER_INCOMPARABLE;
    }
    if (a.tag == QV_VALUE_TAG_LIST && b.tag == QV_VALUE_TAG_LIST) {
      ulong pool = code.list_count;
      if (a.payload > pool || ulong(a.auxiliary) > pool - a.payload || b.payload > pool ||
          ulong(b.auxiliary) > pool - b.payload) {
        return QV_ORDER_CORRUPT;
      }
      top += 1;
      start_a[top] = a.payload;
      start_b[top] = b.payload;
      length_a[top] = a.auxiliary;
      length_b[top] = b.auxiliary;
      position[top] = 0;
    } else {
      uint order = qv_value_scalar_order(a, b);
      if (order != QV_ORDER_EQUAL) {
        return order;
      }
      if (top < 0) {
        return QV_ORDER_EQUAL;
      }
      position[top] += 1;
    }
    while (true) {
      uint shorter = min(length_a[top], length_b[top]);
      if (position[top] < shorter) {
        l = qv_boolean_list_entry(code, start_a[top] + position[top]);
        r = qv_boolean_list_entry(code, start_b[top] + position[top]);
        depth = uint(top) + 1;
        break;
      }
      if (length_a[top] != length_b[top]) {
        return length_a[top] < length_b[top] ? QV_ORDER_LESS : QV_ORDER_GREATER;
      }
      top -= 1;
      if (top < 0) {
        return QV_ORDER_EQUAL;
      }
      position[top] += 1;
    }
  }
}

inline uchar qv_boolean_compare_cells(QvBooleanCode code, uint left, uint right, uint operation) {
  if (operation == 0 || operation == 1) {
    uchar eq = qv_boolean_structural_equal(code, left, right);
    if (operation == 0 || eq == QV_VALUE_NULL || eq == QV_VALUE_INVALID) {
      return eq;
    }
    return eq == QV_VALUE_TRUE ? QV_VALUE_FALSE : QV_VALUE_TRUE;
  }
  uint order = qv_boolean_order(code, left, right);
  if (order == QV_ORDER_CORRUPT) {
    return QV_VALUE_INVALID;
  }
  if (order == QV_ORDER_INCOMPARABLE) {
    return QV_VALUE_NULL;
  }
  if (order == QV_ORDER_UNORDERED) {
    return QV_VALUE_FALSE;
  }
  return qv_value_order_truth(order, operation);
}

inline QvValueCell qv_value_integer_cell(long v) {
  QvValueCell c;
  c.tag = QV_VALUE_TAG_INTEGER;
  c.payload = ulong(v);
  c.auxiliary = 0;
  return c;
}

inline QvValueCell qv_value_float_cell(ulong bits) {
  QvValueCell c;
  c.tag = QV_VALUE_TAG_FLOAT;
  c.payload = bits;
  c.auxiliary = 0;
  return c;
}

inline QvValueCell qv_value_null_cell() {
  QvValueCell c;
  c.tag = QV_VALUE_TAG_NULL;
  c.payload = 0;
  c.auxiliary = 0;
  return c;
}

// a op b over signed 64-bit integers (1 add, 2 subtract, 3 multiply,
// 4 modulo); false when the operator has no value.
inline bool qv_value_integer_binary(uint op, long a, long b, thread long& out) {
  ulong ua = ulong(a), ub = ulong(b);
  if (op == 1) {
    ulong s = ua + ub;
    if (((ua ^ s) & (ub ^ s)) >> 63 != 0) {
      return false;
    }
    out = long(s);
    return true;
  }
  if (op == 2) {
    ulong d = ua - ub;
    if (((ua ^ ub) & (ua ^ d)) >> 63 != 0) {
      return false;
    }
    out = long(d);
    return true;
  }
  if (op == 3) {
    bool negative = (a < 0) != (b < 0);
    ulong ma = a < 0 ? 0ul - ua : ua;
    ulong mb = b < 0 ? 0ul - ub : ub;
    ulong limit = negative ? 0x8000000000000000ul : 0x7FFFFFFFFFFFFFFFul;
    if (mb != 0 && ma > limit / mb) {
      return false;
    }
    ulong p = ma * mb;
    out = long(negative ? 0ul - p : p);
    return true;
  }
  if (b == 0) {
    return false;
  }
  if (b == -1) {
    out = 0;
    return true;
  }
  out = a % b;
  return true;
}

// A scalar expression's value; false for an expression the reference
// leaves to the host (a type error, an overflow, a malformed step).
inline bool qv_boolean_expression(QvBooleanCode code, constant QvBooleanProgramArgs& args, uint index,
                                  thread QvValueCell& result) {
  if (index >= args.scalar_expression_count) {
    return false;
  }
  ulong descriptor = code.expressions + 3ul * index;
  ulong first = code.words[descriptor];
  uint count = code.words[descriptor + 1];
  uint output = code.words[descriptor + 2];
  if (count == 0 || count > QV_VALUE_EXPRESSION_REGISTERS || output >= count ||
      first > ulong(args.scalar_expression_instruction_count) ||
      ulong(count) > ulong(args.scalar_expression_instruction_count) - first) {
    return false;
  }
  QvValueCell regs[QV_VALUE_EXPRESSION_REGISTERS];
  for (uint j = 0; j < count; ++j) {
    ulong at = code.expression_instructions + 3ul * (first + j);
    uint op = code.words[at];
    uint left = code.words[at + 1];
    uint right = code.words[at + 2];
    if (op == 0) {
      if (left >= code.cell_count) {
        return false;
      }
      regs[j] = qv_boolean_cell(code, left);
      continue;
    }
    bool unary = op == 5;
    if (left >= j || (!unary && right >= j)) {
      return false;
    }
    QvValueCell a = regs[left];
    QvValueCell b = unary ? qv_value_null_cell() : regs[right];
    if (op >= 1 && op <= 4) {
      if (a.tag == QV_VALUE_TAG_NULL || b.tag == QV_VALUE_TAG_NULL) {
        regs[j] = qv_value_null_cell();
        continue;
      }
      if (a.tag != QV_VALUE_TAG_INTEGER || b.tag != QV_VALUE_TAG_INTEGER) {
        return false;
      }
      long z = 0;
      if (!qv_value_integer_binary(op, long(a.payload), long(b.payload), z)) {
        return false;
      }
      regs[j] = qv_value_integer_cell(z);
      continue;
    }
    if (op == 5) {
      if (a.tag == QV_VALUE_TAG_NULL) {
        regs[j] = qv_value_null_cell();
        continue;
      }
      if (a.tag != QV_VALUE_TAG_INTEGER || a.payload == 0x8000000000000000ul) {
        return false;
      }
      long v = long(a.payload);
      regs[j] = qv_value_integer_cell(v < 0 ? -v : v);
      continue;
    }
    if (op == 6) {
      if (a.tag == QV_VALUE_TAG_NULL || b.tag == QV_VALUE_TAG_NULL) {
        regs[j] = qv_value_null_cell();
        continue;
      }
      if (!qv_value_numeric(a) || !qv_value_numeric(b)) {
        return false;
      }
      bool float_zero_b = b.tag == QV_VALUE_TAG_FLOAT && (b.payload & 0x7FFFFFFFFFFFFFFFul) == 0;
      bool zero_divisor = (b.tag == QV_VALUE_TAG_INTEGER && b.payload == 0 && a.tag == QV_VALUE_TAG_FLOAT) ||
                          float_zero_b;
      if (!zero_divisor) {
        return false;
      }
      bool zero_dividend = a.tag == QV_VALUE_TAG_INTEGER ? a.payload == 0 : (a.payload & 0x7FFFFFFFFFFFFFFFul) == 0;
      if (zero_dividend || (a.tag == QV_VALUE_TAG_FLOAT && qv_value_is_nan(a.payload))) {
        regs[j] = qv_value_float_cell(0x7FF8000000000000ul);
        continue;
      }
      bool a_negative = a.tag == QV_VALUE_TAG_INTEGER ? long(a.payload) < 0 : (a.payload >> 63) != 0;
      bool b_negative = b.tag == QV_VALUE_TAG_INTEGER ? false : (b.payload >> 63) != 0;
      regs[j] = qv_value_float_cell(a_negative != b_negative ? 0xFFF0000000000000ul : 0x7FF0000000000000ul);
      continue;
    }
    return false;
  }
  result = regs[output];
  return true;
}

// The value of a register opcode that reads only registers.
inline uchar qv_boolean_register_value(uint opcode, uint left, uchar a, uchar b) {
  switch (opcode) {
    case 0: return left <= 2 ? uchar(left) : QV_VALUE_INVALID;
    case 1:
      if (a == QV_VALUE_INVALID || b == QV_VALUE_INVALID) return QV_VALUE_INVALID;
      if (a == QV_VALUE_FALSE || b == QV_VALUE_FALSE) return QV_VALUE_FALSE;
      return a == QV_VALUE_TRUE && b == QV_VALUE_TRUE ? QV_VALUE_TRUE : QV_VALUE_NULL;
    case 2:
      if (a == QV_VALUE_INVALID || b == QV_VALUE_INVALID) return QV_VALUE_INVALID;
      if (a == QV_VALUE_TRUE || b == QV_VALUE_TRUE) return QV_VALUE_TRUE;
      return a == QV_VALUE_FALSE && b == QV_VALUE_FALSE ? QV_VALUE_FALSE : QV_VALUE_NULL;
    case 3:
      if (a == QV_VALUE_INVALID || b == QV_VALUE_INVALID) return QV_VALUE_INVALID;
      if (a == QV_VALUE_NULL || b == QV_VALUE_NULL) return QV_VALUE_NULL;
      return qv_value_truth(a != b);
    case 4:
      if (a == QV_VALUE_INVALID || a == QV_VALUE_NULL) return a;
      return a == QV_VALUE_TRUE ? QV_VALUE_FALSE : QV_VALUE_TRUE;
    case 5:
    case 6:
      if (a == QV_VALUE_INVALID || b == QV_VALUE_INVALID) return QV_VALUE_INVALID;
      if (a == QV_VALUE_NULL || b == QV_VALUE_NULL) return QV_VALUE_NULL;
      return qv_value_truth((a == b) == (opcode == 5));
    case 7:
    case 8:
      if (a == QV_VALUE_INVALID) return QV_VALUE_INVALID;
      return qv_value_truth((a == QV_VALUE_NULL) == (opcode == 7));
    case 11:
    case 12:
    case 13:
    case 14:
      if (a == QV_VALUE_INVALID || b == QV_VALUE_INVALID) return QV_VALUE_INVALID;
      if (a == QV_VALUE_NULL || b == QV_VALUE_NULL) return QV_VALUE_NULL;
      if (opcode == 11) return qv_value_truth(a < b);
      if (opcode == 12) return qv_value_truth(a <= b);
      if (opcode == 13) return qv_value_truth(a > b);
      return qv_value_truth(a >= b);
    default: return QV_VALUE_INVALID;
  }
}

// 0 malformed, 1 absent, 2 present with `value`: the first entry of the map
// cell with the key.
inline uint qv_boolean_map_lookup(QvBooleanCode code, QvValueCell map, uint key, thread uint& value) {
  if (map.payload > ulong(code.map_count) || ulong(map.auxiliary) > ulong(code.map_count) - map.payload) {
    return 0;
  }
  for (uint k = 0; k < map.auxiliary; ++k) {
    if (qv_boolean_map_key(code, map.payload + k) == key) {
      value = qv_boolean_map_value(code, map.payload + k);
      return 2;
    }
  }
  return 1;
}

inline uchar qv_boolean_predicate(QvBooleanCode code, constant QvBooleanProgramArgs& args, uint index,
                                  thread const uchar* regs, uint target) {
  ulong at = code.predicates + 4ul * index;
  uint kind = code.words[at];
  uint left = code.words[at + 1];
  uint right = code.words[at + 2];
  uint operation = code.words[at + 3] & 0xFFu;
  uint key = code.words[at + 3] >> 8;
  bool has_left = left < code.cell_count;
  QvValueCell l = has_left ? qv_boolean_cell(code, left) : qv_value_null_cell();
  switch (kind) {
    case 0:
      if (!has_left) return QV_VALUE_INVALID;
      if (l.tag == QV_VALUE_TAG_BOOLEAN) return qv_value_truth(l.payload != 0);
      return l.tag == QV_VALUE_TAG_NULL ? QV_VALUE_NULL : QV_VALUE_INVALID;
    case 1: return qv_boolean_compare_cells(code, left, right, operation);
    case 2: {
      if (!has_left || right >= code.cell_count) return QV_VALUE_INVALID;
      if (l.tag == QV_VALUE_TAG_NULL) return QV_VALUE_NULL;
      if (l.tag != QV_VALUE_TAG_STRING && l.tag != QV_VALUE_TAG_LIST && l.tag != QV_VALUE_TAG_MAP) {
        return QV_VALUE_INVALID;
      }
      return qv_value_scalar_compare(qv_value_integer_cell(long(l.auxiliary)), qv_boolean_cell(code, right),
                                     operation);
    }
    case 3: {
      if (!has_left) return QV_VALUE_INVALID;
      if (l.tag == QV_VALUE_TAG_NULL) return QV_VALUE_NULL;
      if (l.tag != QV_VALUE_TAG_MAP) return QV_VALUE_INVALID;
      uint value = 0;
      uint found = qv_boolean_map_lookup(code, l, key, value);
      if (found == 0) return QV_VALUE_INVALID;
      if (found == 1) return QV_VALUE_NULL;
      return qv_boolean_compare_cells(code, value, right, operation);
    }
    case 4:
      if (!has_left) return QV_VALUE_INVALID;
      return qv_value_truth(l.tag == QV_VALUE_TAG_NULL);
    case 5: {
      QvValueCell a, b;
      if (!qv_boolean_expression(code, args, left, a) || !qv_boolean_expression(code, args, right, b)) {
        return QV_VALUE_INVALID;
      }
      return qv_value_scalar_compare(a, b, operation);
    }
    case 6: {
      if (left >= args.reduction_count) return QV_VALUE_INVALID;
      ulong descriptor = code.reductions + 3ul * left;
      if (code.words[descriptor] != 4) return QV_VALUE_INVALID;
      if (right >= code.cell_count) return QV_VALUE_INVALID;
      QvValueCell r = qv_boolean_cell(code, right);
      if (r.tag == QV_VALUE_TAG_NULL) return QV_VALUE_NULL;
      if (r.tag != QV_VALUE_TAG_INTEGER) return QV_VALUE_INVALID;
      ulong first = code.words[descriptor + 1];
      uint count = code.words[descriptor + 2];
      if (first > ulong(args.reduction_register_count) || ulong(count) > ulong(args.reduction_register_count) - first) {
        return QV_VALUE_INVALID;
      }
      long trues = 0;
      for (uint k = 0; k < count; ++k) {
        uint reg = code.words[code.reduction_registers + first + k];
        if (reg >= target || regs[reg] == QV_VALUE_INVALID) return QV_VALUE_INVALID;
        if (regs[reg] == QV_VALUE_TRUE) trues += 1;
      }
      return qv_value_scalar_compare(qv_value_integer_cell(trues), r, operation);
    }
    case 7: {
      if (!has_left) return QV_VALUE_INVALID;
      if (l.tag == QV_VALUE_TAG_NULL) return QV_VALUE_TRUE;
      if (l.tag != QV_VALUE_TAG_MAP) return QV_VALUE_INVALID;
      uint value = 0;
      uint found = qv_boolean_map_lookup(code, l, key, value);
      if (found == 0) return QV_VALUE_INVALID;
      if (found == 1) return QV_VALUE_TRUE;
      if (value >= code.cell_count) return QV_VALUE_INVALID;
      return qv_value_truth(qv_boolean_cell(code, value).tag == QV_VALUE_TAG_NULL);
    }
    default: return QV_VALUE_INVALID;
  }
}

inline uchar qv_boolean_reduce(QvBooleanCode code, constant QvBooleanProgramArgs& args, uint index,
                               thread const uchar* regs, uint register_count) {
  ulong descriptor = code.reductions + 3ul * index;
  uint kind = code.words[descriptor];
  ulong first = code.words[descriptor + 1];
  uint count = code.words[descriptor + 2];
  if (first > ulong(args.reduction_register_count) || ulong(count) > ulong(args.reduction_register_count) - first) {
    return QV_VALUE_INVALID;
  }
  uint trues = 0, falses = 0, nulls = 0;
  for (uint k = 0; k < count; ++k) {
    uint reg = code.words[code.reduction_registers + first + k];
    uchar v = reg < register_count ? regs[reg] : QV_VALUE_INVALID;
    if (v == QV_VALUE_INVALID) return QV_VALUE_INVALID;
    trues += v == QV_VALUE_TRUE ? 1u : 0u;
    falses += v == QV_VALUE_FALSE ? 1u : 0u;
    nulls += v == QV_VALUE_NULL ? 1u : 0u;
  }
  switch (kind) {
    case 0: return falses != 0 ? QV_VALUE_FALSE : (nulls != 0 ? QV_VALUE_NULL : QV_VALUE_TRUE);
    case 1: return trues != 0 ? QV_VALUE_TRUE : (nulls != 0 ? QV_VALUE_NULL : QV_VALUE_FALSE);
    case 2: return trues != 0 ? QV_VALUE_FALSE : (nulls != 0 ? QV_VALUE_NULL : QV_VALUE_TRUE);
    case 3:
      if (trues == 1 && nulls == 0) return QV_VALUE_TRUE;
      return trues <= 1 && nulls > 0 ? QV_VALUE_NULL : QV_VALUE_FALSE;
    default: return QV_VALUE_INVALID;
  }
}

// Membership of a code in a row's list input: NULL against anything is
// unknown, an empty list never holds it.
inline uchar qv_boolean_membership(device const uint* row, constant QvBooleanProgramArgs& args, uint list,
                                   uchar needle) {
  ulong block = ulong(args.input_count) + ulong(list) * (ulong(args.list_input_width) + 1ul);
  uint count = row[block];
  if (count > args.list_input_width) return QV_VALUE_INVALID;
  if (count == 0) return QV_VALUE_FALSE;
  if (needle == QV_VALUE_INVALID) return QV_VALUE_INVALID;
  bool unknown = false;
  for (uint k = 0; k < count; ++k) {
    uint v = row[block + 1 + k];
    if (v > 2) return QV_VALUE_INVALID;
    if (needle == QV_VALUE_NULL || v == QV_VALUE_NULL) {
      unknown = true;
      continue;
    }
    if (uchar(v) == needle) return QV_VALUE_TRUE;
  }
  return unknown ? QV_VALUE_NULL : QV_VALUE_FALSE;
}

kernel void qv_boolean_program(device const uint* inputs [[buffer(0)]],
                               device const uint* words [[buffer(1)]],
                               device const uint* selected [[buffer(2)]],
                               device uchar* out [[buffer(3)]],
                               constant QvBooleanProgramArgs& args [[buffer(4)]],
                               uint gid [[thread_position_in_grid]]) {
  ulong row = gid;
  if (row >= args.row_count) {
    return;
  }
  device uchar* result = out + row * (ulong(args.output_count) + 1ul);
  uint register_count = args.input_count + args.instruction_count;
  if (register_count == 0 || register_count > QV_VALUE_MAX_REGISTERS || args.input_count > QV_VALUE_MAX_REGISTERS) {
    result[0] = 0;
    return;
  }
  QvBooleanCode code = qv_boolean_code(words, args);
  device const uint* input = inputs + row * ulong(args.input_stride);
  uchar regs[QV_VALUE_MAX_REGISTERS];
  for (uint i = 0; i < register_count; ++i) {
    regs[i] = QV_VALUE_NULL;
  }
  for (uint i = 0; i < args.input_count; ++i) {
    uint v = input[i];
    if (v > 2) {
      result[0] = 0;
      return;
    }
    regs[i] = uchar(v);
  }
  for (uint k = 0; k < args.instruction_count; ++k) {
    uint target = args.input_count + k;
    ulong at = 3ul * k;
    uint opcode = words[at];
    uint left = words[at + 1];
    uint right = words[at + 2];
    uchar a = left < target ? regs[left] : QV_VALUE_INVALID;
    uchar value;
    if (opcode == 9) {
      value = left < args.scalar_predicate_count ? qv_boolean_predicate(code, args, left, regs, target)
                                                 : QV_VALUE_INVALID;
    } else if (opcode == 10) {
      value = left < args.reduction_count ? qv_boolean_reduce(code, args, left, regs, register_count)
                                          : QV_VALUE_INVALID;
    } else if (opcode == 15) {
      value = right < args.list_input_count ? qv_boolean_membership(input, args, right, a) : QV_VALUE_INVALID;
    } else {
      value = qv_boolean_register_value(opcode, left, a, right < target ? regs[right] : QV_VALUE_INVALID);
    }
    regs[target] = value;
  }
  bool keep = true;
  for (uint f = 0; f < args.filter_count; ++f) {
    uint reg = selected[args.output_count + f];
    keep = keep && reg < register_count && regs[reg] == QV_VALUE_TRUE;
  }
  result[0] = keep ? 1 : 0;
  for (uint o = 0; o < args.output_count; ++o) {
    uint reg = selected[o];
    result[1 + o] = reg < register_count ? regs[reg] : QV_VALUE_NULL;
  }
}

// ---------------------------------------------------------------------------
// The Boolean aggregate: one lane per reduction scans the kept rows of a
// Boolean program's output (collect drops NULLs, so a reduction is never
// NULL), then lane 0 runs the final register program over them.
// ---------------------------------------------------------------------------

struct QvBooleanAggregateArgs {
  ulong row_count;
  uint row_output_count;
  uint reduction_count;
  uint instruction_count;
  uint output_count;
};

// One lane's reduction over the kept rows.
inline uchar qv_boolean_aggregate_reduction(device const uchar* rows, device const uint* words,
                                            constant QvBooleanAggregateArgs& args, uint lane) {
  uint kind = words[2 * lane];
  uint source = words[2 * lane + 1];
  if (source >= args.row_output_count) {
    return QV_VALUE_INVALID;
  }
  ulong width = ulong(args.row_output_count) + 1ul;
  bool falses = false, invalid = false;
  ulong trues = 0;
  for (ulong row = 0; row < args.row_count; ++row) {
    device const uchar* r = rows + row * width;
    if (r[0] == 0) {
      continue;
    }
    uchar v = r[1 + source];
    if (v == QV_VALUE_FALSE) falses = true;
    if (v == QV_VALUE_TRUE) trues += 1;
    if (v > QV_VALUE_TRUE) invalid = true;
  }
  if (invalid) {
    return QV_VALUE_INVALID;
  }
  if (kind == 0) return qv_value_truth(!falses);
  if (kind == 1) return qv_value_truth(trues > 0);
  if (kind == 2) return qv_value_truth(trues == 0);
  return qv_value_truth(trues == 1);
}

// Lane 0's final program over the reductions, into the output codes.
inline void qv_boolean_aggregate_final(device const uint* words, device uchar* out,
                                       constant QvBooleanAggregateArgs& args,
                                       threadgroup const uchar* reductions) {
  uint register_count = args.reduction_count + args.instruction_count;
  bool valid = register_count != 0 && register_count <= QV_VALUE_MAX_REGISTERS && args.reduction_count <= 256;
  uchar regs[QV_VALUE_MAX_REGISTERS];
  if (valid) {
    for (uint i = 0; i < args.reduction_count; ++i) {
      regs[i] = reductions[i];
    }
    ulong code = 2ul * args.reduction_count;
    for (uint k = 0; k < args.instruction_count; ++k) {
      uint target = args.reduction_count + k;
      uint opcode = words[code + 3ul * k];
      uint left = words[code + 3ul * k + 1];
      uint right = words[code + 3ul * k + 2];
      regs[target] = qv_boolean_register_value(opcode, left, left < target ? regs[left] : QV_VALUE_INVALID,
                                               right < target ? regs[right] : QV_VALUE_INVALID);
    }
  }
  ulong outputs = 2ul * args.reduction_count + 3ul * args.instruction_count;
  for (uint o = 0; o < args.output_count; ++o) {
    uint reg = words[outputs + o];
    out[o] = valid && reg < register_count ? regs[reg] : QV_VALUE_INVALID;
  }
}

kernel void qv_boolean_global_aggregate(device const uchar* rows [[buffer(0)]],
                                        device const uint* words [[buffer(1)]],
                                        device uchar* out [[buffer(2)]],
                                        constant QvBooleanAggregateArgs& args [[buffer(3)]],
                                        uint lane [[thread_index_in_threadgroup]]) {
  QV_THREADGROUP_ARRAY uchar aggregate_values[256];
  if (lane < args.reduction_count && lane < 256) {
    aggregate_values[lane] = qv_boolean_aggregate_reduction(rows, words, args, lane);
  }
  threadgroup_barrier(mem_flags::mem_threadgroup);
  if (lane == 0) {
    qv_boolean_aggregate_final(words, out, args, aggregate_values);
  }
}

// 10^0 to 10^22, each exact in binary64 (5^22 is below 2^53).
constant ulong QV_G64_POWERS_OF_TEN[23] = {
    0x3ff0000000000000ul, 0x4024000000000000ul, 0x4059000000000000ul, 0x408f400000000000ul,
    0x40c3880000000000ul, 0x40f86a0000000000ul, 0x412e848000000000ul, 0x416312d000000000ul,
    0x4197d78400000000ul, 0x41cdcd6500000000ul, 0x4202a05f20000000ul, 0x42374876e8000000ul,
    0x426d1a94a2000000ul, 0x42a2309ce5400000ul, 0x42d6bcc41e900000ul, 0x430c6bf526340000ul,
    0x4341c37937e08000ul, 0x4376345785d8a000ul, 0x43abc16d674ec800ul, 0x43e158e460913d00ul,
    0x4415af1d78b58c40ul, 0x444b1ae4d6e2ef50ul, 0x4480f0cf064dd592ul};

// w x 10^k to the nearest binary64, where w is at most 2^53 and |k| at most
// 22: both operands are exact, so the one rounded multiplication or division
// gives the nearest binary64 of the decimal, as a correctly rounding parser
// does. False for any other w or k.
inline bool qv_g64_decimal_exact(ulong w, long k, thread ulong& out) {
  if (w > (1ul << 53) || k < -22 || k > 22) {
    return false;
  }
  const ulong m = qv_g64_from_i64(long(w));
  out = k >= 0 ? qv_g64_mul(m, QV_G64_POWERS_OF_TEN[k]) : qv_g64_div(m, QV_G64_POWERS_OF_TEN[-k]);
  return true;
}

// ---------------------------------------------------------------------------
// A table of binary64 operations, one pair a thread: 0 add, 1 subtract,
// 2 multiply, 3 divide, 4 INTEGER to FLOAT of the left word, 5 FLOAT to
// INTEGER (truncated) of the left word with 1 or 0 in the right output
// word, 6 less or equal of non-NaN values (1 or 0), 7 the exact remainder,
// 8 a power where it is an exact integer (the flag 1) or refused (0),
// 11 the left word times ten to the right word (signed) where that is exact
// (the flag 1) or refused (0), 12 the sum of operands without a sign, 13 the
// sum with a compensated sum's term for it in the right output word, 14 the
// left word added to the right one as a running sum's step.
// ---------------------------------------------------------------------------

struct QvBinary64TableArgs {
  ulong count;
  uint op;
};

kernel void qv_binary64_table(device const ulong* left [[buffer(0)]],
                              device const ulong* right [[buffer(1)]],
                              device ulong* out [[buffer(2)]],
                              constant QvBinary64TableArgs& args [[buffer(3)]],
                              uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  ulong a = left[i], b = right[i];
  ulong r = 0, flag = 0;
  switch (args.op) {
    case 0: r = qv_g64_add(a, b); break;
    case 1: r = qv_g64_sub(a, b); break;
    case 2: r = qv_g64_mul(a, b); break;
    case 3: r = qv_g64_div(a, b); break;
    case 4: r = qv_g64_from_i64(long(a)); break;
    case 5: {
      long v = 0;
      flag = qv_g64_to_i64(a, v) ? 1ul : 0ul;
      r = ulong(v);
      break;
    }
    case 6: r = qv_g64_less_equal(a, b) ? 1ul : 0ul; break;
    case 7: r = qv_g64_fmod(a, b); break;
    case 9: r = qv_g64_div_count(a, uint(b)); break;
    case 10: r = qv_g64_abs_difference(a, b); break;
    case 11: flag = qv_g64_decimal_exact(a, long(b), r) ? 1ul : 0ul; break;
    case 12: r = qv_g64_add_nonnegative(a, b); break;
    case 13: r = qv_g64_two_sum(a, b, flag); break;
    case 14: {
      ulong field, sig;
      qv_g64_sum_unpack(b, field, sig);
      qv_g64_sum_add(field, sig, a);
      r = qv_g64_sum_value(field, sig);
      break;
    }
    default: flag = qv_g64_pow_exact(a, b, r) ? 1ul : 0ul; break;
  }
  out[2 * i] = r;
  out[2 * i + 1] = flag;
}

// ---------------------------------------------------------------------------
// The scalar value program: all 256 lanes copy the table image into the
// output, then lane 0 runs the single-assignment instructions over that
// copy, writes each root and, last, the request's completion receipt. The
// host reads values only from what the device wrote. Statuses a register
// may hold instead of a cell: the four Cypher errors, which travel through
// later instructions, and CORRUPT for a malformed request. A FLOAT the
// device cannot give exactly (a power that is not an exact integer, a text
// read as a float past the exact decimals) is the status INVALID, and the
// host answers instead.
// ---------------------------------------------------------------------------

constant uint QV_SP_INVALID = 0xFFFFFFFFu;
constant uint QV_SP_LIST_INDEX_TYPE = 0xFFFFFFFCu;
constant uint QV_SP_MAP_KEY_TYPE = 0xFFFFFFFEu;
constant uint QV_SP_INDEX_SOURCE_TYPE = 0xFFFFFFFDu;
constant uint QV_SP_CORRUPT = 0xFFFFFFFBu;
constant uint QV_SP_MAX_REGISTERS = 64;
constant uint QV_SP_MAX_PAIRS = 128;
constant uint QV_SP_MAX_DEPTH = 128;
constant uint QV_SP_MAX_ARENA = 128;
constant ulong QV_SP_VISIT_BUDGET = 1ul << 20;

struct QvScalarProgramArgs {
  uint output_count;
  uint cell_count;
  uint map_count;
  uint list_count;
  uint offset_count;
  uint byte_count;
  uint instruction_count;
  uint null_cell;
  uint false_cell;
  uint true_cell;
  uint program_word_count;
  uint table_word_count;
  uint receipt[8];
};

struct QvScalarTables {
  device uint* words;
  ulong maps;
  ulong lists;
  ulong offsets;
  ulong bytes;
  uint cells;
  uint map_count;
  uint list_count;
  uint offset_count;
  uint byte_count;
  uint input_cells;
};

inline bool qv_sp_status(uint w) { return w >= QV_SP_LIST_INDEX_TYPE; }

inline QvValueCell qv_sp_cell(QvScalarTables t, uint c) {
  QvValueCell v;
  v.tag = t.words[4ul * c];
  v.payload = ulong(t.words[4ul * c + 1]) | (ulong(t.words[4ul * c + 2]) << 32);
  v.auxiliary = t.words[4ul * c + 3];
  return v;
}

inline uint qv_sp_write(QvScalarTables t, uint d, uint tag, ulong payload, uint auxiliary) {
  t.words[4ul * d] = tag;
  t.words[4ul * d + 1] = uint(payload);
  t.words[4ul * d + 2] = uint(payload >> 32);
  t.words[4ul * d + 3] = auxiliary;
  return d;
}

inline uint qv_sp_list_entry(QvScalarTables t, ulong k) { return t.words[t.lists + k]; }
inline uchar qv_sp_byte(QvScalarTables t, ulong k) { return uchar(t.words[t.bytes + k]); }

// The bytes of a string identity's whole slot.
inline bool qv_sp_slot(QvScalarTables t, ulong identity, thread ulong& begin, thread ulong& end) {
  if (identity < 1 || identity >= ulong(t.offset_count)) {
    return false;
  }
  uint a = t.words[t.offsets + identity - 1];
  uint b = t.words[t.offsets + identity];
  if (b < a || b > t.byte_count) {
    return false;
  }
  begin = a;
  end = b;
  return true;
}

// A STRING cell's text: its slot cut to its length.
inline bool qv_sp_text(QvScalarTables t, QvValueCell c, thread ulong& begin, thread ulong& length) {
  ulong a = 0, b = 0;
  if (!qv_sp_slot(t, c.payload, a, b) || b - a < ulong(c.auxiliary)) {
    return false;
  }
  begin = a;
  length = c.auxiliary;
  return true;
}

inline bool qv_sp_bytes_equal(QvScalarTables t, ulong a, ulong n, ulong b, ulong m) {
  if (n != m) {
    return false;
  }
  for (ulong k = 0; k < n; ++k) {
    if (qv_sp_byte(t, a + k) != qv_sp_byte(t, b + k)) {
      return false;
    }
  }
  return true;
}

// Byte order of two texts, a proper prefix first: -1, 0 or 1.
inline int qv_sp_bytes_order(QvScalarTables t, ulong a, ulong n, ulong b, ulong m) {
  ulong shared = min(n, m);
  for (ulong k = 0; k < shared; ++k) {
    uchar x = qv_sp_byte(t, a + k), y = qv_sp_byte(t, b + k);
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return n < m ? -1 : (n > m ? 1 : 0);
}

// Three-valued structural equality: 0 unknown, 1 false, 2 true, 3 corrupt.
// STRINGs compare by their texts, so that a ToString result equals the
// literal of the same text.
inline uchar qv_sp_equal(QvScalarTables t, uint left, uint right) {
  if (left >= 65536 || right >= 65536) {
    return 3;
  }
  uint stack_left[QV_SP_MAX_PAIRS];
  uint stack_right[QV_SP_MAX_PAIRS];
  uint depth = 0;
  stack_left[0] = left;
  stack_right[0] = right;
  depth = 1;
  bool unknown = false;
  ulong visits = 0;
  while (depth > 0) {
    depth -= 1;
    uint l = stack_left[depth];
    uint r = stack_right[depth];
    visits += 1;
    if (l >= t.cells || r >= t.cells || visits > QV_SP_VISIT_BUDGET) {
      return 3;
    }
    QvValueCell a = qv_sp_cell(t, l);
    QvValueCell b = qv_sp_cell(t, r);
    if (a.tag == QV_VALUE_TAG_NULL || b.tag == QV_VALUE_TAG_NULL) {
      unknown = true;
      continue;
    }
    bool equal = false;
    if (a.tag == QV_VALUE_TAG_BOOLEAN) {
      equal = b.tag == QV_VALUE_TAG_BOOLEAN && a.payload == b.payload;
    } else if (a.tag == QV_VALUE_TAG_INTEGER) {
      equal = (b.tag == QV_VALUE_TAG_INTEGER && a.payload == b.payload) ||
              (b.tag == QV_VALUE_TAG_FLOAT && qv_value_i64_f64_equal(long(a.payload), b.payload));
    } else if (a.tag == QV_VALUE_TAG_FLOAT) {
      equal = (b.tag == QV_VALUE_TAG_FLOAT && qv_value_f64_equal(a.payload, b.payload)) ||
              (b.tag == QV_VALUE_TAG_INTEGER && qv_value_i64_f64_equal(long(b.payload), a.payload));
    } else if (a.tag == QV_VALUE_TAG_STRING) {
      if (b.tag == QV_VALUE_TAG_STRING) {
        ulong x = 0, n = 0, y = 0, m = 0;
        if (!qv_sp_text(t, a, x, n) || !qv_sp_text(t, b, y, m)) {
          return 3;
        }
        equal = qv_sp_bytes_equal(t, x, n, y, m);
      }
    } else if (a.tag == QV_VALUE_TAG_LIST || a.tag == QV_VALUE_TAG_MAP) {
      bool list = a.tag == QV_VALUE_TAG_LIST;
      if (b.tag == a.tag && a.auxiliary == b.auxiliary) {
        ulong pool = list ? ulong(t.list_count) : ulong(t.map_count);
        if (a.payload > pool || ulong(a.auxiliary) > pool - a.payload || b.payload > pool ||
            ulong(b.auxiliary) > pool - b.payload) {
          return 3;
        }
        equal = true;
        for (uint k = 0; k < a.auxiliary; ++k) {
          uint x = 0, y = 0;
          if (list) {
            x = qv_sp_list_entry(t, a.payload + k);
            y = qv_sp_list_entry(t, b.payload + k);
          } else {
            ulong e = t.maps + 2ul * (a.payload + k);
            uint key = t.words[e];
            bool found = false;
            for (uint j = 0; j < b.auxiliary && !found; ++j) {
              ulong f = t.maps + 2ul * (b.payload + j);
              if (t.words[f] == key) {
                found = true;
                y = t.words[f + 1];
              }
            }
            if (!found) {
              return 1;
            }
            x = t.words[e + 1];
          }
          if (depth >= QV_SP_MAX_PAIRS) {
            return 3;
          }
          stack_left[depth] = x;
          stack_right[depth] = y;
          depth += 1;
        }
      }
    } else {
      return 3;
    }
    if (!equal) {
      return 1;
    }
  }
  return unknown ? 0 : 2;
}

// The order of two scalars that are not both LISTs: -1, 0, 1; 2
// incomparable, 3 unordered (NaN), 4 corrupt.
inline int qv_sp_scalar_order(QvScalarTables t, QvValueCell a, QvValueCell b) {
  if (a.tag == QV_VALUE_TAG_BOOLEAN && b.tag == QV_VALUE_TAG_BOOLEAN) {
    return a.payload < b.payload ? -1 : (a.payload > b.payload ? 1 : 0);
  }
  if (a.tag == QV_VALUE_TAG_INTEGER && b.tag == QV_VALUE_TAG_INTEGER) {
    long x = long(a.payload), y = long(b.payload);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.tag == QV_VALUE_TAG_INTEGER && b.tag == QV_VALUE_TAG_FLOAT) {
    return qv_value_is_nan(b.payload) ? 3 : qv_value_i64_f64_order(long(a.payload), b.payload);
  }
  if (a.tag == QV_VALUE_TAG_FLOAT && b.tag == QV_VALUE_TAG_INTEGER) {
    return qv_value_is_nan(a.payload) ? 3 : -qv_value_i64_f64_order(long(b.payload), a.payload);
  }
  if (a.tag == QV_VALUE_TAG_FLOAT && b.tag == QV_VALUE_TAG_FLOAT) {
    if (qv_value_is_nan(a.payload) || qv_value_is_nan(b.payload)) {
      return 3;
    }
    ulong x = qv_value_ordered_bits(a.payload), y = qv_value_ordered_bits(b.payload);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.tag == QV_VALUE_TAG_STRING && b.tag == QV_VALUE_TAG_STRING) {
    ulong x = 0, n = 0, y = 0, m = 0;
    if (!qv_sp_text(t, a, x, n) || !qv_sp_text(t, b, y, m)) {
      return 4;
    }
    return qv_sp_bytes_order(t, x, n, y, m);
  }
  return 2;
}

// Lexicographic order of two cells, lists level by level: the first
// element pair that is not equal decides, then the lengths.
inline int qv_sp_order(QvScalarTables t, uint left, uint right) {
  ulong start_a[QV_SP_MAX_DEPTH];
  ulong start_b[QV_SP_MAX_DEPTH];
  uint length_a[QV_SP_MAX_DEPTH];
  uint length_b[QV_SP_MAX_DEPTH];
  uint position[QV_SP_MAX_DEPTH];
  int top = -1;
  uint l = left, r = right;
  uint depth = 0;
  while (true) {
    if (depth >= QV_SP_MAX_DEPTH || l >= t.cells || r >= t.cells) {
      return 4;
    }
    QvValueCell a = qv_sp_cell(t, l);
    QvValueCell b = qv_sp_cell(t, r);
    if (a.tag == 0xFFFFFFFFu) {
      return 4;
    }
    if (a.tag == QV_VALUE_TAG_NULL || b.tag == QV_VALUE_TAG_NULL) {
      return 2;
    }
    if (a.tag == QV_VALUE_TAG_LIST && b.tag == QV_VALUE_TAG_LIST) {
      ulong pool = t.list_count;
      if (a.payload > pool || ulong(a.auxiliary) > pool - a.payload || b.payload > pool ||
          ulong(b.auxiliary) > pool - b.payload) {
        return 4;
      }
      top += 1;
      start_a[top] = a.payload;
      start_b[top] = b.payload;
      length_a[top] = a.auxiliary;
      length_b[top] = b.auxiliary;
      position[top] = 0;
    } else {
      int o = qv_sp_scalar_order(t, a, b);
      if (o != 0) {
        return o;
      }
      if (top < 0) {
        return 0;
      }
      position[top] += 1;
    }
    while (true) {
      uint shorter = min(length_a[top], length_b[top]);
      if (position[top] < shorter) {
        l = qv_sp_list_entry(t, start_a[top] + position[top]);
        r = qv_sp_list_entry(t, start_b[top] + position[top]);
        depth = uint(top) + 1;
        break;
      }
      if (length_a[top] != length_b[top]) {
        return length_a[top] < length_b[top] ? -1 : 1;
      }
      top -= 1;
      if (top < 0) {
        return 0;
      }
      position[top] += 1;
    }
  }
}

// Arithmetic opcodes (4 subtract, 8 add, 9 multiply, 10 divide,
// 11 modulo, 12 power) into the destination cell.
inline uint qv_sp_numeric(QvScalarTables t, uint null_cell, uint left, uint right, uint d, uint op) {
  if (qv_sp_status(left)) return left;
  if (qv_sp_status(right)) return right;
  if (left >= t.cells || right >= t.cells || qv_sp_cell(t, left).tag == 0xFFFFFFFFu) {
    return QV_SP_CORRUPT;
  }
  QvValueCell a = qv_sp_cell(t, left);
  QvValueCell b = qv_sp_cell(t, right);
  if (a.tag == QV_VALUE_TAG_NULL || b.tag == QV_VALUE_TAG_NULL) {
    return null_cell;
  }
  if (!qv_value_numeric(a) || !qv_value_numeric(b)) {
    return QV_SP_INVALID;
  }
  if (op != 4 && op != 8 && op != 9 && op != 10 && op != 11 && op != 12) {
    return QV_SP_INVALID;
  }
  if (d >= t.cells) {
    return QV_SP_CORRUPT;
  }
  if (a.tag == QV_VALUE_TAG_INTEGER && b.tag == QV_VALUE_TAG_INTEGER && op != 12) {
    long x = long(a.payload), y = long(b.payload);
    long z = 0;
    if (op == 8 || op == 4 || op == 9) {
      if (!qv_value_integer_binary(op == 8 ? 1u : (op == 4 ? 2u : 3u), x, y, z)) {
        return QV_SP_INVALID;
      }
    } else if (op == 10) {
      if (y == 0 || (x == long(0x8000000000000000ul) && y == -1)) {
        return QV_SP_INVALID;
      }
      z = x / y;
    } else {
      if (y == 0) {
        return QV_SP_INVALID;
      }
      z = y == -1 ? 0 : x % y;
    }
    return qv_sp_write(t, d, QV_VALUE_TAG_INTEGER, ulong(z), 0);
  }
  ulong x = a.tag == QV_VALUE_TAG_INTEGER ? qv_g64_from_i64(long(a.payload)) : a.payload;
  ulong y = b.tag == QV_VALUE_TAG_INTEGER ? qv_g64_from_i64(long(b.payload)) : b.payload;
  ulong z = 0;
  if (op == 8) {
    z = qv_g64_add(x, y);
  } else if (op == 4) {
    z = qv_g64_sub(x, y);
  } else if (op == 9) {
    z = qv_g64_mul(x, y);
  } else if (op == 10) {
    z = qv_g64_div(x, y);
  } else if (op == 11) {
    z = qv_g64_fmod(x, y);
  } else if (!qv_g64_pow_exact(x, y, z)) {
    return QV_SP_INVALID;
  }
  if (qv_value_is_nan(z)) {
    z = 0x7FF8000000000000ul;
  }
  return qv_sp_write(t, d, QV_VALUE_TAG_FLOAT, z, 0);
}

// The host's reading of a text as a FLOAT where the device gives it
// exactly: a sign, decimal digits with at most one point and an optional
// exponent, at most 19 significant digits, and a value that is a w x 10^k
// of qv_g64_decimal_exact. False for every other text (blanks, infinities,
// NaN, long or far decimals, malformed text): the host reads those.
inline bool qv_sp_parse_f64(QvScalarTables t, ulong begin, ulong length, thread ulong& out) {
  ulong a = begin, e = begin + length;
  if (a == e) return false;
  bool negative = false;
  if (qv_sp_byte(t, a) == '+' || qv_sp_byte(t, a) == '-') {
    negative = qv_sp_byte(t, a) == '-';
    a += 1;
  }
  ulong w = 0;
  long scale = 0, significant = 0, digits = 0;
  bool point = false;
  ulong i = a;
  for (; i < e && qv_sp_byte(t, i) != 'e' && qv_sp_byte(t, i) != 'E'; ++i) {
    uchar c = qv_sp_byte(t, i);
    if (c == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    digits += 1;
    if (w == 0 && c == '0') {
      // A leading zero is not significant; after the point it scales.
      if (point) scale -= 1;
      continue;
    }
    significant += 1;
    if (significant > 19) return false;
    w = w * 10 + ulong(c - '0');
    if (point) scale -= 1;
  }
  if (digits == 0) return false;
  if (i < e) {
    ulong k = i + 1;
    bool exponent_negative = false;
    if (k < e && (qv_sp_byte(t, k) == '+' || qv_sp_byte(t, k) == '-')) {
      exponent_negative = qv_sp_byte(t, k) == '-';
      k += 1;
    }
    if (k == e) return false;
    long exponent = 0;
    for (; k < e; ++k) {
      uchar c = qv_sp_byte(t, k);
      if (c < '0' || c > '9') return false;
      exponent = exponent * 10 + long(c - '0');
      if (exponent > 100000) return false;
    }
    scale += exponent_negative ? -exponent : exponent;
  }
  ulong bits = 0;
  if (w == 0) {
    bits = 0;
  } else if (!qv_g64_decimal_exact(w, scale, bits)) {
    return false;
  }
  out = negative ? (bits ^ 0x8000000000000000ul) : bits;
  return true;
}

// The host's reading of a text as an INTEGER: ASCII blanks trimmed, a
// sign, decimal digits with at most one point and an exponent, truncated
// toward zero; false past the range or for any other text.
inline bool qv_sp_parse_i64(QvScalarTables t, ulong begin, ulong length, thread long& out) {
  ulong a = begin, e = begin + length;
  while (a < e && (qv_sp_byte(t, a) == 32 || (qv_sp_byte(t, a) >= 9 && qv_sp_byte(t, a) <= 13))) a += 1;
  while (e > a && (qv_sp_byte(t, e - 1) == 32 || (qv_sp_byte(t, e - 1) >= 9 && qv_sp_byte(t, e - 1) <= 13))) e -= 1;
  if (a == e) return false;
  bool negative = false;
  if (qv_sp_byte(t, a) == '+' || qv_sp_byte(t, a) == '-') {
    negative = qv_sp_byte(t, a) == '-';
    a += 1;
    if (a == e) return false;
  }
  ulong i = a;
  long digits = 0, fraction = 0;
  bool point = false;
  for (; i < e && qv_sp_byte(t, i) != 'e' && qv_sp_byte(t, i) != 'E'; ++i) {
    uchar c = qv_sp_byte(t, i);
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits += 1;
      if (point) fraction += 1;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  ulong mantissa_end = i;
  long exponent = 0;
  if (i < e) {
    ulong k = i + 1;
    bool exponent_negative = false;
    if (k < e && (qv_sp_byte(t, k) == '+' || qv_sp_byte(t, k) == '-')) {
      exponent_negative = qv_sp_byte(t, k) == '-';
      k += 1;
    }
    if (k == e) return false;
    for (; k < e; ++k) {
      uchar c = qv_sp_byte(t, k);
      if (c < '0' || c > '9') return false;
      exponent = min(exponent * 10 + long(c - '0'), 1000000l);
    }
    if (exponent_negative) exponent = -exponent;
  }
  long width = (digits - fraction) + exponent;
  if (width <= 0) {
    out = 0;
    return true;
  }
  ulong bound = negative ? 0x8000000000000000ul : 0x7FFFFFFFFFFFFFFFul;
  ulong value = 0;
  long taken = 0;
  long want = min(digits, width);
  for (ulong k = a; k < mantissa_end; ++k) {
    if (taken == want) break;
    uchar c = qv_sp_byte(t, k);
    if (c == '.') continue;
    ulong d = ulong(c - '0');
    if (value > (bound - d) / 10) return false;
    value = value * 10 + d;
    taken += 1;
  }
  if (value != 0 && width > digits) {
    long missing = width - digits;
    if (missing >= 20) return false;
    for (long k = 0; k < missing; ++k) {
      if (value > 922337203685477580ul) return false;
      value *= 10;
    }
  }
  out = negative ? long(0ul - value) : long(value);
  return true;
}

inline uint qv_sp_boolean(constant QvScalarProgramArgs& args, bool b) {
  uint cell = b ? args.true_cell : args.false_cell;
  return cell == 0xFFFFFFFFu ? QV_SP_CORRUPT : cell;
}

// Element cells into the instruction's arena, checked before anything is
// written; the list cell is the destination.
inline uint qv_sp_arena(QvScalarTables t, ulong offset, ulong capacity, thread const uint* elements, uint count,
                        uint d) {
  if (ulong(count) > capacity || offset > ulong(t.list_count) || ulong(count) > ulong(t.list_count) - offset) {
    return QV_SP_CORRUPT;
  }
  for (uint k = 0; k < count; ++k) {
    if (elements[k] >= d) return QV_SP_CORRUPT;
  }
  for (uint k = 0; k < count; ++k) {
    t.words[t.lists + offset + k] = elements[k];
  }
  return qv_sp_write(t, d, QV_VALUE_TAG_LIST, offset, count);
}

inline long qv_sp_clamp(long x, long n) {
  if (x < 0) {
    x = x < -n ? 0 : x + n;
  }
  return min(x, n);
}

inline uint qv_sp_operand(device const uint* program, ulong at, uint i, thread const uint* regs) {
  uint kind = program[at];
  uint index = program[at + 1];
  if (kind == 0) return index;
  if (kind == 1) return index < i ? regs[index] : QV_SP_CORRUPT;
  return QV_SP_CORRUPT;
}

// One instruction that is not a CASE step.
inline uint qv_sp_execute(device const uint* program, QvScalarTables t, constant QvScalarProgramArgs& args,
                          thread const uint* regs, uint i) {
  ulong at = 9ul * i;
  uint op = program[at];
  uint d = t.input_cells + i;
  bool third = op == 3 || op == 5 || op == 15 || op == 16;
  bool fourth = op == 3 || op == 15 || op == 16;
  uint v[4];
  v[0] = qv_sp_operand(program, at + 1, i, regs);
  v[1] = qv_sp_operand(program, at + 3, i, regs);
  v[2] = QV_SP_CORRUPT;
  v[3] = QV_SP_CORRUPT;
  uint used = 2;
  if (third) {
    v[used] = qv_sp_operand(program, at + 5, i, regs);
    used += 1;
  }
  if (fourth) {
    v[used] = qv_sp_operand(program, at + 7, i, regs);
    used += 1;
  }
  for (uint k = 0; k < used; ++k) {
    if (qv_sp_status(v[k])) return v[k];
  }
  for (uint k = 0; k < used; ++k) {
    if (v[k] >= t.cells) return QV_SP_CORRUPT;
  }
  uint null_cell = args.null_cell;
  QvValueCell a = qv_sp_cell(t, v[0]);
  QvValueCell b = qv_sp_cell(t, v[1]);
  uint elements[QV_SP_MAX_ARENA];
  if (op == 0) {
    if (a.tag == QV_VALUE_TAG_NULL || b.tag == QV_VALUE_TAG_NULL) return null_cell;
    if (a.tag == QV_VALUE_TAG_LIST) {
      if (b.tag != QV_VALUE_TAG_INTEGER) return QV_SP_LIST_INDEX_TYPE;
      long k = long(b.payload);
      long n = long(a.auxiliary);
      if (k < 0) k += n;
      if (k < 0 || k >= n) return null_cell;
      ulong p = a.payload + ulong(k);
      return p < t.list_count ? qv_sp_list_entry(t, p) : QV_SP_CORRUPT;
    }
    if (a.tag != QV_VALUE_TAG_MAP) return QV_SP_INDEX_SOURCE_TYPE;
    if (b.tag != QV_VALUE_TAG_STRING) return QV_SP_MAP_KEY_TYPE;
    ulong kb = 0, kn = 0;
    if (!qv_sp_text(t, b, kb, kn)) return QV_SP_CORRUPT;
    for (ulong k = 0; k < a.auxiliary; ++k) {
      if (a.payload + k >= t.map_count) return QV_SP_CORRUPT;
      ulong e = t.maps + 2ul * (a.payload + k);
      ulong sb = 0, se = 0;
      if (!qv_sp_slot(t, t.words[e], sb, se)) return QV_SP_CORRUPT;
      if (qv_sp_bytes_equal(t, sb, se - sb, kb, kn)) return t.words[e + 1];
    }
    return null_cell;
  }
  if (op == 1) {
    if (a.tag == QV_VALUE_TAG_NULL || a.tag == QV_VALUE_TAG_INTEGER) return v[0];
    if (a.tag == QV_VALUE_TAG_BOOLEAN) return qv_sp_write(t, d, QV_VALUE_TAG_INTEGER, a.payload != 0 ? 1ul : 0ul, 0);
    if (a.tag == QV_VALUE_TAG_FLOAT) {
      long z = 0;
      if (!qv_g64_to_i64(a.payload, z)) return null_cell;
      return qv_sp_write(t, d, QV_VALUE_TAG_INTEGER, ulong(z), 0);
    }
    if (a.tag == QV_VALUE_TAG_STRING) {
      ulong tb = 0, tn = 0;
      if (!qv_sp_text(t, a, tb, tn)) return QV_SP_CORRUPT;
      long z = 0;
      if (!qv_sp_parse_i64(t, tb, tn, z)) return null_cell;
      return qv_sp_write(t, d, QV_VALUE_TAG_INTEGER, ulong(z), 0);
    }
    return QV_SP_INVALID;
  }
  if (op == 6) {
    if (a.tag == QV_VALUE_TAG_NULL) return null_cell;
    if (a.tag == QV_VALUE_TAG_FLOAT) return v[0];
    if (a.tag == QV_VALUE_TAG_INTEGER) {
      return qv_sp_write(t, d, QV_VALUE_TAG_FLOAT, qv_g64_from_i64(long(a.payload)), 0);
    }
    if (a.tag == QV_VALUE_TAG_STRING) {
      ulong tb = 0, tn = 0;
      if (!qv_sp_text(t, a, tb, tn)) return QV_SP_CORRUPT;
      ulong z = 0;
      // A text the device does not read exactly is the host's.
      if (!qv_sp_parse_f64(t, tb, tn, z)) return QV_SP_INVALID;
      return qv_sp_write(t, d, QV_VALUE_TAG_FLOAT, z, 0);
    }
    return QV_SP_INVALID;
  }
  if (op == 7) {
    uchar text[QV_G64_TEXT_BYTES];
    uint length = 0;
    if (a.tag == QV_VALUE_TAG_NULL) return null_cell;
    if (a.tag == QV_VALUE_TAG_STRING) return v[0];
    if (a.tag == QV_VALUE_TAG_BOOLEAN) {
      if (a.payload != 0) {
        text[0] = 't'; text[1] = 'r'; text[2] = 'u'; text[3] = 'e';
        length = 4;
      } else {
        text[0] = 'f'; text[1] = 'a'; text[2] = 'l'; text[3] = 's'; text[4] = 'e';
        length = 5;
      }
    } else if (a.tag == QV_VALUE_TAG_INTEGER) {
      long x = long(a.payload);
      ulong m = x < 0 ? 0ul - ulong(x) : ulong(x);
      uchar digits[24];
      uint n = 0;
      do {
        digits[n] = uchar('0' + m % 10);
        n += 1;
        m /= 10;
      } while (m != 0);
      if (x < 0) {
        text[length] = '-';
        length += 1;
      }
      while (n > 0) {
        n -= 1;
        text[length] = digits[n];
        length += 1;
      }
    } else if (a.tag == QV_VALUE_TAG_FLOAT) {
      // A value whose digits the device does not find is the host's.
      if (!qv_g64_text(a.payload, text, length)) return QV_SP_INVALID;
    } else {
      return QV_SP_INVALID;
    }
    ulong slot = ulong(t.offset_count) - ulong(args.instruction_count) + i;
    if (slot >= t.offset_count || slot < 1) return QV_SP_CORRUPT;
    uint begin = t.words[t.offsets + slot - 1];
    uint end = t.words[t.offsets + slot];
    if (end < begin || end > t.byte_count || length > end - begin) return QV_SP_CORRUPT;
    for (uint k = begin; k < end; ++k) {
      t.words[t.bytes + k] = 0;
    }
    for (uint k = 0; k < length; ++k) {
      t.words[t.bytes + begin + k] = text[k];
    }
    return qv_sp_write(t, d, QV_VALUE_TAG_STRING, slot, length);
  }
  if (op == 2 || op == 3) {
    if (b.tag == QV_VALUE_TAG_NULL) return null_cell;
    if (b.tag != QV_VALUE_TAG_LIST) return QV_SP_INVALID;
    long start = 0, end = long(b.auxiliary);
    if (op == 3) {
      QvValueCell s = qv_sp_cell(t, v[2]);
      QvValueCell e = qv_sp_cell(t, v[3]);
      if (s.tag == QV_VALUE_TAG_NULL || e.tag == QV_VALUE_TAG_NULL) return null_cell;
      if (s.tag != QV_VALUE_TAG_INTEGER || e.tag != QV_VALUE_TAG_INTEGER) return QV_SP_INVALID;
      long n = long(b.auxiliary);
      start = qv_sp_clamp(long(s.payload), n);
      end = max(start, qv_sp_clamp(long(e.payload), n));
    }
    bool unknown = false;
    for (long k = start; k < end; ++k) {
      ulong p = b.payload + ulong(k);
      if (p >= t.list_count) return QV_SP_CORRUPT;
      uchar eq = qv_sp_equal(t, v[0], qv_sp_list_entry(t, p));
      if (eq == 3) return QV_SP_CORRUPT;
      if (eq == 2) return qv_sp_boolean(args, true);
      if (eq == 0) unknown = true;
    }
    return unknown ? null_cell : qv_sp_boolean(args, false);
  }
  if (op == 4 || (op >= 8 && op <= 12)) {
    return qv_sp_numeric(t, null_cell, v[0], v[1], d, op);
  }
  if (op == 5) {
    QvValueCell nc = qv_sp_cell(t, v[1]);
    QvValueCell oc = qv_sp_cell(t, v[2]);
    if (nc.tag != QV_VALUE_TAG_INTEGER || oc.tag != QV_VALUE_TAG_INTEGER || program[at + 1] != 1) {
      return QV_SP_CORRUPT;
    }
    ulong n = nc.payload;
    uint first = program[at + 2];
    if (n > i || first > i - n) return QV_SP_CORRUPT;
    if (n > QV_SP_MAX_ARENA) return QV_SP_CORRUPT;
    for (uint k = 0; k < uint(n); ++k) {
      uint e = regs[first + k];
      if (qv_sp_status(e)) return e;
      if (e >= t.cells) return QV_SP_CORRUPT;
      elements[k] = e;
    }
    return qv_sp_arena(t, oc.payload, n, elements, uint(n), d);
  }
  if (op == 13) {
    if (a.tag == QV_VALUE_TAG_NULL || a.tag == QV_VALUE_TAG_INTEGER || a.tag == QV_VALUE_TAG_FLOAT) return v[0];
    return QV_SP_INVALID;
  }
  if (op == 14) {
    if (a.tag == QV_VALUE_TAG_NULL) return null_cell;
    if (a.tag == QV_VALUE_TAG_INTEGER) {
      if (a.payload == 0x8000000000000000ul) return QV_SP_INVALID;
      return qv_sp_write(t, d, QV_VALUE_TAG_INTEGER, 0ul - a.payload, 0);
    }
    if (a.tag == QV_VALUE_TAG_FLOAT) return qv_sp_write(t, d, QV_VALUE_TAG_FLOAT, a.payload ^ 0x8000000000000000ul, 0);
    return QV_SP_INVALID;
  }
  if (op == 15) {
    if (a.tag != QV_VALUE_TAG_LIST && b.tag != QV_VALUE_TAG_LIST) {
      return qv_sp_numeric(t, null_cell, v[0], v[1], d, 8);
    }
    QvValueCell oc = qv_sp_cell(t, v[2]);
    QvValueCell cc = qv_sp_cell(t, v[3]);
    if (oc.tag != QV_VALUE_TAG_INTEGER || cc.tag != QV_VALUE_TAG_INTEGER) return QV_SP_CORRUPT;
    uint count = 0;
    for (uint side = 0; side < 2; ++side) {
      QvValueCell c = side == 0 ? a : b;
      if (c.tag != QV_VALUE_TAG_LIST) {
        if (count >= QV_SP_MAX_ARENA) return QV_SP_CORRUPT;
        elements[count] = v[side];
        count += 1;
        continue;
      }
      if (c.payload > t.list_count || ulong(c.auxiliary) > ulong(t.list_count) - c.payload) return QV_SP_CORRUPT;
      for (uint k = 0; k < c.auxiliary; ++k) {
        if (count >= QV_SP_MAX_ARENA) return QV_SP_CORRUPT;
        elements[count] = qv_sp_list_entry(t, c.payload + k);
        count += 1;
      }
      if (ulong(count) > cc.payload) return QV_SP_CORRUPT;
    }
    return qv_sp_arena(t, oc.payload, cc.payload, elements, count, d);
  }
  if (op == 16) {
    QvValueCell s = qv_sp_cell(t, v[1]);
    QvValueCell e = qv_sp_cell(t, v[2]);
    if (s.tag == QV_VALUE_TAG_NULL || e.tag == QV_VALUE_TAG_NULL) return null_cell;
    if (a.tag != QV_VALUE_TAG_LIST || s.tag != QV_VALUE_TAG_INTEGER || e.tag != QV_VALUE_TAG_INTEGER) {
      return QV_SP_INVALID;
    }
    QvValueCell packed = qv_sp_cell(t, v[3]);
    if (packed.tag != QV_VALUE_TAG_INTEGER) return QV_SP_CORRUPT;
    long n = long(a.auxiliary);
    long first = qv_sp_clamp(long(s.payload), n), last = qv_sp_clamp(long(e.payload), n);
    long count = last > first ? last - first : 0;
    if (a.payload > t.list_count || ulong(n) > ulong(t.list_count) - a.payload) return QV_SP_CORRUPT;
    if (count > long(QV_SP_MAX_ARENA)) return QV_SP_CORRUPT;
    for (long k = 0; k < count; ++k) {
      elements[k] = qv_sp_list_entry(t, a.payload + ulong(first + k));
    }
    return qv_sp_arena(t, packed.payload >> 32, packed.payload & 0xFFFFFFFFul, elements, uint(count), d);
  }
  if (op == 17) {
    if (a.tag == QV_VALUE_TAG_NULL) return null_cell;
    if (a.tag != QV_VALUE_TAG_MAP) return QV_SP_INVALID;
    QvValueCell packed = qv_sp_cell(t, v[1]);
    if (packed.tag != QV_VALUE_TAG_INTEGER) return QV_SP_CORRUPT;
    if (a.payload > t.map_count || ulong(a.auxiliary) > ulong(t.map_count) - a.payload) return QV_SP_CORRUPT;
    if (a.auxiliary > QV_SP_MAX_ARENA) return QV_SP_CORRUPT;
    for (uint k = 0; k < a.auxiliary; ++k) {
      uint key = t.words[t.maps + 2ul * (a.payload + k)];
      bool found = false;
      for (uint c = 0; c < t.input_cells && !found; ++c) {
        QvValueCell s = qv_sp_cell(t, c);
        if (s.tag == QV_VALUE_TAG_STRING && s.payload == ulong(key)) {
          found = true;
          elements[k] = c;
        }
      }
      if (!found) return QV_SP_CORRUPT;
    }
    return qv_sp_arena(t, packed.payload >> 32, packed.payload & 0xFFFFFFFFul, elements, a.auxiliary, d);
  }
  if (op == 18 || op == 19) {
    uchar eq = qv_sp_equal(t, v[0], v[1]);
    if (eq == 3) return QV_SP_CORRUPT;
    if (eq == 0) return null_cell;
    return qv_sp_boolean(args, (eq == 2) == (op == 18));
  }
  if (op >= 20 && op <= 23) {
    int o = qv_sp_order(t, v[0], v[1]);
    if (o == 4) return QV_SP_CORRUPT;
    if (o == 2) return null_cell;
    if (o == 3) return qv_sp_boolean(args, false);
    if (op == 20) return qv_sp_boolean(args, o < 0);
    if (op == 21) return qv_sp_boolean(args, o <= 0);
    if (op == 22) return qv_sp_boolean(args, o > 0);
    return qv_sp_boolean(args, o >= 0);
  }
  return QV_SP_CORRUPT;
}

// An INTEGER control cell's value (a CASE jump target); false otherwise.
inline bool qv_sp_control(device const uint* program, ulong at, QvScalarTables t, thread ulong& out) {
  if (program[at] != 0 || program[at + 1] >= t.cells) return false;
  QvValueCell c = qv_sp_cell(t, program[at + 1]);
  if (c.tag != QV_VALUE_TAG_INTEGER) return false;
  out = c.payload;
  return true;
}

// Lane 0: the instructions in order (CASE steps jump forward only), then
// the roots, then the receipt.
inline void qv_sp_run(device const uint* program, device uint* out, constant QvScalarProgramArgs& args) {
  uint I = args.instruction_count;
  bool valid = I <= QV_SP_MAX_REGISTERS && args.cell_count > I &&
               ulong(9) * I <= ulong(args.program_word_count) &&
               ulong(args.output_count) <= (ulong(args.program_word_count) - 9ul * I) / 2ul &&
               args.null_cell < args.cell_count - I;
  if (!valid) {
    return;
  }
  QvScalarTables t;
  t.words = out + args.output_count;
  t.cells = args.cell_count;
  t.map_count = args.map_count;
  t.list_count = args.list_count;
  t.offset_count = args.offset_count;
  t.byte_count = args.byte_count;
  t.maps = 4ul * args.cell_count;
  t.lists = t.maps + 2ul * args.map_count;
  t.offsets = t.lists + args.list_count;
  t.bytes = t.offsets + args.offset_count;
  t.input_cells = args.cell_count - I;
  uint regs[QV_SP_MAX_REGISTERS];
  for (uint k = 0; k < QV_SP_MAX_REGISTERS; ++k) {
    regs[k] = QV_SP_CORRUPT;
  }
  uint carried = QV_SP_CORRUPT;
  uint i = 0;
  while (i < I) {
    ulong at = 9ul * i;
    uint op = program[at];
    if (op != 24 && op != 25 && op != 26) {
      regs[i] = qv_sp_execute(program, t, args, regs, i);
      i += 1;
      continue;
    }
    if (op == 26) {
      regs[i] = carried;
      carried = QV_SP_CORRUPT;
      i += 1;
      continue;
    }
    ulong next = 0, end = 0;
    bool targets = false;
    if (op == 25) {
      targets = qv_sp_control(program, at + 3, t, end);
      next = end;
    } else {
      targets = program[at + 5] != 2 && qv_sp_control(program, at + 3, t, next) &&
                qv_sp_control(program, at + 5, t, end);
    }
    if (!targets || next <= ulong(i) || end < next || end >= ulong(I)) {
      regs[i] = QV_SP_CORRUPT;
      i += 1;
      continue;
    }
    uint value = qv_sp_operand(program, at + 1, i, regs);
    regs[i] = value;
    if (op == 25) {
      carried = value;
      i = uint(end);
      continue;
    }
    uint status = QV_SP_INVALID;
    if (value >= t.cells) {
      status = qv_sp_status(value) ? value : QV_SP_CORRUPT;
    } else {
      QvValueCell c = qv_sp_cell(t, value);
      if (c.tag == QV_VALUE_TAG_BOOLEAN || c.tag == QV_VALUE_TAG_NULL) {
        i = c.tag == QV_VALUE_TAG_BOOLEAN && c.payload == 1 ? i + 1 : uint(next);
        continue;
      }
    }
    carried = status;
    i = uint(end);
  }
  for (uint o = 0; o < args.output_count; ++o) {
    ulong at = 9ul * I + 2ul * o;
    uint kind = program[at];
    uint index = program[at + 1];
    uint word = QV_SP_CORRUPT;
    if (kind == 1) {
      word = index < I ? regs[index] : QV_SP_CORRUPT;
    } else if (kind == 0) {
      word = index;
    }
    out[o] = word;
  }
  ulong receipt = ulong(args.output_count) + ulong(args.table_word_count);
  for (uint k = 0; k < 8; ++k) {
    out[receipt + k] = args.receipt[k];
  }
}

inline void qv_sp_begin(device uint* out, constant QvScalarProgramArgs& args) {
  for (uint o = 0; o < args.output_count; ++o) {
    out[o] = QV_SP_CORRUPT;
  }
  ulong receipt = ulong(args.output_count) + ulong(args.table_word_count);
  for (uint k = 0; k < 8; ++k) {
    out[receipt + k] = 0;
  }
}

inline void qv_sp_copy(device const uint* tables, device uint* out, constant QvScalarProgramArgs& args, uint lane) {
  for (ulong w = lane; w < ulong(args.table_word_count); w += 256ul) {
    out[ulong(args.output_count) + w] = tables[w];
  }
}

kernel void qv_scalar_program(device const uint* program [[buffer(0)]],
                              device const uint* tables [[buffer(1)]],
                              device uint* out [[buffer(2)]],
                              constant QvScalarProgramArgs& args [[buffer(3)]],
                              uint lane [[thread_index_in_threadgroup]]) {
  if (lane == 0) {
    qv_sp_begin(out, args);
  }
  qv_sp_copy(tables, out, args, lane);
  threadgroup_barrier(mem_flags::mem_device);
  if (lane == 0) {
    qv_sp_run(program, out, args);
  }
}

// ---------------------------------------------------------------------------
// The value matrix: one ordered comparison between every ordered pair of a
// literal list's values, one thread a pair (the pairs do not depend on the
// source row, so they are decided once). Cells hold NULL, BOOLEAN,
// INTEGER, FLOAT, STRING (byte offset and length in the UTF-8 buffer) and
// LIST values; maps, nodes, relationships and paths never order. A pair is
// kept only when the comparison is true.
// ---------------------------------------------------------------------------

struct QvValueMatrixArgs {
  ulong pair_count;
  uint value_count;
  uint cell_count;
  uint list_entry_count;
  uint utf8_byte_count;
  uint comparison;
  uint exclude_same_index;
};

inline QvValueCell qv_vm_cell(device const uint* cells, uint c) {
  QvValueCell v;
  v.tag = cells[4ul * c];
  v.payload = ulong(cells[4ul * c + 1]) | (ulong(cells[4ul * c + 2]) << 32);
  v.auxiliary = cells[4ul * c + 3];
  return v;
}

// 0 less, 1 equal, 2 greater, 3 incomparable, 4 NaN, 5 corrupt.
inline uint qv_vm_scalar_order(device const uchar* utf8, constant QvValueMatrixArgs& args, QvValueCell x,
                               QvValueCell y) {
  if (x.tag == QV_VALUE_TAG_NULL || y.tag == QV_VALUE_TAG_NULL) {
    return QV_ORDER_INCOMPARABLE;
  }
  if (x.tag == QV_VALUE_TAG_STRING && y.tag == QV_VALUE_TAG_STRING) {
    if (x.payload > ulong(args.utf8_byte_count) || ulong(x.auxiliary) > ulong(args.utf8_byte_count) - x.payload ||
        y.payload > ulong(args.utf8_byte_count) || ulong(y.auxiliary) > ulong(args.utf8_byte_count) - y.payload) {
      return QV_ORDER_CORRUPT;
    }
    uint shared = min(x.auxiliary, y.auxiliary);
    for (uint k = 0; k < shared; ++k) {
      uchar a = utf8[x.payload + k], b = utf8[y.payload + k];
      if (a != b) {
        return a < b ? QV_ORDER_LESS : QV_ORDER_GREATER;
      }
    }
    return qv_value_order_of(x.auxiliary < y.auxiliary ? -1 : (x.auxiliary > y.auxiliary ? 1 : 0));
  }
  bool numbers = qv_value_numeric(x) && qv_value_numeric(y);
  bool booleans = x.tag == QV_VALUE_TAG_BOOLEAN && y.tag == QV_VALUE_TAG_BOOLEAN;
  if (!numbers && !booleans) {
    return QV_ORDER_INCOMPARABLE;
  }
  return qv_value_scalar_order(x, y);
}

// The order of two root values, lists element by element: a pair that is
// not equal ends the walk with its order (incomparable and NaN included).
inline uint qv_vm_order(device const uint* cells, device const uint* entries, device const uchar* utf8,
                        constant QvValueMatrixArgs& args, uint left, uint right) {
  QvValueCell a = qv_vm_cell(cells, left);
  QvValueCell b = qv_vm_cell(cells, right);
  if (a.tag != QV_VALUE_TAG_LIST || b.tag != QV_VALUE_TAG_LIST) {
    return qv_vm_scalar_order(utf8, args, a, b);
  }
  ulong start_a[QV_VALUE_MAX_DEPTH];
  ulong start_b[QV_VALUE_MAX_DEPTH];
  uint length_a[QV_VALUE_MAX_DEPTH];
  uint length_b[QV_VALUE_MAX_DEPTH];
  uint position[QV_VALUE_MAX_DEPTH];
  int top = 0;
  start_a[0] = a.payload;
  start_b[0] = b.payload;
  length_a[0] = a.auxiliary;
  length_b[0] = b.auxiliary;
  position[0] = 0;
  while (top >= 0) {
    ulong pool = args.list_entry_count;
    if (start_a[top] > pool || ulong(length_a[top]) > pool - start_a[top] || start_b[top] > pool ||
        ulong(length_b[top]) > pool - start_b[top]) {
      return QV_ORDER_CORRUPT;
    }
    uint shorter = min(length_a[top], length_b[top]);
    if (position[top] == shorter) {
      if (length_a[top] != length_b[top]) {
        return length_a[top] < length_b[top] ? QV_ORDER_LESS : QV_ORDER_GREATER;
      }
      top -= 1;
      continue;
    }
    uint x_cell = entries[start_a[top] + position[top]];
    uint y_cell = entries[start_b[top] + position[top]];
    position[top] += 1;
    if (uint(top) + 1 >= QV_VALUE_MAX_DEPTH || x_cell >= args.cell_count || y_cell >= args.cell_count) {
      return QV_ORDER_CORRUPT;
    }
    QvValueCell x = qv_vm_cell(cells, x_cell);
    QvValueCell y = qv_vm_cell(cells, y_cell);
    if (x.tag == QV_VALUE_TAG_LIST && y.tag == QV_VALUE_TAG_LIST) {
      top += 1;
      start_a[top] = x.payload;
      start_b[top] = y.payload;
      length_a[top] = x.auxiliary;
      length_b[top] = y.auxiliary;
      position[top] = 0;
      continue;
    }
    uint order = qv_vm_scalar_order(utf8, args, x, y);
    if (order != QV_ORDER_EQUAL) {
      return order;
    }
  }
  return QV_ORDER_EQUAL;
}

kernel void qv_value_matrix(device const uint* cells [[buffer(0)]],
                            device const uint* entries [[buffer(1)]],
                            device const uchar* utf8 [[buffer(2)]],
                            device uchar* keep [[buffer(3)]],
                            constant QvValueMatrixArgs& args [[buffer(4)]],
                            uint gid [[thread_position_in_grid]]) {
  ulong pair = gid;
  if (pair >= args.pair_count || args.value_count == 0) {
    return;
  }
  uint left = uint(pair / args.value_count);
  uint right = uint(pair % args.value_count);
  bool kept = false;
  if (!(args.exclude_same_index != 0 && left == right) && left < args.cell_count && right < args.cell_count) {
    uint order = qv_vm_order(cells, entries, utf8, args, left, right);
    if (order <= QV_ORDER_GREATER) {
      kept = qv_value_order_truth(order, args.comparison) == QV_VALUE_TRUE;
    }
  }
  keep[pair] = kept ? 1 : 0;
}
