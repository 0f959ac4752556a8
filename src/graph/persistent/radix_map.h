#pragma once
// PersistentMap: an ordered, persistent map from 128-bit keys to values.
//
// A 16-way radix trie of fixed depth 32 (one nibble per level, most
// significant first). Leaves hold up to 8 sorted entries and split into a
// branch when they pass that. Copying a map copies one pointer; a write makes
// every node on its own path unique first (a node whose count is one is
// changed in place, a shared one is replaced by a copy whose children stay
// shared), so every other version keeps its nodes bit for bit.
//
// Nodes live in the node pool (graph/persistent/node_pool.h): huge-page
// arenas keep the TLB misses of a descent down.
//
// Depth: walks use loops or explicit stacks. The only recursion left is
// bounded by the trie's fixed depth (at most 33 levels): the destructor chain
// of nested nodes and the re-insertion inside a leaf split.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <optional>
#include <utility>
#include <vector>

#include "graph/persistent/element_serialization.h"
#include "graph/persistent/map_key.h"
#include "graph/persistent/node_pool.h"
#include "graph/persistent/unit.h"
#include "types/error.h"
#include "types/rc.h"

namespace qv::graph {

inline constexpr std::size_t kRadixLeafMax = 8;
inline constexpr std::uint32_t kRadixDepth = 32;

template <typename V>
struct RadixEntry {
  MapKey key;
  [[no_unique_address]] V value;
};

template <typename V>
class RadixBranch;
template <typename V>
class RadixLeaf;

// One trie node, a branch or a leaf. Nodes never point at their parents.
// Freed through RadixRef, which knows the node's kind: no vtable.
template <typename V>
class RadixNode : public types::RefCounted {
 public:
  bool is_branch() const noexcept { return branch_; }
  bool is_leaf() const noexcept { return !branch_; }
  const RadixBranch<V>& as_branch() const noexcept { return static_cast<const RadixBranch<V>&>(*this); }
  RadixBranch<V>& as_branch() noexcept { return static_cast<RadixBranch<V>&>(*this); }
  const RadixLeaf<V>& as_leaf() const noexcept { return static_cast<const RadixLeaf<V>&>(*this); }
  RadixLeaf<V>& as_leaf() noexcept { return static_cast<RadixLeaf<V>&>(*this); }

 protected:
  explicit RadixNode(bool branch) noexcept : branch_(branch) {}
  RadixNode(const RadixNode& o) noexcept : types::RefCounted(o), branch_(o.branch_) {}
  ~RadixNode() = default;

 private:
  bool branch_;
};

// A counted reference to a node. Bit 0 of the pointer marks a leaf, so a
// descent learns a child's kind from the slot it already read and touches one
// cache line per level.
template <typename V>
class RadixRef {
 public:
  RadixRef() noexcept = default;
  RadixRef(std::nullptr_t) noexcept {}  // NOLINT: null converts implicitly
  explicit RadixRef(RadixBranch<V>* b) noexcept : bits_(address(b)) {
    if (b != nullptr) get()->rc_retain();
  }
  explicit RadixRef(RadixLeaf<V>* l) noexcept : bits_(l != nullptr ? address(l) | 1 : 0) {
    if (l != nullptr) get()->rc_retain();
  }
  RadixRef(const RadixRef& o) noexcept : bits_(o.bits_) {
    if (bits_ != 0) get()->rc_retain();
  }
  RadixRef(RadixRef&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  ~RadixRef() { reset(); }
  RadixRef& operator=(const RadixRef& o) noexcept {
    RadixRef(o).swap(*this);
    return *this;
  }
  RadixRef& operator=(RadixRef&& o) noexcept {
    RadixRef(std::move(o)).swap(*this);
    return *this;
  }

  void reset() noexcept;
  void swap(RadixRef& o) noexcept { std::swap(bits_, o.bits_); }

  RadixNode<V>* get() const noexcept { return reinterpret_cast<RadixNode<V>*>(bits_ & ~std::uintptr_t{1}); }
  RadixNode<V>& operator*() const noexcept { return *get(); }
  RadixNode<V>* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return bits_ != 0; }
  bool points_to_leaf() const noexcept { return (bits_ & 1) != 0; }
  // Acquire-ordered: writes of holders that dropped their references are seen.
  bool unique() const noexcept { return bits_ != 0 && get()->rc_unique(); }
  bool same(const RadixRef& o) const noexcept { return bits_ == o.bits_; }
  // The tagged pointer itself (bit 0 set for a leaf), for the lookup descent.
  std::uintptr_t bits() const noexcept { return bits_; }

