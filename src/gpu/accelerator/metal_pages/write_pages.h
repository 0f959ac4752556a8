#pragma once
// The per-thread capture of one delta application: which pages of which
// mapping roots a change replaced, how far each root grew, which roots were
// born, and undo records for writes made in place.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "gpu/accelerator/metal_pages/mapping.h"

namespace qv::gpu::metal_pages {

// What a recording knows of a mapping.
struct MappingIdentity {
  std::weak_ptr<Mapping> mapping;
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
  std::uint64_t root = 0;
};

struct RootWrite {
  std::uint64_t initial_length = 0;
  std::uint64_t final_length = 0;
  std::set<std::uint64_t> changed_pages;
  std::uint64_t retired_bytes = 0;
  bool born = false;
};

struct HostPageWrite {
  std::uint64_t page_bytes = 0;
  bool existing = false;
};

struct UndoWrite {
  std::optional<std::uint64_t> restore_length;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint8_t> old_bytes;
  BufferRef buffer;
  std::uint64_t width = 0;
};

// Kind, root, three zero words, page (all ones: the whole root).
using PageKey = std::array<std::uint64_t, 6>;

struct RetirementEvents {
  std::vector<PageKey> births;
  std::vector<std::pair<PageKey, std::uint64_t>> retirements;
};

class WritePages {
 public:
  explicit WritePages(bool exclusive) : exclusive(exclusive) {}
  WritePages(WritePages&&) noexcept = default;
  WritePages& operator=(WritePages&&) noexcept = default;
  // Without commit: rolls the in-place writes back, last first.
  ~WritePages();

  std::vector<UndoWrite> undo;
  std::map<std::uint64_t, RootWrite> roots;
  std::map<std::pair<std::uint64_t, std::uint64_t>, HostPageWrite> host_pages;
  bool exclusive = false;

  void commit() { undo.clear(); }
  RetirementEvents retirement_events() const;
};

// The calling thread's capture cell and in-place flag.
std::optional<WritePages>& write_capture();
bool& exclusive_write();

// Takes the thread's capture out when dropped (rolling it back).
class Capture {
 public:
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { write_capture().reset(); }
};

void record_write(const MappingIdentity& identity, bool born, std::uint64_t new_length,
                  std::span<const std::uint64_t> pages);
void record_write(const MappingIdentity& identity, bool born, std::uint64_t new_length,
                  const std::set<std::uint64_t>& pages);
void record_host_pages(std::span<const std::uint64_t> pages, std::uint64_t host_root, std::uint64_t page_bytes,
                       std::uint64_t rows_per_page, std::uint64_t old_rows);

}  // namespace qv::gpu::metal_pages
