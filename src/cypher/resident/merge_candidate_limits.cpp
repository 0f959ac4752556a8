#include "cypher/resident/merge_candidate_limits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "graph/columns/property_columns.h"
#include "graph/index/one_key_probe.h"
#include "graph/persistent/paged_access.h"

namespace qv::cypher::resident {
namespace {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using Command = execution::ResidentRowBoundRelationshipCommand;
using Kind = Command::Kind;

constexpr std::uint64_t kRowSpace = std::uint64_t{1} << 32;

// A clause's labels and literal keys as the store names them; `none` when
// one of them is unknown to the catalog, so that nothing can match.
struct Wanted {
  bool none = false;
  std::vector<types::LabelId> labels;
  std::vector<std::pair<types::PropertyId, const ScalarValue*>> keys;
};

Wanted wanted_of(const execution::ResidentMergeRequest& q, const Command& k, bool with_labels) {
  Wanted w;
  // A label an item of the statement sets may be on nodes that did not
  // carry it: it narrows nothing.
  const auto set_by_item = [&](std::uint16_t s) {
    return std::any_of(q.label_sets.begin(), q.label_sets.end(), [&](const auto& set) {
      return std::find(set.labels.begin(), set.labels.end(), s) != set.labels.end();
    });
  };
  for (std::uint16_t s : with_labels ? k.labels : std::vector<std::uint16_t>{}) {
    if (set_by_item(s)) continue;
    if (s >= q.label_ids.size() || !q.label_ids[s]) w.none = true;
    else w.labels.push_back(*q.label_ids[s]);
  }
  for (const auto& key : k.keys) {
    // A value the rows give, or a null literal, narrows nothing.
    if (key.value.kind != execution::ResidentRowCreateValueInput::Kind::Literal || key.value.literal.is_null())
      continue;
    if (key.property >= q.property_ids.size() || !q.property_ids[key.property]) w.none = true;
    else w.keys.emplace_back(*q.property_ids[key.property], &key.value.literal);
  }
  return w;
}

// Whether a stored value may equal a literal key as the clauses compare
// them: numbers by value across integers and floats. A count only needs to
// hold every match, so the test may take more.
bool key_holds(const ScalarValue& stored, const ScalarValue& key) {
  const auto number = [](const ScalarValue& v) -> std::optional<double> {
    if (v.kind() == types::ValueKind::Integer) return static_cast<double>(v.as_integer());
    if (v.kind() == types::ValueKind::Float) return v.as_float();
    return std::nullopt;
  };
  if (stored.kind() == types::ValueKind::Float || key.kind() == types::ValueKind::Float) {
    const auto a = number(stored), b = number(key);
    return a && b && *a == *b;
  }
  return stored == key;
}

bool keys_hold(const graph::PropertyColumns& columns, std::uint32_t row, const Wanted& w) {
  for (const auto& [property, value] : w.keys) {
    const std::optional<ScalarValue> stored = columns.get(row, property);
    if (!stored || !key_holds(*stored, *value)) return false;
  }
  return true;
}

// Whether the node column of `p` holds integers alone, or nothing: an index
// then lists every node a number can equal under `p`.
bool integers_alone(const graph::GraphStore& graph, types::PropertyId p) {
  const graph::PropertyColumns& columns = graph.nodes().properties;
  const graph::TypedColumn* column = columns.column(p);
  return !columns.is_mixed(p) && (column == nullptr || column->kind() == graph::ColumnKind::Integer);
}

bool node_fits(const graph::GraphStore& graph, std::uint32_t row, const Wanted& w) {
  if (graph.node_is_deleted(row)) return false;
  const auto own = graph.node_labels(row);
  for (types::LabelId l : w.labels)
    if (std::find(own.begin(), own.end(), l) == own.end()) return false;
  return keys_hold(graph.nodes().properties, row, w);
}

// The live nodes with every label and literal key of `w`.
Result<std::uint64_t> node_count(const graph::GraphStore& graph, const graph::IndexCatalog* indexes, const Wanted& w) {
  if (w.none) return std::uint64_t{0};
  const std::uint64_t rows = std::min(graph.node_rows(), kRowSpace);
  if (w.keys.empty() && w.labels.empty()) return graph.live_counts().nodes;
  // The label counts hold every live node of every layer.
  if (w.keys.empty() && w.labels.size() == 1) return graph.label_node_count(w.labels[0], types::LayerMask::all());
  if (indexes != nullptr) {
    std::vector<std::uint32_t> candidates;
    for (types::LabelId label : w.labels) {
      for (const auto& [property, value] : w.keys) {
        // The index keys a stored float apart from the integer it equals;
        // a float key is counted by the scan below.
        if ((value->kind() == types::ValueKind::Integer && !integers_alone(graph, property)) ||
            value->kind() == types::ValueKind::Float)
          continue;
        candidates.clear();
        const auto answer = QV_TRY(graph::append_equality_rows(*indexes, label, property, *value, candidates));
        if (answer != graph::OneKeyProbe::Answered) continue;
        // The index's rows are tested as scanned rows are, so the count is
        // the scan's.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        std::uint64_t n = 0;
        for (std::uint32_t row : candidates)
          if (row < rows && node_fits(graph, row, w)) ++n;
        return n;
      }
    }
  }
  // An integer key over a column of integers alone: only the rows holding
  // it are tested as scanned rows are, found by a walk of the column (its
  // values and validity, page by page) instead of every row's labels and
  // properties.
  const graph::PropertyColumns& columns = graph.nodes().properties;
  for (const auto& [property, value] : w.keys) {
    if (value->kind() != types::ValueKind::Integer || columns.is_mixed(property)) continue;
    const graph::TypedColumn* column = columns.column(property);
    if (column == nullptr) return std::uint64_t{0};  // no node holds the key
    if (column->kind() != graph::ColumnKind::Integer) continue;
    const auto& integers = std::get<graph::IntegerColumn>(column->storage());
    const std::int64_t want = value->as_integer();
    std::uint64_t n = 0, row = 0;
    graph::for_each_page_run(integers.values,
                             [&](std::uint64_t, const std::int64_t* p, std::uint64_t count, std::uint64_t step) {
                               for (std::uint64_t i = 0; i < count && row < rows; ++i, ++row)
                                 if (p[i * step] == want && integers.validity.is_set(row) &&
                                     node_fits(graph, static_cast<std::uint32_t>(row), w))
                                   ++n;
                             });
    return n;
  }
  std::uint64_t n = 0;
  for (std::uint64_t row = 0; row < rows; ++row)
    if (node_fits(graph, static_cast<std::uint32_t>(row), w)) ++n;
  return n;
}

// The most live relationships of the clause's type and literal keys
// between one pair of nodes. Most pairs hold one relationship, and a pair
// can repeat only where its first node does: a first pass marks each
// pair's first node row in a bit table (one bit a node, so the table stays
// in cache) and notes the rows met twice. Only the pairs of those rows are
// then hashed into a second bit table, which keeps the pairs whose bit was
// set already; a last pass counts just those exactly. With `stop_at_repeats`
// the count stops after the first pass where first nodes repeat (none: the
// caller lists the pairs the rows can join instead).
Result<std::optional<std::uint64_t>> most_parallel(const graph::GraphStore& graph,
                                                   const execution::ResidentMergeRequest& q, const Command& k,
                                                   bool stop_at_repeats = false) {
  using Most = std::optional<std::uint64_t>;
  if (k.relationship_type >= q.relationship_type_ids.size() || !q.relationship_type_ids[k.relationship_type])
    return Most(0);
  const types::RelationshipTypeId type = *q.relationship_type_ids[k.relationship_type];
  const Wanted w = wanted_of(q, k, false);
  if (w.none) return Most(0);
  const std::uint64_t typed = graph.relationship_count(type, types::LayerMask::all());
  if (w.keys.empty() && typed <= 1) return Most(typed);
  const graph::EdgeTable& edges = graph.edges();
  const std::uint64_t rows = std::min(graph.edge_rows(), kRowSpace);
  const graph::PagedLookup<types::RelationshipTypeId> types_of(edges.types);
  const graph::PagedLookup<std::uint32_t> sources(edges.sources), targets(edges.targets);
  const bool undirected = k.walk == Command::Walk::Undirected;
  // Whether a relationship row passes, and its pair, first node in the
  // high half. (A flag and an out value, not an optional: this runs once
  // a relationship per pass.)
  const bool keyed = !w.keys.empty();
  const auto passes = [&](std::uint32_t row, std::uint64_t& pair) {
    const types::RelationshipTypeId* t = types_of.get(row);
    if (t == nullptr || *t != type || graph.edge_is_deleted(row) || (keyed && !keys_hold(edges.properties, row, w)))
      return false;
    const std::uint32_t* s = sources.get(row);
    const std::uint32_t* e = targets.get(row);
    if (s == nullptr || e == nullptr) return false;
    // Node rows name nodes one to one, as their identities do.
    std::uint64_t a = *s, b = *e;
    if (undirected && b < a) std::swap(a, b);
    pair = (a << 32) | b;
    return true;
  };
  const auto test_and_set = [](std::vector<std::uint64_t>& table, std::uint64_t bit) {
    std::uint64_t& word = table[bit >> 6];
    const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
    const bool was = (word & mask) != 0;
    word |= mask;
    return was;
  };
  const auto is_set = [](const std::vector<std::uint64_t>& table, std::uint64_t bit) {
    return (table[bit >> 6] & (std::uint64_t{1} << (bit & 63))) != 0;
  };
  const std::uint64_t node_bits = std::min(graph.node_rows(), kRowSpace) + 1;
  std::vector<std::uint64_t> once(node_bits / 64 + 1, 0), twice(node_bits / 64 + 1, 0);
  // A first node past the node rows (a damaged store) is taken as repeated.
  const auto first_of = [&](std::uint64_t pair) { return std::min(pair >> 32, node_bits - 1); };
  std::uint64_t passing = 0;
  bool repeats = false;
  const auto mark = [&](std::uint64_t a) {
    if (test_and_set(once, a) || a == node_bits - 1) {
      twice[a >> 6] |= std::uint64_t{1} << (a & 63);
      repeats = true;
    }
  };
  // Every relationship row live and of the type, and no key to test (one
  // relationship type, nothing deleted): every row passes, and a directed
  // clause's first pass reads the sources alone, page by page.
  bool first_pass_done = false;
  if (!keyed && !undirected && typed == rows && graph.live_counts().relationships == rows) {
    std::uint64_t read = 0;
    graph::for_each_page_run(edges.sources,
                             [&](std::uint64_t, const std::uint32_t* p, std::uint64_t count, std::uint64_t step) {
                               for (std::uint64_t i = 0; i < count && read < rows; ++i, ++read)
                                 mark(std::min<std::uint64_t>(p[i * step], node_bits - 1));
                             });
    first_pass_done = read == rows;
    if (first_pass_done) {
      passing = rows;
    } else {
      std::fill(once.begin(), once.end(), 0);
      std::fill(twice.begin(), twice.end(), 0);
      repeats = false;
    }
  }
  std::uint64_t pair = 0;
  for (std::uint64_t row = 0; row < rows && !first_pass_done; ++row) {
    if (!passes(static_cast<std::uint32_t>(row), pair)) continue;
    ++passing;
    mark(first_of(pair));
  }
  if (!repeats) return Most(std::min<std::uint64_t>(passing, 1));
  if (stop_at_repeats) return Most();
  // The pairs whose first node repeats, in row order. Where every row
  // passed, the sources are read page by page and a row's target only
  // where its source repeats: most rows cost one read and one bit test.
  const auto each_repeated = [&](auto&& f) {
    if (first_pass_done) {
      std::uint64_t row = 0;
      graph::for_each_page_run(edges.sources,
                               [&](std::uint64_t, const std::uint32_t* p, std::uint64_t count, std::uint64_t step) {
                                 for (std::uint64_t i = 0; i < count && row < rows; ++i, ++row) {
                                   const std::uint64_t a = p[i * step];
                                   if (!is_set(twice, std::min<std::uint64_t>(a, node_bits - 1))) continue;
                                   // A row without a target (a damaged store) joins no pair.
                                   if (const std::uint32_t* e = targets.get(static_cast<std::uint32_t>(row)))
                                     f((a << 32) | *e);
                                 }
                               });
      return;
    }
    for (std::uint64_t row = 0; row < rows; ++row)
      if (passes(static_cast<std::uint32_t>(row), pair) && is_set(twice, first_of(pair))) f(pair);
  };
  const auto bits =
      static_cast<unsigned>(std::clamp<std::uint64_t>(std::bit_width(std::max<std::uint64_t>(typed, 16)) + 4, 10, 31));
  const auto slot = [&](std::uint64_t pair) { return (pair * 0x9E3779B97F4A7C15ull) >> (64 - bits); };
  std::vector<std::uint64_t> seen(std::size_t{1} << (bits - 6), 0);
  std::vector<std::uint64_t> repeated;
  each_repeated([&](std::uint64_t p) {
    if (test_and_set(seen, slot(p))) repeated.push_back(p);
  });
  if (repeated.empty()) return Most(std::min<std::uint64_t>(passing, 1));
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  counts.reserve(repeated.size());
  std::fill(seen.begin(), seen.end(), 0);
  for (std::uint64_t r : repeated) {
    counts.emplace(r, 0);
    test_and_set(seen, slot(r));
  }
  std::uint64_t most = 1;
  each_repeated([&](std::uint64_t p) {
    if (!is_set(seen, slot(p))) return;
    if (auto it = counts.find(p); it != counts.end()) most = std::max(most, ++it->second);
  });
  return Most(most);
}

// The stored node rows clause `slot` (an earlier clause of the request) can
// bind on any input row, ascending, each once: the nodes an equality index
// posts under the rows' values of its first key with its first label, a
// superset of those carrying every label and key. Empty for a created node,
// which no stored relationship touches. None where the clause's nodes are
// not listed so (no index answers, a path's own node, no key or label, an
// item writing a key, which could move a later row's match, an item setting
// the label the index is looked up by, or more than
// `most` postings, as a key many nodes share gives): the caller then counts
// over every pair.
std::optional<std::vector<std::uint32_t>> bound_rows(const graph::GraphStore& graph, const graph::IndexCatalog* indexes,
                                                     const execution::ResidentMergeRequest& q, std::size_t clause,
                                                     std::uint16_t slot, std::uint64_t most) {
  using Listed = std::optional<std::vector<std::uint32_t>>;
  if (slot >= clause) return Listed();
  const Command& k = q.commands[slot];
  if (k.kind == Kind::CreateNode) return Listed(std::vector<std::uint32_t>{});
  const bool in_path = k.continues || (std::size_t{slot} + 1 < q.commands.size() && q.commands[slot + 1u].continues);
  if ((k.kind != Kind::NodeMatch && k.kind != Kind::MergeNode) || in_path || indexes == nullptr || k.labels.empty() ||
      k.keys.empty())
    return Listed();
  for (const auto& s : q.property_sets)
    for (const auto& key : k.keys)
      if (s.property == key.property) return Listed();
  const std::uint16_t label_slot = k.labels[0], key_slot = k.keys[0].property;
  // The index does not post a node under a label an item gave it.
  for (const auto& s : q.label_sets)
    if (std::find(s.labels.begin(), s.labels.end(), label_slot) != s.labels.end()) return Listed();
  // A label or key the catalog does not know: the clause binds no stored node.
  if (label_slot >= q.label_ids.size() || !q.label_ids[label_slot] || key_slot >= q.property_ids.size() ||
      !q.property_ids[key_slot])
    return Listed(std::vector<std::uint32_t>{});
  auto index = graph::OneKeyIndex::find(*indexes, *q.label_ids[label_slot], *q.property_ids[key_slot]);
  if (!index || index->state() != graph::OneKeyProbe::Answered) return Listed();
  // A key read from a node or computed on the row has no value here.
  if (!k.key_entities.empty() || !k.key_programs.empty()) return Listed();
  const auto& v = k.keys[0].value;
  std::vector<std::uint32_t> rows;
  const std::size_t inputs = v.kind == execution::ResidentRowCreateValueInput::Kind::Literal ? 1 : q.inputs.size();
  // A number is listed only where no stored float could equal it beside
  // the index's answer; a float row value there is the integer it equals.
  const bool numbers = integers_alone(graph, *q.property_ids[key_slot]);
  for (std::size_t i = 0; i < inputs; ++i) {
    auto value = v.kind == execution::ResidentRowCreateValueInput::Kind::Literal
                     ? Result<ScalarValue>(v.literal)
                     : execution::resident_row_create_input_value(q.inputs, i, v.input, q.input_keys);
    // A value the index cannot key binds nothing stored on the resident
    // route either, but the count does not rely on it.
    if (!value) return Listed();
    if (value->kind() == types::ValueKind::Integer || value->kind() == types::ValueKind::Float) {
      if (!numbers) return Listed();
      if (value->kind() == types::ValueKind::Float) {
        const double f = value->as_float();
        if (!std::isfinite(f) || f != std::trunc(f) || f < -0x1p53 || f > 0x1p53) continue;
        value = ScalarValue::integer(static_cast<std::int64_t>(f));
      }
    }
    if (!index->probe(*value, rows) || rows.size() > most) return Listed();
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return Listed(std::move(rows));
}

// The most live relationships of the clause's type and literal keys between
// one of `nodes` and any node, read from their adjacency: outgoing where
// `nodes` are the clauses's starts, incoming where they are its ends, both
// ways without a direction (a loop once).
std::uint64_t most_parallel_at(const graph::GraphStore& graph, const execution::ResidentMergeRequest& q,
                               const Command& k, std::span<const std::uint32_t> nodes, bool starts) {
  if (k.relationship_type >= q.relationship_type_ids.size() || !q.relationship_type_ids[k.relationship_type]) return 0;
  const types::RelationshipTypeId type = *q.relationship_type_ids[k.relationship_type];
  const Wanted w = wanted_of(q, k, false);
  if (w.none) return 0;
  const graph::EdgeTable& edges = graph.edges();
  const graph::Adjacency& adjacency = graph.adjacency();
  const std::uint64_t node_rows = std::min(graph.node_rows(), kRowSpace);
  const std::uint64_t edge_rows = std::min(graph.edge_rows(), kRowSpace);
  const bool undirected = k.walk == Command::Walk::Undirected;
  std::vector<graph::NeighborEdge> scratch;
  std::vector<std::uint32_t> others;
  std::uint64_t most = 0;
  // The nodes lie far apart: a later node's adjacency is asked for ahead in
  // stages, each reading only what the stage before asked for, so that the
  // waits for memory overlap this node's read: the offsets and the deltas'
  // directory first, then the deltas' offsets and the entries, then the
  // deltas' entries.
  constexpr std::size_t kAhead = 4;
  const std::shared_ptr<const graph::SealedDeltas> sealed =
      adjacency.deltas().empty() ? nullptr : adjacency.sealed_deltas();
  const auto ask = [&](std::uint32_t n, int stage) {
    if (n >= node_rows) return;
    for (const bool outgoing : {true, false}) {
      if (!undirected && outgoing != starts) continue;
      const graph::CsrView csr = (outgoing ? adjacency.outgoing() : adjacency.incoming()).view();
      const graph::SealedDeltas::Side* side = sealed ? (outgoing ? &sealed->outgoing : &sealed->incoming) : nullptr;
      const bool listed = side && n / 64 < side->present.size() && n / 64 < side->rank.size();
      if (stage == 0) {
        if (std::uint64_t{n} + 1 < csr.offsets.size()) __builtin_prefetch(&csr.offsets[n]);
        if (listed) {
          __builtin_prefetch(&side->present[n / 64]);
          __builtin_prefetch(&side->rank[n / 64]);
        }
        continue;
      }
      if (stage == 1) {
        std::uint32_t begin = 0, end = 0;
        if (csr.row_range(n, begin, end) && begin < end) {
          __builtin_prefetch(&csr.neighbors[begin]);
          __builtin_prefetch(&csr.edges[begin]);
        }
        if (listed) {
          const std::uint64_t bits = side->present[n / 64], bit = std::uint64_t{1} << (n % 64);
          const std::uint64_t place = side->rank[n / 64] + static_cast<std::uint64_t>(std::popcount(bits & (bit - 1)));
          if ((bits & bit) != 0 && place + 1 < side->offsets.size()) __builtin_prefetch(&side->offsets[place]);
        }
        continue;
      }
      if (side) {
        const auto [from, to] = side->range(n);
        if (from < to && to <= side->pairs.size()) __builtin_prefetch(&side->pairs[from]);
      }
    }
  };
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    if (j + 3 * kAhead < nodes.size()) ask(nodes[j + 3 * kAhead], 0);
    if (j + 2 * kAhead < nodes.size()) ask(nodes[j + 2 * kAhead], 1);
    if (j + kAhead < nodes.size()) ask(nodes[j + kAhead], 2);
    const std::uint32_t n = nodes[j];
    if (n >= node_rows || graph.node_is_deleted(n)) continue;
    others.clear();
    const auto read = [&](bool outgoing) {
      adjacency.for_each(outgoing, n, scratch, [&](std::uint32_t neighbor, std::uint32_t edge) {
        if (!outgoing && undirected && neighbor == n) return;
        if (edge >= edge_rows || graph.edge_is_deleted(edge) || edges.type_at(edge) != type) return;
        if (!w.keys.empty() && !keys_hold(edges.properties, edge, w)) return;
        others.push_back(neighbor);
      });
    };
    if (undirected || starts) read(true);
    if (undirected || !starts) read(false);
    std::sort(others.begin(), others.end());
    for (std::size_t a = 0, b = 0; a < others.size(); a = b) {
      for (b = a + 1; b < others.size() && others[b] == others[a]; ++b) {}
      most = std::max<std::uint64_t>(most, b - a);
    }
  }
  return most;
}

// Listing an end's nodes costs about an index probe and an adjacency read
// a row, each a cache miss or more (about 0.36 us a row), where the pass
// over every pair reads the relationship rows in order (about 2.2 ns a row,
// four times that with a key to test): the rows take the listing only
// where it reads less (bench/cypher/merge_candidate_limits_bench.cpp).
constexpr std::uint64_t kListedRowCost = 160;
// The later passes over pairs whose first nodes repeat (random ends), in the
// same units: about 40 ns a row between them at 150,000 to 600,000 rows.
constexpr std::uint64_t kRepeatedRowCost = 16;
constexpr std::uint64_t kRepeatedPassRows = std::uint64_t{1} << 16;

// A relationship clause's limit for `k`, the clause or one type of it:
// over the pairs its rows can join where one end's stored nodes are listed
// and that is cheaper, else over every pair.
Result<std::uint64_t> relationship_limit(const graph::GraphStore& graph, const graph::IndexCatalog* indexes,
                                         const execution::ResidentMergeRequest& q, std::size_t clause,
                                         const Command& k) {
  const bool keyed = !wanted_of(q, k, false).keys.empty();
  const std::uint64_t scan = graph.edge_rows() * (keyed ? 4 : 1);
  const std::uint64_t listed = scan / kListedRowCost;
  if (q.inputs.size() < listed) {
    if (auto starts = bound_rows(graph, indexes, q, clause, k.start, listed))
      return most_parallel_at(graph, q, k, *starts, true);
    if (auto ends = bound_rows(graph, indexes, q, clause, k.end, listed))
      return most_parallel_at(graph, q, k, *ends, false);
    return *QV_TRY(most_parallel(graph, q, k));
  }
  // Where first nodes repeat, the pass reads every row twice more, at random
  // places of tables larger than the cache: then a listing of fewer rows
  // is taken after all. Below kRepeatedPassRows rows its tables stay in
  // cache and the later passes cost no more than the listing.
  const std::uint64_t repeated_scan = graph.edge_rows() * kRepeatedRowCost;
  const std::uint64_t listed_after_repeats = repeated_scan / kListedRowCost;
  if (indexes == nullptr || graph.edge_rows() < kRepeatedPassRows || q.inputs.size() >= listed_after_repeats)
    return *QV_TRY(most_parallel(graph, q, k));
  if (auto once = QV_TRY(most_parallel(graph, q, k, true))) return *once;
  if (auto starts = bound_rows(graph, indexes, q, clause, k.start, listed_after_repeats))
    return most_parallel_at(graph, q, k, *starts, true);
  if (auto ends = bound_rows(graph, indexes, q, clause, k.end, listed_after_repeats))
    return most_parallel_at(graph, q, k, *ends, false);
  return *QV_TRY(most_parallel(graph, q, k));
}

bool covers(const std::vector<std::uint16_t>& large, const std::vector<std::uint16_t>& small) {
  return std::all_of(small.begin(), small.end(),
                     [&](std::uint16_t s) { return std::find(large.begin(), large.end(), s) != large.end(); });
}

}  // namespace

Result<std::vector<std::uint64_t>> merge_candidate_limits(const graph::GraphStore& graph,
                                                          const graph::IndexCatalog* indexes,
                                                          const execution::ResidentMergeRequest& q) {
  std::vector<std::uint64_t> limits;
  limits.reserve(q.commands.size());
  for (std::size_t l = 0; l < q.commands.size(); ++l) {
    if (l >= 65536)
      return types::fail(ErrorCode::ResultBudgetExceeded, "bound-relationship candidate command index exceeds u16");
    const Command& k = q.commands[l];
    switch (k.kind) {
      case Kind::NodeMatch: limits.push_back(QV_TRY(node_count(graph, indexes, wanted_of(q, k, true)))); break;
      case Kind::MergeNode:
      case Kind::PathNode: {
        std::uint64_t n = QV_TRY(node_count(graph, indexes, wanted_of(q, k, true)));
        // A MERGE without properties after nothing but created nodes may
        // match each of them that carries its labels.
        const auto begin = q.commands.begin(), at = begin + static_cast<std::ptrdiff_t>(l);
        if (k.keys.empty() && std::all_of(begin, at, [](const Command& c) { return c.kind == Kind::CreateNode; })) {
          const auto earlier = static_cast<std::uint64_t>(
              std::count_if(begin, at, [&](const Command& c) { return covers(c.labels, k.labels); }));
          if (__builtin_add_overflow(n, earlier, &n))
            return types::fail(ErrorCode::ResultBudgetExceeded,
                               "bound node MERGE combined candidate count overflows u64");
        }
        limits.push_back(std::max<std::uint64_t>(n, 1));
        break;
      }
      case Kind::MergeRelationship: {
        if (!k.matches_only) {
          limits.push_back(std::max<std::uint64_t>(QV_TRY(relationship_limit(graph, indexes, q, l, k)), 1));
          break;
        }
        // A MATCH step of several types meets, between one pair, at most
        // the sum of each type's most; it may meet none.
        std::uint64_t n = 0;
        for (std::uint16_t t : k.relationship_types) {
          Command one = k;
          one.relationship_type = t;
          if (__builtin_add_overflow(n, QV_TRY(relationship_limit(graph, indexes, q, l, one)), &n))
            return types::fail(ErrorCode::ResultBudgetExceeded,
                               "bound-relationship parallel candidate count exceeds u64");
        }
        limits.push_back(n);
        break;
      }
      case Kind::CreateNode:
      case Kind::CreateRelationship: limits.push_back(1); break;
      default:
        return types::fail(ErrorCode::Internal,
                           "bound-relationship candidate compiler encountered misaligned semantics");
    }
  }
  return limits;
}

}  // namespace qv::cypher::resident
