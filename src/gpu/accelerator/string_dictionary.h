#pragma once
// The device form of one property table's string dictionary: byte offsets
// and UTF-8 bytes in id order, byte-order ranks, and a host view of the
// texts built on demand. Property columns on the device hold only ids.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::gpu {

// Texts by id and ids by text; never changed once built.
struct HostStringDictionary {
  std::vector<std::string> values;
  std::map<std::string, std::uint32_t, std::less<>> ids;
};

struct StringDictionary {
  tensor::Tensor offsets;               // entries + 1 u32, first 0, last the byte count
  std::optional<tensor::Tensor> bytes;  // absent without bytes
  std::optional<tensor::Tensor> ranks;  // u32 byte-order rank per id
  std::uint64_t max_entry_bytes = 0;
  std::shared_ptr<const HostStringDictionary> host;  // cached host view
};

// The cached host view, or a new one read back from the device.
types::Result<std::shared_ptr<const HostStringDictionary>> resident_string_dictionary_host(
    StringDictionary& dictionary);
// Each id's position when the ids are ordered by their bytes, ties by id.
types::Result<std::vector<std::uint32_t>> resident_string_dictionary_ranks(std::span<const std::string> texts);
// The texts of the given ids; reads the offsets and only the byte span the
// ids cover.
types::Result<std::map<std::uint32_t, std::string>> resident_string_dictionary_lookup(
    const StringDictionary& dictionary, const std::set<std::uint32_t>& ids);
// Rebuilds the whole dictionary from texts in id order; the new ids by text.
types::Result<std::map<std::string, std::uint32_t, std::less<>>> replace_resident_string_dictionary(
    StringDictionary& dictionary, std::span<const std::string> texts, const tensor::Device& device);

// Device reads of whole tensors as host element vectors (u8, u32, i64, f32).
template <typename T>
types::Result<std::vector<T>> tensor_to_host(const tensor::Tensor& t);

}  // namespace qv::gpu
