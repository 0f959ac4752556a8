#pragma once
// Small helpers that the database's source files share; not for other folders.

#include <cstdint>
#include <string>

#include "server/server/database.h"
#include "types/error.h"

namespace qv::server {

// The applied index of a state whose log positions are used up.
inline constexpr std::uint64_t kNoIndex = UINT64_MAX;

inline types::Error stopped_error() {
  return types::Error(types::ErrorCode::CorruptStorage, std::string(kStoppedMessage));
}

}  // namespace qv::server
