#include "graph/adjacency/adjacency.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <utility>

#include "types/atomic_fence.h"
#include "types/parallel.h"

namespace qv::graph {

namespace {
// A log at least this long is worked on by more than one thread.
constexpr std::uint64_t kParallelSeal = std::uint64_t{1} << 16;
}  // namespace

std::uint64_t DeltaRowHeads::head(std::uint32_t row) const noexcept {
  const types::Rc<Chunk>* chunk = chunks_.get(map_key(0, row / kChunkRows));
  return chunk != nullptr ? (*chunk)->heads[row % kChunkRows] : DeltaRowEntry::kNoEntry;
}

std::uint64_t DeltaRowHeads::replace_head(std::uint32_t row, std::uint64_t position) {
  const MapKey key = map_key(0, row / kChunkRows);
  // Copies only the map path and the chunk that this version shares.
  types::Rc<Chunk>* chunk = chunks_.find_cow(key);
  if (chunk == nullptr) {
    chunks_.insert(key, types::Rc<Chunk>(new Chunk()));
    chunk = chunks_.find_cow(key);
    if (chunk == nullptr) types::panic("delta row chunk was inserted");
  }
  std::uint64_t& slot = chunk->make_mut().heads[row % kChunkRows];
  const std::uint64_t previous = std::exchange(slot, position);
  if (previous == DeltaRowEntry::kNoEntry) rows_ += 1;
  return previous;
}

const AdjacencyDelta* DeltaRowCursor::next() noexcept {
  if (next_ == DeltaRowEntry::kNoEntry) return nullptr;
  const DeltaRowEntry* e = next_ >= base_ ? entries_->get(next_ - base_) : nullptr;
  if (e == nullptr) {
    next_ = DeltaRowEntry::kNoEntry;
    return nullptr;
  }
  next_ = outgoing_ ? e->previous_out : e->previous_in;
  return &e->delta;
}

void DeltaRows::append(const AdjacencyDelta& delta) {
  const std::uint64_t position = base + entries.len();
  DeltaRowEntry e{delta, DeltaRowEntry::kNoEntry, DeltaRowEntry::kNoEntry};
  e.previous_out = outgoing_rows.replace_head(delta.source, position);
  e.previous_in = incoming_rows.replace_head(delta.target, position);
  entries.push(e);
}

DeltaRowCursor DeltaRows::outgoing(std::uint32_t row) const noexcept {
  return DeltaRowCursor(entries, base, outgoing_rows.head(row), true);
}
DeltaRowCursor DeltaRows::incoming(std::uint32_t row) const noexcept {
  return DeltaRowCursor(entries, base, incoming_rows.head(row), false);
}

namespace {

std::vector<AdjacencyDelta> oldest_first(DeltaRowCursor cursor) {
  std::vector<AdjacencyDelta> out;
  while (const AdjacencyDelta* d = cursor.next()) out.push_back(*d);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<AdjacencyDelta> DeltaRows::outgoing_list(std::uint32_t row) const { return oldest_first(outgoing(row)); }
std::vector<AdjacencyDelta> DeltaRows::incoming_list(std::uint32_t row) const { return oldest_first(incoming(row)); }

Adjacency::Adjacency(Csr outgoing, Csr incoming, DeltaLog deltas)
    : outgoing_(std::move(outgoing)), incoming_(std::move(incoming)), deltas_(std::move(deltas)) {}

DeltaRows Adjacency::build_delta_rows(std::uint64_t from) const {
  DeltaRows rows;
  rows.base = std::min(from, deltas_.len());
  for (std::uint64_t i = rows.base; i < deltas_.len(); ++i) rows.append(*deltas_.get(i));
  return rows;
}

const std::shared_ptr<const DeltaRows>& Adjacency::delta_rows() const {
  // The prefix first: the index starts where it ends, and an append that
  // drops the prefix drops the index with it.
  const std::uint64_t base = sealed_deltas()->log_len;
  return delta_rows_.get_or_init([this, base] { return std::make_shared<const DeltaRows>(build_delta_rows(base)); });
}

namespace {

// Changes past the sealed prefix that a read still walks entry by entry
// before the prefix is rebuilt: at least this many, else a quarter of it.
constexpr std::uint64_t kMinUnsealed = 1024;

struct KeyedChange {
  std::uint64_t key;  // neighbor << 32 | edge
  AdjacencyDelta::Kind kind;
};

constexpr std::uint64_t pair_key(std::uint32_t neighbor, std::uint32_t edge) noexcept {
  return (static_cast<std::uint64_t>(neighbor) << 32) | edge;
}

// Stable by key, so that the later change of a pair stays after the earlier.
void sort_stably(KeyedChange* first, KeyedChange* last) {
  if (last - first <= 16) {
    for (KeyedChange* i = first + 1; i < last; ++i) {
      const KeyedChange v = *i;
      KeyedChange* j = i;
      for (; j > first && (j - 1)->key > v.key; --j) *j = *(j - 1);
      *j = v;
    }
    return;
  }
  std::stable_sort(first, last, [](const KeyedChange& a, const KeyedChange& b) { return a.key < b.key; });
}

// Sorts one row's changes by pair, keeping log order among changes of the
// same pair (the later change must stay after the earlier).
void sort_row_stably(NeighborEdge* pairs, std::uint8_t* deleted, std::uint64_t n) {
  const auto key = [](const NeighborEdge& p) { return pair_key(p.neighbor, p.edge); };
  if (n <= 16) {
    for (std::uint64_t i = 1; i < n; ++i) {
      const NeighborEdge p = pairs[i];
      const std::uint8_t d = deleted[i];
      const std::uint64_t k = key(p);
      std::uint64_t j = i;
      for (; j > 0 && key(pairs[j - 1]) > k; --j) {
        pairs[j] = pairs[j - 1];
        deleted[j] = deleted[j - 1];
      }
      pairs[j] = p;
      deleted[j] = d;
    }
    return;
  }
  thread_local std::vector<KeyedChange> scratch;
  scratch.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    scratch[i] = {key(pairs[i]), deleted[i] != 0 ? AdjacencyDelta::Kind::Delete : AdjacencyDelta::Kind::Insert};
  }
  sort_stably(scratch.data(), scratch.data() + n);
  for (std::uint64_t i = 0; i < n; ++i) {
    pairs[i] = {static_cast<std::uint32_t>(scratch[i].key >> 32), static_cast<std::uint32_t>(scratch[i].key)};
    deleted[i] = scratch[i].kind == AdjacencyDelta::Kind::Delete ? 1 : 0;
  }
}

// The changes [log_from, log_from + len) of a log that touches rows below `rows`,
// placed through a count per row: a pass over the rows, so it suits a log
// about as long as the graph has rows (a load, or a log read back).
void seal_side_counted(const DeltaLog& log, std::uint64_t log_from, std::uint64_t len, std::uint64_t rows,
                       bool outgoing, SealedDeltas::Side& side) {
  std::vector<std::uint64_t> start(rows + 1, 0);
  // Whether the log names its rows in ascending order (a load written row by
  // row): its changes then go to their places in one sequential pass.
  bool ascending = true;
  {
    PagedVecIter<AdjacencyDelta> it = log.iter_from(log_from);
    std::uint32_t previous = 0;
    for (std::uint64_t i = 0; i < len; ++i, ++it) {
      const std::uint32_t row = outgoing ? it->source : it->target;
      ++start[std::uint64_t{row} + 1];
      ascending &= row >= previous;
      previous = row;
    }
  }
  for (std::uint64_t r = 0; r < rows; ++r) start[r + 1] += start[r];
  // The changes go by row straight into the side's own arrays, in log order
  // within a row. A log that changes each pair once (any load of new
  // relationships) is then resolved once its rows are sorted; only a log
  // that repeats a pair is copied again without the superseded changes.
  std::vector<NeighborEdge> pairs(len);
  std::vector<std::uint8_t> deleted(len);
  // Each row is sorted and counted.
  std::vector<std::uint64_t> kept(rows, 0);
  std::atomic<bool> repeats{false};
  const auto sort_rows = [&](std::uint64_t from, std::uint64_t to) {
    bool block_repeats = false;
    for (std::uint64_t r = from; r < to; ++r) {
      const std::uint64_t first = start[r], last = start[r + 1];
      sort_row_stably(pairs.data() + first, deleted.data() + first, last - first);
      std::uint64_t n = 0;
      // A later change of the pair decides.
      for (std::uint64_t c = first; c < last; ++c) n += !(c + 1 < last && pairs[c + 1] == pairs[c]);
      kept[r] = n;
      block_repeats |= n != last - first;
    }
    if (block_repeats) repeats.store(true, std::memory_order_relaxed);
  };
  const bool parallel = len >= kParallelSeal;
  constexpr std::uint64_t kRowBlock = std::uint64_t{1} << 12;
  const auto each_block = [&](const auto& body) {
    if (!parallel) {
      body(0, rows);
      return;
    }
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows, kRowBlock),
                        [&](const tbb::blocked_range<std::uint64_t>& b) { body(b.begin(), b.end()); });
  };
  if (!parallel || ascending) {
    std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
    PagedVecIter<AdjacencyDelta> it = log.iter_from(log_from);
    for (std::uint64_t i = 0; i < len; ++i, ++it) {
      const AdjacencyDelta& d = *it;
      const std::uint64_t at = fill[outgoing ? d.source : d.target]++;
      pairs[at] = {outgoing ? d.target : d.source, d.edge};
      deleted[at] = d.kind == AdjacencyDelta::Kind::Delete ? 1 : 0;
    }
    each_block(sort_rows);
  } else {
    // A long log in any other order: one sequential pass routes each change
    // to its block of rows (a few hundred write streams instead of a random
    // write per change over the whole side), then each block places its
    // changes and sorts its rows on its own, blocks side by side.
    const std::uint64_t blocks = (rows + kRowBlock - 1) / kRowBlock;
    const auto routed_block = std::make_unique_for_overwrite<AdjacencyDelta[]>(len);
    AdjacencyDelta* const routed = routed_block.get();
    {
      std::vector<std::uint64_t> fill(blocks);
      for (std::uint64_t b = 0; b < blocks; ++b) fill[b] = start[b * kRowBlock];
      PagedVecIter<AdjacencyDelta> it = log.iter_from(log_from);
      for (std::uint64_t i = 0; i < len; ++i, ++it) {
        const AdjacencyDelta& d = *it;
        routed[fill[(outgoing ? d.source : d.target) / kRowBlock]++] = d;
      }
    }
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& range) {
                          std::vector<std::uint64_t> fill;
                          for (std::uint64_t b = range.begin(); b < range.end(); ++b) {
                            const std::uint64_t from = b * kRowBlock, to = std::min(rows, from + kRowBlock);
                            fill.assign(start.begin() + static_cast<std::ptrdiff_t>(from),
                                        start.begin() + static_cast<std::ptrdiff_t>(to));
                            for (std::uint64_t i = start[from]; i < start[to]; ++i) {
                              const AdjacencyDelta& d = routed[i];
                              const std::uint64_t at = fill[(outgoing ? d.source : d.target) - from]++;
                              pairs[at] = {outgoing ? d.target : d.source, d.edge};
                              deleted[at] = d.kind == AdjacencyDelta::Kind::Delete ? 1 : 0;
                            }
                            sort_rows(from, to);
                          }
                        });
  }
  // Places for the rows the changes touch, each at its kept pairs' start;
  // `kept` becomes every row's start for the copy below.
  side.present.assign((rows + 63) / 64, 0);
  std::uint64_t total = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (start[r + 1] != start[r]) {
      side.present[r / 64] |= std::uint64_t{1} << (r % 64);
      side.offsets.push_back(static_cast<std::uint32_t>(total));
    }
    total += std::exchange(kept[r], total);
    if (total > UINT32_MAX) types::panic("sealed adjacency deltas exceed u32 positions");
  }
  side.offsets.push_back(static_cast<std::uint32_t>(total));
  if (!repeats.load(std::memory_order_relaxed)) {
    side.pairs = std::move(pairs);
    side.deleted = std::move(deleted);
    return;
  }
  side.pairs.resize(total);
  side.deleted.resize(total);
  each_block([&](std::uint64_t first_row, std::uint64_t end_row) {
    for (std::uint64_t r = first_row; r < end_row; ++r) {
      std::uint64_t at = kept[r];
      const std::uint64_t last = start[r + 1];
      for (std::uint64_t c = start[r]; c < last; ++c) {
        if (c + 1 < last && pairs[c + 1] == pairs[c]) continue;
        side.pairs[at] = pairs[c];
        side.deleted[at] = deleted[c];
        ++at;
      }
    }
  });
}

