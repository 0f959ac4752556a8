#include "gpu/accelerator/csr_overlay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <variant>

#include "execution/backend/flat_table.h"
#include "graph/persistent/node_pool_ahead.h"
#include "graph/persistent/radix_bulk.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/release_queue.h"
#include "gpu/accelerator/overlay_row_blocks.h"
#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace structure_delta {

FreeSpan::~FreeSpan() {
  // Each entry this list alone holds is freed here with its link taken
  // first, so no destructor recurses; a shared tail only loses a count.
  FreeSpanList n = std::move(next);
  while (n && n.use_count() == 1) n = std::move(n->next);
}

namespace {

std::atomic<bool> one_thread{false};

types::Error budget(const char* what) { return types::Error(ErrorCode::ResultBudgetExceeded, what); }

std::optional<std::span<const std::uint32_t>> host_words(const OptTensor& t) {
  if (!t) return std::span<const std::uint32_t>{};
  tensor::Tensor::StorageRead read = t->storage_and_layout();
  const auto* m = std::get_if<tensor::MetalStorage>(&read.storage);
  if (m == nullptr || read.layout.start_offset != 0 || read.layout.shape.size() != 1 ||
      tensor::dtype_width(t->dtype()) != sizeof(std::uint32_t)) {
    return std::nullopt;
  }
  return std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(m->buffer->contents()), t->elem_count());
}

bool same_as_cold(const ColdCsr& cold, const graph::AdjacencyRowDeviceDelta& c) {
  const std::uint64_t r = c.row;
  if (r + 1 >= cold.offsets.size() || cold.offsets[r] > cold.offsets[r + 1]) return false;
  const std::uint64_t begin = cold.offsets[r], end = cold.offsets[r + 1];
  if (end > cold.neighbors.size() || end > cold.edges.size()) return false;
  if (end - begin != c.neighbors.size() || end - begin != c.edges.size()) return false;
  return std::equal(c.neighbors.begin(), c.neighbors.end(), cold.neighbors.begin() + begin) &&
         std::equal(c.edges.begin(), c.edges.end(), cold.edges.begin() + begin);
}

// Word writes by index (each index once), in passes of 11 bits over the
// bits the largest index uses: the rewritten words come in the walk's
// order, and a comparison sort of many thousands was a cost of its own.
void sort_by_word(std::vector<std::pair<std::uint64_t, std::uint32_t>>& writes) {
  constexpr std::size_t kRadixFrom = 512;
  constexpr int kDigit = 11;
  if (writes.size() < kRadixFrom) {
    std::sort(writes.begin(), writes.end());
    return;
  }
  std::uint64_t top = 0;
  for (const auto& w : writes) top |= w.first;
  const int bits = 64 - std::countl_zero(top);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> other(writes.size());
  for (int shift = 0; shift < bits; shift += kDigit) {
    std::array<std::uint32_t, std::size_t{1} << kDigit> at{};
    for (const auto& w : writes) ++at[(w.first >> shift) & ((1u << kDigit) - 1)];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : at) sum += std::exchange(c, sum);
    for (const auto& w : writes) other[at[(w.first >> shift) & ((1u << kDigit) - 1)]++] = w;
    writes.swap(other);
  }
}

// The word writes being collected over the current words. Words past the
// current ones (the slots this plan allocates) are kept densely and leave
// as one run, the rewritten current ones by index: a delta of many rows
// writes millions of words, nearly all of them new.
class Arena {
 public:
  // `expected_slots`: about the slots the plan allocates, reserved once.
  Arena(std::span<const std::uint32_t> current, const OverlayLimits& limits, std::uint64_t expected_slots)
      : cur_(current), limits_(limits), rewritten_(cur_.empty() ? 0 : expected_slots / 16) {
    tail_.reserve(2 * expected_slots + 2);
    if (cur_.empty()) {
      set(0, 1), set(1, 0);
      slots_ = 1;
    } else {
      slots_ = cur_[0];
    }
  }

