#include <metal_stdlib>
using namespace metal;

// Graph procedure kernels: visibility, directed degree, breadth-first
// search, weakly connected components and PageRank over a resident image.
// Every kernel maps its lane to a row of the host's tile and returns at once
// beyond it; faults go to one status word by atomic maximum, so the highest
// code wins whatever the schedule.

constant uint QV_GRAPH_UNREACHED = 4294967295u;
constant uint QV_GRAPH_MAX_LAYER = 2;

// Status codes, highest wins.
constant uint QV_GRAPH_STATUS_NODE_METADATA = 1;
constant uint QV_GRAPH_STATUS_EDGE_METADATA = 2;
constant uint QV_GRAPH_STATUS_EDGE_ENDPOINT = 3;
constant uint QV_GRAPH_STATUS_CSR = 4;
// A count that does not fit its 32-bit word.
constant uint QV_GRAPH_STATUS_OVERFLOW = 5;

struct GraphArgs {
  uint node_count;
  uint edge_count;
  uint adjacency_count;
  uint begin;
  uint count;
  uint layer_mask;
  uint source;
  uint depth;
  // 1 when every node and relationship is visible: the relationship mask is
  // then neither built nor read.
  uint whole;
  uint reserved;
  ulong damping;
  ulong tolerance;
  ulong max_iterations;
  ulong visible_count;
  // The overlays of replaced rows of the adjacency directions a kernel
  // binds: its first direction's word and row counts, then its second's.
  ulong overlay_word_count;
  ulong overlay_row_count;
  ulong second_overlay_word_count;
  ulong second_overlay_row_count;
};

// Binary64 arithmetic (qv_g64_*) comes from the binary64 prelude the build
// puts before this text.

inline void qv_graph_fault(device atomic_uint* status, uint code) {
  atomic_fetch_max_explicit(status, code, memory_order_relaxed);
}

inline bool qv_graph_layer_visible(uint layer, uint mask) { return layer < 32 && ((mask >> layer) & 1u) != 0; }

inline bool qv_graph_edge_counts(device const uchar* visible_edges, uint edge, constant GraphArgs& args) {
  return args.whole != 0 || visible_edges[edge] != 0;
}

// A row of one adjacency direction as every reader takes it: the overlay's
// row where the row is replaced, else the cold row. False on a malformed
// row or a damaged overlay link, and the row is then empty; each kernel
// handles that as it handles a malformed cold row. A row whose bit in the
// direction's bitmap is clear reads only the cold offsets, as before the
// overlay; only a marked row walks the trie.
inline bool qv_graph_row(device const uint* offsets, uint adjacency_count, device const uint* words,
                         device const uint* bits, ulong word_count, ulong row_count, uint row,
                         thread QvCsrResolvedRow& r) {
  if (!qv_csr_row_marked(bits, row_count, row)) {
    r.begin = offsets[row];
    r.end = offsets[row + 1];
    r.overlay = 0;
    if (r.begin <= r.end && r.end <= adjacency_count) {
      return true;
    }
    r.begin = 0;
    r.end = 0;
    return false;
  }
  return qv_csr_resolve_marked_row(words, word_count, row_count, row, r);
}

// The row through the kernel's first (or only) direction's overlay.
inline bool qv_graph_first_row(device const uint* offsets, uint adjacency_count, device const uint* words,
                               device const uint* bits, uint row, thread QvCsrResolvedRow& r,
                               constant GraphArgs& args) {
  return qv_graph_row(offsets, adjacency_count, words, bits, args.overlay_word_count, args.overlay_row_count, row, r);
}

// The row through the kernel's second direction's overlay.
inline bool qv_graph_second_row(device const uint* offsets, uint adjacency_count, device const uint* words,
                                device const uint* bits, uint row, thread QvCsrResolvedRow& r,
                                constant GraphArgs& args) {
  return qv_graph_row(offsets, adjacency_count, words, bits, args.second_overlay_word_count,
                      args.second_overlay_row_count, row, r);
}

// A direction with nothing to read: no cold entries and no replaced row.
inline bool qv_graph_no_rows(uint adjacency_count, ulong row_count) { return adjacency_count == 0 && row_count == 0; }

// The entries a walk of a direction's resolved rows can meet at most: the
// cold entries and every payload slot of its overlay.
inline ulong qv_graph_entry_bound(uint adjacency_count, device const uint* words, ulong word_count, ulong row_count) {
  return ulong(adjacency_count) + (row_count == 0 ? 0ul : qv_csr_overlay_slots(words, word_count));
}

// ---------------------------------------------------------------------------
// Visibility
// ---------------------------------------------------------------------------