// The same for a few changes over many rows, by one sort of the changes:
// nothing is paid per row the changes do not touch.
void seal_side_sorted(const DeltaLog& log, std::uint64_t from, std::uint64_t len, std::uint64_t rows, bool outgoing,
                      SealedDeltas::Side& side) {
  // (row, neighbor) above, (edge, position, kind) below: sorting the pairs
  // orders each row's changes by pair and, within a pair, in log order.
  struct Change {
    std::uint64_t high;
    std::uint64_t low;
  };
  std::vector<Change> changes(len);
  {
    PagedVecIter<AdjacencyDelta> it = log.iter_from(from);
    for (std::uint64_t i = 0; i < len; ++i, ++it) {
      const AdjacencyDelta& d = *it;
      const std::uint32_t row = outgoing ? d.source : d.target;
      const std::uint32_t neighbor = outgoing ? d.target : d.source;
      changes[i] = {(std::uint64_t{row} << 32) | neighbor,
                    (std::uint64_t{d.edge} << 32) | (i << 1) | (d.kind == AdjacencyDelta::Kind::Delete ? 1u : 0u)};
    }
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; });
  side.present.assign((rows + 63) / 64, 0);
  side.pairs.reserve(len);
  side.deleted.reserve(len);
  for (std::uint64_t i = 0; i < len; ++i) {
    const Change& c = changes[i];
    // A later change of the pair decides.
    if (i + 1 < len && changes[i + 1].high == c.high && (changes[i + 1].low >> 32) == (c.low >> 32)) continue;
    const std::uint64_t row = c.high >> 32;
    const std::uint64_t bit = std::uint64_t{1} << (row % 64);
    if ((side.present[row / 64] & bit) == 0) {
      side.present[row / 64] |= bit;
      side.offsets.push_back(static_cast<std::uint32_t>(side.pairs.size()));
    }
    side.pairs.push_back({static_cast<std::uint32_t>(c.high), static_cast<std::uint32_t>(c.low >> 32)});
    side.deleted.push_back(static_cast<std::uint8_t>(c.low & 1));
  }
  side.offsets.push_back(static_cast<std::uint32_t>(side.pairs.size()));
}

