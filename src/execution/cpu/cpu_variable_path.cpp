#include "execution/cpu/cpu_variable_path.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>

#include "execution/backend/execution_backend.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_pattern.h"
#include "execution/row/deferred_release.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;

constexpr std::uint64_t kU32 = std::uint64_t{1} << 32;

std::unexpected<types::Error> budget(const char* message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, message);
}
std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

Result<void> poll(const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return {};
}

// Candidates of one frontier in chunks of words, reused from step to step
// so that a warm expansion allocates nothing. A candidate is: parent row,
// relationship count r, lineage count l, r + 1 nodes, r relationships, l
// lineage entries, whole within one chunk. Chunks never move: a frontier of
// gigabytes grows without copying itself, so no single growth step outlasts
// the poll between candidates.
class PathBuffer {
 public:
  struct View {
    const std::uint32_t* w;
    std::uint32_t parent() const { return w[0]; }
    std::uint32_t length() const { return w[1]; }
    std::uint32_t lineage_count() const { return w[2]; }
    std::span<const std::uint32_t> nodes() const { return {w + 3, w[1] + std::size_t{1}}; }
    std::span<const std::uint32_t> relationships() const { return {w + 4 + w[1], w[1]}; }
    std::span<const std::uint32_t> lineage() const { return {w + 4 + 2 * std::size_t{w[1]}, w[2]}; }
    std::uint32_t last() const { return w[3 + w[1]]; }
    std::uint32_t first() const { return w[3]; }
  };

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  View at(std::size_t i) const { return View{starts_[i >> kStartShift][i & kStartMask]}; }
  void clear() noexcept {
    size_ = 0;
    chunk_ = 0;
    used_ = 0;
  }
  void swap(PathBuffer& o) noexcept {
    std::swap(words_, o.words_);
    std::swap(starts_, o.starts_);
    std::swap(size_, o.size_);
    std::swap(chunk_, o.chunk_);
    std::swap(used_, o.used_);
  }

  void push_start(std::uint32_t parent, std::uint32_t start) {
    std::uint32_t* w = begin(4);
    w[0] = parent;
    w[1] = 0;
    w[2] = 0;
    w[3] = start;
  }
  // c extended by one hop to v over e.
  void push_extension(View c, std::uint32_t v, std::uint32_t e) {
    std::uint32_t* w = begin(6 + 2 * std::size_t{c.length()} + c.lineage_count());
    *w++ = c.parent();
    *w++ = c.length() + 1;
    *w++ = c.lineage_count();
    w = std::copy(c.nodes().begin(), c.nodes().end(), w);
    *w++ = v;
    w = std::copy(c.relationships().begin(), c.relationships().end(), w);
    *w++ = e;
    std::copy(c.lineage().begin(), c.lineage().end(), w);
  }
  // c with its current length closing one more segment.
  void push_emission(View c) {
    std::uint32_t* w = begin(5 + 2 * std::size_t{c.length()} + c.lineage_count());
    *w++ = c.parent();
    *w++ = c.length();
    *w++ = c.lineage_count() + 1;
    w = std::copy(c.nodes().begin(), c.nodes().end(), w);
    w = std::copy(c.relationships().begin(), c.relationships().end(), w);
    w = std::copy(c.lineage().begin(), c.lineage().end(), w);
    *w = c.length();
  }
  void push_copy(View c) {
    const std::size_t n = 4 + 2 * std::size_t{c.length()} + c.lineage_count();
    std::copy(c.w, c.w + n, begin(n));
  }

 private:
  static constexpr std::size_t kChunkWords = std::size_t{1} << 20;
  static constexpr std::size_t kStartShift = 16;
  static constexpr std::size_t kStartMask = (std::size_t{1} << kStartShift) - 1;
  struct Chunk {
    std::unique_ptr<std::uint32_t[]> words;
    std::size_t size = 0;
  };

  // Room for n words of the next candidate, whose start is recorded.
  std::uint32_t* begin(std::size_t n) {
    if (chunk_ == words_.size() || used_ + n > words_[chunk_].size) {
      if (chunk_ < words_.size() && used_ > 0) ++chunk_;
      if (chunk_ < words_.size() && words_[chunk_].size < n) words_.erase(words_.begin() + chunk_, words_.end());
      if (chunk_ == words_.size()) {
        const std::size_t size = std::max(kChunkWords, n);
        words_.push_back({std::make_unique_for_overwrite<std::uint32_t[]>(size), size});
      }
      used_ = 0;
    }
    std::uint32_t* w = words_[chunk_].words.get() + used_;
    used_ += n;
    if ((size_ >> kStartShift) == starts_.size()) {
      starts_.push_back(std::make_unique_for_overwrite<const std::uint32_t*[]>(kStartMask + 1));
    }
    starts_[size_ >> kStartShift][size_ & kStartMask] = w;
    ++size_;
    return w;
  }

  std::vector<Chunk> words_;
  std::vector<std::unique_ptr<const std::uint32_t*[]>> starts_;
  std::size_t size_ = 0;
  std::size_t chunk_ = 0;
  std::size_t used_ = 0;
};

// What one segment reads, resolved once.
struct SegmentReader {
  const ResidentVariablePathSegment* segment = nullptr;
  std::vector<std::uint64_t> types;
  // node_is_visible with the target's labels for every row, kept with the
  // resident; none without labels or where no bitmap fits.
  std::shared_ptr<const NodeVisibilityBits> target_bits;
};

Result<SegmentReader> segment_reader(const ResidentReference& resident, const ResidentVariablePathSegment& segment,
                                     std::uint8_t layers, const types::CancellationToken& cancel) {
  SegmentReader reader{&segment, {}, {}};
  reader.types.reserve(segment.relationship_types.size());
  for (const auto& t : segment.relationship_types) reader.types.push_back(t.value);
  if (!segment.target_labels.empty())
    reader.target_bits = QV_TRY(resident.node_visibility(segment.target_labels, layers, cancel));
  return reader;
}

// node_is_visible without labels, from the resident's kept bitmap where it
// has one: a neighbour's labels are not read per hop.
struct NodeVisibility {
  const ResidentReference& resident;
  std::uint8_t layers;
  const NodeVisibilityBits* bits = nullptr;

  bool operator()(std::uint32_t v) const { return bits ? bits->visible(v) : resident.node_is_visible(v, {}, layers); }
};

struct Expansion {
  const ResidentReference& resident;
  std::uint8_t layers;
  std::uint64_t capacity;
  const types::CancellationToken& cancel;
  NodeVisibility visible;
  EdgeVisibilityReader relationship_visible;

  // Each extension of c by one hop, handed to `take`; `made` counts them
  // against the frontier's capacity, whether or not `take` keeps them.
  template <typename Take>
  Result<void> orientation_taken(PathBuffer::View c, bool incoming, bool skip_self_loops, const SegmentReader& s,
                                 std::uint64_t& made, Take&& take) const {
    const std::uint32_t u = c.last();
    const auto [neighbours, edges] = QV_TRY(cpu_variable_path_adjacency_row(resident, u, incoming));
    // The path's relationships as a set of their low bits: a relationship
    // outside it is not in the path, without a scan of the path.
    const auto used = c.relationships();
    std::uint64_t used_bits = 0;
    for (const std::uint32_t e : used) used_bits |= std::uint64_t{1} << (e % 64);
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < std::min(kAhead, edges.size()); ++i) relationship_visible.prefetch(edges[i]);
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
      if (i % 256 == 255) QV_CHECK(poll(cancel));
      if (i + kAhead < edges.size()) relationship_visible.prefetch(edges[i + kAhead]);
      const std::uint32_t v = neighbours[i], e = edges[i];
      if (skip_self_loops && v == u) continue;
      if (((used_bits >> (e % 64)) & 1) != 0 && std::find(used.begin(), used.end(), e) != used.end()) continue;
      if (!relationship_visible.visible(e, s.types)) continue;
      bool predicates = true;
      for (const auto& p : s.segment->relationship_integer_predicates) {
        const types::ScalarValue value = QV_TRY(resident.mutation_property_value(kRelationshipSide, e, p.property));
        if (value.kind() != types::ValueKind::Integer || value.as_integer() != p.value) {
          predicates = false;
          break;
        }
      }
      if (!predicates) continue;
      if (!visible(v)) continue;
      if (made >= capacity) return budget("CPU variable-path expansion exceeded its admitted frontier capacity");
      ++made;
      QV_CHECK(take(c, v, e));
    }
    return {};
  }

  template <typename Take>
  Result<void> frontier_taken(const PathBuffer& current, const SegmentReader& s, std::uint64_t& made,
                              Take&& take) const {
    if (s.segment->relationship_types_known_empty) return {};
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (i % 256 == 0) QV_CHECK(poll(cancel));
      const PathBuffer::View c = current.at(i);
      switch (s.segment->direction) {
        case ResidentDirection::Outgoing: QV_CHECK(orientation_taken(c, false, false, s, made, take)); break;
        case ResidentDirection::Incoming: QV_CHECK(orientation_taken(c, true, false, s, made, take)); break;
        case ResidentDirection::Undirected:
          QV_CHECK(orientation_taken(c, false, false, s, made, take));
          QV_CHECK(orientation_taken(c, true, true, s, made, take));
          break;
      }
    }
    return poll(cancel);
  }

  Result<void> frontier(const PathBuffer& current, const SegmentReader& s, PathBuffer& next) const {
    next.clear();
    std::uint64_t made = 0;
    return frontier_taken(current, s, made, [&](PathBuffer::View c, std::uint32_t v, std::uint32_t e) -> Result<void> {
      next.push_extension(c, v, e);
      return {};
    });
  }
};

