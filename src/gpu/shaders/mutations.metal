#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Mutation programs: they compute intents and never change the store. The
// host checks every word of their output before anything is published.
//
// The CREATE node intent: one thread walks the header, the labels, the
// property records and the receipt records in order, echoing what it
// accepts into the output packet (header, labels, property records,
// payload). Receipts are completed only once the whole intent is built, so
// a program that stops early leaves every one of them pending.
// ---------------------------------------------------------------------------

struct QvCreateNodeIntentArgs {
  uint label_count;
  uint property_count;
  uint receipt_count;
  uint label_name_count;
  uint property_name_count;
  uint input_payload_bytes;
  uint output_label_capacity;
  uint output_property_capacity;
  uint output_payload_capacity;
  uint receipt_record_capacity;
  uint execution_high_low;
  uint execution_high_high;
  uint execution_low_low;
  uint execution_low_high;
  uint flags;
  uint reserved;
  uint temporal_value_count;
  uint expression_count;
};

constant ulong QV_CREATE_NODE_ABI_WORD = 0x000000034743434eul;
constant uint QV_MAX_LAYER = 2;

constant uint QV_CREATE_VALUE_NULL = 0;
constant uint QV_CREATE_VALUE_BOOLEAN = 1;
constant uint QV_CREATE_VALUE_FLOAT = 3;
constant uint QV_CREATE_VALUE_DATE = 6;
constant uint QV_CREATE_VALUE_DURATION = 11;
constant uint QV_CREATE_VALUE_LIST = 12;
constant uint QV_CREATE_VALUE_MAP = 13;

constant uint QV_CREATE_STATUS_NOT_EXECUTED = 0;
constant uint QV_CREATE_STATUS_SUCCESS = 1;
constant uint QV_CREATE_STATUS_INVALID_HEADER = 2;
constant uint QV_CREATE_STATUS_INDEX_BOUNDS = 3;
constant uint QV_CREATE_STATUS_INVALID_SCALAR = 4;
constant uint QV_CREATE_STATUS_UNSUPPORTED_DOCUMENT = 5;
constant uint QV_CREATE_STATUS_INVALID_RECEIPT = 6;
constant uint QV_CREATE_STATUS_OUTPUT_CAPACITY = 7;
constant uint QV_CREATE_STATUS_MALFORMED_PACKET = 8;
constant uint QV_CREATE_STATUS_TEMPORAL_SLOT_BOUNDS = 9;

// Every terminal path writes the status beside the payload bytes used.
static void qv_create_finish(device ulong* out_header, uint status, uint used) {
  out_header[1] = ulong(status) | (ulong(used) << 32);
}

// A receipt record the host wrote and nothing completed yet.
static bool qv_create_pending_receipt(device const ulong* record, ulong metadata) {
  if (record[0] == 0 || record[1] != metadata) {
    return false;
  }
  for (uint w = 2; w < 9; ++w) {
    if (record[w] != 0) {
      return false;
    }
  }
  return true;
}

static bool qv_create_fits_u32(ulong v) { return v <= 0xfffffffful; }