void fill_rank(SealedDeltas::Side& side) {
  side.rank.resize(side.present.size());
  std::uint32_t before = 0;
  for (std::size_t w = 0; w < side.present.size(); ++w) {
    side.rank[w] = before;
    before += static_cast<std::uint32_t>(std::popcount(side.present[w]));
  }
}

// The changes [from, to) of the log resolved per row of one side.
SealedDeltas::Side seal_side(const DeltaLog& log, std::uint64_t from, std::uint64_t to, bool outgoing) {
  SealedDeltas::Side side;
  const std::uint64_t len = to - from;
  std::uint64_t rows = 0;
  {
    PagedVecIter<AdjacencyDelta> it = log.iter_from(from);
    for (std::uint64_t i = 0; i < len; ++i, ++it) {
      const std::uint32_t row = outgoing ? it->source : it->target;
      rows = std::max<std::uint64_t>(rows, std::uint64_t{row} + 1);
    }
  }
  if (len < kParallelSeal && len * 4 < rows) {
    seal_side_sorted(log, from, len, rows, outgoing, side);
  } else {
    seal_side_counted(log, from, len, rows, outgoing, side);
  }
  fill_rank(side);
  return side;
}

// Two resolutions of one side, the newer covering the changes after the
// older's: every row's pairs of both, the newer change of a pair deciding.
// Rows that only the older touches are copied a run at a time.
SealedDeltas::Side merge_sides(const SealedDeltas::Side& older, SealedDeltas::Side&& newer) {
  if (older.rows() == 0) return std::move(newer);
  if (newer.rows() == 0) return older;
  SealedDeltas::Side out;
  const std::size_t words = std::max(older.present.size(), newer.present.size());
  out.present.resize(words);
  for (std::size_t w = 0; w < words; ++w) {
    out.present[w] =
        (w < older.present.size() ? older.present[w] : 0) | (w < newer.present.size() ? newer.present[w] : 0);
  }
  fill_rank(out);
  const std::uint64_t total_rows = out.rank.back() + static_cast<std::uint64_t>(std::popcount(out.present.back()));
  out.offsets.reserve(total_rows + 1);
  out.pairs.reserve(older.pairs.size() + newer.pairs.size());
  out.deleted.reserve(older.pairs.size() + newer.pairs.size());
  const auto check_size = [&] {
    if (out.pairs.size() > UINT32_MAX) types::panic("sealed adjacency deltas exceed u32 positions");
  };
  // Older places [copied, place) are copied as they are, shifted.
  std::uint64_t copied = 0;
  const auto copy_older = [&](std::uint64_t place) {
    if (place == copied) return;
    const std::uint32_t first = older.offsets[copied], last = older.offsets[place];
    const std::uint64_t at = out.pairs.size();
    for (std::uint64_t p = copied; p < place; ++p) {
      out.offsets.push_back(static_cast<std::uint32_t>(at + (older.offsets[p] - first)));
    }
    out.pairs.insert(out.pairs.end(), older.pairs.begin() + first, older.pairs.begin() + last);
    out.deleted.insert(out.deleted.end(), older.deleted.begin() + first, older.deleted.begin() + last);
    check_size();
    copied = place;
  };
  std::uint64_t newer_place = 0;
  for (std::size_t w = 0; w < newer.present.size(); ++w) {
    std::uint64_t bits = newer.present[w];
    const std::uint64_t older_bits = w < older.present.size() ? older.present[w] : 0;
    while (bits != 0) {
      const int b = std::countr_zero(bits);
      bits &= bits - 1;
      const std::uint64_t bit = std::uint64_t{1} << b;
      const std::uint64_t below =
          w < older.rank.size() ? older.rank[w] + static_cast<std::uint64_t>(std::popcount(older_bits & (bit - 1)))
                                : older.rows();
      copy_older(below);
      out.offsets.push_back(static_cast<std::uint32_t>(out.pairs.size()));
      std::uint32_t j = newer.offsets[newer_place], j_end = newer.offsets[newer_place + 1];
      ++newer_place;
      std::uint32_t i = 0, i_end = 0;
      if ((older_bits & bit) != 0) {
        i = older.offsets[below];
        i_end = older.offsets[below + 1];
        copied = below + 1;
      }
      while (i < i_end || j < j_end) {
        const std::uint64_t ki = i < i_end ? pair_key(older.pairs[i].neighbor, older.pairs[i].edge) : UINT64_MAX;
        const std::uint64_t kj = j < j_end ? pair_key(newer.pairs[j].neighbor, newer.pairs[j].edge) : UINT64_MAX;
        if (j == j_end || (i < i_end && ki < kj)) {
          out.pairs.push_back(older.pairs[i]);
          out.deleted.push_back(older.deleted[i]);
          ++i;
        } else {
          if (i < i_end && ki == kj) ++i;
          out.pairs.push_back(newer.pairs[j]);
          out.deleted.push_back(newer.deleted[j]);
          ++j;
        }
      }
      check_size();
    }
  }
  copy_older(older.rows());
  out.offsets.push_back(static_cast<std::uint32_t>(out.pairs.size()));
  return out;
}