 private:
  template <typename N>
  static std::uintptr_t address(N* n) noexcept {
    return reinterpret_cast<std::uintptr_t>(static_cast<RadixNode<V>*>(n));
  }
  std::uintptr_t bits_ = 0;
};

// A branch's 16 child slots live inside the node: one allocation per branch
// and one pointer hop per level on lookups.
template <typename V>
class RadixBranch final : public RadixNode<V> {
 public:
  RadixBranch() noexcept : RadixNode<V>(true) {}
  // A copy shares every child (each gains a reference).
  RadixBranch(const RadixBranch& o) noexcept : RadixNode<V>(o), slots(o.slots) {}

  static void* operator new(std::size_t bytes) { return node_pool::allocate(bytes, alignof(RadixBranch)); }
  static void operator delete(void* p, std::size_t bytes) noexcept {
    node_pool::deallocate(p, bytes, alignof(RadixBranch));
  }

  std::array<RadixRef<V>, 16> slots;
};

// A leaf keeps its entries inline after the node header: one allocation per
// leaf and no extra pointer hop on lookups.
template <typename V>
class RadixLeaf final : public RadixNode<V> {
 public:
  using Entry = RadixEntry<V>;

  // An empty leaf with room for `capacity` entries.
  static RadixRef<V> create(std::uint32_t capacity) {
    void* mem = node_pool::allocate(bytes_for(capacity), kAlign);
    return RadixRef<V>(::new (mem) RadixLeaf(capacity));
  }
  // An exactly sized copy; each value copied by its own copy operation.
  RadixRef<V> clone() const {
    RadixRef<V> ref = create(size_);
    RadixLeaf& copy = ref->as_leaf();
    for (std::uint32_t i = 0; i < size_; ++i) copy.push_unchecked(data()[i]);
    return ref;
  }

  RadixLeaf(const RadixLeaf&) = delete;
  RadixLeaf& operator=(const RadixLeaf&) = delete;
  ~RadixLeaf() { std::destroy_n(data(), size_); }
  // The block's size follows from the capacity, read before the leaf goes.
  static void operator delete(RadixLeaf* p, std::destroying_delete_t) noexcept {
    const std::size_t bytes = bytes_for(p->cap_);
    p->~RadixLeaf();
    node_pool::deallocate(p, bytes, kAlign);
  }

  std::uint32_t size() const noexcept { return size_; }
  std::uint32_t capacity() const noexcept { return cap_; }
  Entry* data() noexcept { return std::launder(reinterpret_cast<Entry*>(reinterpret_cast<char*>(this) + header())); }
  const Entry* data() const noexcept {
    return std::launder(reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(this) + header()));
  }
  std::span<Entry> entries() noexcept { return {data(), size_}; }
  std::span<const Entry> entries() const noexcept { return {data(), size_}; }

  const Entry* find(MapKey key) const noexcept {
    const Entry* e = data();
    for (std::uint32_t i = 0; i < size_; ++i) {
      if (e[i].key >= key) return e[i].key == key ? e + i : nullptr;
    }
    return nullptr;
  }
  Entry* find(MapKey key) noexcept { return const_cast<Entry*>(std::as_const(*this).find(key)); }

