#include "gpu/accelerator/temporal_upload.h"

#include <type_traits>
#include <variant>

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

template <typename T>
Result<void> drop(TensorUpload& up, const std::vector<T>& data, tensor::DType dtype) {
  QV_CHECK(up.optional<T>(data, dtype));
  return {};
}

Result<UploadedTemporal> upload_on_metal(const execution::ResidentProjectImage& image, TensorUpload& up) {
  const auto& canonical = image.temporal_columns;
  const auto& devices = image.temporal.columns;
  if (canonical.size() != devices.size()) {
    return fail(ErrorCode::CorruptStorage, "canonical and device temporal column sets differ");
  }
  UploadedTemporal out;
  for (const graph::TemporalCanonicalColumn& c : canonical) {
    const std::uint8_t kind = c.relationship ? 1 : 0;
    const graph::TemporalDeviceColumn* device = nullptr;
    for (const auto& d : devices) {
      if (d.entity_kind == kind && d.target == c.target && d.property == c.property) {
        device = &d;
        break;
      }
    }
    if (device == nullptr) return fail(ErrorCode::CorruptStorage, "canonical temporal column has no device image");
    if (c.entity_ids.len() != device->entity_ids.size()) {
      return fail(ErrorCode::CorruptStorage, "canonical temporal row count differs from its device image");
    }
    const std::vector<std::uint64_t> entities = c.entity_ids.to_vec();
    const std::vector<std::int64_t> times = c.event_time_nanos.to_vec();
    const std::vector<std::uint64_t> sequences = c.sequence_indexes.to_vec();
    auto e = QV_TRY(up.metal_shared<std::uint64_t>(entities));
    auto t = QV_TRY(up.metal_shared_reserved<std::int64_t>(times, times.size(), "quorvanta shared canonical column"));
    auto q = QV_TRY(up.metal_shared<std::uint64_t>(sequences));
    UploadedPropertyColumns table = QV_TRY(upload_properties(up, c.values, false));
    TemporalMetadata meta;
    meta.entity_ids = e ? e->tensor : std::nullopt;
    meta.times = t ? t->tensor : std::nullopt;
    meta.sequences = q ? q->tensor : std::nullopt;
    const TemporalKey key{kind, c.target, c.property};
    if (c.value_type == graph::TemporalType::Integer) {
      const std::uint64_t rows = entities.size();
      if (times.size() != rows || sequences.size() != rows || c.values.rows() != rows ||
          rows > (std::uint64_t{1} << 31)) {
        return fail(ErrorCode::Internal, "temporal order column shape exceeds its node domain");
      }
      IntegerTemporalColumn col;
      col.rows = rows;
      if (auto it = table.integers.find(c.property); it != table.integers.end()) {
        col.values = it->second.values;
        col.validity = it->second.validity;
      } else {
        const std::vector<std::int64_t> zeros(rows, 0);
        const std::vector<std::uint8_t> nulls(rows, 0);
        auto v = QV_TRY(up.metal_shared<std::int64_t>(zeros));
        auto n = QV_TRY(up.metal_shared<std::uint8_t>(nulls));
        // A column declared temporal before its first sample has no rows,
        // and so no tensors, as its times have none.
        if (!v || !n || (rows > 0 && (!v->tensor || !n->tensor))) {
          return fail(ErrorCode::Internal, "shared null temporal column moved to a non-Metal device");
        }
        col.values = std::move(v->tensor);
        col.validity = std::move(n->tensor);
      }
      col.entity_keys = QV_TRY(up.u64_order_keys(std::span<const std::uint64_t>(entities)));
      col.times = meta.times;
      col.sequence_keys = QV_TRY(up.u64_order_keys(std::span<const std::uint64_t>(sequences)));
      out.integer_columns.insert_or_assign(key, std::move(col));
    }
    table.temporal = std::move(meta);
    out.properties.insert_or_assign(key, std::move(table));
    out.canonical_columns.push_back(c);
  }
  QV_CHECK(upload_temporal_rollups(up, image.temporal.rollups));
  return out;
}