kernel void qv_graph_visible_nodes(device const uchar* node_active [[buffer(0)]],
                                   device const uchar* node_layers [[buffer(1)]],
                                   device uchar* visible [[buffer(2)]],
                                   device atomic_uint* status [[buffer(3)]],
                                   constant GraphArgs& args [[buffer(4)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  uint active = node_active[row];
  uint layer = node_layers[row];
  if (active > 1 || layer > QV_GRAPH_MAX_LAYER) {
    qv_graph_fault(status, QV_GRAPH_STATUS_NODE_METADATA);
    visible[row] = 0;
    return;
  }
  visible[row] = (active == 1 && qv_graph_layer_visible(layer, args.layer_mask)) ? 1 : 0;
}

// A relationship counts when it is active, its layer is visible and both its
// ends are visible nodes.
kernel void qv_graph_visible_edges(device const uchar* edge_active [[buffer(0)]],
                                   device const uchar* edge_layers [[buffer(1)]],
                                   device const uint* edge_sources [[buffer(2)]],
                                   device const uint* edge_targets [[buffer(3)]],
                                   device const uchar* visible_nodes [[buffer(4)]],
                                   device uchar* visible_edges [[buffer(5)]],
                                   device atomic_uint* status [[buffer(6)]],
                                   constant GraphArgs& args [[buffer(7)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint edge = args.begin + lane;
  if (edge >= args.edge_count) {
    return;
  }
  uint active = edge_active[edge];
  uint layer = edge_layers[edge];
  uint source = edge_sources[edge];
  uint target = edge_targets[edge];
  visible_edges[edge] = 0;
  if (active > 1 || layer > QV_GRAPH_MAX_LAYER) {
    qv_graph_fault(status, QV_GRAPH_STATUS_EDGE_METADATA);
    return;
  }
  if (active == 0) {
    return;
  }
  if (source >= args.node_count || target >= args.node_count) {
    qv_graph_fault(status, QV_GRAPH_STATUS_EDGE_ENDPOINT);
    return;
  }
  if (qv_graph_layer_visible(layer, args.layer_mask) && visible_nodes[source] != 0 && visible_nodes[target] != 0) {
    visible_edges[edge] = 1;
  }
}

// ---------------------------------------------------------------------------
// Directed degree: out-degrees in words 0 .. N - 1, in-degrees in N .. 2N - 1.
// ---------------------------------------------------------------------------

// The relationships of one adjacency row that count; a malformed row is
// reported and counts none.
inline uint qv_graph_row_degree(device const uint* offsets, device const uint* edges, device const uint* words,
                                device const uint* bits,
                                ulong word_count, ulong row_count, device const uchar* visible_edges, uint row,
                                device atomic_uint* status, constant GraphArgs& args, uint adjacency_count) {
  QvCsrResolvedRow r;
  if (!qv_graph_row(offsets, adjacency_count, words, bits, word_count, row_count, row, r)) {
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    return 0;
  }
  if (args.whole != 0) {
    return r.end - r.begin;
  }
  uint degree = 0;
  for (uint k = r.begin; k < r.end; ++k) {
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    if (edge >= args.edge_count) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      return 0;
    }
    degree += visible_edges[edge] != 0 ? 1u : 0u;
  }
  return degree;
}

// One thread per node: both row lengths, counting visible relationships
// only. `depth` carries the incoming adjacency count here.
kernel void qv_graph_degree_rows(device const uint* out_offsets [[buffer(0)]],
                                 device const uint* out_edges [[buffer(1)]],
                                 device const uint* in_offsets [[buffer(2)]],
                                 device const uint* in_edges [[buffer(3)]],
                                 device const uchar* visible_edges [[buffer(4)]],
                                 device const uchar* visible_nodes [[buffer(5)]],
                                 device uint* degrees [[buffer(6)]],
                                 device atomic_uint* status [[buffer(7)]],
                                 device const uint* out_words [[buffer(8)]],
                                 device const uint* out_bits [[buffer(9)]],
                                 device const uint* in_words [[buffer(10)]],
                                 device const uint* in_bits [[buffer(11)]],
                                 constant GraphArgs& args [[buffer(12)]],
                                 uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  if (visible_nodes[row] == 0) {
    degrees[row] = 0;
    degrees[args.node_count + row] = 0;
    return;
  }
  degrees[row] = qv_graph_row_degree(out_offsets, out_edges, out_words, out_bits, args.overlay_word_count,
                                     args.overlay_row_count, visible_edges, row, status, args, args.adjacency_count);
  degrees[args.node_count + row] =
      qv_graph_row_degree(in_offsets, in_edges, in_words, in_bits, args.second_overlay_word_count,
                          args.second_overlay_row_count, visible_edges, row, status, args, args.depth);
}

// Rows one lane of the whole-graph degree pass covers, in order, so that
// its loads and stores run in sequence without a branch per row.
constant uint QV_DEGREE_WHOLE_ROWS = 512;

// Every node and relationship visible: the node metadata is checked (word 0
// of the status) and both row lengths taken (word 1) in one pass, without a
// visibility mask, each row written to its place in the two degree lists of
// the answer (its node list is every row, made by the caller). A node that
// is not active, or whose row lengths are out of range, counts 0 as the
// mask would count it.
kernel void qv_graph_degree_whole(device const uchar* node_active [[buffer(0)]],
                                  device const uchar* node_layers [[buffer(1)]],
                                  device const uint* out_offsets [[buffer(2)]],
                                  device const uint* in_offsets [[buffer(3)]],
                                  device uint* out_degrees [[buffer(4)]],
                                  device uint* in_degrees [[buffer(5)]],
                                  device atomic_uint* status [[buffer(6)]],
                                  device const uint* out_words [[buffer(7)]],
                                  device const uint* out_bits [[buffer(8)]],
                                  device const uint* in_words [[buffer(9)]],
                                  device const uint* in_bits [[buffer(10)]],
                                  constant GraphArgs& args [[buffer(11)]],
                                  uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  const uint node_count = args.node_count;
  const uint out_count = args.adjacency_count;
  const uint in_count = args.depth;
  const ulong first = (ulong(args.begin) + lane) * QV_DEGREE_WHOLE_ROWS;
  if (first >= node_count) {
    return;
  }
  const uint begin = uint(first);
  const uint end = uint(min(first + QV_DEGREE_WHOLE_ROWS, ulong(node_count)));
  uint bad_metadata = 0;
  uint bad_rows = 0;
  if (args.overlay_row_count != 0 || args.second_overlay_row_count != 0) {
    // Rows replaced: each row's lengths from its resolved rows, a malformed
    // one counting 0 as below.
    for (uint row = begin; row < end; ++row) {
      const uint active = node_active[row];
      bad_metadata |= uint(active > 1) | uint(node_layers[row] > QV_GRAPH_MAX_LAYER);
      QvCsrResolvedRow o, i;
      // Both resolved, so each row's lengths are defined either way.
      const bool first = qv_graph_first_row(out_offsets, out_count, out_words, out_bits, row, o, args);
      const bool second = qv_graph_second_row(in_offsets, in_count, in_words, in_bits, row, i, args);
      const bool good = first && second;
      bad_rows |= uint(active == 1) & uint(!good);
      const bool counted = active == 1 && good;
      out_degrees[row] = counted ? o.end - o.begin : 0u;
      in_degrees[row] = counted ? i.end - i.begin : 0u;
    }
    if (bad_metadata != 0) {
      qv_graph_fault(&status[0], QV_GRAPH_STATUS_NODE_METADATA);
    }
    if (bad_rows != 0) {
      qv_graph_fault(&status[1], QV_GRAPH_STATUS_CSR);
    }
    return;
  }
  // The checks read only, the writes take one list each: every loop runs
  // straight through its rows.
  for (uint row = begin; row < end; ++row) {
    const uint active = node_active[row];
    bad_metadata |= uint(active > 1) | uint(node_layers[row] > QV_GRAPH_MAX_LAYER);
    const uint bad = uint(out_offsets[row] > out_offsets[row + 1]) | uint(out_offsets[row + 1] > out_count) |
                     uint(in_offsets[row] > in_offsets[row + 1]) | uint(in_offsets[row + 1] > in_count);
    bad_rows |= uint(active == 1) & bad;
  }
  // Both lengths are read whatever the node's state and masked after, so
  // that no load waits on a branch.
  for (uint row = begin; row < end; ++row) {
    out_degrees[row] = (out_offsets[row + 1] - out_offsets[row]) & (0u - uint(node_active[row] == 1));
  }
  for (uint row = begin; row < end; ++row) {
    in_degrees[row] = (in_offsets[row + 1] - in_offsets[row]) & (0u - uint(node_active[row] == 1));
  }
  if (bad_rows != 0) {
    // Corrupt lengths: such a row counts 0, as the mask would count it.
    for (uint row = begin; row < end; ++row) {
      if (out_offsets[row] > out_offsets[row + 1] || out_offsets[row + 1] > out_count ||
          in_offsets[row] > in_offsets[row + 1] || in_offsets[row + 1] > in_count) {
        out_degrees[row] = 0;
        in_degrees[row] = 0;
      }
    }
  }
  if (bad_metadata != 0) {
    qv_graph_fault(&status[0], QV_GRAPH_STATUS_NODE_METADATA);
  }
  if (bad_rows != 0) {
    qv_graph_fault(&status[1], QV_GRAPH_STATUS_CSR);
  }
}

// ---------------------------------------------------------------------------
// Breadth-first search over a queue of the reached rows: every row enters it
// once, when its distance is claimed, so the rows of each level lie side by
// side and a level's frontier is a range of the queue. A wide frontier is
// expanded by many lanes (pushing along the search's rows, or, when it holds
// a large share of the nodes, each unreached row pulling along the other
// direction until it meets the frontier); a narrow one by one lane that pops
// the queue level after level. A row's distance is the level that first
// meets it, whichever engine and lane claim it, so the answer does not depend
// on the order within a level. Control words: 0 queue length, 1 status,
// 2 next queue position to pop, 3 end of the popped level, 4 that level's
// distance, 5 finished.
// ---------------------------------------------------------------------------

// Rows one lane collects before it reserves their queue places at once.
#define QV_GRAPH_BFS_BATCH 64u
// Rows one lane of the pulling step covers.
#define QV_GRAPH_BFS_PULL_ROWS 64u

kernel void qv_graph_bfs_initialize(device const uchar* visible_nodes [[buffer(0)]],
                                    device uint* distances [[buffer(1)]],
                                    device uint* queue [[buffer(2)]],
                                    constant GraphArgs& args [[buffer(3)]],
                                    uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  bool start = row == args.source && visible_nodes[row] != 0;
  distances[row] = start ? 0u : QV_GRAPH_UNREACHED;
  if (start) {
    queue[0] = row;
  }
}

// Appends the `held` rows a lane claimed to the queue.
inline void qv_graph_bfs_flush(device atomic_uint* control, device uint* queue, thread const uint* found, uint held,
                               constant GraphArgs& args) {
  if (held == 0) {
    return;
  }
  uint at = atomic_fetch_add_explicit(&control[0], held, memory_order_relaxed);
  if (ulong(at) + ulong(held) > ulong(args.node_count)) {
    // Each row is claimed once: more claims than rows is a damaged list.
    qv_graph_fault(&control[1], QV_GRAPH_STATUS_CSR);
    return;
  }
  for (uint i = 0; i < held; ++i) {
    queue[at + i] = found[i];
  }
}

// Pushes the frontier queue[source, reserved): lane i expands the
// `max_iterations` entries from source + i * max_iterations, claiming each
// unreached neighbour for `depth`.
kernel void qv_graph_bfs_top_down_step(device const uint* offsets [[buffer(0)]],
                                       device const uint* neighbors [[buffer(1)]],
                                       device const uint* edges [[buffer(2)]],
                                       device const uchar* visible_edges [[buffer(3)]],
                                       device atomic_uint* distances [[buffer(4)]],
                                       device uint* queue [[buffer(5)]],
                                       device atomic_uint* control [[buffer(6)]],
                                       device const uint* words [[buffer(7)]],
                                       device const uint* bits [[buffer(8)]],
                                       constant GraphArgs& args [[buffer(9)]],
                                       uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  ulong first = ulong(args.source) + ulong(args.begin + lane) * args.max_iterations;
  ulong last = min(first + args.max_iterations, ulong(args.reserved));
  uint found[QV_GRAPH_BFS_BATCH];
  uint held = 0;
  for (ulong p = first; p < last; ++p) {
    uint row = queue[p];
    QvCsrResolvedRow r;
    if (row >= args.node_count || !qv_graph_first_row(offsets, args.adjacency_count, words, bits, row, r, args)) {
      qv_graph_fault(&control[1], QV_GRAPH_STATUS_CSR);
      break;
    }
    bool damaged = false;
    for (uint k = r.begin; k < r.end; ++k) {
      uint edge = qv_csr_resolved_edge(r, edges, words, k);
      uint next = qv_csr_resolved_neighbor(r, neighbors, words, k);
      if (edge >= args.edge_count || next >= args.node_count) {
        damaged = true;
        break;
      }
      if (!qv_graph_edge_counts(visible_edges, edge, args) ||
          atomic_load_explicit(&distances[next], memory_order_relaxed) != QV_GRAPH_UNREACHED) {
        continue;
      }
      uint expected = QV_GRAPH_UNREACHED;
      bool claimed = false;
      while (!claimed && expected == QV_GRAPH_UNREACHED) {
        claimed = atomic_compare_exchange_weak_explicit(&distances[next], &expected, args.depth,
                                                        memory_order_relaxed, memory_order_relaxed);
      }
      if (claimed) {
        found[held++] = next;
        if (held == QV_GRAPH_BFS_BATCH) {
          qv_graph_bfs_flush(control, queue, found, held, args);
          held = 0;
        }
      }
    }
    if (damaged) {
      qv_graph_fault(&control[1], QV_GRAPH_STATUS_CSR);
      break;
    }
  }
  qv_graph_bfs_flush(control, queue, found, held, args);
}

// One bit a row, set where the row's distance is `depth`: the level the
// next pull reads. The pull then tests a bit per in-neighbour instead of
// reading its distance, from words 32 times fewer than the distances and so
// mostly in cache. A lane writes whole words: nothing to clear first, and
// the distances are not written while it runs.
kernel void qv_graph_bfs_frontier_bits(device const uint* distances [[buffer(0)]],
                                       device uint* frontier [[buffer(1)]],
                                       constant GraphArgs& args [[buffer(2)]],
                                       uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint word = args.begin + lane;
  ulong first = ulong(word) * 32;
  uint last = uint(min(first + 32, ulong(args.node_count)) - first);
  uint bits = 0;
  for (uint b = 0; b < last; ++b) {
    bits |= uint(distances[first + b] == args.depth) << b;
  }
  frontier[word] = bits;
}

// Pulls along the other direction's rows: each visible, unreached row of
// the lane's QV_GRAPH_BFS_PULL_ROWS takes `depth` at its first counting
// entry from a row of distance depth - 1 (the frontier). Only a row's own
// lane writes its distance.
kernel void qv_graph_bfs_bottom_up_step(device const uint* offsets [[buffer(0)]],
                                        device const uint* neighbors [[buffer(1)]],
                                        device const uint* edges [[buffer(2)]],
                                        device const uchar* visible_edges [[buffer(3)]],
                                        device const uchar* visible_nodes [[buffer(4)]],
                                        device atomic_uint* distances [[buffer(5)]],
                                        device uint* queue [[buffer(6)]],
                                        device atomic_uint* control [[buffer(7)]],
                                        device const uint* words [[buffer(8)]],
                                        device const uint* bits [[buffer(9)]],
                                        device const uint* frontier [[buffer(10)]],
                                        constant GraphArgs& args [[buffer(11)]],
                                        uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  ulong first = ulong(args.begin + lane) * QV_GRAPH_BFS_PULL_ROWS;
  ulong last = min(first + QV_GRAPH_BFS_PULL_ROWS, ulong(args.node_count));
  uint found[QV_GRAPH_BFS_BATCH];
  uint held = 0;
  for (ulong p = first; p < last; ++p) {
    uint row = uint(p);
    if (visible_nodes[row] == 0 ||
        atomic_load_explicit(&distances[row], memory_order_relaxed) != QV_GRAPH_UNREACHED) {
      continue;
    }
    QvCsrResolvedRow r;
    if (!qv_graph_first_row(offsets, args.adjacency_count, words, bits, row, r, args)) {
      qv_graph_fault(&control[1], QV_GRAPH_STATUS_CSR);
      break;
    }
    bool damaged = false;
    for (uint k = r.begin; k < r.end; ++k) {
      uint edge = qv_csr_resolved_edge(r, edges, words, k);
      uint next = qv_csr_resolved_neighbor(r, neighbors, words, k);
      if (edge >= args.edge_count || next >= args.node_count) {
        damaged = true;
        break;
      }
      if (qv_graph_edge_counts(visible_edges, edge, args) && ((frontier[next >> 5] >> (next & 31u)) & 1u) != 0) {
        atomic_store_explicit(&distances[row], args.depth, memory_order_relaxed);
        found[held++] = row;
        break;
      }
    }
    if (damaged) {
      qv_graph_fault(&control[1], QV_GRAPH_STATUS_CSR);
      break;
    }
    if (held == QV_GRAPH_BFS_BATCH) {
      qv_graph_bfs_flush(control, queue, found, held, args);
      held = 0;
    }
  }
  qv_graph_bfs_flush(control, queue, found, held, args);
}

// One lane pops the queue from control word 2, level after level, until the
// search ends (word 5 set), `max_iterations` rows and entries have been
// walked, or, at a level's start, the level holds more than `reserved` rows
// (left to the many-lane steps). The state stays in the control words.
kernel void qv_graph_bfs_queue_run(device const uint* offsets [[buffer(0)]],
                                   device const uint* neighbors [[buffer(1)]],
                                   device const uint* edges [[buffer(2)]],
                                   device const uchar* visible_edges [[buffer(3)]],
                                   device uint* distances [[buffer(4)]],
                                   device uint* queue [[buffer(5)]],
                                   device uint* control [[buffer(6)]],
                                   device const uint* words [[buffer(7)]],
                                   device const uint* bits [[buffer(8)]],
                                   constant GraphArgs& args [[buffer(9)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  uint tail = control[0];
  uint head = control[2];
  uint level_end = control[3];
  uint depth = control[4];
  ulong work = 0;
  for (;;) {
    if (head == level_end) {
      if (tail == level_end) {
        control[5] = 1;
        break;
      }
      level_end = tail;
      depth += 1;
      if (level_end - head > args.reserved) {
        break;
      }
    }
    if (work >= args.max_iterations) {
      break;
    }
    uint row = queue[head];
    QvCsrResolvedRow r;
    if (row >= args.node_count || !qv_graph_first_row(offsets, args.adjacency_count, words, bits, row, r, args)) {
      control[1] = max(control[1], QV_GRAPH_STATUS_CSR);
      break;
    }
    head += 1;
    work += 1ul + ulong(r.end - r.begin);
    for (uint k = r.begin; k < r.end; ++k) {
      uint edge = qv_csr_resolved_edge(r, edges, words, k);
      uint next = qv_csr_resolved_neighbor(r, neighbors, words, k);
      if (edge >= args.edge_count || next >= args.node_count) {
        control[1] = max(control[1], QV_GRAPH_STATUS_CSR);
        return;
      }
      // A row is queued only as its distance is claimed: the queue never
      // holds more than node_count rows.
      if (qv_graph_edge_counts(visible_edges, edge, args) && distances[next] == QV_GRAPH_UNREACHED) {
        distances[next] = depth + 1;
        queue[tail++] = next;
      }
    }
  }
  control[0] = tail;
  control[2] = head;
  control[3] = level_end;
  control[4] = depth;
}

// ---------------------------------------------------------------------------
// Weakly connected components by a lock-free union-find: every visible node
// starts as its own root, each visible relationship links the larger of its
// ends' roots under the smaller, and a node's parent is always a smaller
// node of its own tree. So every tree's root is its component's
// smallest row, whatever order the relationships are taken in. Most of the
// work is skipped as in sampling connectivity: a few rounds link each node
// to one of its out-neighbours, the most common root found then is taken as
// the large component's, and only nodes outside that tree link along all
// their relationships, both directions, so that every relationship with an
// end outside it is taken. A node inside the tree stays inside it.
// ---------------------------------------------------------------------------

kernel void qv_graph_wcc_initialize(device uint* labels [[buffer(0)]],
                                    constant GraphArgs& args [[buffer(1)]],
                                    uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row < args.node_count) {
    labels[row] = row;
  }
}

// The root above `row`, halving the path on the way: a parent is replaced by
// its own parent, which is smaller and in the same tree. A plain store does:
// whichever of two racing stores lands, the parent is still an ancestor, and
// a root (its own parent) is never written here.
inline uint qv_graph_wcc_find(device atomic_uint* parents, uint row) {
  for (;;) {
    uint parent = atomic_load_explicit(&parents[row], memory_order_relaxed);
    if (parent == row) {
      return row;
    }
    uint grand = atomic_load_explicit(&parents[parent], memory_order_relaxed);
    if (grand == parent) {
      return parent;
    }
    atomic_store_explicit(&parents[row], grand, memory_order_relaxed);
    row = grand;
  }
}

// Joins the trees of `a` and `b`; gives back the joint tree's root as this
// lane found it, a node of `a`'s tree for good (trees only merge), so a
// caller linking one row's many relationships walks on from it, not from
// the row.
inline uint qv_graph_wcc_link(device atomic_uint* parents, uint a, uint b) {
  a = qv_graph_wcc_find(parents, a);
  b = qv_graph_wcc_find(parents, b);
  while (a != b) {
    uint high = max(a, b);
    uint low = min(a, b);
    uint expected = high;
    // Only a root is linked, and only from itself; a lost race means `high`
    // gained a parent, so both roots are looked up again.
    if (atomic_compare_exchange_weak_explicit(&parents[high], &expected, low, memory_order_relaxed,
                                              memory_order_relaxed)) {
      return low;
    }
    a = qv_graph_wcc_find(parents, high);
    b = qv_graph_wcc_find(parents, low);
  }
  return a;
}

// The sampled rounds' link: the larger root is given the smaller as parent
// by a plain store, not an exchange. A link may be lost where another lane
// gave the same root a parent meanwhile (every parent is still smaller than
// its child, so the trees stay trees and every root its tree's smallest
// row); the linking pass takes every relationship of a node outside the
// large tree again, so a lost link only leaves more to it. The locked
// exchange had every core wait for the lines it wrote.
inline void qv_graph_wcc_link_sampled(device atomic_uint* parents, uint a, uint b) {
  a = qv_graph_wcc_find(parents, a);
  b = qv_graph_wcc_find(parents, b);
  if (a != b) {
    atomic_store_explicit(&parents[max(a, b)], min(a, b), memory_order_relaxed);
  }
}

// Links the adjacency entries [from, to) of a row's list that count, but
// where `skip_marked`, not those whose other end is marked (that end links
// them along its own list); false on a malformed list. `root` is a node of
// the row's tree (its root when last looked), carried from link to link.
inline bool qv_graph_wcc_link_list(device const uint* neighbors, device const uint* edges, device const uint* words,
                                   thread const QvCsrResolvedRow& r, device const uchar* visible_edges,
                                   device atomic_uint* parents, device const uchar* marks, bool skip_marked,
                                   thread uint& root, uint from, uint to, constant GraphArgs& args) {
  for (uint k = from; k < to; ++k) {
    uint next = qv_csr_resolved_neighbor(r, neighbors, words, k);
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    if (next >= args.node_count || edge >= args.edge_count) {
      return false;
    }
    if (skip_marked && marks[next] != 0) {
      continue;
    }
    if (qv_graph_edge_counts(visible_edges, edge, args)) {
      root = qv_graph_wcc_link(parents, root, next);
    }
  }
  return true;
}

// Rows a lane of the sampled rounds takes.
constant uint QV_WCC_SAMPLE_RUN = 16;

// Round `depth`: each visible node links to its out-list's entry `depth`, a
// lane a run of QV_WCC_SAMPLE_RUN rows. The run's two ends' parents are read
// first, side by side, and each link starts from them: a parent is in its
// child's tree for good (trees only merge), so it leads to the same root,
// and the scattered loads are then in flight together instead of one link's
// walk waiting on each.
kernel void qv_graph_wcc_sample(device const uint* offsets [[buffer(0)]],
                                device const uint* neighbors [[buffer(1)]],
                                device const uint* edges [[buffer(2)]],
                                device const uchar* visible_edges [[buffer(3)]],
                                device const uchar* visible_nodes [[buffer(4)]],
                                device atomic_uint* parents [[buffer(5)]],
                                device atomic_uint* status [[buffer(6)]],
                                device const uint* words [[buffer(7)]],
                                device const uint* bits [[buffer(8)]],
                                constant GraphArgs& args [[buffer(9)]],
                                uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  ulong first_row = (ulong(args.begin) + lane) * QV_WCC_SAMPLE_RUN;
  if (first_row >= args.node_count) {
    return;
  }
  uint last_row = uint(min(first_row + QV_WCC_SAMPLE_RUN, ulong(args.node_count)));
  uint froms[QV_WCC_SAMPLE_RUN], tos[QV_WCC_SAMPLE_RUN];
  uint links = 0;
  for (uint row = uint(first_row); row < last_row; ++row) {
    if (visible_nodes[row] == 0) {
      continue;
    }
    QvCsrResolvedRow r;
    if (!qv_graph_first_row(offsets, args.adjacency_count, words, bits, row, r, args)) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      continue;
    }
    if (r.end - r.begin <= args.depth) {
      continue;
    }
    uint k = r.begin + args.depth;
    uint next = qv_csr_resolved_neighbor(r, neighbors, words, k);
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    if (next >= args.node_count || edge >= args.edge_count) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      continue;
    }
    if (qv_graph_edge_counts(visible_edges, edge, args)) {
      froms[links] = atomic_load_explicit(&parents[row], memory_order_relaxed);
      tos[links] = atomic_load_explicit(&parents[next], memory_order_relaxed);
      links += 1;
    }
  }
  for (uint i = 0; i < links; ++i) {
    qv_graph_wcc_link_sampled(parents, froms[i], tos[i]);
  }
}

// Marks each visible row outside the tree of root `source`, as the sampled
// rounds left it: the rows the linking pass takes. Fixed before that pass
// runs, so a relationship between two marked rows is taken from its source's
// out-list alone, and one with a single marked end from that end's list.
kernel void qv_graph_wcc_mark(device atomic_uint* parents [[buffer(0)]],
                              device const uchar* visible_nodes [[buffer(1)]],
                              device uchar* marks [[buffer(2)]],
                              constant GraphArgs& args [[buffer(3)]],
                              uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row < args.node_count) {
    marks[row] = visible_nodes[row] != 0 && qv_graph_wcc_find(parents, row) != args.source ? 1 : 0;
  }
}

// Every marked node links along its whole out-list (a sampled entry's link
// may have been lost) and the entries of its in-list from unmarked nodes:
// every relationship with an end outside the tree of `source` is taken
// once. `reserved` carries the incoming adjacency count.
kernel void qv_graph_wcc_link_rest(device const uint* out_offsets [[buffer(0)]],
                                   device const uint* out_neighbors [[buffer(1)]],
                                   device const uint* out_edges [[buffer(2)]],
                                   device const uint* in_offsets [[buffer(3)]],
                                   device const uint* in_neighbors [[buffer(4)]],
                                   device const uint* in_edges [[buffer(5)]],
                                   device const uchar* visible_edges [[buffer(6)]],
                                   device const uchar* marks [[buffer(7)]],
                                   device atomic_uint* parents [[buffer(8)]],
                                   device atomic_uint* status [[buffer(9)]],
                                   device const uint* out_words [[buffer(10)]],
                                   device const uint* out_bits [[buffer(11)]],
                                   device const uint* in_words [[buffer(12)]],
                                   device const uint* in_bits [[buffer(13)]],
                                   constant GraphArgs& args [[buffer(14)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count || marks[row] == 0) {
    return;
  }
  QvCsrResolvedRow o, i;
  if (!qv_graph_first_row(out_offsets, args.adjacency_count, out_words, out_bits, row, o, args) ||
      !qv_graph_second_row(in_offsets, args.reserved, in_words, in_bits, row, i, args)) {
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    return;
  }
  uint root = row;
  if (!qv_graph_wcc_link_list(out_neighbors, out_edges, out_words, o, visible_edges, parents, marks, false, root,
                              o.begin, o.end, args) ||
      !qv_graph_wcc_link_list(in_neighbors, in_edges, in_words, i, visible_edges, parents, marks, true, root,
                              i.begin, i.end, args)) {
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
  }
}

// Every node's label becomes its root: its component's smallest row. No
// link runs beside this pass, so the roots stand still, and a row's parent
// is written by its own lane alone, once, to its root, and only where that
// changes it: every label stays an ancestor of its row, so the walks by
// loads alone all end at their roots, and rows already pointing at theirs
// (most, after the first sampled round) leave their lines clean for the
// other cores' loads.
kernel void qv_graph_wcc_compress(device atomic_uint* parents [[buffer(0)]],
                                  constant GraphArgs& args [[buffer(1)]],
                                  uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  uint parent = atomic_load_explicit(&parents[row], memory_order_relaxed);
  uint at = parent;
  for (;;) {
    uint up = atomic_load_explicit(&parents[at], memory_order_relaxed);
    if (up == at) {
      break;
    }
    at = up;
  }
  if (at != parent) {
    atomic_store_explicit(&parents[row], at, memory_order_relaxed);
  }
}

// ---------------------------------------------------------------------------
// PageRank in binary64, the host procedure's arithmetic step for step: the
// dangling mass and the change are summed by one thread in ascending row
// order; each node's next score is its base plus its in-neighbours' shares,
// added in ascending neighbour order. Scalars (64-bit words): 0 base, 1
// change (where summed in full), 2 iterations, 3 finished.
// ---------------------------------------------------------------------------

// Dangling scores a lane of the base loads ahead of their sum.
constant uint QV_PAGERANK_DANGLING_BLOCK = 256;

// The dangling mass over the visible rows without out-relationships,
// listed once ascending (`source` carries their count). One lane sums them
// in order; a block's scattered scores are loaded first, side by side, so
// that the loads do not wait behind the additions. The sum starts at -0
// (none gives -0) and every score is at least +0, so the addition without
// signs, which hands anything else to the general one, gives its bits; the
// sum is kept unpacked between the steps (qv_g64_sum_add), as on a graph
// with many dangling rows this one lane's chain of additions is a large
// part of an iteration.
kernel void qv_graph_pagerank_base(device const uint* dangling_rows [[buffer(0)]],
                                   device const ulong* rank [[buffer(1)]],
                                   device ulong* scalars [[buffer(2)]],
                                   constant GraphArgs& args [[buffer(3)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  ulong field, sig;
  qv_g64_sum_unpack(QV_G64_SIGN, field, sig);  // -0
  ulong block[QV_PAGERANK_DANGLING_BLOCK];
  for (uint first = 0; first < args.source; first += QV_PAGERANK_DANGLING_BLOCK) {
    uint count = min(args.source - first, QV_PAGERANK_DANGLING_BLOCK);
    for (uint k = 0; k < count; ++k) {
      block[k] = rank[dangling_rows[first + k]];
    }
    for (uint k = 0; k < count; ++k) {
      qv_g64_sum_add(field, sig, block[k]);
    }
  }
  ulong dangling = qv_g64_sum_value(field, sig);
  ulong n = qv_g64_from_count(args.visible_count);
  ulong teleport = qv_g64_div(qv_g64_sub(QV_G64_ONE, args.damping), n);
  scalars[0] = qv_g64_add(teleport, qv_g64_div(qv_g64_mul(args.damping, dangling), n));
}

// A visible row's share of its score for each of its `degree` receivers.
// `reciprocals[k]` is (2^64 - 1) / k for every count up to
// QV_G64_SMALL_COUNT: most rows divide by a multiplication.
inline ulong qv_pagerank_share(ulong score, uint degree, device const ulong* reciprocals, constant GraphArgs& args) {
  if (degree == 0) {
    return 0ul;
  }
  ulong mass = qv_g64_mul(args.damping, score);
  ulong field = (mass >> 52) & 0x7FFul;
  return (degree >= 2 && degree <= QV_G64_SMALL_COUNT && field != 0 && field != 0x7FFul)
             ? qv_g64_div_small_count(mass, degree, reciprocals[degree])
             : qv_g64_div_count(mass, degree);
}

// Rows a lane of the pull (and of the first scores) takes.
constant uint QV_PAGERANK_PULL_RUN = 64;

// The first iteration's scores and shares, a lane a run of
// QV_PAGERANK_PULL_RUN rows, so that the one starting score, 1 / n, is
// divided out once a run instead of once a row; the pull gives each later
// iteration's.
kernel void qv_graph_pagerank_initialize(device const uchar* visible_nodes [[buffer(0)]],
                                         device const uint* degrees [[buffer(1)]],
                                         device const ulong* reciprocals [[buffer(2)]],
                                         device ulong* rank [[buffer(3)]],
                                         device ulong* shares [[buffer(4)]],
                                         constant GraphArgs& args [[buffer(5)]],
                                         uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  ulong first_row = (ulong(args.begin) + lane) * QV_PAGERANK_PULL_RUN;
  if (first_row >= args.node_count) {
    return;
  }
  ulong last_row = min(first_row + QV_PAGERANK_PULL_RUN, ulong(args.node_count));
  ulong start = qv_g64_div(QV_G64_ONE, qv_g64_from_count(args.visible_count));
  ulong share = 0ul;
  uint shared_degree = 0;  // the out-degree `share` is for (a share of 0 for none)
  for (ulong row = first_row; row < last_row; ++row) {
    if (visible_nodes[row] == 0) {
      rank[row] = 0ul;
      shares[row] = 0ul;
      continue;
    }
    uint degree = degrees[row];
    if (degree != shared_degree) {
      share = qv_pagerank_share(start, degree, reciprocals, args);
      shared_degree = degree;
    }
    rank[row] = start;
    shares[row] = share;
  }
}

// A lane of the pull takes a run of QV_PAGERANK_PULL_RUN rows, four rows at
// a time, a term of each of the four in turn: each row's additions keep
// their order, and the four chains of dependent additions overlap instead
// of following one another. The terms, each in-relationship's sender share,
// are first copied into a window on the lane's stack, QV_PAGERANK_WINDOW
// entries of the rows' contiguous in-adjacency at a time: the scattered
// loads then are independent of each other and none waits behind an
// addition, and no staged copy of every share passes through memory.
constant uint QV_PAGERANK_WINDOW = 256;

// Row `row`'s range of terms (empty for a row outside the image or hidden);
// false when its offsets are corrupt.
// A replaced row has no cold terms: it sums its own (qv_pagerank_marked_sum).
inline bool qv_pagerank_terms(device const uint* offsets, device const uint* bits, device const uchar* visible_nodes,
                              ulong row, thread uint& at, thread uint& end, constant GraphArgs& args) {
  at = 0;
  end = 0;
  if (row >= args.node_count || visible_nodes[row] == 0 || args.adjacency_count == 0 ||
      qv_csr_row_marked(bits, args.overlay_row_count, row)) {
    return true;
  }
  at = offsets[row];
  end = offsets[row + 1];
  return at <= end && end <= args.adjacency_count;
}

// Entries [first, last) into the window: each one's sender share, +0 for a
// hidden relationship, which leaves a sum unchanged (every sum starts at a
// base above 0 and every share is at least +0).
inline void qv_pagerank_stage(device const uint* neighbors, device const uint* edges,
                              device const uchar* visible_edges, device const ulong* shares, thread ulong* window,
                              uint first, uint last, device atomic_uint* status, constant GraphArgs& args) {
  const uint node_count = args.node_count;
  if (args.whole != 0) {
    // Every relationship counts on a whole graph: its rows need not be
    // read there. The loop holds nothing but the loads, so that as many of
    // the scattered ones as the processor allows are in flight at once; a
    // neighbour out of range is marked and read as row 0.
    uint bad = 0;
    for (uint k = first; k < last; ++k) {
      const uint from = neighbors[k];
      const uint outside = uint(from >= node_count);
      bad |= outside;
      window[k - first] = shares[outside != 0 ? 0u : from] & (0ul - ulong(outside ^ 1u));
    }
    if (bad != 0) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    }
    return;
  }
  for (uint k = first; k < last; ++k) {
    uint from = neighbors[k];
    ulong share = 0ul;
    if (from >= node_count) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    } else {
      uint edge = edges[k];
      if (edge >= args.edge_count) {
        qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      } else if (visible_edges[edge] != 0) {
        share = shares[from];
      }
    }
    window[k - first] = share;
  }
}

// One entry's sender share as the window stages it.
inline ulong qv_pagerank_entry_share(uint from, uint edge, device const uchar* visible_edges,
                                     device const ulong* shares, device atomic_uint* status,
                                     constant GraphArgs& args) {
  if (from >= args.node_count) {
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    return 0ul;
  }
  if (args.whole != 0) {
    return shares[from];
  }
  if (edge >= args.edge_count) {
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    return 0ul;
  }
  return visible_edges[edge] != 0 ? shares[from] : 0ul;
}

inline void qv_pagerank_term(thread const ulong* window, uint window_first, thread ulong& sum, thread uint& at,
                             uint end) {
  if (at < end) {
    sum = qv_g64_add_nonnegative(window[at - window_first], sum);
    at += 1;
  }
}

// The first unsummed term of a row, or none (0xFFFFFFFF).
inline uint qv_pagerank_pending(uint at, uint end) { return at < end ? at : 0xFFFFFFFFu; }

// |a - b| for two scores as a float, for the change test's estimate: within
// 2^-23 of the binary64 difference relative to it, or 0 where that is below
// 2^-126; infinite where the scores are not both positive normal values (the
// estimate then decides nothing). The difference of the significands is
// exact while the exponents are at most 10 apart; further apart, the smaller
// one's bits below the larger one's 63 are dropped (a relative 2^-61).
inline float qv_pagerank_change_estimate(ulong a, ulong b) {
  ulong field_a = a >> 52;  // above 0x7FE also when the sign is set
  ulong field_b = b >> 52;
  if (field_a - 1ul >= 0x7FEul || field_b - 1ul >= 0x7FEul) {
    return as_type<float>(0x7F800000u);
  }
  ulong big = max(a, b);
  ulong small = min(a, b);
  ulong x;
  long scale;
  if (field_a == field_b) {
    // One binade, as most rows' two scores are: the significands'
    // difference is the patterns'.
    x = big - small;
    scale = long(field_a) - 1075;
  } else {
    ulong field_big = max(field_a, field_b);
    ulong distance = field_big - min(field_a, field_b);
    ulong spread = min(distance, 10ul);
    ulong drop = min(distance - spread, 63ul);
    ulong sig_big = (big & QV_G64_FRACTION) | QV_G64_HIDDEN;
    ulong sig_small = (small & QV_G64_FRACTION) | QV_G64_HIDDEN;
    x = (sig_big << spread) - (sig_small >> drop);
    scale = long(field_big) - long(spread) - 1075;
  }
  // x * 2^scale is the difference: the float of x with that power of two
  // added to its exponent field.
  uint bits = as_type<uint>(float(long(x)));  // x is below 2^63
  long field = long(bits >> 23) + scale;
  uint scaled = uint(long(bits) + scale * 0x800000l);
  scaled = field >= 255 ? 0x7F800000u : scaled;
  scaled = (field <= 0 || x == 0) ? 0u : scaled;
  return as_type<float>(scaled);
}

// The row's next score, its share for the next iteration and the estimate
// of its change, added to the run's part (a hidden row has no change).
inline void qv_pagerank_store(device const uchar* visible_nodes, device const uint* degrees,
                              device const ulong* reciprocals, device const ulong* rank, device ulong* next_rank,
                              device ulong* shares, ulong row, ulong sum, thread float& part,
                              constant GraphArgs& args) {
  if (row >= args.node_count) {
    return;
  }
  if (visible_nodes[row] == 0) {
    next_rank[row] = 0ul;
    shares[row] = 0ul;
    return;
  }
  next_rank[row] = sum;
  part += qv_pagerank_change_estimate(rank[row], sum);
  shares[row] = qv_pagerank_share(sum, degrees[row], reciprocals, args);
}

// A visible replaced row's terms, each in-relationship's sender share added
// in order to `sum` (which holds the base); no other row's is touched. The
// run's check resolved the row.
inline void qv_pagerank_marked_sum(device const uint* offsets, device const uint* neighbors, device const uint* edges,
                                   device const uint* words, device const uint* bits,
                                   device const uchar* visible_nodes, device const uchar* visible_edges,
                                   device const ulong* shares, device atomic_uint* status, ulong row,
                                   thread ulong& sum, constant GraphArgs& args) {
  if (row >= args.node_count || visible_nodes[row] == 0 || !qv_csr_row_marked(bits, args.overlay_row_count, row)) {
    return;
  }
  QvCsrResolvedRow r;
  if (!qv_graph_first_row(offsets, args.adjacency_count, words, bits, uint(row), r, args)) {
    return;
  }
  for (uint k = r.begin; k < r.end; ++k) {
    ulong share =
        qv_pagerank_entry_share(qv_csr_resolved_neighbor(r, neighbors, words, k),
                                qv_csr_resolved_edge(r, edges, words, k), visible_edges, shares, status, args);
    sum = qv_g64_add_nonnegative(share, sum);
  }
}
// Terms a run stages at once when they all fit: the run's rows can then be
// summed in any order, each from its own place in the window.
constant uint QV_PAGERANK_RUN_WINDOW = 512;
// Rows with this many terms or more share the last length class.
constant uint QV_PAGERANK_LENGTH_CLASSES = 24;

// A run whose terms [low, high) fit in one window (or that has none): they
// are staged once, and its rows are summed four at a time in order of their
// number of terms, so that the four sums of a group mostly have as many
// terms and advance together without a test per term (rows of unequal
// length made the per-term tests mispredict about once a row). Each row
// still adds its own terms in their order from the base, and the rows are
// stored and their estimates summed ascending, as in the windowed pull.
inline float qv_pagerank_pull_whole_run(
    device const uint* offsets, device const uint* neighbors, device const uint* edges,
    device const uchar* visible_edges, device const uchar* visible_nodes, device const ulong* rank,
    device ulong* next_rank, device const uint* degrees, device const ulong* reciprocals, device const ulong* shares,
    device ulong* next_shares, device atomic_uint* status, device const uint* words, device const uint* bits,
    ulong first_row, ulong last_row, uint low, uint high, thread const uint* firsts, thread const uint* lengths,
    thread ulong* window, ulong base, constant GraphArgs& args) {
  uint rows = uint(last_row - first_row);
  if (low < high) {
    qv_pagerank_stage(neighbors, edges, visible_edges, shares, window, low, high, status, args);
  }
  // A counting sort of the rows by length class.
  uint starts[QV_PAGERANK_LENGTH_CLASSES + 1];
  for (uint c = 0; c <= QV_PAGERANK_LENGTH_CLASSES; ++c) {
    starts[c] = 0;
  }
  for (uint i = 0; i < rows; ++i) {
    starts[min(lengths[i], QV_PAGERANK_LENGTH_CLASSES)] += 1;
  }
  uint place = 0;
  for (uint c = 0; c <= QV_PAGERANK_LENGTH_CLASSES; ++c) {
    uint count = starts[c];
    starts[c] = place;
    place += count;
  }
  uchar order[QV_PAGERANK_PULL_RUN];
  for (uint i = 0; i < rows; ++i) {
    uint c = min(lengths[i], QV_PAGERANK_LENGTH_CLASSES);
    order[starts[c]] = uchar(i);
    starts[c] += 1;
  }
  ulong sums[QV_PAGERANK_PULL_RUN];
  for (uint q = 0; q < rows; q += 4) {
    uint i0 = order[q];
    uint i1 = q + 1 < rows ? uint(order[q + 1]) : i0;
    uint i2 = q + 2 < rows ? uint(order[q + 2]) : i0;
    uint i3 = q + 3 < rows ? uint(order[q + 3]) : i0;
    // Past the run's last row a place repeats the group's first row, with no
    // terms.
    uint n0 = lengths[i0];
    uint n1 = q + 1 < rows ? lengths[i1] : 0u;
    uint n2 = q + 2 < rows ? lengths[i2] : 0u;
    uint n3 = q + 3 < rows ? lengths[i3] : 0u;
    thread const ulong* w0 = window + (n0 != 0 ? firsts[i0] - low : 0u);
    thread const ulong* w1 = window + (n1 != 0 ? firsts[i1] - low : 0u);
    thread const ulong* w2 = window + (n2 != 0 ? firsts[i2] - low : 0u);
    thread const ulong* w3 = window + (n3 != 0 ? firsts[i3] - low : 0u);
    ulong sum0 = base, sum1 = base, sum2 = base, sum3 = base;
    uint shortest = min(min(n0, n1), min(n2, n3));
    uint longest = max(max(n0, n1), max(n2, n3));
    uint t = 0;
    for (; t < shortest; ++t) {
      sum0 = qv_g64_add_nonnegative(w0[t], sum0);
      sum1 = qv_g64_add_nonnegative(w1[t], sum1);
      sum2 = qv_g64_add_nonnegative(w2[t], sum2);
      sum3 = qv_g64_add_nonnegative(w3[t], sum3);
    }
    for (; t < longest; ++t) {
      if (t < n0) {
        sum0 = qv_g64_add_nonnegative(w0[t], sum0);
      }
      if (t < n1) {
        sum1 = qv_g64_add_nonnegative(w1[t], sum1);
      }
      if (t < n2) {
        sum2 = qv_g64_add_nonnegative(w2[t], sum2);
      }
      if (t < n3) {
        sum3 = qv_g64_add_nonnegative(w3[t], sum3);
      }
    }
    // A padding place names its group's first row, whose sum is written last.
    sums[i3] = sum3;
    sums[i2] = sum2;
    sums[i1] = sum1;
    sums[i0] = sum0;
  }
  // The rows are stored in order: the score and share lanes are then read
  // and written front to back.
  float part = 0.0f;
  for (uint i = 0; i < rows; ++i) {
    ulong row = first_row + i;
    ulong sum = sums[i];
    if (args.overlay_row_count != 0) {
      qv_pagerank_marked_sum(offsets, neighbors, edges, words, bits, visible_nodes, visible_edges, shares, status, row,
                             sum, args);
    }
    qv_pagerank_store(visible_nodes, degrees, reciprocals, rank, next_rank, next_shares, row, sum, part, args);
  }
  return part;
}

// Reads this iteration's shares and writes the next one's into the other
// buffer, so that no lane reads a share another lane has replaced. `parts`
// gets each run's estimated change, its visible rows' estimates summed in
// float, ascending.
kernel void qv_graph_pagerank_pull(device const uint* offsets [[buffer(0)]],
                                   device const uint* neighbors [[buffer(1)]],
                                   device const uint* edges [[buffer(2)]],
                                   device const uchar* visible_edges [[buffer(3)]],
                                   device const uchar* visible_nodes [[buffer(4)]],
                                   device const ulong* scalars [[buffer(5)]],
                                   device const ulong* rank [[buffer(6)]],
                                   device ulong* next_rank [[buffer(7)]],
                                   device const uint* degrees [[buffer(8)]],
                                   device const ulong* reciprocals [[buffer(9)]],
                                   device const ulong* shares [[buffer(10)]],
                                   device ulong* next_shares [[buffer(11)]],
                                   device float* parts [[buffer(12)]],
                                   device atomic_uint* status [[buffer(13)]],
                                   device const uint* words [[buffer(14)]],
                                   device const uint* bits [[buffer(15)]],
                                   constant GraphArgs& args [[buffer(16)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  ulong run = ulong(args.begin) + lane;
  ulong first_row = run * QV_PAGERANK_PULL_RUN;
  if (first_row >= args.node_count) {
    return;
  }
  ulong last_row = min(first_row + QV_PAGERANK_PULL_RUN, ulong(args.node_count));
  // Every row's range is checked before any is read; `low` and `high`
  // bound the run's terms (the windows stay inside them).
  uint low = 0xFFFFFFFFu, high = 0;
  uint firsts[QV_PAGERANK_PULL_RUN], lengths[QV_PAGERANK_PULL_RUN];
  for (ulong row = first_row; row < last_row; ++row) {
    uint at, end;
    QvCsrResolvedRow r;
    if (!qv_pagerank_terms(offsets, bits, visible_nodes, row, at, end, args) ||
        (visible_nodes[row] != 0 && qv_csr_row_marked(bits, args.overlay_row_count, row) &&
         !qv_graph_first_row(offsets, args.adjacency_count, words, bits, uint(row), r, args))) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      return;
    }
    firsts[row - first_row] = at;
    lengths[row - first_row] = end - at;
    low = at < end ? min(low, at) : low;
    high = max(high, end);
  }
  ulong window[QV_PAGERANK_RUN_WINDOW];
  ulong base = scalars[0];
  if (low >= high || high - low <= QV_PAGERANK_RUN_WINDOW) {
    parts[run] = qv_pagerank_pull_whole_run(offsets, neighbors, edges, visible_edges, visible_nodes, rank, next_rank,
                                            degrees, reciprocals, shares, next_shares, status, words, bits, first_row,
                                            last_row, low, high, firsts, lengths, window, base, args);
    return;
  }
  uint window_first = 0, window_end = 0;
  float part = 0.0f;
  for (ulong row = first_row; row < last_row; row += 4) {
    uint at0, at1, at2, at3, end0, end1, end2, end3;
    qv_pagerank_terms(offsets, bits, visible_nodes, row, at0, end0, args);
    qv_pagerank_terms(offsets, bits, visible_nodes, row + 1, at1, end1, args);
    qv_pagerank_terms(offsets, bits, visible_nodes, row + 2, at2, end2, args);
    qv_pagerank_terms(offsets, bits, visible_nodes, row + 3, at3, end3, args);
    ulong sum0 = base, sum1 = base, sum2 = base, sum3 = base;
    for (;;) {
      uint next = min(min(qv_pagerank_pending(at0, end0), qv_pagerank_pending(at1, end1)),
                      min(qv_pagerank_pending(at2, end2), qv_pagerank_pending(at3, end3)));
      if (next == 0xFFFFFFFFu) {
        break;
      }
      if (next < window_first || next >= window_end) {
        // `high` is above `next`: the window holds at least that term (and
        // its end is found without passing the 32-bit range).
        window_first = next;
        window_end = next + min(QV_PAGERANK_WINDOW, high - next);
        qv_pagerank_stage(neighbors, edges, visible_edges, shares, window, window_first, window_end, status, args);
      }
      // Each row sums what the window holds of it; every pending term lies
      // at or above the window's start.
      uint last0 = max(at0, min(end0, window_end)), last1 = max(at1, min(end1, window_end));
      uint last2 = max(at2, min(end2, window_end)), last3 = max(at3, min(end3, window_end));
      uint longest = max(max(last0 - at0, last1 - at1), max(last2 - at2, last3 - at3));
      for (uint t = 0; t < longest; ++t) {
        qv_pagerank_term(window, window_first, sum0, at0, last0);
        qv_pagerank_term(window, window_first, sum1, at1, last1);
        qv_pagerank_term(window, window_first, sum2, at2, last2);
        qv_pagerank_term(window, window_first, sum3, at3, last3);
      }
    }
    // The replaced rows sum theirs now, each in its own order from the same
    // base, so every row is stored in turn as with no row replaced. With no
    // row replaced there is nothing to call for.
    if (args.overlay_row_count != 0) {
      qv_pagerank_marked_sum(offsets, neighbors, edges, words, bits, visible_nodes, visible_edges, shares, status,
                             row, sum0, args);
      qv_pagerank_marked_sum(offsets, neighbors, edges, words, bits, visible_nodes, visible_edges, shares, status,
                             row + 1, sum1, args);
      qv_pagerank_marked_sum(offsets, neighbors, edges, words, bits, visible_nodes, visible_edges, shares, status,
                             row + 2, sum2, args);
      qv_pagerank_marked_sum(offsets, neighbors, edges, words, bits, visible_nodes, visible_edges, shares, status,
                             row + 3, sum3, args);
    }
    qv_pagerank_store(visible_nodes, degrees, reciprocals, rank, next_rank, next_shares, row, sum0, part, args);
    qv_pagerank_store(visible_nodes, degrees, reciprocals, rank, next_rank, next_shares, row + 1, sum1, part,
                      args);
    qv_pagerank_store(visible_nodes, degrees, reciprocals, rank, next_rank, next_shares, row + 2, sum2, part,
                      args);
    qv_pagerank_store(visible_nodes, degrees, reciprocals, rank, next_rank, next_shares, row + 3, sum3, part,
                      args);
  }
  parts[run] = part;
}

// A run's float estimate of its change as binary64 (exact); infinite for an
// estimate that is not finite.
inline ulong qv_pagerank_part(float part) {
  uint bits = as_type<uint>(part);
  if (bits >= 0x7F800000u) {
    return QV_G64_INFINITY;
  }
  if (bits == 0) {
    return 0ul;
  }
  uint field = bits >> 23;
  if (field == 0) {
    // A subnormal float: its fraction times 2^-149.
    return qv_g64_from_count(ulong(bits)) - (149ul << 52);
  }
  return (ulong(field + 896u) << 52) | (ulong(bits & 0x7FFFFFu) << 29);
}

// The host's test is `change <= tolerance` on one ascending binary64 sum of
// the visible rows' changes. The pull's runs give float estimates: each
// row's change within 2^-23 of it relative (or under 2^-126), each run's
// float sum of at most 64 of them within 2^-17 of theirs, and their total
// summed here in binary64; with the host's own rounding (under 2^-20 of the
// sum for any n below 2^32) the total is within total * 2^-17 + n * 2^-124 of
// the host's change, even where float subnormals are flushed. Outside a
// margin of total * 2^-14 + n * 2^-122 the total decides the test; inside it,
// and where an estimate is not finite, the one ascending sum is taken, each
// change recomputed from the two score buffers. The last iteration needs
// neither.
kernel void qv_graph_pagerank_change(device const uint* visible_rows [[buffer(0)]],
                                     device const ulong* rank [[buffer(1)]],
                                     device const ulong* next_rank [[buffer(2)]],
                                     device const float* parts [[buffer(3)]],
                                     device ulong* scalars [[buffer(4)]],
                                     constant GraphArgs& args [[buffer(5)]],
                                     uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  ulong iterations = scalars[2] + 1;
  scalars[2] = iterations;
  if (iterations >= args.max_iterations) {
    scalars[3] = 1ul;
    return;
  }
  ulong runs = (ulong(args.node_count) + QV_PAGERANK_PULL_RUN - 1) / QV_PAGERANK_PULL_RUN;
  ulong total_field, total_sig;
  qv_g64_sum_unpack(0ul, total_field, total_sig);
  for (ulong r = 0; r < runs && qv_g64_sum_value(total_field, total_sig) != QV_G64_INFINITY; ++r) {
    qv_g64_sum_add(total_field, total_sig, qv_pagerank_part(parts[r]));  // parts are +0 or above
  }
  ulong total = qv_g64_sum_value(total_field, total_sig);
  if (total < QV_G64_INFINITY) {
    ulong relative = qv_g64_mul(total, (1023ul - 14ul) << 52);                    // total * 2^-14
    ulong absolute = qv_g64_from_count(args.visible_count) - (122ul << 52);         // n * 2^-122
    ulong margin = qv_g64_add(relative, absolute);
    if (qv_g64_less_equal(qv_g64_add(total, margin), args.tolerance)) {
      scalars[3] = 1ul;
      return;
    }
    if (!qv_g64_less_equal(qv_g64_sub(total, margin), args.tolerance)) {
      scalars[3] = 0ul;
      return;
    }
  }
  ulong field, sig;
  qv_g64_sum_unpack(QV_G64_SIGN, field, sig);  // -0
  for (ulong i = 0; i < args.visible_count; ++i) {
    uint row = visible_rows[i];
    qv_g64_sum_add(field, sig, qv_g64_abs_difference(rank[row], next_rank[row]));
  }
  ulong change = qv_g64_sum_value(field, sig);
  scalars[1] = change;
  scalars[3] = qv_g64_less_equal(change, args.tolerance) ? 1ul : 0ul;
}

// ---------------------------------------------------------------------------
// The undirected view: per visible node, the other visible nodes joined to
// it by a visible relationship in either direction, ascending and without
// repeats, as rows of one list; then triangles, clustering coefficients and
// k-core peeling over it. `depth` carries the incoming adjacency count.
// ---------------------------------------------------------------------------

inline uint qv_graph_side_count(device const uint* offsets, device const uint* neighbors, device const uint* edges,
                                device const uint* words, device const uint* bits, ulong word_count, ulong row_count,
                                device const uchar* visible_edges, uint row, uint adjacency_count,
                                device atomic_uint* status, constant GraphArgs& args) {
  if (qv_graph_no_rows(adjacency_count, row_count)) {
    return 0;
  }
  QvCsrResolvedRow r;
  if (!qv_graph_row(offsets, adjacency_count, words, bits, word_count, row_count, row, r)) {
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    return 0;
  }
  uint count = 0;
  for (uint k = r.begin; k < r.end; ++k) {
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    uint other = qv_csr_resolved_neighbor(r, neighbors, words, k);
    if (edge >= args.edge_count || other >= args.node_count) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      return 0;
    }
    if (other != row && qv_graph_edge_counts(visible_edges, edge, args)) {
      count += 1;
    }
  }
  return count;
}

inline uint qv_graph_side_fill(device const uint* offsets, device const uint* neighbors, device const uint* edges,
                               device const uint* words, device const uint* bits, ulong word_count, ulong row_count,
                               device const uchar* visible_edges, uint row, uint adjacency_count,
                               device uint* out, uint at, constant GraphArgs& args) {
  if (qv_graph_no_rows(adjacency_count, row_count)) {
    return at;
  }
  // The count pass checked the row: a malformed one made the run fail.
  QvCsrResolvedRow r;
  qv_graph_row(offsets, adjacency_count, words, bits, word_count, row_count, row, r);
  for (uint k = r.begin; k < r.end; ++k) {
    uint other = qv_csr_resolved_neighbor(r, neighbors, words, k);
    if (other != row && qv_graph_edge_counts(visible_edges, qv_csr_resolved_edge(r, edges, words, k), args)) {
      out[at] = other;
      at += 1;
    }
  }
  return at;
}

kernel void qv_graph_undirected_count(device const uint* out_offsets [[buffer(0)]],
                                      device const uint* out_neighbors [[buffer(1)]],
                                      device const uint* out_edges [[buffer(2)]],
                                      device const uint* in_offsets [[buffer(3)]],
                                      device const uint* in_neighbors [[buffer(4)]],
                                      device const uint* in_edges [[buffer(5)]],
                                      device const uchar* visible_edges [[buffer(6)]],
                                      device const uchar* visible_nodes [[buffer(7)]],
                                      device uint* counts [[buffer(8)]],
                                      device atomic_uint* status [[buffer(9)]],
                                      device const uint* out_words [[buffer(10)]],
                                      device const uint* out_bits [[buffer(11)]],
                                      device const uint* in_words [[buffer(12)]],
                                      device const uint* in_bits [[buffer(13)]],
                                      constant GraphArgs& args [[buffer(14)]],
                                      uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  if (visible_nodes[row] == 0) {
    counts[row] = 0;
    return;
  }
  uint a = qv_graph_side_count(out_offsets, out_neighbors, out_edges, out_words, out_bits, args.overlay_word_count,
                               args.overlay_row_count, visible_edges, row, args.adjacency_count, status, args);
  uint b = qv_graph_side_count(in_offsets, in_neighbors, in_edges, in_words, in_bits, args.second_overlay_word_count,
                               args.second_overlay_row_count, visible_edges, row, args.depth, status, args);
  if (a > 4294967295u - b) {
    qv_graph_fault(status, QV_GRAPH_STATUS_OVERFLOW);
    counts[row] = 0;
    return;
  }
  counts[row] = a + b;
}

// One thread: list starts from the counts, in row order.
kernel void qv_graph_list_offsets(device const uint* counts [[buffer(0)]],
                                  device uint* offsets [[buffer(1)]],
                                  device atomic_uint* status [[buffer(2)]],
                                  constant GraphArgs& args [[buffer(3)]],
                                  uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  ulong running = 0;
  for (uint row = 0; row < args.node_count; ++row) {
    offsets[row] = uint(running);
    running += counts[row];
    if (running > 4294967295ul) {
      qv_graph_fault(status, QV_GRAPH_STATUS_OVERFLOW);
      offsets[row] = 0;
      running = 0;
    }
  }
  offsets[args.node_count] = uint(running);
}

inline void qv_graph_sift_down(device uint* a, uint start, uint end) {
  uint root = start;
  for (;;) {
    uint child = 2 * root + 1;
    if (child >= end) {
      return;
    }
    if (child + 1 < end && a[child] < a[child + 1]) {
      child += 1;
    }
    if (a[root] >= a[child]) {
      return;
    }
    uint t = a[root];
    a[root] = a[child];
    a[child] = t;
    root = child;
  }
}

kernel void qv_graph_undirected_fill(device const uint* out_offsets [[buffer(0)]],
                                     device const uint* out_neighbors [[buffer(1)]],
                                     device const uint* out_edges [[buffer(2)]],
                                     device const uint* in_offsets [[buffer(3)]],
                                     device const uint* in_neighbors [[buffer(4)]],
                                     device const uint* in_edges [[buffer(5)]],
                                     device const uchar* visible_edges [[buffer(6)]],
                                     device const uint* list_offsets [[buffer(7)]],
                                     device uint* lists [[buffer(8)]],
                                     device uint* lengths [[buffer(9)]],
                                     device const uint* out_words [[buffer(10)]],
                                     device const uint* out_bits [[buffer(11)]],
                                     device const uint* in_words [[buffer(12)]],
                                     device const uint* in_bits [[buffer(13)]],
                                     constant GraphArgs& args [[buffer(14)]],
                                     uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  uint first = list_offsets[row];
  uint last = list_offsets[row + 1];
  if (first == last) {
    lengths[row] = 0;
    return;
  }
  uint at = qv_graph_side_fill(out_offsets, out_neighbors, out_edges, out_words, out_bits, args.overlay_word_count,
                               args.overlay_row_count, visible_edges, row, args.adjacency_count, lists, first, args);
  at = qv_graph_side_fill(in_offsets, in_neighbors, in_edges, in_words, in_bits, args.second_overlay_word_count,
                          args.second_overlay_row_count, visible_edges, row, args.depth, lists, at, args);
  device uint* list = lists + first;
  uint n = last - first;
  for (uint i = n / 2; i > 0; --i) {
    qv_graph_sift_down(list, i - 1, n);
  }
  for (uint end = n - 1; end > 0; --end) {
    uint t = list[0];
    list[0] = list[end];
    list[end] = t;
    qv_graph_sift_down(list, 0, end);
  }
  uint unique = 1;
  for (uint i = 1; i < n; ++i) {
    if (list[i] != list[unique - 1]) {
      list[unique] = list[i];
      unique += 1;
    }
  }
  lengths[row] = unique;
}

// The first position of a sorted list whose value is above `value`.
inline uint qv_graph_above(device const uint* list, uint n, uint value) {
  uint low = 0, high = n;
  while (low < high) {
    uint middle = low + (high - low) / 2;
    if (list[middle] <= value) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

inline bool qv_graph_contains(device const uint* list, uint n, uint value) {
  uint at = qv_graph_above(list, n, value);
  return at > 0 && list[at - 1] == value;
}

// Past this ratio of list lengths a search beats a merge.
#define QV_GRAPH_MERGE_RATIO 16u

// Triangles u < v < w counted at their smallest row u.
kernel void qv_graph_triangles(device const uint* list_offsets [[buffer(0)]],
                               device const uint* lists [[buffer(1)]],
                               device const uint* lengths [[buffer(2)]],
                               device ulong* triangles [[buffer(3)]],
                               constant GraphArgs& args [[buffer(4)]],
                               uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint u = args.begin + lane;
  if (u >= args.node_count) {
    return;
  }
  device const uint* nu = lists + list_offsets[u];
  uint du = lengths[u];
  ulong count = 0;
  // Both lists ascend, so the common neighbours above v come from one merge
  // of u's list past v with v's list past v; where one part is far longer
  // (a hub) each of the shorter part's rows is searched in it instead.
  for (uint i = qv_graph_above(nu, du, u); i + 1 < du; ++i) {
    uint v = nu[i];
    device const uint* nv = lists + list_offsets[v];
    uint dv = lengths[v];
    uint a = i + 1;
    uint b = qv_graph_above(nv, dv, v);
    uint la = du - a;
    uint lb = b < dv ? dv - b : 0u;
    if (la / QV_GRAPH_MERGE_RATIO > lb || lb / QV_GRAPH_MERGE_RATIO > la) {
      bool search_u = la > lb;
      device const uint* longer = search_u ? nu + a : nv + b;
      device const uint* shorter = search_u ? nv + b : nu + a;
      uint n_long = search_u ? la : lb;
      uint n_short = search_u ? lb : la;
      for (uint k = 0; k < n_short; ++k) {
        count += qv_graph_contains(longer, n_long, shorter[k]) ? 1ul : 0ul;
      }
      continue;
    }
    while (a < du && b < dv) {
      uint x = nu[a];
      uint y = nv[b];
      count += x == y ? 1ul : 0ul;
      a += x <= y ? 1u : 0u;
      b += y <= x ? 1u : 0u;
    }
  }
  triangles[u] = count;
}

kernel void qv_graph_clustering(device const uint* list_offsets [[buffer(0)]],
                                device const uint* lists [[buffer(1)]],
                                device const uint* lengths [[buffer(2)]],
                                device ulong* coefficients [[buffer(3)]],
                                constant GraphArgs& args [[buffer(4)]],
                                uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint u = args.begin + lane;
  if (u >= args.node_count) {
    return;
  }
  device const uint* nu = lists + list_offsets[u];
  ulong d = lengths[u];
  if (d <= 1) {
    coefficients[u] = 0ul;
    return;
  }
  ulong links = 0;
  for (uint a = 0; a < d; ++a) {
    uint x = nu[a];
    device const uint* nx = lists + list_offsets[x];
    uint dx = lengths[x];
    for (uint b = a + 1; b < d; ++b) {
      if (qv_graph_contains(nx, dx, nu[b])) {
        links += 1;
      }
    }
  }
  ulong pairs = d * (d - 1);  // d is below 2^32: no overflow
  coefficients[u] = qv_g64_div(qv_g64_from_count(links), qv_g64_from_count(pairs / 2));
}

// k-core by levels: at level k every live node of degree k or less leaves
// with core number k (marking), then its live neighbours lose one degree
// each (peeling); the level rises when a round removes nobody. States: 0
// live, 1 leaving (retired to 2, gone, by the next marking).
kernel void qv_graph_kcore_initialize(device const uint* lengths [[buffer(0)]],
                                      device const uchar* visible_nodes [[buffer(1)]],
                                      device uint* degrees [[buffer(2)]],
                                      device uint* states [[buffer(3)]],
                                      device uint* cores [[buffer(4)]],
                                      constant GraphArgs& args [[buffer(5)]],
                                      uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  degrees[row] = lengths[row];
  states[row] = visible_nodes[row] != 0 ? 0u : 2u;
  cores[row] = 0;
}

// control: 0 marked this round, 1 smallest degree left live.
kernel void qv_graph_kcore_mark(device const uint* degrees [[buffer(0)]],
                                device uint* states [[buffer(1)]],
                                device uint* cores [[buffer(2)]],
                                device atomic_uint* control [[buffer(3)]],
                                constant GraphArgs& args [[buffer(4)]],
                                uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  if (states[row] == 1) {
    states[row] = 2;  // peeled in the round before; no other lane reads it now
    return;
  }
  if (states[row] != 0) {
    return;
  }
  uint degree = degrees[row];
  if (degree <= args.depth) {
    states[row] = 1;
    cores[row] = args.depth;
    atomic_fetch_add_explicit(&control[0], 1u, memory_order_relaxed);
  } else {
    atomic_fetch_min_explicit(&control[1], degree, memory_order_relaxed);
  }
}

kernel void qv_graph_kcore_peel(device const uint* list_offsets [[buffer(0)]],
                                device const uint* lists [[buffer(1)]],
                                device const uint* lengths [[buffer(2)]],
                                device atomic_uint* degrees [[buffer(3)]],
                                device uint* states [[buffer(4)]],
                                constant GraphArgs& args [[buffer(5)]],
                                uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count || states[row] != 1) {
    return;
  }
  device const uint* list = lists + list_offsets[row];
  uint n = lengths[row];
  for (uint i = 0; i < n; ++i) {
    uint other = list[i];
    if (states[other] == 0) {
      atomic_fetch_sub_explicit(&degrees[other], 1u, memory_order_relaxed);
    }
  }
}

// ---------------------------------------------------------------------------
// Paths over breadth-first distances.
// ---------------------------------------------------------------------------

// Unit-weight Dijkstra: the predecessor of a reached node is its smallest
// in-neighbour one hop nearer the source (what a heap in (cost, row) order
// keeps on ties).
kernel void qv_graph_dijkstra_unit_predecessors(device const uint* in_offsets [[buffer(0)]],
                                                device const uint* in_neighbors [[buffer(1)]],
                                                device const uint* in_edges [[buffer(2)]],
                                                device const uchar* visible_edges [[buffer(3)]],
                                                device const uint* distances [[buffer(4)]],
                                                device uint* predecessors [[buffer(5)]],
                                                device atomic_uint* status [[buffer(6)]],
                                                device const uint* words [[buffer(7)]],
                                                device const uint* bits [[buffer(8)]],
                                                constant GraphArgs& args [[buffer(9)]],
                                                uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  uint distance = distances[row];
  predecessors[row] = QV_GRAPH_UNREACHED;
  if (distance == QV_GRAPH_UNREACHED || distance == 0 ||
      qv_graph_no_rows(args.adjacency_count, args.overlay_row_count)) {
    return;
  }
  QvCsrResolvedRow r;
  if (!qv_graph_first_row(in_offsets, args.adjacency_count, words, bits, row, r, args)) {
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    return;
  }
  uint best = QV_GRAPH_UNREACHED;
  for (uint k = r.begin; k < r.end; ++k) {
    uint edge = qv_csr_resolved_edge(r, in_edges, words, k);
    uint from = qv_csr_resolved_neighbor(r, in_neighbors, words, k);
    if (edge >= args.edge_count || from >= args.node_count) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      return;
    }
    if (qv_graph_edge_counts(visible_edges, edge, args) && distances[from] == distance - 1 && from < best) {
      best = from;
    }
  }
  if (best == QV_GRAPH_UNREACHED) {
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);  // reached without a nearer neighbour
  }
  predecessors[row] = best;
}

// One thread gives each row the source's search reached on a shortest path
// of `depth` hops its distance to the target, where the target's search has
// not: the source's queue (`source` rows, levels in order) read backwards,
// a row on such a path when an entry leads one hop nearer the target. Rows
// `reserved` or more hops from the source are passed over: on such a path
// they lie within the target search's whole levels.
kernel void qv_graph_shortest_mark(device const uint* offsets [[buffer(0)]],
                                   device const uint* neighbors [[buffer(1)]],
                                   device const uint* edges [[buffer(2)]],
                                   device const uchar* visible_edges [[buffer(3)]],
                                   device const uint* from_source [[buffer(4)]],
                                   device const uint* queue [[buffer(5)]],
                                   device uint* to_target [[buffer(6)]],
                                   device atomic_uint* status [[buffer(7)]],
                                   device const uint* words [[buffer(8)]],
                                   device const uint* bits [[buffer(9)]],
                                   constant GraphArgs& args [[buffer(10)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  for (uint i = args.source; i > 0; --i) {
    uint at = queue[i - 1];
    if (at >= args.node_count) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      return;
    }
    uint near = from_source[at];
    if (to_target[at] != QV_GRAPH_UNREACHED || near >= args.reserved) {
      continue;
    }
    QvCsrResolvedRow r;
    if (!qv_graph_first_row(offsets, args.adjacency_count, words, bits, at, r, args)) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      return;
    }
    uint left = args.depth - near;
    for (uint k = r.begin; k < r.end; ++k) {
      uint edge = qv_csr_resolved_edge(r, edges, words, k);
      uint next = qv_csr_resolved_neighbor(r, neighbors, words, k);
      if (edge >= args.edge_count || next >= args.node_count) {
        qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
        return;
      }
      if (qv_graph_edge_counts(visible_edges, edge, args) && to_target[next] == left - 1) {
        to_target[at] = left;
        break;
      }
    }
  }
}

// One thread walks from the source to the target over distances to the
// target: at each node the first adjacency entry (by CSR position) one hop
// nearer, which is the lexicographically smallest shortest path.
kernel void qv_graph_shortest_walk(device const uint* offsets [[buffer(0)]],
                                   device const uint* neighbors [[buffer(1)]],
                                   device const uint* edges [[buffer(2)]],
                                   device const uchar* visible_edges [[buffer(3)]],
                                   device const uint* to_target [[buffer(4)]],
                                   device uint* path_nodes [[buffer(5)]],
                                   device uint* path_edges [[buffer(6)]],
                                   device atomic_uint* status [[buffer(7)]],
                                   device const uint* words [[buffer(8)]],
                                   device const uint* bits [[buffer(9)]],
                                   constant GraphArgs& args [[buffer(10)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  uint at = args.source;
  uint left = to_target[at];
  path_nodes[0] = at;
  for (uint step = 0; left != 0 && left != QV_GRAPH_UNREACHED; ++step) {
    QvCsrResolvedRow r;
    if (!qv_graph_first_row(offsets, args.adjacency_count, words, bits, at, r, args) || step >= args.node_count) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      return;
    }
    uint chosen = QV_GRAPH_UNREACHED;
    for (uint k = r.begin; k < r.end && chosen == QV_GRAPH_UNREACHED; ++k) {
      uint edge = qv_csr_resolved_edge(r, edges, words, k);
      uint next = qv_csr_resolved_neighbor(r, neighbors, words, k);
      if (edge >= args.edge_count || next >= args.node_count) {
        qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
        return;
      }
      if (qv_graph_edge_counts(visible_edges, edge, args) && to_target[next] == left - 1) {
        chosen = k;
      }
    }
    if (chosen == QV_GRAPH_UNREACHED) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      return;
    }
    path_edges[step] = qv_csr_resolved_edge(r, edges, words, chosen);
    at = qv_csr_resolved_neighbor(r, neighbors, words, chosen);
    path_nodes[step + 1] = at;
    left -= 1;
  }
}

// Depth-first preorder, the host's stack discipline exactly: pop a row, skip
// it when visited, else visit it and push its unvisited neighbours last
// entry first. One thread; each dispatch runs at most `depth` pops and
// keeps its place in the control words (0 stack length, 1 output length,
// 2 finished).
kernel void qv_graph_dfs_chunk(device const uint* offsets [[buffer(0)]],
                               device const uint* neighbors [[buffer(1)]],
                               device const uint* edges [[buffer(2)]],
                               device const uchar* visible_edges [[buffer(3)]],
                               device uchar* visited [[buffer(4)]],
                               device uint* stack [[buffer(5)]],
                               device uint* order [[buffer(6)]],
                               device uint* control [[buffer(7)]],
                               device atomic_uint* status [[buffer(8)]],
                               device const uint* words [[buffer(9)]],
                               device const uint* bits [[buffer(10)]],
                               constant GraphArgs& args [[buffer(11)]],
                               uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  // The stack holds at most one push per entry the walk can meet.
  const ulong capacity =
      qv_graph_entry_bound(args.adjacency_count, words, args.overlay_word_count, args.overlay_row_count);
  uint size = control[0];
  uint written = control[1];
  for (uint pops = 0; pops < args.depth && size != 0; ++pops) {
    size -= 1;
    uint row = stack[size];
    if (visited[row] != 0) {
      continue;
    }
    visited[row] = 1;
    order[written] = row;
    written += 1;
    if (qv_graph_no_rows(args.adjacency_count, args.overlay_row_count)) {
      continue;
    }
    QvCsrResolvedRow r;
    if (!qv_graph_first_row(offsets, args.adjacency_count, words, bits, row, r, args)) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      control[2] = 1;
      return;
    }
    for (uint k = r.end; k > r.begin; --k) {
      uint edge = qv_csr_resolved_edge(r, edges, words, k - 1);
      uint next = qv_csr_resolved_neighbor(r, neighbors, words, k - 1);
      if (edge >= args.edge_count || next >= args.node_count) {
        qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
        control[2] = 1;
        return;
      }
      if (qv_graph_edge_counts(visible_edges, edge, args) && visited[next] == 0) {
        if (ulong(size) > capacity) {
          qv_graph_fault(status, QV_GRAPH_STATUS_OVERFLOW);
          control[2] = 1;
          return;
        }
        stack[size] = next;
        size += 1;
      }
    }
  }
  control[0] = size;
  control[1] = written;
  control[2] = size == 0 ? 1u : 0u;
}