  // Removes the entry at `pos` of this (unique) leaf; its capacity stays.
  void erase_at(std::uint32_t pos) {
    Entry* d = data();
    std::move(d + pos + 1, d + size_, d + pos);
    std::destroy_at(d + size_ - 1);
    --size_;
  }

  // Appends; the caller guarantees room and ascending order.
  void push_unchecked(Entry e) {
    std::construct_at(data() + size_, std::move(e));
    ++size_;
  }

  // Inserts at `pos` of the unique leaf at `ref`, moving it to a larger leaf
  // when it is full (the reference then points at the new leaf).
  static void insert_at(RadixRef<V>& ref, std::uint32_t pos, Entry e) {
    RadixLeaf& leaf = ref->as_leaf();
    if (leaf.size_ < leaf.cap_) {
      Entry* d = leaf.data();
      if (pos == leaf.size_) {
        std::construct_at(d + pos, std::move(e));
      } else {
        std::construct_at(d + leaf.size_, std::move(d[leaf.size_ - 1]));
        std::move_backward(d + pos, d + leaf.size_ - 1, d + leaf.size_);
        d[pos] = std::move(e);
      }
      ++leaf.size_;
      return;
    }
    // Growth doubles, up to the nine entries a leaf holds just before it splits.
    const std::uint32_t cap =
        std::max<std::uint32_t>(leaf.size_ + 1, std::min<std::uint32_t>(leaf.cap_ * 2, kRadixLeafMax + 1));
    RadixRef<V> bigger = create(cap);
    RadixLeaf& b = bigger->as_leaf();
    Entry* d = leaf.data();
    for (std::uint32_t i = 0; i < pos; ++i) b.push_unchecked(std::move(d[i]));
    b.push_unchecked(std::move(e));
    for (std::uint32_t i = pos; i < leaf.size_; ++i) b.push_unchecked(std::move(d[i]));
    ref = std::move(bigger);
  }