// Whether node t may end segment s of a path from `first`.
Result<bool> target_matches(const ResidentReference& resident, std::uint32_t t, std::uint32_t first,
                            const SegmentReader& reader, std::uint8_t layers, const NodeVisibility& visible) {
  const ResidentVariablePathSegment& s = *reader.segment;
  if (s.target_labels_known_empty) return false;
  if (s.target_equals_path_start && t != first) return false;
  if (s.target_labels.empty()         ? !visible(t)
      : reader.target_bits != nullptr ? !reader.target_bits->visible(t)
                                      : !resident.node_is_visible(t, s.target_labels, layers))
    return false;
  if (s.target_predicates.empty()) return true;
  return cpu_variable_path_node_predicates_match(resident, t, s.target_predicates);
}

Result<bool> target_matches(const ResidentReference& resident, PathBuffer::View c, const SegmentReader& s,
                            std::uint8_t layers, const NodeVisibility& visible) {
  return target_matches(resident, c.last(), c.first(), s, layers, visible);
}

// The paths a count-only request counts, checked as the result check and
// the plan check a published one: a trail within the segments' hop bounds,
// every node visible, every relationship visible with its segment's types
// and predicates, every segment's end its target. A path that fails is a
// broken walk, never one less row. A path is checked as its prefix (all but
// its last hop) and its last hop. The walk made the last hop and tested all
// of it but its rows' bounds: the relationship is not in the prefix and is
// visible with the segment's types and predicates, the node is visible and
// is the last segment's target; so the check reads none of that again. A
// prefix is checked once for every path that extends it.
struct CountCheck {
  const ResidentReference& resident;
  const ResidentVariablePathRequest& request;
  const std::vector<SegmentReader>& readers;
  const NodeVisibility& visible;
  const EdgeVisibilityReader& edges;

  // The prefix of a path of `length` relationships: its first max(length,
  // 1) nodes, its first length - 1 relationships (`shared` of them checked
  // with an earlier path of the same segments) and the ends of every
  // segment but the last, which ends at `length`.
  Result<void> prefix(std::span<const std::uint32_t> nodes, std::span<const std::uint32_t> relationships,
                      std::span<const std::uint32_t> closed, std::uint64_t length, std::size_t shared) const {
    bool trail = length <= request.expected_edge_slots && closed.size() + 1 == request.segments.size() &&
                 nodes.size() == std::max<std::uint64_t>(length, 1) && relationships.size() + 1 == nodes.size();
    for (std::size_t i = 0; trail && i < nodes.size(); ++i) trail = nodes[i] < request.expected_node_slots;
    // The trail test against the low bits of the relationships before: a
    // scan only where they collide.
    std::uint64_t bits = 0;
    for (std::size_t i = 0; trail && i < relationships.size(); ++i) {
      const std::uint32_t e = relationships[i];
      const std::uint64_t bit = std::uint64_t{1} << (e % 64);
      const auto before = relationships.first(i);
      trail = e < request.expected_edge_slots &&
              ((bits & bit) == 0 || std::find(before.begin(), before.end(), e) == before.end());
      bits |= bit;
    }
    if (!trail) return corrupt("variable-path backend published an invalid relationship trail");
    std::uint64_t f = 0;
    for (std::size_t k = 0; k < request.segments.size(); ++k) {
      const std::uint64_t h = k < closed.size() ? closed[k] : length;
      if (h < f) return corrupt("variable-path backend published non-monotonic segment lineage");
      const auto& segment = request.segments[k];
      if (h > length || h - f < segment.minimum_hops || (segment.maximum_hops && h - f > *segment.maximum_hops)) {
        return corrupt("variable-path backend published segment lineage outside its hop bounds");
      }
      f = h;
    }
    for (const std::uint32_t v : nodes) {
      if (!visible(v)) return corrupt("CPU variable-path count met a node outside the statement's graph");
    }
    std::size_t from = 0;
    for (std::size_t k = 0; k < readers.size(); ++k) {
      const SegmentReader& s = readers[k];
      const std::size_t end = std::min<std::size_t>(k < closed.size() ? closed[k] : length, relationships.size());
      for (std::size_t i = std::max(from, shared); i < end; ++i) {
        const std::uint32_t e = relationships[i];
        if (!edges.visible(e, s.types))
          return corrupt("CPU variable-path count met a relationship outside its segment");
        for (const auto& p : s.segment->relationship_integer_predicates) {
          const types::ScalarValue value = QV_TRY(resident.mutation_property_value(kRelationshipSide, e, p.property));
          if (value.kind() != types::ValueKind::Integer || value.as_integer() != p.value) {
            return corrupt("CPU variable-path count met a relationship its predicates reject");
          }
        }
      }
      if (k == closed.size()) break;
      // A segment that ends where the last hop does: its end is the last
      // hop's node, which the segment's emission tested.
      if (closed[k] < nodes.size() &&
          !QV_TRY(target_matches(resident, nodes[closed[k]], nodes.front(), s, request.layers, visible))) {
        return corrupt("CPU variable-path count met a segment end outside its target");
      }
      from = closed[k];
    }
    return {};
  }

  // What the walk did not test of a last hop to v over e.
  Result<void> last_hop(std::uint32_t v, std::uint32_t e) const {
    if (v >= request.expected_node_slots || e >= request.expected_edge_slots) {
      return corrupt("variable-path backend published an invalid relationship trail");
    }
    return {};
  }

  // A path the walk made: its prefix, `shared` relationships of which were
  // checked with the path before, and its last hop. `closing`: c's lineage
  // lacks the last segment's end, which is c's length.
  Result<void> path(PathBuffer::View c, std::size_t shared, bool closing) const {
    const auto nodes = c.nodes(), relationships = c.relationships(), lineage = c.lineage();
    if (!closing && (lineage.empty() || lineage.back() != relationships.size())) {
      return corrupt("variable-path backend segment lineage does not terminate at the path end");
    }
    const std::size_t n = relationships.size();
    QV_CHECK(prefix(nodes.first(std::max<std::size_t>(n, 1)), relationships.first(n == 0 ? 0 : n - 1),
                    closing ? lineage : lineage.first(lineage.size() - 1), n, shared));
    return n == 0 ? Result<void>{} : last_hop(nodes.back(), relationships.back());
  }
};

// The visible node slots with the labels and predicates, in slot order.
Result<std::vector<std::uint32_t>> scan_nodes(const ResidentReference& resident, std::uint64_t slots,
                                              const std::vector<types::LabelId>& labels,
                                              const std::vector<ResidentVariablePathStringSetPredicate>& predicates,
                                              std::uint8_t layers, const types::CancellationToken& cancel,
                                              bool start_rows) {
  std::vector<std::uint32_t> out;
  // A label scan reads the resident's kept visibility bitmap (node_is_visible
  // for every row), not every row's labels on each run.
  if (!labels.empty() && slots == resident.node_count) {
    if (const auto bits = QV_TRY(resident.node_visibility(labels, layers, cancel))) {
      const std::uint64_t words = std::min<std::uint64_t>(bits->words.size(), slots / 64 + 1);
      for (std::uint64_t w = 0; w < words; ++w) {
        if (w % 64 == 0) QV_CHECK(poll(cancel));
        for (std::uint64_t m = bits->words[w]; m != 0; m &= m - 1) {
          const std::uint64_t v = w * 64 + static_cast<std::uint64_t>(std::countr_zero(m));
          if (v >= slots) break;
          const auto slot = static_cast<std::uint32_t>(v);
          if (!QV_TRY(cpu_variable_path_node_predicates_match(resident, slot, predicates))) continue;
          out.push_back(slot);
        }
      }
      return out;
    }
  }
  for (std::uint64_t v = 0; v < slots; ++v) {
    if (v % 4096 == 0) QV_CHECK(poll(cancel));
    if (start_rows && v >= kU32) return budget("CPU variable-path start row exceeds u32");
    const auto slot = static_cast<std::uint32_t>(v);
    if (!resident.node_is_visible(slot, labels, layers)) continue;
    if (!QV_TRY(cpu_variable_path_node_predicates_match(resident, slot, predicates))) continue;
    out.push_back(slot);
  }
  return out;
}

