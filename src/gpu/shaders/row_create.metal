#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// The row CREATE of nodes and of relationships between them: they compute
// intents and never change the store. A thread walks each of its work
// rows' commands in order; each created entity takes its identity from its
// command's block of the statement's fresh identities of its kind, each
// relationship the identities its row's endpoint nodes took, and each
// property its value from the program's literals or from the row's entry
// for an input key (NULL where the row has none). The
// output names where every value came from beside the value's words, so the
// host checks each record against the input it admitted before anything is
// published. A second kernel completes the receipts.
// ---------------------------------------------------------------------------

struct QvRowCreateArgs {
  ulong row_count;
  ulong entry_count;
  ulong command_count;
  ulong property_count;
  ulong literal_count;
  ulong key_count;
  ulong node_origin;
  ulong rows_present;
  ulong row_words;
  ulong execution_high;
  ulong execution_low;
  ulong receipt_count;
  ulong relationship_origin;
  ulong match_count;
  ulong input_rows;
};

constant ulong QV_ROW_CREATE_LITERAL = 0x8000000000000000ul;
constant ulong QV_ROW_CREATE_DONE = 1ul << 40;
constant ulong QV_ROW_CREATE_REJECTED = 2ul << 40;
constant ulong QV_ROW_CREATE_SOURCE_INPUT = 1;
constant ulong QV_ROW_CREATE_COMMAND_WORDS = 6;
constant ulong QV_ROW_CREATE_RELATIONSHIP = 1;
constant ulong QV_ROW_CREATE_MATCHED = 2;
constant ulong QV_ROW_CREATE_SET_MATCHED = 3;

// The identity command `c` gives work row `w` (a MATCH's, the node the
// host bound the row to); 0, which no entity takes, for a command the
// program does not hold.
static ulong qv_row_create_identity(device const ulong* program, device const ulong* bound,
                                    constant QvRowCreateArgs& args, ulong c, ulong w) {
  if (c >= args.command_count) {
    return 0;
  }
  device const ulong* command = program + QV_ROW_CREATE_COMMAND_WORDS * c;
  if (command[2] == QV_ROW_CREATE_MATCHED) {
    return command[3] < args.match_count ? bound[w * args.match_count + command[3]] : 0;
  }
  const ulong origin = command[2] == QV_ROW_CREATE_RELATIONSHIP ? args.relationship_origin : args.node_origin;
  return origin + command[3] * args.row_count + w;
}

