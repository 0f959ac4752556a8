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
