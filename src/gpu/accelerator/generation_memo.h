#pragma once
// A value derived from one image generation's columns, kept with the
// generation so later runs over it reuse it instead of deriving it again.
// A published generation is never written (a change makes the next one from
// a clone), so what was derived of it holds until the image is dropped; a
// copy is another generation and starts empty. One value is kept, under the
// key it was made for: a run asking under another key makes and keeps its
// own, so the memo never holds more than one value's memory. The value
// tells its bytes (`kept_bytes()`), counted as the image's own. A next
// generation that changed nothing the value was derived from may take it
// over (`carry`): both then share it, and what it holds goes with the last.

#include <cstdint>
#include <functional>
#include <memory>

#include "types/error.h"
#include "types/mutex.h"

namespace qv::gpu {

class GenerationMemo {
 public:
  GenerationMemo() = default;
  GenerationMemo(const GenerationMemo&) noexcept {}
  // A move is the same generation in another place: it keeps what was made.
  GenerationMemo(GenerationMemo&& from) noexcept {
    types::LockGuard lock(from.mutex_);
    value_ = std::move(from.value_);
    bytes_ = std::move(from.bytes_);
    key_ = from.key_;
    makes_ = from.makes_;
    from.value_.reset();
    from.bytes_ = nullptr;
  }
  GenerationMemo& operator=(const GenerationMemo&) noexcept {
    types::LockGuard lock(mutex_);
    value_.reset();
    bytes_ = nullptr;
    makes_ = 0;
    return *this;
  }

  // The value kept under `key`, or the one `make` returns (kept when it
  // succeeds; a failure keeps nothing, so the next run makes it again).
  // Concurrent runs wait for one make.
  template <typename T>
  types::Result<std::shared_ptr<const T>> get(
      std::uint64_t key, const std::function<types::Result<std::shared_ptr<const T>>()>& make) const {
    types::LockGuard lock(mutex_);
    if (value_ && key_ == key) return std::static_pointer_cast<const T>(value_);
    ++makes_;
    auto made = make();
    if (!made) return made;
    value_ = *made;
    bytes_ = [p = made->get()] { return p->kept_bytes(); };
    key_ = key;
    return made;
  }

  // The value kept under `key`, or none; nothing is made.
  template <typename T>
  std::shared_ptr<const T> find(std::uint64_t key) const {
    types::LockGuard lock(mutex_);
    if (value_ && key_ == key) return std::static_pointer_cast<const T>(value_);
    return nullptr;
  }

  // Shares `from`'s kept value and its key (none when it keeps none); only
  // for a generation whose columns the value reads equal `from`'s. The make
  // count starts over.
  void carry(const GenerationMemo& from) {
    std::shared_ptr<const void> value;
    std::function<std::uint64_t()> bytes;
    std::uint64_t key = 0;
    {
      types::LockGuard lock(from.mutex_);
      value = from.value_, bytes = from.bytes_, key = from.key_;
    }
    types::LockGuard lock(mutex_);
    value_ = std::move(value);
    bytes_ = std::move(bytes);
    key_ = key;
    makes_ = 0;
  }

  // The bytes the kept value holds; 0 without one.
  std::uint64_t kept_bytes() const {
    types::LockGuard lock(mutex_);
    return value_ ? bytes_() : 0;
  }

  // How often a value was made over this generation (for tests).
  std::uint64_t makes() const {
    types::LockGuard lock(mutex_);
    return makes_;
  }

 private:
  mutable types::Mutex mutex_;
  mutable std::shared_ptr<const void> value_ QV_GUARDED_BY(mutex_);
  // Reads the kept value's bytes; set with it.
  mutable std::function<std::uint64_t()> bytes_ QV_GUARDED_BY(mutex_);
  mutable std::uint64_t key_ QV_GUARDED_BY(mutex_) = 0;
  mutable std::uint64_t makes_ QV_GUARDED_BY(mutex_) = 0;
};

}  // namespace qv::gpu
