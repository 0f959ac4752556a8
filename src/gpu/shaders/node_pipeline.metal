#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Node pipelines over a resident image: the selection's ascending node rows
// tile by tile, integer start tests keeping each tile's rows in place, and
// typed columns read at pipeline rows as the i64 order
// keys and projections the host reference reads. No kernel uses a barrier:
// each thread owns one row, or one tile it walks in order. Every read of
// an image column is bounded by the length the host passes.
// ---------------------------------------------------------------------------

constant uint QV_NODE_PIPELINE_NULL_ROW = 0xffffffffu;

struct QvNodePipelineTileArgs {
  ulong row_count;
  ulong tile_rows;
  ulong tile_count;
};

struct QvNodePipelineGatherArgs {
  ulong count;
  ulong value_count;
  ulong validity_count;
  long flip;
  // Nonzero where the pipeline rows are the node rows from `first_row` on,
  // in order, and `rows` is not read.
  ulong first_row;
  uint direct;
};

// Whether `v op operand` holds for 0 =, 1 <>, 2 <, 3 <=, 4 >, 5 >=.
inline bool qv_node_pipeline_compare(long v, long operand, uint op) {
  switch (op) {
    case 0: return v == operand;
    case 1: return v != operand;
    case 2: return v < operand;
    case 3: return v <= operand;
    case 4: return v > operand;
    case 5: return v >= operand;
    default: return false;
  }
}

struct QvNodePipelineRankArgs {
  ulong count;
  ulong id_count;
  ulong validity_count;
  ulong rank_count;
  long flip;
};

// A string column at each pipeline row as the byte-order rank of its
// dictionary id (so keys order as the texts' bytes do), absent rows as for
// the integer gather.
kernel void qv_node_pipeline_gather_string_rank(device const uint* rows [[buffer(0)]],
                                                device const uint* ids [[buffer(1)]],
                                                device const uchar* validity [[buffer(2)]],
                                                device const uint* ranks [[buffer(3)]],
                                                device long* out [[buffer(4)]],
                                                device uchar* valid [[buffer(5)]],
                                                constant QvNodePipelineRankArgs& args [[buffer(6)]],
                                                uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.id_count && row < args.validity_count &&
                 validity[row] != 0 && ulong(ids[row]) < args.rank_count;
  out[i] = present ? (long(ranks[ids[row]]) ^ args.flip) : 0;
  valid[i] = present ? 1 : 0;
}

struct QvNodePipelineMixedKeyArgs {
  ulong count;
  ulong span_count;
  ulong payload_count;
  ulong validity_count;
  long flip;
  uint slot;
  uint chunks;
  uint skip;
  uint lists;
};

// One part of a mixed column's order key, so that the keys' parts in slot
// order sort as the host orders values across kinds: zoned datetimes, local
// datetimes, dates, zoned times, local times, durations, texts (by bytes,
// a prefix first), bytes values, Booleans, then numbers (integers and
// floats by exact value, 1 equal to 1.0 and -0.0 to 0.0, a NaN after every
// number). Slot 0 is the class: -1 a list's key (a column that holds
// them, `lists`), 0 a zoned datetime, 1 a local datetime, 2 a
// date, 3 a zoned time, 4 a local time, 5 a duration, 6 a text, 7 a bytes
// value, 8 a Boolean, 9 a float below -2^63, 10 a number in the int64
// range, 11 a float at or past 2^63, 12 a NaN. A text's, bytes value's or
// list key's slots 1..chunks are its bytes eight at a time (big-endian, zero-padded),
// from chunk `skip` on, the next its length. A zoned datetime's slots 1
// and 2 are its seconds and nanoseconds and its zone name's chunks and
// length follow from slot 3; a local datetime's are its seconds and
// nanoseconds; a date's slot 1 is its day and a local time's its
// nanoseconds; a zoned time's slot 1 is its
// instant (saturated at the int64 ends) and slot 2 its offset; a
// duration's slots 1 and 2 are the high and low words of its length in
// nanoseconds (a month 2629746 seconds, a day 86400). A Boolean's slot 1 is
// 0 or 1; an in-range number's slot 1 is its floor and slot 2 the lowest
// key for a whole number, else the float's key in the order of doubles; an
// out-of-range float's slot 2 is that key. Unused slots are 0; `flip`
// inverts a descending key. The validity byte is 0 for no value, 1 for a
// value, 2 for a value of another kind (a list or a map) and 3 for a
// payload that is not a well-formed encoding.
inline ulong qv_node_pipeline_le(device const uchar* payload, uint at, uint bytes) {
  ulong word = 0;
  for (uint k = 0; k < bytes; ++k) {
    word |= ulong(payload[at + k]) << (8 * k);
  }
  return word;
}

// The signed 128-bit sum `high:low` += value * scale, for scale >= 0.
inline void qv_node_pipeline_add_scaled(thread long& high, thread ulong& low, long value, ulong scale) {
  ulong lo = ulong(value) * scale;
  long hi = long(mulhi(ulong(value), scale)) - (value < 0 ? long(scale) : 0l);
  ulong sum = low + lo;
  high = high + hi + (sum < low ? 1l : 0l);
  low = sum;
}

kernel void qv_node_pipeline_gather_mixed_key(device const uint* rows [[buffer(0)]],
                                              device const uint* spans [[buffer(1)]],
                                              device const uchar* payload [[buffer(2)]],
                                              device const uchar* validity [[buffer(3)]],
                                              device long* out [[buffer(4)]],
                                              device uchar* valid [[buffer(5)]],
                                              constant QvNodePipelineMixedKeyArgs& args [[buffer(6)]],
                                              uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  out[i] = 0;
  uint r = rows[i];
  ulong row = ulong(r);
  if (r == QV_NODE_PIPELINE_NULL_ROW || row >= args.validity_count || validity[row] == 0) {
    valid[i] = 0;
    return;
  }
  if (2 * row + 1 >= args.span_count) {
    valid[i] = 3;
    return;
  }
  uint start = spans[2 * row];
  uint end = spans[2 * row + 1];
  if (end <= start || ulong(end) > args.payload_count) {
    valid[i] = 3;
    return;
  }
  uchar tag = payload[start];
  uint length = end - start;
  long klass = 0;
  long first = 0;
  long second = 0;
  // The bytes read in chunks (a text, a bytes value, a zone name): where
  // they start, how many, and the slot of their first chunk (0: none).
  uint bytes_at = 0;
  uint bytes_count = 0;
  uint bytes_slot = 0;
  if (tag == 14 && args.lists != 0) {
    // A list's key (see qv_node_pipeline_list_order_key).
    klass = -1;
    bytes_at = start + 1;
    bytes_count = length - 1;
    bytes_slot = 1;
  } else if (tag == 4 || tag == 5) {
    klass = tag == 4 ? 6 : 7;
    bytes_at = start + 1;
    bytes_count = length - 1;
    bytes_slot = 1;
  } else if (tag == 1) {
    uchar b = length == 2 ? payload[start + 1] : uchar(2);
    if (b > 1) {
      valid[i] = 3;
      return;
    }
    klass = 8;
    first = long(b);
  } else if (tag == 2 || tag == 3) {
    if (length != 9) {
      valid[i] = 3;
      return;
    }
    ulong word = qv_node_pipeline_le(payload, start + 1, 8);
    long bits = long(word);
    if (tag == 2) {
      klass = 10;
      first = bits;
      second = long(0x8000000000000000ul);
    } else {
      ulong magnitude = word & 0x7ffffffffffffffful;
      bool negative = bits < 0;
      long key = magnitude == 0 ? 0l : (negative ? (bits ^ 0x7fffffffffffffffl) : bits);
      long exponent = long(magnitude >> 52) - 1023;
      if (magnitude > 0x7ff0000000000000ul) {
        klass = 12;
      } else if (magnitude == 0) {
        klass = 10;
        second = long(0x8000000000000000ul);
      } else if (exponent < 0) {
        klass = 10;
        first = negative ? -1 : 0;
        second = key;
      } else if (exponent >= 63) {
        if (negative && magnitude == 0x43e0000000000000ul) {
          klass = 10;
          first = long(0x8000000000000000ul);
          second = long(0x8000000000000000ul);
        } else {
          klass = negative ? 9 : 11;
          second = key;
        }
      } else {
        ulong mantissa = (magnitude & 0x000ffffffffffffful) | 0x0010000000000000ul;
        ulong whole_part;
        bool whole;
        if (exponent >= 52) {
          whole_part = mantissa << ulong(exponent - 52);
          whole = true;
        } else {
          ulong shift = ulong(52 - exponent);
          whole_part = mantissa >> shift;
          whole = (mantissa & ((1ul << shift) - 1ul)) == 0;
        }
        long value = long(whole_part);
        klass = 10;
        first = negative ? (whole ? -value : -value - 1) : value;
        second = whole ? long(0x8000000000000000ul) : key;
      }
    }
  } else if (tag == 6 || tag == 7) {
    if (length != 9) {
      valid[i] = 3;
      return;
    }
    klass = tag == 6 ? 2 : 4;
    first = long(qv_node_pipeline_le(payload, start + 1, 8));
  } else if (tag == 8) {
    if (length != 13) {
      valid[i] = 3;
      return;
    }
    long nanos = long(qv_node_pipeline_le(payload, start + 1, 8));
    long offset = long(int(uint(qv_node_pipeline_le(payload, start + 9, 4))));
    long shift = offset * 1000000000l;
    long instant = long(ulong(nanos) - ulong(shift));
    if (((nanos ^ shift) & (nanos ^ instant)) < 0) {
      instant = shift > 0 ? long(0x8000000000000000ul) : 0x7fffffffffffffffl;
    }
    klass = 3;
    first = instant;
    second = offset;
  } else if (tag == 9 || tag == 10) {
    if (tag == 9 ? length != 13 : length < 13) {
      valid[i] = 3;
      return;
    }
    klass = tag == 10 ? 0 : 1;
    first = long(qv_node_pipeline_le(payload, start + 1, 8));
    second = long(qv_node_pipeline_le(payload, start + 9, 4));
    if (tag == 10) {
      bytes_at = start + 13;
      bytes_count = length - 13;
      bytes_slot = 3;
    }
  } else if (tag == 11) {
    if (length != 29) {
      valid[i] = 3;
      return;
    }
    long high = 0;
    ulong low = 0;
    qv_node_pipeline_add_scaled(high, low, long(qv_node_pipeline_le(payload, start + 1, 8)), 2629746000000000ul);
    qv_node_pipeline_add_scaled(high, low, long(qv_node_pipeline_le(payload, start + 9, 8)), 86400000000000ul);
    qv_node_pipeline_add_scaled(high, low, long(qv_node_pipeline_le(payload, start + 17, 8)), 1000000000ul);
    qv_node_pipeline_add_scaled(high, low, long(int(uint(qv_node_pipeline_le(payload, start + 25, 4)))), 1ul);
    klass = 5;
    first = high;
    second = long(low ^ 0x8000000000000000ul);
  } else if (tag == 0 || tag > 13) {
    valid[i] = 3;
    return;
  } else {
    valid[i] = 2;
    return;
  }
  long chosen = 0;
  if (args.slot == 0) {
    chosen = klass;
  } else if (bytes_slot != 0 && args.slot >= bytes_slot) {
    uint chunk = args.slot - bytes_slot;
    if (chunk < args.chunks) {
      ulong at = ulong(chunk + args.skip) * 8;
      ulong word = 0;
      for (uint k = 0; k < 8; ++k) {
        ulong b = at + k < bytes_count ? ulong(payload[bytes_at + at + k]) : 0ul;
        word = (word << 8) | b;
      }
      chosen = long(word ^ 0x8000000000000000ul);
    } else if (chunk == args.chunks) {
      chosen = long(bytes_count);
    }
  } else if (args.slot == 1) {
    chosen = first;
  } else if (args.slot == 2) {
    chosen = second;
  }
  out[i] = chosen ^ args.flip;
  valid[i] = 1;
}

struct QvNodePipelineEdgeArgs {
  ulong count;
  ulong active_count;
  ulong layer_count;
  ulong type_count;
  ulong wanted_count;
  uint layers;
  uint end_equals_start;
};

struct QvNodePipelineRowsCompareArgs {
  ulong count;
  ulong value_count;
  ulong validity_count;
  long operand;
  uint op;
};