kernel void qv_create_node_intent_program(device const ulong* header [[buffer(0)]],
                                          device const ulong* labels [[buffer(1)]],
                                          device const ulong* properties [[buffer(2)]],
                                          device const uchar* payload [[buffer(3)]],
                                          device ulong* receipts [[buffer(4)]],
                                          device ulong* out_header [[buffer(5)]],
                                          device ulong* out_labels [[buffer(6)]],
                                          device ulong* out_properties [[buffer(7)]],
                                          device uchar* out_payload [[buffer(8)]],
                                          device const uint* temporal [[buffer(9)]],
                                          constant QvCreateNodeIntentArgs& args [[buffer(10)]],
                                          uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  out_header[0] = header[0];
  out_header[1] = 0;
  for (uint w = 2; w < 8; ++w) {
    out_header[w] = header[w];
  }
  if (args.output_property_capacity > 0xffffffffu / 6u || args.receipt_record_capacity > 0xffffffffu / 9u) {
    qv_create_finish(out_header, QV_CREATE_STATUS_INVALID_HEADER, 0);
    return;
  }
  for (uint i = 0; i < args.output_label_capacity; ++i) {
    out_labels[i] = 0;
  }
  for (uint i = 0; i < args.output_property_capacity * 6u; ++i) {
    out_properties[i] = 0;
  }

  const ulong shape = header[3];
  const uint layer = uint(shape & 0xfful);
  const uint shape_labels = uint((shape >> 8) & 0xfffful);
  const uint shape_properties = uint((shape >> 24) & 0xfffful);
  const uint shape_receipts = uint((shape >> 40) & 0xfffful);
  const bool execution_zero = args.execution_high_low == 0 && args.execution_high_high == 0 &&
                              args.execution_low_low == 0 && args.execution_low_high == 0;
  if (header[0] != QV_CREATE_NODE_ABI_WORD || header[1] != 0 || (shape >> 56) != 0 || layer > QV_MAX_LAYER ||
      shape_labels != args.label_count || shape_properties != args.property_count ||
      shape_receipts != args.receipt_count || args.label_count > 0xffffu || args.property_count > 0xffffu ||
      args.receipt_count > 0xffffu || args.label_name_count > 0xffffu || args.property_name_count > 0xffffu ||
      args.output_label_capacity < args.label_count || args.output_property_capacity < args.property_count ||
      args.receipt_record_capacity < args.receipt_count || args.temporal_value_count > args.expression_count ||
      args.expression_count > 0xfffdu || args.receipt_count != args.expression_count + 2u || args.flags != 0 ||
      args.reserved != 0 || execution_zero) {
    qv_create_finish(out_header, QV_CREATE_STATUS_INVALID_HEADER, 0);
    return;
  }

  const uint last = args.receipt_count - 1u;
  const ulong select_metadata = 1ul;            // MutationSelect, Selection
  const ulong rhs_metadata = 2ul | (1ul << 8);  // MutationRhs, MutationCommand(0)
  if (!qv_create_pending_receipt(receipts, select_metadata) ||
      !qv_create_pending_receipt(receipts + ulong(last) * 9ul, rhs_metadata) ||
      receipts[0] == receipts[ulong(last) * 9ul]) {
    qv_create_finish(out_header, QV_CREATE_STATUS_INVALID_RECEIPT, 0);
    return;
  }

  for (uint i = 0; i < args.label_count; ++i) {
    const ulong label = labels[i];
    if (label > 0xfffful || label >= ulong(args.label_name_count)) {
      qv_create_finish(out_header, QV_CREATE_STATUS_INDEX_BOUNDS, 0);
      return;
    }
    if (i > 0 && label <= labels[i - 1]) {
      qv_create_finish(out_header, QV_CREATE_STATUS_MALFORMED_PACKET, 0);
      return;
    }
    out_labels[i] = label;
  }

  uint cursor = 0;           // output payload bytes used
  uint temporal_cursor = 0;  // temporal slots consumed
  uint expression_cursor = 0;
  for (uint p = 0; p < args.property_count; ++p) {
    device const ulong* in = properties + ulong(p) * 8ul;
    device ulong* out = out_properties + ulong(p) * 6ul;
    const ulong name = in[0];
    const ulong tag = in[1];
    const ulong clipped_name = name > 0xfffful ? 0ul : name;
    const ulong clipped_tag = tag > 0xfful ? 0ul : tag;
    out[0] = clipped_name | (clipped_tag << 16) | (ulong(QV_CREATE_STATUS_NOT_EXECUTED) << 24);
    uint status = QV_CREATE_STATUS_SUCCESS;
    if (name > 0xfffful || name >= ulong(args.property_name_count)) {
      status = QV_CREATE_STATUS_INDEX_BOUNDS;
    } else if (p > 0 && name <= properties[ulong(p - 1) * 8ul]) {
      status = QV_CREATE_STATUS_MALFORMED_PACKET;
    } else if (tag > 0xfful || tag > QV_CREATE_VALUE_MAP) {
      status = QV_CREATE_STATUS_MALFORMED_PACKET;
    } else if (tag == QV_CREATE_VALUE_MAP) {
      status = QV_CREATE_STATUS_UNSUPPORTED_DOCUMENT;
    } else if (tag >= QV_CREATE_VALUE_DATE && tag <= QV_CREATE_VALUE_LIST) {
      // Temporal values and temporal lists consume slots in order; a slot
      // the packet does not carry is refused.
      const bool words_ok = qv_create_fits_u32(in[2]) && qv_create_fits_u32(in[3]) &&
                            (tag == QV_CREATE_VALUE_LIST || (in[4] == 0 && in[5] == 0 && in[6] == 0 && in[7] == 0));
      if (!words_ok) {
        status = QV_CREATE_STATUS_MALFORMED_PACKET;
      } else if (tag <= QV_CREATE_VALUE_DURATION &&
                 (in[2] != temporal_cursor || temporal_cursor >= args.temporal_value_count)) {
        status = QV_CREATE_STATUS_TEMPORAL_SLOT_BOUNDS;
      } else {
        // This build's packets carry no temporal rows (the host declines
        // them first): any slot left is out of bounds.
        status = temporal[0] == 7u ? QV_CREATE_STATUS_TEMPORAL_SLOT_BOUNDS : QV_CREATE_STATUS_MALFORMED_PACKET;
      }
    } else if (tag <= QV_CREATE_VALUE_FLOAT) {
      if (in[3] != 0 || in[4] != 0 || in[5] != 0 || in[6] != 0 || in[7] != 0 ||
          (tag == QV_CREATE_VALUE_NULL && in[2] != 0) || (tag == QV_CREATE_VALUE_BOOLEAN && in[2] > 1)) {
        status = QV_CREATE_STATUS_INVALID_SCALAR;
      } else {
        out[1] = in[2];
      }
    } else {
      // STRING or BYTES: the bytes are copied into the output payload.
      const ulong offset = in[2];
      const ulong length = in[3];
      if (!qv_create_fits_u32(offset) || !qv_create_fits_u32(length) || in[4] != 0 || in[5] != 0 || in[6] != 0 ||
          in[7] != 0) {
        status = QV_CREATE_STATUS_MALFORMED_PACKET;
      } else if (offset > ulong(args.input_payload_bytes) || length > ulong(args.input_payload_bytes) - offset) {
        status = QV_CREATE_STATUS_MALFORMED_PACKET;
      } else if (cursor > args.output_payload_capacity || length > ulong(args.output_payload_capacity - cursor)) {
        status = QV_CREATE_STATUS_OUTPUT_CAPACITY;
      } else {
        for (ulong b = 0; b < length; ++b) {
          out_payload[ulong(cursor) + b] = payload[offset + b];
        }
        out[5] = ulong(cursor) | (length << 32);
        cursor += uint(length);
      }
    }
    if (status != QV_CREATE_STATUS_SUCCESS) {
      out[0] = (out[0] & 0xfffffful) | (ulong(status) << 24);
      qv_create_finish(out_header, status, cursor);
      return;
    }
    out[0] = clipped_name | (tag << 16) | (ulong(QV_CREATE_STATUS_SUCCESS) << 24);
  }
  if (temporal_cursor != args.temporal_value_count) {
    qv_create_finish(out_header, QV_CREATE_STATUS_TEMPORAL_SLOT_BOUNDS, cursor);
    return;
  }
  if (expression_cursor != args.expression_count) {
    qv_create_finish(out_header, QV_CREATE_STATUS_INVALID_RECEIPT, cursor);
    return;
  }

  const ulong execution_high = ulong(args.execution_high_low) | (ulong(args.execution_high_high) << 32);
  const ulong execution_low = ulong(args.execution_low_low) | (ulong(args.execution_low_high) << 32);
  for (uint r = 0; r < args.receipt_count; ++r) {
    device ulong* record = receipts + ulong(r) * 9ul;
    record[2] = 1;
    record[3] = execution_high;
    record[4] = execution_low;
    record[5] = record[0];
    record[6] = record[1];
    record[7] = 0x100000001ul;
    record[8] = 2;
  }
  qv_create_finish(out_header, QV_CREATE_STATUS_SUCCESS, cursor);
}