// ---------------------------------------------------------------------------
// Weighted Dijkstra as rounds of exact relaxation: with weights finite and
// not negative, rounded addition is monotone, so the least fixed point of
// cost(v) = min over in-neighbours u of cost(u) + w(u, v) is what a heap
// settles, bit for bit, whatever order the relaxations take. A round
// relaxes only the out-relationships of the rows whose cost fell in the
// round before (the frontier), so it costs its frontier, not the graph.
// Unreached costs are all ones.
// ---------------------------------------------------------------------------

constant ulong QV_GRAPH_NO_COST = 0xFFFFFFFFFFFFFFFFul;

// Per relationship: its weight as binary64 and a fault byte (1 absent or
// not a number, 2 negative or not finite). `depth` is the column kind: 0
// none, 1 integer, 2 float.
kernel void qv_graph_dijkstra_weights(device const long* integer_values [[buffer(0)]],
                                      device const uchar* integer_validity [[buffer(1)]],
                                      device const ulong* float_values [[buffer(2)]],
                                      device const uchar* float_validity [[buffer(3)]],
                                      device ulong* weights [[buffer(4)]],
                                      device uchar* faults [[buffer(5)]],
                                      constant GraphArgs& args [[buffer(6)]],
                                      uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint edge = args.begin + lane;
  if (edge >= args.edge_count) {
    return;
  }
  weights[edge] = 0ul;
  faults[edge] = 1;
  if (args.depth == 1 && integer_validity[edge] != 0) {
    long v = integer_values[edge];
    if (v < 0) {
      faults[edge] = 2;
      return;
    }
    weights[edge] = qv_g64_from_count(ulong(v));
    faults[edge] = 0;
  } else if (args.depth == 2 && float_validity[edge] != 0) {
    ulong w = float_values[edge];
    bool negative = (w >> 63) != 0 && (w & ~QV_G64_SIGN) != 0;
    bool finite = ((w >> 52) & 0x7FFul) != 0x7FFul;
    faults[edge] = (negative || !finite) ? 2 : 0;
    weights[edge] = w;
  }
}

