#pragma once
// PagedVec: a persistent vector of fixed-size elements held in pages of
// page_capacity<T> elements, found through a shared page directory.
//
// A vector is one shared pointer to its directory; copying it is O(1). An
// element write is copy-on-write: it makes the directory record, the map
// path, the page leaf and the page its own (copying what is shared) before
// it changes anything, so other versions keep their contents. An append
// makes only the record its own: it claims the slot past its length in the
// tail page, shared or not, when no other version claimed it (PageBuffer),
// and copies the page only when one did. Every version reads only below its
// own length, so the slots later versions claim are invisible to it. Pages
// may view shared memory; the first write through a version copies such a
// page out.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <source_location>
#include <vector>

#include "graph/persistent/element_serialization.h"
#include "graph/persistent/page_directory.h"
#include "graph/persistent/plain_failure.h"
#include "graph/persistent/shared_flat.h"
#include "types/error.h"

namespace qv::graph {

template <typename T>
class PagedVec;

// Lazy iteration in index order: one directory lookup per page, fill
// references for pages that are not stored.
template <typename T>
class PagedVecIter {
 public:
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;

  PagedVecIter() = default;
  explicit PagedVecIter(const PageDirectory<T>* dir) : dir_(dir) {
    if (dir_ != nullptr) {
      page_count_ = dir_->len / page_capacity<T> + (dir_->len % page_capacity<T> != 0 ? 1 : 0);
      next_page();
    }
  }
  // From element `from` on: a scan over part of the vector starts on the
  // page that holds it.
  PagedVecIter(const PageDirectory<T>* dir, std::uint64_t from) : dir_(dir) {
    if (dir_ == nullptr || from >= dir_->len) return;
    constexpr std::uint64_t cap = page_capacity<T>;
    page_count_ = dir_->len / cap + (dir_->len % cap != 0 ? 1 : 0);
    page_k_ = from / cap;
    next_page();
    if (page_k_ != from / cap + 1) {
      left_ = 0;  // its page is missing: nothing to start from
      return;
    }
    const std::uint64_t skip = from % cap;
    cur_ += skip * step_;
    left_ -= skip;
  }

  const T& operator*() const noexcept { return *cur_; }
  const T* operator->() const noexcept { return cur_; }
  PagedVecIter& operator++() {
    cur_ += step_;
    if (--left_ == 0) next_page();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const PagedVecIter& it, std::default_sentinel_t) noexcept { return it.left_ == 0; }

  // The next element, or null at the end.
  const T* next() {
    if (left_ == 0) return nullptr;
    const T* e = cur_;
    ++*this;
    return e;
  }

 private:
  void next_page() {
    constexpr std::uint64_t cap = page_capacity<T>;
    while (page_k_ < page_count_) {
      const std::uint64_t k = page_k_++;
      const std::uint64_t want = std::min(cap, dir_->len - k * cap);
      std::uint64_t p = 0;
      const ValuePage<T>* page = __builtin_add_overflow(dir_->base_page, k, &p) ? nullptr : dir_->page(p);
      if (page != nullptr) {
        if (page->size() < want)
          types::panicf("paged vector page {} holds {} elements, {} expected", k, page->size(), want);
        cur_ = page->data();
        step_ = 1;
        left_ = want;
        return;
      }
      if (const T* fill = dir_->fill_value()) {
        cur_ = fill;
        step_ = 0;
        left_ = want;
        return;
      }
    }
    left_ = 0;
  }

  const PageDirectory<T>* dir_ = nullptr;
  std::uint64_t page_k_ = 0;
  std::uint64_t page_count_ = 0;
  const T* cur_ = nullptr;
  std::uint64_t step_ = 1;  // 0 while repeating the fill value
  std::uint64_t left_ = 0;  // elements left on the current page
};

template <typename T>
class PagedVec {
 public:
  static_assert(page_capacity<T> > 0, "paged vector elements are at most 16 KiB");
  static constexpr std::uint64_t kPageCapacity = page_capacity<T>;
  static constexpr std::uint64_t kHalfPage = kPageCapacity / 2;
  // Smallest capacity doubling gives to a page of very few elements.
  static constexpr std::uint64_t kMinPageCapacity = std::max<std::uint64_t>(1, std::min<std::uint64_t>(4, kHalfPage));