// ---------------------------------------------------------------------------
// Typed SET property intents. One thread walks the rows in order and, in
// each row, the SET commands in order: it evaluates a command's value
// registers (constants, property reads, additions), records the SET as an
// intent with its typed value, and decides whether it changes the property.
// A later command of the same row reads what the row's earlier effectful
// intents wrote. The host gathered every value the program reads, as the
// image holds it, and checks every word of the output before anything is
// published.
// ---------------------------------------------------------------------------

struct QvMutationTypedArgs {
  ulong execution_high;
  ulong execution_low;
  ulong row_count;
  ulong command_count;
  ulong value_count;
  ulong pool_words;
  ulong input_words;
  ulong program_words;
  ulong output_words;
  ulong slot_words;
};

constant ulong QV_MUTATION_TYPED_MAGIC = 0x51564d5554595045ul;
constant ulong QV_MUTATION_TYPED_HEADER_WORDS = 9;
constant ulong QV_MUTATION_TYPED_INTENT_WORDS = 11;
constant ulong QV_MUTATION_TYPED_COMMAND_WORDS = 4;
constant ulong QV_MUTATION_TYPED_VALUE_WORDS = 7;
constant ulong QV_MUTATION_TYPED_CELL_WORDS = 4;
constant ulong QV_MUTATION_TYPED_MAX_COMMANDS = 64;
constant ulong QV_MUTATION_TYPED_MAX_VALUES = 128;
constant ulong QV_MUTATION_TYPED_MAX_STRING_BYTES = 4096;