SealedDeltas seal_range(const SealedDeltas* previous, const DeltaLog& log, std::uint64_t len) {
  SealedDeltas s;
  s.log_len = std::min(len, log.len());
  const std::uint64_t from = previous != nullptr ? std::min(previous->log_len, s.log_len) : 0;
  const auto side = [&](bool outgoing, SealedDeltas::Side& out) {
    SealedDeltas::Side changes = seal_side(log, from, s.log_len, outgoing);
    if (previous == nullptr) {
      out = std::move(changes);
    } else {
      out = merge_sides(outgoing ? previous->outgoing : previous->incoming, std::move(changes));
    }
  };
  if (s.log_len - from < kParallelSeal && (previous == nullptr || previous->log_len < kParallelSeal)) {
    side(true, s.outgoing);
    side(false, s.incoming);
    return s;
  }
  types::parallel_invoke([&] { side(true, s.outgoing); }, [&] { side(false, s.incoming); });
  return s;
}

}  // namespace

SealedDeltas SealedDeltas::build(const DeltaLog& log, std::uint64_t len) { return seal_range(nullptr, log, len); }

SealedDeltas SealedDeltas::extend(const SealedDeltas& previous, const DeltaLog& log, std::uint64_t len) {
  return seal_range(&previous, log, len);
}