 private:
  static constexpr std::size_t kAlign = alignof(Entry) > alignof(RadixNode<V>) ? alignof(Entry) : alignof(RadixNode<V>);
  static constexpr std::size_t header() noexcept {
    return (sizeof(RadixLeaf) + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
  }
  static std::size_t bytes_for(std::uint32_t capacity) noexcept {
    return header() + std::size_t{capacity} * sizeof(Entry);
  }

  explicit RadixLeaf(std::uint32_t capacity) noexcept : RadixNode<V>(false), cap_(capacity) {}

  std::uint32_t size_ = 0;
  std::uint32_t cap_;
};

// Dropping the last reference frees the node; its children go the same way,
// a recursion bounded by the trie depth.
template <typename V>
void RadixRef<V>::reset() noexcept {
  RadixNode<V>* n = get();
  if (n != nullptr && n->rc_release()) {
    if (points_to_leaf()) {
      delete static_cast<RadixLeaf<V>*>(n);
    } else {
      delete static_cast<RadixBranch<V>*>(n);
    }
  }
  bits_ = 0;
}

namespace radix_detail {

template <typename V>
RadixRef<V> new_leaf(MapKey key, V value) {
  RadixRef<V> ref = RadixLeaf<V>::create(1);
  ref->as_leaf().push_unchecked(RadixEntry<V>{key, std::move(value)});
  return ref;
}

// Copy-on-write step: a shared node is replaced, where `ref` points at it, by
// a copy; the copied node loses one reference.
template <typename V>
RadixNode<V>* make_unique_node(RadixRef<V>& ref) {
  if (!ref.unique()) {
    const RadixNode<V>& n = *ref;
    if (n.is_branch()) {
      ref = RadixRef<V>(new RadixBranch<V>(n.as_branch()));
    } else {
      ref = n.as_leaf().clone();
    }
  }
  return ref.get();
}

[[noreturn]] inline void branch_too_deep() {
  types::panic("internal error: entered unreachable code: radix branch exceeded its fixed depth");
}

// Walks from a node at `level` to the leaf that would hold `key`, without
// changing anything; null when no such leaf exists. The descent works on the
// tagged slot words and on one 64-bit half of the key at a time, shifted so
// that each level reads its top nibble: few instructions per level let the
// CPU overlap independent lookups. Always inlined: as an out-of-line call
// it measured four times slower on independent random lookups.
template <typename V>
[[gnu::always_inline]] inline const RadixLeaf<V>* find_leaf(const RadixRef<V>& start, std::uint32_t level,
                                                            MapKey key) noexcept {
  std::uintptr_t bits = start.bits();
  if (bits == 0) return nullptr;
  const std::uint64_t low = key_low(key);
  std::uint64_t rest = level < 16 ? key_high(key) << (4 * level) : low << (4 * (level - 16));  // level <= 31
  while ((bits & 1) == 0) {
    if (level >= kRadixDepth) [[unlikely]]
      return nullptr;
    // A branch's word is its address: bit 0 is clear.
    const auto* branch = static_cast<const RadixBranch<V>*>(reinterpret_cast<const RadixNode<V>*>(bits));
    bits = branch->slots[rest >> 60].bits();
    if (bits == 0) return nullptr;
    ++level;
    rest = level == 16 ? low : rest << 4;
  }
  return &reinterpret_cast<const RadixNode<V>*>(bits - 1)->as_leaf();
}

}  // namespace radix_detail

template <typename V>
std::optional<V> insert_radix_cow(RadixRef<V>& node, std::uint32_t level, MapKey key, V value);

namespace radix_detail {

// Turns the unique leaf at `ref` (level below 32, 9 entries) into a branch at
// the same level and place. Re-inserting may split a child in turn; that
// recursion is bounded by the trie depth.
template <typename V>
void split_leaf(RadixRef<V>& ref, std::uint32_t level) {
  // The old leaf stays alive (its entries moved from) until `ref` is replaced.
  auto* branch = new RadixBranch<V>();
  RadixRef<V> branch_ref(branch);
  for (RadixEntry<V>& e : ref->as_leaf().entries()) {
    RadixRef<V>& slot = branch->slots[key_nibble(e.key, level)];
    if (!slot) {
      slot = new_leaf<V>(e.key, std::move(e.value));
    } else {
      (void)insert_radix_cow<V>(slot, level + 1, e.key, std::move(e.value));
    }
  }
  ref = std::move(branch_ref);
}

}  // namespace radix_detail

// Inserts or replaces `key` below `node`, which sits at `level`, making every
// node on the path unique. Returns the previous value (for a key set: whether
// the key was present).
template <typename V>
std::optional<V> insert_radix_cow(RadixRef<V>& node, std::uint32_t level, MapKey key, V value) {
  RadixRef<V>* ref = &node;
  for (;;) {
    RadixNode<V>* n = radix_detail::make_unique_node(*ref);
    if (n->is_leaf()) {
      RadixLeaf<V>& leaf = n->as_leaf();
      RadixEntry<V>* d = leaf.data();
      std::uint32_t pos = 0;
      while (pos < leaf.size() && d[pos].key < key) ++pos;
      if (pos < leaf.size() && d[pos].key == key) {
        std::optional<V> previous(std::move(d[pos].value));
        d[pos].value = std::move(value);
        return previous;
      }
      RadixLeaf<V>::insert_at(*ref, pos, RadixEntry<V>{key, std::move(value)});
      if (level < kRadixDepth && (*ref)->as_leaf().size() > kRadixLeafMax) radix_detail::split_leaf(*ref, level);
      return std::nullopt;
    }
    if (level >= kRadixDepth) radix_detail::branch_too_deep();
    RadixRef<V>& slot = n->as_branch().slots[key_nibble(key, level)];
    if (!slot) {
      slot = radix_detail::new_leaf<V>(key, std::move(value));
      return std::nullopt;
    }
    ref = &slot;
    ++level;
  }
}

template <typename V>
struct RadixRemoval {
  RadixRef<V> node;          // the node that replaces the one given; null when empty
  std::optional<V> removed;  // the removed value, when the key was present
};

// Removes `key` below `node` (at `level`) without changing any node: the path
// is rebuilt from new nodes even when it is unshared.
template <typename V>
RadixRemoval<V> remove_radix(const RadixRef<V>& node, std::uint32_t level, MapKey key) {
  std::array<const RadixBranch<V>*, kRadixDepth + 1> path{};
  std::uint32_t depth = 0;
  const RadixNode<V>* n = node.get();
  std::uint32_t lv = level;
  while (n != nullptr && n->is_branch()) {
    if (lv >= kRadixDepth) return {node, std::nullopt};
    path[depth++] = &n->as_branch();
    n = n->as_branch().slots[key_nibble(key, lv)].get();
    ++lv;
  }
  if (n == nullptr) return {node, std::nullopt};
  const RadixLeaf<V>& leaf = n->as_leaf();
  const RadixEntry<V>* hit = leaf.find(key);
  if (hit == nullptr) return {node, std::nullopt};

  std::optional<V> removed(hit->value);
  RadixRef<V> child;
  if (leaf.size() > 1) {
    child = RadixLeaf<V>::create(leaf.size() - 1);
    for (const RadixEntry<V>& e : leaf.entries()) {
      if (&e != hit) child->as_leaf().push_unchecked(e);
    }
  }
  while (depth > 0) {
    --depth;
    auto* copy = new RadixBranch<V>(*path[depth]);
    RadixRef<V> copy_ref(copy);
    copy->slots[key_nibble(key, level + depth)] = std::move(child);
    const bool empty = std::all_of(copy->slots.begin(), copy->slots.end(), [](const RadixRef<V>& s) { return !s; });
    if (!empty) child = std::move(copy_ref);
  }
  return {std::move(child), std::move(removed)};
}

// Yields (key, value) in ascending key order. Holds pointers into the map's
// nodes: the map must not change while the iterator is alive.
template <typename V>
class PersistentMapIter {
 public:
  using value_type = std::pair<MapKey, const V&>;
  using difference_type = std::ptrdiff_t;

