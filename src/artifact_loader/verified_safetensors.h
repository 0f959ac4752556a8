#pragma once
// The verified, memory-mapped weight file as the encoder's weight source: an
// index of the tensors the safetensors header describes, every byte range
// checked against the mapping, each weight fetched by dotted name and shape
// and converted to 32-bit floats (the CPU encoder's element type).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "artifact_loader/artifact_files.h"

namespace qv::artifact_loader {

enum class SafetensorsDType : std::uint8_t { F32, F16, BF16, F64, I64, I32, I16, I8, U8, BOOL };

struct TensorIndex {
  std::vector<std::uint64_t> shape;
  std::uint64_t start = 0;  // from the start of the file
  std::uint64_t end = 0;
  SafetensorsDType dtype = SafetensorsDType::F32;
};

// A weight as the encoder holds it: row-major 32-bit floats.
struct Tensor {
  std::vector<std::uint64_t> shape;
  std::vector<float> data;
};

class VerifiedSafetensors {
 public:
  // Parses and checks the header of a mapped file (the published layout: a
  // little-endian 64-bit header length, the JSON header, the data area).
  static types::Result<std::shared_ptr<const VerifiedSafetensors>> build(Mapping mapping,
                                                                         const std::filesystem::path& path);
  // Parses an in-memory file without a mapping (fuzzing, tests).
  static types::Result<std::map<std::string, TensorIndex>> parse_header(const std::uint8_t* data, std::size_t size,
                                                                        const std::filesystem::path& path);

  types::Result<Tensor> load(const std::string& name) const;
  // load, then the shape must equal `shape`.
  types::Result<Tensor> get(const std::vector<std::uint64_t>& shape, const std::string& name) const;
  types::Result<Tensor> get_unchecked(const std::string& name) const { return load(name); }
  bool contains_tensor(const std::string& name) const { return tensors_.contains(name); }
  const std::map<std::string, TensorIndex>& tensors() const noexcept { return tensors_; }

 private:
  Mapping mapping_;
  std::filesystem::path path_;
  std::map<std::string, TensorIndex> tensors_;
};

// A dotted-name view onto the weights: pp("layers").pp("3") reaches
// "layers.3.<name>".
class WeightBuilder {
 public:
  explicit WeightBuilder(std::shared_ptr<const VerifiedSafetensors> backend, std::string prefix = {})
      : backend_(std::move(backend)), prefix_(std::move(prefix)) {}
  WeightBuilder pp(std::string_view component) const;
  types::Result<Tensor> get(const std::vector<std::uint64_t>& shape, std::string_view name) const;
  bool contains_tensor(std::string_view name) const;

 private:
  std::string full(std::string_view name) const;
  std::shared_ptr<const VerifiedSafetensors> backend_;
  std::string prefix_;
};

// Opens at the pinned length, hashes unless a trusted marker spares it (and
// then writes the marker), maps the file and indexes it.
types::Result<WeightBuilder> mmap_verified_safetensors_sha256_exact(const std::filesystem::path& path,
                                                                    std::uint64_t length, const Sha256Digest& digest);
types::Result<WeightBuilder> verified_safetensors_builder(Mapping mapping, const std::filesystem::path& path);

}  // namespace qv::artifact_loader