// Every cost unreached but the source's 0, no row stamped with a round and
// no predecessor.
kernel void qv_graph_dijkstra_initialize(device ulong* costs [[buffer(0)]],
                                         device uint* stamps [[buffer(1)]],
                                         device uint* predecessors [[buffer(2)]],
                                         constant GraphArgs& args [[buffer(3)]],
                                         uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  costs[row] = row == args.source ? 0ul : QV_GRAPH_NO_COST;
  stamps[row] = 0u;
  predecessors[row] = QV_GRAPH_UNREACHED;
}

// A weight the walk may not add, in place of its bits: absent or not a
// number (fault 1), negative or not finite (fault 2). Neither is a finite
// weight's bits.
inline ulong qv_graph_dijkstra_weight_of(device const ulong* weights, device const uchar* faults, uint edge) {
  uint fault = faults[edge];
  return fault == 0 ? weights[edge] : QV_GRAPH_NO_COST - ulong(fault);
}
inline uint qv_graph_dijkstra_fault_of(ulong weight) {
  return weight >= QV_GRAPH_NO_COST - 2ul ? uint(QV_GRAPH_NO_COST - weight) : 0u;
}

// The weight of each cold adjacency entry in entry order, all ones where
// the relationship does not count: the relaxation then reads a row's
// weights beside its neighbours instead of gathering them by relationship.
kernel void qv_graph_dijkstra_entry_weights(device const uint* edges [[buffer(0)]],
                                            device const uchar* visible_edges [[buffer(1)]],
                                            device const ulong* weights [[buffer(2)]],
                                            device const uchar* faults [[buffer(3)]],
                                            device ulong* entry_weights [[buffer(4)]],
                                            device atomic_uint* status [[buffer(5)]],
                                            constant GraphArgs& args [[buffer(6)]],
                                            uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint k = args.begin + lane;
  if (k >= args.adjacency_count) {
    return;
  }
  uint edge = edges[k];
  if (edge >= args.edge_count) {
    entry_weights[k] = QV_GRAPH_NO_COST;
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    return;
  }
  bool counts = qv_graph_edge_counts(visible_edges, edge, args);
  entry_weights[k] = counts ? qv_graph_dijkstra_weight_of(weights, faults, edge) : QV_GRAPH_NO_COST;
}