struct RelationEntry {
  ResidentExecutionObligation obligation;
  std::uint64_t input = 0, output = 0;
};

// Sorts indices stably by an optional integer key: ascending puts present
// keys first in ascending order, descending puts absent keys first and then
// present keys descending; equal keys keep their order.
void sort_by_optional_key(std::vector<std::uint32_t>& indices, const std::vector<std::optional<std::int64_t>>& keys,
                          bool ascending) {
  std::stable_sort(indices.begin(), indices.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& x = keys[a];
    const auto& y = keys[b];
    if (x.has_value() != y.has_value()) return ascending ? x.has_value() : !x.has_value();
    if (!x) return false;
    return ascending ? *x < *y : *x > *y;
  });
}

// MATCH (a) WITH a.k0 AS x, a.k1 AS y ORDER BY x SKIP n MATCH (b) WHERE
// b.k2 = y RETURN DISTINCT b over identity paths: the rows sorted stably by
// their text key (absent keys last), the first n skipped, then every visible
// node whose integer target equals a row's dependency, once, at its first
// match.
Result<ResidentVariablePathFinalRelation> skip_ordered_join(const ResidentReference& resident,
                                                            const ResidentVariablePathRequest& request,
                                                            const vp::SkipOrderedNodePropertyJoin& p,
                                                            const std::vector<ResidentVariablePathPublicationRow>& rows,
                                                            std::vector<RelationEntry>& entries,
                                                            const types::CancellationToken& cancel) {
  const std::uint64_t n = rows.size();
  std::vector<std::optional<types::SharedText>> keys(n);
  std::vector<std::optional<std::int64_t>> dependencies(n);
  for (std::size_t i = 0; i < n; ++i) {
    QV_CHECK(poll(cancel));
    const auto& row = rows[i];
    if (!row.path) return corrupt("CPU WITH/SKIP dependency join received a null identity path");
    const auto& path = *row.path;
    if (!path.relationships.empty() || path.nodes.size() != 1 || path.nodes[0] != row.start ||
        path.segment_lineage != std::vector<std::uint32_t>{0}) {
      return corrupt("CPU WITH/SKIP dependency join received a malformed identity path");
    }
    const std::uint32_t node = path.nodes[0];
    if (auto key = QV_TRY(resident.property_value(node, p.order_property))) {
      if (key->kind() != types::ValueKind::String) {
        return types::fail(ErrorCode::GpuAdmissionFailure,
                           "CPU WITH/SKIP dependency join requires a STRING order property");
      }
      keys[i] = key->as_string();
    }
    if (auto dependency = QV_TRY(resident.property_value(node, p.dependency_property))) {
      if (dependency->kind() != types::ValueKind::Integer) {
        return types::fail(ErrorCode::GpuAdmissionFailure,
                           "CPU WITH/SKIP dependency join requires an INTEGER dependency property");
      }
      dependencies[i] = dependency->as_integer();
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (!keys[a] || !keys[b]) return keys[a].has_value() && !keys[b].has_value();
    return keys[a]->view() < keys[b]->view();
  });
  const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(n, p.skip_rows));
  const std::uint64_t remaining = n - skipped;
  std::vector<std::uint32_t> targets;
  for (std::uint64_t v = 0; v < request.expected_node_slots; ++v) {
    if (v >= kU32) return budget("CPU WITH/SKIP target row exceeds u32");
    if (resident.node_is_visible(static_cast<std::uint32_t>(v), {}, request.layers)) {
      targets.push_back(static_cast<std::uint32_t>(v));
    }
  }
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(remaining, targets.size(), &product)) {
    return budget("CPU WITH/SKIP Cartesian join cardinality overflowed");
  }
  // Each target's integer, read once: the same for every row.
  std::vector<std::optional<std::int64_t>> target_values;
  if (remaining > 0) {
    target_values.resize(targets.size());
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (t % 4096 == 0) QV_CHECK(poll(cancel));
      if (auto value = QV_TRY(resident.property_value(targets[t], p.target_property))) {
        if (value->kind() != types::ValueKind::Integer) {
          return types::fail(ErrorCode::GpuAdmissionFailure,
                             "CPU WITH/SKIP dependency join requires an INTEGER target property");
        }
        target_values[t] = value->as_integer();
      }
    }
  }
  vpr::NodeSlots out;
  std::vector<std::uint8_t> emitted(targets.size(), 0);
  std::uint64_t matches = 0;
  for (std::size_t k = skipped; k < n; ++k) {
    const auto& dependency = dependencies[order[k]];
    if (!dependency) continue;
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (t % 4096 == 0) QV_CHECK(poll(cancel));
      if (target_values[t] != dependency) continue;
      if (__builtin_add_overflow(matches, 1, &matches))
        return budget("CPU WITH/SKIP join match cardinality overflowed");
      if (!emitted[t]) {
        emitted[t] = 1;
        out.nodes.push_back(targets[t]);
      }
    }
  }
  entries.push_back({p.sort_obligation, n, n});
  entries.push_back({p.skip_obligation, n, remaining});
  entries.push_back({p.filter_obligation, product, matches});
  entries.push_back({p.distinct_obligation, matches, out.nodes.size()});
  return out;
}

// SUM of a relationship property of the rows over their product with every
// visible one-hop path of the graph: the sum of the rows times the number of
// those paths, never the product itself. Sums and products that leave the
// signed 64-bit range, and values that are not integers, are refused, so
// that the host gives its own answer or error.
Result<ResidentVariablePathFinalRelation> independent_path_sum(
    const ResidentReference& resident, const ResidentVariablePathRequest& request,
    const vp::IndependentPathRelationshipPropertySum& p, const std::vector<ResidentVariablePathPublicationRow>& rows,
    std::vector<RelationEntry>& entries, const types::CancellationToken& cancel) {
  const std::uint8_t layers = request.layers;
  std::uint64_t starts = 0, secondary = 0;
  for (std::uint64_t v = 0; v < request.expected_node_slots; ++v) {
    if (v >= kU32) return corrupt("CPU independent sum start exceeds u32");
    const auto slot = static_cast<std::uint32_t>(v);
    if (!resident.node_is_visible(slot, {}, layers)) continue;
    ++starts;
    const auto [neighbours, edges] = QV_TRY(cpu_variable_path_adjacency_row(resident, slot, false));
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
      if (!resident.edge_is_visible(edges[i], {}, layers) || !resident.node_is_visible(neighbours[i], {}, layers)) {
        continue;
      }
      if (++secondary > p.maximum_secondary_paths) {
        return budget("CPU independent sum traversal exceeded its admitted capacity");
      }
    }
  }
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(rows.size(), secondary, &pairs)) {
    return budget("CPU independent sum Cartesian cardinality overflowed");
  }
  if (pairs > p.maximum_pair_rows)
    return budget("CPU independent sum Cartesian product exceeded its admitted capacity");
  const std::uint16_t k = p.relationship_segment;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 4096 == 0) QV_CHECK(poll(cancel));
    const auto& row = rows[i];
    if (!row.path) return corrupt("CPU independent sum received a null primary path");
    std::size_t at = 0;
    if (k > 0) {
      if (k - 1u >= row.path->segment_lineage.size())
        return corrupt("CPU independent sum omitted its relationship boundary");
      at = row.path->segment_lineage[k - 1u];
    }
    if (at >= row.path->relationships.size()) return corrupt("CPU independent sum relationship exceeds its path trail");
    const types::ScalarValue value =
        QV_TRY(resident.mutation_property_value(kRelationshipSide, row.path->relationships[at], p.property));
    if (value.kind() == types::ValueKind::Null) continue;
    if (value.kind() != types::ValueKind::Integer) {
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "CPU independent path-property SUM requires an INTEGER property");
    }
    if (__builtin_add_overflow(sum, value.as_integer(), &sum)) {
      return types::fail(ErrorCode::GpuAdmissionFailure, "CPU independent path-property SUM overflowed");
    }
  }
  // A sum over no values is 0, as Cypher's sum gives it.
  vpr::OptionalInteger out{0};
  if (__builtin_mul_overflow(sum, static_cast<std::int64_t>(secondary), &*out.value)) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "CPU independent path-property SUM multiplication overflowed");
  }
  entries.push_back({p.scan_obligation, request.expected_node_slots, starts});
  entries.push_back({p.traversal_obligation, starts, secondary});
  entries.push_back({p.cartesian_obligation, pairs, pairs});
  entries.push_back({p.aggregate_obligation, pairs, 1});
  return out;
}