  PersistentMapIter() = default;
  explicit PersistentMapIter(const RadixNode<V>* root) {
    if (root != nullptr) {
      stack_.push_back(root);
      advance();
    }
  }

  // The next entry, or null at the end.
  const RadixEntry<V>* next() {
    if (cur_ == end_) return nullptr;
    const RadixEntry<V>* e = cur_++;
    if (cur_ == end_) advance();
    return e;
  }

  std::pair<MapKey, const V&> operator*() const { return {cur_->key, cur_->value}; }
  PersistentMapIter& operator++() {
    if (++cur_ == end_) advance();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const PersistentMapIter& it, std::default_sentinel_t) noexcept { return it.cur_ == it.end_; }

 private:
  void advance() {
    while (cur_ == end_) {
      if (stack_.empty()) {
        cur_ = end_ = nullptr;
        return;
      }
      const RadixNode<V>* n = stack_.back();
      stack_.pop_back();
      if (n->is_leaf()) {
        cur_ = n->as_leaf().data();
        end_ = cur_ + n->as_leaf().size();
      } else {
        const auto& slots = n->as_branch().slots;
        for (std::size_t i = 16; i-- > 0;) {
          if (slots[i]) stack_.push_back(slots[i].get());
        }
      }
    }
  }

  std::vector<const RadixNode<V>*> stack_;
  const RadixEntry<V>* cur_ = nullptr;
  const RadixEntry<V>* end_ = nullptr;
};

template <typename V>
class PersistentMap {
 public:
  using value_type = V;
  using Node = RadixNode<V>;
  using Entry = RadixEntry<V>;