constant ulong QV_MUTATION_VALUE_NULL = 0;
constant ulong QV_MUTATION_VALUE_BOOLEAN = 1;
constant ulong QV_MUTATION_VALUE_INTEGER = 2;
constant ulong QV_MUTATION_VALUE_FLOAT = 3;
constant ulong QV_MUTATION_VALUE_STRING = 4;

constant ulong QV_MUTATION_OP_CONSTANT = 1;
constant ulong QV_MUTATION_OP_PROPERTY = 2;
constant ulong QV_MUTATION_OP_ADD = 3;

constant ulong QV_MUTATION_SOURCE_POOL = 1;
constant ulong QV_MUTATION_SOURCE_ARENA = 2;

constant ulong QV_MUTATION_STATUS_COMPLETE = 1;
constant ulong QV_MUTATION_STATUS_REJECTED = 2;
constant ulong QV_MUTATION_STATUS_INCOMPATIBLE = 3;
constant ulong QV_MUTATION_STATUS_OVERFLOW = 4;
constant ulong QV_MUTATION_STATUS_CAPACITY = 5;

// A value as the kernel carries it: its tag, payload and, for a string,
// where its bytes are.
struct QvMutationCell {
  ulong tag;
  ulong payload;
  ulong source;
  ulong offset;
  ulong length;
};

// A gathered or constant cell: a well-formed scalar whose string bytes lie
// in the pool.
static bool qv_mutation_typed_cell(device const ulong* words, ulong pool_words, thread QvMutationCell& cell) {
  cell.tag = words[0];
  cell.payload = words[1];
  cell.source = 0;
  cell.offset = 0;
  cell.length = 0;
  if (cell.tag > QV_MUTATION_VALUE_STRING) {
    return false;
  }
  if (cell.tag == QV_MUTATION_VALUE_STRING) {
    const ulong offset = words[2];
    const ulong length = words[3];
    if (cell.payload != 0 || length > QV_MUTATION_TYPED_MAX_STRING_BYTES || offset > pool_words ||
        length > pool_words - offset) {
      return false;
    }
    cell.source = QV_MUTATION_SOURCE_POOL;
    cell.offset = offset;
    cell.length = length;
    return true;
  }
  if (words[2] != 0 || words[3] != 0) {
    return false;
  }
  if (cell.tag == QV_MUTATION_VALUE_NULL && cell.payload != 0) {
    return false;
  }
  return cell.tag != QV_MUTATION_VALUE_BOOLEAN || cell.payload <= 1;
}

