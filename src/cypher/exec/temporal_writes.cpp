#include "cypher/exec/temporal_writes.h"

namespace qv::cypher::exec {

std::vector<PreparedTemporalMutation> prepared_temporal_mutations(const TemporalReadView& view) {
  std::vector<PreparedTemporalMutation> out;
  out.reserve(view.samples().size());
  for (const auto& s : view.samples()) out.push_back({s.entity_kind, s.target, s.sample, s.uses_commit_time});
  return out;
}

}  // namespace qv::cypher::exec
