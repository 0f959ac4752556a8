#include "execution/row/binding.h"

#include <atomic>
#include <new>
#include <utility>

#include "execution/result/tree_walk.h"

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
    case Kind::Path:
      delete static_cast<BoxOf<PathRefs>*>(box);
      return;
    case Kind::List:
      delete static_cast<BoxOf<BindingValue::List>*>(box);
      return;
    case Kind::Map:
      delete static_cast<BoxOf<BindingValue::Map>*>(box);
      return;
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
    case Kind::Absent:
      return;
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

BindingValue::BindingValue(PathRefs path) : kind_(Kind::Path), box_(new BoxOf<PathRefs>(std::move(path))) {}
BindingValue::BindingValue(List list) : kind_(Kind::List), box_(new BoxOf<List>(std::move(list))) {}
BindingValue::BindingValue(Map map) : kind_(Kind::Map), box_(new BoxOf<Map>(std::move(map))) {}
BindingValue::BindingValue(ResultValue value) : kind_(Kind::Value), box_(new BoxOf<ResultValue>(std::move(value))) {}

void BindingValue::retain() const noexcept {
  if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
}

void BindingValue::release() noexcept {
  if (!box_) return;
  if (box_->refs.fetch_sub(1, std::memory_order_release) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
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

const PathRefs* BindingValue::as_path() const noexcept {
  return kind_ == Kind::Path ? &payload<PathRefs>(box_) : nullptr;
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
    case Kind::Path:
      copy = new BoxOf<PathRefs>(payload<PathRefs>(box_));
      break;
    case Kind::List:
      copy = new BoxOf<List>(payload<List>(box_));
      break;
    case Kind::Map:
      copy = new BoxOf<Map>(payload<Map>(box_));
      break;
    case Kind::Value:
      copy = new BoxOf<ResultValue>(payload<ResultValue>(box_));
      break;
    case Kind::Node:
    case Kind::Relationship:
    case Kind::Absent:
      return;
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
    case BindingValue::Kind::Node:
      return *a.as_node() == *b.as_node();
    case BindingValue::Kind::Relationship:
      return *a.as_relationship() == *b.as_relationship();
    case BindingValue::Kind::Path:
      return *a.as_path() == *b.as_path();
    case BindingValue::Kind::List:
    case BindingValue::Kind::Map:
      return tree_walk::same_shape(a, b);
    case BindingValue::Kind::Value:
      return *a.as_value() == *b.as_value();
    case BindingValue::Kind::Absent:
      return true;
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

bool operator==(const BindingValue& a, const BindingValue& b) { return tree_walk::equal_trees(a, b, binding_shallow_equal); }

}  // namespace qv::execution