// The equality of each row's one-hop path with every one-hop path from a
// start with the label, rows outermost. As in the host's MATCH of both
// patterns, a pair whose paths share their relationship is no row.
Result<ResidentVariablePathFinalRelation> independent_path_equality(
    const ResidentReference& resident, const ResidentVariablePathRequest& request,
    const vp::IndependentOneHopPathEquality& p, const std::vector<ResidentVariablePathPublicationRow>& rows,
    std::vector<RelationEntry>& entries, const types::CancellationToken& cancel) {
  const std::uint8_t layers = request.layers;
  std::span<const types::LabelId> label;
  if (p.secondary_start_label) label = std::span(&*p.secondary_start_label, 1);
  std::vector<ResidentVariablePath> secondary;
  std::uint64_t starts = 0;
  for (std::uint64_t v = 0; v < request.expected_node_slots; ++v) {
    if (v >= kU32) return corrupt("CPU independent path start exceeds u32");
    const auto s = static_cast<std::uint32_t>(v);
    if (!resident.node_is_visible(s, label, layers)) continue;
    ++starts;
    QV_CHECK(poll(cancel));
    const bool incoming = p.secondary_direction == ResidentDirection::Incoming;
    const auto [neighbours, edges] = QV_TRY(cpu_variable_path_adjacency_row(resident, s, incoming));
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
      if (!resident.edge_is_visible(edges[i], {}, layers) || !resident.node_is_visible(neighbours[i], {}, layers)) {
        continue;
      }
      if (secondary.size() >= p.maximum_secondary_paths) {
        return budget("CPU independent path traversal exceeded its admitted capacity");
      }
      secondary.push_back({{s, neighbours[i]}, {edges[i]}, {1}});
    }
  }
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(rows.size(), secondary.size(), &pairs)) {
    return budget("CPU independent path Cartesian product overflowed");
  }
  if (pairs > p.maximum_pair_rows) {
    return budget("CPU independent path Cartesian product exceeded its admitted capacity");
  }
  vpr::PairEqualities out;
  out.values.reserve(pairs);
  for (const auto& row : rows) {
    if (!row.path) return corrupt("CPU independent path equality received a null primary path");
    for (const auto& other : secondary) {
      if (row.path->relationships == other.relationships) continue;
      out.values.push_back(row.path->nodes == other.nodes && row.path->relationships == other.relationships);
    }
  }
  const std::uint64_t kept = out.values.size();
  entries.push_back({p.scan_obligation, request.expected_node_slots, starts});
  entries.push_back({p.traversal_obligation, starts, secondary.size()});
  entries.push_back({p.cartesian_obligation, pairs, kept});
  entries.push_back({p.expression_obligation, kept, kept});
  return out;
}

// One decision per parent (start, terminal) pair: the terminal is kept when
// the parent has a path and its start holds the integer, or when a walk over
// the relationships of the type reaches the terminal carrying the label.
// Kept terminals come once each, in parent order.
Result<ResidentVariablePathFinalRelation> correlated_path_disjunction(
    const ResidentReference& resident, const ResidentVariablePathRequest& request,
    const vp::CorrelatedOutgoingPathDisjunction& p, std::uint64_t parents,
    const std::vector<ResidentVariablePathPublicationRow>& rows, std::vector<RelationEntry>& entries,
    const types::CancellationToken& cancel) {
  const std::uint8_t layers = request.layers;
  const std::uint64_t type = p.relationship_type.value;
  const std::span<const std::uint64_t> types(&type, 1);
  const std::uint64_t slots = request.expected_node_slots;
  // The first row of each parent, and whether any of its rows has a path.
  std::vector<std::size_t> first(parents, rows.size());
  std::vector<bool> has_path(parents, false);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t parent = rows[i].parent_row;
    if (parent >= parents) return corrupt("CPU correlated path final projection omitted a parent");
    if (first[parent] == rows.size()) first[parent] = i;
    if (rows[i].path) has_path[parent] = true;
  }
  std::vector<bool> visited;
  std::vector<std::uint32_t> stack;
  std::vector<bool> kept(slots, false);
  std::uint64_t witnesses = 0, accepted = 0;
  vpr::NodeSlots out;
  for (std::uint64_t parent = 0; parent < parents; ++parent) {
    QV_CHECK(poll(cancel));
    if (first[parent] == rows.size()) return corrupt("CPU correlated path final projection omitted a parent");
    const auto& row = rows[first[parent]];
    if (!row.terminal) return corrupt("CPU correlated path final projection omitted its bound terminal");
    const std::uint32_t s = row.start, t = *row.terminal;
    const auto value = QV_TRY(resident.property_value(s, p.start_property));
    const bool holds = value && value->kind() == types::ValueKind::Integer && value->as_integer() == p.start_value;
    bool witness = false;
    // Without the label on the terminal no walk can end there.
    if (p.target_label && resident.node_is_visible(t, std::span(&*p.target_label, 1), layers)) {
      if (s >= slots) return corrupt("CPU correlated path start exceeds the resident node domain");
      visited.assign(slots, false);
      stack.assign(1, s);
      visited[s] = true;
      while (!stack.empty() && !witness) {
        const std::uint32_t u = stack.back();
        stack.pop_back();
        QV_CHECK(poll(cancel));
        const auto [neighbours, edges] = QV_TRY(cpu_variable_path_adjacency_row(resident, u, false));
        for (std::size_t i = 0; i < neighbours.size(); ++i) {
          const std::uint32_t v = neighbours[i];
          if (!resident.edge_is_visible(edges[i], types, layers) || !resident.node_is_visible(v, {}, layers)) continue;
          if (v == t) {
            witness = true;
            break;
          }
          if (v >= slots) return corrupt("CPU correlated path neighbor exceeds the resident node domain");
          if (!visited[v]) {
            visited[v] = true;
            stack.push_back(v);
          }
        }
      }
      if (witness && __builtin_add_overflow(witnesses, 1, &witnesses)) {
        return budget("CPU correlated path witness count overflowed");
      }
    }
    if (!witness && !(has_path[parent] && holds)) continue;
    if (__builtin_add_overflow(accepted, 1, &accepted)) return budget("CPU correlated path filter count overflowed");
    if (t >= slots) return corrupt("CPU correlated path neighbor exceeds the resident node domain");
    if (!kept[t]) {
      kept[t] = true;
      out.nodes.push_back(t);
    }
  }
  if (witnesses > p.maximum_secondary_witnesses) {
    return budget("CPU correlated path traversal exceeded its admitted capacity");
  }
  entries.push_back({p.traversal_obligation, parents, witnesses});
  entries.push_back({p.filter_obligation, parents, accepted});
  entries.push_back({p.aggregate_obligation, accepted, out.nodes.size()});
  return out;
}

// Each four-hop cycle row (a, x, y, z, a) with its chords, the relationships
// between x and z outside the cycle: z once per chord when a and y hold the
// two integers. A self-loop chord (x = z) is listed in both adjacency
// orientations and counts once, as its one undirected match does.
Result<ResidentVariablePathFinalRelation> cycle_chord(const ResidentReference& resident,
                                                      const ResidentVariablePathRequest& request,
                                                      const vp::UndirectedCycleChordNodeFilter& p,
                                                      const std::vector<ResidentVariablePathPublicationRow>& rows,
                                                      std::vector<RelationEntry>& entries,
                                                      const types::CancellationToken& cancel) {
  const std::uint8_t layers = request.layers;
  const auto holds = [&](std::uint32_t node, std::int64_t wanted) -> Result<bool> {
    const auto value = QV_TRY(resident.property_value(node, p.property));
    return value && value->kind() == types::ValueKind::Integer && value->as_integer() == wanted;
  };
  std::uint64_t traversal = 0;
  std::vector<std::uint32_t> seen;
  vpr::NodeSlots out;
  for (const auto& row : rows) {
    QV_CHECK(poll(cancel));
    if (!row.path) return corrupt("CPU cycle-chord projection received a null primary path");
    const auto& path = *row.path;
    if (path.nodes.empty()) return corrupt("CPU cycle path has no start");
    if (path.segment_lineage.size() < 3) return corrupt("CPU final projection omitted a segment boundary");
    for (std::size_t k = 0; k < 3; ++k) {
      if (path.segment_lineage[k] >= path.nodes.size())
        return corrupt("CPU final projection boundary exceeds its node trail");
    }
    const std::uint32_t a = path.nodes[0], x = path.nodes[path.segment_lineage[0]],
                        y = path.nodes[path.segment_lineage[1]], z = path.nodes[path.segment_lineage[2]];
    seen.clear();
    std::uint64_t chords = 0;
    for (const bool incoming : {false, true}) {
      const auto [neighbours, edges] = QV_TRY(cpu_variable_path_adjacency_row(resident, x, incoming));
      for (std::size_t i = 0; i < neighbours.size(); ++i) {
        const std::uint32_t e = edges[i];
        if (neighbours[i] != z ||
            std::find(path.relationships.begin(), path.relationships.end(), e) != path.relationships.end()) {
          continue;
        }
        if (std::find(seen.begin(), seen.end(), e) != seen.end()) continue;
        seen.push_back(e);
        if (resident.edge_is_visible(e, {}, layers) && resident.node_is_visible(z, {}, layers)) ++chords;
      }
    }
    if (__builtin_add_overflow(traversal, chords, &traversal))
      return budget("CPU cycle-chord traversal cardinality overflowed");
    if (chords == 0 || !QV_TRY(holds(a, p.start_value)) || !QV_TRY(holds(y, p.second_value))) continue;
    for (std::uint64_t c = 0; c < chords; ++c) {
      if (out.nodes.size() >= p.maximum_chord_rows)
        return budget("CPU cycle-chord output exceeded its admitted capacity");
      out.nodes.push_back(z);
    }
  }
  if (traversal > p.maximum_chord_rows) return budget("CPU cycle-chord traversal exceeded its admitted capacity");
  entries.push_back({p.traversal_obligation, rows.size(), traversal});
  entries.push_back({p.filter_obligation, traversal, out.nodes.size()});
  return out;
}