const std::shared_ptr<const SealedDeltas>& Adjacency::sealed_deltas() const {
  return sealed_.get_or_init([this] {
    if (outgrown_ != nullptr && outgrown_->log_len <= deltas_.len()) {
      return std::make_shared<const SealedDeltas>(SealedDeltas::extend(*outgrown_, deltas_, deltas_.len()));
    }
    return std::make_shared<const SealedDeltas>(SealedDeltas::build(deltas_, deltas_.len()));
  });
}

Adjacency::Degrees Adjacency::largest_degrees(std::uint64_t node_rows) const {
  const auto compute = [&] {
    Degrees degrees;
    const auto keep = [&degrees](std::uint64_t out, std::uint64_t in) {
      degrees.outgoing = std::max(degrees.outgoing, out);
      degrees.incoming = std::max(degrees.incoming, in);
      degrees.both = std::max(degrees.both, out + in);
    };
    if (deltas_.empty()) {
      const CsrView out = outgoing_.view(), in = incoming_.view();
      for (std::uint64_t v = 0; v < node_rows; ++v) {
        std::uint32_t b = 0, e = 0;
        std::uint64_t o = 0, i = 0;
        if (out.row_range(v, b, e)) o = e - b;
        if (in.row_range(v, b, e)) i = e - b;
        keep(o, i);
      }
      return degrees;
    }
    std::vector<NeighborEdge> scratch;
    for (std::uint64_t v = 0; v < node_rows && v <= UINT32_MAX; ++v) {
      std::uint64_t d[2] = {0, 0};
      for (const bool outgoing : {true, false})
        for_each(outgoing, static_cast<std::uint32_t>(v), scratch,
                 [&](std::uint32_t, std::uint32_t) { ++d[outgoing ? 0 : 1]; });
      keep(d[0], d[1]);
    }
    return degrees;
  };
  const auto& [rows, degrees] = largest_degree_.get_or_init([&] { return std::pair{node_rows, compute()}; });
  return rows == node_rows ? degrees : compute();
}

