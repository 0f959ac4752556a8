#include <metal_stdlib>
using namespace metal;

// Each row resolved both ways, for the tests of the overlay resolvers.

constant uint QV_TEST_MISMATCH = 0xfffffffeu;

struct CsrResolveTestArgs {
  ulong row_count;
  ulong entry_count;
  ulong word_count;
  ulong overlay_count;
  ulong max_degree;
};

// Per row: the strict result (ok, begin, end, overlay), the lenient one
// (begin, end, overlay), then up to max_degree entries of each reading as
// (neighbour, relationship) pairs, strict first; entries past a row's end,
// or past the bound the lenient caller checks, are left as written.
kernel void qv_test_csr_resolve(device const uint* offsets [[buffer(0)]],
                                device const uint* neighbors [[buffer(1)]],
                                device const uint* edges [[buffer(2)]],
                                device const uint* words [[buffer(3)]],
                                device uint* out [[buffer(4)]],
                                constant CsrResolveTestArgs& a [[buffer(5)]],
                                uint gid [[thread_position_in_grid]]) {
  if (ulong(gid) >= a.row_count) return;
  ulong per = 7ul + 4ul * a.max_degree;
  device uint* o = out + ulong(gid) * per;
  QvCsrResolvedRow s;
  bool ok = qv_csr_resolve_row(offsets, a.entry_count, words, a.word_count, a.overlay_count, ulong(gid), s);
  o[0] = ok ? 1u : 0u;
  o[1] = s.begin;
  o[2] = s.end;
  o[3] = s.overlay;
  QvPathCsrRow l = qv_path_csr_row(offsets, words, a.word_count, a.overlay_count, ulong(gid));
  o[4] = l.begin;
  o[5] = l.end;
  o[6] = l.overlay;
  if (ok) {
    for (ulong p = ulong(s.begin); p < ulong(s.end) && p - ulong(s.begin) < a.max_degree; ++p) {
      ulong k = 7ul + 2ul * (p - ulong(s.begin));
      o[k] = qv_csr_resolved_neighbor(s, neighbors, words, p);
      o[k + 1] = qv_csr_resolved_edge(s, edges, words, p);
    }
  }
  ulong bound = l.overlay != 0 ? qv_csr_overlay_slots(words, a.word_count) : a.entry_count;
  if (l.begin <= l.end && ulong(l.end) <= bound) {
    QvNullableCsrResolvedRow n = qv_nullable_csr_resolve_row(offsets, words, a.word_count, a.overlay_count, ulong(gid));
    for (ulong p = n.begin; p < n.end && p - n.begin < a.max_degree; ++p) {
      ulong k = 7ul + 2ul * a.max_degree + 2ul * (p - n.begin);
      // The nullable form must read what the path form reads.
      o[k] = qv_path_csr_neighbor(l, neighbors, words, p);
      o[k + 1] = qv_path_csr_edge(l, edges, words, p);
      if (qv_nullable_csr_neighbor(n, neighbors, words, p) != o[k]) o[k] = QV_TEST_MISMATCH;
      if (qv_nullable_csr_edge(n, edges, words, p) != o[k + 1]) o[k + 1] = QV_TEST_MISMATCH;
    }
  }
}