// The value an earlier effectful intent of the row wrote to `name`, newest
// first; false when none did.
static bool qv_mutation_typed_overlay(device const ulong* intents, ulong first, ulong end, ulong target, ulong name,
                                      thread QvMutationCell& cell) {
  for (ulong i = end; i > first; --i) {
    device const ulong* it = intents + (i - 1) * QV_MUTATION_TYPED_INTENT_WORDS;
    if (it[10] != 1 || it[9] != 1 || it[3] != target || it[5] != name) {
      continue;
    }
    cell.tag = it[6];
    cell.payload = it[6] == QV_MUTATION_VALUE_STRING ? 0 : it[7];
    cell.source = it[6] == QV_MUTATION_VALUE_STRING ? QV_MUTATION_SOURCE_ARENA : 0;
    cell.offset = it[6] == QV_MUTATION_VALUE_STRING ? it[7] : 0;
    cell.length = it[8];
    return true;
  }
  return false;
}

static ulong qv_mutation_typed_byte(device const ulong* pool, device const ulong* arena, thread const QvMutationCell& c,
                                    ulong index) {
  return c.source == QV_MUTATION_SOURCE_POOL ? pool[c.offset + index] : arena[c.offset + index];
}

// Whether writing `now` over `was` changes nothing: the same tag and
// payload, floats by their bits with every NaN equal, strings byte by byte.
static bool qv_mutation_typed_unchanged(device const ulong* pool, device const ulong* arena,
                                        thread const QvMutationCell& was, thread const QvMutationCell& now) {
  if (was.tag != now.tag) {
    return false;
  }
  if (was.tag == QV_MUTATION_VALUE_FLOAT) {
    const bool was_nan = (was.payload & 0x7ff0000000000000ul) == 0x7ff0000000000000ul &&
                         (was.payload & 0x000ffffffffffffful) != 0;
    const bool now_nan = (now.payload & 0x7ff0000000000000ul) == 0x7ff0000000000000ul &&
                         (now.payload & 0x000ffffffffffffful) != 0;
    if (was_nan || now_nan) {
      return was_nan && now_nan;
    }
    return was.payload == now.payload;
  }
  if (was.tag != QV_MUTATION_VALUE_STRING) {
    return was.payload == now.payload;
  }
  if (was.length != now.length) {
    return false;
  }
  for (ulong b = 0; b < was.length; ++b) {
    if (qv_mutation_typed_byte(pool, arena, was, b) != qv_mutation_typed_byte(pool, arena, now, b)) {
      return false;
    }
  }
  return true;
}

// The packet's shape, as the host derived it with checked arithmetic; the
// counts are bounded first so that none of the products can wrap.
static bool qv_mutation_typed_shape(constant QvMutationTypedArgs& args) {
  const ulong rows = args.row_count;
  const ulong commands = args.command_count;
  const ulong values = args.value_count;
  const ulong stride = 1ul + QV_MUTATION_TYPED_CELL_WORDS * (values + commands);
  const ulong capacity = rows * commands;
  const ulong arena_base =
      QV_MUTATION_TYPED_HEADER_WORDS + 2ul * commands + capacity * QV_MUTATION_TYPED_INTENT_WORDS;
  return commands != 0 && commands <= QV_MUTATION_TYPED_MAX_COMMANDS && values <= QV_MUTATION_TYPED_MAX_VALUES &&
         rows <= 0xfffffffful && args.slot_words <= QV_MUTATION_TYPED_MAX_STRING_BYTES &&
         args.input_words == rows * stride &&
         args.program_words == commands * QV_MUTATION_TYPED_COMMAND_WORDS + values * QV_MUTATION_TYPED_VALUE_WORDS &&
         args.output_words == arena_base + capacity * args.slot_words;
}

