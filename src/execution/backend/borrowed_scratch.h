#pragma once
// Scratch admitted against a governor for one call that holds the governor
// (its backend) throughout: the reservation keeps a reference instead of a
// copy of the governor, whose copy is three shared handles taken and given
// back a run. Admission, refusals and the ledger are the same as for a
// ScratchReservation of the same bytes.

#include <cstdint>
#include <utility>

#include "execution/backend/memory_governor.h"
#include "types/error.h"

namespace qv::execution {

class BorrowedScratch {
 public:
  // `governor` must outlive the reservation.
  static types::Result<BorrowedScratch> reserve(const DeviceMemoryGovernor& governor, std::uint64_t bytes);

  BorrowedScratch(BorrowedScratch&& other) noexcept
      : governor_(std::exchange(other.governor_, nullptr)), bytes_(other.bytes_) {}
  BorrowedScratch(const BorrowedScratch&) = delete;
  BorrowedScratch& operator=(const BorrowedScratch&) = delete;
  BorrowedScratch& operator=(BorrowedScratch&&) = delete;
  ~BorrowedScratch() {
    if (governor_ != nullptr) release();
  }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  BorrowedScratch(const DeviceMemoryGovernor& governor, std::uint64_t bytes) noexcept
      : governor_(&governor), bytes_(bytes) {}
  void release() noexcept;

  const DeviceMemoryGovernor* governor_;
  std::uint64_t bytes_;
};

}  // namespace qv::execution