// The final projections over the rows, with the secondary scans, walks and
// property reads each one needs. A projection this backend does not serve
// is refused before anything is published.
Result<ResidentVariablePathFinalRelation> final_relation(const ResidentReference& resident,
                                                         const ResidentVariablePathRequest& request,
                                                         std::uint64_t parents,
                                                         const std::vector<ResidentVariablePathPublicationRow>& rows,
                                                         std::vector<RelationEntry>& entries,
                                                         const types::CancellationToken& cancel) {
  const std::uint64_t n = rows.size();
  if (std::holds_alternative<vp::Publications>(request.final_projection)) return vpr::Publications{};
  if (const auto* p = std::get_if<vp::GroupedParentPathLists>(&request.final_projection)) {
    std::vector<std::vector<ResidentVariablePath>> lists(parents);
    for (const auto& row : rows) {
      if (row.parent_row >= parents) return corrupt("CPU grouped path-list publication has an invalid parent");
      if (row.path) lists[row.parent_row].push_back(*row.path);
    }
    // Equal lists found through an ordered index (a scan of the groups for
    // every parent would be quadratic), the groups in first-appearance order.
    const auto less = [](const std::vector<ResidentVariablePath>& a, const std::vector<ResidentVariablePath>& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return std::tie(x.nodes, x.relationships, x.segment_lineage) <
               std::tie(y.nodes, y.relationships, y.segment_lineage);
      });
    };
    std::map<std::vector<ResidentVariablePath>, std::size_t, decltype(less)> index(less);
    vpr::ParentPathListGroups groups;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (i % 4096 == 0) QV_CHECK(poll(cancel));
      const auto [found, fresh] = index.try_emplace(lists[i], groups.groups.size());
      if (fresh) {
        groups.groups.push_back({std::move(lists[i]), 1});
      } else if (__builtin_add_overflow(groups.groups[found->second].parent_count, 1,
                                        &groups.groups[found->second].parent_count)) {
        return budget("CPU grouped path-list parent count overflowed");
      }
    }
    entries.push_back({p->obligation, n, groups.groups.size()});
    return groups;
  }
  if (const auto* p = std::get_if<vp::GroupedNodePathsByLength>(&request.final_projection)) {
    std::map<std::uint32_t, std::vector<ResidentVariablePath>> by_length;
    for (const auto& row : rows) {
      QV_CHECK(poll(cancel));
      if (!row.path) return corrupt("CPU grouped path-length aggregation received a null path");
      const std::uint64_t length = row.path->relationships.size();
      if (length >= kU32) return budget("CPU grouped path length exceeds u32");
      if (length == 0) return corrupt("CPU grouped path-length aggregation received an empty trail");
      by_length[static_cast<std::uint32_t>(length)].push_back(*row.path);
    }
    vpr::NodeLengthGroups groups;
    for (auto& [length, paths] : by_length) groups.groups.push_back({length, std::move(paths)});
    entries.push_back({p->aggregate_obligation, n, groups.groups.size()});
    entries.push_back({p->sort_obligation, groups.groups.size(), groups.groups.size()});
    return groups;
  }
  if (const auto* p = std::get_if<vp::GroupedEndNodeAveragePathLength>(&request.final_projection)) {
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> sums;  // end node: (length sum, count)
    for (const auto& row : rows) {
      QV_CHECK(poll(cancel));
      if (!row.path) return corrupt("CPU grouped terminal-node average received a null path");
      if (row.path->nodes.empty()) return corrupt("CPU grouped terminal-node average received an empty node trail");
      auto& [sum, count] = sums[row.path->nodes.back()];
      if (__builtin_add_overflow(sum, row.path->relationships.size(), &sum)) {
        return budget("CPU grouped terminal-node path length sum overflowed");
      }
      if (__builtin_add_overflow(count, 1, &count)) return budget("CPU grouped terminal-node path count overflowed");
    }
    vpr::EndNodeAverages groups;
    for (const auto& [node, total] : sums) {
      groups.groups.push_back({node, static_cast<double>(total.first) / static_cast<double>(total.second)});
    }
    entries.push_back({p->aggregate_obligation, n, groups.groups.size()});
    return groups;
  }
  if (const auto* p = std::get_if<vp::GroupedMinimumPathLengthEndpointLists>(&request.final_projection)) {
    ResidentVariablePathEndpointPairs pairs;
    std::uint64_t filtered = 0;
    for (const auto& row : rows) {
      QV_CHECK(poll(cancel));
      if (!row.path) return corrupt("CPU minimum path-length endpoint list received a null path");
      if (row.path->nodes.empty()) return corrupt("CPU minimum path-length endpoint list received an empty node trail");
      const std::uint32_t s = row.path->nodes.front(), t = row.path->nodes.back();
      if (s == t) continue;
      if (__builtin_add_overflow(filtered, 1, &filtered))
        return budget("CPU minimum path-length filter count overflowed");
      const std::uint64_t length = row.path->relationships.size();
      if (length >= kU32) return budget("CPU minimum endpoint-pair path length exceeds u32");
      pairs.add(s, t, static_cast<std::uint32_t>(length));
    }
    vpr::MinimumLengthEndpointGroups groups = pairs.groups();
    entries.push_back({p->filter_obligation, n, filtered});
    entries.push_back({p->pair_aggregate_obligation, filtered, pairs.pairs().size()});
    entries.push_back({p->list_aggregate_obligation, pairs.pairs().size(), groups.groups.size()});
    return groups;
  }
  if (const auto* p = std::get_if<vp::GroupedIntermediateCount>(&request.final_projection)) {
    std::map<std::uint32_t, std::uint64_t> counts;  // intermediate node: paths through it
    for (const auto& row : rows) {
      QV_CHECK(poll(cancel));
      if (!row.path) return corrupt("CPU grouped intermediate count received a null path");
      const auto& lineage = row.path->segment_lineage;
      if (p->group_segment >= lineage.size()) return corrupt("CPU final projection omitted a segment boundary");
      const std::uint32_t boundary = lineage[p->group_segment];
      if (boundary >= row.path->nodes.size()) return corrupt("CPU final projection boundary exceeds its node trail");
      auto& count = counts[row.path->nodes[boundary]];
      if (__builtin_add_overflow(count, 1, &count)) return budget("CPU grouped intermediate path count overflowed");
    }
    std::uint64_t kept = 0, result = 0;
    for (const auto& [node, count] : counts) {
      if (count < p->minimum_group_size) continue;
      if (__builtin_add_overflow(kept, 1, &kept)) return budget("CPU grouped intermediate filter count overflowed");
      const auto value = QV_TRY(resident.property_value(node, p->excluded_property));
      // The query's `<>`: a value of another kind differs from the string
      // too; a missing (null) value is not counted.
      bool differs = false;
      if (value && value->kind() == types::ValueKind::String) {
        const auto text = value->as_string();
        differs = text.size() != p->excluded_value.size() ||
                  std::memcmp(text.data(), p->excluded_value.data(), p->excluded_value.size()) != 0;
      } else if (value) {
        differs = value->kind() != types::ValueKind::Null;
      }
      if (differs && __builtin_add_overflow(result, 1, &result)) {
        return budget("CPU grouped intermediate result count overflowed");
      }
    }
    if (result > static_cast<std::uint64_t>(INT64_MAX)) {
      return budget("CPU grouped intermediate count exceeds the Cypher integer domain");
    }
    entries.push_back({p->group_obligation, n, counts.size()});
    entries.push_back({p->group_filter_obligation, counts.size(), kept});
    entries.push_back({p->property_filter_obligation, kept, result});
    entries.push_back({p->final_aggregate_obligation, result, 1});
    return vpr::OptionalInteger{static_cast<std::int64_t>(result)};
  }
  if (const auto* p = std::get_if<vp::OrderedParentPathLists>(&request.final_projection)) {
    std::vector<std::vector<std::uint32_t>> lists(parents);
    std::vector<std::optional<std::uint32_t>> identity(parents);
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto& row = rows[i];
      if (row.parent_row >= parents) return corrupt("CPU ordered path list received a foreign parent");
      auto& id = identity[row.parent_row];
      if (id && *id != row.start) return corrupt("CPU ordered path-list parent changed identity");
      id = row.start;
      if (!row.path) continue;
      if (i >= kU32) return budget("CPU ordered path-list publication index exceeds u32");
      lists[row.parent_row].push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<std::optional<std::int64_t>> keys(parents);
    for (std::uint64_t k = 0; k < parents; ++k) {
      if (!identity[k]) return corrupt("CPU ordered path list omitted a parent identity");
      if (!p->property) continue;
      const auto value = QV_TRY(resident.property_value(*identity[k], *p->property));
      if (!value || value->kind() == types::ValueKind::Null) continue;
      if (value->kind() != types::ValueKind::Integer) {
        return types::fail(ErrorCode::GpuAdmissionFailure,
                           "ordered parent path lists currently require an INTEGER property");
      }
      keys[k] = value->as_integer();
    }
    if (parents > kU32) return budget("CPU ordered parent index exceeds u32");
    std::vector<std::uint32_t> order(parents);
    for (std::uint64_t k = 0; k < parents; ++k) order[k] = static_cast<std::uint32_t>(k);
    sort_by_optional_key(order, keys, p->ascending);
    vpr::OrderedParentPathLists out;
    out.lists.reserve(parents);
    for (const std::uint32_t k : order) out.lists.push_back({k, std::move(lists[k])});
    entries.push_back({p->aggregate_obligation, n, parents});
    entries.push_back({p->sort_obligation, parents, parents});
    return out;
  }
  if (const auto* p = std::get_if<vp::OrderedOneHopRelationships>(&request.final_projection)) {
    std::vector<std::optional<std::int64_t>> keys;
    keys.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto& row = rows[i];
      if (!row.path) return corrupt("CPU ordered one-hop relationship received a null path");
      if (row.path->relationships.size() != 1)
        return corrupt("CPU ordered one-hop relationship received a malformed trail");
      const types::ScalarValue value =
          QV_TRY(resident.mutation_property_value(kRelationshipSide, row.path->relationships[0], p->property));
      if (i >= kU32) return budget("CPU ordered one-hop publication exceeds u32");
      if (value.kind() == types::ValueKind::Null) {
        keys.emplace_back();
      } else if (value.kind() == types::ValueKind::Integer) {
        keys.emplace_back(value.as_integer());
      } else {
        return types::fail(ErrorCode::GpuAdmissionFailure,
                           "CPU ordered one-hop relationships require an INTEGER property");
      }
    }
    vpr::OrderedRows out;
    out.publications.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) out.publications[i] = static_cast<std::uint32_t>(i);
    sort_by_optional_key(out.publications, keys, p->ascending);
    entries.push_back({p->sort_obligation, n, n});
    return out;
  }
  if (const auto* p = std::get_if<vp::CountBoundUndirectedPaths>(&request.final_projection)) {
    std::uint64_t count = 0;
    for (const auto& row : rows) {
      if (!row.path) return corrupt("CPU bound-relationship count received a null path");
      const std::size_t k = p->segment;
      const auto& lineage = row.path->segment_lineage;
      if (k >= lineage.size()) return corrupt("CPU bound-relationship count omitted its segment boundary");
      const std::uint32_t b = k == 0 ? 0 : lineage[k - 1], e = lineage[k];
      if (e != b + 1) return corrupt("CPU bound-relationship count segment is not exactly one hop");
      const std::uint64_t add = row.path->nodes[b] == row.path->nodes[e] ? 1 : 2;
      if (__builtin_add_overflow(count, add, &count)) return budget("CPU bound-relationship path count exceeds u64");
    }
    entries.push_back({p->obligation, n, 1});
    return vpr::Count{count};
  }
  if (const auto* p = std::get_if<vp::SelectedPublications>(&request.final_projection)) {
    using Pred = ResidentVariablePathPublicationPredicate;
    vpr::SelectedRows selected;
    for (std::uint64_t i = 0; i < n && i < kU32; ++i) {
      if (i % 4096 == 0) QV_CHECK(poll(cancel));
      const auto& row = rows[i];
      bool keep = true;
      if (p->predicate == Pred::StartEqualsEnd) {
        keep = row.path && (row.path->nodes.empty() || row.path->nodes.front() == row.path->nodes.back());
      } else if (p->predicate == Pred::UnmatchedAndStartNotBoundTerminal) {
        keep = !row.path && row.terminal && *row.terminal != row.start;
      }
      if (keep) selected.publications.push_back(static_cast<std::uint32_t>(i));
    }
    entries.push_back({p->obligation, n, selected.publications.size()});
    return selected;
  }
  if (const auto* p = std::get_if<vp::MixedTypeOrder>(&request.final_projection)) {
    if (n > 1) return corrupt("mixed-type path ordering received more than one primary publication");
    auto values = QV_TRY(resident_variable_path_mixed_type_values(n, p->descending, p->limit));
    entries.push_back({p->unwind_obligation, n, 10 * n});
    entries.push_back({p->sort_obligation, 10 * n, values.size()});
    return vpr::MixedTypeValues{std::move(values)};
  }
  if (const auto* p = std::get_if<vp::IndependentPathRelationshipPropertySum>(&request.final_projection)) {
    return independent_path_sum(resident, request, *p, rows, entries, cancel);
  }
  if (const auto* p = std::get_if<vp::IndependentOneHopPathEquality>(&request.final_projection)) {
    return independent_path_equality(resident, request, *p, rows, entries, cancel);
  }
  if (const auto* p = std::get_if<vp::CorrelatedOutgoingPathDisjunction>(&request.final_projection)) {
    return correlated_path_disjunction(resident, request, *p, parents, rows, entries, cancel);
  }
  if (const auto* p = std::get_if<vp::SkipOrderedNodePropertyJoin>(&request.final_projection)) {
    return skip_ordered_join(resident, request, *p, rows, entries, cancel);
  }
  if (const auto* p = std::get_if<vp::UndirectedCycleChordNodeFilter>(&request.final_projection)) {
    return cycle_chord(resident, request, *p, rows, entries, cancel);
  }
  if (const auto* p = std::get_if<vp::PathNodeOutgoingLabelCounts>(&request.final_projection)) {
    std::uint64_t traversal = 0;
    auto counts = QV_TRY(cpu_path_node_label_counts(resident, request, *p, rows, traversal, cancel));
    entries.push_back({p->traversal_obligation, 2 * n, traversal});
    entries.push_back({p->aggregate_obligation, traversal, n});
    return counts;
  }
  return types::fail(ErrorCode::GpuAdmissionFailure,
                     "CPU variable-path final projection is not served by this backend");
}

}  // namespace

