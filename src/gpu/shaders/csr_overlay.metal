#include <metal_stdlib>
using namespace metal;

// ---------------------------------------------------------------------------
// Adjacency rows through a direction's overlay of replaced rows. The overlay
// is one u32 word column: slot s is words 2s and 2s + 1; word 0 is the slot
// count and word 1 the root link of a binary trie over the 32 bits of the
// row, most significant first; after 32 links the slot reached is the row's
// leaf, whose words are the payload slots [begin, end); payload slot p holds
// the neighbour row in word 2p and the relationship row in word 2p + 1. An
// overlay row count of 0 means no row is replaced, whatever the words hold.
//
// Two readings: the lenient one takes a link out of range as "not replaced"
// and leaves the row's bounds to its caller; the strict one fails on any
// such link or on a row outside its bounds. On an overlay that passed the
// image's proof both resolve every row alike. Both also stop at the extent
// of the words bound, so a damaged slot count never leads a read past them.
// ---------------------------------------------------------------------------

// The slots a link may address: the slot count, clamped to the words bound.
inline ulong qv_csr_overlay_slots(device const uint* words, ulong word_count) {
  if (word_count < 2) return 0;
  ulong slots = ulong(words[0]);
  return slots <= word_count / 2 ? slots : word_count / 2;
}

// The leaf slot of a replaced row, or 0. `strict` makes a link out of range
// at any level a failure (`ok` false) instead of "not replaced".
inline uint qv_csr_overlay_leaf(device const uint* words, ulong word_count, ulong overlay_count, ulong row,
                                bool strict, thread bool& ok) {
  ok = true;
  if (overlay_count == 0) return 0;
  if (word_count < 2) {
    ok = !strict;
    return 0;
  }
  ulong slots = ulong(words[0]);
  if (slots > word_count / 2) {
    if (strict) {
      ok = false;
      return 0;
    }
    slots = word_count / 2;
  }
  uint link = words[1];
  for (int shift = 31; shift >= 0 && link != 0; --shift) {
    if (ulong(link) >= slots) {
      ok = !strict;
      return 0;
    }
    link = words[2ul * ulong(link) + ulong((row >> ulong(shift)) & 1ul)];
  }
  if (link == 0) return 0;
  if (ulong(link) >= slots) {
    ok = !strict;
    return 0;
  }
  return link;
}

// The replaced rows of [lo, hi) in ascending order, each with its leaf,
// exactly as the lenient qv_csr_overlay_leaf resolves them one by one (a
// link of 0 or out of range ends a row's descent as "not replaced"), found
// by one depth-first walk of the part of the trie over the range: a pass
// over a block of rows reads each link once instead of once a row. Rows
// are below 2^32 (the trie's key). At most one pending right branch a
// level, plus the two children of the node just taken, are stacked.
constant int QV_CSR_OVERLAY_STACK = 34;

struct QvCsrOverlayCursor {
  ulong slots;
  ulong lo;
  ulong hi;
  int top;
  uint links[QV_CSR_OVERLAY_STACK];
  uint depths[QV_CSR_OVERLAY_STACK];
  ulong prefixes[QV_CSR_OVERLAY_STACK];
};

// Stacks the trie node `link` reached after `depth` bits spelling `prefix`
// when a row of the range could resolve through it.
inline void qv_csr_overlay_push(thread QvCsrOverlayCursor& c, uint link, uint depth, ulong prefix) {
  if (link == 0 || ulong(link) >= c.slots) return;
  ulong first = prefix << ulong(32u - depth);
  ulong past = first + (1ul << ulong(32u - depth));
  if (first >= c.hi || past <= c.lo) return;
  c.links[c.top] = link;
  c.depths[c.top] = depth;
  c.prefixes[c.top] = prefix;
  ++c.top;
}

inline void qv_csr_overlay_cursor_init(device const uint* words, ulong word_count, ulong overlay_count, ulong lo,
                                       ulong hi, thread QvCsrOverlayCursor& c) {
  c.top = 0;
  c.lo = lo;
  c.hi = min(hi, 1ul << 32ul);
  c.slots = overlay_count == 0 ? 0 : qv_csr_overlay_slots(words, word_count);
  if (c.slots != 0 && c.lo < c.hi) qv_csr_overlay_push(c, words[1], 0, 0);
}

