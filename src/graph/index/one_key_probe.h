#pragma once
// The equality lookup of one property bound to one value, the shape of
// `MATCH (n:L {key: value})`: what IndexCatalog::equality_candidates answers
// for those bindings, appended to a caller's vector without building the
// bindings or a vector of its own.

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/index/catalog.h"

namespace qv::graph {

enum class OneKeyProbe : std::uint8_t {
  Answered,    // the rows are appended (ascending, each once)
  NoIndex,     // no Online index applies; nothing appended
  Unanswered,  // an index over the property several times applies: ask equality_candidates
};

// The index that answers one property of one label, chosen once and then
// probed with many values (one per row of a MATCH) without going through the
// catalog's entries again. It refers to the catalog's runtime, so it is valid
// while the catalog is unchanged.
struct ScalarPostings;  // graph/index/runtime_index.h

class OneKeyIndex {
 public:
  static types::Result<OneKeyIndex> find(const IndexCatalog& catalog, types::LabelId label, types::PropertyId property);

  // Answered when probe() answers; NoIndex or Unanswered as for
  // append_equality_rows.
  OneKeyProbe state() const noexcept { return state_; }
  // Appends the rows equal to `value` (none for NULL); state() is Answered.
  types::Result<void> probe(const types::ScalarValue& value, std::vector<std::uint32_t>& out) const;

  // Where a later probe of `value` looks first: the probe's first hash slot
  // starts loading, and likely_row() guesses its row from that slot, so a
  // caller working ahead over its rows can start loading that row as well.
  // Only hints: no answer depends on them.
  struct Hint {
    std::uint64_t hash = 0;
    bool valid = false;
  };
  Hint prefetch(const types::ScalarValue& value) const noexcept;
  std::optional<std::uint32_t> likely_row(Hint hint) const noexcept;

 private:
  OneKeyProbe state_ = OneKeyProbe::NoIndex;
  const ScalarPostings* postings_ = nullptr;
};

types::Result<OneKeyProbe> append_equality_rows(const IndexCatalog& catalog, types::LabelId label,
                                                types::PropertyId property, const types::ScalarValue& value,
                                                std::vector<std::uint32_t>& out);

}  // namespace qv::graph
