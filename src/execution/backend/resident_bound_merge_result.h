#pragma once
// The publication check of a scheduled bound-relationship MERGE payload: a
// replay of the body's schedule over the lineage the payload claims, which
// holds every claimed stage, binding, creation, conditional action, read
// and column to what the request allows. Nothing of the payload is trusted;
// the check reads only the payload, the request and, for a DETACH of a
// stored node, the image the statement ran on. See docs/merge-record.md
// ("Step 4, as built") for what it does not hold yet and why.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "execution/backend/flat_table.h"
#include "execution/backend/resident_bound_merge_body.h"
#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_merge_limits.h"
#include "types/error.h"

namespace qv::execution {
struct ResidentReference;
}

namespace qv::execution::bound_merge {

// The stored relationships a DETACH of `node` deletes with it, as `image`
// holds them (each once, by identity, self-loops once), appended to `out`
// as their bindings; none for a node the statement created.
types::Result<void> detached_stored_relationships(const ResidentReference& image, const ResidentRowCreateEntity& node,
                                                  std::vector<ResidentRowCreateEntity>& out);

// The walks `detached_stored_relationships` made over one image, kept so
// that the statement's lift and its check walk a DETACHed node's adjacency
// once between them. Only `walk` fills it, from the image it holds, so what
// it keeps is that image's; a reader over another image walks its own.
class ResidentDetachWalks {
 public:
  explicit ResidentDetachWalks(std::shared_ptr<const ResidentReference> image) : image_(std::move(image)) {}

  bool reads(const ResidentReference& image) const noexcept { return image_.get() == &image; }

  // `detached_stored_relationships` of `node` over the image, appended to
  // `out`, kept for `kept`. A failed walk keeps nothing.
  types::Result<void> walk(const ResidentRowCreateEntity& node, std::vector<ResidentRowCreateEntity>& out);
  // The kept walk of `node` appended to `out`; false (nothing appended)
  // where none was kept.
  bool kept(const ResidentRowCreateEntity& node, std::vector<ResidentRowCreateEntity>& out) const;

 private:
  std::shared_ptr<const ResidentReference> image_;
  // A walked node's row: its relationships' place in relationships_.
  FlatTable<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> by_row_;
  std::vector<ResidentRowCreateEntity> relationships_;
};

// The payload back when every check holds, else the first failed check's
// error (CorruptStorage, or ResultBudgetExceeded for a count past u64).
// `extension` is the run form's words the body lacks (none: the body says
// the whole statement); where it is present, identities are not recomputed
// from the origins, since a path's clauses and the clauses run once number
// their creations as the run form says, which the run form's replay holds.
// Property columns and entity-sourced SET values are held to the values the
// replay fixes (resident_bound_merge_said.h); `later_writes` as the lift's.
// `image`: what a DETACH of a stored node deletes with it is read there;
// without one, a payload with such a DELETE is refused. `walks`: the lift's
// walks, read where they are of `image` (else the check walks). `stored`:
// where given, filled per command with the stored entities its lineage
// entries bound, for the run form's candidate limits
// (`check_merge_clause_candidates`).
using ResidentMergeStoredMatches = std::vector<std::vector<ResidentMergeStoredMatch>>;
types::Result<ResidentRowBoundRelationshipMergeResult> validate_bound_relationship_merge_for_publication(
    std::optional<ResidentRowBoundRelationshipMergeResult> payload,
    const ResidentRowBoundRelationshipMergeRequest& request, const ResidentMergeBodyExtension* extension,
    bool later_writes = false, const ResidentReference* image = nullptr, const ResidentDetachWalks* walks = nullptr,
    ResidentMergeStoredMatches* stored = nullptr);

}  // namespace qv::execution::bound_merge
