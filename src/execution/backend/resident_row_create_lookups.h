#pragma once
// The nodes each input row's keys select, per MATCH with keys of a row
// CREATE program, found over one image before the request is built: the
// request is sized by them and its run over the same image takes them
// instead of looking them up again. The backend that runs the request makes
// them (`ExecutionBackend::row_create_lookups`).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qv::execution {

struct ResidentReference;
struct ResidentKeyedMatches;

class ResidentRowCreateLookups {
 public:
  ResidentRowCreateLookups() = default;
  ResidentRowCreateLookups(const ResidentReference* image, std::shared_ptr<const ResidentKeyedMatches> matches,
                           std::vector<std::uint64_t> fanout)
      : image_(image), matches_(std::move(matches)), fanout_(std::move(fanout)) {}
  // Lookups a backend made on its own terms (the device's), which only it
  // reads back.
  static ResidentRowCreateLookups of_backend(const ResidentReference* image, std::shared_ptr<const void> own,
                                             std::vector<std::uint64_t> fanout) {
    ResidentRowCreateLookups out(image, nullptr, std::move(fanout));
    out.own_ = std::move(own);
    return out;
  }
  // Per MATCH, the most nodes one input row binds (at least one); the
  // image's node rows for a MATCH without keys. Empty where no MATCH has
  // keys.
  const std::vector<std::uint64_t>& fanout() const noexcept { return fanout_; }
  // The lookups, for a run over `image`; null over another image.
  const ResidentKeyedMatches* over(const ResidentReference& image) const noexcept {
    return &image == image_ ? matches_.get() : nullptr;
  }
  // The backend's own lookups, for a run over `image`; null over another.
  const void* backend_over(const ResidentReference& image) const noexcept {
    return &image == image_ ? own_.get() : nullptr;
  }

 private:
  const ResidentReference* image_ = nullptr;
  std::shared_ptr<const ResidentKeyedMatches> matches_;
  std::vector<std::uint64_t> fanout_;
  std::shared_ptr<const void> own_;
};

}  // namespace qv::execution