  using value_type = T;
  using Directory = PageDirectory<T>;

  // The empty vector. No directory is allocated until the first write.
  PagedVec() = default;

  // n elements, all reading `value`; no page is allocated.
  static PagedVec repeat(std::uint64_t n, T value) {
    auto* dir = new Directory();
    PagedVec v(types::Rc<Directory>{dir});
    dir->len = n;
    dir->fill = make_rc_box(std::move(value));
    return v;
  }

  // A vector whose pages view windows of `view`, one per page; no fill.
  static PlainResult<PagedVec> from_shared(SharedFlat<T> view) {
    types::Rc<Directory> dir(new Directory());
    const std::uint64_t total = view.len();
    dir->len = total;
    for (std::uint64_t start = 0; start < total; start += kPageCapacity) {
      const std::uint64_t count = std::min(kPageCapacity, total - start);
      PlainResult<SharedFlat<T>> window = view.slice(start, count);
      if (!window) return std::unexpected(window.error());
      dir->page_mut(start / kPageCapacity) = PageRef<T>(new ValuePage<T>(std::move(*window)));
    }
    return PagedVec(std::move(dir));
  }

  // Replaces this version's contents by pages over `view`, as from_shared
  // builds them; the old directory loses one reference. Unchanged on failure.
  PlainResult<void> rebase_shared(SharedFlat<T> view) {
    PlainResult<PagedVec> built = from_shared(std::move(view));
    if (!built) return std::unexpected(built.error());
    dir_ = std::move(built->dir_);
    return {};
  }

  std::uint64_t len() const noexcept { return dir_ ? dir_->len : 0; }
  bool empty() const noexcept { return len() == 0; }

  // The whole vector as one view when every page is the window of one block
  // that from_shared gave it, end to end and unchanged since (a page written
  // or appended to since is a copy of its own); else none. A reader may then
  // share the block instead of copying the elements.
  std::optional<SharedFlat<T>> one_view() const {
    if (!dir_ || dir_->len == 0) return std::nullopt;
    const std::uint64_t pages = (dir_->len + kPageCapacity - 1) / kPageCapacity;
    const SharedFlat<T>* first = nullptr;
    for (std::uint64_t k = 0; k < pages; ++k) {
      std::uint64_t p = 0;
      if (__builtin_add_overflow(dir_->base_page, k, &p)) return std::nullopt;
      const ValuePage<T>* page = dir_->page(p);
      if (page == nullptr || !page->view()) return std::nullopt;
      const SharedFlat<T>& view = *page->view();
      if (view.len() < std::min(kPageCapacity, dir_->len - k * kPageCapacity)) return std::nullopt;
      if (k == 0) {
        first = &view;
      } else if (!view.allocation().same(first->allocation()) || view.data() != first->data() + k * kPageCapacity) {
        return std::nullopt;
      }
    }
    const auto base = reinterpret_cast<std::uintptr_t>(first->allocation()->base_ptr());
    const auto at = reinterpret_cast<std::uintptr_t>(first->data());
    if (at < base) return std::nullopt;
    PlainResult<SharedFlat<T>> whole = SharedFlat<T>::new_(first->allocation(), at - base, dir_->len);
    if (!whole) return std::nullopt;
    return std::move(*whole);
  }

  // The element at i, the fill value for an unstored one, or null.
  const T* get(std::uint64_t i) const noexcept {
    if (!dir_ || i >= dir_->len) return nullptr;
    std::uint64_t p = 0;
    if (__builtin_add_overflow(dir_->base_page, i / kPageCapacity, &p)) return nullptr;
    if (const ValuePage<T>* page = dir_->page(p)) {
      const std::uint64_t o = i % kPageCapacity;
      if (o < page->size()) return page->data() + o;
    }
    return dir_->fill_value();
  }