// The out-direction and the weights, as the relaxation and the
// predecessors read them.
struct QvDijkstraGraph {
  device const uint* offsets;
  device const uint* neighbors;
  device const uint* edges;
  device const uchar* visible_edges;
  device const ulong* weights;
  device const uchar* faults;
  device const ulong* entry_weights;
  device const uint* words;
  device const uint* bits;
};

// Entry k of row `r`: its neighbour and weight (or fault), false where the
// relationship does not count; `damaged` on an entry out of range. A
// replaced row's entries have no place in the entry weights.
inline bool qv_graph_dijkstra_entry(thread const QvDijkstraGraph& g, thread const QvCsrResolvedRow& r, uint k,
                                    constant GraphArgs& args, thread uint& next, thread ulong& weight,
                                    thread bool& damaged) {
  next = qv_csr_resolved_neighbor(r, g.neighbors, g.words, k);
  if (next >= args.node_count) {
    damaged = true;
    return false;
  }
  if (r.overlay == 0) {
    weight = g.entry_weights[k];
    return weight != QV_GRAPH_NO_COST;
  }
  uint edge = qv_csr_resolved_edge(r, g.edges, g.words, k);
  if (edge >= args.edge_count) {
    damaged = true;
    return false;
  }
  weight = qv_graph_dijkstra_weight_of(g.weights, g.faults, edge);
  return qv_graph_edge_counts(g.visible_edges, edge, args);
}

// The relaxation of one frontier row's out-relationships; each target whose
// cost it lowers and that no one has stamped with `round` yet is held for
// the next frontier. Reads and lowers costs through `load` and `lower`, so
// the many-lane and the one-lane steps share it; the held rows and the
// weight faults met go to `sink`. Every reached row is relaxed at least
// once, so every relationship the host's walk would meet is seen; one with
// a fault is not taken, as the host's walk stops there. False on a damaged
// row.
template <typename Costs, typename Stamps, typename Sink>
inline bool qv_graph_dijkstra_relax_row(thread const QvDijkstraGraph& g, Costs costs, Stamps stamps, uint round,
                                        uint row, constant GraphArgs& args, thread Sink& sink, thread ulong& work) {
  QvCsrResolvedRow r;
  if (row >= args.node_count || !qv_graph_first_row(g.offsets, args.adjacency_count, g.words, g.bits, row, r, args)) {
    return false;
  }
  ulong base = costs.load(row);
  work += 1ul + ulong(r.end - r.begin);
  for (uint k = r.begin; k < r.end; ++k) {
    uint next = 0;
    ulong weight = 0;
    bool damaged = false;
    bool counts = qv_graph_dijkstra_entry(g, r, k, args, next, weight, damaged);
    if (damaged) {
      return false;
    }
    if (!counts) {
      continue;
    }
    // Checked even on a relationship back to the source, as the host does.
    uint fault = qv_graph_dijkstra_fault_of(weight);
    if (fault != 0) {
      sink.fault(fault);
      continue;
    }
    if (next == args.source) {
      continue;
    }
    // Both are not negative: their bits order like their values.
    ulong candidate = qv_g64_add(base, weight);
    if (costs.lower(next, candidate) && stamps.claim(next, round)) {
      sink.hold(next);
    }
  }
  return true;
}