Result<std::pair<std::span<const std::uint32_t>, std::span<const std::uint32_t>>> cpu_variable_path_adjacency_row(
    const ResidentReference& resident, std::uint32_t slot, bool incoming) {
  using Row = std::pair<std::span<const std::uint32_t>, std::span<const std::uint32_t>>;
  const auto& overlay = incoming ? resident.in_adjacency_overlay : resident.out_adjacency_overlay;
  if (const auto* entry = overlay.get(overlay_row_key(slot))) {
    const auto& row = **entry;
    if (row.neighbors.size() != row.edges.size()) {
      return corrupt("CPU variable-path adjacency row has inconsistent columns");
    }
    return Row{row.neighbors, row.edges};
  }
  const graph::CsrView csr = (incoming ? resident.base().incoming : resident.base().outgoing).view();
  // Nodes added after the base image was captured have no base row; without
  // an overlay row they have no relationships.
  if (std::uint64_t{slot} + 1 >= csr.offsets.size()) {
    if (slot < resident.node_count) return Row{};
    return corrupt("CPU variable-path source is outside the resident adjacency image");
  }
  const std::uint32_t b = csr.offsets[slot], e = csr.offsets[slot + 1];
  if (e < b || e > csr.neighbors.size() || e > csr.edges.size()) {
    return corrupt("CPU variable-path source is outside the resident adjacency image");
  }
  return Row{csr.neighbors.subspan(b, e - b), csr.edges.subspan(b, e - b)};
}

Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> cpu_variable_path_adjacency(
    const ResidentReference& resident, std::uint32_t slot, bool incoming) {
  const auto [neighbours, edges] = QV_TRY(cpu_variable_path_adjacency_row(resident, slot, incoming));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  out.reserve(neighbours.size());
  for (std::size_t i = 0; i < neighbours.size(); ++i) out.emplace_back(neighbours[i], edges[i]);
  return out;
}