  PersistentMap() = default;
  // Constant time: the copy shares every node.
  PersistentMap(const PersistentMap&) = default;
  PersistentMap& operator=(const PersistentMap&) = default;
  PersistentMap(PersistentMap&& o) noexcept
      : root_(std::move(o.root_)), len_(std::exchange(o.len_, 0)), root_level_(std::exchange(o.root_level_, 0)) {}
  PersistentMap& operator=(PersistentMap&& o) noexcept {
    if (this != &o) {
      root_ = std::move(o.root_);
      len_ = std::exchange(o.len_, 0);
      root_level_ = std::exchange(o.root_level_, 0);
    }
    return *this;
  }

  std::uint64_t len() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  std::uint32_t root_level() const noexcept { return root_level_; }
  const RadixRef<V>& root() const noexcept { return root_; }

  const V* get(MapKey key) const noexcept {
    if (!root_ || leading_zero_nibbles(key) < root_level_) return nullptr;
    const RadixLeaf<V>* leaf = radix_detail::find_leaf<V>(root_, root_level_, key);
    if (leaf == nullptr) return nullptr;
    const Entry* e = leaf->find(key);
    return e != nullptr ? &e->value : nullptr;
  }
  bool contains(MapKey key) const noexcept { return get(key) != nullptr; }

  // Inserts or replaces; a replaced value is released.
  void insert_cow(MapKey key, V value) { (void)insert(key, std::move(value)); }

  // Inserts or replaces; returns the previous value when the key was present.
  std::optional<V> insert(MapKey key, V value) {
    const std::uint32_t t = target_level(key);
    if (!root_) {
      root_level_ = t;
      root_ = radix_detail::new_leaf<V>(key, std::move(value));
      len_ += 1;
      return std::nullopt;
    }
    lower_root_to(t);
    std::optional<V> previous = insert_radix_cow<V>(root_, root_level_, key, std::move(value));
    if (!previous) len_ += 1;
    return previous;
  }

  std::optional<V> remove(MapKey key) {
    if (!root_ || leading_zero_nibbles(key) < root_level_) return std::nullopt;
    RadixRemoval<V> r = remove_radix<V>(root_, root_level_, key);
    if (!r.removed) return std::nullopt;
    root_ = std::move(r.node);
    if (len_ > 0) len_ -= 1;
    return std::move(r.removed);
  }

  // As remove, but the nodes on the key's path that this map alone holds
  // are changed in place; shared ones are copied first, as insert does. For
  // a map written many times between copies (a writer's working version),
  // where remove would rebuild the whole path on every call. Nothing is
  // copied when the key is absent.
  std::optional<V> remove_cow(MapKey key) {
    if (get(key) == nullptr) return std::nullopt;
    std::array<RadixRef<V>*, kRadixDepth + 1> path{};
    std::uint32_t depth = 0;
    RadixRef<V>* ref = &root_;
    std::uint32_t level = root_level_;
    for (;;) {
      RadixNode<V>* n = radix_detail::make_unique_node(*ref);
      if (n->is_leaf()) break;
      path[depth++] = ref;
      ref = &n->as_branch().slots[key_nibble(key, level)];
      ++level;
    }
    RadixLeaf<V>& leaf = (*ref)->as_leaf();
    RadixEntry<V>* hit = leaf.find(key);
    std::optional<V> removed(std::move(hit->value));
    leaf.erase_at(static_cast<std::uint32_t>(hit - leaf.data()));
    if (leaf.size() == 0) {
      // Branches left without a child go as well, as remove drops them.
      ref->reset();
      while (depth > 0) {
        RadixRef<V>* up = path[--depth];
        const auto& slots = (*up)->as_branch().slots;
        if (std::any_of(slots.begin(), slots.end(), [](const RadixRef<V>& s) { return bool(s); })) break;
        up->reset();
      }
    }
    if (len_ > 0) len_ -= 1;
    return removed;
  }

  PersistentMapIter<V> iter() const { return PersistentMapIter<V>(root_.get()); }

