#pragma once
// A row CREATE program checked once and kept for the next runs of the plan
// that compiled it: a run builds its request without validating the
// program again or streaming the program's part of the fingerprint again.
// The request is the one `CheckedRowMutationRequest::build_create` makes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "execution/backend/resident_mutation.h"

namespace qv::execution {

class KeptRowCreateProgram {
 public:
  // Fails as the program's validation does.
  static types::Result<std::shared_ptr<const KeptRowCreateProgram>> keep(ResidentRowCreateProgram program);

  const ResidentRowCreateProgram& program() const noexcept { return *program_; }
  const std::shared_ptr<const ResidentRowCreateProgram>& shared_program() const noexcept { return program_; }
  // The program's own part of the fingerprint stream.
  std::span<const std::uint8_t> stream() const noexcept { return stream_; }
  // The program's obligations and slot origins, worked out once.
  const std::vector<ResidentExecutionObligation>& obligations() const noexcept { return obligations_; }
  const std::vector<ResidentRowCreateProgram::SlotOrigin>& slot_origins() const noexcept { return origins_; }
  // What a consumer derives once from the program and from the plan and
  // parameters it was kept for (the publication's layout): made by the
  // first run, read by the later ones through their requests.
  std::shared_ptr<const void> attachment() const noexcept { return attachment_.load(std::memory_order_acquire); }
  void attach(std::shared_ptr<const void> value) const noexcept {
    attachment_.store(std::move(value), std::memory_order_release);
  }
  // Whether the program has a MATCH. One without depends on the image's
  // node domain only through the capacities' domain and candidate bytes, so
  // the rest of its capacities over one set of rows is worked out once.
  bool matches() const noexcept { return matches_; }
  struct DomainFreeCapacities {
    std::shared_ptr<const ResidentRowMutationInputs> inputs;
    ResidentRowCreateCapacities capacities;  // over `inputs`, node domain 0
  };
  std::shared_ptr<const DomainFreeCapacities> domain_free_capacities() const noexcept {
    return capacities_.load(std::memory_order_acquire);
  }
  void keep_domain_free_capacities(std::shared_ptr<const DomainFreeCapacities> value) const noexcept {
    capacities_.store(std::move(value), std::memory_order_release);
  }

 private:
  KeptRowCreateProgram() = default;
  std::shared_ptr<const ResidentRowCreateProgram> program_;
  std::vector<std::uint8_t> stream_;
  std::vector<ResidentExecutionObligation> obligations_;
  std::vector<ResidentRowCreateProgram::SlotOrigin> origins_;
  mutable std::atomic<std::shared_ptr<const void>> attachment_;
  bool matches_ = false;
  mutable std::atomic<std::shared_ptr<const DomainFreeCapacities>> capacities_;
};

// The kept program a request's program is, if any: what it worked out
// holds for the request only while the request still holds that program.
inline const KeptRowCreateProgram* kept_row_create_of(const ResidentRowMutationRequest& q) {
  const auto& kept = q.create.kept;
  return kept && &kept->program() == q.create.program.get() ? kept.get() : nullptr;
}

// The request shares the kept program.
types::Result<CheckedRowMutationRequest> build_kept_row_create(
    const std::shared_ptr<const KeptRowCreateProgram>& kept, const ResidentRowMutationTarget& target,
    ResidentExecutionId execution, std::shared_ptr<const ResidentRowMutationInputs> inputs,
    std::uint64_t node_id_origin, std::uint64_t relationship_id_origin, std::uint8_t read_layers,
    types::Layer write_layer, std::uint64_t node_domain, std::span<const std::uint64_t> match_fanout = {});

// The publication check of `validate_for_publication` for a checked
// request, reading the result where it lies: on success `result.create` is
// the payload that call returns, and no move of it was made.
types::Result<void> check_row_create_result_in_place(const ResidentRowMutationResult& result,
                                                     const CheckedRowMutationRequest& request,
                                                     ResidentMutationBackend backend);

}  // namespace qv::execution