// The next replaced row of the range and its leaf; false past the last.
inline bool qv_csr_overlay_next(device const uint* words, thread QvCsrOverlayCursor& c, thread ulong& row,
                                thread uint& leaf) {
  while (c.top > 0) {
    --c.top;
    uint link = c.links[c.top];
    uint depth = c.depths[c.top];
    ulong prefix = c.prefixes[c.top];
    if (depth == 32u) {
      row = prefix;
      leaf = link;
      return true;
    }
    // The one-branch is stacked first, so the zero-branch (lower rows) is
    // taken next.
    qv_csr_overlay_push(c, words[2ul * ulong(link) + 1ul], depth + 1u, (prefix << 1ul) | 1ul);
    qv_csr_overlay_push(c, words[2ul * ulong(link)], depth + 1u, prefix << 1ul);
  }
  return false;
}

// Strict resolution: the row from the overlay when replaced, else the cold
// row offsets[row] .. offsets[row + 1] (the caller keeps row below the node
// count). False on a link out of range, a leaf with begin > end or end past
// the slot count, or a cold row with begin > end or end past `entry_count`.
struct QvCsrResolvedRow {
  uint begin;
  uint end;
  uint overlay;
};

inline bool qv_csr_resolve_row(device const uint* offsets, ulong entry_count, device const uint* words,
                               ulong word_count, ulong overlay_count, ulong row, thread QvCsrResolvedRow& out) {
  out.begin = 0;
  out.end = 0;
  out.overlay = 0;
  bool ok = true;
  uint leaf = qv_csr_overlay_leaf(words, word_count, overlay_count, row, true, ok);
  if (!ok) return false;
  if (leaf != 0) {
    uint b = words[2ul * ulong(leaf)];
    uint e = words[2ul * ulong(leaf) + 1ul];
    if (b > e || ulong(e) > ulong(words[0])) return false;
    out.begin = b;
    out.end = e;
    out.overlay = 1;
    return true;
  }
  uint b = offsets[row];
  uint e = offsets[row + 1ul];
  if (b > e || ulong(e) > entry_count) return false;
  out.begin = b;
  out.end = e;
  return true;
}

// Each direction's bitmap of replaced rows: row r is bit r % 32 of word
// r / 32. Whenever a row is replaced the binder makes it cover every row
// with offsets, so a reader tests one bit and walks the trie only for a
// marked row; the image's proof checks the bits against the trie once per
// generation. With no replaced row the bitmap is not read.
inline bool qv_csr_row_marked(device const uint* bits, ulong overlay_count, ulong row) {
  return overlay_count != 0 && ((bits[row >> 5ul] >> uint(row & 31ul)) & 1u) != 0;
}

// A marked row through the trie, strictly: a marked row the trie lacks is
// damaged storage, as a link out of range is.
inline bool qv_csr_resolve_marked_row(device const uint* words, ulong word_count, ulong overlay_count, ulong row,
                                      thread QvCsrResolvedRow& out) {
  out.begin = 0;
  out.end = 0;
  out.overlay = 0;
  bool ok = true;
  uint leaf = qv_csr_overlay_leaf(words, word_count, overlay_count, row, true, ok);
  if (!ok || leaf == 0) return false;
  uint b = words[2ul * ulong(leaf)];
  uint e = words[2ul * ulong(leaf) + 1ul];
  if (b > e || ulong(e) > ulong(words[0])) return false;
  out.begin = b;
  out.end = e;
  out.overlay = 1;
  return true;
}

inline uint qv_csr_resolved_neighbor(thread const QvCsrResolvedRow& r, device const uint* neighbors,
                                     device const uint* words, ulong p) {
  return r.overlay != 0 ? words[2ul * p] : neighbors[p];
}

inline uint qv_csr_resolved_edge(thread const QvCsrResolvedRow& r, device const uint* edges, device const uint* words,
                                 ulong p) {
  return r.overlay != 0 ? words[2ul * p + 1ul] : edges[p];
}