  std::uint32_t get(std::uint64_t w) const {
    if (w >= cur_.size()) {
      const std::uint64_t i = w - cur_.size();
      return i < tail_.size() ? tail_[i] : 0;
    }
    const std::uint32_t* rewritten = rewritten_.find(w);
    return rewritten != nullptr ? *rewritten : cur_[w];
  }
  void set(std::uint64_t w, std::uint32_t v) {
    if (w < cur_.size()) {
      if (auto [held, put] = rewritten_.try_emplace(w, v); !put) *held = v;
      return;
    }
    const std::uint64_t i = w - cur_.size();
    if (i >= tail_.size()) tail_.resize(i + 1);  // a word past the slots in use
    tail_[i] = v;
  }
  // A payload's pairs from slot `start` on: past the current words they go
  // straight into the dense words, without a check a word.
  void set_pairs(std::uint64_t start, std::span<const std::uint32_t> first, std::span<const std::uint32_t> second) {
    const std::uint64_t w = 2 * start;
    if (w < cur_.size()) {
      for (std::size_t k = 0; k < first.size(); ++k) set(w + 2 * k, first[k]), set(w + 2 * k + 1, second[k]);
      return;
    }
    const std::uint64_t i = w - cur_.size();
    if (i + 2 * first.size() > tail_.size()) tail_.resize(i + 2 * first.size());
    std::uint32_t* out = tail_.data() + i;
    for (std::size_t k = 0; k < first.size(); ++k) out[2 * k] = first[k], out[2 * k + 1] = second[k];
  }
  // The dense words cover every slot allocated, so a write to one does not
  // grow them; they grow by doubling, and `finish` trims them.
  void grow() {
    const std::uint64_t need = 2 * slots_;
    if (need > cur_.size() + tail_.size()) {
      tail_.resize(std::max<std::uint64_t>(need - cur_.size(), 2 * tail_.size()));
    }
  }

  // A new trie slot, its words zeroed for an internal one.
  Result<std::uint32_t> slot(bool zeroed) {
    if (slots_ + 1 >= limits_.arena_slots) return fail(budget("CSR arena exceeds u32 words"));
    const auto s = static_cast<std::uint32_t>(slots_++);
    grow();
    if (zeroed) set(2ull * s, 0), set(2ull * s + 1, 0);
    return s;
  }
  Result<std::uint32_t> bump(std::uint64_t capacity) {
    const std::uint64_t end = slots_ + capacity;
    if (end > UINT32_MAX || end >= limits_.arena_slots) return fail(budget("CSR arena exceeds u32 words"));
    const auto s = static_cast<std::uint32_t>(slots_);
    slots_ = end;
    grow();
    return s;
  }

  OverlayWords finish() {
    set(0, static_cast<std::uint32_t>(slots_));
    OverlayWords out;
    out.writes.assign(rewritten_.entries().begin(), rewritten_.entries().end());
    sort_by_word(out.writes);
    out.word_count = 2 * slots_;
    out.run_from = cur_.size();
    tail_.resize(out.word_count - cur_.size());
    out.run = std::move(tail_);
    return out;
  }

 private:
  std::span<const std::uint32_t> cur_;
  const OverlayLimits& limits_;
  // The current words rewritten, by index: a trie walk's many lookups of
  // words no one rewrote cost a probe or two, and a write allocates nothing.
  execution::FlatTable<std::uint64_t, std::uint32_t> rewritten_;
  std::vector<std::uint32_t> tail_;
  std::uint64_t slots_ = 0;
};

// The trie path of the row walked last: rows in order share the upper
// levels, so a walk starts below the bits its row shares with the last.
struct TriePath {
  // at[k]: the word holding the link taken at level k (bit 31 - k); at[32]
  // the leaf's link.
  std::array<std::uint64_t, 33> at{};
  std::uint32_t row = 0;
  bool walked = false;
};

// How far a row's trie path runs through the current words: the first
// level whose link is 0 or leads out of them, and the word holding that
// link. A link the current words hold is never rewritten (only zero links
// are set, and slots never move), so the path a plan walks agrees with
// this one down to `depth`.
struct CurrentPath {
  std::uint64_t at = 1;
  int depth = 0;
};