  // The last element (as get(len - 1)), read through the append cache when
  // it holds the last page.
  const T* back() const noexcept {
    if (!dir_ || dir_->len == 0) return nullptr;
    const std::uint64_t i = dir_->len - 1;
    std::uint64_t p = 0;
    if (!__builtin_add_overflow(dir_->base_page, i / kPageCapacity, &p)) {
      if (const ValuePage<T>* page = dir_->cached_tail(p)) {
        const std::uint64_t o = i % kPageCapacity;
        if (o < page->size()) return page->data() + o;
      }
    }
    return get(i);
  }

  const T& index(std::uint64_t i, std::source_location loc = std::source_location::current()) const {
    const T* e = get(i);
    if (e == nullptr) out_of_bounds(loc);
    return *e;
  }

  // Whether every element is read from a stored page or the fill. Only then
  // does a scan from any position see what a scan from the start sees there:
  // that one passes over a missing page, this one reads nothing.
  bool every_page_readable() const noexcept {
    if (!dir_ || dir_->len == 0 || dir_->fill_value() != nullptr) return true;
    const std::uint64_t n = dir_->len;
    const std::uint64_t pages = n / kPageCapacity + (n % kPageCapacity != 0 ? 1 : 0);
    for (std::uint64_t k = 0; k < pages; ++k) {
      std::uint64_t p = 0;
      const ValuePage<T>* page = __builtin_add_overflow(dir_->base_page, k, &p) ? nullptr : dir_->page(p);
      if (page == nullptr || page->size() < std::min(kPageCapacity, n - k * kPageCapacity)) return false;
    }
    return true;
  }

  PagedVecIter<T> iter() const { return PagedVecIter<T>(dir_.get()); }
  PagedVecIter<T> iter_from(std::uint64_t from) const { return PagedVecIter<T>(dir_.get(), from); }
  PagedVecIter<T> begin() const { return iter(); }
  std::default_sentinel_t end() const noexcept { return {}; }

  std::vector<T> to_vec() const {
    std::vector<T> out;
    for (const T& e : *this) out.push_back(e);
    return out;
  }

  // Appends at position len. Appends to the page the last append made this
  // version's own skip the copy-on-write descent; an append to a page that
  // other versions share claims the next slot in place when no other
  // version claimed it first (see PageBuffer), copying nothing. Otherwise
  // the tail page is copied: only this version's elements, at full
  // capacity, so that the versions after it append in place again.
  void push(T value) {
    Directory& d = dir_mut();
    const std::uint64_t o = d.len % kPageCapacity;
    std::uint64_t p = 0;
    if (__builtin_add_overflow(d.base_page, d.len / kPageCapacity, &p))
      types::panic("paged vector page number overflow");
    if (ValuePage<T>* tail = d.owned_tail(p); tail != nullptr && !tail->is_shared()) {
      PageBuffer<T>& buf = tail->owned();
      if (buf.size() == o) {
        if (buf.size() == buf.capacity()) buf.reserve_exact(grown_capacity(buf.size()));
        buf.push_back(std::move(value));
        d.len += 1;
        return;
      }
    }
    if constexpr (std::is_nothrow_move_constructible_v<T>) {
      // The page is reached through records other versions may share; only
      // the page's count changes, so nothing on the way is copied.
      if (const ValuePage<T>* page = d.page(p); page != nullptr && !page->is_shared()) {
        if (const_cast<ValuePage<T>*>(page)->owned().try_claim(o, value)) {
          d.len += 1;
          return;
        }
      }
    }
    PageRef<T>& slot = d.page_mut(p);
    if (slot && slot.unique() && !slot->is_shared()) {
      // Record, path and leaf are this version's and so is the page: slots
      // past this version's length are claims of versions that are gone.
      slot->owned().truncate(o);
    }
    if (!slot || !slot.unique() || slot->is_shared() || slot->owned().size() != o) {
      slot = PageRef<T>(new ValuePage<T>(own_copy(slot.get(), o, kPageCapacity, d.fill_value())));
    }
    PageBuffer<T>& buf = slot->owned();
    if (buf.size() == buf.capacity()) buf.reserve_exact(grown_capacity(buf.size()));
    buf.push_back(std::move(value));
    d.len += 1;
    d.set_owned_tail(p, slot.get());
  }

