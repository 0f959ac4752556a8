#pragma once
// The outcome of proving one image generation's columns, kept with the
// generation: a published generation is never written (a change makes the
// next one, sharing unchanged pages copy-on-write), so what was proved of it
// holds for every later run over it. The first run proves; concurrent runs
// wait for that proof; a proof that found damage keeps failing with the same
// error. A failure that says nothing of the columns (a device or memory
// failure) is not kept, so the next run proves again.

#include <cstdint>
#include <functional>
#include <optional>

#include "types/error.h"
#include "types/mutex.h"

namespace qv::gpu {

class GenerationProof {
 public:
  GenerationProof() = default;
  // A copy or move is another generation's image (a staged delta starts
  // from a clone): it starts unproved.
  GenerationProof(const GenerationProof&) noexcept {}
  GenerationProof& operator=(const GenerationProof&) noexcept {
    types::LockGuard lock(mutex_);
    proved_ = false;
    failed_.reset();
    proofs_ = 0;
    return *this;
  }

  // Runs `prove` unless this generation was proved; a CorruptStorage
  // verdict is kept and returned to every later call.
  types::Result<void> once(const std::function<types::Result<void>()>& prove) const {
    types::LockGuard lock(mutex_);
    if (proved_) return {};
    if (failed_) return std::unexpected(*failed_);
    ++proofs_;
    auto r = prove();
    if (r) {
      proved_ = true;
    } else if (r.error().code() == types::ErrorCode::CorruptStorage) {
      failed_ = r.error();
    }
    return r;
  }

  // How often a proof ran over this generation (for tests).
  std::uint64_t proofs() const {
    types::LockGuard lock(mutex_);
    return proofs_;
  }

 private:
  mutable types::Mutex mutex_;
  mutable bool proved_ QV_GUARDED_BY(mutex_) = false;
  mutable std::optional<types::Error> failed_ QV_GUARDED_BY(mutex_);
  mutable std::uint64_t proofs_ QV_GUARDED_BY(mutex_) = 0;
};

}  // namespace qv::gpu