// The current paths of sorted rows, each walk below the bits its row
// shares with the one before (reading only the current words).
class CurrentWalk {
 public:
  explicit CurrentWalk(std::span<const std::uint32_t> current) : cur_(current) {}

  CurrentPath of(std::uint32_t row) {
    int level = 0;
    if (walked_) {
      level = std::min(std::countl_zero(row ^ row_), depth_);
    } else {
      at_[0] = 1;
    }
    for (; level < 32; ++level) {
      const std::uint64_t at = at_[level];
      if (at >= cur_.size()) break;
      const std::uint32_t link = cur_[at];
      if (link == 0 || 2ull * link + 1 >= cur_.size()) break;
      at_[level + 1] = 2ull * link + ((row >> (31 - level)) & 1);
    }
    row_ = row, depth_ = level, walked_ = true;
    return CurrentPath{at_[level], level};
  }

 private:
  std::span<const std::uint32_t> cur_;
  std::array<std::uint64_t, 33> at_{};
  std::uint32_t row_ = 0;
  int depth_ = 0;
  bool walked_ = false;
};

// The leaf slot of a row, making the path to it; the walk starts at the
// row's current path's end when that lies below the bits it shares with
// the last row. The words the jump passes over are not refreshed in
// `path`: a later row reads one of them only when it shares that prefix,
// and then its own current path runs at least as deep (the same links),
// so it jumps past them too.
Result<std::uint32_t> leaf_of(Arena& arena, TriePath& path, std::uint32_t row, const CurrentPath& current) {
  int level = 0;
  if (path.walked) {
    level = std::countl_zero(row ^ path.row);  // 32 for the same row
  } else {
    path.at[0] = 1;  // the root link
  }
  if (current.depth >= level) {
    level = current.depth;
    path.at[level] = current.at;
  }
  for (; level < 32; ++level) {
    const std::uint64_t at = path.at[level];
    std::uint32_t link = arena.get(at);
    if (link == 0) {
      link = QV_TRY(arena.slot(true));
      arena.set(at, link);
    }
    path.at[level + 1] = 2ull * link + ((row >> (31 - level)) & 1);
  }
  path.row = row, path.walked = true;
  const std::uint64_t at = path.at[32];
  std::uint32_t leaf = arena.get(at);
  if (leaf == 0) {
    leaf = QV_TRY(arena.slot(false));
    arena.set(at, leaf);
  }
  return leaf;
}

}  // namespace

// The rows one plan files, in one block under one count, which each
// generation showing one of them holds in its `blocks`: the row map holds
// rows by plain pointer, so copying a leaf of it is a plain copy and a
// generation's rows are freed in one piece. A row a later plan replaces
// stays in its block while any generation holds the block; once more than
// half of a block's bytes are replaced rows, the next plan that replaces
// one of its rows files its live rows afresh and drops the block, so the
// blocks a generation holds are at most twice its live rows.
struct RowBlock {
  std::unique_ptr<CsrOverlayRow[]> rows;
  std::unique_ptr<std::uint32_t[]> row_of;  // each row's node row
  std::unique_ptr<std::uint32_t[]> words;   // every row's lists
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  // Bytes of its rows that plans replaced, over every lineage (a plan
  // dropped unpublished counts too: that only files rows afresh sooner).
  mutable std::atomic<std::uint64_t> replaced{0};
};