// Lenient resolution for the path library: the overlay row when a leaf is
// reached, else the cold row; the caller checks begin <= end <= its bound
// (the cold entry count, or qv_csr_overlay_slots for an overlay row).
struct QvPathCsrRow {
  uint begin;
  uint end;
  uint overlay;
};

inline QvPathCsrRow qv_path_csr_row(device const uint* offsets, device const uint* words, ulong word_count,
                                    ulong overlay_count, ulong row) {
  bool ok = true;
  uint leaf = qv_csr_overlay_leaf(words, word_count, overlay_count, row, false, ok);
  QvPathCsrRow out;
  if (leaf != 0) {
    out.begin = words[2ul * ulong(leaf)];
    out.end = words[2ul * ulong(leaf) + 1ul];
    out.overlay = 1;
  } else {
    out.begin = offsets[row];
    out.end = offsets[row + 1ul];
    out.overlay = 0;
  }
  return out;
}

inline uint qv_path_csr_neighbor(thread const QvPathCsrRow& r, device const uint* neighbors, device const uint* words,
                                 ulong p) {
  return r.overlay != 0 ? words[2ul * p] : neighbors[p];
}

inline uint qv_path_csr_edge(thread const QvPathCsrRow& r, device const uint* edges, device const uint* words,
                             ulong p) {
  return r.overlay != 0 ? words[2ul * p + 1ul] : edges[p];
}

// The nullable relation's lenient form, with 64-bit positions.
struct QvNullableCsrResolvedRow {
  ulong begin;
  ulong end;
  ulong overlay;
};

inline QvNullableCsrResolvedRow qv_nullable_csr_resolve_row(device const uint* offsets, device const uint* words,
                                                            ulong word_count, ulong overlay_count, ulong row) {
  QvPathCsrRow r = qv_path_csr_row(offsets, words, word_count, overlay_count, row);
  QvNullableCsrResolvedRow out;
  out.begin = ulong(r.begin);
  out.end = ulong(r.end);
  out.overlay = ulong(r.overlay);
  return out;
}

inline uint qv_nullable_csr_neighbor(thread const QvNullableCsrResolvedRow& r, device const uint* neighbors,
                                     device const uint* words, ulong p) {
  return r.overlay != 0 ? words[2ul * p] : neighbors[p];
}

inline uint qv_nullable_csr_edge(thread const QvNullableCsrResolvedRow& r, device const uint* edges,
                                 device const uint* words, ulong p) {
  return r.overlay != 0 ? words[2ul * p + 1ul] : edges[p];
}

// The two readings through a direction's bitmap: a clear bit reads the cold
// offsets only, a marked row walks the trie. Strict: as qv_csr_resolve_row,
// and a marked row the trie lacks fails.
inline bool qv_csr_resolve_bitmap_row(device const uint* offsets, ulong entry_count, device const uint* words,
                                      device const uint* bits, ulong word_count, ulong overlay_count, ulong row,
                                      thread QvCsrResolvedRow& out) {
  if (qv_csr_row_marked(bits, overlay_count, row)) {
    return qv_csr_resolve_marked_row(words, word_count, overlay_count, row, out);
  }
  out.begin = 0;
  out.end = 0;
  out.overlay = 0;
  uint b = offsets[row];
  uint e = offsets[row + 1ul];
  if (b > e || ulong(e) > entry_count) return false;
  out.begin = b;
  out.end = e;
  return true;
}

// Lenient, as qv_path_csr_row.
inline QvPathCsrRow qv_path_csr_bitmap_row(device const uint* offsets, device const uint* words,
                                           device const uint* bits, ulong word_count, ulong overlay_count, ulong row) {
  if (qv_csr_row_marked(bits, overlay_count, row)) {
    return qv_path_csr_row(offsets, words, word_count, overlay_count, row);
  }
  QvPathCsrRow out;
  out.begin = offsets[row];
  out.end = offsets[row + 1ul];
  out.overlay = 0;
  return out;
}