void Adjacency::append_delta(const AdjacencyDelta& delta) {
  deltas_.push(delta);
  largest_degree_.reset();
  const auto* sealed = sealed_.get();
  if (sealed == nullptr) {
    // Nothing read since the prefix was dropped: the next read resolves the
    // whole log, so there is no index to keep.
    delta_rows_.reset();
    return;
  }
  const std::uint64_t covered = (*sealed)->log_len;
  if (deltas_.len() - covered > std::max(kMinUnsealed, covered / 4)) {
    outgrown_ = *sealed;
    sealed_.reset();
    delta_rows_.reset();
    return;
  }
  // The current prefix supersedes an older one kept for it.
  outgrown_.reset();
  const auto* cached = delta_rows_.get();
  if (cached == nullptr) return;  // built from the log by the next read that needs it
  std::shared_ptr<const DeltaRows> held = *cached;
  delta_rows_.reset();
  // ThreadSanitizer cannot see the fence below pair with the other holders'
  // releases inside shared_ptr, so its builds take the copy.
  if (!types::kThreadSanitizer && held.use_count() == 1) {
    // No other adjacency value holds the index (every one is built here as
    // a non-const object): change it in place instead of copying its path.
    types::acquire_fence();
    const_cast<DeltaRows&>(*held).append(delta);
    delta_rows_.set(std::move(held));
    return;
  }
  // The maps are persistent, so the copy shares everything but the path
  // that the append changes.
  auto next = std::make_shared<DeltaRows>(*held);
  next->append(delta);
  delta_rows_.set(std::move(next));
}

void Adjacency::expand_out(std::uint32_t row, std::vector<NeighborEdge>& out) const { expand(true, row, out); }
void Adjacency::expand_in(std::uint32_t row, std::vector<NeighborEdge>& out) const { expand(false, row, out); }