namespace {

std::uint64_t row_bytes(const CsrOverlayRow& r) noexcept {
  return sizeof(CsrOverlayRow) + sizeof(std::uint32_t) * (1 + r.neighbors.size() + r.edges.size());
}

using RowEntry = graph::RadixEntry<const CsrOverlayRow*>;
using RowRef = graph::RadixRef<const CsrOverlayRow*>;

// Fills a block: rows in filing order, their lists copied in.
class RowBlockFiller {
 public:
  RowBlockFiller(std::size_t rows, std::uint64_t words) : block_(std::make_shared<RowBlock>()) {
    block_->rows = std::make_unique<CsrOverlayRow[]>(rows);
    block_->row_of = std::make_unique_for_overwrite<std::uint32_t[]>(rows);
    block_->words = std::make_unique_for_overwrite<std::uint32_t[]>(std::max<std::uint64_t>(words, 1));
    next_word_ = block_->words.get();
  }
  // The row added; its span may be set later, while the plan runs.
  CsrOverlayRow* add(std::uint32_t row, std::span<const std::uint32_t> neighbors, std::span<const std::uint32_t> edges,
                     PayloadSpan span) {
    CsrOverlayRow& r = block_->rows[block_->count];
    block_->row_of[block_->count++] = row;
    std::copy(neighbors.begin(), neighbors.end(), next_word_);
    r.neighbors = {next_word_, neighbors.size()};
    next_word_ += neighbors.size();
    std::copy(edges.begin(), edges.end(), next_word_);
    r.edges = {next_word_, edges.size()};
    next_word_ += edges.size();
    r.span = span;
    r.block = block_.get();
    block_->bytes += row_bytes(r);
    return &r;
  }
  std::shared_ptr<const RowBlock> done() && { return std::move(block_); }

 private:
  std::shared_ptr<RowBlock> block_;
  std::uint32_t* next_word_ = nullptr;
};

// A sorted run of rows laid into the subtree at `ref` as one descent would
// lay it (graph::insert_sorted): where the run spreads over several of a
// branch's children, each child takes its part on a task of its own (each
// its own slot and keys; the node pool takes blocks from any thread).
// Returns the rows added.
std::uint64_t file_side_by_side(RowRef& ref, std::uint32_t level, std::span<RowEntry> run) {
  constexpr std::size_t kTaskRows = 1024;
  const auto keep_none = [](const CsrOverlayRow*&&) {};
  if (run.size() < 2 * kTaskRows || !ref || level >= graph::kRadixDepth || one_thread.load(std::memory_order_relaxed)) {
    return graph::radix_detail::insert_sorted_at(ref, level, run, keep_none);
  }
  graph::RadixNode<const CsrOverlayRow*>* n = graph::radix_detail::make_unique_node(ref);
  if (!n->is_branch()) return graph::radix_detail::insert_sorted_at(ref, level, run, keep_none);
  // The run's part below each child.
  std::array<std::size_t, 17> from{};
  for (std::uint32_t nibble = 0, i = 0; nibble < 16; ++nibble) {
    from[nibble] = i;
    while (i < run.size() && graph::key_nibble(run[i].key, level) == nibble) ++i;
    from[nibble + 1] = i;
  }
  std::array<std::uint64_t, 16> added{};
  types::parallel_for(tbb::blocked_range<std::uint32_t>(0, 16, 1), [&](const tbb::blocked_range<std::uint32_t>& r) {
    for (std::uint32_t nibble = r.begin(); nibble < r.end(); ++nibble) {
      if (from[nibble] == from[nibble + 1]) continue;
      added[nibble] = file_side_by_side(n->as_branch().slots[nibble], level + 1,
                                        run.subspan(from[nibble], from[nibble + 1] - from[nibble]));
    }
  });
  std::uint64_t total = 0;
  for (std::uint64_t a : added) total += a;
  return total;
}

// graph::insert_sorted of a plan's rows (keys strictly ascending), the
// subtrees side by side where the run is long.
void file_rows(graph::PersistentMap<const CsrOverlayRow*>& rows, std::span<RowEntry> run) {
  if (run.empty()) return;
  if (!rows.root()) {
    graph::insert_sorted(rows, run, [](const CsrOverlayRow*&&) {});
    return;
  }
  for (std::size_t i = 1; i < run.size(); ++i) {
    if (!(run[i - 1].key < run[i].key)) types::panic("persistent map run inserted with keys out of order");
  }
  rows.lower_root_to(graph::target_level(run.back().key));
  const std::uint64_t added = file_side_by_side(rows.root_mut(), rows.root_level(), run);
  rows.set_len(rows.len() + added);
}

}  // namespace

