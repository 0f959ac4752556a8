#include "execution/backend/resident_merge_limits.h"

#include <algorithm>
#include <tuple>
#include <vector>

namespace qv::execution {

using types::ErrorCode;
using types::Result;
using Kind = ResidentRowBoundRelationshipCommand::Kind;
using Walk = ResidentRowBoundRelationshipCommand::Walk;

Result<void> validate_merge_candidate_limits(const ResidentMergeRequest& q) {
  if (q.candidate_limits.empty()) return {};
  if (q.candidate_limits.size() != q.commands.size())
    return types::fail(ErrorCode::GpuAdmissionFailure, kMergeStreamsUnaligned);
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    const Kind kind = q.commands[c].kind;
    const std::uint64_t limit = q.candidate_limits[c];
    const bool creates = kind == Kind::CreateNode || kind == Kind::CreateRelationship;
    // A MATCH, of a node or of a step, may match nothing.
    const bool matches = kind == Kind::NodeMatch || q.commands[c].matches_only;
    if ((creates && limit != 1) || (!matches && limit == 0))
      return types::fail(ErrorCode::GpuAdmissionFailure,
                         "resident bound-relationship command candidate limit is incompatible with its semantics");
  }
  return {};
}

Result<void> check_merge_candidate_limits(const ResidentMergeRequest& q,
                                          std::span<const ResidentMergeOutcome> outcomes) {
  if (q.candidate_limits.empty()) return {};
  // One outcome per clause and work row.
  const std::uint64_t rows = q.commands.empty() ? 0 : outcomes.size() / q.commands.size();
  if (q.candidate_limits.size() != q.commands.size() || outcomes.size() != rows * q.commands.size())
    return types::fail(ErrorCode::CorruptStorage, "resident MERGE result does not follow its candidate limits");
  // (start, end, stored row) of each stored match; the start and end are
  // zero for a node clause.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> matches;
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    const auto& k = q.commands[c];
    const std::uint64_t limit = q.candidate_limits[c];
    // Rows name no more distinct entities than there are rows.
    if (limit >= rows) continue;
    const bool relationship = k.kind == Kind::MergeRelationship;
    const bool node_match = k.kind == Kind::NodeMatch || (k.kind == Kind::PathNode && k.matches_only);
    const char* excess = "resident bound node MERGE omitted a parent expansion or exceeded its candidate bound";
    if (relationship) excess = "resident bound-relationship parent exceeded its candidate bound";
    if (node_match) excess = "resident bound-relationship node lineage is not stable parent-major unique order";
    matches.clear();
    for (std::uint64_t i = 0; i < rows; ++i) {
      const ResidentMergeOutcome& o = outcomes[c * rows + i];
      if (o.absent || o.created || !o.resident_row) continue;
      std::uint64_t start = 0, end = 0;
      if (relationship) {
        start = outcomes[std::size_t{k.start} * rows + i].identity;
        end = outcomes[std::size_t{k.end} * rows + i].identity;
        if (k.walk == Walk::Undirected && end < start) std::swap(start, end);
      }
      matches.emplace_back(start, end, *o.resident_row);
    }
    std::sort(matches.begin(), matches.end());
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
    std::uint64_t run = 0;
    for (std::size_t m = 0; m < matches.size(); ++m) {
      const bool same_pair = m > 0 && std::get<0>(matches[m - 1]) == std::get<0>(matches[m]) &&
                             std::get<1>(matches[m - 1]) == std::get<1>(matches[m]);
      run = same_pair ? run + 1 : 1;
      if (run > limit) return types::fail(ErrorCode::CorruptStorage, excess);
    }
  }
  return {};
}

}  // namespace qv::execution