Result<bool> cpu_variable_path_node_predicates_match(
    const ResidentReference& resident, std::uint32_t slot,
    const std::vector<ResidentVariablePathStringSetPredicate>& predicates) {
  for (const auto& p : predicates) {
    const auto value = QV_TRY(resident.property_value(slot, p.property));
    if (!value || value->kind() != types::ValueKind::String) return false;
    const types::SharedText& text = value->as_string();
    const auto less = [](const types::SharedText& a, const types::SharedText& b) {
      const std::size_t n = std::min(a.size(), b.size());
      const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
      return c != 0 ? c < 0 : a.size() < b.size();
    };
    if (!std::binary_search(p.values.begin(), p.values.end(), text, less)) return false;
  }
  return true;
}

namespace {

// What the walk grows: gigabytes when a deadline stops a dense expansion.
struct PathScratch {
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen, emitted_pairs;
  PathBuffer current, next, emitted, kept;
};

Result<CpuVariablePathExecution> walk_variable_paths(const ResidentReference& resident,
                                                     const ResidentVariablePathRequest& request,
                                                     const types::CancellationToken& cancel, PathScratch& scratch) {
  QV_CHECK(request.validate());
  QV_CHECK(poll(cancel));
  if (!(resident.bookmark.term == request.expected_bookmark.term &&
        resident.bookmark.index == request.expected_bookmark.index) ||
      resident.graph_revision != request.expected_graph_revision ||
      resident.layout_version != request.expected_layout_version ||
      resident.node_count != request.expected_node_slots || resident.edge_count != request.expected_edge_slots) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "CPU variable-path request targets a stale resident generation");
  }
  const std::uint8_t layers = request.layers;
  const std::uint64_t node_slots = resident.node_count;
  const std::uint64_t capacity = request.maximum_frontier_paths;
  CpuVariablePathExecution out;
  out.receipts.reserve(request.obligations().size());
  auto receipt = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t n) {
    out.receipts.push_back({request.execution, o, in, n, ResidentDeviceCompletion::CpuReference});
  };

  // Independent scans only multiply.
  std::uint64_t multiplicity = 1;
  for (const auto& scan : request.multiplicity_scans) {
    std::uint64_t count = 0;
    for (std::uint64_t v = 0; v < node_slots; ++v) {
      if (v % 4096 == 0) QV_CHECK(poll(cancel));
      const auto slot = static_cast<std::uint32_t>(v);
      if (!resident.node_is_visible(slot, scan.labels, layers)) continue;
      if (!QV_TRY(cpu_variable_path_node_predicates_match(resident, slot, scan.predicates))) continue;
      if (count == UINT64_MAX) return budget("CPU variable-path independent scan count overflow");
      ++count;
    }
    receipt(scan.obligation, node_slots, count);
    if (__builtin_mul_overflow(multiplicity, count, &multiplicity)) {
      return budget("CPU variable-path independent scan product overflow");
    }
  }
  std::vector<std::uint32_t> terminals;
  if (request.bound_terminal_scan) {
    const auto& scan = *request.bound_terminal_scan;
    terminals = QV_TRY(scan_nodes(resident, node_slots, scan.labels, scan.predicates, layers, cancel, false));
    receipt(scan.obligation, node_slots, terminals.size());
  }
  std::vector<std::uint32_t> starts;
  if (const auto* rows = std::get_if<ResidentVariablePathRows>(&request.input)) {
    for (std::uint32_t slot : rows->rows) {
      if (!resident.node_is_visible(slot, {}, layers)) {
        return types::fail(ErrorCode::GpuAdmissionFailure,
                           "CPU variable-path explicit input contains an invisible node");
      }
    }
    starts = rows->rows;
  } else {
    const auto& scan = std::get<ResidentVariablePathVisibleNodeScan>(request.input);
    starts = QV_TRY(scan_nodes(resident, scan.node_slots, scan.labels, scan.predicates, layers, cancel, true));
    receipt(scan.obligation, scan.node_slots, starts.size());
  }
  const bool bound = request.bound_terminal_scan.has_value();
  const std::uint64_t terminal_factor = bound ? terminals.size() : 1;
  std::uint64_t parents = 0;
  if (__builtin_mul_overflow(multiplicity, starts.size(), &parents) ||
      __builtin_mul_overflow(parents, terminal_factor, &parents)) {
    return budget("CPU variable-path Cartesian parent product overflow");
  }
  if (parents > capacity) return budget("CPU variable-path Cartesian parent product exceeded its frontier capacity");
  if (request.cartesian_obligation) receipt(*request.cartesian_obligation, parents, parents);

  struct Parent {
    std::uint32_t start;
    std::optional<std::uint32_t> terminal;
  };
  std::vector<Parent> table;
  table.reserve(parents);
  for (std::uint64_t m = 0; m < multiplicity && parents > 0; ++m) {
    for (std::uint32_t s : starts) {
      if (bound) {
        for (std::uint32_t t : terminals) table.push_back({s, t});
      } else {
        table.push_back({s, std::nullopt});
      }
    }
  }

  // Distinct-endpoint bookkeeping lives for the whole execution.
  const bool distinct = request.distinct_endpoints;
  auto& seen = scratch.seen;
  auto& emitted_pairs = scratch.emitted_pairs;
  PathBuffer &current = scratch.current, &next = scratch.next, &emitted = scratch.emitted, &kept = scratch.kept;
  for (std::uint64_t i = 0; i < table.size(); ++i) {
    if (i >= kU32) return budget("CPU variable-path parent row exceeds u32");
    current.push_start(static_cast<std::uint32_t>(i), table[i].start);
    if (distinct) seen.insert({static_cast<std::uint32_t>(i), table[i].start});
  }

  const auto bits = QV_TRY(resident.node_visibility({}, layers, cancel));
  const NodeVisibility visible{resident, layers, bits.get()};
  const EdgeVisibilityReader edges = QV_TRY(resident.edge_visibility(layers, cancel));
  const Expansion expand{resident, layers, capacity, cancel, visible, edges};
  const std::uint32_t edge_slots = static_cast<std::uint32_t>(resident.edge_count);

  // A counted request checks and counts each path it would publish. The
  // last segment's last hop makes the most paths and feeds nothing else, so
  // its extensions are checked and counted as they are made, never laid
  // out: each prefix checked before its first counted extension.
  const auto* counted = std::get_if<vp::CountPublications>(&request.final_projection);
  std::vector<SegmentReader> readers;
  if (counted) {
    readers.reserve(request.segments.size());
    for (const auto& segment : request.segments) {
      readers.push_back(QV_TRY(segment_reader(resident, segment, layers, cancel)));
    }
  }
  std::vector<std::uint8_t> counted_parents(counted ? table.size() : 0, 0);
  vpr::PublicationCount count;
  const CountCheck check{resident, request, readers, visible, edges};
  auto counted_row = [&](std::uint32_t parent) {
    if (!counted_parents[parent]) {
      counted_parents[parent] = 1;
      ++count.matched_parents;
    }
    ++count.paths;
  };
  // The path counted before, whose relationships a path of the same start
  // and segments shares are checked already.
  std::optional<PathBuffer::View> before;
  auto count_path = [&](PathBuffer::View c, bool closing) -> Result<void> {
    if (c.parent() >= table.size()) return corrupt("CPU variable-path candidate has an invalid parent row");
    const Parent& p = table[c.parent()];
    if (p.terminal && c.last() != *p.terminal) return {};
    std::size_t shared = 0;
    if (before && std::ranges::equal(before->lineage(), c.lineage()) && before->first() == c.first()) {
      const auto earlier = before->relationships(), relationships = c.relationships();
      while (shared < earlier.size() && shared < relationships.size() && earlier[shared] == relationships[shared])
        ++shared;
    }
    QV_CHECK(check.path(c, shared, closing));
    before = c;
    counted_row(c.parent());
    return {};
  };
  const std::uint32_t* checked_prefix = nullptr;
  std::uint64_t last_emitted = 0;

  for (const auto& segment : request.segments) {
    QV_CHECK(poll(cancel));
    const SegmentReader reader = QV_TRY(segment_reader(resident, segment, layers, cancel));
    const std::uint32_t max = segment.maximum_hops ? std::min(*segment.maximum_hops, edge_slots) : edge_slots;
    const std::uint32_t min = segment.minimum_hops;
    const std::uint64_t input = current.size();
    emitted.clear();
    // A counted request's paths that end the last segment feed nothing
    // else: each is checked and counted where it ends, never laid out.
    const bool count_here = counted && !distinct && &segment == &request.segments.back();
    std::uint64_t emitted_count = 0;
    auto offer = [&](PathBuffer::View c, bool hop) -> Result<void> {
      if (!QV_TRY(target_matches(resident, c, reader, layers, visible))) return {};
      if (distinct && !emitted_pairs.insert({c.parent(), c.last()}).second) return {};
      if (hop && emitted_count >= capacity) {
        return budget("CPU variable-path segment output exceeded its admitted frontier capacity");
      }
      ++emitted_count;
      if (count_here) return count_path(c, true);
      emitted.push_emission(c);
      return {};
    };
    if (min <= max) {
      if (min == 0) {
        for (std::size_t i = 0; i < current.size(); ++i) {
          if (i % 4096 == 0) QV_CHECK(poll(cancel));
          QV_CHECK(offer(current.at(i), false));
        }
      }
      for (std::uint32_t h = 1; h <= max && !current.empty(); ++h) {
        if (counted && !distinct && h == max && &segment == &request.segments.back()) {
          std::uint64_t made = 0, emissions = 0;
          QV_CHECK(expand.frontier_taken(
              current, reader, made, [&](PathBuffer::View c, std::uint32_t v, std::uint32_t e) -> Result<void> {
                if (!QV_TRY(target_matches(resident, v, c.first(), reader, layers, visible))) return {};
                ++emissions;
                // c extended to v over e, closing the segment.
                if (c.parent() >= table.size()) return corrupt("CPU variable-path candidate has an invalid parent row");
                const Parent& p = table[c.parent()];
                if (p.terminal && v != *p.terminal) return {};
                if (c.w != checked_prefix) {
                  QV_CHECK(check.prefix(c.nodes(), c.relationships(), c.lineage(), c.length() + std::uint64_t{1}, 0));
                  checked_prefix = c.w;
                }
                QV_CHECK(check.last_hop(v, e));
                counted_row(c.parent());
                return {};
              }));
          if (emissions > 0 && emitted_count + emissions > capacity) {
            return budget("CPU variable-path segment output exceeded its admitted frontier capacity");
          }
          emitted_count += emissions;
          current.clear();
          break;
        }
        QV_CHECK(expand.frontier(current, reader, next));
        if (distinct) {
          kept.clear();
          for (std::size_t i = 0; i < next.size(); ++i) {
            if (i % 4096 == 0) QV_CHECK(poll(cancel));
            const auto c = next.at(i);
            if (seen.insert({c.parent(), c.last()}).second) kept.push_copy(c);
          }
          next.swap(kept);
        }
        if (h >= min) {
          for (std::size_t i = 0; i < next.size(); ++i) {
            if (i % 4096 == 0) QV_CHECK(poll(cancel));
            QV_CHECK(offer(next.at(i), true));
          }
        }
        current.swap(next);
        if (h == UINT32_MAX) break;
      }
    }
    receipt(segment.obligation, input, emitted_count);
    last_emitted = emitted_count;
    current.swap(emitted);
  }

  // Counted: the rows publication would make, each path checked, none made.
  if (counted) {
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (i % 4096 == 0) QV_CHECK(poll(cancel));
      QV_CHECK(count_path(current.at(i), false));
    }
    if (request.optional) count.null_rows = table.size() - count.matched_parents;
    const std::uint64_t rows = count.paths + count.null_rows;
    if (rows > request.maximum_output_rows) {
      return budget("CPU variable-path publication exceeded its output row capacity");
    }
    receipt(request.final_obligation, last_emitted, rows);
    receipt(counted->obligation, rows, 1);
    out.final_relation = count;
    out.parent_count = parents;
    QV_CHECK(request.validate_execution_receipts(out.receipts, ResidentDeviceCompletion::CpuReference, rows));
    QV_CHECK(poll(cancel));
    return out;
  }

  // Publication: the path rows that reach their bound terminal, then one
  // null row per unmatched parent of an OPTIONAL request.
  std::vector<std::uint8_t> matched(table.size(), 0);
  std::uint64_t path_rows = 0;
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (i % 4096 == 0) QV_CHECK(poll(cancel));
    const auto c = current.at(i);
    if (c.parent() >= table.size()) return corrupt("CPU variable-path candidate has an invalid parent row");
    const Parent& p = table[c.parent()];
    if (p.terminal && c.last() != *p.terminal) continue;
    matched[c.parent()] = 1;
    ++path_rows;
  }
  std::uint64_t null_rows = 0;
  if (request.optional) {
    for (std::uint8_t m : matched) null_rows += m == 0 ? 1 : 0;
  }
  std::uint64_t row_count = path_rows + null_rows;
  if (request.output_limit) row_count = std::min(row_count, *request.output_limit);
  if (row_count > request.maximum_output_rows) {
    return budget("CPU variable-path publication exceeded its output row capacity");
  }
  out.rows.reserve(row_count);
  for (std::size_t i = 0; i < current.size() && out.rows.size() < row_count; ++i) {
    if (i % 4096 == 0) QV_CHECK(poll(cancel));
    const auto c = current.at(i);
    const Parent& p = table[c.parent()];
    if (p.terminal && c.last() != *p.terminal) continue;
    ResidentVariablePath path;
    const auto nodes = c.nodes(), rels = c.relationships(), lineage = c.lineage();
    path.nodes.assign(nodes.begin(), nodes.end());
    path.relationships.assign(rels.begin(), rels.end());
    path.segment_lineage.assign(lineage.begin(), lineage.end());
    out.rows.push_back({std::move(path), c.parent(), p.start, p.terminal});
  }
  if (request.optional) {
    for (std::uint64_t i = 0; i < table.size() && out.rows.size() < row_count; ++i) {
      if (matched[i]) continue;
      if (i >= kU32) return corrupt("CPU variable-path null-extension parent exceeds u32");
      out.rows.push_back({std::nullopt, static_cast<std::uint32_t>(i), table[i].start, table[i].terminal});
    }
  }
  receipt(request.final_obligation, current.size(), out.rows.size());

  std::vector<RelationEntry> entries;
  out.final_relation = QV_TRY(final_relation(resident, request, parents, out.rows, entries, cancel));
  for (const auto& e : entries) receipt(e.obligation, e.input, e.output);
  out.parent_count = parents;
  QV_CHECK(request.validate_execution_receipts(out.receipts, ResidentDeviceCompletion::CpuReference, out.rows.size()));
  QV_CHECK(poll(cancel));
  return out;
}

}  // namespace