// One row's commands, in order: the row's intents at their fixed place
// (row * commands + command), its texts at the intents' arena slots. The
// status the row ends with: complete, or what stopped it.
static ulong qv_mutation_typed_row(device const ulong* inputs, device const ulong* pool,
                                   device const ulong* program, device ulong* output,
                                   constant QvMutationTypedArgs& args, ulong r) {
  const ulong commands = args.command_count;
  const ulong values = args.value_count;
  const ulong cells = values + commands;
  const ulong stride = 1ul + QV_MUTATION_TYPED_CELL_WORDS * cells;
  const ulong capacity = args.row_count * commands;
  const ulong intent_base = QV_MUTATION_TYPED_HEADER_WORDS + 2ul * commands;
  const ulong arena_base = intent_base + capacity * QV_MUTATION_TYPED_INTENT_WORDS;
  const ulong value_base = commands * QV_MUTATION_TYPED_COMMAND_WORDS;
  device ulong* intents = output + intent_base;
  device const ulong* arena = output + arena_base;
  QvMutationCell reg[QV_MUTATION_TYPED_MAX_VALUES];
  device const ulong* row = inputs + r * stride;
  const ulong target = row[0];
  const ulong first = r * commands;
  ulong count = first;
  for (ulong c = 0; c < commands; ++c) {
    device const ulong* command = program + c * QV_MUTATION_TYPED_COMMAND_WORDS;
    const ulong name = command[0];
    const ulong start = command[1];
    const ulong span = command[2];
    const ulong result = command[3];
    if (name > 0xfffful || start > values || span > values - start || result < start || result >= start + span) {
      return QV_MUTATION_STATUS_REJECTED;
    }
    for (ulong j = start; j < start + span; ++j) {
      device const ulong* v = program + value_base + j * QV_MUTATION_TYPED_VALUE_WORDS;
      const ulong op = v[0];
      if (op == QV_MUTATION_OP_CONSTANT) {
        if (v[5] != 0 || v[6] != 0 || !qv_mutation_typed_cell(v + 1, args.pool_words, reg[j])) {
          return QV_MUTATION_STATUS_REJECTED;
        }
      } else if (op == QV_MUTATION_OP_PROPERTY) {
        // v[5] is the name read; an earlier write of the row wins over
        // the gathered cell.
        if (v[5] > 0xfffful || v[1] != 0 || v[2] != 0 || v[3] != 0 || v[4] != 0 || v[6] != 0) {
          return QV_MUTATION_STATUS_REJECTED;
        }
        if (!qv_mutation_typed_overlay(intents, first, count, target, v[5], reg[j]) &&
            !qv_mutation_typed_cell(row + 1 + j * QV_MUTATION_TYPED_CELL_WORDS, args.pool_words, reg[j])) {
          return QV_MUTATION_STATUS_REJECTED;
        }
      } else if (op == QV_MUTATION_OP_ADD) {
        const ulong left = v[5];
        const ulong right = v[6];
        if (left < start || left >= j || right < start || right >= j || v[1] != 0 || v[2] != 0 || v[3] != 0 ||
            v[4] != 0) {
          return QV_MUTATION_STATUS_REJECTED;
        }
        const QvMutationCell a = reg[left];
        const QvMutationCell b = reg[right];
        const bool a_plain = a.tag >= QV_MUTATION_VALUE_INTEGER;
        const bool b_plain = b.tag >= QV_MUTATION_VALUE_INTEGER;
        const bool a_null = a.tag == QV_MUTATION_VALUE_NULL;
        const bool b_null = b.tag == QV_MUTATION_VALUE_NULL;
        reg[j].source = 0;
        reg[j].offset = 0;
        reg[j].length = 0;
        if ((a_null && (b_null || b_plain)) || (b_null && a_plain)) {
          reg[j].tag = QV_MUTATION_VALUE_NULL;
          reg[j].payload = 0;
        } else if (a.tag == QV_MUTATION_VALUE_INTEGER && b.tag == QV_MUTATION_VALUE_INTEGER) {
          const long x = long(a.payload);
          const long y = long(b.payload);
          const long sum = long(a.payload + b.payload);
          if ((x >= 0) == (y >= 0) && (sum >= 0) != (x >= 0)) {
            return QV_MUTATION_STATUS_OVERFLOW;
          }
          reg[j].tag = QV_MUTATION_VALUE_INTEGER;
          reg[j].payload = ulong(sum);
        } else {
          // Floats are not computed here (no binary64 arithmetic on the
          // device), nor joined texts yet: the host answers them.
          return QV_MUTATION_STATUS_INCOMPATIBLE;
        }
      } else {
        return QV_MUTATION_STATUS_REJECTED;
      }
    }
    const QvMutationCell value = reg[result];
    device ulong* it = intents + count * QV_MUTATION_TYPED_INTENT_WORDS;
    it[0] = r;
    it[1] = c;
    it[2] = 0;
    it[3] = target;
    it[4] = 4;
    it[5] = name;
    it[6] = value.tag;
    it[7] = value.tag == QV_MUTATION_VALUE_STRING ? 0 : value.payload;
    it[8] = 0;
    it[9] = 0;
    it[10] = 0;
    QvMutationCell written = value;
    if (value.tag == QV_MUTATION_VALUE_STRING) {
      if (value.length > args.slot_words) {
        return QV_MUTATION_STATUS_CAPACITY;
      }
      const ulong slot = count * args.slot_words;
      for (ulong b = 0; b < value.length; ++b) {
        const ulong byte = qv_mutation_typed_byte(pool, arena, value, b);
        if (byte > 255) {
          return QV_MUTATION_STATUS_REJECTED;
        }
        output[arena_base + slot + b] = byte;
      }
      it[7] = slot;
      it[8] = value.length;
      written.source = QV_MUTATION_SOURCE_ARENA;
      written.offset = slot;
    }
    QvMutationCell was;
    if (!qv_mutation_typed_overlay(intents, first, count, target, name, was) &&
        !qv_mutation_typed_cell(row + 1 + (values + c) * QV_MUTATION_TYPED_CELL_WORDS, args.pool_words, was)) {
      return QV_MUTATION_STATUS_REJECTED;
    }
    // A null over an absent value, or the value already there, writes
    // nothing.
    const bool effect = was.tag == QV_MUTATION_VALUE_NULL ? written.tag != QV_MUTATION_VALUE_NULL
                                                           : !qv_mutation_typed_unchanged(pool, arena, was, written);
    it[9] = effect ? 1 : 0;
    it[10] = 1;
    ++count;
  }
  return QV_MUTATION_STATUS_COMPLETE;
}