Result<PlannedOverlay> plan_overlay(const ResidentCsrOverlay& current, const ColdCsr& cold,
                                    std::span<const graph::AdjacencyRowDeviceDelta> changes, std::uint64_t node_slots,
                                    const OverlayLimits& limits, bool keep_pending) {
  PlannedOverlay out{current.clone(), std::nullopt, std::nullopt};
  ResidentCsrOverlay& o = out.overlay;
  const auto valid = [&](const graph::AdjacencyRowDeviceDelta& c) {
    return c.row < node_slots && c.neighbors.size() == c.edges.size() &&
           std::all_of(c.neighbors.begin(), c.neighbors.end(), [&](std::uint32_t n) { return n < node_slots; });
  };
  // A row listed twice reads as its last listing: only that one is planned
  // (every listing is still checked).
  std::vector<const graph::AdjacencyRowDeviceDelta*> listed;
  listed.reserve(changes.size());
  for (const graph::AdjacencyRowDeviceDelta& c : changes) listed.push_back(&c);
  const auto by_row = [](const auto* a, const auto* b) { return a->row < b->row; };
  if (std::adjacent_find(listed.begin(), listed.end(),
                         [](const auto* a, const auto* b) { return !(a->row < b->row); }) != listed.end()) {
    std::stable_sort(listed.begin(), listed.end(), by_row);
    std::vector<const graph::AdjacencyRowDeviceDelta*> last;
    last.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (i + 1 == listed.size() || listed[i + 1]->row != listed[i]->row) {
        last.push_back(listed[i]);
      } else if (!valid(*listed[i])) {
        return fail(ErrorCode::CorruptStorage, "resident CSR row is invalid");
      }
    }
    listed = std::move(last);
  }
  const auto words = host_words(o.words);
  // What each listed row reads of the current generation (its replaced
  // row, whether it reads as listed already, its current trie path), found
  // before any row is planned: the lookups miss the cache row after row,
  // and read nothing a plan writes, so many rows look up on all cores.
  struct Probe {
    const CsrOverlayRow* const* replaced = nullptr;
    bool as_cold = false;      // not replaced, and the cold row reads as listed
    bool as_replaced = false;  // replaced by the row listed
    CurrentPath path;
  };
  std::vector<Probe> probes(listed.size());
  const auto probe = [&](std::size_t begin, std::size_t end) {
    CurrentWalk walk(words ? *words : std::span<const std::uint32_t>{});
    for (std::size_t i = begin; i < end; ++i) {
      const graph::AdjacencyRowDeviceDelta& c = *listed[i];
      Probe& p = probes[i];
      p.replaced = o.rows.get(csr_overlay_key(c.row));
      p.as_cold = p.replaced == nullptr && same_as_cold(cold, c);
      p.as_replaced = p.replaced != nullptr && std::ranges::equal((*p.replaced)->neighbors, c.neighbors) &&
                      std::ranges::equal((*p.replaced)->edges, c.edges);
      if (!p.as_cold && !p.as_replaced) p.path = walk.of(c.row);
    }
  };
  constexpr std::size_t kProbeGrain = 512;
  if (listed.size() < 4 * kProbeGrain || one_thread.load(std::memory_order_relaxed)) {
    probe(0, listed.size());
  } else {
    types::parallel_for(tbb::blocked_range<std::size_t>(0, listed.size(), kProbeGrain),
                        [&](const tbb::blocked_range<std::size_t>& r) { probe(r.begin(), r.end()); });
  }
  // Each planned row with the span it had (capacity 0: none), and its
  // current trie path.
  std::vector<std::pair<const graph::AdjacencyRowDeviceDelta*, PayloadSpan>> planned;
  planned.reserve(listed.size());
  std::vector<CurrentPath> paths;
  paths.reserve(listed.size());
  // The blocks past half replaced, whose live rows this plan files afresh.
  std::vector<const RowBlock*> refile;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const graph::AdjacencyRowDeviceDelta& c = *listed[i];
    const Probe& p = probes[i];
    const auto* replaced = p.replaced;
    if (p.as_cold) continue;
    if (!valid(c)) return fail(ErrorCode::CorruptStorage, "resident CSR row is invalid");
    if (p.as_replaced) continue;
    if (replaced != nullptr) {
      if (const RowBlock* b = (*replaced)->block) {
        const std::uint64_t now =
            b->replaced.fetch_add(row_bytes(**replaced), std::memory_order_relaxed) + row_bytes(**replaced);
        if (2 * now > b->bytes && std::find(refile.begin(), refile.end(), b) == refile.end()) refile.push_back(b);
      }
    }
    planned.emplace_back(&c, replaced != nullptr ? (*replaced)->span : PayloadSpan{});
    paths.push_back(p.path);
  }
  if (planned.empty()) return out;
  if (!words) return fail(ErrorCode::Internal, "shared canonical column moved off Metal");
  // The refiled blocks' rows this generation still shows and does not
  // replace, by row.
  std::vector<std::pair<std::uint32_t, const CsrOverlayRow*>> kept;
  for (const RowBlock* b : refile) {
    for (std::size_t i = 0; i < b->count; ++i) {
      const std::uint32_t row = b->row_of[i];
      const auto* shown = o.rows.get(csr_overlay_key(row));
      if (shown == nullptr || *shown != &b->rows[i]) continue;
      // The planned rows ascend strictly.
      const auto at = std::lower_bound(planned.begin(), planned.end(), row,
                                       [](const auto& p, std::uint32_t r) { return p.first->row < r; });
      if (at == planned.end() || at->first->row != row) kept.emplace_back(row, &b->rows[i]);
    }
  }
  std::sort(kept.begin(), kept.end());
  std::uint64_t block_words = 0;
  for (const auto& p : planned) block_words += p.first->neighbors.size() + p.first->edges.size();
  for (const auto& k : kept) block_words += k.second->neighbors.size() + k.second->edges.size();
  RowBlockFiller block(planned.size() + kept.size(), block_words);
  if (keep_pending) {
    o.pending.reserve(o.pending.size() + planned.size());
    for (const auto& p : planned) o.pending.push_back(*p.first);
  }

  // At most a leaf and 31 internal slots a row, and its payload.
  std::uint64_t expected = 0;
  for (const auto& p : planned) {
    expected += 32 + std::bit_ceil(std::max<std::uint64_t>(p.first->neighbors.size(), 1));
  }
  Arena arena(*words, limits, std::min<std::uint64_t>(expected, std::uint64_t{1} << 22));
  // The planned rows ascend strictly, so they enter the row map as one run:
  // a descent a node instead of a descent a row, and each shared node
  // copied once. The map holds the rows by pointer and reads nothing of
  // them, so it files them while the walk below gives them their spans.
  std::vector<RowEntry> filed;
  filed.reserve(planned.size() + kept.size());
  std::vector<CsrOverlayRow*> made;
  made.reserve(planned.size());
  for (const auto& p : planned) {
    const graph::AdjacencyRowDeviceDelta& c = *p.first;
    made.push_back(block.add(c.row, c.neighbors, c.edges, PayloadSpan{}));
    filed.push_back({csr_overlay_key(c.row), made.back()});
  }
  // The same lists, span and words for the kept rows: only the block
  // holding them moves.
  const std::size_t ours = filed.size();
  for (const auto& [row, r] : kept) {
    filed.push_back({csr_overlay_key(row), block.add(row, r->neighbors, r->edges, r->span)});
  }
  if (!kept.empty()) {
    std::inplace_merge(filed.begin(), filed.begin() + static_cast<std::ptrdiff_t>(ours), filed.end(),
                       [](const auto& a, const auto& b) { return a.key < b.key; });
  }
  // Each planned row's trie path, span and payload, in row order.
  const auto walk = [&]() -> Result<void> {
    TriePath path;
    // The word a row's walk starts from was read by the lookups on another
    // core: asked for a few rows ahead, its line is here when the walk comes.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < planned.size(); ++k) {
      if (k + kAhead < planned.size() && paths[k + kAhead].at < words->size()) {
        __builtin_prefetch(words->data() + paths[k + kAhead].at);
      }
      const auto& [planned_row, had] = planned[k];
      const graph::AdjacencyRowDeviceDelta& c = *planned_row;
      const std::uint32_t leaf = QV_TRY(leaf_of(arena, path, c.row, paths[k]));
      const std::uint64_t d = c.neighbors.size();
      if (d > limits.degree_max) return fail(budget("CSR replacement degree size exceeds u32"));
      PayloadSpan span = had;
      if (had.capacity < d) {
        if (had.capacity != 0) {
          FreeSpanList& list = o.free_spans[std::countr_zero(had.capacity)];
          list = std::make_shared<FreeSpan>(list, had.start);
        }
        const std::uint64_t capacity = std::bit_ceil(d);
        if (capacity > std::min<std::uint64_t>(limits.capacity_max, UINT32_MAX))
          return fail(budget("CSR degree capacity exhausted"));
        FreeSpanList& list = o.free_spans[std::countr_zero(capacity)];
        std::uint32_t start = 0;
        if (list) {
          start = list->start;
          list = list->next;
        } else {
          start = QV_TRY(arena.bump(capacity));
        }
        span = PayloadSpan{start, static_cast<std::uint32_t>(capacity)};
      }
      made[k]->span = span;
      arena.set(2ull * leaf, span.start);
      arena.set(2ull * leaf + 1, static_cast<std::uint32_t>(span.start + d));
      arena.set_pairs(span.start, c.neighbors, c.edges);
    }
    return {};
  };
  // Below this many rows a task costs more than the filing it overlaps.
  constexpr std::size_t kFileBesideWalk = 512;
  Result<void> walked;
  if (filed.size() < kFileBesideWalk || one_thread.load(std::memory_order_relaxed)) {
    walked = walk();
    if (walked) file_rows(o.rows, std::span(filed));
  } else {
    types::parallel_invoke([&] { walked = walk(); }, [&] { file_rows(o.rows, std::span(filed)); });
  }
  QV_CHECK(walked);
  out.words = arena.finish();
  // The generation's blocks: the refiled ones go (none of its rows lies in
  // them now), the plan's own comes.
  auto blocks = std::make_shared<CsrOverlayBlocks>();
  blocks->reserve((o.blocks ? o.blocks->size() : 0) + 1);
  if (o.blocks) {
    for (const auto& b : *o.blocks) {
      if (std::find(refile.begin(), refile.end(), b.get()) == refile.end()) blocks->push_back(b);
    }
  }
  blocks->push_back(std::move(block).done());
  o.blocks = std::move(blocks);

  // The bits of the rows just replaced, over the current bitmap; it grows
  // to cover the node slots and never shrinks.
  const auto bits = host_words(o.bitmap);
  if (!bits) return fail(ErrorCode::Internal, "shared canonical column moved off Metal");
  std::vector<std::pair<std::uint64_t, std::uint32_t>> set;
  set.reserve(planned.size());
  for (const auto& p : planned) set.emplace_back(p.first->row / 32, 1u << (p.first->row % 32));
  if (!std::is_sorted(set.begin(), set.end())) std::sort(set.begin(), set.end());
  OverlayWords bitmap;
  bitmap.word_count = std::max<std::uint64_t>(bits->size(), (node_slots + 31) / 32);
  for (std::size_t i = 0; i < set.size();) {
    const std::uint64_t w = set[i].first;
    std::uint32_t v = 0;
    for (; i < set.size() && set[i].first == w; ++i) v |= set[i].second;
    const std::uint32_t had = w < bits->size() ? (*bits)[w] : 0;
    if ((had | v) != had) bitmap.writes.emplace_back(w, had | v);
  }
  out.bitmap = std::move(bitmap);
  return out;
}