Result<UploadedTemporal> upload_elsewhere(const execution::ResidentProjectImage& image, TensorUpload& up) {
  UploadedTemporal out;
  for (const graph::TemporalDeviceColumn& d : image.temporal.columns) {
    const std::vector<std::int64_t> key_words = {static_cast<std::int64_t>(d.target),
                                                 static_cast<std::int64_t>(d.property.value)};
    QV_CHECK(drop(up, key_words, tensor::DType::I64));
    IntegerTemporalColumn col;
    col.rows = d.entity_ids.size();
    col.entity_keys = QV_TRY(up.u64_order_keys(std::span<const std::uint64_t>(d.entity_ids)));
    col.times = QV_TRY(up.optional<std::int64_t>(d.event_time_nanos, tensor::DType::I64));
    col.sequence_keys = QV_TRY(up.u64_order_keys(std::span<const std::uint64_t>(d.sequence_indexes)));
    col.validity = QV_TRY(up.optional<std::uint8_t>(d.valid, tensor::DType::U8));
    QV_CHECK(up.u64_bits(d.current_entity_ids));
    QV_CHECK(drop(up, d.current_rows, tensor::DType::U32));
    const auto required = [](const std::vector<std::uint32_t>& offsets) -> Result<void> {
      if (offsets.empty()) return fail(ErrorCode::CorruptStorage, "required resident tensor cannot be empty");
      return {};
    };
    const Result<void> values = std::visit(
        [&](const auto& v) -> Result<void> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, graph::TemporalDeviceBooleans>) {
            return drop(up, v.values, tensor::DType::U8);
          } else if constexpr (std::is_same_v<V, graph::TemporalDeviceFloats>) {
            QV_CHECK(up.f64_bits(v.values));
            return {};
          } else if constexpr (std::is_same_v<V, graph::TemporalDeviceStrings>) {
            QV_CHECK(required(v.offsets));
            QV_CHECK(drop(up, v.offsets, tensor::DType::U32));
            return drop(up, v.bytes, tensor::DType::U8);
          } else if constexpr (std::is_same_v<V, graph::TemporalDeviceZonedTimes>) {
            QV_CHECK(drop(up, v.nanos, tensor::DType::I64));
            return drop(up, v.offset_seconds, tensor::DType::I32);
          } else if constexpr (std::is_same_v<V, graph::TemporalDeviceLocalDateTimes>) {
            QV_CHECK(drop(up, v.seconds, tensor::DType::I64));
            return drop(up, v.nanos, tensor::DType::U32);
          } else if constexpr (std::is_same_v<V, graph::TemporalDeviceZonedDateTimes>) {
            QV_CHECK(drop(up, v.seconds, tensor::DType::I64));
            QV_CHECK(drop(up, v.nanos, tensor::DType::U32));
            QV_CHECK(required(v.timezone_offsets));
            QV_CHECK(drop(up, v.timezone_offsets, tensor::DType::U32));
            return drop(up, v.timezone_bytes, tensor::DType::U8);
          } else if constexpr (std::is_same_v<V, graph::TemporalDeviceDurations>) {
            QV_CHECK(drop(up, v.months, tensor::DType::I64));
            QV_CHECK(drop(up, v.days, tensor::DType::I64));
            QV_CHECK(drop(up, v.seconds, tensor::DType::I64));
            return drop(up, v.nanos, tensor::DType::I32);
          } else {
            // Integer, Date and LocalTime: one i64 array; an integer one is
            // the column's values.
            OptTensor t = QV_TRY(up.optional<std::int64_t>(v.values, tensor::DType::I64));
            if (d.value_type == graph::TemporalType::Integer) col.values = std::move(t);
            return {};
          }
        },
        d.values);
    QV_CHECK(values);
    if (d.value_type == graph::TemporalType::Integer) {
      out.integer_columns.insert_or_assign(TemporalKey{d.entity_kind, d.target, d.property}, std::move(col));
    }
  }
  QV_CHECK(upload_temporal_rollups(up, image.temporal.rollups));
  return out;
}

}  // namespace

Result<UploadedTemporal> upload_temporal(const execution::ResidentProjectImage& image, TensorUpload& upload) {
  if (upload.device().is_metal()) return upload_on_metal(image, upload);
  return upload_elsewhere(image, upload);
}

Result<void> upload_temporal_rollups(TensorUpload& up, const std::vector<graph::RollupDeviceColumn>& rollups) {
  for (const graph::RollupDeviceColumn& r : rollups) {
    QV_CHECK(drop(up, r.name, tensor::DType::U8));
    QV_CHECK(up.u64_bits(r.entity_ids));
    QV_CHECK(drop(up, r.start_nanos, tensor::DType::I64));
    QV_CHECK(drop(up, r.end_nanos, tensor::DType::I64));
    QV_CHECK(up.u64_bits(r.count));
    for (const auto* floats : {&r.sum, &r.min, &r.max, &r.avg}) QV_CHECK(up.f64_bits(*floats));
    QV_CHECK(drop(up, r.present, tensor::DType::U8));
  }
  return {};
}

}  // namespace qv::gpu