// One thread a row: each row's status in `statuses`, its intents in place.
// The header is the first thread's; the closing pass completes it.
kernel void qv_mutation_typed_intents(device const ulong* inputs [[buffer(0)]],
                                      device const ulong* pool [[buffer(1)]],
                                      device const ulong* program [[buffer(2)]],
                                      device ulong* output [[buffer(3)]],
                                      device ulong* statuses [[buffer(4)]],
                                      constant QvMutationTypedArgs& args [[buffer(5)]],
                                      uint gid [[thread_position_in_grid]]) {
  const ulong r = ulong(gid);
  const bool shaped = qv_mutation_typed_shape(args);
  if (r == 0) {
    output[0] = QV_MUTATION_TYPED_MAGIC;
    output[1] = QV_MUTATION_STATUS_REJECTED;
    output[2] = 0;
    output[3] = args.row_count;
    output[4] = args.command_count;
    output[5] = args.execution_high;
    output[6] = args.execution_low;
    output[7] = 2;
    output[8] = shaped ? args.row_count * args.command_count : 0;
  }
  if (!shaped || r >= args.row_count) {
    return;
  }
  statuses[r] = qv_mutation_typed_row(inputs, pool, program, output, args, r);
}

// One thread: the first row's status other than complete stops the run, as
// one pass over the rows in order would stop there; else the counts per
// command of intents and of effects.
kernel void qv_mutation_typed_close(device ulong* output [[buffer(0)]],
                                    device const ulong* statuses [[buffer(1)]],
                                    constant QvMutationTypedArgs& args [[buffer(2)]],
                                    uint gid [[thread_position_in_grid]]) {
  if (gid != 0 || !qv_mutation_typed_shape(args)) {
    return;
  }
  const ulong rows = args.row_count;
  const ulong commands = args.command_count;
  for (ulong r = 0; r < rows; ++r) {
    if (statuses[r] != QV_MUTATION_STATUS_COMPLETE) {
      output[1] = statuses[r];
      return;
    }
  }
  const ulong counters = QV_MUTATION_TYPED_HEADER_WORDS;
  device const ulong* intents = output + counters + 2ul * commands;
  for (ulong c = 0; c < commands; ++c) {
    output[counters + 2ul * c] = rows;
    output[counters + 2ul * c + 1] = 0;
  }
  const ulong capacity = rows * commands;
  for (ulong i = 0; i < capacity; ++i) {
    output[counters + 2ul * (i % commands) + 1] += intents[i * QV_MUTATION_TYPED_INTENT_WORDS + 9];
  }
  output[2] = capacity;
  output[1] = QV_MUTATION_STATUS_COMPLETE;
}