struct QvDijkstraSharedCosts {
  device atomic_ulong* costs;
  // Max with 0 leaves a cost as it is: a load where only min and max exist.
  ulong load(uint row) const { return atomic_fetch_max_explicit(&costs[row], 0ul, memory_order_relaxed); }
  bool lower(uint row, ulong candidate) const {
    return candidate < atomic_fetch_min_explicit(&costs[row], candidate, memory_order_relaxed);
  }
};
struct QvDijkstraSharedStamps {
  device atomic_uint* stamps;
  bool claim(uint row, uint round) const {
    return atomic_fetch_max_explicit(&stamps[row], round, memory_order_relaxed) < round;
  }
};
// A lane's batch of claimed rows, appended to the next frontier.
struct QvDijkstraSharedSink {
  device atomic_uint* control;
  device uint* next;
  constant GraphArgs* args;
  uint found[QV_GRAPH_BFS_BATCH];
  uint held;
  void hold(uint row) {
    found[held++] = row;
    if (held == QV_GRAPH_BFS_BATCH) {
      flush();
    }
  }
  void flush() {
    qv_graph_bfs_flush(control, next, found, held, *args);
    held = 0;
  }
  void fault(uint kind) { atomic_fetch_max_explicit(&control[4u + kind], 1u, memory_order_relaxed); }
};
struct QvDijkstraLaneCosts {
  device ulong* costs;
  ulong load(uint row) const { return costs[row]; }
  bool lower(uint row, ulong candidate) const {
    if (candidate >= costs[row]) {
      return false;
    }
    costs[row] = candidate;
    return true;
  }
};
struct QvDijkstraLaneStamps {
  device uint* stamps;
  bool claim(uint row, uint round) const {
    if (stamps[row] >= round) {
      return false;
    }
    stamps[row] = round;
    return true;
  }
};
// The one lane writes its next frontier as it goes: each row is stamped
// once a round, so it holds at most node_count rows.
struct QvDijkstraLaneSink {
  device uint* control;
  device uint* next;
  uint written;
  void hold(uint row) { next[written++] = row; }
  void fault(uint kind) { control[4u + kind] = 1u; }
};

// One round over the frontier `current[0, reserved)`: lane i relaxes the
// `max_iterations` rows from i * max_iterations and appends the rows whose
// cost it lowered, once each (stamped `depth`), to `next` through control
// words 0 (count) and 1 (status), and the kinds of weight fault met in 5
// and 6. A cost may fall again after its row was
// read; the row then holds a stamp for the next round, so the last value
// of every cost is relaxed in the round after it is set.
kernel void qv_graph_dijkstra_push(device const uint* offsets [[buffer(0)]],
                                   device const uint* neighbors [[buffer(1)]],
                                   device const uint* edges [[buffer(2)]],
                                   device const uchar* visible_edges [[buffer(3)]],
                                   device const ulong* weights [[buffer(4)]],
                                   device const uchar* faults [[buffer(5)]],
                                   device const ulong* entry_weights [[buffer(6)]],
                                   device atomic_ulong* costs [[buffer(7)]],
                                   device atomic_uint* stamps [[buffer(8)]],
                                   device const uint* current [[buffer(9)]],
                                   device uint* next [[buffer(10)]],
                                   device atomic_uint* control [[buffer(11)]],
                                   device const uint* words [[buffer(12)]],
                                   device const uint* bits [[buffer(13)]],
                                   constant GraphArgs& args [[buffer(14)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  ulong first = ulong(args.begin + lane) * args.max_iterations;
  ulong last = min(first + args.max_iterations, ulong(args.reserved));
  ulong work = 0;
  QvDijkstraGraph g{offsets, neighbors, edges, visible_edges, weights, faults, entry_weights, words, bits};
  QvDijkstraSharedCosts shared_costs{costs};
  QvDijkstraSharedStamps shared_stamps{stamps};
  QvDijkstraSharedSink sink{control, next, &args, {}, 0};
  for (ulong p = first; p < last; ++p) {
    if (!qv_graph_dijkstra_relax_row(g, shared_costs, shared_stamps, args.depth, current[p], args, sink, work)) {
      qv_graph_fault(&control[1], QV_GRAPH_STATUS_CSR);
      break;
    }
  }
  sink.flush();
}

// One lane runs rounds from the frontier in half control[3] of `frontiers`
// (control[2] rows, the last round control[4]) until none is left (control
// word 2 is 0), a round starts with more than `reserved` rows (left to the
// many-lane rounds), or `max_iterations` rows and entries have been walked.
// Costs fall in place, so a round may already take what its own rows set.
kernel void qv_graph_dijkstra_queue_run(device const uint* offsets [[buffer(0)]],
                                        device const uint* neighbors [[buffer(1)]],
                                        device const uint* edges [[buffer(2)]],
                                        device const uchar* visible_edges [[buffer(3)]],
                                        device const ulong* weights [[buffer(4)]],
                                        device const uchar* faults [[buffer(5)]],
                                        device const ulong* entry_weights [[buffer(6)]],
                                        device ulong* costs [[buffer(7)]],
                                        device uint* stamps [[buffer(8)]],
                                        device uint* frontiers [[buffer(9)]],
                                        device uint* control [[buffer(10)]],
                                        device const uint* words [[buffer(11)]],
                                        device const uint* bits [[buffer(12)]],
                                        constant GraphArgs& args [[buffer(13)]],
                                        uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  uint count = control[2];
  uint half_at = control[3];
  uint round = control[4];
  ulong work = 0;
  QvDijkstraGraph g{offsets, neighbors, edges, visible_edges, weights, faults, entry_weights, words, bits};
  QvDijkstraLaneCosts lane_costs{costs};
  QvDijkstraLaneStamps lane_stamps{stamps};
  while (count != 0 && count <= args.reserved && work < args.max_iterations) {
    device const uint* current = frontiers + ulong(half_at) * ulong(args.node_count);
    device uint* next = frontiers + ulong(half_at ^ 1u) * ulong(args.node_count);
    QvDijkstraLaneSink sink{control, next, 0};
    round += 1;
    for (uint i = 0; i < count; ++i) {
      if (!qv_graph_dijkstra_relax_row(g, lane_costs, lane_stamps, round, current[i], args, sink, work)) {
        control[1] = max(control[1], QV_GRAPH_STATUS_CSR);
        return;
      }
    }
    count = sink.written;
    half_at ^= 1u;
  }
  control[2] = count;
  control[3] = half_at;
  control[4] = round;
}

// Once no cost falls: each reached row offers itself as the predecessor of
// every out-neighbour whose cost its cost plus the weight is, and the
// smallest offer stays (the host's choice among equal costs).
kernel void qv_graph_dijkstra_predecessors(device const uint* offsets [[buffer(0)]],
                                           device const uint* neighbors [[buffer(1)]],
                                           device const uint* edges [[buffer(2)]],
                                           device const uchar* visible_edges [[buffer(3)]],
                                           device const ulong* weights [[buffer(4)]],
                                           device const uchar* faults [[buffer(5)]],
                                           device const ulong* entry_weights [[buffer(6)]],
                                           device const ulong* costs [[buffer(7)]],
                                           device atomic_uint* predecessors [[buffer(8)]],
                                           device atomic_uint* status [[buffer(9)]],
                                           device const uint* words [[buffer(10)]],
                                           device const uint* bits [[buffer(11)]],
                                           constant GraphArgs& args [[buffer(12)]],
                                           uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  ulong base = costs[row];
  if (base == QV_GRAPH_NO_COST) {
    return;
  }
  QvDijkstraGraph g{offsets, neighbors, edges, visible_edges, weights, faults, entry_weights, words, bits};
  QvCsrResolvedRow r;
  if (!qv_graph_first_row(offsets, args.adjacency_count, words, bits, row, r, args)) {
    qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
    return;
  }
  for (uint k = r.begin; k < r.end; ++k) {
    uint next = 0;
    ulong weight = 0;
    bool damaged = false;
    bool counts = qv_graph_dijkstra_entry(g, r, k, args, next, weight, damaged);
    if (damaged) {
      qv_graph_fault(status, QV_GRAPH_STATUS_CSR);
      return;
    }
    if (counts && next != args.source && qv_graph_dijkstra_fault_of(weight) == 0 &&
        qv_g64_add(base, weight) == costs[next]) {
      atomic_fetch_min_explicit(&predecessors[next], row, memory_order_relaxed);
    }
  }
}

// ---------------------------------------------------------------------------
// Strongly connected components. Each node keeps its count of live in- and
// out-neighbours other than itself; a live node with either count 0 is a
// component alone (trimming), and every node that leaves the live graph
// by trimming (state 2) takes itself off its live neighbours' counts, so a
// round of trimming costs only the lists of the nodes it removes; the
// counts are taken afresh after a component step. Then one pivot's
// forward and backward reach gives the pivot's component (on most graphs
// the giant one) in two breadth-first passes; what is left goes by
// colouring (every live node takes the smallest live row that reaches it;
// a node whose colour is its own row is the smallest of its component,
// whose members are the nodes of that colour that reach it, found
// backwards). Labels are each component's smallest row. States: 0 live,
// 1 labelled, 2 labelled and still to leave its neighbours' counts.
// `depth` carries the incoming adjacency count. Control words: 0 changed,
// 1 a live node stays, 2 a count underflowed, 3 best pivot score, 4 pivot
// row, 5 the pivot component's smallest row.
// ---------------------------------------------------------------------------

inline uint qv_graph_scc_live_others(device const uint* offsets, device const uint* neighbors, device const uint* edges,
                                     device const uint* words, device const uint* bits, ulong word_count,
                                     ulong row_count, device const uchar* visible_edges, device const uint* states,
                                     uint row, uint adjacency_count, constant GraphArgs& args) {
  if (qv_graph_no_rows(adjacency_count, row_count)) {
    return 0;
  }
  uint count = 0;
  QvCsrResolvedRow r;
  qv_graph_row(offsets, adjacency_count, words, bits, word_count, row_count, row, r);  // malformed: empty
  for (uint k = r.begin; k < r.end; ++k) {
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    uint other = qv_csr_resolved_neighbor(r, neighbors, words, k);
    if (edge < args.edge_count && other < args.node_count && other != row &&
        qv_graph_edge_counts(visible_edges, edge, args) && (args.reserved != 0 || states[other] == 0)) {
      count += 1;
    }
  }
  return count;
}

#define QV_SCC_CHASE 16

// Takes a leaving node off the counts of its live neighbours over one
// direction's lists. A neighbour whose count this takes to 0 has no live
// neighbour left on that side, so it is a component alone: claimed (state 3,
// which no lane starts from) and pushed for this lane to release in turn,
// so that a chain leaves in one dispatch. With the stack full it stays for
// the next trim round.
inline void qv_graph_scc_release(device const uint* offsets, device const uint* neighbors, device const uint* edges,
                                 device const uint* words, device const uint* bits, ulong word_count, ulong row_count,
                                 device const uchar* visible_edges, device atomic_uint* states,
                                 device uint* labels, device atomic_uint* counts, device atomic_uint* control,
                                 thread uint* stack, thread uint& depth, uint row, uint adjacency_count,
                                 constant GraphArgs& args) {
  if (qv_graph_no_rows(adjacency_count, row_count)) {
    return;
  }
  QvCsrResolvedRow r;
  qv_graph_row(offsets, adjacency_count, words, bits, word_count, row_count, row, r);  // malformed: empty
  for (uint k = r.begin; k < r.end; ++k) {
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    uint other = qv_csr_resolved_neighbor(r, neighbors, words, k);
    if (edge >= args.edge_count || other >= args.node_count || other == row ||
        !qv_graph_edge_counts(visible_edges, edge, args) ||
        atomic_load_explicit(&states[other], memory_order_relaxed) != 0) {
      continue;
    }
    uint before = atomic_fetch_sub_explicit(&counts[other], 1u, memory_order_relaxed);
    if (before == 0) {
      atomic_store_explicit(&control[2], 1u, memory_order_relaxed);
    } else if (before == 1 && depth < QV_SCC_CHASE) {
      uint expected = 0;
      if (atomic_compare_exchange_weak_explicit(&states[other], &expected, 3u, memory_order_relaxed,
                                                memory_order_relaxed)) {
        labels[other] = other;
        stack[depth] = other;
        depth += 1;
      }
    }
  }
}

kernel void qv_graph_scc_initialize(device const uchar* visible_nodes [[buffer(0)]],
                                    device uint* states [[buffer(1)]],
                                    device uint* labels [[buffer(2)]],
                                    constant GraphArgs& args [[buffer(3)]],
                                    uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  states[row] = visible_nodes[row] != 0 ? 0u : 1u;
  labels[row] = QV_GRAPH_UNREACHED;
}

// Counted afresh wherever many nodes left at once (cheaper than taking each
// off its neighbours); `reserved` 1 when every node is visible and none has
// left, so that no state is read.
kernel void qv_graph_scc_degrees(device const uint* out_offsets [[buffer(0)]],
                                 device const uint* out_neighbors [[buffer(1)]],
                                 device const uint* out_edges [[buffer(2)]],
                                 device const uint* in_offsets [[buffer(3)]],
                                 device const uint* in_neighbors [[buffer(4)]],
                                 device const uint* in_edges [[buffer(5)]],
                                 device const uchar* visible_edges [[buffer(6)]],
                                 device const uint* states [[buffer(7)]],
                                 device uint* out_counts [[buffer(8)]],
                                 device uint* in_counts [[buffer(9)]],
                                 device const uint* out_words [[buffer(10)]],
                                 device const uint* out_bits [[buffer(11)]],
                                 device const uint* in_words [[buffer(12)]],
                                 device const uint* in_bits [[buffer(13)]],
                                 constant GraphArgs& args [[buffer(14)]],
                                 uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  if (states[row] != 0) {
    out_counts[row] = 0;
    in_counts[row] = 0;
    return;
  }
  out_counts[row] =
      qv_graph_scc_live_others(out_offsets, out_neighbors, out_edges, out_words, out_bits, args.overlay_word_count,
                               args.overlay_row_count, visible_edges, states, row, args.adjacency_count, args);
  in_counts[row] =
      qv_graph_scc_live_others(in_offsets, in_neighbors, in_edges, in_words, in_bits, args.second_overlay_word_count,
                               args.second_overlay_row_count, visible_edges, states, row, args.depth, args);
}

// Labels the live nodes without a live in- or out-neighbour; they leave the
// counts in qv_graph_scc_leave, after a barrier, so that no lane reads a
// count another lane of this dispatch changes.
kernel void qv_graph_scc_trim_mark(device uint* states [[buffer(0)]],
                                   device uint* labels [[buffer(1)]],
                                   device const uint* out_counts [[buffer(2)]],
                                   device const uint* in_counts [[buffer(3)]],
                                   device atomic_uint* control [[buffer(4)]],
                                   constant GraphArgs& args [[buffer(5)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count || states[row] != 0) {
    return;
  }
  uint word = 1;
  if (out_counts[row] == 0 || in_counts[row] == 0) {
    states[row] = 2;
    labels[row] = row;
    word = 0;
  }
  // Read first: every lane storing to one word would fight over its line.
  if (atomic_load_explicit(&control[word], memory_order_relaxed) == 0) {
    atomic_store_explicit(&control[word], 1u, memory_order_relaxed);
  }
}

kernel void qv_graph_scc_leave(device const uint* out_offsets [[buffer(0)]],
                               device const uint* out_neighbors [[buffer(1)]],
                               device const uint* out_edges [[buffer(2)]],
                               device const uint* in_offsets [[buffer(3)]],
                               device const uint* in_neighbors [[buffer(4)]],
                               device const uint* in_edges [[buffer(5)]],
                               device const uchar* visible_edges [[buffer(6)]],
                               device atomic_uint* states [[buffer(7)]],
                               device atomic_uint* out_counts [[buffer(8)]],
                               device atomic_uint* in_counts [[buffer(9)]],
                               device atomic_uint* control [[buffer(10)]],
                               device uint* labels [[buffer(11)]],
                               device const uint* out_words [[buffer(12)]],
                               device const uint* out_bits [[buffer(13)]],
                               device const uint* in_words [[buffer(14)]],
                               device const uint* in_bits [[buffer(15)]],
                               constant GraphArgs& args [[buffer(16)]],
                               uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count || atomic_load_explicit(&states[row], memory_order_relaxed) != 2) {
    return;
  }
  // Other lanes only ever see a leaving node as 2, 3 or 1: never live.
  uint stack[QV_SCC_CHASE];
  uint depth = 0;
  uint current = row;
  for (;;) {
    qv_graph_scc_release(out_offsets, out_neighbors, out_edges, out_words, out_bits, args.overlay_word_count,
                         args.overlay_row_count, visible_edges, states, labels, in_counts, control, stack, depth,
                         current, args.adjacency_count, args);
    qv_graph_scc_release(in_offsets, in_neighbors, in_edges, in_words, in_bits, args.second_overlay_word_count,
                         args.second_overlay_row_count, visible_edges, states, labels, out_counts, control, stack,
                         depth, current, args.depth, args);
    atomic_store_explicit(&states[current], 1u, memory_order_relaxed);
    if (depth == 0) {
      break;
    }
    depth -= 1;
    current = stack[depth];
  }
}

// The pivot: a live node of the largest product of its two counts (the
// smallest such row), likely inside the largest component.
// Also readies the reach: marks 0 on live nodes, 7 (never reached) on the
// others, so that the reach reads no states; both frontiers cleared.
kernel void qv_graph_scc_pivot_score(device const uint* states [[buffer(0)]],
                                     device const uint* out_counts [[buffer(1)]],
                                     device const uint* in_counts [[buffer(2)]],
                                     device atomic_uint* control [[buffer(3)]],
                                     device uint* marks [[buffer(4)]],
                                     device uchar* frontier [[buffer(5)]],
                                     device uchar* next_frontier [[buffer(6)]],
                                     constant GraphArgs& args [[buffer(7)]],
                                     uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  frontier[row] = 0;
  next_frontier[row] = 0;
  marks[row] = states[row] == 0 ? 0u : 7u;
  if (states[row] != 0) {
    return;
  }
  uint score = min(out_counts[row], 0xFFFFu) * min(in_counts[row], 0xFFFFu);
  if (score > atomic_load_explicit(&control[3], memory_order_relaxed)) {
    atomic_fetch_max_explicit(&control[3], score, memory_order_relaxed);
  }
}

kernel void qv_graph_scc_pivot_pick(device const uint* states [[buffer(0)]],
                                    device const uint* out_counts [[buffer(1)]],
                                    device const uint* in_counts [[buffer(2)]],
                                    device atomic_uint* control [[buffer(3)]],
                                    constant GraphArgs& args [[buffer(4)]],
                                    uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count || states[row] != 0) {
    return;
  }
  uint score = min(out_counts[row], 0xFFFFu) * min(in_counts[row], 0xFFFFu);
  if (score == atomic_load_explicit(&control[3], memory_order_relaxed) &&
      row < atomic_load_explicit(&control[4], memory_order_relaxed)) {
    atomic_fetch_min_explicit(&control[4], row, memory_order_relaxed);
  }
}

// One level of the pivot's reach, pushed from the frontier: marks rise from
// `reserved` to `source` (0 to 1 forwards; 1 to 3 backwards, inside the
// forward reach). Control word 0 counts the nodes found.
kernel void qv_graph_scc_reach_step(device const uint* offsets [[buffer(0)]],
                                    device const uint* neighbors [[buffer(1)]],
                                    device const uint* edges [[buffer(2)]],
                                    device const uchar* visible_edges [[buffer(3)]],
                                    device atomic_uint* marks [[buffer(4)]],
                                    device uchar* frontier [[buffer(5)]],
                                    device uchar* next_frontier [[buffer(6)]],
                                    device atomic_uint* control [[buffer(7)]],
                                    device const uint* words [[buffer(8)]],
                                    device const uint* bits [[buffer(9)]],
                                    constant GraphArgs& args [[buffer(10)]],
                                    uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count || frontier[row] == 0) {
    return;
  }
  frontier[row] = 0;
  if (qv_graph_no_rows(args.adjacency_count, args.overlay_row_count)) {
    return;
  }
  uint found = 0;
  QvCsrResolvedRow r;
  qv_graph_first_row(offsets, args.adjacency_count, words, bits, row, r, args);  // malformed: empty
  for (uint k = r.begin; k < r.end; ++k) {
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    uint other = qv_csr_resolved_neighbor(r, neighbors, words, k);
    if (edge >= args.edge_count || other >= args.node_count || !qv_graph_edge_counts(visible_edges, edge, args) ||
        atomic_load_explicit(&marks[other], memory_order_relaxed) != args.reserved) {
      continue;
    }
    if (atomic_fetch_max_explicit(&marks[other], args.source, memory_order_relaxed) == args.reserved) {
      next_frontier[other] = 1;
      found += 1;
    }
  }
  if (found != 0) {
    atomic_fetch_add_explicit(&control[0], found, memory_order_relaxed);
  }
}

