#include "graph/columns/byte_values.h"

#include "graph/columns/mixed.h"
#include "graph/columns/typed_column.h"

namespace qv::graph {

using types::ErrorCode;

ByteValues::ByteValues() = default;
ByteValues::ByteValues(const ByteValues&) = default;
ByteValues::ByteValues(ByteValues&&) noexcept = default;
ByteValues& ByteValues::operator=(const ByteValues&) = default;
ByteValues& ByteValues::operator=(ByteValues&&) noexcept = default;
ByteValues::~ByteValues() = default;

ByteValues ByteValues::empty_rows(std::uint64_t n) {
  ByteValues out;
  out.payload_ = PackedLists<std::uint8_t>::empty_rows(n);
  return out;
}

ByteValues ByteValues::with_typed_base(types::Rc<MixedTypedBase> base, std::uint64_t rows, std::uint64_t byte_count) {
  ByteValues out;
  out.byte_count_ = byte_count;
  out.typed_base_ = std::move(base);
  out.payload_ = PackedLists<std::uint8_t>::empty_rows(rows);
  return out;
}

bool ByteValues::reads_source(std::uint64_t row) const {
  return typed_base_ && row < typed_base_->column.rows() && overridden_rows_.get(map_key(0, row)) == nullptr;
}

std::optional<ByteRow> ByteValues::get(std::uint64_t row) const {
  if (reads_source(row)) {
    auto value = typed_base_->column.get(row, typed_base_->dictionary);
    if (!value) return std::nullopt;
    if (value->is_null()) return ByteRow(std::vector<std::uint8_t>());
    auto encoded = mixed_payload(*value);
    if (!encoded || !*encoded) return std::nullopt;
    return ByteRow(std::move(**encoded));
  }
  auto row_bytes = payload_.get(row);
  if (!row_bytes) return std::nullopt;
  return ByteRow(*row_bytes);
}

types::Result<void> ByteValues::push(std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  if (byte_count_ > kMaxByteCount || n > kMaxByteCount - byte_count_) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "byte column exhausted");
  }
  QV_CHECK(payload_.push(bytes));
  byte_count_ += n;
  flat_.reset();
  return {};
}

types::Result<void> ByteValues::replace(std::uint64_t row, std::span<const std::uint8_t> bytes) {
  auto old = get(row);
  if (!old) return types::fail(ErrorCode::InvalidData, "byte row is out of bounds");
  const std::uint64_t old_len = old->size();
  const std::uint64_t n = bytes.size();
  if (byte_count_ < old_len) return types::fail(ErrorCode::ResultBudgetExceeded, "byte column exhausted");
  const std::uint64_t rest = byte_count_ - old_len;
  if (rest > kMaxByteCount || n > kMaxByteCount - rest) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "byte column exhausted");
  }
  QV_CHECK(payload_.replace(row, bytes));
  byte_count_ = rest + n;
  if (typed_base_) overridden_rows_.insert_cow(map_key(0, row), Unit{});
  flat_.reset();
  return {};
}

const FlatLists<std::uint8_t>& ByteValues::flattened() const {
  return flat_.get_or_init([&] {
    FlatLists<std::uint8_t> out;
    out.offsets.push_back(0);
    std::uint64_t total = 0;
    const std::uint64_t rows = payload_.row_count();
    for (std::uint64_t r = 0; r < rows; ++r) {
      // A row that cannot be read still gets its (empty) entry, so the
      // offsets always cover every row.
      if (auto row = get(r)) {
        const auto bytes = row->bytes();
        out.values.insert(out.values.end(), bytes.begin(), bytes.end());
        total += bytes.size();
      }
      if (total > kMaxByteCount) types::panic("byte values exceed 32-bit offsets");
      out.offsets.push_back(static_cast<std::uint32_t>(total));
    }
    return out;
  });
}

std::span<const std::uint8_t> ByteValues::values() const {
  if (typed_base_) return flattened().values;
  return payload_.values();
}

std::span<const std::uint32_t> ByteValues::offsets() const {
  if (typed_base_) return flattened().offsets;
  return payload_.offsets();
}

types::Result<void> ByteValues::rebase_shared_spans(SharedFlat<std::uint32_t> spans, SharedFlat<std::uint8_t> bytes) {
  const std::uint64_t words = spans.len();
  if (words % 2 != 0) {
    return types::fail(ErrorCode::CorruptStorage, "shared row spans have an odd descriptor count");
  }
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < words; i += 2) {
    const std::uint64_t start = spans.data()[i];
    const std::uint64_t end = spans.data()[i + 1];
    if (end < start || end > bytes.len()) {
      return types::fail(ErrorCode::CorruptStorage, "shared row span is outside its payload");
    }
    total += end - start;
    if (total > kMaxByteCount) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "shared row payload exhausted");
    }
  }
  payload_.install_base(SharedPackedBase<std::uint8_t>{std::move(spans), std::move(bytes), SharedPackedLayout::Spans},
                        total);
  byte_count_ = total;
  typed_base_.reset();
  overridden_rows_ = PersistentMap<Unit>();
  flat_.reset();
  return {};
}

std::uint64_t ByteValues::estimated_bytes() const noexcept {
  std::uint64_t total = payload_.packed_bytes();
  if (typed_base_) {
    const std::uint64_t source = typed_base_->column.estimated_bytes();
    total = total + source < total ? UINT64_MAX : total + source;
  }
  return total;
}

}  // namespace qv::graph
