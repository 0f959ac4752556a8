#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_match_key.h"
#include "types/error.h"

namespace qv::execution {

struct ResidentReference;

// Items copying an entity's whole map (`n = m`, `r += m`) write what the
// copied entity holds, keys included, which may move a key a later row
// or clause looks the entity up by: those statements are the host's.
// Both the CPU executor and the device programs run these checks over
// their outcomes, clause by clause and row by row in the order the clauses
// ran, so that they send the same statements to the host.
class ResidentMergeEntityMaps {
 public:
  // An entity a clause binds on a row: its stored row (none for one the
  // statement created) and its identity.
  struct Target {
    std::optional<std::uint32_t> row;
    std::uint64_t identity = 0;
  };

  ResidentMergeEntityMaps(const ResidentMergeRequest& q, const ResidentReference& r);

  // Whether any item copies a map (else `row` need not be called).
  bool any() const noexcept { return any_; }
  // Whether clause c's items copy maps.
  bool copies(std::size_t c) const noexcept { return any_ && watched_[c].maps; }

  // Clause c's row, once it matched or created `o` (not absent): `keys`
  // the clause's keys on the row, `targets` every entity the row binds
  // (o's alone, or each match where every match binds a row), `bound`
  // what a clause bound on the row. A copy that could make a later row or
  // clause meet what the host would not is GpuAdmissionFailure.
  types::Result<void> row(std::size_t c, std::span<const ResidentMatchKey> keys, const ResidentMergeOutcome& o,
                          std::span<const Target> targets,
                          const std::function<const ResidentMergeOutcome&(std::uint16_t)>& bound);

 private:
  // Per clause with items: its own keys, then the keys later clauses of
  // its entity's kind match by, which a copy must leave as they were
  // (those clauses would look the entity up by what it held); and the
  // moves of its own keys its rows made, (matched, copied), which a later
  // row's keys must meet neither of (its lookup met the entity by what it
  // held, and would miss it under what it holds now).
  struct Watched {
    std::vector<std::uint16_t> properties;
    std::size_t own = 0;
    bool maps = false;
    std::vector<std::pair<std::vector<std::optional<ResidentMatchKey>>, std::vector<std::optional<ResidentMatchKey>>>>
        moves;
    std::unordered_set<std::uint64_t> created;  // the entities the clause created
  };

  types::Result<void> stored_watched(const Watched& w, std::uint32_t row, bool edge,
                                     std::vector<std::optional<ResidentMatchKey>>& out) const;

  const ResidentMergeRequest& q_;
  const ResidentReference& r_;
  bool any_ = false;
  std::vector<Watched> watched_;
  // The entities a clause copying maps wrote so far, nodes and
  // relationships: only a copy moves a key, so only those may hold other
  // keys than the image's.
  std::unordered_set<std::uint64_t> written_nodes_, written_edges_;
  std::vector<std::optional<ResidentMatchKey>> before_, after_;
};

}  // namespace qv::execution
