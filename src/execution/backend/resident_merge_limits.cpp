#include "execution/backend/resident_merge_limits.h"

#include <algorithm>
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

Result<void> check_merge_clause_candidates(const ResidentMergeRequest& q, std::size_t c,
                                           std::vector<ResidentMergeStoredMatch>& matches) {
  if (q.candidate_limits.empty()) return {};
  if (q.candidate_limits.size() != q.commands.size() || c >= q.commands.size())
    return types::fail(ErrorCode::CorruptStorage, "resident MERGE result does not follow its candidate limits");
  const auto& k = q.commands[c];
  const std::uint64_t limit = q.candidate_limits[c];
  // Matches name no more distinct entities than there are matches.
  if (limit >= matches.size()) return {};
  const bool relationship = k.kind == Kind::MergeRelationship;
  const bool node_match = k.kind == Kind::NodeMatch || (k.kind == Kind::PathNode && k.matches_only);
  const char* excess = "resident bound node MERGE omitted a parent expansion or exceeded its candidate bound";
  if (relationship) excess = "resident bound-relationship parent exceeded its candidate bound";
  if (node_match) excess = "resident bound-relationship node lineage is not stable parent-major unique order";
  for (auto& m : matches) {
    if (!relationship) m.start = m.end = 0;
    else if (k.walk == Walk::Undirected && m.end < m.start) std::swap(m.start, m.end);
  }
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  std::uint64_t run = 0;
  for (std::size_t m = 0; m < matches.size(); ++m) {
    const bool same_pair = m > 0 && matches[m - 1].start == matches[m].start && matches[m - 1].end == matches[m].end;
    run = same_pair ? run + 1 : 1;
    if (run > limit) return types::fail(ErrorCode::CorruptStorage, excess);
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
  std::vector<ResidentMergeStoredMatch> matches;
  for (std::size_t c = 0; c < q.commands.size(); ++c) {
    const auto& k = q.commands[c];
    // Rows name no more distinct entities than there are rows.
    if (q.candidate_limits[c] >= rows) continue;
    const bool relationship = k.kind == Kind::MergeRelationship;
    matches.clear();
    for (std::uint64_t i = 0; i < rows; ++i) {
      const ResidentMergeOutcome& o = outcomes[c * rows + i];
      if (o.absent || o.created || !o.resident_row) continue;
      ResidentMergeStoredMatch m;
      m.row = *o.resident_row;
      if (relationship) {
        m.start = outcomes[std::size_t{k.start} * rows + i].identity;
        m.end = outcomes[std::size_t{k.end} * rows + i].identity;
      }
      matches.push_back(m);
    }
    QV_CHECK(check_merge_clause_candidates(q, c, matches));
  }
  return {};
}

}  // namespace qv::execution