Result<PlannedOverlay> plan_overlay(const GpuResident& image, bool outgoing,
                                    std::span<const graph::AdjacencyRowDeviceDelta> changes, std::uint64_t node_slots,
                                    const OverlayLimits& limits) {
  const ColdCsr cold = QV_TRY(cold_csr(image, outgoing));
  return plan_overlay(outgoing ? image.outgoing_overlay : image.incoming_overlay, cold, changes, node_slots, limits);
}

namespace testing {
void plan_on_one_thread(bool one) { one_thread.store(one, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace structure_delta

// The nodes of a row map no other generation shows are counted down one by
// one, a miss each: inside the drop of a replaced generation that waits
// until after its buffers, so a staging waiting for those (a spare it
// writes) does not wait for this too. The map's blocks go with it.
ResidentCsrOverlay::~ResidentCsrOverlay() {
  if (!(rows.root().unique() || (blocks && blocks.use_count() == 1)) || !metal_pages::dropping_a_hold()) return;
  // The next plans' row maps take their nodes from the pool: dropped after
  // the holds, the map's drop faults in the pool's next pages too.
  struct Host {
    graph::PersistentMap<const CsrOverlayRow*> rows;
    std::shared_ptr<const CsrOverlayBlocks> blocks;
  };
  std::shared_ptr<const void> host;
  try {
    host = std::make_shared<const Host>(std::move(rows), std::move(blocks));
  } catch (const std::bad_alloc&) {
    return;  // the map is dropped with its overlay, as without the queue
  }
  // Else dropped here, on the drop's own thread, which a staging may wait for.
  metal_pages::drop_after_hold_then_fault_pool(host);
}

const CsrOverlayRow* ResidentCsrOverlay::put_row(std::uint64_t row, std::span<const std::uint32_t> neighbors,
                                                 std::span<const std::uint32_t> edges,
                                                 structure_delta::PayloadSpan span) {
  structure_delta::RowBlockFiller filler(1, neighbors.size() + edges.size());
  const CsrOverlayRow* r = filler.add(static_cast<std::uint32_t>(row), neighbors, edges, span);
  auto held = blocks ? std::make_shared<CsrOverlayBlocks>(*blocks) : std::make_shared<CsrOverlayBlocks>();
  held->push_back(std::move(filler).done());
  blocks = std::move(held);
  rows.insert_cow(csr_overlay_key(row), r);
  return r;
}

namespace testing {

OverlayRowBytes overlay_row_bytes(const ResidentCsrOverlay& overlay) {
  OverlayRowBytes out;
  std::vector<const structure_delta::RowBlock*> held;
  if (overlay.blocks) {
    for (const auto& b : *overlay.blocks) {
      held.push_back(b.get());
      out.held = types::sat_add(out.held, b->bytes);
    }
  }
  out.blocks = held.size();
  std::sort(held.begin(), held.end());
  for (const auto& [key, row] : overlay.rows) {
    out.live = types::sat_add(out.live, structure_delta::row_bytes(*row));
    if (!std::binary_search(held.begin(), held.end(), row->block)) ++out.unheld;
  }
  return out;
}

}  // namespace testing

Result<structure_delta::ColdCsr> cold_csr(const GpuResident& image, bool outgoing) {
  const auto offsets = structure_delta::host_words(outgoing ? image.outgoing_offsets : image.incoming_offsets);
  const auto neighbors = structure_delta::host_words(outgoing ? image.outgoing_neighbors : image.incoming_neighbors);
  const auto edges = structure_delta::host_words(outgoing ? image.outgoing_edges : image.incoming_edges);
  if (!offsets || !neighbors || !edges) {
    return fail(ErrorCode::Internal, "the image's adjacency is not in shared buffers");
  }
  return structure_delta::ColdCsr{*offsets, *neighbors, *edges};
}

Result<std::optional<CsrRowView>> csr_row(const GpuResident& image, bool outgoing, std::uint64_t row) {
  const structure_delta::ColdCsr cold = QV_TRY(cold_csr(image, outgoing));
  return csr_row(outgoing ? image.outgoing_overlay : image.incoming_overlay, cold, row);
}

}  // namespace qv::gpu
