#pragma once
// Building a new paged vector from a run of elements read in order (a
// stored column read back). Each page is filled in place and filed once,
// where PagedVec::push finds the directory, the tail page and its ownership
// again for every element (ten million of them in each long column of a
// graph of ten million relationships). The result is the vector the same
// pushes would give: same length, same elements on pages of the same
// numbers; only the spare capacity of the last page may differ.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "graph/persistent/element_serialization.h"
#include "graph/persistent/paged_vec.h"
#include "types/cbor.h"

namespace qv::graph {

template <typename T>
class PagedVecBuilder {
 public:
  static constexpr std::uint64_t kPageCapacity = PagedVec<T>::kPageCapacity;

  PagedVecBuilder() = default;
  PagedVecBuilder(const PagedVecBuilder&) = delete;
  PagedVecBuilder& operator=(const PagedVecBuilder&) = delete;

  // How many elements the input says follow (an array's length), before the
  // first push. Only a hint: no page is sized past what is left of it, so a
  // false length allocates at most one page that is not filled.
  void expect(std::uint64_t announced) noexcept {
    left_ = announced;
    announced_ = true;
  }

  void push(T value) {
    if (page_.size() == page_.capacity()) [[unlikely]]
      make_room();
    page_.push_back(std::move(value));
  }

  PagedVec<T> finish() && {
    if (page_.size() != 0) file_page();
    return std::move(vec_);
  }

 private:
  void make_room() {
    const std::uint64_t size = page_.size();
    if (size == kPageCapacity) file_page();
    if (page_.capacity() != 0) {
      // Sized from a length that is spent: the rest of the page, as push
      // gives a new page.
      page_.reserve_exact(kPageCapacity);
      return;
    }
    std::uint64_t capacity = kPageCapacity;
    if (announced_) {
      capacity = std::max<std::uint64_t>(std::min(left_, kPageCapacity), 1);
      left_ -= std::min(left_, capacity);
    }
    page_.reserve_exact(capacity);
  }

  void file_page() {
    const std::uint64_t n = page_.size();
    auto& d = vec_.directory_mut();
    d.page_mut(filed_ / kPageCapacity) = PageRef<T>(new ValuePage<T>(std::exchange(page_, PageBuffer<T>())));
    d.len += n;
    filed_ += n;
  }

  PagedVec<T> vec_;
  PageBuffer<T> page_;
  std::uint64_t filed_ = 0;  // elements on filed pages, a multiple of the page capacity until finish
  std::uint64_t left_ = 0;   // announced elements not yet given a page
  bool announced_ = false;
};

// PagedVec<T>::deserialize through the builder: the same forms accepted
// (an array of any length form with tags skipped, or a byte string for
// element types that take one), the same elements, the same errors.
template <typename T>
cbor::DecodeResult<PagedVec<T>> read_paged_vec(cbor::Decoder& d) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind == cbor::Header::Kind::Array) {
    cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
    PagedVecBuilder<T> b;
    if (const auto n = seq.size()) b.expect(*n);
    while (QV_TRY(d.next(seq))) b.push(QV_TRY(ElementSerialization<T>::read(d)));
    return std::move(b).finish();
  }
  if constexpr (ByteSerializedElement<T>) {
    if (h.kind == cbor::Header::Kind::Bytes) {
      const std::string_view bytes = QV_TRY(d.read_string_body(h));
      PagedVecBuilder<T> b;
      b.expect(bytes.size());
      for (const char c : bytes) b.push(QV_TRY(ElementSerialization<T>::from_byte(static_cast<std::uint8_t>(c))));
      return std::move(b).finish();
    }
  }
  return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "array"));
}

}  // namespace qv::graph