// A stop hands the scratch to the releasing thread: freeing it here would
// keep the caller from its error for as long as the walk took to grow it.
Result<CpuVariablePathExecution> execute_cpu_variable_path_resident(const ResidentReference& resident,
                                                                    const ResidentVariablePathRequest& request,
                                                                    const types::CancellationToken& cancel) {
  PathScratch scratch;
  return release_on_stop([&] { return walk_variable_paths(resident, request, cancel, scratch); }, scratch);
}

Result<ResidentVariablePathResult> run_cpu_variable_path(const ResidentReference& resident,
                                                         const DeviceMemoryGovernor& governor,
                                                         const ResidentVariablePathRequest& request,
                                                         const types::CancellationToken& cancel) {
  const std::uint64_t bytes = QV_TRY(request.scratch_bytes());
  const ScratchReservation reservation = QV_TRY(governor.reserve_scratch(bytes));
  auto ran = QV_TRY(execute_cpu_variable_path_resident(resident, request, cancel));
  return ResidentVariablePathResult::completed(request, ran.parent_count, std::move(ran.rows),
                                               std::move(ran.final_relation), ResidentDeviceCompletion::CpuReference,
                                               std::move(ran.receipts));
}

Result<ResidentVariablePathResult> CpuBackend::execute_variable_path(const ResidentVariablePathRequest& request,
                                                                     const types::CancellationToken& cancel) const {
  QV_CHECK(request.validate());
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  const std::shared_ptr<const ResidentReference> found = resident(request.project);
  if (!found) return types::fail(project_not_resident(request.project));
  return run_cpu_variable_path(*found, governor(), request, cancel);
}

}  // namespace qv::execution