// The entry of the row holding `key`, or `end` when the row lacks it. A row
// that carries every key holds key k at entry k.
static ulong qv_row_create_find(device const ushort* keys, ulong begin, ulong end, ulong key) {
  if (key < end - begin && ulong(keys[begin + key]) == key) {
    return begin + key;
  }
  ulong lo = begin;
  ulong hi = end;
  while (lo < hi) {
    const ulong mid = lo + (hi - lo) / 2;
    if (ulong(keys[mid]) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < end && ulong(keys[lo]) == key ? lo : end;
}

kernel void qv_row_create_intents(device const ulong* ends [[buffer(0)]],
                                  device const ushort* keys [[buffer(1)]],
                                  device const ulong* cells [[buffer(2)]],
                                  device const ulong* program [[buffer(3)]],
                                  device ulong* output [[buffer(4)]],
                                  device const ulong* sources [[buffer(5)]],
                                  device const ulong* bound [[buffer(6)]],
                                  constant QvRowCreateArgs& args [[buffer(7)]],
                                  uint gid [[thread_position_in_grid]],
                                  uint grid [[threads_per_grid]]) {
  // A small statement runs fewer threads than rows, each taking every
  // grid'th row: one threadgroup then, with no fan-out to wait for.
  for (ulong w = ulong(gid); w < args.row_count; w += ulong(grid)) {
    // A work row reads the entries of its input row: itself, or the row the
    // MATCHes multiplied.
    const ulong source = args.match_count != 0 ? sources[w] : w;
    ulong begin = 0;
    ulong end = 0;
    if (args.rows_present != 0 && source < args.input_rows) {
      begin = source == 0 ? 0 : ends[source - 1];
      end = ends[source];
    }
    const bool entries_ok = begin <= end && end <= args.entry_count && (args.rows_present == 0 || source < args.input_rows);
    const ulong commands = args.command_count;
    const ulong property_base = QV_ROW_CREATE_COMMAND_WORDS * commands;
    const ulong literal_base = property_base + 3 * args.property_count;
    device ulong* out = output + w * args.row_words;
    for (ulong c = 0; c < commands; ++c) {
      device const ulong* command = program + QV_ROW_CREATE_COMMAND_WORDS * c;
      // A SET of MATCHed nodes is the publisher's to write: no words.
      if (command[2] == QV_ROW_CREATE_SET_MATCHED) {
        continue;
      }
      const ulong first = command[0];
      const ulong count = command[1];
      out[0] = qv_row_create_identity(program, bound, args, c, w);
      if (command[2] == QV_ROW_CREATE_MATCHED) {
        out[1] = source;
        out += 2;
        continue;
      }
      out[1] = w;
      if (command[2] == QV_ROW_CREATE_RELATIONSHIP) {
        out[2] = qv_row_create_identity(program, bound, args, command[4], w);
        out[3] = qv_row_create_identity(program, bound, args, command[5], w);
        out += 4;
      } else {
        out += 2;
      }
      const bool span_ok = first <= args.property_count && count <= args.property_count - first;
      for (ulong k = 0; k < count; ++k) {
        if (!span_ok || !entries_ok) {
          out[0] = 0;
          out[1] = QV_ROW_CREATE_REJECTED;
          out[2] = 0;
          out += 3;
          continue;
        }
        device const ulong* p = program + property_base + 3 * (first + k);
        const ulong slot = p[0];
        const ulong kind = p[1];
        const ulong index = p[2];
        if (kind == QV_ROW_CREATE_SOURCE_INPUT) {
          const ulong e = index < args.key_count ? qv_row_create_find(keys, begin, end, index) : end;
          if (index >= args.key_count) {
            out[0] = 0;
            out[1] = QV_ROW_CREATE_REJECTED;
            out[2] = 0;
          } else if (e == end) {
            out[0] = 0;
            out[1] = (slot << 16) | QV_ROW_CREATE_DONE;
            out[2] = 0;
          } else {
            out[0] = e + 1;
            out[1] = cells[2 * e] | (slot << 16) | QV_ROW_CREATE_DONE;
            out[2] = cells[2 * e + 1];
          }
        } else if (index < args.literal_count) {
          device const ulong* literal = program + literal_base + 2 * index;
          out[0] = QV_ROW_CREATE_LITERAL | index;
          out[1] = literal[0] | (slot << 16) | QV_ROW_CREATE_DONE;
          out[2] = literal[1];
        } else {
          out[0] = 0;
          out[1] = QV_ROW_CREATE_REJECTED;
          out[2] = 0;
        }
        out += 3;
      }
    }
  }
}

// Each receipt record holds its obligation's id and metadata and, in word
// 2, what its counts are: 0 the selection (one in, the rows out), 1 a
// command or the output (the rows in and out), 2 the read set (nothing),
// 3 the counts the host's MATCHes gave, in words 3 and 4.
kernel void qv_row_create_receipts(device ulong* receipts [[buffer(0)]],
                                   constant QvRowCreateArgs& args [[buffer(1)]],
                                   uint gid [[thread_position_in_grid]]) {
  if (gid != 0) {
    return;
  }
  for (ulong r = 0; r < args.receipt_count; ++r) {
    device ulong* record = receipts + 9 * r;
    const ulong role = record[2];
    ulong in = 0;
    ulong out = 0;
    if (role == 0) {
      in = 1;
      out = args.row_count;
    } else if (role == 1) {
      in = args.row_count;
      out = args.row_count;
    } else if (role == 3) {
      in = record[3];
      out = record[4];
    } else if (role != 2) {
      record[8] = 0;
      continue;
    }
    record[2] = in;
    record[3] = out;
    record[4] = args.execution_high;
    record[5] = args.execution_low;
    record[6] = record[0];
    record[7] = record[1];
    record[8] = 2;
  }
}
