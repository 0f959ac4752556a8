#include "execution/row/binding.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "execution/result/tree_walk.h"
#include "types/atomic_fence.h"

namespace qv::execution {

// The count is atomic: rows can be handed between worker threads.
struct BindingValue::Box {
  mutable std::atomic<std::uint32_t> refs{1};
  std::uint32_t slot = 0;  // in a ValueMaker's slab; 0 when allocated alone
};

namespace {

using Kind = BindingValue::Kind;

template <typename T>
struct BoxOf final : BindingValue::Box {
  explicit BoxOf(T v) : value(std::move(v)) {}
  T value;
};

// Value boxes in slabs, rounded to the slabs' alignment.
constexpr std::size_t kValueBoxBytes = (sizeof(BoxOf<ResultValue>) + 15) & ~std::size_t{15};

// A path's box: its view, then the node rows and relationship rows the view
// points at, in one block.
struct PathBox final : BindingValue::Box {
  PathView view;
};

std::size_t path_bytes(std::size_t ids) noexcept { return sizeof(PathBox) + ids * sizeof(std::uint32_t); }

// Paths of up to two hops fit the small slab objects, of up to ten the large
// ones; a box's object size follows from its row count alone, so none is
// stored.
constexpr std::size_t kSmallPathBytes = 64;
constexpr std::size_t kLargePathBytes = 128;
static_assert(sizeof(PathBox) + 5 * sizeof(std::uint32_t) <= kSmallPathBytes);

std::size_t path_slab_bytes(std::size_t ids) noexcept {
  const std::size_t bytes = path_bytes(ids);
  return bytes <= kSmallPathBytes ? kSmallPathBytes : bytes <= kLargePathBytes ? kLargePathBytes : 0;
}

PathBox* make_path_box(void* memory, std::uint32_t slot, std::span<const std::uint32_t> nodes,
                       std::span<const std::uint32_t> relationships) noexcept {
  auto* box = new (memory) PathBox();
  box->slot = slot;
  auto* ids = reinterpret_cast<std::uint32_t*>(static_cast<char*>(memory) + sizeof(PathBox));
  std::copy(nodes.begin(), nodes.end(), ids);
  std::copy(relationships.begin(), relationships.end(), ids + nodes.size());
  box->view.nodes = {ids, nodes.size()};
  box->view.relationships = {ids + nodes.size(), relationships.size()};
  return box;
}

template <typename T>
T& payload(BindingValue::Box* box) noexcept {
  return static_cast<BoxOf<T>*>(box)->value;
}

bool is_open(const BindingValue& v) noexcept {
  if (const auto* l = v.as_list()) return !l->empty();
  if (const auto* m = v.as_map()) return !m->empty();
  return false;
}

void delete_box(Kind kind, BindingValue::Box* box) noexcept {
  switch (kind) {
    case Kind::Path: {
      auto* path = static_cast<PathBox*>(box);
      const std::uint32_t slot = path->slot;
      const std::size_t ids = path->view.nodes.size() + path->view.relationships.size();
      path->~PathBox();
      if (slot != 0) {
        Slabs::give_back(path, slot, path_slab_bytes(ids));
      } else {
        ::operator delete(path);
      }
      return;
    }
    case Kind::List: delete static_cast<BoxOf<BindingValue::List>*>(box); return;
    case Kind::Map: delete static_cast<BoxOf<BindingValue::Map>*>(box); return;
    case Kind::Value:
      if (const std::uint32_t slot = box->slot; slot != 0) {
        auto* value = static_cast<BoxOf<ResultValue>*>(box);
        value->~BoxOf<ResultValue>();
        Slabs::give_back(value, slot, kValueBoxBytes);
      } else {
        delete static_cast<BoxOf<ResultValue>*>(box);
      }
      return;
    case Kind::Node:
    case Kind::Relationship:
    case Kind::Absent: return;
  }
}

// Moves the open children of a container this thread owns alone onto
// `pending`; returns whether there were any.
bool detach_children(Kind kind, BindingValue::Box* box, std::vector<BindingValue>* pending) {
  bool any = false;
  if (kind == Kind::List) {
    for (BindingValue& c : payload<BindingValue::List>(box)) {
      if (!is_open(c)) continue;
      if (!pending) return true;
      any = true;
      pending->push_back(std::move(c));
    }
  } else if (kind == Kind::Map) {
    auto& m = payload<BindingValue::Map>(box);
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (!is_open(m[i].second)) continue;
      if (!pending) return true;
      any = true;
      pending->push_back(std::move(m.value_at(i)));
    }
  }
  return any;
}

}  // namespace

BindingValue::BindingValue(const PathRefs& path) : BindingValue(BindingValue::path(path.nodes, path.relationships)) {}

BindingValue BindingValue::path(std::span<const std::uint32_t> nodes, std::span<const std::uint32_t> relationships) {
  void* memory = ::operator new(path_bytes(nodes.size() + relationships.size()));
  return BindingValue(Kind::Path, make_path_box(memory, 0, nodes, relationships));
}
BindingValue::BindingValue(List list) : kind_(Kind::List), box_(new BoxOf<List>(std::move(list))) {}
BindingValue::BindingValue(Map map) : kind_(Kind::Map), box_(new BoxOf<Map>(std::move(map))) {}
BindingValue::BindingValue(ResultValue value) : kind_(Kind::Value), box_(new BoxOf<ResultValue>(std::move(value))) {}

void BindingValue::retain() const noexcept {
  if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
}