  // Drops the last element from this version (the record alone is made its
  // own; other versions keep theirs). Nothing happens when empty.
  void pop_back() {
    if (!dir_ || dir_->len == 0) return;
    Directory& d = dir_mut();
    d.len -= 1;
  }

  // Writable access to element i, copying what this version shares on the
  // way; null where get would find nothing stored and no fill, or i >= len.
  T* get_mut(std::uint64_t i) {
    if (!dir_ || i >= dir_->len) return nullptr;
    Directory& d = dir_mut();
    std::uint64_t p = 0;
    if (__builtin_add_overflow(d.base_page, i / kPageCapacity, &p)) return nullptr;
    const std::uint64_t o = i % kPageCapacity;
    if (ValuePage<T>* owned = d.owned_tail(p); owned != nullptr && !owned->is_shared()) {
      return o < owned->size() ? owned->owned().data() + o : nullptr;
    }
    // This version's elements of the page; the tail page's copy gets room
    // for the appends that follow (doubling: the write that comes back to
    // the last rows, a presence word, copies again in the next version, so
    // a whole page for each would only be allocated and freed).
    const std::uint64_t start = i - o;
    const std::uint64_t count = std::min(kPageCapacity, d.len - start);
    const bool tail = start + count == d.len;
    PageRef<T>& slot = d.page_mut(p);
    if (!slot) {
      if (d.fill_value() == nullptr) return nullptr;
      slot =
          PageRef<T>(new ValuePage<T>(own_copy(nullptr, count, tail ? grown_capacity(count) : count, d.fill_value())));
    } else if (slot.unique() && !slot->is_shared()) {
      slot->owned().truncate(count);  // claims of versions that are gone
    } else {
      // A page shorter than its share keeps reading the fill past its end.
      const std::uint64_t n = std::min(count, slot->size());
      slot = PageRef<T>(new ValuePage<T>(own_copy(slot.get(), n, tail ? grown_capacity(n) : n, nullptr)));
    }
    ValuePage<T>& page = *slot;
    // Now this version's own, like a page an append made so: writes to the
    // last rows (a presence word, a revision) come here repeatedly.
    d.set_owned_tail(p, &page);
    return o < page.size() ? page.owned().data() + o : nullptr;
  }

  T& index_mut(std::uint64_t i, std::source_location loc = std::source_location::current()) {
    T* e = get_mut(i);
    if (e == nullptr) out_of_bounds(loc);
    return *e;
  }

  // Overwrites element i. The new element is consumed either way.
  PlainResult<void> replace(std::uint64_t i, T value) {
    T* e = get_mut(i);
    if (e == nullptr) return plain_fail("paged vector index is out of bounds");
    *e = std::move(value);
    return {};
  }

  // CBOR form: a definite-length array of every element in index order, fill
  // copies included; one directory lookup per page. Stops at the first
  // failed write.
  types::Result<void> serialize(cbor::Encoder& enc) const {
    const std::uint64_t n = len();
    QV_CHECK(enc.write_array_head(n));
    if (n == 0) return {};
    const Directory& d = *dir_;
    const std::uint64_t pages = n / kPageCapacity + (n % kPageCapacity != 0 ? 1 : 0);
    for (std::uint64_t k = 0; k < pages; ++k) {
      const std::uint64_t want = std::min(kPageCapacity, n - k * kPageCapacity);
      std::uint64_t p = 0;
      const ValuePage<T>* page = __builtin_add_overflow(d.base_page, k, &p) ? nullptr : d.page(p);
      if (page != nullptr) {
        // Writing fewer items than the head announced would corrupt the stream.
        if (page->size() < want)
          types::panicf("paged vector page {} holds {} elements, {} expected", k, page->size(), want);
        const T* data = page->data();
        for (std::uint64_t i = 0; i < want; ++i) QV_CHECK(ElementSerialization<T>::write(enc, data[i]));
      } else if (const T* fill = d.fill_value()) {
        for (std::uint64_t i = 0; i < want; ++i) QV_CHECK(ElementSerialization<T>::write(enc, *fill));
      } else {
        types::panicf("paged vector page {} is missing and the vector has no fill value", k);
      }
    }
    return {};
  }
  types::Result<void> encode(cbor::Encoder& enc) const { return serialize(enc); }