// The same reach pulled, once the frontier is large: every node still at
// `reserved` looks along the other direction's lists for one neighbour
// already at `source` and stops at the first. Marks change in place, so one
// sweep can carry a mark many steps; repeated until a sweep finds nothing.
// Clears this row's frontier bytes for the next reach.
kernel void qv_graph_scc_reach_pull(device const uint* offsets [[buffer(0)]],
                                    device const uint* neighbors [[buffer(1)]],
                                    device const uint* edges [[buffer(2)]],
                                    device const uchar* visible_edges [[buffer(3)]],
                                    device atomic_uint* marks [[buffer(4)]],
                                    device uchar* frontier [[buffer(5)]],
                                    device uchar* next_frontier [[buffer(6)]],
                                    device atomic_uint* control [[buffer(7)]],
                                    device const uint* words [[buffer(8)]],
                                    device const uint* bits [[buffer(9)]],
                                    constant GraphArgs& args [[buffer(10)]],
                                    uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  frontier[row] = 0;
  next_frontier[row] = 0;
  if (qv_graph_no_rows(args.adjacency_count, args.overlay_row_count) ||
      atomic_load_explicit(&marks[row], memory_order_relaxed) != args.reserved) {
    return;
  }
  QvCsrResolvedRow r;
  qv_graph_first_row(offsets, args.adjacency_count, words, bits, row, r, args);  // malformed: empty
  for (uint k = r.begin; k < r.end; ++k) {
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    uint other = qv_csr_resolved_neighbor(r, neighbors, words, k);
    if (edge < args.edge_count && other < args.node_count && qv_graph_edge_counts(visible_edges, edge, args) &&
        atomic_load_explicit(&marks[other], memory_order_relaxed) == args.source) {
      atomic_store_explicit(&marks[row], args.source, memory_order_relaxed);
      if (atomic_load_explicit(&control[0], memory_order_relaxed) == 0) {
        atomic_store_explicit(&control[0], 1u, memory_order_relaxed);
      }
      return;
    }
  }
}

kernel void qv_graph_scc_pivot_minimum(device const uint* marks [[buffer(0)]],
                                       device atomic_uint* control [[buffer(1)]],
                                       constant GraphArgs& args [[buffer(2)]],
                                       uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row < args.node_count && marks[row] == 3 && row < atomic_load_explicit(&control[5], memory_order_relaxed)) {
    atomic_fetch_min_explicit(&control[5], row, memory_order_relaxed);
  }
}

kernel void qv_graph_scc_pivot_assign(device uint* states [[buffer(0)]],
                                      device const uint* marks [[buffer(1)]],
                                      device uint* labels [[buffer(2)]],
                                      device const uint* control [[buffer(3)]],
                                      constant GraphArgs& args [[buffer(4)]],
                                      uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row < args.node_count && marks[row] == 3) {
    states[row] = 1;
    labels[row] = control[5];
  }
}

kernel void qv_graph_scc_colour_initialize(device const uint* states [[buffer(0)]],
                                           device uint* colours [[buffer(1)]],
                                           device uint* members [[buffer(2)]],
                                           device uchar* frontier [[buffer(3)]],
                                           device uchar* next_frontier [[buffer(4)]],
                                           constant GraphArgs& args [[buffer(5)]],
                                           uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count) {
    return;
  }
  colours[row] = row;
  members[row] = 0;
  frontier[row] = 0;
  next_frontier[row] = 0;
}

// One thread per live node pushes its colour to its live out-neighbours.
kernel void qv_graph_scc_colour_step(device const uint* offsets [[buffer(0)]],
                                     device const uint* neighbors [[buffer(1)]],
                                     device const uint* edges [[buffer(2)]],
                                     device const uchar* visible_edges [[buffer(3)]],
                                     device const uint* states [[buffer(4)]],
                                     device atomic_uint* colours [[buffer(5)]],
                                     device atomic_uint* control [[buffer(6)]],
                                     device const uint* words [[buffer(7)]],
                                     device const uint* bits [[buffer(8)]],
                                     constant GraphArgs& args [[buffer(9)]],
                                     uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count || states[row] != 0 || qv_graph_no_rows(args.adjacency_count, args.overlay_row_count)) {
    return;
  }
  uint colour = atomic_load_explicit(&colours[row], memory_order_relaxed);
  QvCsrResolvedRow r;
  qv_graph_first_row(offsets, args.adjacency_count, words, bits, row, r, args);  // malformed: empty
  for (uint k = r.begin; k < r.end; ++k) {
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    uint other = qv_csr_resolved_neighbor(r, neighbors, words, k);
    if (edge >= args.edge_count || other >= args.node_count || !qv_graph_edge_counts(visible_edges, edge, args) ||
        states[other] != 0) {
      continue;
    }
    if (atomic_fetch_min_explicit(&colours[other], colour, memory_order_relaxed) > colour) {
      atomic_store_explicit(&control[0], 1u, memory_order_relaxed);
    }
  }
}

// The roots: live nodes whose colour is their own row.
kernel void qv_graph_scc_roots(device const uint* states [[buffer(0)]],
                               device const uint* colours [[buffer(1)]],
                               device uint* members [[buffer(2)]],
                               device uchar* frontier [[buffer(3)]],
                               constant GraphArgs& args [[buffer(4)]],
                               uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row < args.node_count && states[row] == 0 && colours[row] == row) {
    members[row] = 1;
    frontier[row] = 1;
  }
}

// Backwards from the roots over live in-neighbours of the same colour.
kernel void qv_graph_scc_backward_step(device const uint* offsets [[buffer(0)]],
                                       device const uint* neighbors [[buffer(1)]],
                                       device const uint* edges [[buffer(2)]],
                                       device const uchar* visible_edges [[buffer(3)]],
                                       device const uint* states [[buffer(4)]],
                                       device const uint* colours [[buffer(5)]],
                                       device atomic_uint* members [[buffer(6)]],
                                       device uchar* frontier [[buffer(7)]],
                                       device uchar* next_frontier [[buffer(8)]],
                                       device atomic_uint* control [[buffer(9)]],
                                       device const uint* words [[buffer(10)]],
                                       device const uint* bits [[buffer(11)]],
                                       constant GraphArgs& args [[buffer(12)]],
                                       uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row >= args.node_count || frontier[row] == 0) {
    return;
  }
  frontier[row] = 0;
  if (qv_graph_no_rows(args.depth, args.overlay_row_count)) {
    return;
  }
  uint colour = colours[row];
  QvCsrResolvedRow r;
  qv_graph_first_row(offsets, args.depth, words, bits, row, r, args);  // malformed: empty
  for (uint k = r.begin; k < r.end; ++k) {
    uint edge = qv_csr_resolved_edge(r, edges, words, k);
    uint other = qv_csr_resolved_neighbor(r, neighbors, words, k);
    if (edge >= args.edge_count || other >= args.node_count || !qv_graph_edge_counts(visible_edges, edge, args) ||
        states[other] != 0 || colours[other] != colour) {
      continue;
    }
    uint expected = 0;
    bool claimed = false;
    while (!claimed && expected == 0) {
      claimed = atomic_compare_exchange_weak_explicit(&members[other], &expected, 1u, memory_order_relaxed,
                                                      memory_order_relaxed);
    }
    if (claimed) {
      next_frontier[other] = 1;
      atomic_store_explicit(&control[0], 1u, memory_order_relaxed);
    }
  }
}

kernel void qv_graph_scc_assign(device const uint* colours [[buffer(0)]],
                                device const uint* members [[buffer(1)]],
                                device uint* states [[buffer(2)]],
                                device uint* labels [[buffer(3)]],
                                constant GraphArgs& args [[buffer(4)]],
                                uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count) {
    return;
  }
  uint row = args.begin + lane;
  if (row < args.node_count && states[row] == 0 && members[row] != 0) {
    states[row] = 1;
    labels[row] = colours[row];
  }
}

// ---------------------------------------------------------------------------
// Louvain, the host's sequential local moving exactly: one thread sweeps the
// nodes in row order, gains compared as exact 128-bit values. A level's
// graph is a weighted list per node (offsets, targets, 64-bit weights);
// coarsening writes the next level's lists into the other set. Scalars
// (64-bit): 0 moves, 1 2m, 2 fault, 3 used communities, 4 active nodes,
// 5 finished.
// ---------------------------------------------------------------------------

constant ulong QV_LOUVAIN_NEIGHBOUR_OVERFLOW = 1;
constant ulong QV_LOUVAIN_COARSE_OVERFLOW = 2;
constant ulong QV_LOUVAIN_SOURCE_UNDERFLOW = 3;
constant ulong QV_LOUVAIN_TARGET_OVERFLOW = 4;

struct QvGain {
  ulong plus_high, plus_low, minus_high, minus_low;
};

inline QvGain qv_louvain_gain(ulong m2, ulong k_in, ulong k, ulong t) {
  QvGain g;
  qv_g64_mul_wide(m2, k_in, g.plus_high, g.plus_low);
  qv_g64_mul_wide(k, t, g.minus_high, g.minus_low);
  return g;
}

// a.plus - a.minus > b.plus - b.minus as a.plus + b.minus > b.plus + a.minus
// over 129 bits.
inline bool qv_louvain_greater(QvGain a, QvGain b) {
  ulong left_low = a.plus_low + b.minus_low;
  ulong left_high = a.plus_high + b.minus_high + (left_low < a.plus_low ? 1ul : 0ul);
  bool left_carry = left_high < a.plus_high || (left_high == a.plus_high && left_low < a.plus_low);
  ulong right_low = b.plus_low + a.minus_low;
  ulong right_high = b.plus_high + a.minus_high + (right_low < b.plus_low ? 1ul : 0ul);
  bool right_carry = right_high < b.plus_high || (right_high == b.plus_high && right_low < b.plus_low);
  if (left_carry != right_carry) {
    return left_carry;
  }
  return left_high > right_high || (left_high == right_high && left_low > right_low);
}

inline void qv_louvain_sift(device uint* keys, device ulong* values, uint start, uint end) {
  uint root = start;
  for (;;) {
    uint child = 2 * root + 1;
    if (child >= end) {
      return;
    }
    if (child + 1 < end && keys[child] < keys[child + 1]) {
      child += 1;
    }
    if (keys[root] >= keys[child]) {
      return;
    }
    uint tk = keys[root];
    keys[root] = keys[child];
    keys[child] = tk;
    ulong tv = values[root];
    values[root] = values[child];
    values[child] = tv;
    root = child;
  }
}

// Sorts by key and sums the values of equal keys; the merged length, or
// n + 1 when a sum overflows.
inline uint qv_louvain_sort_merge(device uint* keys, device ulong* values, uint n) {
  if (n == 0) {
    return 0;
  }
  for (uint i = n / 2; i > 0; --i) {
    qv_louvain_sift(keys, values, i - 1, n);
  }
  for (uint end = n - 1; end > 0; --end) {
    uint tk = keys[0];
    keys[0] = keys[end];
    keys[end] = tk;
    ulong tv = values[0];
    values[0] = values[end];
    values[end] = tv;
    qv_louvain_sift(keys, values, 0, end);
  }
  uint merged = 1;
  for (uint i = 1; i < n; ++i) {
    if (keys[i] == keys[merged - 1]) {
      ulong sum = values[merged - 1] + values[i];
      if (sum < values[i]) {
        return n + 1;
      }
      values[merged - 1] = sum;
    } else {
      keys[merged] = keys[i];
      values[merged] = values[i];
      merged += 1;
    }
  }
  return merged;
}

// The first level: weight 1 to every undirected neighbour; a node with
// neighbours is active; every node its own community and membership.
kernel void qv_graph_louvain_initialize(device const uint* lengths [[buffer(0)]],
                                        device const uint* list_offsets [[buffer(1)]],
                                        device const uint* lists [[buffer(2)]],
                                        device uint* offsets [[buffer(3)]],
                                        device uint* targets [[buffer(4)]],
                                        device ulong* weights [[buffer(5)]],
                                        device uint* active [[buffer(6)]],
                                        device uint* membership [[buffer(7)]],
                                        device ulong* scalars [[buffer(8)]],
                                        constant GraphArgs& args [[buffer(9)]],
                                        uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  uint at = 0;
  ulong active_count = 0;
  for (uint row = 0; row < args.node_count; ++row) {
    offsets[row] = at;
    uint first = list_offsets[row];
    uint n = lengths[row];
    for (uint i = 0; i < n; ++i) {
      targets[at] = lists[first + i];
      weights[at] = 1;
      at += 1;
    }
    active[row] = n != 0 ? 1u : 0u;
    active_count += n != 0 ? 1ul : 0ul;
    membership[row] = row;
  }
  offsets[args.node_count] = at;
  for (uint i = 0; i < 6; ++i) {
    scalars[i] = 0;
  }
  scalars[4] = active_count;
}

kernel void qv_graph_louvain_begin_level(device const uint* offsets [[buffer(0)]],
                                         device const ulong* weights [[buffer(1)]],
                                         device uint* community [[buffer(2)]],
                                         device ulong* degree [[buffer(3)]],
                                         device ulong* total [[buffer(4)]],
                                         device ulong* scalars [[buffer(5)]],
                                         constant GraphArgs& args [[buffer(6)]],
                                         uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  ulong m2 = 0;
  for (uint i = 0; i < args.node_count; ++i) {
    community[i] = i;
    ulong sum = 0;
    for (uint e = offsets[i]; e < offsets[i + 1]; ++e) {
      ulong next = sum + weights[e];
      if (next < sum) {
        scalars[2] = QV_LOUVAIN_NEIGHBOUR_OVERFLOW;
        return;
      }
      sum = next;
    }
    degree[i] = sum;
    total[i] = sum;
    ulong next_m2 = m2 + sum;
    if (next_m2 < m2) {
      scalars[2] = QV_LOUVAIN_COARSE_OVERFLOW;
      return;
    }
    m2 = next_m2;
  }
  scalars[1] = m2;
}

// A node's links to the communities of its neighbours, below 2^31: summed
// in 32-bit words, listing each community the first time it is met (its own,
// in slot 0, aside); the list's length. Every weight is at least 1, so a
// community is new while its word is 0. No branch on the data, so that the
// loads of later entries start early: the slot past the list is written
// every time, and a self-loop (in the node's own community) adds nothing.
// Unit weights are not read.
inline uint qv_louvain_gather_narrow(device const uint* targets, device const ulong* weights,
                                     device const uint* community, device uint* link, device uint* touched, uint first,
                                     uint end, uint i, uint c, bool unit) {
  uint count = 1;
  if (unit) {
    for (uint e = first; e < end; ++e) {
      uint j = targets[e];
      uint x = community[j];
      uint before = link[x];
      touched[count] = x;
      count += before == 0 && x != c ? 1u : 0u;
      link[x] = before + (j == i ? 0u : 1u);
    }
  } else {
    for (uint e = first; e < end; ++e) {
      uint j = targets[e];
      uint x = community[j];
      uint before = link[x];
      touched[count] = x;
      count += before == 0 && x != c ? 1u : 0u;
      link[x] = before + (j == i ? 0u : uint(weights[e]));
    }
  }
  return count;
}