// A candidate of a hop stays where its relationship is live, in an asked
// layer and of an asked type (any, when none is asked), and, for a hop back
// to its start, where it ends at its source; `keep` holds the end node's
// selection on entry. A relationship flag other than 0 or 1 or a layer
// past the last, like a damaged end (2 on entry), leaves 2.
kernel void qv_node_pipeline_edge_keep(device const uint* sources [[buffer(0)]],
                                       device const uint* ends [[buffer(1)]],
                                       device const uint* edges [[buffer(2)]],
                                       device const uchar* edge_active [[buffer(3)]],
                                       device const uchar* edge_layers [[buffer(4)]],
                                       device const long* edge_types [[buffer(5)]],
                                       device const long* wanted [[buffer(6)]],
                                       device uchar* keep [[buffer(7)]],
                                       constant QvNodePipelineEdgeArgs& args [[buffer(8)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint e = edges[i];
  ulong row = ulong(e);
  const uchar was = keep[i];
  const uchar flag = e != QV_NODE_PIPELINE_NULL_ROW && row < args.active_count ? edge_active[row] : 0;
  bool live = flag == 1;
  const bool in_layers = live && row < args.layer_count;
  const uint layer = in_layers ? uint(edge_layers[row]) : 0u;
  if (was > 1 || flag > 1 || layer > 2) {
    keep[i] = 2;
    return;
  }
  bool layered = in_layers && ((args.layers >> layer) & 1u) != 0;
  bool typed = row < args.type_count;
  bool wanted_type = args.wanted_count == 0;
  for (ulong k = 0; k < args.wanted_count && typed; ++k) {
    wanted_type = wanted_type || edge_types[row] == wanted[k];
  }
  bool back = args.end_equals_start == 0 || sources[i] == ends[i];
  keep[i] = was == 1 && live && layered && typed && wanted_type && back ? 1 : 0;
}

// `keep` further kept to the rows whose node has a present value that
// compares true; the null row has none. A damaged row (2) stays 2.
kernel void qv_node_pipeline_rows_compare(device const uint* rows [[buffer(0)]],
                                          device const long* values [[buffer(1)]],
                                          device const uchar* validity [[buffer(2)]],
                                          device uchar* keep [[buffer(3)]],
                                          constant QvNodePipelineRowsCompareArgs& args [[buffer(4)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  const uchar was = keep[i];
  const bool holds = was == 1 && present && qv_node_pipeline_compare(values[row], args.operand, args.op);
  keep[i] = was > 1 ? was : (holds ? 1 : 0);
}

// Each tile writes the pipeline rows whose truth byte is 2 (true), in
// order, into its own slab, and how many; null, false and failed rows are
// dropped.
kernel void qv_node_pipeline_truth_collect(device const uint* rows [[buffer(0)]],
                                           device const uchar* truth [[buffer(1)]],
                                           device uint* slabs [[buffer(2)]],
                                           device ulong* counts [[buffer(3)]],
                                           constant QvNodePipelineTileArgs& args [[buffer(4)]],
                                           uint gid [[thread_position_in_grid]]) {
  const QvNodePipelineTileArgs a = args;
  ulong tile = gid;
  if (tile >= a.tile_count) {
    return;
  }
  ulong begin = tile * a.tile_rows;
  ulong end = min(begin + a.tile_rows, a.row_count);
  device uint* slab = slabs + begin;
  ulong n = 0;
  for (ulong i = begin; i < end; ++i) {
    slab[n] = rows[i];
    n += truth[i] == 2 ? 1 : 0;
  }
  counts[tile] = n;
}

// Each tile writes the rows its mask selects, ascending, into its own slab
// of `tile_rows` entries, and how many; the host joins the slabs in tile
// order. A mask byte other than 0 or 1 (a damaged row the selection met)
// makes the tile's count all ones, which the host refuses as corrupt.
kernel void qv_node_pipeline_tile_collect(device const uchar* mask [[buffer(0)]],
                                          device uint* slabs [[buffer(1)]],
                                          device ulong* counts [[buffer(2)]],
                                          constant QvNodePipelineTileArgs& args [[buffer(3)]],
                                          uint gid [[thread_position_in_grid]]) {
  const QvNodePipelineTileArgs a = args;
  ulong tile = gid;
  if (tile >= a.tile_count) {
    return;
  }
  ulong begin = tile * a.tile_rows;
  ulong end = min(begin + a.tile_rows, a.row_count);
  device uint* slab = slabs + begin;
  ulong n = 0;
  bool damaged = false;
  for (ulong row = begin; row < end; ++row) {
    const uchar m = mask[row];
    slab[n] = uint(row);
    n += m == 1 ? 1 : 0;
    damaged = damaged || m > 1;
  }
  counts[tile] = damaged ? ~ulong(0) : n;
}

// The tiles' rows joined in tile order into `joined`, each tile's from
// the sum of the counts before it: a full tile's rows are its own (its
// slab may be unwritten), another's its slab. A count past its tile (the
// damaged marker among them) is taken as the tile's rows, so that nothing
// is written past the rows; the host refuses such counts before it reads
// the join.
kernel void qv_node_pipeline_tile_join(device const uint* slabs [[buffer(0)]],
                                       device const ulong* counts [[buffer(1)]],
                                       device uint* joined [[buffer(2)]],
                                       constant QvNodePipelineTileArgs& args [[buffer(3)]],
                                       uint gid [[thread_position_in_grid]]) {
  const QvNodePipelineTileArgs a = args;
  ulong tile = gid;
  if (tile >= a.tile_count) {
    return;
  }
  ulong at = 0;
  for (ulong t = 0; t < tile; ++t) {
    at += min(counts[t], min(a.tile_rows, a.row_count - t * a.tile_rows));
  }
  const ulong begin = tile * a.tile_rows;
  const ulong rows = min(a.tile_rows, a.row_count - begin);
  const ulong held = min(counts[tile], rows);
  device uint* out = joined + at;
  if (held == rows) {
    for (ulong i = 0; i < held; ++i) {
      out[i] = uint(begin + i);
    }
    return;
  }
  device const uint* slab = slabs + begin;
  for (ulong i = 0; i < held; ++i) {
    out[i] = slab[i];
  }
}

struct QvNodePipelineTileCompareArgs {
  ulong row_count;
  ulong tile_rows;
  ulong tile_count;
  ulong value_count;
  ulong validity_count;
  long operand;
  uint op;
};

// A tile's rows kept where their value is present and `v op operand`
// holds, at the front of its slab: a full tile's rows are begin + i (its
// slab unwritten), else the slab's. Rows from `limit` on hold no value.
inline ulong qv_node_pipeline_keep_compared(device const long* values, device const uchar* validity,
                                            device uint* slab, bool full, ulong begin, ulong held, ulong limit,
                                            long operand, uint op) {
  ulong n = 0;
  if (full) {
    const ulong stop = min(begin + held, limit);
    for (ulong row = begin; row < stop; ++row) {
      slab[n] = uint(row);
      n += uint(validity[row] != 0) & uint(qv_node_pipeline_compare(values[row], operand, op));
    }
    return n;
  }
  for (ulong i = 0; i < held; ++i) {
    const uint r = slab[i];
    const ulong row = ulong(r);
    const bool keep = row < limit && validity[row] != 0 && qv_node_pipeline_compare(values[row], operand, op);
    slab[n] = r;
    n += keep ? 1 : 0;
  }
  return n;
}

// One start predicate over the rows a tile pass collected: each tile keeps,
// in order at the front of its slab, the rows whose value is present and
// compares true, and writes their count. It reads only the rows the tile
// still holds, so a selection of few rows reads few values, and a run of
// predicates takes one tile pass each rather than one pass over every node.
// A count past its tile (the damaged marker, or a damaged count) is left
// for the host to refuse.
kernel void qv_node_pipeline_tile_compare(device const long* values [[buffer(0)]],
                                          device const uchar* validity [[buffer(1)]],
                                          device uint* slabs [[buffer(2)]],
                                          device ulong* counts [[buffer(3)]],
                                          constant QvNodePipelineTileCompareArgs& args [[buffer(4)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong tile = gid;
  if (tile >= args.tile_count) {
    return;
  }
  const QvNodePipelineTileCompareArgs a = args;
  ulong begin = tile * a.tile_rows;
  ulong held = counts[tile];
  if (begin >= a.row_count || held > min(a.tile_rows, a.row_count - begin)) {
    return;
  }
  device uint* slab = slabs + begin;
  // A full tile's slab may be unwritten: its rows are the tile's own.
  const bool full = held == min(a.tile_rows, a.row_count - begin);
  const ulong limit = min(a.value_count, a.validity_count);
  // One loop an operator, so that each is branch free.
  ulong n = 0;
  switch (a.op) {
    case 0: n = qv_node_pipeline_keep_compared(values, validity, slab, full, begin, held, limit, a.operand, 0u); break;
    case 1: n = qv_node_pipeline_keep_compared(values, validity, slab, full, begin, held, limit, a.operand, 1u); break;
    case 2: n = qv_node_pipeline_keep_compared(values, validity, slab, full, begin, held, limit, a.operand, 2u); break;
    case 3: n = qv_node_pipeline_keep_compared(values, validity, slab, full, begin, held, limit, a.operand, 3u); break;
    case 4: n = qv_node_pipeline_keep_compared(values, validity, slab, full, begin, held, limit, a.operand, 4u); break;
    case 5: n = qv_node_pipeline_keep_compared(values, validity, slab, full, begin, held, limit, a.operand, 5u); break;
    default: break;
  }
  counts[tile] = n;
}

struct QvNodePipelinePageArgs {
  ulong row_count;
  ulong tile_rows;
  ulong tile_count;
  ulong value_count;
  ulong validity_count;
  long flip;
  ulong keep;
  uint nulls_first;
  uint kind;
  ulong rank_count;
  // Nonzero where the path rows are the node rows from `first_row` on, in
  // order, and `rows` is not read.
  ulong first_row;
  uint direct;
  // 2 where a second one-word key (its columns bound after the record)
  // orders the first key's ties, else 1.
  uint keys;
  uint nulls_first2;
  uint kind2;
  long flip2;
  ulong value_count2;
  ulong validity_count2;
  ulong rank_count2;
  // The start tests the scan applies before the order (0 to 2): a row
  // enters only where each test's integer value is present and compares
  // true, so that a tile keeps its first rows among those that pass.
  uint tests;
  uint op1;
  uint op2;
  uint unused;
  long operand1;
  long operand2;
  ulong test_limit1;
  ulong test_limit2;
};

// A path row's place in the stable order of one or two one-word keys: per
// key its group (0 the values or the nulls, whichever come first) and the
// key (the value, inverted for a descending key; 0 for a null; both 0
// without a second key), then its position among the rows.
struct QvNodePipelinePageEntry {
  long key;
  long key2;
  uint position;
  uint later;
  uint later2;
  uint unused;
};

// A row's order key as the gathers write it before the flip: kind 0 an
// integer, 1 a float's ordered bits (one NaN, one zero), 2 a text's rank
// (`values_count` then counts the ids). False where the row holds none.
inline bool qv_node_pipeline_page_key(device const long* values, device const uchar* validity,
                                      device const uint* ids, device const uint* ranks, uint r, ulong value_count,
                                      ulong validity_count, ulong rank_count, uint kind, thread long& key) {
  ulong row = ulong(r);
  if (r == QV_NODE_PIPELINE_NULL_ROW || row >= value_count || row >= validity_count || validity[row] == 0) {
    return false;
  }
  if (kind == 2) {
    uint id = ids[row];
    if (ulong(id) >= rank_count) {
      return false;
    }
    key = long(ranks[id]);
    return true;
  }
  long bits = values[row];
  if (kind == 1) {
    ulong magnitude = ulong(bits) & 0x7ffffffffffffffful;
    if (magnitude > 0x7ff0000000000000ul) {
      bits = 0x7fffffffffffffffl;
    } else if (magnitude == 0) {
      bits = 0;
    } else if (bits < 0) {
      bits = bits ^ 0x7fffffffffffffffl;
    }
  }
  key = bits;
  return true;
}

inline bool qv_node_pipeline_entry_after(QvNodePipelinePageEntry a, QvNodePipelinePageEntry b) {
  if (a.later != b.later) {
    return a.later > b.later;
  }
  if (a.key != b.key) {
    return a.key > b.key;
  }
  if (a.later2 != b.later2) {
    return a.later2 > b.later2;
  }
  if (a.key2 != b.key2) {
    return a.key2 > b.key2;
  }
  return a.position > b.position;
}

// Enters a row's entry into a tile's heap of the first `keep` entries (as
// qv_node_pipeline_entry_after orders them), `size` the entries held; the
// root's group and key are kept beside it once it is full.
inline void qv_node_pipeline_page_enter(device QvNodePipelinePageEntry* heap, thread ulong& size, ulong keep,
                                        QvNodePipelinePageEntry e, thread uint& root_later, thread long& root_key) {
  if (size < keep) {
    // Up from the new leaf while the entry comes after its parent.
    ulong at = size;
    size += 1;
    while (at > 0) {
      ulong parent = (at - 1) / 2;
      if (!qv_node_pipeline_entry_after(e, heap[parent])) {
        break;
      }
      heap[at] = heap[parent];
      at = parent;
    }
    heap[at] = e;
  } else if (qv_node_pipeline_entry_after(heap[0], e)) {
    // The last kept entry leaves; down from the root.
    ulong at = 0;
    while (true) {
      ulong child = 2 * at + 1;
      if (child >= size) {
        break;
      }
      if (child + 1 < size && qv_node_pipeline_entry_after(heap[child + 1], heap[child])) {
        child += 1;
      }
      if (!qv_node_pipeline_entry_after(heap[child], e)) {
        break;
      }
      heap[at] = heap[child];
      at = child;
    }
    heap[at] = e;
  }
  if (size == keep) {
    root_later = heap[0].later;
    root_key = heap[0].key;
  }
}

// Rows a full heap's scan tests at once before it reads any of them one by
// one (at most a mask's bits).
constant ulong QV_NODE_PIPELINE_PAGE_BLOCK = 32;

// A path row's key as qv_node_pipeline_page_key reads it (1 where
// present), without branches, so that a loop of them takes no branch a
// row. `kind` and `direct` are constants at each call; a direct row is
// below `limit`, and `limit` and the ranks are not empty (index 0 stands
// in for a row that holds no value). Inlined, so that the constants hold.
__attribute__((always_inline)) inline uint qv_node_pipeline_page_row_key(
    device const uint* rows, device const long* values, device const uchar* validity, device const uint* ids,
    device const uint* ranks, ulong i, ulong first_row, ulong limit, ulong rank_count, uint kind, uint direct,
    thread long& key) {
  ulong row = 0;
  uint ok = 1;
  if (direct != 0) {
    row = first_row + i;
  } else {
    const ulong r = ulong(rows[i]);
    ok = uint(r < limit);
    row = ok != 0 ? r : 0;
  }
  ok &= uint(validity[row] != 0);
  if (kind == 2) {
    const ulong id = ulong(ids[row]);
    ok &= uint(id < rank_count);
    key = long(ranks[id < rank_count ? id : 0]);
    return ok;
  }
  long bits = values[row];
  if (kind == 1) {
    const ulong magnitude = ulong(bits) & 0x7ffffffffffffffful;
    const long ordered = bits < 0 ? (bits ^ 0x7fffffffffffffffl) : bits;
    bits = magnitude > 0x7ff0000000000000ul ? 0x7fffffffffffffffl : (magnitude == 0 ? 0l : ordered);
  }
  key = bits;
  return ok;
}

// Whether the branch-free reads serve the rows [begin, end): the columns
// and (for a text key) the ranks are not empty, and direct rows stay below
// `limit`.
inline bool qv_node_pipeline_page_rows_read(ulong limit, ulong rank_count, ulong first_row, ulong end, uint kind,
                                            uint direct) {
  return limit != 0 && (kind != 2 || rank_count != 0) && (direct == 0 || first_row + end <= limit);
}

// The rows of [from, to) that may come before a full heap's root, as a
// mask (bit j for row from + j): their group is earlier, or the same with a
// smaller key (a later position never comes before an entry of its own
// group and key), or, where a second key orders the ties (`ties`), the
// same key too. The scan's own test, without branches: a row without a
// value enters or not as its whole group does, and a row with one by its
// group or, in the root's group, by its key alone, so that a block of rows
// none of which can enter is passed over in a few instructions a row. As
// the root only moves earlier, a row left out cannot enter later in the
// block either. Inlined, so that its caller's constants hold.
__attribute__((always_inline)) inline ulong qv_node_pipeline_page_block_enters(
    device const uint* rows, device const long* values, device const uchar* validity, device const uint* ids,
    device const uint* ranks, ulong from, ulong to, ulong first_row, ulong limit, ulong rank_count, long flip,
    uint nulls_first, uint root_later, long root_key, uint kind, uint direct, uint ties) {
  // A present row's group is 1 where the nulls come first; an absent row
  // is in the other group with key 0, so it enters only where its group
  // comes before the root's (a root among the nulls has key 0 too), or
  // ties it where a second key decides.
  const uint present_later = nulls_first != 0 ? 1u : 0u;
  const uint absent_later = 1u - present_later;
  const ulong absent = ulong(absent_later < root_later) | (ulong(ties) & ulong(absent_later == root_later));
  ulong mask = 0;
  if (present_later != root_later) {
    // Present rows enter all or none: only their presence is read.
    const ulong present = ulong(present_later < root_later);
    for (ulong i = from; i < to; ++i) {
      const ulong r = direct != 0 ? first_row + i : ulong(rows[i]);
      const ulong row = r < limit ? r : 0;
      uint ok = uint(r < limit) & uint(validity[row] != 0);
      if (kind == 2) {
        ok &= uint(ulong(ids[row]) < rank_count);
      }
      mask |= (ok != 0 ? present : absent) << (i - from);
    }
    return mask;
  }
  for (ulong i = from; i < to; ++i) {
    long key = 0;
    const uint ok =
        qv_node_pipeline_page_row_key(rows, values, validity, ids, ranks, i, first_row, limit, rank_count, kind,
                                      direct, key);
    const long k = key ^ flip;
    mask |= (ok != 0 ? (ulong(k < root_key) | (ulong(ties) & ulong(k == root_key))) : absent) << (i - from);
  }
  return mask;
}

// The second key's columns, read as qv_node_pipeline_page_key reads them.
struct QvNodePipelinePageTies {
  device const long* values;
  device const uchar* validity;
  device const uint* ids;
  device const uint* ranks;
};

// A row's second key into its entry.
inline void qv_node_pipeline_page_second_key(thread const QvNodePipelinePageTies& t, uint r,
                                             const QvNodePipelinePageArgs a, thread QvNodePipelinePageEntry& e) {
  long key2 = 0;
  const bool present2 = qv_node_pipeline_page_key(t.values, t.validity, t.ids, t.ranks, r, a.value_count2,
                                                  a.validity_count2, a.rank_count2, a.kind2, key2);
  e.key2 = present2 ? (key2 ^ a.flip2) : 0;
  e.later2 = present2 == (a.nulls_first2 != 0) ? 1 : 0;
}

// The start tests' columns, read as qv_node_pipeline_tile_compare reads
// them.
struct QvNodePipelinePageTests {
  device const long* values1;
  device const uchar* validity1;
  device const long* values2;
  device const uchar* validity2;
};

// The states (bit 0 below, 1 equal, 2 above the operand) an operator holds
// at, so that a test takes no branch a row.
inline uint qv_node_pipeline_op_states(uint op) {
  switch (op) {
    case 0: return 2u;
    case 1: return 5u;
    case 2: return 1u;
    case 3: return 3u;
    case 4: return 4u;
    case 5: return 6u;
    default: return 0u;
  }
}

// 1 where node row `r` has a value below `limit` whose state `states` holds.
__attribute__((always_inline)) inline uint qv_node_pipeline_page_test(device const long* values,
                                                                      device const uchar* validity, ulong r,
                                                                      ulong limit, long operand, uint states) {
  const uint ok = uint(r < limit);
  const ulong row = ok != 0 ? r : 0;
  const long v = values[row];
  const uint holds = (uint(v < operand) & states) | (uint(v == operand) & (states >> 1)) |
                     (uint(v > operand) & (states >> 2));
  return ok & uint(validity[row] != 0) & holds & 1u;
}

// Whether node row `r` passes every start test (`tests` a constant at
// each call).
__attribute__((always_inline)) inline uint qv_node_pipeline_page_passes(thread const QvNodePipelinePageTests& t,
                                                                        const QvNodePipelinePageArgs a, ulong r,
                                                                        uint tests, uint states1, uint states2) {
  uint ok = qv_node_pipeline_page_test(t.values1, t.validity1, r, a.test_limit1, a.operand1, states1);
  if (tests > 1) {
    ok &= qv_node_pipeline_page_test(t.values2, t.validity2, r, a.test_limit2, a.operand2, states2);
  }
  return ok;
}

// The bits set in a mask.
inline ulong qv_node_pipeline_bits(ulong v) {
  v = v - ((v >> 1) & 0x5555555555555555ul);
  v = (v & 0x3333333333333333ul) + ((v >> 2) & 0x3333333333333333ul);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0ful;
  return (v * 0x0101010101010101ul) >> 56;
}

// The rows of [from, to) that pass every start test, as a mask (bit j for
// row from + j), without branches.
__attribute__((always_inline)) inline ulong qv_node_pipeline_page_block_passes(
    device const uint* rows, thread const QvNodePipelinePageTests& t, const QvNodePipelinePageArgs a, ulong from,
    ulong to, uint direct, uint tests, uint states1, uint states2) {
  ulong mask = 0;
  for (ulong i = from; i < to; ++i) {
    const ulong r = direct != 0 ? a.first_row + i : ulong(rows[i]);
    mask |= ulong(qv_node_pipeline_page_passes(t, a, r, tests, states1, states2)) << (i - from);
  }
  return mask;
}

// Rows of a block that may enter past which its tests are read over the
// whole block at once rather than row by row.
constant ulong QV_NODE_PIPELINE_PAGE_BLOCK_TESTS = 4;

// A tile's sample for its scan's first bound: one row in this many, and
// its rows that pass the tests: at least this many, and more the longer
// the page, so that the tile's rows up to the sample's last kept key are
// about 8 + 3 * keep / 128 sampled rows' worth, rarely fewer than the page.
// Pages shorter than QV_NODE_PIPELINE_PAGE_SAMPLED take no sample: their
// heaps take few entries, and each sampled row is a line read apart from
// the scan's stream (`s LIMIT 10` took about 1.4 times as long with one).
constant ulong QV_NODE_PIPELINE_PAGE_SAMPLE = 128;
constant ulong QV_NODE_PIPELINE_PAGE_SAMPLE_KEPT = 8;
constant ulong QV_NODE_PIPELINE_PAGE_SAMPLED = 32;

// One tile's scan (see qv_node_pipeline_tile_page); `kind`, `direct` and
// `ties` (1 where the second key orders the first's ties) are constants at
// each call, so that each scan's loops are its own (the scans are inlined
// for it).
__attribute__((always_inline)) inline ulong qv_node_pipeline_page_tile(
    device const uint* rows, device const long* values, device const uchar* validity, device const uint* ids,
    device const uint* ranks, thread const QvNodePipelinePageTies& second, thread const QvNodePipelinePageTests& tested,
    device QvNodePipelinePageEntry* heap, const QvNodePipelinePageArgs a, ulong begin, ulong end, uint kind,
    uint direct, uint ties, uint tests) {
  ulong size = 0;
  const uint states1 = qv_node_pipeline_op_states(a.op1), states2 = qv_node_pipeline_op_states(a.op2);
  // The root's group and key, kept beside the heap once it is full: every
  // later row comes after an entry of its group and key (its position is
  // later), so one that does not come before them is passed over here.
  uint root_later = 0;
  long root_key = 0;
  const ulong limit = min(min(a.value_count, a.validity_count), ulong(QV_NODE_PIPELINE_NULL_ROW));
  // Before the heap is full every row would enter it, and a tile's heap
  // takes about keep * (1 + ln(rows / keep)) entries in all. A sample's
  // `sampled` first entries bound the first key instead: a row after the
  // last of them is passed over until the heap is full. Where the tile
  // then holds fewer than `keep` rows up to that bound, rows it passed
  // over may be on its page: it is scanned again without one.
  const ulong sampled = QV_NODE_PIPELINE_PAGE_SAMPLE_KEPT + 3 * a.keep / QV_NODE_PIPELINE_PAGE_SAMPLE;
  uint bounded = 0;
  uint bound_later = 0;
  long bound_key = 0;
  if (a.keep >= QV_NODE_PIPELINE_PAGE_SAMPLED && end - begin >= 4 * sampled * QV_NODE_PIPELINE_PAGE_SAMPLE) {
    ulong held = 0;
    for (ulong s = begin; s < end; s += QV_NODE_PIPELINE_PAGE_SAMPLE) {
      const uint r = direct != 0 ? uint(a.first_row + s) : rows[s];
      if (tests != 0 && qv_node_pipeline_page_passes(tested, a, ulong(r), tests, states1, states2) == 0) {
        continue;
      }
      long key = 0;
      const bool present = qv_node_pipeline_page_key(values, validity, ids, ranks, r, a.value_count,
                                                     a.validity_count, a.rank_count, kind, key);
      QvNodePipelinePageEntry e;
      e.key = present ? (key ^ a.flip) : 0;
      e.key2 = 0;
      e.position = uint(s);
      e.later = present == (a.nulls_first != 0) ? 1 : 0;
      e.later2 = 0;
      e.unused = 0;
      qv_node_pipeline_page_enter(heap, held, sampled, e, bound_later, bound_key);
    }
    bounded = held == sampled ? 1u : 0u;
  }
  ulong i = begin;
  while (i < end) {
    const ulong stop = min(i + QV_NODE_PIPELINE_PAGE_BLOCK, end);
    // Once the heap is full (or under the sample's bound), a block's rows
    // are read one by one only where the block's test finds they may
    // enter, in their order. The bound keeps its ties.
    // Each call's `ties` a constant, so that its loop is its own.
    ulong mask = ~0ul;
    if ((size == a.keep || bounded != 0) &&
        qv_node_pipeline_page_rows_read(limit, a.rank_count, a.first_row, stop, kind, direct)) {
      mask = size == a.keep
                 ? qv_node_pipeline_page_block_enters(rows, values, validity, ids, ranks, i, stop, a.first_row,
                                                      limit, a.rank_count, a.flip, a.nulls_first, root_later,
                                                      root_key, kind, direct, ties)
                 : qv_node_pipeline_page_block_enters(rows, values, validity, ids, ranks, i, stop, a.first_row,
                                                      limit, a.rank_count, a.flip, a.nulls_first, bound_later,
                                                      bound_key, kind, direct, 1u);
    }
    // Where many of the block's rows may enter, its tests are read in one
    // branch-free pass; else only at the rows that may.
    uint tested_rows = tests;
    if (tests != 0 && mask != 0 && (mask == ~0ul || qv_node_pipeline_bits(mask) > QV_NODE_PIPELINE_PAGE_BLOCK_TESTS)) {
      mask &= qv_node_pipeline_page_block_passes(rows, tested, a, i, stop, direct, tests, states1, states2);
      tested_rows = 0;
    }
    while (mask != 0) {
      const ulong low = mask & (~mask + 1);
      mask ^= low;
      const ulong at = i + (63 - clz(low));
      if (at >= stop) {
        break;
      }
      long key = 0;
      const uint r = direct != 0 ? uint(a.first_row + at) : rows[at];
      // The start tests are read only at rows the order may keep: a block
      // none of whose keys can enter reads none of them.
      if (tested_rows != 0 && qv_node_pipeline_page_passes(tested, a, ulong(r), tests, states1, states2) == 0) {
        continue;
      }
      bool present = qv_node_pipeline_page_key(values, validity, ids, ranks, r, a.value_count, a.validity_count,
                                               a.rank_count, kind, key);
      QvNodePipelinePageEntry e;
      e.key = present ? (key ^ a.flip) : 0;
      e.key2 = 0;
      e.position = uint(at);
      e.later = present == (a.nulls_first != 0) ? 1 : 0;
      e.later2 = 0;
      e.unused = 0;
      if (size == a.keep &&
          (e.later > root_later || (e.later == root_later && (e.key > root_key || (e.key == root_key && ties == 0))))) {
        continue;
      }
      if (size < a.keep && bounded != 0 &&
          (e.later > bound_later || (e.later == bound_later && e.key > bound_key))) {
        continue;
      }
      if (ties != 0) {
        // Only a row tying or passing the root's first key reads its second.
        qv_node_pipeline_page_second_key(second, r, a, e);
      }
      qv_node_pipeline_page_enter(heap, size, a.keep, e, root_later, root_key);
    }
    i = stop;
    if (i == end && bounded != 0 && size < a.keep) {
      bounded = 0;
      size = 0;
      i = begin;
    }
  }
  return size;
}

// A tile's scan by its first key's kind and its rows' source.
__attribute__((always_inline)) inline ulong qv_node_pipeline_page_scan(
    device const uint* rows, device const long* values, device const uchar* validity, device const uint* ids,
    device const uint* ranks, thread const QvNodePipelinePageTies& t, thread const QvNodePipelinePageTests& s,
    device QvNodePipelinePageEntry* heap, const QvNodePipelinePageArgs a, ulong begin, ulong end, uint direct,
    uint ties, uint tests) {
  switch (a.kind * 2 + direct) {
    case 0:
      return qv_node_pipeline_page_tile(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, 0u, 0u, ties,
                                        tests);
    case 1:
      return qv_node_pipeline_page_tile(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, 0u, 1u, ties,
                                        tests);
    case 2:
      return qv_node_pipeline_page_tile(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, 1u, 0u, ties,
                                        tests);
    case 3:
      return qv_node_pipeline_page_tile(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, 1u, 1u, ties,
                                        tests);
    case 4:
      return qv_node_pipeline_page_tile(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, 2u, 0u, ties,
                                        tests);
    case 5:
      return qv_node_pipeline_page_tile(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, 2u, 1u, ties,
                                        tests);
    default:
      return qv_node_pipeline_page_tile(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, a.kind, direct,
                                        ties, tests);
  }
}

// The scan by its keys and start tests, each a constant of its own scan.
__attribute__((always_inline)) inline ulong qv_node_pipeline_page_tested(
    device const uint* rows, device const long* values, device const uchar* validity, device const uint* ids,
    device const uint* ranks, thread const QvNodePipelinePageTies& t, thread const QvNodePipelinePageTests& s,
    device QvNodePipelinePageEntry* heap, const QvNodePipelinePageArgs a, ulong begin, ulong end, uint direct,
    uint ties) {
  switch (a.tests) {
    case 0:
      return qv_node_pipeline_page_scan(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, direct, ties,
                                        0u);
    case 1:
      return qv_node_pipeline_page_scan(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, direct, ties,
                                        1u);
    default:
      return qv_node_pipeline_page_scan(rows, values, validity, ids, ranks, t, s, heap, a, begin, end, direct, ties,
                                        2u);
  }
}

// Each tile keeps the first `keep` of its rows in the stable order of one
// one-word key, or two (ties by position), as a heap in its own slab of
// `keep` entries, and how many; the first `keep` rows of the whole order are among the tiles'
// and the host orders those few. One pass reads the key at each row where a
// gather, a sort and a read-back of every row's key did; once the heap is
// full, blocks of rows that cannot enter it are passed over whole.
kernel void qv_node_pipeline_tile_page(device const uint* rows [[buffer(0)]],
                                       device const long* values [[buffer(1)]],
                                       device const uchar* validity [[buffer(2)]],
                                       device const uint* ids [[buffer(3)]],
                                       device const uint* ranks [[buffer(4)]],
                                       device QvNodePipelinePageEntry* entries [[buffer(5)]],
                                       device ulong* counts [[buffer(6)]],
                                       device const long* values2 [[buffer(7)]],
                                       device const uchar* validity2 [[buffer(8)]],
                                       device const uint* ids2 [[buffer(9)]],
                                       device const uint* ranks2 [[buffer(10)]],
                                       device const long* test_values1 [[buffer(11)]],
                                       device const uchar* test_validity1 [[buffer(12)]],
                                       device const long* test_values2 [[buffer(13)]],
                                       device const uchar* test_validity2 [[buffer(14)]],
                                       constant QvNodePipelinePageArgs& args [[buffer(15)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong tile = gid;
  if (tile >= args.tile_count) {
    return;
  }
  const QvNodePipelinePageArgs a = args;
  ulong begin = tile * a.tile_rows;
  ulong end = min(begin + a.tile_rows, a.row_count);
  device QvNodePipelinePageEntry* heap = entries + tile * a.keep;
  ulong size = 0;
  const uint direct = a.direct != 0 ? 1u : 0u;
  const QvNodePipelinePageTies second{values2, validity2, ids2, ranks2};
  const QvNodePipelinePageTests tested{test_values1, test_validity1, test_values2, test_validity2};
  size = a.keys == 2 ? qv_node_pipeline_page_tested(rows, values, validity, ids, ranks, second, tested, heap, a, begin,
                                                    end, direct, 1u)
                     : qv_node_pipeline_page_tested(rows, values, validity, ids, ranks, second, tested, heap, a, begin,
                                                    end, direct, 0u);
  counts[tile] = size;
}

struct QvNodePipelineTileWithinArgs {
  ulong row_count;
  ulong tile_rows;
  ulong tile_count;
  ulong value_count;
  ulong validity_count;
  long flip;
  long bound;
  uint bound_present;
  uint nulls_first;
  uint kind;
  ulong rank_count;
  ulong first_row;
  uint direct;
};

// One listed tile's positions within the bound (see
// qv_node_pipeline_tile_within); `kind` and `direct` are constants at each
// call, so that each loop is its own and branch free where it can be.
inline ulong qv_node_pipeline_within_tile(device const uint* rows, device const long* values,
                                          device const uchar* validity, device const uint* ids,
                                          device const uint* ranks, device uint* slab,
                                          const QvNodePipelineTileWithinArgs a, ulong begin, ulong end, uint kind,
                                          uint direct) {
  const ulong limit = min(min(a.value_count, a.validity_count), ulong(QV_NODE_PIPELINE_NULL_ROW));
  const uint bounded = a.bound_present != 0 ? 1u : 0u;
  const uint nulls_within = a.nulls_first != 0 ? 1u : 0u;
  ulong n = 0;
  if (qv_node_pipeline_page_rows_read(limit, a.rank_count, a.first_row, end, kind, direct)) {
    for (ulong i = begin; i < end; ++i) {
      long key = 0;
      const uint ok = qv_node_pipeline_page_row_key(rows, values, validity, ids, ranks, i, a.first_row, limit,
                                                    a.rank_count, kind, direct, key);
      const uint within = ok != 0 ? (bounded & uint((key ^ a.flip) <= a.bound)) : nulls_within;
      slab[n] = uint(i);
      n += within;
    }
    return n;
  }
  for (ulong i = begin; i < end; ++i) {
    long key = 0;
    const uint r = direct != 0 ? uint(a.first_row + i) : rows[i];
    bool present = qv_node_pipeline_page_key(values, validity, ids, ranks, r, a.value_count, a.validity_count,
                                             a.rank_count, kind, key);
    bool within = present ? (a.bound_present != 0 && (key ^ a.flip) <= a.bound) : a.nulls_first != 0;
    slab[n] = uint(i);
    n += within ? 1 : 0;
  }
  return n;
}

// Each listed tile writes, in order into its own slab, the positions of its
// rows whose one-word key does not come after a bound in the key's order (as
// qv_node_pipeline_key_within tests a gathered key), and how many. Only the
// tiles whose kept rows may not hold every such row are listed.
kernel void qv_node_pipeline_tile_within(device const uint* rows [[buffer(0)]],
                                         device const long* values [[buffer(1)]],
                                         device const uchar* validity [[buffer(2)]],
                                         device const uint* ids [[buffer(3)]],
                                         device const uint* ranks [[buffer(4)]],
                                         device const uint* tiles [[buffer(5)]],
                                         device uint* slabs [[buffer(6)]],
                                         device ulong* counts [[buffer(7)]],
                                         constant QvNodePipelineTileWithinArgs& args [[buffer(8)]],
                                         uint gid [[thread_position_in_grid]]) {
  ulong listed = gid;
  if (listed >= args.tile_count) {
    return;
  }
  const QvNodePipelineTileWithinArgs a = args;
  ulong begin = ulong(tiles[listed]) * a.tile_rows;
  ulong end = min(begin + a.tile_rows, a.row_count);
  device uint* slab = slabs + listed * a.tile_rows;
  const uint direct = a.direct != 0 ? 1u : 0u;
  ulong n = 0;
  switch (a.kind * 2 + direct) {
    case 0: n = qv_node_pipeline_within_tile(rows, values, validity, ids, ranks, slab, a, begin, end, 0u, 0u); break;
    case 1: n = qv_node_pipeline_within_tile(rows, values, validity, ids, ranks, slab, a, begin, end, 0u, 1u); break;
    case 2: n = qv_node_pipeline_within_tile(rows, values, validity, ids, ranks, slab, a, begin, end, 1u, 0u); break;
    case 3: n = qv_node_pipeline_within_tile(rows, values, validity, ids, ranks, slab, a, begin, end, 1u, 1u); break;
    case 4: n = qv_node_pipeline_within_tile(rows, values, validity, ids, ranks, slab, a, begin, end, 2u, 0u); break;
    case 5: n = qv_node_pipeline_within_tile(rows, values, validity, ids, ranks, slab, a, begin, end, 2u, 1u); break;
    default:
      n = qv_node_pipeline_within_tile(rows, values, validity, ids, ranks, slab, a, begin, end, a.kind, direct);
      break;
  }
  counts[listed] = n;
}

// An integer column at each pipeline row: the value where present, else 0
// with validity 0 (the null row and rows past either column are absent).
kernel void qv_node_pipeline_gather_i64(device const uint* rows [[buffer(0)]],
                                        device const long* values [[buffer(1)]],
                                        device const uchar* validity [[buffer(2)]],
                                        device long* out [[buffer(3)]],
                                        device uchar* valid [[buffer(4)]],
                                        constant QvNodePipelineGatherArgs& args [[buffer(5)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = args.direct != 0 ? uint(args.first_row + i) : rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  out[i] = present ? (values[row] ^ args.flip) : 0;
  valid[i] = present ? 1 : 0;
}

// A Boolean column at each pipeline row widened to i64 (false 0, true 1),
// absent rows as for the integer gather.
kernel void qv_node_pipeline_gather_bool(device const uint* rows [[buffer(0)]],
                                         device const uchar* values [[buffer(1)]],
                                         device const uchar* validity [[buffer(2)]],
                                         device long* out [[buffer(3)]],
                                         device uchar* valid [[buffer(4)]],
                                         constant QvNodePipelineGatherArgs& args [[buffer(5)]],
                                         uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = args.direct != 0 ? uint(args.first_row + i) : rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  out[i] = present ? ((values[row] != 0 ? 1l : 0l) ^ args.flip) : 0;
  valid[i] = present ? 1 : 0;
}

// A float column (the doubles' bits) at each pipeline row as an i64 key
// in the host's order of doubles: -0.0 as 0.0, every NaN one value above
// all others; absent rows as for the integer gather.
kernel void qv_node_pipeline_gather_float(device const uint* rows [[buffer(0)]],
                                          device const long* values [[buffer(1)]],
                                          device const uchar* validity [[buffer(2)]],
                                          device long* out [[buffer(3)]],
                                          device uchar* valid [[buffer(4)]],
                                          constant QvNodePipelineGatherArgs& args [[buffer(5)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = args.direct != 0 ? uint(args.first_row + i) : rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  long bits = present ? values[row] : 0;
  ulong magnitude = ulong(bits) & 0x7ffffffffffffffful;
  long key;
  if (magnitude > 0x7ff0000000000000ul) {
    key = 0x7fffffffffffffffl;
  } else if (magnitude == 0) {
    key = 0;
  } else if (bits < 0) {
    key = bits ^ 0x7fffffffffffffffl;
  } else {
    key = bits;
  }
  out[i] = present ? (key ^ args.flip) : 0;
  valid[i] = present ? 1 : 0;
}

struct QvNodePipelineExpandArgs {
  ulong run_count;
  ulong row_count;
  ulong out_offset_count;
  ulong out_neighbor_count;
  ulong out_edge_count;
  ulong in_offset_count;
  ulong in_neighbor_count;
  ulong in_edge_count;
  // Each direction's overlay of replaced rows: its words and its row count.
  ulong out_overlay_word_count;
  ulong out_overlay_row_count;
  ulong in_overlay_word_count;
  ulong in_overlay_row_count;
  uint mode;
  // The candidates' columns written beside their ends and relationships:
  // bit 0 their rows, bit 1 their rows' node (each only where a later
  // kernel reads it).
  uint columns;
};

// A node's adjacency range in one direction as the host reads it, a
// replaced row from the overlay: empty when the offsets do not hold the
// row or the row points past its bound (either column, or the overlay's
// slots). `overlay` says where its entries are. A row whose bit is clear
// reads only the cold offsets; only a marked row walks the trie.
inline void qv_node_pipeline_range(device const uint* offsets, ulong offset_count, ulong neighbor_count,
                                   ulong edge_count, device const uint* words, device const uint* bits,
                                   ulong word_count, ulong overlay_rows, uint s, thread uint& begin, thread uint& end,
                                   thread bool& overlay) {
  begin = 0;
  end = 0;
  overlay = false;
  ulong r = ulong(s);
  if (s == QV_NODE_PIPELINE_NULL_ROW || r + 1 >= offset_count) {
    return;
  }
  QvPathCsrRow row;
  if (qv_csr_row_marked(bits, overlay_rows, r)) {
    row = qv_path_csr_row(offsets, words, word_count, overlay_rows, r);
  } else {
    row.begin = offsets[r];
    row.end = offsets[r + 1ul];
    row.overlay = 0;
  }
  ulong bound = row.overlay != 0 ? qv_csr_overlay_slots(words, word_count)
                                 : (neighbor_count < edge_count ? neighbor_count : edge_count);
  if (row.end < row.begin || ulong(row.end) > bound) {
    return;
  }
  begin = row.begin;
  end = row.end;
  overlay = row.overlay != 0;
}

// Both directions' entries, each row's from its cold columns or from the
// overlay's payload slots.
struct QvNodePipelineAdjacency {
  device const uint* out_neighbors;
  device const uint* out_edges;
  device const uint* in_neighbors;
  device const uint* in_edges;
  device const uint* out_words;
  device const uint* in_words;
  bool out_overlay;
  bool in_overlay;
};

inline uint qv_node_pipeline_neighbor(thread const QvNodePipelineAdjacency& g, bool outgoing, uint k) {
  if (outgoing) return g.out_overlay ? g.out_words[2ul * ulong(k)] : g.out_neighbors[k];
  return g.in_overlay ? g.in_words[2ul * ulong(k)] : g.in_neighbors[k];
}

inline uint qv_node_pipeline_edge(thread const QvNodePipelineAdjacency& g, bool outgoing, uint k) {
  if (outgoing) return g.out_overlay ? g.out_words[2ul * ulong(k) + 1ul] : g.out_edges[k];
  return g.in_overlay ? g.in_words[2ul * ulong(k) + 1ul] : g.in_edges[k];
}

// Both directions' entries from the cold columns alone: the walk of a
// dispatch whose walked directions have no replaced row, so the merged
// walk makes no choice per entry.
struct QvNodePipelineColdAdjacency {
  device const uint* out_neighbors;
  device const uint* out_edges;
  device const uint* in_neighbors;
  device const uint* in_edges;
};

inline uint qv_node_pipeline_neighbor(thread const QvNodePipelineColdAdjacency& g, bool outgoing, uint k) {
  return outgoing ? g.out_neighbors[k] : g.in_neighbors[k];
}

inline uint qv_node_pipeline_edge(thread const QvNodePipelineColdAdjacency& g, bool outgoing, uint k) {
  return outgoing ? g.out_edges[k] : g.in_edges[k];
}

// The next candidate of a walk from `s`: outgoing and incoming rows are
// merged by (neighbour, relationship) when both are walked (mode 2), an
// incoming self-loop left to its outgoing entry; false when none is left.
template <typename Adjacency>
inline bool qv_node_pipeline_next(thread const Adjacency& g, uint s, uint mode, thread uint& i, uint i_end,
                                  thread uint& j, uint j_end, thread uint& n, thread uint& e) {
  if (mode == 2) {
    while (j < j_end && qv_node_pipeline_neighbor(g, false, j) == s) {
      ++j;
    }
  }
  bool take_out;
  if (i < i_end && j < j_end) {
    ulong ko = (ulong(qv_node_pipeline_neighbor(g, true, i)) << 32) | ulong(qv_node_pipeline_edge(g, true, i));
    ulong ki = (ulong(qv_node_pipeline_neighbor(g, false, j)) << 32) | ulong(qv_node_pipeline_edge(g, false, j));
    take_out = ko < ki;
  } else if (i < i_end) {
    take_out = true;
  } else if (j < j_end) {
    take_out = false;
  } else {
    return false;
  }
  if (take_out) {
    n = qv_node_pipeline_neighbor(g, true, i);
    e = qv_node_pipeline_edge(g, true, i);
    ++i;
  } else {
    n = qv_node_pipeline_neighbor(g, false, j);
    e = qv_node_pipeline_edge(g, false, j);
    ++j;
  }
  return true;
}

// A run's candidates into its slots [w, limit), from the walk of rows
// [ob, oe) out and [ib, ie) in; returns the first slot left. `columns` as
// the expansion's record has it.
template <typename Adjacency>
inline ulong qv_node_pipeline_write_run(thread const Adjacency& g, uint s, uint mode, uint ob, uint oe, uint ib,
                                        uint ie, uint p0, uint p1, ulong w, ulong limit, device uint* positions,
                                        device uint* from, device uint* ends, device uint* rels, uint columns) {
  uint i = ob, j = ib, n = 0, e = 0;
  const bool rows = (columns & 1u) != 0, nodes = (columns & 2u) != 0;
  if (p1 - p0 == 1) {
    while (w < limit && qv_node_pipeline_next(g, s, mode, i, oe, j, ie, n, e)) {
      if (rows) {
        positions[w] = p0;
      }
      if (nodes) {
        from[w] = s;
      }
      ends[w] = n;
      rels[w] = e;
      ++w;
    }
    return w;
  }
  while (true) {
    uint gi = i, gj = j, first = 0;
    if (!qv_node_pipeline_next(g, s, mode, i, oe, j, ie, first, e)) {
      break;
    }
    uint size = 1;
    uint ti = i, tj = j;
    while (qv_node_pipeline_next(g, s, mode, ti, oe, tj, ie, n, e) && n == first) {
      i = ti;
      j = tj;
      ++size;
    }
    for (uint q = p0; q < p1; ++q) {
      uint ci = gi, cj = gj;
      for (uint k = 0; k < size && w < limit; ++k) {
        qv_node_pipeline_next(g, s, mode, ci, oe, cj, ie, n, e);
        if (rows) {
          positions[w] = q;
        }
        if (nodes) {
          from[w] = s;
        }
        ends[w] = n;
        rels[w] = e;
        ++w;
      }
    }
  }
  return w;
}

// One thread a run of pipeline rows that end at the same node and agree
// in every node column (one row each on a first hop): it writes the run's
// candidates into its slots, neighbour by neighbour, each neighbour's
// candidates for every row of the run in row order, as the host lists
// paths; the slots past them get the null marker, which no test passes.
// Where the record leaves the rows or their node unwritten, those columns
// are the placeholder and nothing reads them.
kernel void qv_node_pipeline_expand_runs(device const uint* sources [[buffer(0)]],
                                         device const uint* run_begin [[buffer(1)]],
                                         device const ulong* slots [[buffer(2)]],
                                         device const uint* out_offsets [[buffer(3)]],
                                         device const uint* out_neighbors [[buffer(4)]],
                                         device const uint* out_edges [[buffer(5)]],
                                         device const uint* in_offsets [[buffer(6)]],
                                         device const uint* in_neighbors [[buffer(7)]],
                                         device const uint* in_edges [[buffer(8)]],
                                         device uint* positions [[buffer(9)]],
                                         device uint* from [[buffer(10)]],
                                         device uint* ends [[buffer(11)]],
                                         device uint* rels [[buffer(12)]],
                                         device const uint* out_words [[buffer(13)]],
                                         device const uint* in_words [[buffer(14)]],
                                         device const uint* out_bits [[buffer(15)]],
                                         device const uint* in_bits [[buffer(16)]],
                                         constant QvNodePipelineExpandArgs& args [[buffer(17)]],
                                         uint gid [[thread_position_in_grid]]) {
  const QvNodePipelineExpandArgs a = args;
  ulong r = gid;
  if (r >= a.run_count) {
    return;
  }
  uint p0 = run_begin[r];
  uint p1 = run_begin[r + 1];
  if (p1 <= p0 || ulong(p1) > a.row_count) {
    return;
  }
  uint s = sources[p0];
  uint ob = 0, oe = 0, ib = 0, ie = 0;
  QvNodePipelineAdjacency g{out_neighbors, out_edges, in_neighbors, in_edges, out_words, in_words, false, false};
  if (a.mode != 1) {
    qv_node_pipeline_range(out_offsets, a.out_offset_count, a.out_neighbor_count, a.out_edge_count, out_words,
                           out_bits, a.out_overlay_word_count, a.out_overlay_row_count, s, ob, oe, g.out_overlay);
  }
  if (a.mode != 0) {
    qv_node_pipeline_range(in_offsets, a.in_offset_count, a.in_neighbor_count, a.in_edge_count, in_words,
                           in_bits, a.in_overlay_word_count, a.in_overlay_row_count, s, ib, ie, g.in_overlay);
  }
  ulong w = slots[r];
  ulong limit = slots[r + 1];
  // Uniform across the grid: with no replaced row in a walked direction
  // every row is cold, and the walk reads the columns without a choice.
  bool cold = (a.mode == 1 || a.out_overlay_row_count == 0) && (a.mode == 0 || a.in_overlay_row_count == 0);
  if (cold) {
    QvNodePipelineColdAdjacency c{out_neighbors, out_edges, in_neighbors, in_edges};
    w = qv_node_pipeline_write_run(c, s, a.mode, ob, oe, ib, ie, p0, p1, w, limit, positions, from, ends, rels,
                                   a.columns);
  } else {
    w = qv_node_pipeline_write_run(g, s, a.mode, ob, oe, ib, ie, p0, p1, w, limit, positions, from, ends, rels,
                                   a.columns);
  }
  for (; w < limit; ++w) {
    if ((a.columns & 1u) != 0) {
      positions[w] = p0;
    }
    if ((a.columns & 2u) != 0) {
      from[w] = s;
    }
    ends[w] = QV_NODE_PIPELINE_NULL_ROW;
    rels[w] = QV_NODE_PIPELINE_NULL_ROW;
  }
}

struct QvNodePipelineUnusedArgs {
  ulong count;
  ulong used_count;
};

// A path uses a relationship once: `keep` further kept to the candidates
// whose relationship differs from an earlier hop's at their row.
kernel void qv_node_pipeline_edge_unused(device const uint* used [[buffer(0)]],
                                         device const uint* positions [[buffer(1)]],
                                         device const uint* rels [[buffer(2)]],
                                         device uchar* keep [[buffer(3)]],
                                         constant QvNodePipelineUnusedArgs& args [[buffer(4)]],
                                         uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  ulong p = ulong(positions[i]);
  bool again = p < args.used_count && used[p] == rels[i];
  const uchar was = keep[i];
  keep[i] = was > 1 ? was : (was == 1 && !again ? 1 : 0);
}

// A string column at each pipeline row as its dictionary id widened to
// i64 (a grouping key: one id a text), absent rows as for the integer
// gather.
kernel void qv_node_pipeline_gather_string_id(device const uint* rows [[buffer(0)]],
                                              device const uint* ids [[buffer(1)]],
                                              device const uchar* validity [[buffer(2)]],
                                              device long* out [[buffer(3)]],
                                              device uchar* valid [[buffer(4)]],
                                              constant QvNodePipelineGatherArgs& args [[buffer(5)]],
                                              uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = args.direct != 0 ? uint(args.first_row + i) : rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  out[i] = present ? long(ids[row]) : 0;
  valid[i] = present ? 1 : 0;
}

struct QvNodePipelineFirstArgs {
  ulong count;
};

// Over rows ordered by (key, value), each value stays present only at the
// first row of its (key, value) pair, so that counting present values per
// key counts distinct ones; `order` holds the i64 row of each place.
kernel void qv_node_pipeline_first_values(device const long* order [[buffer(0)]],
                                          device const long* keys [[buffer(1)]],
                                          device const uchar* key_valid [[buffer(2)]],
                                          device const long* values [[buffer(3)]],
                                          device const uchar* value_valid [[buffer(4)]],
                                          device uchar* first [[buffer(5)]],
                                          constant QvNodePipelineFirstArgs& args [[buffer(6)]],
                                          uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  ulong p = ulong(order[i]);
  if (p >= args.count) {
    return;
  }
  bool present = value_valid[p] != 0;
  bool repeated = false;
  if (present && i > 0) {
    ulong q = ulong(order[i - 1]);
    if (q < args.count) {
      bool same_key = key_valid[p] == key_valid[q] && (key_valid[p] == 0 || keys[p] == keys[q]);
      repeated = same_key && value_valid[q] != 0 && values[p] == values[q];
    }
  }
  first[p] = present && !repeated ? 1 : 0;
}

struct QvNodePipelineWithinArgs {
  ulong count;
  ulong value_count;
  long bound;
  uint bound_present;
  uint nulls_first;
};

// The rows whose order key does not come after a bound in the key's order
// (a null before every value when nulls come first, after all otherwise;
// a null bound only with nulls first): the rows a page ending at the bound
// can hold.
kernel void qv_node_pipeline_key_within(device const long* values [[buffer(0)]],
                                        device const uchar* validity [[buffer(1)]],
                                        device uchar* mask [[buffer(2)]],
                                        constant QvNodePipelineWithinArgs& args [[buffer(3)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  bool present = i < args.value_count && validity[i] != 0;
  bool within;
  if (!present) {
    within = args.nulls_first != 0;
  } else if (args.bound_present == 0) {
    within = false;
  } else {
    within = values[i] <= args.bound;
  }
  mask[i] = within ? 1 : 0;
}

struct QvNodePipelinePrefixArgs {
  ulong count;
  ulong value_count;
  long bound;
};

// One part of a key of several parts, for a row that may already sort
// before a page's bound on the earlier parts: such a row takes the least
// key, so that a bound found on this part holds it.
kernel void qv_node_pipeline_key_past_prefix(device const long* values [[buffer(0)]],
                                             device const uchar* before [[buffer(1)]],
                                             device long* out [[buffer(2)]],
                                             constant QvNodePipelinePrefixArgs& args [[buffer(3)]],
                                             uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  bool first = i < args.value_count && before[i] != 0;
  out[i] = first ? long(0x8000000000000000ul) : values[i];
}

// Whether a row sorts before a bound on the parts so far: it already did on
// the earlier parts, or its value of this part is below the bound.
kernel void qv_node_pipeline_key_below(device const long* values [[buffer(0)]],
                                       device const uchar* validity [[buffer(1)]],
                                       device uchar* before [[buffer(2)]],
                                       constant QvNodePipelinePrefixArgs& args [[buffer(3)]],
                                       uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  bool present = i < args.value_count && validity[i] != 0;
  if (before[i] == 0 && present && values[i] < args.bound) {
    before[i] = 1;
  }
}

// A u32 column (a datetime's nanoseconds of its second) at each pipeline
// row, widened to i64; absent rows as for the integer gather.
kernel void qv_node_pipeline_gather_u32(device const uint* rows [[buffer(0)]],
                                        device const uint* values [[buffer(1)]],
                                        device const uchar* validity [[buffer(2)]],
                                        device long* out [[buffer(3)]],
                                        device uchar* valid [[buffer(4)]],
                                        constant QvNodePipelineGatherArgs& args [[buffer(5)]],
                                        uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = args.direct != 0 ? uint(args.first_row + i) : rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count && row < args.validity_count &&
                 validity[row] != 0;
  out[i] = present ? (long(values[row]) ^ args.flip) : 0;
  valid[i] = present ? 1 : 0;
}

struct QvNodePipelineClockArgs {
  ulong count;
  ulong first_count;
  ulong second_count;
  ulong third_count;
  ulong fourth_count;
  ulong validity_count;
  long flip;
  uint mode;
};

// One part of a temporal value held in several i64 columns, at each
// pipeline row: mode 0 a zoned time's instant from its nanoseconds and
// offset seconds (saturated at the int64 ends, as the host orders it), 1
// and 2 the high and low words of a duration's length in nanoseconds from
// its months, days, seconds and nanoseconds (a month 2629746 seconds, a
// day 86400). Absent rows as for the integer gather.
kernel void qv_node_pipeline_gather_clock_key(device const uint* rows [[buffer(0)]],
                                              device const long* first [[buffer(1)]],
                                              device const long* second [[buffer(2)]],
                                              device const long* third [[buffer(3)]],
                                              device const long* fourth [[buffer(4)]],
                                              device const uchar* validity [[buffer(5)]],
                                              device long* out [[buffer(6)]],
                                              device uchar* valid [[buffer(7)]],
                                              constant QvNodePipelineClockArgs& args [[buffer(8)]],
                                              uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  bool present = r != QV_NODE_PIPELINE_NULL_ROW && row < args.validity_count && validity[row] != 0 &&
                 row < args.first_count && row < args.second_count &&
                 (args.mode == 0 || (row < args.third_count && row < args.fourth_count));
  if (!present) {
    out[i] = 0;
    valid[i] = 0;
    return;
  }
  long key;
  if (args.mode == 0) {
    long nanos = first[row];
    long shift = second[row] * 1000000000l;
    key = long(ulong(nanos) - ulong(shift));
    if (((nanos ^ shift) & (nanos ^ key)) < 0) {
      key = shift > 0 ? long(0x8000000000000000ul) : 0x7fffffffffffffffl;
    }
  } else {
    long high = 0;
    ulong low = 0;
    qv_node_pipeline_add_scaled(high, low, first[row], 2629746000000000ul);
    qv_node_pipeline_add_scaled(high, low, second[row], 86400000000000ul);
    qv_node_pipeline_add_scaled(high, low, third[row], 1000000000ul);
    qv_node_pipeline_add_scaled(high, low, fourth[row], 1ul);
    key = args.mode == 1 ? high : long(low ^ 0x8000000000000000ul);
  }
  out[i] = key ^ args.flip;
  valid[i] = 1;
}

// ---------------------------------------------------------------------------
// List order keys: each row's canonical list document rewritten as bytes
// whose unsigned order, a prefix first, is the host's order of lists:
// element by element, a list that ends first before one that goes on, and
// elements of different kinds by the order across kinds. An element is its
// kind's byte (a zoned datetime 0x08, a local datetime 0x09, a date 0x0a, a
// zoned time 0x0b, a local time 0x0c, a duration 0x0d, a text or bytes
// value 0x0e, a Boolean 0x0f, a number 0x10, a null 0x11), then its
// payload; the list ends with 0x01, below every kind's byte. Fixed fields
// are big-endian with signed ones' sign bit flipped; a text is 0x01 (a
// bytes value 0x02), its bytes with 0x00 written 0x00 0xff, then 0x00 0x01.
// A number is its class (9 a float below -2^63, 10 one in the int64 range,
// 11 a float at or past 2^63, 12 a NaN), then for class 10 its floor and
// the lowest key for a whole number or else the float's key, for 9 and 11
// the float's key: so 1 and 1.0 write the same bytes. The key is written
// after the tag 5 of a bytes value, so the mixed order key reads it as one.
// Mode 0 measures: each row's length and status (0 no value, 1 a key, 2 a
// list the device leaves to the host: one holding a list or a map, which
// the store's flat lists never do, or a key past 2^31 bytes; 3 bytes that
// are not one list document). Over a mixed column (`mixed`), a list's key
// follows the tag 14 instead, which the mixed key reads as the class of
// lists, and any other value is copied as it is (status 4). Mode 1 writes
// the rows of status 1 and 4 from their offsets, with their spans and
// validity at their node rows.
// ---------------------------------------------------------------------------

struct QvNodePipelineListKeyArgs {
  ulong count;
  ulong span_count;
  ulong payload_count;
  ulong validity_count;
  ulong out_count;
  ulong node_count;
  uint mode;
  uint mixed;
};

inline ulong qv_node_pipeline_word(device const uchar* p, ulong at) {
  ulong w = 0;
  for (uint k = 0; k < 8; ++k) {
    w |= ulong(p[at + k]) << (8 * k);
  }
  return w;
}

// The class, floor and fraction key of an integer or a float's bits, as
// qv_node_pipeline_gather_mixed_key orders numbers.
inline void qv_node_pipeline_number_parts(bool is_float, ulong word, thread long& klass, thread long& first,
                                          thread long& second) {
  long bits = long(word);
  first = 0;
  second = 0;
  if (!is_float) {
    klass = 10;
    first = bits;
    second = long(0x8000000000000000ul);
    return;
  }
  ulong magnitude = word & 0x7ffffffffffffffful;
  bool negative = bits < 0;
  long key = magnitude == 0 ? 0l : (negative ? (bits ^ 0x7fffffffffffffffl) : bits);
  long exponent = long(magnitude >> 52) - 1023;
  if (magnitude > 0x7ff0000000000000ul) {
    klass = 12;
  } else if (magnitude == 0) {
    klass = 10;
    second = long(0x8000000000000000ul);
  } else if (exponent < 0) {
    klass = 10;
    first = negative ? -1 : 0;
    second = key;
  } else if (exponent >= 63) {
    if (negative && magnitude == 0x43e0000000000000ul) {
      klass = 10;
      first = long(0x8000000000000000ul);
      second = long(0x8000000000000000ul);
    } else {
      klass = negative ? 9 : 11;
      second = key;
    }
  } else {
    ulong mantissa = (magnitude & 0x000ffffffffffffful) | 0x0010000000000000ul;
    ulong whole_part;
    bool whole;
    if (exponent >= 52) {
      whole_part = mantissa << ulong(exponent - 52);
      whole = true;
    } else {
      ulong shift = ulong(52 - exponent);
      whole_part = mantissa >> shift;
      whole = (mantissa & ((1ul << shift) - 1ul)) == 0;
    }
    long value = long(whole_part);
    klass = 10;
    first = negative ? (whole ? -value : -value - 1) : value;
    second = whole ? long(0x8000000000000000ul) : key;
  }
}

// The key being written: bytes past `limit` are counted, not stored.
struct QvNodePipelineKeyOut {
  device uchar* out;
  ulong at;
  ulong limit;
  bool write;
};

inline void qv_node_pipeline_put(thread QvNodePipelineKeyOut& k, uchar b) {
  if (k.write && k.at < k.limit) {
    k.out[k.at] = b;
  }
  k.at += 1;
}

inline void qv_node_pipeline_put_be(thread QvNodePipelineKeyOut& k, ulong v, uint bytes) {
  for (uint i = bytes; i-- > 0;) {
    qv_node_pipeline_put(k, uchar((v >> (8 * i)) & 0xfful));
  }
}

inline void qv_node_pipeline_put_text(thread QvNodePipelineKeyOut& k, device const uchar* p, ulong at, ulong n) {
  for (ulong i = 0; i < n; ++i) {
    uchar b = p[at + i];
    qv_node_pipeline_put(k, b);
    if (b == 0) {
      qv_node_pipeline_put(k, 0xff);
    }
  }
  qv_node_pipeline_put(k, 0);
  qv_node_pipeline_put(k, 1);
}

// Writes the key of the scalar of `tag` at `at` (past its tag) and moves
// `at` past it; false where the bytes end early or the tag is no scalar.
inline bool qv_node_pipeline_put_scalar(thread QvNodePipelineKeyOut& k, device const uchar* p, thread ulong& at,
                                        ulong end, uchar tag) {
  const ulong sign = 0x8000000000000000ul;
  ulong left = end - at;
  switch (tag) {
    case 0: qv_node_pipeline_put(k, 0x11); return true;
    case 1:
    case 2:
      qv_node_pipeline_put(k, 0x0f);
      qv_node_pipeline_put(k, tag == 2 ? 1 : 0);
      return true;
    case 3:
    case 4: {
      if (left < 8) {
        return false;
      }
      long klass, first, second;
      qv_node_pipeline_number_parts(tag == 4, qv_node_pipeline_word(p, at), klass, first, second);
      at += 8;
      qv_node_pipeline_put(k, 0x10);
      qv_node_pipeline_put(k, uchar(klass));
      if (klass == 10) {
        qv_node_pipeline_put_be(k, ulong(first) ^ sign, 8);
      }
      if (klass != 12) {
        qv_node_pipeline_put_be(k, ulong(second) ^ sign, 8);
      }
      return true;
    }
    case 5:
    case 6: {
      if (left < 8) {
        return false;
      }
      ulong n = qv_node_pipeline_word(p, at);
      if (n > left - 8) {
        return false;
      }
      qv_node_pipeline_put(k, 0x0e);
      qv_node_pipeline_put(k, tag == 5 ? 1 : 2);
      qv_node_pipeline_put_text(k, p, at + 8, n);
      at += 8 + n;
      return true;
    }
    case 7:
    case 8:
      if (left < 8) {
        return false;
      }
      qv_node_pipeline_put(k, tag == 7 ? 0x0a : 0x0c);
      qv_node_pipeline_put_be(k, qv_node_pipeline_word(p, at) ^ sign, 8);
      at += 8;
      return true;
    case 9: {
      if (left < 12) {
        return false;
      }
      long nanos = long(qv_node_pipeline_word(p, at));
      long offset = long(int(uint(qv_node_pipeline_word(p, at + 8) & 0xfffffffful)));
      long shift = offset * 1000000000l;
      long instant = long(ulong(nanos) - ulong(shift));
      if (((nanos ^ shift) & (nanos ^ instant)) < 0) {
        instant = shift > 0 ? long(0x8000000000000000ul) : 0x7fffffffffffffffl;
      }
      qv_node_pipeline_put(k, 0x0b);
      qv_node_pipeline_put_be(k, ulong(instant) ^ sign, 8);
      qv_node_pipeline_put_be(k, ulong(uint(offset) ^ 0x80000000u), 4);
      at += 12;
      return true;
    }
    case 10:
    case 11: {
      if (left < 12 || (tag == 11 && left < 20)) {
        return false;
      }
      ulong seconds = qv_node_pipeline_word(p, at);
      ulong nanos = qv_node_pipeline_word(p, at + 8) & 0xfffffffful;
      qv_node_pipeline_put(k, tag == 11 ? 0x08 : 0x09);
      qv_node_pipeline_put_be(k, seconds ^ sign, 8);
      qv_node_pipeline_put_be(k, nanos, 4);
      at += 12;
      if (tag == 11) {
        ulong n = qv_node_pipeline_word(p, at);
        if (n > left - 20) {
          return false;
        }
        qv_node_pipeline_put_text(k, p, at + 8, n);
        at += 8 + n;
      }
      return true;
    }
    case 12: {
      if (left < 28) {
        return false;
      }
      long high = 0;
      ulong low = 0;
      qv_node_pipeline_add_scaled(high, low, long(qv_node_pipeline_word(p, at)), 2629746000000000ul);
      qv_node_pipeline_add_scaled(high, low, long(qv_node_pipeline_word(p, at + 8)), 86400000000000ul);
      qv_node_pipeline_add_scaled(high, low, long(qv_node_pipeline_word(p, at + 16)), 1000000000ul);
      qv_node_pipeline_add_scaled(high, low, long(int(uint(qv_node_pipeline_word(p, at + 24) & 0xfffffffful))), 1ul);
      qv_node_pipeline_put(k, 0x0d);
      qv_node_pipeline_put_be(k, ulong(high) ^ sign, 8);
      qv_node_pipeline_put_be(k, low, 8);
      at += 28;
      return true;
    }
    default: return false;
  }
}

kernel void qv_node_pipeline_list_order_key(device const uint* rows [[buffer(0)]],
                                            device const uint* spans [[buffer(1)]],
                                            device const uchar* payload [[buffer(2)]],
                                            device const uchar* validity [[buffer(3)]],
                                            device uint* lengths [[buffer(4)]],
                                            device uchar* status [[buffer(5)]],
                                            device uchar* out [[buffer(6)]],
                                            device uint* out_spans [[buffer(7)]],
                                            device uchar* out_valid [[buffer(8)]],
                                            constant QvNodePipelineListKeyArgs& args [[buffer(9)]],
                                            uint gid [[thread_position_in_grid]]) {
  ulong i = gid;
  if (i >= args.count) {
    return;
  }
  bool write = args.mode == 1;
  if (write && status[i] != 1 && status[i] != 4) {
    return;
  }
  uint r = rows[i];
  ulong row = ulong(r);
  if (r == QV_NODE_PIPELINE_NULL_ROW || row >= args.validity_count || validity[row] == 0) {
    status[i] = 0;
    lengths[i] = 0;
    return;
  }
  uchar verdict = 3;
  QvNodePipelineKeyOut k;
  k.out = out;
  k.at = write ? ulong(lengths[i]) : 0;
  k.limit = args.out_count;
  k.write = write;
  ulong begin = k.at;
  if (2 * row + 1 < args.span_count) {
    ulong at = ulong(spans[2 * row]);
    ulong end = ulong(spans[2 * row + 1]);
    ulong remaining = 0;
    // A mixed column's value other than a list is copied as it is.
    bool copy = args.mixed != 0 && end > at && end <= args.payload_count && payload[at] != 12;
    if (copy) {
      if (write) {
        for (ulong b = at; b < end; ++b) {
          qv_node_pipeline_put(k, payload[b]);
        }
      } else {
        k.at += end - at;
      }
      at = end;
      verdict = 4;
    }
    // A mixed column's list is its tag 12, then the document.
    ulong doc = args.mixed != 0 ? at + 1 : at;
    if (!copy && end > doc && end <= args.payload_count && end - doc >= 10 && payload[doc] == 3 &&
        payload[doc + 1] == 13) {
      remaining = qv_node_pipeline_word(payload, doc + 2);
      at = doc + 10;
      verdict = 1;
      qv_node_pipeline_put(k, args.mixed != 0 ? 14 : 5);
    }
    for (; verdict == 1 && remaining != 0; --remaining) {
      if (at >= end) {
        verdict = 3;
        break;
      }
      uchar tag = payload[at];
      at += 1;
      if (tag == 13 || tag == 14) {
        verdict = 2;
      } else if (!qv_node_pipeline_put_scalar(k, payload, at, end, tag)) {
        verdict = 3;
      }
    }
    if (verdict == 1) {
      qv_node_pipeline_put(k, 0x01);
    }
    if (verdict == 1 && at != end) {
      verdict = 3;
    }
  }
  if ((verdict == 1 || verdict == 4) && k.at - begin > 0x7ffffffful) {
    verdict = 2;
  }
  if (!write) {
    status[i] = verdict;
    lengths[i] = verdict == 1 || verdict == 4 ? uint(k.at - begin) : 0;
    return;
  }
  if (row < args.node_count) {
    out_spans[2 * row] = uint(begin);
    out_spans[2 * row + 1] = uint(k.at);
    out_valid[row] = 1;
  }
}

// ---------------------------------------------------------------------------
// Groupings by a key of few values, without sorting: each row's group is
// its key's place in the keys' range (slot 0 the null key), so a tile of
// rows adds its counts, wrapping sums and extremes straight into its own
// slots, and a second pass adds the tiles a slot at a time. Every form kept
// here (counts, a wrapping sum, least and greatest value) is the same in
// any row order; sums that could overflow on the way take the sorted road.
// ---------------------------------------------------------------------------

struct QvDenseGroupArgs {
  ulong count;  // rows
  ulong key_count;
  ulong key_validity_count;
  ulong value_count;
  ulong value_validity_count;
  ulong tile_rows;
  ulong tiles;
  long low;     // the least key, at slot 1
  ulong width;  // slots: the null key and every key from low on
  uint key_ids;  // the key column holds u32 dictionary ids, not i64
  uint valued;   // a value column is read
  long value_low;    // a distinct count's least value, at bit 0
  ulong value_words;  // a distinct count's bitmap words a slot
  uint value_ids;     // the value column holds u32 dictionary ids, not i64
  uint key_direct;    // the key column is one entry a row, not read at the rows
  ulong copies;       // a count by slots: copies of the counters, each for a run of tiles
  ulong groups;       // a gather of runs: the groups present
  ulong chunk_tiles;  // a gather of runs: the tiles a thread copies
  uint key_ranked;    // the key's ids map through the table of the ids present to their ranks
  ulong key_words;    // that table's bitmap words (the ids from key_low), as many counts after
  long key_low;
};

constant ulong QV_DENSE_WORDS = 5;  // rows, values, wrapping sum, least, greatest

inline bool qv_dense_key(device const uchar* keys, device const uchar* validity, uint r,
                         constant QvDenseGroupArgs& args, thread long& key) {
  ulong row = ulong(r);
  if (r == QV_NODE_PIPELINE_NULL_ROW || row >= args.key_count || row >= args.key_validity_count ||
      validity[row] == 0) {
    return false;
  }
  key = args.key_ids != 0 ? long(((device const uint*)keys)[row]) : ((device const long*)keys)[row];
  return true;
}

inline uint qv_dense_bit_count(uint x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0fu;
  return (x * 0x01010101u) >> 24;
}

// A dictionary id's slot through the table of the ids present: their
// bitmap from `key_low`, then the ids present before each word. One past
// the id's rank among them, so slots ascend as the ids do; the null slot
// for an id past the marked range.
inline ulong qv_dense_ranked_slot(device const uint* table, long key, constant QvDenseGroupArgs& args) {
  ulong at = ulong(key - args.key_low);
  if (key < args.key_low || at / 32 >= args.key_words) {
    return 0;
  }
  uint below = table[at / 32] & ((1u << uint(at % 32)) - 1u);
  return ulong(table[args.key_words + at / 32] + qv_dense_bit_count(below)) + 1;
}

// The row a key is read at: the pipeline's, or the row's own place where
// the key column is one entry a row (a packed key of several columns).
inline uint qv_dense_row(device const uint* rows, ulong i, constant QvDenseGroupArgs& args) {
  return args.key_direct != 0 ? uint(i) : rows[i];
}

// One tile: whether it holds a present key, and its least and greatest.
kernel void qv_node_pipeline_dense_key_range(device const uint* rows [[buffer(0)]],
                                             device const uchar* keys [[buffer(1)]],
                                             device const uchar* key_validity [[buffer(2)]],
                                             device long* ranges [[buffer(3)]],
                                             constant QvDenseGroupArgs& args [[buffer(4)]],
                                             uint tile [[thread_position_in_grid]]) {
  if (ulong(tile) >= args.tiles) {
    return;
  }
  ulong begin = ulong(tile) * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.count);
  long any = 0;
  long lowest = 9223372036854775807l;
  long highest = -9223372036854775807l - 1;
  if (args.key_direct != 0 && args.key_ids != 0) {
    // One id a row from the tile's first on: no row to test, and a loop
    // without branches. Rows past either column hold no key.
    device const uint* ids = (device const uint*)keys;
    const ulong stop = min(end, min(args.key_count, args.key_validity_count));
    uint seen = 0u;
    uint low = 0xffffffffu;
    uint high = 0u;
    for (ulong i = begin; i < stop; ++i) {
      const uint present = uint(key_validity[i] != 0);
      const uint id = ids[i];
      seen |= present;
      low = min(low, present != 0u ? id : 0xffffffffu);
      high = max(high, present != 0u ? id : 0u);
    }
    if (seen != 0u) {
      any = 1;
      lowest = long(low);
      highest = long(high);
    }
  } else {
    for (ulong i = begin; i < end; ++i) {
      long key = 0;
      if (qv_dense_key(keys, key_validity, qv_dense_row(rows, i, args), args, key)) {
        any = 1;
        lowest = min(lowest, key);
        highest = max(highest, key);
      }
    }
  }
  ranges[3 * ulong(tile)] = any;
  ranges[3 * ulong(tile) + 1] = lowest;
  ranges[3 * ulong(tile) + 2] = highest;
}

// One tile: its rows' forms in its own slots, written whole.
kernel void qv_node_pipeline_dense_group_tiles(device const uint* key_rows [[buffer(0)]],
                                               device const uchar* keys [[buffer(1)]],
                                               device const uchar* key_validity [[buffer(2)]],
                                               device const uint* value_rows [[buffer(3)]],
                                               device const long* values [[buffer(4)]],
                                               device const uchar* value_validity [[buffer(5)]],
                                               device long* partials [[buffer(6)]],
                                               device const uint* key_table [[buffer(7)]],
                                               constant QvDenseGroupArgs& args [[buffer(8)]],
                                               uint tile [[thread_position_in_grid]]) {
  if (ulong(tile) >= args.tiles) {
    return;
  }
  device long* own = partials + ulong(tile) * args.width * QV_DENSE_WORDS;
  for (ulong s = 0; s < args.width; ++s) {
    own[s * QV_DENSE_WORDS] = 0;
    own[s * QV_DENSE_WORDS + 1] = 0;
    own[s * QV_DENSE_WORDS + 2] = 0;
    own[s * QV_DENSE_WORDS + 3] = 9223372036854775807l;
    own[s * QV_DENSE_WORDS + 4] = -9223372036854775807l - 1;
  }
  ulong begin = ulong(tile) * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.count);
  for (ulong i = begin; i < end; ++i) {
    long key = 0;
    ulong slot = 0;
    if (qv_dense_key(keys, key_validity, qv_dense_row(key_rows, i, args), args, key)) {
      slot = args.key_ranked != 0 ? qv_dense_ranked_slot(key_table, key, args) : ulong(key - args.low) + 1;
    }
    if (slot >= args.width) {
      slot = 0;  // never: the range pass bounds every key
    }
    device long* at = own + slot * QV_DENSE_WORDS;
    at[0] += 1;
    if (args.valued == 0) {
      continue;
    }
    uint r = value_rows[i];
    ulong row = ulong(r);
    if (r == QV_NODE_PIPELINE_NULL_ROW || row >= args.value_count || row >= args.value_validity_count ||
        value_validity[row] == 0) {
      continue;
    }
    long v = values[row];
    at[1] += 1;
    at[2] = as_type<long>(as_type<ulong>(at[2]) + as_type<ulong>(v));
    at[3] = min(at[3], v);
    at[4] = max(at[4], v);
  }
}

// One slot: its forms over every tile (extremes 0 without values).
kernel void qv_node_pipeline_dense_group_totals(device const long* partials [[buffer(0)]],
                                                device long* totals [[buffer(1)]],
                                                constant QvDenseGroupArgs& args [[buffer(2)]],
                                                uint slot [[thread_position_in_grid]]) {
  if (ulong(slot) >= args.width) {
    return;
  }
  long rows = 0;
  long present = 0;
  ulong wrapped = 0;
  long lowest = 9223372036854775807l;
  long highest = -9223372036854775807l - 1;
  for (ulong t = 0; t < args.tiles; ++t) {
    device const long* at = partials + (t * args.width + ulong(slot)) * QV_DENSE_WORDS;
    rows += at[0];
    present += at[1];
    wrapped += as_type<ulong>(at[2]);
    lowest = min(lowest, at[3]);
    highest = max(highest, at[4]);
  }
  device long* out = totals + ulong(slot) * QV_DENSE_WORDS;
  out[0] = rows;
  out[1] = present;
  out[2] = as_type<long>(wrapped);
  out[3] = present != 0 ? lowest : 0;
  out[4] = present != 0 ? highest : 0;
}

// A stable partition of the rows by their key's slot: each tile writes its
// rows' values, in row order, from its own cursor in each slot (the slots'
// tiles laid out in tile order), so each group's values keep stream order,
// the order the sorted road folds them in.
kernel void qv_node_pipeline_dense_scatter_rows(device const uint* key_rows [[buffer(0)]],
                                                device const uchar* keys [[buffer(1)]],
                                                device const uchar* key_validity [[buffer(2)]],
                                                device const uint* value_rows [[buffer(3)]],
                                                device const long* values [[buffer(4)]],
                                                device const uchar* value_validity [[buffer(5)]],
                                                device ulong* cursors [[buffer(6)]],
                                                device long* sorted_values [[buffer(7)]],
                                                device uchar* sorted_validity [[buffer(8)]],
                                                constant QvDenseGroupArgs& args [[buffer(9)]],
                                                uint tile [[thread_position_in_grid]]) {
  if (ulong(tile) >= args.tiles) {
    return;
  }
  device ulong* own = cursors + ulong(tile) * args.width;
  ulong begin = ulong(tile) * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.count);
  for (ulong i = begin; i < end; ++i) {
    long key = 0;
    ulong slot = qv_dense_key(keys, key_validity, qv_dense_row(key_rows, i, args), args, key) ? ulong(key - args.low) + 1 : 0;
    if (slot >= args.width) {
      slot = 0;  // never: the range pass bounds every key
    }
    ulong at = own[slot];
    own[slot] = at + 1;
    if (at >= args.count) {
      continue;  // never: the cursors come from this pass's own counts
    }
    uint r = value_rows[i];
    ulong row = ulong(r);
    bool present = args.valued != 0 && r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count &&
                   row < args.value_validity_count && value_validity[row] != 0;
    sorted_values[at] = present ? values[row] : 0;
    sorted_validity[at] = present ? uchar(1) : uchar(0);
  }
}

// A stable partition of the rows by their key's slot, a tile at a time: a
// counting sort of the tile's rows into the tile's own stretch of the
// output (its rows' places), each slot's rows in row order. The tile's row
// of `ends` is left holding each slot's end in the stretch (a slot's start
// is the slot before's end, slot 0's the stretch's start). A tile writes
// only its own stretch, so tiles running at once share no output line and
// the writes stay within a few pages; the gather below lays the slots out.
kernel void qv_node_pipeline_dense_partition_tiles(device const uint* key_rows [[buffer(0)]],
                                                   device const uchar* keys [[buffer(1)]],
                                                   device const uchar* key_validity [[buffer(2)]],
                                                   device const uint* value_rows [[buffer(3)]],
                                                   device const long* values [[buffer(4)]],
                                                   device const uchar* value_validity [[buffer(5)]],
                                                   device uint* ends [[buffer(6)]],
                                                   device long* tile_values [[buffer(7)]],
                                                   device uchar* tile_validity [[buffer(8)]],
                                                   constant QvDenseGroupArgs& args [[buffer(9)]],
                                                   uint tile [[thread_position_in_grid]]) {
  if (ulong(tile) >= args.tiles) {
    return;
  }
  device uint* own = ends + ulong(tile) * args.width;
  ulong begin = ulong(tile) * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.count);
  for (ulong s = 0; s < args.width; ++s) {
    own[s] = 0u;
  }
  for (ulong i = begin; i < end; ++i) {
    long key = 0;
    ulong slot = qv_dense_key(keys, key_validity, qv_dense_row(key_rows, i, args), args, key) ? ulong(key - args.low) + 1 : 0;
    if (slot >= args.width) {
      slot = 0;  // never: the range pass bounds every key
    }
    own[slot] += 1u;
  }
  uint run = 0u;
  for (ulong s = 0; s < args.width; ++s) {
    uint rows = own[s];
    own[s] = run;
    run += rows;
  }
  for (ulong i = begin; i < end; ++i) {
    long key = 0;
    ulong slot = qv_dense_key(keys, key_validity, qv_dense_row(key_rows, i, args), args, key) ? ulong(key - args.low) + 1 : 0;
    if (slot >= args.width) {
      slot = 0;
    }
    ulong at = begin + ulong(own[slot]);
    own[slot] += 1u;
    if (at >= end) {
      continue;  // never: the starts come from this tile's own counts
    }
    uint r = value_rows[i];
    ulong row = ulong(r);
    bool present = args.valued != 0 && r != QV_NODE_PIPELINE_NULL_ROW && row < args.value_count &&
                   row < args.value_validity_count && value_validity[row] != 0;
    tile_values[at] = present ? values[row] : 0;
    tile_validity[at] = present ? uchar(1) : uchar(0);
  }
}

// One group's rows of a run of `chunk_tiles` tiles (a thread a chunk and
// group, the chunk `gid / groups`): its slot's stretch in each tile, in
// tile order, copied from `starts[gid]` on. The groups' rows then lie one
// group after another, each in stream order, the order the sorted road
// folds them in. Each thread writes one run of the output and reads the
// tiles' stretches, which no thread writes.
kernel void qv_node_pipeline_dense_gather_runs(device const uint* ends [[buffer(0)]],
                                               device const long* tile_values [[buffer(1)]],
                                               device const uchar* tile_validity [[buffer(2)]],
                                               device const uint* group_slots [[buffer(3)]],
                                               device const uint* starts [[buffer(4)]],
                                               device long* sorted_values [[buffer(5)]],
                                               device uchar* sorted_validity [[buffer(6)]],
                                               constant QvDenseGroupArgs& args [[buffer(7)]],
                                               uint gid [[thread_position_in_grid]]) {
  ulong g = ulong(gid) % args.groups;
  ulong first_tile = (ulong(gid) / args.groups) * args.chunk_tiles;
  if (first_tile >= args.tiles) {
    return;
  }
  ulong slot = ulong(group_slots[g]);
  if (slot >= args.width) {
    return;  // never: the host names present slots only
  }
  ulong at = ulong(starts[gid]);
  ulong last_tile = min(first_tile + args.chunk_tiles, args.tiles);
  for (ulong t = first_tile; t < last_tile; ++t) {
    ulong base = t * args.tile_rows;
    ulong stop = min(base + args.tile_rows, args.count);
    device const uint* own = ends + t * args.width;
    ulong from = base + (slot == 0 ? 0ul : ulong(own[slot - 1]));
    ulong to = min(base + ulong(own[slot]), stop);
    for (ulong r = from; r < to && at < args.count; ++r) {
      sorted_values[at] = tile_values[r];
      sorted_validity[at] = tile_validity[r];
      at += 1;
    }
  }
}

// Several keys of few values as one: each row's slot in this key's range
// (0 the null key) appended to the row's packed key, a thread a row, the
// first key's pass starting it. Packed keys ascend as the tuples of slots
// do, the null key first in each place.
kernel void qv_node_pipeline_dense_pack_key(device const uint* rows [[buffer(0)]],
                                            device const uchar* keys [[buffer(1)]],
                                            device const uchar* key_validity [[buffer(2)]],
                                            device long* packed [[buffer(3)]],
                                            device uchar* packed_validity [[buffer(4)]],
                                            constant QvDenseGroupArgs& args [[buffer(5)]],
                                            uint gid [[thread_position_in_grid]]) {
  ulong i = ulong(gid);
  if (i >= args.count) {
    return;
  }
  long key = 0;
  ulong slot = qv_dense_key(keys, key_validity, rows[i], args, key) ? ulong(key - args.low) + 1 : 0;
  if (slot >= args.width) {
    slot = 0;  // never: the range pass bounds every key
  }
  long before = args.valued != 0 ? packed[i] : 0;
  packed[i] = before * long(args.width) + long(slot);
  packed_validity[i] = uchar(1);
}

// A distinct count by a key of few values over values of a narrow range:
// one bit a (key, value) pair, each tile its own bitmap written whole, then
// a slot's bitmaps joined over the tiles and their bits counted. A pair is
// counted once wherever its rows are, as the sorted road counts it.
kernel void qv_node_pipeline_dense_distinct_tiles(device const uint* key_rows [[buffer(0)]],
                                                  device const uchar* keys [[buffer(1)]],
                                                  device const uchar* key_validity [[buffer(2)]],
                                                  device const uint* value_rows [[buffer(3)]],
                                                  device const uchar* values [[buffer(4)]],
                                                  device const uchar* value_validity [[buffer(5)]],
                                                  device uint* bits [[buffer(6)]],
                                                  constant QvDenseGroupArgs& args [[buffer(7)]],
                                                  uint tile [[thread_position_in_grid]]) {
  if (ulong(tile) >= args.tiles) {
    return;
  }
  device uint* own = bits + ulong(tile) * args.width * args.value_words;
  for (ulong w = 0; w < args.width * args.value_words; ++w) {
    own[w] = 0u;
  }
  ulong begin = ulong(tile) * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.count);
  for (ulong i = begin; i < end; ++i) {
    uint r = value_rows[i];
    ulong row = ulong(r);
    if (r == QV_NODE_PIPELINE_NULL_ROW || row >= args.value_count || row >= args.value_validity_count ||
        value_validity[row] == 0) {
      continue;
    }
    long value = args.value_ids != 0 ? long(((device const uint*)values)[row]) : ((device const long*)values)[row];
    ulong v = ulong(value - args.value_low);
    long key = 0;
    ulong slot = qv_dense_key(keys, key_validity, qv_dense_row(key_rows, i, args), args, key) ? ulong(key - args.low) + 1 : 0;
    if (slot >= args.width || v >= 32 * args.value_words) {
      continue;  // never: the range passes bound every key and value
    }
    own[slot * args.value_words + v / 32] |= 1u << uint(v % 32);
  }
}

// One slot: its distinct values over every tile.
kernel void qv_node_pipeline_dense_distinct_totals(device const uint* bits [[buffer(0)]],
                                                   device long* totals [[buffer(1)]],
                                                   constant QvDenseGroupArgs& args [[buffer(2)]],
                                                   uint slot [[thread_position_in_grid]]) {
  if (ulong(slot) >= args.width) {
    return;
  }
  long count = 0;
  for (ulong w = 0; w < args.value_words; ++w) {
    uint joined = 0u;
    for (ulong t = 0; t < args.tiles; ++t) {
      joined |= bits[(t * args.width + ulong(slot)) * args.value_words + w];
    }
    count += long(qv_dense_bit_count(joined));
  }
  totals[ulong(slot)] = count;
}

// One row: its key's dictionary id marked in a bitmap over the ids' range
// (bit 0 the least), the word past it set for an id beyond that range. A
// bit already set is only read, so the many rows of a few ids do not
// contend for their words.
kernel void qv_node_pipeline_dense_mark_ids(device const uint* rows [[buffer(0)]],
                                            device const uchar* keys [[buffer(1)]],
                                            device const uchar* key_validity [[buffer(2)]],
                                            device atomic_uint* bits [[buffer(3)]],
                                            constant QvDenseGroupArgs& args [[buffer(4)]],
                                            uint gid [[thread_position_in_grid]]) {
  ulong i = ulong(gid);
  if (i >= args.count) {
    return;
  }
  long key = 0;
  if (!qv_dense_key(keys, key_validity, qv_dense_row(rows, i, args), args, key)) {
    return;
  }
  ulong at = ulong(key - args.low);
  if (key < args.low || at / 32 >= args.value_words) {
    if (atomic_load_explicit(&bits[args.value_words], memory_order_relaxed) == 0u) {
      atomic_fetch_or_explicit(&bits[args.value_words], 1u, memory_order_relaxed);
    }
    return;
  }
  uint bit = 1u << uint(at % 32);
  if ((atomic_load_explicit(&bits[at / 32], memory_order_relaxed) & bit) == 0u) {
    atomic_fetch_or_explicit(&bits[at / 32], bit, memory_order_relaxed);
  }
}

// One row: its key's dictionary id as its rank among the ids present (the
// bits before its own), so ranks ascend as the ids do; absent where the
// key is.
kernel void qv_node_pipeline_dense_rank_ids(device const uint* rows [[buffer(0)]],
                                            device const uchar* keys [[buffer(1)]],
                                            device const uchar* key_validity [[buffer(2)]],
                                            device const uint* bits [[buffer(3)]],
                                            device const uint* before [[buffer(4)]],
                                            device long* ranks [[buffer(5)]],
                                            device uchar* rank_validity [[buffer(6)]],
                                            constant QvDenseGroupArgs& args [[buffer(7)]],
                                            uint gid [[thread_position_in_grid]]) {
  ulong i = ulong(gid);
  if (i >= args.count) {
    return;
  }
  long key = 0;
  ulong at = 0;
  bool present = qv_dense_key(keys, key_validity, qv_dense_row(rows, i, args), args, key);
  if (present) {
    at = ulong(key - args.low);
    present = at / 32 < args.value_words;
  }
  if (!present) {
    ranks[i] = 0;
    rank_validity[i] = uchar(0);
    return;
  }
  uint below = bits[at / 32] & ((1u << uint(at % 32)) - 1u);
  ranks[i] = long(before[at / 32] + qv_dense_bit_count(below));
  rank_validity[i] = uchar(1);
}

inline void qv_dense_count_add(device atomic_uint* count, uint rows, bool own) {
  if (own) {
    atomic_store_explicit(count, atomic_load_explicit(count, memory_order_relaxed) + rows, memory_order_relaxed);
  } else {
    atomic_fetch_add_explicit(count, rows, memory_order_relaxed);
  }
}

// One tile: each row counted in its key's slot over the keys' range (slot
// 0 the null key, slot 1 + k the key `low + k`, the last slot a key past
// the range: a text key's range is its dictionary's, which an id may
// pass). A run of rows of one slot is added at once, so the many rows of a
// few keys touch their counter only where a run ends; and each run of
// tiles counts into its own copy of the counters, so that tiles running
// at once seldom share a counter's line.
inline void qv_dense_count_tile(device const uint* rows, device const uchar* keys,
                                device const uchar* key_validity, device atomic_uint* counts,
                                device const uint* weights, bool weighted, constant QvDenseGroupArgs& args,
                                uint tile) {
  if (ulong(tile) >= args.tiles) {
    return;
  }
  ulong begin = ulong(tile) * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.count);
  ulong past = args.width - 1;
  ulong last = 0;
  uint run = 0u;
  counts += min(ulong(tile) * args.copies / args.tiles, args.copies - 1) * args.width;
  // A copy a tile is this thread's alone: it clears it and adds without
  // locked adds (keys changing every row would take one a row).
  bool own = args.copies == args.tiles;
  if (own) {
    for (ulong s = 0; s < args.width; ++s) {
      atomic_store_explicit(&counts[s], 0u, memory_order_relaxed);
    }
  }
  for (ulong i = begin; i < end; ++i) {
    long key = 0;
    ulong slot = 0;
    if (qv_dense_key(keys, key_validity, qv_dense_row(rows, i, args), args, key)) {
      // The offset from the least key, wrapping: a key below it lands past.
      ulong at = as_type<ulong>(key) - as_type<ulong>(args.low);
      slot = key >= args.low && at < past - 1 ? at + 1 : past;
    }
    if (slot != last && run != 0u) {
      qv_dense_count_add(&counts[last], run, own);
      run = 0u;
    }
    last = slot;
    run += weighted ? weights[i] : 1u;
  }
  if (run != 0u) {
    qv_dense_count_add(&counts[last], run, own);
  }
}

kernel void qv_node_pipeline_dense_count_keys(device const uint* rows [[buffer(0)]],
                                              device const uchar* keys [[buffer(1)]],
                                              device const uchar* key_validity [[buffer(2)]],
                                              device atomic_uint* counts [[buffer(3)]],
                                              constant QvDenseGroupArgs& args [[buffer(4)]],
                                              uint tile [[thread_position_in_grid]]) {
  qv_dense_count_tile(rows, keys, key_validity, counts, rows, false, args, tile);
}

// The same count where each row stands for `weights[i]` rows (a row
// before its last hop, weighted by the candidates the hop kept for it).
kernel void qv_node_pipeline_weighted_count_keys(device const uint* rows [[buffer(0)]],
                                                 device const uchar* keys [[buffer(1)]],
                                                 device const uchar* key_validity [[buffer(2)]],
                                                 device atomic_uint* counts [[buffer(3)]],
                                                 device const uint* weights [[buffer(4)]],
                                                 constant QvDenseGroupArgs& args [[buffer(5)]],
                                                 uint tile [[thread_position_in_grid]]) {
  qv_dense_count_tile(rows, keys, key_validity, counts, weights, true, args, tile);
}

struct QvNodePipelineWeightArgs {
  ulong run_count;
  ulong row_count;
  ulong slot_count;
  // 1 where every run is one row and the candidates' rows are unwritten:
  // a run's candidates are its row's.
  uint single;
};

// One thread a run of a hop's rows: each row's weight is the number of its
// candidates the hop kept, so a count after the hop reads the rows before
// it. A run's candidates name only its own rows, so the thread writes its
// rows alone. `damaged` gets bit 0 for a damaged flag, layer or label byte
// (2 in `keep`), bit 1 for a candidate naming a row outside its run (or,
// with `single`, a run of other than one row).
kernel void qv_node_pipeline_run_weights(device const uint* run_begin [[buffer(0)]],
                                         device const ulong* slots [[buffer(1)]],
                                         device const uint* positions [[buffer(2)]],
                                         device const uchar* keep [[buffer(3)]],
                                         device uint* weights [[buffer(4)]],
                                         device atomic_uint* damaged [[buffer(5)]],
                                         constant QvNodePipelineWeightArgs& args [[buffer(6)]],
                                         uint gid [[thread_position_in_grid]]) {
  ulong r = gid;
  if (r >= args.run_count) {
    return;
  }
  uint p0 = run_begin[r];
  uint p1 = run_begin[r + 1];
  ulong w = slots[r];
  ulong limit = slots[r + 1];
  if (p1 < p0 || ulong(p1) > args.row_count || limit < w || limit > args.slot_count ||
      (args.single != 0u && p1 != p0 + 1)) {
    atomic_fetch_or_explicit(damaged, 2u, memory_order_relaxed);
    return;
  }
  for (uint p = p0; p < p1; ++p) {
    weights[p] = 0u;
  }
  uint bad = 0u;
  if (args.single != 0u) {
    uint kept = 0u;
    for (; w < limit; ++w) {
      const uchar k = keep[w];
      bad |= k > 1 ? 1u : 0u;
      kept += k == 1 ? 1u : 0u;
    }
    weights[p0] = kept;
  }
  for (; w < limit; ++w) {
    const uchar k = keep[w];
    if (k > 1) {
      bad |= 1u;
    } else if (k == 1) {
      uint p = positions[w];
      if (p < p0 || p >= p1) {
        bad |= 2u;
      } else {
        weights[p] += 1u;
      }
    }
  }
  if (bad != 0u) {
    atomic_fetch_or_explicit(damaged, bad, memory_order_relaxed);
  }
}

struct QvNodePipelineUnusedWeightArgs {
  ulong row_count;
  ulong node_count;
  ulong slot_count;
  ulong used_columns;
};

// One thread a path row before a later hop: its weight is its last node's
// kept candidates (`node_weights`, the candidates in `slots` by node) less
// those whose relationship the row used already (`used`: a column of
// `row_count` relationships for each earlier hop, the null row where this
// hop cannot walk it from the node). Bit 1 of `damaged` for a
// node or a slot past its bounds.
kernel void qv_node_pipeline_unused_weights(device const uint* sources [[buffer(0)]],
                                            device const ulong* slots [[buffer(1)]],
                                            device const uint* node_weights [[buffer(2)]],
                                            device const uchar* keep [[buffer(3)]],
                                            device const uint* rels [[buffer(4)]],
                                            device const uint* used [[buffer(5)]],
                                            device uint* weights [[buffer(6)]],
                                            device atomic_uint* damaged [[buffer(7)]],
                                            constant QvNodePipelineUnusedWeightArgs& args [[buffer(8)]],
                                            uint gid [[thread_position_in_grid]]) {
  ulong p = gid;
  if (p >= args.row_count) {
    return;
  }
  uint b = sources[p];
  if (ulong(b) >= args.node_count) {
    weights[p] = 0u;
    atomic_fetch_or_explicit(damaged, 2u, memory_order_relaxed);
    return;
  }
  ulong k = slots[b];
  ulong limit = slots[ulong(b) + 1];
  if (limit < k || limit > args.slot_count) {
    weights[p] = 0u;
    atomic_fetch_or_explicit(damaged, 2u, memory_order_relaxed);
    return;
  }
  uint w = node_weights[b];
  // A row none of whose relationships this hop can walk from its node reads
  // no candidate.
  bool walked = false;
  for (ulong j = 0; j < args.used_columns; ++j) {
    walked = walked || used[j * args.row_count + p] != QV_NODE_PIPELINE_NULL_ROW;
  }
  for (; walked && k < limit; ++k) {
    if (keep[k] != 1) {
      continue;
    }
    uint e = rels[k];
    for (ulong j = 0; j < args.used_columns; ++j) {
      if (used[j * args.row_count + p] == e) {
        --w;
        break;
      }
    }
  }
  weights[p] = w;
}

struct QvNodePipelineTwoHopWeightArgs {
  ulong run_count;
  ulong row_count;
  ulong slot_count;
  ulong node_count;
  ulong node_slot_count;
  uint first_mode;
  uint next_mode;
};

// Whether the next hop can walk a first-hop candidate's relationship (from
// `a` to its end `b`) again from `b`: where b is its source (an outgoing
// next hop) or target (incoming); an undirected first hop leaves its way
// round open.
inline bool qv_two_hop_again(uint first_mode, uint next_mode, uint a, uint b) {
  if (first_mode == 2) {
    return true;
  }
  uint source = first_mode == 0 ? a : b;
  uint target = first_mode == 0 ? b : a;
  return (next_mode != 1 && source == b) || (next_mode != 0 && target == b);
}

// One thread a start row of two hops (a first hop's run is one row): its
// weight is the sum, over its kept first-hop candidates, of the next hop's
// kept candidates at their end (`node_weights`, the candidates by node in
// `node_slots`), less those taking the candidate's own relationship again
// where the next hop can walk it from that end; `walked` gets the next
// hop's candidates at those ends, kept or not, as a walk of the rows
// counts them (`sources`: each start row's node). Bit 0 of `damaged` for a
// damaged flag, layer or label byte, bit 1 for a row, node or slot past its
// bounds.
kernel void qv_node_pipeline_two_hop_weights(device const uint* run_begin [[buffer(0)]],
                                             device const ulong* slots [[buffer(1)]],
                                             device const uchar* keep [[buffer(2)]],
                                             device const uint* ends [[buffer(3)]],
                                             device const uint* rels [[buffer(4)]],
                                             device const uint* sources [[buffer(5)]],
                                             device const ulong* node_slots [[buffer(6)]],
                                             device const uint* node_weights [[buffer(7)]],
                                             device const uchar* node_keep [[buffer(8)]],
                                             device const uint* node_rels [[buffer(9)]],
                                             device uint* weights [[buffer(10)]],
                                             device ulong* walked [[buffer(11)]],
                                             device atomic_uint* damaged [[buffer(12)]],
                                             constant QvNodePipelineTwoHopWeightArgs& args [[buffer(13)]],
                                             uint gid [[thread_position_in_grid]]) {
  ulong r = gid;
  if (r >= args.run_count) {
    return;
  }
  uint p = run_begin[r];
  ulong k = slots[r];
  ulong limit = slots[r + 1];
  if (run_begin[r + 1] != p + 1 || ulong(p) >= args.row_count || limit < k || limit > args.slot_count) {
    atomic_fetch_or_explicit(damaged, 2u, memory_order_relaxed);
    return;
  }
  const uint start = sources[p];
  ulong sum = 0;
  ulong all = 0;
  uint bad = 0u;
  for (; k < limit; ++k) {
    const uchar kept = keep[k];
    if (kept > 1) {
      bad |= 1u;
      continue;
    }
    if (kept == 0) {
      continue;
    }
    uint b = ends[k];
    if (ulong(b) >= args.node_count) {
      bad |= 2u;
      continue;
    }
    ulong nb = node_slots[b];
    ulong ne = node_slots[ulong(b) + 1];
    if (ne < nb || ne > args.node_slot_count) {
      bad |= 2u;
      continue;
    }
    sum += ulong(node_weights[b]);
    all += ne - nb;
    // The relationship joins the row's start and b.
    const bool again = qv_two_hop_again(args.first_mode, args.next_mode, start, b);
    uint e = rels[k];
    for (ulong q = nb; again && q < ne; ++q) {
      if (node_keep[q] == 1 && node_rels[q] == e) {
        --sum;
      }
    }
  }
  weights[p] = uint(sum);
  walked[p] = all;
  if (bad != 0u) {
    atomic_fetch_or_explicit(damaged, bad, memory_order_relaxed);
  }
}

struct QvNodePipelineEndTotalArgs {
  ulong run_count;
  ulong row_count;
  ulong slot_count;
  ulong value_count;
  ulong value_validity_count;
  uint single;  // as the weights' record has it
};

constant ulong QV_END_TOTAL_WORDS = 4;  // values present, wrapping sum, least, greatest

// One thread a run of a hop's rows, beside its weights: each row's totals
// of an integer property at the ends of the candidates the hop kept for
// it, so a sum or average after the hop reads the rows before it. The four
// forms are the same in any order of the candidates. `damaged` as the
// weights' kernel sets it.
kernel void qv_node_pipeline_run_end_totals(device const uint* run_begin [[buffer(0)]],
                                            device const ulong* slots [[buffer(1)]],
                                            device const uint* positions [[buffer(2)]],
                                            device const uchar* keep [[buffer(3)]],
                                            device const uint* ends [[buffer(4)]],
                                            device const long* values [[buffer(5)]],
                                            device const uchar* value_validity [[buffer(6)]],
                                            device long* totals [[buffer(7)]],
                                            device atomic_uint* damaged [[buffer(8)]],
                                            constant QvNodePipelineEndTotalArgs& args [[buffer(9)]],
                                            uint gid [[thread_position_in_grid]]) {
  ulong r = gid;
  if (r >= args.run_count) {
    return;
  }
  uint p0 = run_begin[r];
  uint p1 = run_begin[r + 1];
  ulong w = slots[r];
  ulong limit = slots[r + 1];
  if (p1 < p0 || ulong(p1) > args.row_count || limit < w || limit > args.slot_count ||
      (args.single != 0u && p1 != p0 + 1)) {
    atomic_fetch_or_explicit(damaged, 2u, memory_order_relaxed);
    return;
  }
  for (uint p = p0; p < p1; ++p) {
    device long* at = totals + ulong(p) * QV_END_TOTAL_WORDS;
    at[0] = 0;
    at[1] = 0;
    at[2] = 9223372036854775807l;
    at[3] = -9223372036854775807l - 1;
  }
  uint bad = 0u;
  if (args.single != 0u) {
    // One row: its totals kept in registers and written once.
    long present = 0;
    ulong sum = 0;
    long lowest = 9223372036854775807l;
    long highest = -9223372036854775807l - 1;
    for (; w < limit; ++w) {
      const uchar k = keep[w];
      bad |= k > 1 ? 1u : 0u;
      uint e = ends[w];
      ulong row = ulong(e);
      if (k != 1 || e == QV_NODE_PIPELINE_NULL_ROW || row >= args.value_count || row >= args.value_validity_count ||
          value_validity[row] == 0) {
        continue;
      }
      long v = values[row];
      present += 1;
      sum += as_type<ulong>(v);
      lowest = min(lowest, v);
      highest = max(highest, v);
    }
    device long* at = totals + ulong(p0) * QV_END_TOTAL_WORDS;
    at[0] = present;
    at[1] = as_type<long>(sum);
    at[2] = lowest;
    at[3] = highest;
  }
  for (; w < limit; ++w) {
    const uchar k = keep[w];
    if (k > 1) {
      bad |= 1u;
      continue;
    }
    if (k == 0) {
      continue;
    }
    uint p = positions[w];
    if (p < p0 || p >= p1) {
      bad |= 2u;
      continue;
    }
    uint e = ends[w];
    ulong row = ulong(e);
    if (e == QV_NODE_PIPELINE_NULL_ROW || row >= args.value_count || row >= args.value_validity_count ||
        value_validity[row] == 0) {
      continue;
    }
    long v = values[row];
    device long* at = totals + ulong(p) * QV_END_TOTAL_WORDS;
    at[0] += 1;
    at[1] = as_type<long>(as_type<ulong>(at[1]) + as_type<ulong>(v));
    at[2] = min(at[2], v);
    at[3] = max(at[3], v);
  }
  if (bad != 0u) {
    atomic_fetch_or_explicit(damaged, bad, memory_order_relaxed);
  }
}

struct QvNodePipelineTwoHopTotalArgs {
  ulong run_count;
  ulong row_count;
  ulong slot_count;
  ulong node_count;
  ulong node_slot_count;
  ulong value_count;
  ulong value_validity_count;
  uint first_mode;
  uint next_mode;
};

// One thread a start row of two hops, beside its weight: its end totals
// are those of its kept first-hop candidates' ends' next hops
// (`node_totals`, QV_END_TOTAL_WORDS a node), less the values at the ends
// of the next-hop candidates taking the first hop's relationship again.
// Those are taken off the count and the wrapping sum exactly; the least
// and greatest stay the nodes', bounds of the kept values as loose as the
// nodes' (a looser bound only refuses more sums). `damaged` as the
// weights' kernel sets it.
kernel void qv_node_pipeline_two_hop_end_totals(device const uint* run_begin [[buffer(0)]],
                                                device const ulong* slots [[buffer(1)]],
                                                device const uchar* keep [[buffer(2)]],
                                                device const uint* ends [[buffer(3)]],
                                                device const uint* rels [[buffer(4)]],
                                                device const uint* sources [[buffer(5)]],
                                                device const ulong* node_slots [[buffer(6)]],
                                                device const long* node_totals [[buffer(7)]],
                                                device const uchar* node_keep [[buffer(8)]],
                                                device const uint* node_rels [[buffer(9)]],
                                                device const uint* node_ends [[buffer(10)]],
                                                device const long* values [[buffer(11)]],
                                                device const uchar* value_validity [[buffer(12)]],
                                                device long* totals [[buffer(13)]],
                                                device atomic_uint* damaged [[buffer(14)]],
                                                constant QvNodePipelineTwoHopTotalArgs& args [[buffer(15)]],
                                                uint gid [[thread_position_in_grid]]) {
  ulong r = gid;
  if (r >= args.run_count) {
    return;
  }
  uint p = run_begin[r];
  ulong k = slots[r];
  ulong limit = slots[r + 1];
  if (run_begin[r + 1] != p + 1 || ulong(p) >= args.row_count || limit < k || limit > args.slot_count) {
    atomic_fetch_or_explicit(damaged, 2u, memory_order_relaxed);
    return;
  }
  const uint start = sources[p];
  long present = 0;
  ulong sum = 0;
  long lowest = 9223372036854775807l;
  long highest = -9223372036854775807l - 1;
  uint bad = 0u;
  for (; k < limit; ++k) {
    const uchar kept = keep[k];
    if (kept > 1) {
      bad |= 1u;
      continue;
    }
    if (kept == 0) {
      continue;
    }
    uint b = ends[k];
    if (ulong(b) >= args.node_count) {
      bad |= 2u;
      continue;
    }
    ulong nb = node_slots[b];
    ulong ne = node_slots[ulong(b) + 1];
    if (ne < nb || ne > args.node_slot_count) {
      bad |= 2u;
      continue;
    }
    device const long* at = node_totals + ulong(b) * QV_END_TOTAL_WORDS;
    present += at[0];
    sum += as_type<ulong>(at[1]);
    lowest = min(lowest, at[2]);
    highest = max(highest, at[3]);
    const bool again = qv_two_hop_again(args.first_mode, args.next_mode, start, b);
    uint e = rels[k];
    for (ulong q = nb; again && q < ne; ++q) {
      if (node_keep[q] != 1 || node_rels[q] != e) {
        continue;
      }
      ulong row = ulong(node_ends[q]);
      if (node_ends[q] == QV_NODE_PIPELINE_NULL_ROW || row >= args.value_count || row >= args.value_validity_count ||
          value_validity[row] == 0) {
        continue;
      }
      present -= 1;
      sum -= as_type<ulong>(values[row]);
    }
  }
  device long* out = totals + ulong(p) * QV_END_TOTAL_WORDS;
  out[0] = present;
  out[1] = as_type<long>(sum);
  out[2] = lowest;
  out[3] = highest;
  if (bad != 0u) {
    atomic_fetch_or_explicit(damaged, bad, memory_order_relaxed);
  }
}

// One tile of rows before a last hop: each row adds its weight to its
// key's slot as rows, and its end totals (QV_END_TOTAL_WORDS a row) as the
// slot's values, wrapping sum and extremes, as the dense tiles add the
// rows after the hop one by one.
kernel void qv_node_pipeline_weighted_group_tiles(device const uint* key_rows [[buffer(0)]],
                                                  device const uchar* keys [[buffer(1)]],
                                                  device const uchar* key_validity [[buffer(2)]],
                                                  device const uint* weights [[buffer(3)]],
                                                  device const long* totals [[buffer(4)]],
                                                  device long* partials [[buffer(5)]],
                                                  constant QvDenseGroupArgs& args [[buffer(6)]],
                                                  uint tile [[thread_position_in_grid]]) {
  if (ulong(tile) >= args.tiles) {
    return;
  }
  device long* own = partials + ulong(tile) * args.width * QV_DENSE_WORDS;
  for (ulong s = 0; s < args.width; ++s) {
    own[s * QV_DENSE_WORDS] = 0;
    own[s * QV_DENSE_WORDS + 1] = 0;
    own[s * QV_DENSE_WORDS + 2] = 0;
    own[s * QV_DENSE_WORDS + 3] = 9223372036854775807l;
    own[s * QV_DENSE_WORDS + 4] = -9223372036854775807l - 1;
  }
  ulong begin = ulong(tile) * args.tile_rows;
  ulong end = min(begin + args.tile_rows, args.count);
  for (ulong i = begin; i < end; ++i) {
    long key = 0;
    ulong slot = qv_dense_key(keys, key_validity, qv_dense_row(key_rows, i, args), args, key) ? ulong(key - args.low) + 1 : 0;
    if (slot >= args.width) {
      slot = 0;  // never: the range pass bounds every key
    }
    device long* at = own + slot * QV_DENSE_WORDS;
    device const long* t = totals + i * QV_END_TOTAL_WORDS;
    at[0] += long(weights[i]);
    at[1] += t[0];
    at[2] = as_type<long>(as_type<ulong>(at[2]) + as_type<ulong>(t[1]));
    at[3] = min(at[3], t[2]);
    at[4] = max(at[4], t[3]);
  }
}

// ---------------------------------------------------------------------------
// A computed test of arithmetic: a stack program over up to two node
// properties (integer or float columns) and number constants through unary
// minus, abs and + - * / %, ending in one comparison, run row by row with
// the host's rules: integers checked, an integer beside a float taken as
// the nearest float, floats IEEE (`%` the C library's fmod), integers and
// floats compared exactly, NaN unordered. A thread walks a tile of rows,
// writes each row's truth (0 null, 1 false, 2 true) and its tile's first
// row where the host's integer arithmetic fails (an overflow, a division
// or modulo by zero): the host answers those.
// ---------------------------------------------------------------------------

constant uint QV_NUMBER_TEST_MAX_STEPS = 64;
constant ulong QV_NUMBER_TEST_NONE = 0xfffffffffffffffful;

struct QvNumberTestStep {
  // 0 property (slot), 1 integer constant, 2 null, 3 negate, 4 abs, 5 +,
  // 6 -, 7 *, 8 /, 9 %, 10 compare (slot: 0-5 the operator), 11 float
  // constant (its bits).
  uint kind;
  uint slot;
  long operand;
};

struct QvNumberTestArgs {
  ulong row_count;
  ulong tile_rows;
  ulong tile_count;
  ulong step_count;
  ulong value_count0;
  ulong validity_count0;
  ulong value_count1;
  ulong validity_count1;
  // Per slot: 1 an integer column, 2 a float column (its values' bits).
  uint kind0;
  uint kind1;
};

// a op b over integers with the host's checks; false where the host fails.
inline bool qv_number_test_integer(uint kind, long a, long b, thread long& out) {
  const ulong ua = ulong(a), ub = ulong(b);
  switch (kind) {
    case 5: {
      const long r = long(ua + ub);
      out = r;
      return ((a ^ r) & (b ^ r)) >= 0;
    }
    case 6: {
      const long r = long(ua - ub);
      out = r;
      return ((a ^ b) & (a ^ r)) >= 0;
    }
    case 7: {
      const long least = long(0x8000000000000000ul);
      if (a == 0 || b == 0) {
        out = 0;
        return true;
      }
      if ((a == -1 && b == least) || (b == -1 && a == least)) return false;
      const long r = long(ua * ub);
      out = r;
      return r / b == a;
    }
    case 8:
      if (b == 0 || (a == long(0x8000000000000000ul) && b == -1)) return false;
      out = a / b;
      return true;
    default:
      if (b == 0) return false;
      out = b == -1 ? 0 : a % b;
      return true;
  }
}

inline ulong qv_number_test_float(uint kind, ulong a, ulong b) {
  switch (kind) {
    case 5: return qv_g64_add(a, b);
    case 6: return qv_g64_sub(a, b);
    case 7: return qv_g64_mul(a, b);
    case 8: return qv_g64_div(a, b);
    default: return qv_g64_fmod(a, b);
  }
}

// -1, 0, 1, or 3 where a NaN leaves them unordered; `float_*` says which
// side holds a float's bits.
inline int qv_number_test_order(long a, bool float_a, long b, bool float_b) {
  if (!float_a && !float_b) return a < b ? -1 : (a > b ? 1 : 0);
  if (float_a && float_b) {
    const ulong x = ulong(a), y = ulong(b);
    if (qv_g64_is_nan(x) || qv_g64_is_nan(y)) return 3;
    if (x == y || ((x | y) & ~QV_G64_SIGN) == 0) return 0;
    return qv_g64_less_equal(x, y) ? -1 : 1;
  }
  // An integer against a float, exactly.
  const long i = float_a ? b : a;
  const ulong f = ulong(float_a ? a : b);
  int o = 0;
  long t = 0;
  if (qv_g64_is_nan(f)) return 3;
  if (!qv_g64_to_i64(f, t)) {
    o = (f >> 63) != 0 ? 1 : -1;  // beyond every integer
  } else if (i != t) {
    o = i < t ? -1 : 1;
  } else {
    long exact = 0;
    o = qv_g64_exact_i64(f, exact) ? 0 : ((f >> 63) != 0 ? 1 : -1);
  }
  return float_a ? -o : o;
}

kernel void qv_node_pipeline_number_test(device const uint* rows [[buffer(0)]],
                                         device const long* values0 [[buffer(1)]],
                                         device const uchar* validity0 [[buffer(2)]],
                                         device const long* values1 [[buffer(3)]],
                                         device const uchar* validity1 [[buffer(4)]],
                                         device const QvNumberTestStep* steps [[buffer(5)]],
                                         device uchar* truth [[buffer(6)]],
                                         device ulong* faults [[buffer(7)]],
                                         constant QvNumberTestArgs& args [[buffer(8)]],
                                         uint gid [[thread_position_in_grid]]) {
  const ulong tile = gid;
  if (tile >= args.tile_count) {
    return;
  }
  const QvNumberTestArgs a = args;
  const ulong begin = tile * a.tile_rows;
  const ulong end = min(a.row_count, begin + a.tile_rows);
  const ulong limit0 = min(a.value_count0, a.validity_count0);
  const ulong limit1 = min(a.value_count1, a.validity_count1);
  const ulong count = min(a.step_count, ulong(QV_NUMBER_TEST_MAX_STEPS));
  ulong fault = QV_NUMBER_TEST_NONE;
  long values[QV_NUMBER_TEST_MAX_STEPS];
  // 0 null, 1 an integer, 2 a float's bits.
  uchar kinds[QV_NUMBER_TEST_MAX_STEPS];
  for (ulong i = begin; i < end; ++i) {
    uint depth = 0;
    uchar t = 0;
    bool failed = false;
    const ulong row = ulong(rows[i]);
    for (ulong k = 0; k < count && !failed; ++k) {
      const QvNumberTestStep s = steps[k];
      if (s.kind == 0) {
        const bool first = s.slot == 0;
        const bool present = first ? row < limit0 && validity0[row] != 0 : row < limit1 && validity1[row] != 0;
        values[depth] = present ? (first ? values0[row] : values1[row]) : 0;
        kinds[depth] = present ? uchar(first ? a.kind0 : a.kind1) : uchar(0);
        ++depth;
      } else if (s.kind == 1 || s.kind == 2 || s.kind == 11) {
        values[depth] = s.operand;
        kinds[depth] = s.kind == 1 ? uchar(1) : (s.kind == 11 ? uchar(2) : uchar(0));
        ++depth;
      } else if (s.kind == 3 || s.kind == 4) {
        if (depth == 0) {
          failed = true;
          break;
        }
        const long v = values[depth - 1];
        if (kinds[depth - 1] == 2) {
          const ulong bits = ulong(v);
          values[depth - 1] = long(s.kind == 3 ? bits ^ QV_G64_SIGN : bits & ~QV_G64_SIGN);
        } else if (kinds[depth - 1] == 1) {
          if (v == long(0x8000000000000000ul)) {
            failed = true;
            break;
          }
          values[depth - 1] = s.kind == 3 || v < 0 ? -v : v;
        }
      } else {
        if (depth < 2) {
          failed = true;
          break;
        }
        const long l = values[depth - 2], r = values[depth - 1];
        const uchar kl = kinds[depth - 2], kr = kinds[depth - 1];
        const bool null = kl == 0 || kr == 0;
        --depth;
        if (s.kind == 10) {
          const int o = null ? 3 : qv_number_test_order(l, kl == 2, r, kr == 2);
          bool holds = false;
          switch (s.slot) {
            case 0: holds = o == 0; break;
            case 1: holds = o != 0; break;
            case 2: holds = o == -1; break;
            case 3: holds = o == -1 || o == 0; break;
            case 4: holds = o == 1; break;
            default: holds = o == 1 || o == 0; break;
          }
          t = null ? 0 : (holds ? 2 : 1);
          values[depth - 1] = 0;
          kinds[depth - 1] = 0;
        } else if (null) {
          kinds[depth - 1] = 0;
        } else if (kl == 1 && kr == 1) {
          if (!qv_number_test_integer(s.kind, l, r, values[depth - 1])) failed = true;
        } else {
          const ulong x = kl == 2 ? ulong(l) : qv_g64_from_i64(l);
          const ulong y = kr == 2 ? ulong(r) : qv_g64_from_i64(r);
          values[depth - 1] = long(qv_number_test_float(s.kind, x, y));
          kinds[depth - 1] = 2;
        }
      }
    }
    if (failed && fault == QV_NUMBER_TEST_NONE) fault = i;
    truth[i] = failed ? 0 : t;
  }
  faults[tile] = fault;
}