  // Reads an array (tags skipped, any length form) into a new vector by
  // appending; element types that accept it may come as a byte string.
  static cbor::DecodeResult<PagedVec> deserialize(cbor::Decoder& d) {
    const cbor::Header h = QV_TRY(d.pull_untagged());
    if (h.kind == cbor::Header::Kind::Array) {
      cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
      PagedVec v;
      while (QV_TRY(d.next(seq))) v.push(QV_TRY(ElementSerialization<T>::read(d)));
      return v;
    }
    if constexpr (ByteSerializedElement<T>) {
      if (h.kind == cbor::Header::Kind::Bytes) {
        const std::string_view bytes = QV_TRY(d.read_string_body(h));
        PagedVec v;
        for (const char c : bytes) v.push(QV_TRY(ElementSerialization<T>::from_byte(static_cast<std::uint8_t>(c))));
        return v;
      }
    }
    return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "array"));
  }
  static cbor::DecodeResult<PagedVec> decode(cbor::Decoder& d) { return deserialize(d); }

  // The next element of a record given as an array, read as a vector; absent
  // when the array has no element left.
  static cbor::DecodeResult<std::optional<PagedVec>> next_element(cbor::Decoder& d, cbor::Decoder::Seq& seq) {
    if (!QV_TRY(d.next(seq))) return std::optional<PagedVec>();
    return std::optional<PagedVec>(QV_TRY(deserialize(d)));
  }

  // The directory of this version (null for an untouched empty vector).
  const Directory* directory() const noexcept { return dir_.get(); }
  // This version's directory record made unique, for holders that manage
  // pages themselves (discarding a prefix of whole leaves, for instance).
  Directory& directory_mut() {
    Directory& d = dir_mut();
    d.drop_owned_tail();
    return d;
  }
  // Whether two versions share one directory record.
  bool same(const PagedVec& o) const noexcept { return dir_.same(o.dir_); }

 private:
  explicit PagedVec(types::Rc<Directory> dir) noexcept : dir_(std::move(dir)) {}

  Directory& dir_mut() {
    if (!dir_) dir_ = types::Rc<Directory>(new Directory());
    return dir_.make_mut();
  }

  // A page of this version's own holding the first n elements of `from`
  // (owned or a view), the fill value where `from` is missing or shorter,
  // with the given capacity.
  static PageBuffer<T> own_copy(const ValuePage<T>* from, std::uint64_t n, std::uint64_t capacity, const T* fill) {
    const std::uint64_t have = from != nullptr ? std::min(n, from->size()) : 0;
    PageBuffer<T> buf = PageBuffer<T>::copy_prefix(from != nullptr ? from->data() : nullptr, have, capacity);
    if (have < n) {
      // Only a vector with a fill value lacks elements below its length.
      if (fill == nullptr) types::panic("paged vector page is shorter than its length and there is no fill");
      buf.reserve_exact(n);
      for (std::uint64_t k = have; k < n; ++k) buf.push_back(*fill);
    }
    return buf;
  }

  static std::uint64_t grown_capacity(std::uint64_t size) noexcept {
    if (size > kHalfPage && size < kPageCapacity) return kPageCapacity;
    return std::min(kPageCapacity, std::max(size * 2, kMinPageCapacity));
  }

  [[noreturn]] static void out_of_bounds(const std::source_location& loc) {
    types::panicf("paged vector index out of bounds at {}:{}", loc.file_name(), loc.line());
  }

  types::Rc<Directory> dir_;
};

}  // namespace qv::graph