void Adjacency::expand(bool outgoing, std::uint32_t row, std::vector<NeighborEdge>& out) const {
  out.clear();
  const CsrView csr = (outgoing ? outgoing_ : incoming_).view();
  std::uint32_t begin = 0, end = 0;
  const bool has_row = csr.row_range(row, begin, end);
  auto copy_row = [&] {
    if (!has_row) return;
    out.reserve(end - begin);
    for (std::uint32_t k = begin; k < end; ++k) out.push_back({csr.neighbors[k], csr.edges[k]});
  };
  if (deltas_.empty()) {
    copy_row();
    return;
  }
  const SealedDeltas& sealed = *sealed_deltas();
  const SealedDeltas::Side& side = outgoing ? sealed.outgoing : sealed.incoming;
  const auto [sealed_begin, sealed_end] = side.range(row);

  // The row's changes past the sealed prefix, newest first. The scratch list
  // is per thread so that repeated expansions do not allocate.
  thread_local std::vector<KeyedChange> changes;
  changes.clear();
  if (deltas_.len() > sealed.log_len) {
    const DeltaRows& index = *delta_rows();
    DeltaRowCursor log = outgoing ? index.outgoing(row) : index.incoming(row);
    while (log.position() != DeltaRowEntry::kNoEntry && log.position() >= sealed.log_len) {
      const AdjacencyDelta* d = log.next();
      if (d == nullptr) break;
      if ((outgoing ? d->source : d->target) != row) continue;
      changes.push_back({pair_key(outgoing ? d->target : d->source, d->edge), d->kind});
    }
  }
  if (changes.empty()) {
    if (sealed_begin == sealed_end) {
      copy_row();
      return;
    }
    bool row_sorted = true;
    for (std::uint32_t k = begin; has_row && row_sorted && k + 1 < end; ++k) {
      row_sorted = pair_key(csr.neighbors[k], csr.edges[k]) <= pair_key(csr.neighbors[k + 1], csr.edges[k + 1]);
    }
    if (row_sorted) {
      // Both runs ascend: one merge, the compacted pairs the prefix deleted
      // left out and repeats dropped.
      auto emit = [&](NeighborEdge p) {
        if (out.empty() || out.back() != p) out.push_back(p);
      };
      std::uint32_t i = has_row ? begin : 0;
      const std::uint32_t i_end = has_row ? end : 0;
      std::uint32_t j = sealed_begin;
      out.reserve((i_end - i) + (sealed_end - sealed_begin));
      while (i < i_end || j < sealed_end) {
        const bool take_csr =
            j == sealed_end || (i < i_end && pair_key(csr.neighbors[i], csr.edges[i]) <=
                                                 pair_key(side.pairs[j].neighbor, side.pairs[j].edge));
        if (take_csr) {
          const NeighborEdge p{csr.neighbors[i], csr.edges[i]};
          const bool deleted = j < sealed_end && side.pairs[j] == p && side.deleted[j] != 0;
          if (!deleted) emit(p);
          ++i;
        } else {
          if (side.deleted[j] == 0) emit(side.pairs[j]);
          ++j;
        }
      }
      return;
    }
  }
  // Older resolved changes after the newer ones, so that a stable sort keeps
  // the newest change of each pair first: it decides.
  for (std::uint32_t k = sealed_begin; k < sealed_end; ++k) {
    changes.push_back({pair_key(side.pairs[k].neighbor, side.pairs[k].edge),
                       side.deleted[k] != 0 ? AdjacencyDelta::Kind::Delete : AdjacencyDelta::Kind::Insert});
  }
  sort_stably(changes.data(), changes.data() + changes.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i > 0 && changes[i - 1].key == changes[i].key) continue;
    changes[kept++] = changes[i];
  }
  changes.resize(kept);
  for (const KeyedChange& c : changes) {
    if (c.kind == AdjacencyDelta::Kind::Insert) {
      out.push_back({static_cast<std::uint32_t>(c.key >> 32), static_cast<std::uint32_t>(c.key)});
    }
  }
  if (has_row) {
    for (std::uint32_t k = begin; k < end; ++k) {
      const std::uint64_t key = pair_key(csr.neighbors[k], csr.edges[k]);
      const auto it = std::lower_bound(changes.begin(), changes.end(), key,
                                       [](const KeyedChange& c, std::uint64_t v) { return c.key < v; });
      const bool deleted = it != changes.end() && it->key == key && it->kind == AdjacencyDelta::Kind::Delete;
      if (!deleted) out.push_back({csr.neighbors[k], csr.edges[k]});
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

types::Result<void> Adjacency::compact(std::uint64_t node_count, std::span<const EdgeTriple> triples) {
  largest_degree_.reset();
  Csr outgoing = QV_TRY(Csr::build_from(node_count, triples, false));
  outgoing_ = std::move(outgoing);
  Csr incoming = QV_TRY(Csr::build_from(node_count, triples, true));
  incoming_ = std::move(incoming);
  deltas_ = DeltaLog();
  delta_rows_.reset();
  sealed_.reset();
  outgrown_.reset();
  return {};
}

}  // namespace qv::graph