  // The entry of the least key, or null when empty: a leftmost descent,
  // without the iterator's stack (branches and leaves are never empty).
  const Entry* first() const noexcept {
    const RadixNode<V>* n = root_.get();
    while (n != nullptr && n->is_branch()) {
      const auto& slots = n->as_branch().slots;
      const auto* slot = std::find_if(slots.begin(), slots.end(), [](const RadixRef<V>& s) { return bool(s); });
      n = slot == slots.end() ? nullptr : slot->get();
    }
    return n != nullptr && n->as_leaf().size() > 0 ? n->as_leaf().data() : nullptr;
  }

  // CBOR form: a definite-length map of the entries in ascending key order,
  // keys as unsigned integers (tag-2 bignums from 2^64 on). Stops at the
  // first failed write.
  types::Result<void> serialize(cbor::Encoder& enc) const {
    QV_CHECK(enc.write_map_head(len_));
    PersistentMapIter<V> it = iter();
    while (const Entry* e = it.next()) {
      QV_CHECK(enc.write_u128(e->key));
      QV_CHECK(ElementSerialization<V>::write(enc, e->value));
    }
    return {};
  }
  types::Result<void> encode(cbor::Encoder& enc) const { return serialize(enc); }

  // Reads a map (tags skipped, any length form, entries in any order) into a
  // new map; a repeated key fails the read.
  static cbor::DecodeResult<PersistentMap> deserialize(cbor::Decoder& d) {
    const cbor::Header h = QV_TRY(d.pull_untagged());
    if (h.kind != cbor::Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
    cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
    PersistentMap m;
    while (QV_TRY(d.next(seq))) {
      const MapKey key = QV_TRY(d.read_u128());
      V value = QV_TRY(ElementSerialization<V>::read(d));
      if (m.insert(key, std::move(value)).has_value())
        return cbor::fail_decode(cbor::custom("persistent map contains a duplicate key"));
    }
    return m;
  }
  static cbor::DecodeResult<PersistentMap> decode(cbor::Decoder& d) { return deserialize(d); }
  PersistentMapIter<V> begin() const { return iter(); }
  std::default_sentinel_t end() const noexcept { return {}; }

  // Makes room for a key of target level `t` above a present root: pushes
  // branch roots (old root in slot 0) or lowers a leaf root's level. Shared
  // with the page directory, which inserts below the root itself.
  void lower_root_to(std::uint32_t t) {
    if (!root_) return;
    if (root_->is_branch()) {
      while (t < root_level_) {
        auto* b = new RadixBranch<V>();
        RadixRef<V> ref(b);
        b->slots[0] = std::move(root_);
        root_ = std::move(ref);
        root_level_ -= 1;
      }
    } else {
      root_level_ = std::min(root_level_, t);
    }
  }

  // Low-level access for the structures built on the map (page directory,
  // readers): the root reference and the counters they keep in step.
  RadixRef<V>& root_mut() noexcept { return root_; }
  void set_root_level(std::uint32_t level) noexcept { root_level_ = level; }
  void set_len(std::uint64_t len) noexcept { len_ = len; }

  // Finds `key`, making every node on its path and its leaf unique; null when
  // the key is absent. A miss may still have copied shared nodes on the
  // key's path: use it for keys that are present or about to be inserted.
  V* find_cow(MapKey key) {
    if (!root_ || leading_zero_nibbles(key) < root_level_) return nullptr;
    RadixRef<V>* ref = &root_;
    std::uint32_t level = root_level_;
    for (;;) {
      RadixNode<V>* n = radix_detail::make_unique_node(*ref);
      if (n->is_leaf()) {
        Entry* e = n->as_leaf().find(key);
        return e != nullptr ? &e->value : nullptr;
      }
      if (level >= kRadixDepth) return nullptr;
      ref = &n->as_branch().slots[key_nibble(key, level)];
      if (!*ref) return nullptr;
      ++level;
    }
  }

 private:
  RadixRef<V> root_;
  std::uint64_t len_ = 0;
  std::uint32_t root_level_ = 0;
};

}  // namespace qv::graph
