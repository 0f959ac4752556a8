#include "artifact_loader/verified_safetensors.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "artifact_loader/strict_json.h"

namespace qv::artifact_loader {

namespace fs = std::filesystem;
using types::Error;
using types::ErrorCode;
using types::Result;

namespace {

// The published format's own ceiling on the JSON header.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

Error format_error(const fs::path& path, std::string_view text) { return artifact_io_error(path, text); }

std::optional<std::pair<SafetensorsDType, std::uint64_t>> parse_dtype(std::string_view s) {
  using D = SafetensorsDType;
  static const std::pair<std::string_view, std::pair<D, std::uint64_t>> kTable[] = {
      {"F32", {D::F32, 4}}, {"F16", {D::F16, 2}}, {"BF16", {D::BF16, 2}}, {"F64", {D::F64, 8}}, {"I64", {D::I64, 8}},
      {"I32", {D::I32, 4}}, {"I16", {D::I16, 2}}, {"I8", {D::I8, 1}},     {"U8", {D::U8, 1}},   {"BOOL", {D::BOOL, 1}}};
  for (const auto& [name, v] : kTable)
    if (name == s) return v;
  return std::nullopt;
}

std::uint64_t dtype_size(SafetensorsDType d) {
  switch (d) {
    case SafetensorsDType::F64:
    case SafetensorsDType::I64: return 8;
    case SafetensorsDType::F32:
    case SafetensorsDType::I32: return 4;
    case SafetensorsDType::F16:
    case SafetensorsDType::BF16:
    case SafetensorsDType::I16: return 2;
    default: return 1;
  }
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace

Result<std::map<std::string, TensorIndex>> VerifiedSafetensors::parse_header(const std::uint8_t* data, std::size_t size,
                                                                             const fs::path& path) {
  if (size < 8) return std::unexpected(format_error(path, "header too small"));
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | data[i];
  if (n > kMaxHeaderBytes) return std::unexpected(format_error(path, "header too large"));
  if (n > size - 8) return std::unexpected(format_error(path, "invalid header length"));
  const std::string_view text(reinterpret_cast<const char*>(data + 8), static_cast<std::size_t>(n));
  if (text.empty() || text.front() != '{') return std::unexpected(format_error(path, "invalid header start"));
  auto parsed = parse_json_strict(text);
  if (!parsed) {
    if (parsed.error().starts_with("duplicate field"))
      return std::unexpected(artifact_error(path, "safetensors field name is duplicated"));
    return std::unexpected(format_error(path, "invalid header deserialization: " + parsed.error()));
  }
  if (!parsed->is_object()) return std::unexpected(format_error(path, "invalid header deserialization"));
  const std::uint64_t data_start = 8 + n;
  const std::uint64_t data_len = size - data_start;
  std::map<std::string, TensorIndex> out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [name, info] : parsed->items()) {
    if (name == "__metadata__") {
      if (!info.is_object()) return std::unexpected(format_error(path, "invalid metadata"));
      continue;
    }
    if (!info.is_object() || !info.contains("dtype") || !info.contains("shape") || !info.contains("data_offsets"))
      return std::unexpected(format_error(path, "invalid tensor info: " + name));
    const auto& jd = info["dtype"];
    const auto& js = info["shape"];
    const auto& jo = info["data_offsets"];
    if (!jd.is_string() || !js.is_array() || !jo.is_array() || jo.size() != 2 || !jo[0].is_number_unsigned() ||
        !jo[1].is_number_unsigned())
      return std::unexpected(format_error(path, "invalid tensor info: " + name));
    const auto dt = parse_dtype(jd.get<std::string>());
    if (!dt) return std::unexpected(format_error(path, "invalid dtype for tensor " + name));
    TensorIndex idx;
    idx.dtype = dt->first;
    std::uint64_t elements = 1;
    for (const auto& d : js) {
      if (!d.is_number_unsigned()) return std::unexpected(format_error(path, "invalid shape for tensor " + name));
      const auto v = d.get<std::uint64_t>();
      if (v != 0 && elements > std::numeric_limits<std::uint64_t>::max() / v)
        return std::unexpected(format_error(path, "shape overflows for tensor " + name));
      elements *= v;
      idx.shape.push_back(v);
    }
    const auto begin = jo[0].get<std::uint64_t>();
    const auto end = jo[1].get<std::uint64_t>();
    if (begin > end || end > data_len) return std::unexpected(format_error(path, "invalid offset for tensor " + name));
    if (elements > std::numeric_limits<std::uint64_t>::max() / dt->second || elements * dt->second != end - begin)
      return std::unexpected(format_error(path, "tensor invalid info for tensor " + name));
    if (data_start > std::numeric_limits<std::uint64_t>::max() - end)
      return std::unexpected(artifact_error(path, "tensor data exceeds its mapping"));
    idx.start = data_start + begin;
    idx.end = data_start + end;
    if (idx.end > size) return std::unexpected(artifact_error(path, "tensor data exceeds its mapping"));
    ranges.emplace_back(begin, end);
    out.emplace(name, std::move(idx));
  }
  // The published format requires the tensors to tile the data area exactly.
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t at = 0;
  for (const auto& [b, e] : ranges) {
    if (b != at) return std::unexpected(format_error(path, "invalid offset: tensors do not tile the data area"));
    at = e;
  }
  if (at != data_len) return std::unexpected(format_error(path, "metadata incomplete buffer"));
  return out;
}

Result<std::shared_ptr<const VerifiedSafetensors>> VerifiedSafetensors::build(Mapping mapping, const fs::path& path) {
  auto index = QV_TRY(parse_header(mapping.data(), mapping.size(), path));
  auto st = std::make_shared<VerifiedSafetensors>();
  st->mapping_ = std::move(mapping);
  st->path_ = path;
  st->tensors_ = std::move(index);
  return std::shared_ptr<const VerifiedSafetensors>(std::move(st));
}

Result<Tensor> VerifiedSafetensors::load(const std::string& name) const {
  const auto it = tensors_.find(name);
  if (it == tensors_.end())
    return types::fail(ErrorCode::EmbeddingUnavailable, "safetensors field is absent: {}", name);
  const TensorIndex& t = it->second;
  if (t.end < t.start || t.end > mapping_.size())
    return types::fail(ErrorCode::EmbeddingUnavailable, "safetensors field range is invalid: {}", name);
  std::uint64_t elements = 1;
  for (auto d : t.shape) elements *= d;
  const std::uint64_t esize = dtype_size(t.dtype);
  if (elements * esize != t.end - t.start)
    return std::unexpected(format_error(path_, "tensor invalid info for " + name));
  Tensor out;
  out.shape = t.shape;
  out.data.resize(static_cast<std::size_t>(elements));
  const std::uint8_t* src = mapping_.data() + t.start;
  switch (t.dtype) {
    case SafetensorsDType::F32: std::memcpy(out.data.data(), src, static_cast<std::size_t>(elements) * 4); break;
    case SafetensorsDType::F16:
    case SafetensorsDType::BF16:
      for (std::size_t i = 0; i < out.data.size(); ++i) {
        std::uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        out.data[i] = t.dtype == SafetensorsDType::F16 ? half_to_float(h)
                                                       : std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
      }
      break;
    case SafetensorsDType::F64:
      for (std::size_t i = 0; i < out.data.size(); ++i) {
        double d;
        std::memcpy(&d, src + 8 * i, 8);
        out.data[i] = static_cast<float>(d);
      }
      break;
    default:
      return types::fail(ErrorCode::EmbeddingUnavailable, "unsupported safetensors element type for weight {}", name);
  }
  return out;
}

Result<Tensor> VerifiedSafetensors::get(const std::vector<std::uint64_t>& shape, const std::string& name) const {
  Tensor t = QV_TRY(load(name));
  if (t.shape != shape)
    return types::fail(ErrorCode::EmbeddingUnavailable, "shape mismatch for safetensors field {}: expected {}, got {}",
                       name, shape_text(shape), shape_text(t.shape));
  return t;
}

WeightBuilder WeightBuilder::pp(std::string_view component) const { return WeightBuilder(backend_, full(component)); }

std::string WeightBuilder::full(std::string_view name) const {
  if (prefix_.empty()) return std::string(name);
  return prefix_ + "." + std::string(name);
}

Result<Tensor> WeightBuilder::get(const std::vector<std::uint64_t>& shape, std::string_view name) const {
  return backend_->get(shape, full(name));
}

bool WeightBuilder::contains_tensor(std::string_view name) const { return backend_->contains_tensor(full(name)); }

Result<WeightBuilder> verified_safetensors_builder(Mapping mapping, const fs::path& path) {
  auto st = QV_TRY(VerifiedSafetensors::build(std::move(mapping), path));
  return WeightBuilder(std::move(st));
}

Result<WeightBuilder> mmap_verified_safetensors_sha256_exact(const fs::path& path, std::uint64_t length,
                                                             const Sha256Digest& digest) {
  UniqueFd fd = QV_TRY(open_regular_exact(path, length));
  if (!marker_trusted(path, digest)) {
    const Sha256Digest got = QV_TRY(sha256_descriptor(fd.get(), path, length));
    if (got != digest) return std::unexpected(artifact_error(path, "artifact SHA-256 mismatch"));
    write_marker(path, digest);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(artifact_io_error(path, std::strerror(errno)));
  Mapping mapping = QV_TRY(map_descriptor(fd.get(), path));
  if (mapping.size() != length)
    return std::unexpected(artifact_error(path, "artifact changed length while it was being mapped"));
  return verified_safetensors_builder(std::move(mapping), path);
}

}  // namespace qv::artifact_loader
