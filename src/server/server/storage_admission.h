#pragma once
// The database's write budget over the storage layer's admission controller.

#include <memory>

#include "server/server/database.h"
#include "storage/admission.h"

namespace qv::server {

class StorageWriteAdmission final : public WriteAdmission {
 public:
  explicit StorageWriteAdmission(storage::AdmissionController controller) : controller_(std::move(controller)) {}

  types::Result<Permit> try_admit(std::uint64_t connection, std::uint8_t admission_class, std::uint64_t bytes,
                                  types::MonotonicInstant deadline) override {
    auto permit =
        controller_.try_admit(storage::ConnectionId::from_value(connection), admission_class, bytes, deadline);
    if (!permit) return std::unexpected(std::move(permit).error());
    return std::make_shared<storage::AdmissionPermit>(std::move(*permit));
  }

  const storage::AdmissionController& controller() const noexcept { return controller_; }

 private:
  storage::AdmissionController controller_;
};

}  // namespace qv::server