// Passes of local moving, each in row order over the nodes marked to
// evaluate: a node is evaluated again only when a move may have changed its
// mind (its neighbour moved; its own community gained weight; a community
// next to it lost weight), and a mark ahead of the cursor is taken in this
// pass, one behind it in the next. Gains fit signed 64 bits when 2m is below
// 2^31 (every degree, link and total is a part of it). Scalars: 6 is 0
// before the level's first pass, 7 the weight communities lost in the
// level, 8 set when the next pass visits every node.
//
// Below 2^31, an unmarked node would stay if evaluated, and its links are
// those of its last evaluation (a neighbour's move always marks it); no
// other community scores above its largest other link priced at nothing.
// `slack` holds per node that price less its stay, never below the true
// difference, and its degree; `settled` holds from its last evaluation its
// own link, its largest other link, its best score elsewhere and the weight
// lost so far. A community's loss marks a neighbour of its members only
// when the slack exceeds the degree times the community's new total, and a
// gain marks a member only when its slack, grown by its degree times the
// weight gained, is positive. Marking past an eighth of a pass over every
// entry stops; the pass then visits every node from the cursor on, and the
// next pass every node, evaluating an unmarked one only when its best score
// elsewhere, raised by its degree times the weight lost since (no total fell
// by more), reaches its stay, which renews its slack. Every pass decides as
// a pass over all nodes would. `sizes` holds each community's members and
// their entries, so that a marking the budget cannot pay is not begun. From
// 2^31 every node concerned is marked, and marking past one pass marks
// everything.
kernel void qv_graph_louvain_sweep(device const uint* offsets [[buffer(0)]],
                                   device const uint* targets [[buffer(1)]],
                                   device const ulong* weights [[buffer(2)]],
                                   device const uint* active [[buffer(3)]],
                                   device uint* community [[buffer(4)]],
                                   device const ulong* degree [[buffer(5)]],
                                   device ulong* total [[buffer(6)]],
                                   device uint* touched [[buffer(7)]],
                                   device ulong* link [[buffer(8)]],
                                   device ulong* scalars [[buffer(9)]],
                                   device uint* dirty [[buffer(10)]],
                                   device uint* first_member [[buffer(11)]],
                                   device uint* next_member [[buffer(12)]],
                                   device uint* prev_member [[buffer(13)]],
                                   device ulong* settled [[buffer(14)]],
                                   device uint* sizes [[buffer(15)]],
                                   device long* slack [[buffer(16)]],
                                   constant GraphArgs& args [[buffer(17)]],
                                   uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  uint n = args.node_count;
  uint words = (n + 31) / 32;
  const uint none = 0xffffffffu;
  if (scalars[6] == 0) {
    for (uint w = 0; w < words; ++w) {
      dirty[w] = 0;
    }
    for (uint i = 0; i < n; ++i) {
      if (active[i] != 0) {
        dirty[i / 32] |= 1u << (i % 32);
      }
      link[i] = 0;
      first_member[i] = active[i] != 0 ? i : none;
      next_member[i] = none;
      prev_member[i] = none;
      for (uint f = 0; f < 4; ++f) {
        settled[4 * i + f] = 0;
      }
      slack[2 * i] = 1l << 62;  // every active node is marked to begin with
      slack[2 * i + 1] = long(degree[i]);
      sizes[2 * i] = active[i] != 0 ? 1u : 0u;
      sizes[2 * i + 1] = active[i] != 0 ? offsets[i + 1] - offsets[i] : 0u;
    }
    scalars[6] = 1;
    scalars[7] = 0;
    scalars[8] = 0;
  }
  ulong m2 = scalars[1];
  bool narrow = m2 < (1ul << 31);
  // Every weight is 1 when they sum to the entry count (none is 0).
  bool unit = m2 == ulong(offsets[n]);
  // Below 2^31 every link fits 32 bits: they are kept as words in the first
  // half of the link buffer (every word is 0 between evaluations, as every
  // ulong is), which halves the gather's scattered footprint.
  device uint* narrow_link = (device uint*)link;
  // Passes run here until one moves nothing or the work of a few passes
  // over every entry is spent, so that a cancellation is seen between them.
  ulong work = 0;
  const ulong work_limit = 4 * (ulong(offsets[n]) + ulong(n));
  for (;;) {
    // `lost` sums the weight communities have lost in the level; while it is
    // below 2^62 every bound below fits signed 64 bits.
    ulong lost = scalars[7];
    bool refine = narrow && lost < (1ul << 62);
    ulong budget = ulong(offsets[n]) + ulong(n);
    if (refine) {
      budget /= 8;  // past it, visiting every node with the bound costs less
    }
    ulong marked = 0;
    bool all_marked = false;
    bool visit = scalars[8] != 0;
    bool visit_next = false;
    ulong moves = 0;
    for (uint w = 0; w < words; ++w) {
      for (uint b = 0; b < 32 && (visit || dirty[w] != 0); ++b) {
        uint bit = 1u << b;
        bool was_marked = (dirty[w] & bit) != 0;
        if (!was_marked && !visit) {
          continue;
        }
        uint i = w * 32 + b;
        if (i >= n) {
          break;
        }
        dirty[w] &= ~bit;
        if (active[i] == 0) {
          continue;
        }
        if (!was_marked && refine) {
          ulong since = lost - settled[4 * i + 3];
          ulong ki = degree[i];
          ulong rest = total[community[i]] >= ki ? total[community[i]] - ki : 0;
          long stay = long(m2 * settled[4 * i]) - long(ki * rest);
          if (since <= m2 && long(settled[4 * i + 2]) + long(ki * since) <= stay) {
            slack[2 * i] = min(long(m2 * settled[4 * i + 1]) - stay, 1l << 62);
            continue;
          }
        }
        work += 1 + ulong(offsets[i + 1] - offsets[i]);
        uint c = community[i];
        touched[0] = c;
        uint count = 1;
        if (narrow) {
          count = qv_louvain_gather_narrow(targets, weights, community, narrow_link, touched, offsets[i],
                                           offsets[i + 1], i, c, unit);
        } else {
          for (uint e = offsets[i]; e < offsets[i + 1]; ++e) {
            uint j = targets[e];
            uint x = community[j];
            ulong before = link[x];
            touched[count] = x;
            count += before == 0 && x != c ? 1u : 0u;
            ulong sum = before + (j == i ? 0ul : weights[e]);
            if (sum < before) {
              scalars[2] = QV_LOUVAIN_NEIGHBOUR_OVERFLOW;
              return;
            }
            link[x] = sum;
          }
        }
        ulong k = degree[i];
        ulong without = total[c] >= k ? total[c] - k : 0;
        ulong k_in_c = narrow ? ulong(narrow_link[c]) : link[c];
        uint best = c;
        bool move = false;
        if (narrow) {
          long best_score = 0 - long(k * without);
          ulong best_link = 0;
          // The two largest links and the community of the first, for the
          // largest link outside whichever community the node ends in.
          ulong top_link = 0;
          ulong second_link = 0;
          uint top = none;
          // Likewise the two best scores; below every score when there is
          // no other community.
          const long nothing = -(1l << 62);
          long top_score = nothing;
          long second_score = nothing;
          uint top_scorer = none;
          for (uint p = 0; p < count; ++p) {
            uint x = touched[p];
            ulong l = narrow_link[x];
            long score = long(m2 * l) - long(k * (x == c ? without : total[x]));
            narrow_link[x] = 0;  // read once: each community is listed once
            bool better = score > best_score || (score == best_score && x < best);
            best = better ? x : best;
            best_score = better ? score : best_score;
            best_link = better ? l : best_link;
            bool above = l > top_link;
            second_link = above ? top_link : max(second_link, l);
            top = above ? x : top;
            top_link = above ? l : top_link;
            bool ahead = score > top_score;
            second_score = ahead ? top_score : max(second_score, score);
            top_scorer = ahead ? x : top_scorer;
            top_score = ahead ? score : top_score;
          }
          move = best != c && best_score > long(m2 * k_in_c) - long(k * without);
          uint own = move ? best : c;
          ulong other_link = top == own ? second_link : top_link;
          settled[4 * i] = move ? best_link : k_in_c;
          settled[4 * i + 1] = other_link;
          settled[4 * i + 2] = ulong(top_scorer == own ? second_score : top_score);
          settled[4 * i + 3] = lost;
          long stay = move ? best_score : long(m2 * k_in_c) - long(k * without);
          slack[2 * i] = min(long(m2 * other_link) - stay, 1l << 62);
        } else {
          QvGain best_gain = qv_louvain_gain(m2, 0, k, without);
          for (uint p = 0; p < count; ++p) {
            uint x = touched[p];
            QvGain g = qv_louvain_gain(m2, link[x], k, x == c ? without : total[x]);
            link[x] = 0;
            bool greater = qv_louvain_greater(g, best_gain);
            bool equal = !greater && !qv_louvain_greater(best_gain, g);
            if (greater || (equal && x < best)) {
              best = x;
              best_gain = g;
            }
          }
          move = best != c && qv_louvain_greater(best_gain, qv_louvain_gain(m2, k_in_c, k, without));
        }
        if (!move) {
          continue;
        }
        if (total[c] < k) {
          scalars[2] = QV_LOUVAIN_SOURCE_UNDERFLOW;
          return;
        }
        total[c] -= k;
        ulong grown = total[best] + k;
        if (grown < k) {
          scalars[2] = QV_LOUVAIN_TARGET_OVERFLOW;
          return;
        }
        total[best] = grown;
        community[i] = best;
        moves += 1;
        uint entries = offsets[i + 1] - offsets[i];
        sizes[2 * c] -= 1;
        sizes[2 * c + 1] -= entries;
        sizes[2 * best] += 1;
        sizes[2 * best + 1] += entries;
        lost += k;
        // i leaves c's members for best's.
        if (prev_member[i] != none) {
          next_member[prev_member[i]] = next_member[i];
        } else {
          first_member[c] = next_member[i];
        }
        if (next_member[i] != none) {
          prev_member[next_member[i]] = prev_member[i];
        }
        prev_member[i] = none;
        next_member[i] = first_member[best];
        if (first_member[best] != none) {
          prev_member[first_member[best]] = i;
        }
        first_member[best] = i;
        if (all_marked && !refine) {
          continue;
        }
        // Always marked: the nodes whose links changed, which is what keeps
        // an unmarked node's settled links its own.
        for (uint e = offsets[i]; e < offsets[i + 1]; ++e) {
          dirty[targets[e] / 32] |= 1u << (targets[e] % 32);
        }
        if (all_marked) {
          continue;
        }
        // c lost weight: a neighbour of its members may now join it.
        all_marked = marked + ulong(sizes[2 * c]) + ulong(sizes[2 * c + 1]) > budget;
        if (!all_marked) {
          marked += ulong(sizes[2 * c]) + ulong(sizes[2 * c + 1]);
          ulong left = total[c];
          for (uint v = first_member[c]; v != none; v = next_member[v]) {
            for (uint e = offsets[v]; e < offsets[v + 1]; ++e) {
              uint t = targets[e];
              uint bit = 1u << (t % 32);
              if ((dirty[t / 32] & bit) != 0) {
                continue;
              }
              if (refine && slack[2 * t] <= slack[2 * t + 1] * long(left)) {
                continue;
              }
              dirty[t / 32] |= bit;
            }
          }
        }
        // best gained weight: its members' stay is worth less.
        all_marked = all_marked || marked + ulong(sizes[2 * best]) > budget;
        if (!all_marked) {
          marked += ulong(sizes[2 * best]);
          for (uint v = first_member[best]; v != none; v = next_member[v]) {
            uint bit = 1u << (v % 32);
            if ((dirty[v / 32] & bit) != 0 || (refine && v == i)) {
              continue;  // the node that moved stays where it chose
            }
            if (refine) {
              long grown = slack[2 * v] + slack[2 * v + 1] * long(k);
              slack[2 * v] = min(grown, 1l << 62);
              if (grown <= 0) {
                continue;
              }
            }
            dirty[v / 32] |= bit;
          }
        }
        if (all_marked && refine) {
          visit = true;
          visit_next = true;
        } else if (all_marked) {
          for (uint v = 0; v < n; ++v) {
            if (active[v] != 0) {
              dirty[v / 32] |= 1u << (v % 32);
            }
          }
        }
      }
    }
    scalars[7] = lost;
    scalars[8] = visit_next ? 1ul : 0ul;
    if (all_marked && !refine) {
      for (uint v = 0; v < n; ++v) {
        if (active[v] != 0) {
          dirty[v / 32] |= 1u << (v % 32);
        }
      }
    }
    scalars[0] = moves;
    work += marked + ulong(words);
    if (moves == 0 || work > work_limit) {
      break;
    }
  }
}

// Memberships follow the level's communities; the used communities become
// the next level's nodes, with the weights between them summed, unless the
// level changed nothing or left fewer than two communities (scalars[5] set,
// which the two steps after this one read as "nothing to do"). This step
// gathers each community's entries into its list, in node order, and leaves
// next_offsets[x] at the end of x's list; qv_graph_louvain_merge_lists sorts
// and merges the lists, one lane a community, and qv_graph_louvain_pack packs
// them to the left.
kernel void qv_graph_louvain_coarsen(device const uint* offsets [[buffer(0)]],
                                     device const uint* targets [[buffer(1)]],
                                     device const ulong* weights [[buffer(2)]],
                                     device uint* active [[buffer(3)]],
                                     device const uint* community [[buffer(4)]],
                                     device uint* membership [[buffer(5)]],
                                     device const uchar* visible_nodes [[buffer(6)]],
                                     device uint* used [[buffer(7)]],
                                     device uint* next_offsets [[buffer(8)]],
                                     device uint* next_targets [[buffer(9)]],
                                     device ulong* next_weights [[buffer(10)]],
                                     device ulong* scalars [[buffer(11)]],
                                     constant GraphArgs& args [[buffer(12)]],
                                     uint lane [[thread_position_in_grid]]) {
  if (lane != 0) {
    return;
  }
  uint n = args.node_count;
  for (uint m = 0; m < n; ++m) {
    if (visible_nodes[m] != 0) {
      membership[m] = community[membership[m]];
    }
  }
  for (uint i = 0; i < n; ++i) {
    used[i] = 0;
  }
  ulong used_count = 0;
  for (uint i = 0; i < n; ++i) {
    if (active[i] != 0 && used[community[i]] == 0) {
      used[community[i]] = 1;
      used_count += 1;
    }
  }
  scalars[3] = used_count;
  if (used_count == scalars[4] || used_count < 2) {
    scalars[5] = 1;
    return;
  }
  // List sizes per community, then their starts.
  for (uint x = 0; x <= n; ++x) {
    next_offsets[x] = 0;
  }
  for (uint i = 0; i < n; ++i) {
    if (active[i] != 0) {
      next_offsets[community[i] + 1] += offsets[i + 1] - offsets[i];
    }
  }
  for (uint x = 0; x < n; ++x) {
    next_offsets[x + 1] += next_offsets[x];
  }
  // Filled in node order; next_offsets[x] runs ahead as x's cursor and
  // ends at the start of x + 1.
  for (uint i = 0; i < n; ++i) {
    if (active[i] == 0) {
      continue;
    }
    uint x = community[i];
    for (uint e = offsets[i]; e < offsets[i + 1]; ++e) {
      uint at = next_offsets[x];
      next_targets[at] = community[targets[e]];
      next_weights[at] = weights[e];
      next_offsets[x] = at + 1;
    }
  }
}

// Community x's gathered list sorted by target with the weights of equal
// targets summed, in place; its merged length (or its length + 1 where a sum
// overflows) into merged[x]. Each lane touches its own list alone.
kernel void qv_graph_louvain_merge_lists(device const uint* next_offsets [[buffer(0)]],
                                         device uint* next_targets [[buffer(1)]],
                                         device ulong* next_weights [[buffer(2)]],
                                         device uint* merged [[buffer(3)]],
                                         device const ulong* scalars [[buffer(4)]],
                                         constant GraphArgs& args [[buffer(5)]],
                                         uint lane [[thread_position_in_grid]]) {
  if (lane >= args.count || scalars[5] != 0) {
    return;
  }
  uint x = args.begin + lane;
  if (x >= args.node_count) {
    return;
  }
  uint start = x == 0 ? 0u : next_offsets[x - 1];
  merged[x] = qv_louvain_sort_merge(next_targets + start, next_weights + start, next_offsets[x] - start);
}

// The merged lists packed to the left in community order, the first
// overflow in that order reported; the used communities become the next
// level's active nodes.
kernel void qv_graph_louvain_pack(device uint* active [[buffer(0)]],
                                  device const uint* used [[buffer(1)]],
                                  device uint* next_offsets [[buffer(2)]],
                                  device uint* next_targets [[buffer(3)]],
                                  device ulong* next_weights [[buffer(4)]],
                                  device const uint* merged_lengths [[buffer(5)]],
                                  device ulong* scalars [[buffer(6)]],
                                  constant GraphArgs& args [[buffer(7)]],
                                  uint lane [[thread_position_in_grid]]) {
  if (lane != 0 || scalars[5] != 0) {
    return;
  }
  uint n = args.node_count;
  uint start = 0;
  uint write = 0;
  for (uint x = 0; x < n; ++x) {
    uint end = next_offsets[x];
    uint merged = merged_lengths[x];
    if (merged > end - start) {
      scalars[2] = QV_LOUVAIN_COARSE_OVERFLOW;
      return;
    }
    next_offsets[x] = write;
    for (uint p = 0; p < merged; ++p) {
      next_targets[write + p] = next_targets[start + p];
      next_weights[write + p] = next_weights[start + p];
    }
    write += merged;
    start = end;
  }
  next_offsets[n] = write;
  for (uint i = 0; i < n; ++i) {
    active[i] = used[i];
  }
  scalars[4] = scalars[3];
}