void BindingValue::release() noexcept {
  if (!box_) return;
  // The last holder frees without an atomic write: no other thread can hold
  // the box to take a count meanwhile.
  if (box_->refs.load(std::memory_order_acquire) == 1 || box_->refs.fetch_sub(1, std::memory_order_release) == 1) {
    types::acquire_after_release(box_->refs);
    free_box(kind_, box_);
  }
  box_ = nullptr;
}

// A nested container freed the plain way would recurse as deep as it is
// nested; its open descendants are freed from a heap stack instead, each
// one level at a time. A shared descendant only loses a count.
void BindingValue::free_box(Kind kind, Box* box) noexcept {
  if (!detach_children(kind, box, nullptr)) {
    delete_box(kind, box);
    return;
  }
  std::vector<BindingValue> pending;
  detach_children(kind, box, &pending);
  delete_box(kind, box);
  while (!pending.empty()) {
    BindingValue node = std::move(pending.back());
    pending.pop_back();
    if (node.box_->refs.load(std::memory_order_acquire) == 1) detach_children(node.kind_, node.box_, &pending);
  }
}

BindingValue& BindingValue::operator=(const BindingValue& other) noexcept {
  if (this != &other) {
    other.retain();
    BindingValue old(std::move(*this));
    kind_ = other.kind_;
    ref_ = other.ref_;
    box_ = other.box_;
  }
  return *this;
}

BindingValue& BindingValue::operator=(BindingValue&& other) noexcept {
  if (this != &other) {
    // `other` may be a descendant of this binding: take it before the old
    // payload can go.
    BindingValue old(std::move(*this));
    kind_ = other.kind_;
    ref_ = other.ref_;
    box_ = other.box_;
    other.kind_ = Kind::Absent;
    other.box_ = nullptr;
  }
  return *this;
}

const PathView* BindingValue::as_path() const noexcept {
  return kind_ == Kind::Path ? &static_cast<const PathBox*>(box_)->view : nullptr;
}
const BindingValue::List* BindingValue::as_list() const noexcept {
  return kind_ == Kind::List ? &payload<List>(box_) : nullptr;
}
const BindingValue::Map* BindingValue::as_map() const noexcept {
  return kind_ == Kind::Map ? &payload<Map>(box_) : nullptr;
}
const ResultValue* BindingValue::as_value() const noexcept {
  return kind_ == Kind::Value ? &payload<ResultValue>(box_) : nullptr;
}

void BindingValue::make_unique() {
  if (box_->refs.load(std::memory_order_acquire) == 1) return;
  Box* copy = nullptr;
  switch (kind_) {
    case Kind::List: copy = new BoxOf<List>(payload<List>(box_)); break;
    case Kind::Map: copy = new BoxOf<Map>(payload<Map>(box_)); break;
    case Kind::Value: copy = new BoxOf<ResultValue>(payload<ResultValue>(box_)); break;
    case Kind::Path:  // never changed once made: sharing it is safe
    case Kind::Node:
    case Kind::Relationship:
    case Kind::Absent: return;
  }
  Kind kind = kind_;
  release();
  kind_ = kind;
  box_ = copy;
}

BindingValue::List* BindingValue::as_list() {
  if (kind_ != Kind::List) return nullptr;
  make_unique();
  return &payload<List>(box_);
}
BindingValue::Map* BindingValue::as_map() {
  if (kind_ != Kind::Map) return nullptr;
  make_unique();
  return &payload<Map>(box_);
}
ResultValue* BindingValue::as_value() {
  if (kind_ != Kind::Value) return nullptr;
  make_unique();
  return &payload<ResultValue>(box_);
}

namespace {

bool binding_shallow_equal(const BindingValue& a, const BindingValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case BindingValue::Kind::Node: return *a.as_node() == *b.as_node();
    case BindingValue::Kind::Relationship: return *a.as_relationship() == *b.as_relationship();
    case BindingValue::Kind::Path: return *a.as_path() == *b.as_path();
    case BindingValue::Kind::List:
    case BindingValue::Kind::Map: return tree_walk::same_shape(a, b);
    case BindingValue::Kind::Value: return *a.as_value() == *b.as_value();
    case BindingValue::Kind::Absent: return true;
  }
  return false;
}

}  // namespace

ValueMaker::ValueMaker() : slabs_(kValueBoxBytes) {}

BindingValue ValueMaker::make(ResultValue value) {
  const Slabs::Taken taken = slabs_.take();
  auto* box = new (taken.memory) BoxOf<ResultValue>(std::move(value));
  box->slot = taken.slot;
  BindingValue out;
  out.kind_ = Kind::Value;
  out.box_ = box;
  return out;
}

PathMaker::PathMaker() : small_(kSmallPathBytes), large_(kLargePathBytes) {}

BindingValue PathMaker::make(std::span<const std::uint32_t> nodes, std::span<const std::uint32_t> relationships) {
  const std::size_t bytes = path_slab_bytes(nodes.size() + relationships.size());
  if (bytes == 0) return BindingValue::path(nodes, relationships);
  const Slabs::Taken taken = bytes == kSmallPathBytes ? small_.take() : large_.take();
  return BindingValue(Kind::Path, make_path_box(taken.memory, taken.slot, nodes, relationships));
}

bool operator==(const BindingValue& a, const BindingValue& b) {
  return tree_walk::equal_trees(a, b, binding_shallow_equal);
}

}  // namespace qv::execution
