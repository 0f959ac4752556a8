#include "execution/backend/resident_merge_maps.h"

#include "execution/backend/resident_reference.h"

#include <algorithm>

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::Result;
using CommandKind = ResidentRowBoundRelationshipCommand::Kind;

std::unexpected<types::Error> to_host(const char* message) {
  return types::fail(ErrorCode::GpuAdmissionFailure, message);
}

bool creates(const ResidentRowBoundRelationshipCommand& k) {
  return k.kind == CommandKind::CreateNode || k.kind == CommandKind::CreateRelationship;
}

}  // namespace

ResidentMergeEntityMaps::ResidentMergeEntityMaps(const ResidentMergeRequest& q, const ResidentReference& r)
    : q_(q), r_(r) {
  any_ = std::any_of(q_.property_sets.begin(), q_.property_sets.end(),
                     [](const auto& s) { return s.map_entity.has_value(); });
  if (!any_) return;
  watched_.assign(q_.commands.size(), {});
  for (const auto& s : q_.property_sets)
    if (s.map_entity) watched_[s.trigger].maps = true;
  for (std::size_t c = 0; c < q_.commands.size(); ++c) {
    Watched& w = watched_[c];
    if (!w.maps) continue;
    const bool edge = q_.commands[c].kind == CommandKind::MergeRelationship;
    for (const auto& key : q_.commands[c].keys) w.properties.push_back(key.property);
    w.own = w.properties.size();
    for (std::size_t d = c + 1; d < q_.commands.size(); ++d) {
      if (creates(q_.commands[d]) || (q_.commands[d].kind == CommandKind::MergeRelationship) != edge) continue;
      for (const auto& key : q_.commands[d].keys) w.properties.push_back(key.property);
    }
  }
}

// The watched properties' values on an entity the image holds, as keys
// (none where absent or of a kind no key is).
Result<void> ResidentMergeEntityMaps::stored_watched(const Watched& w, std::uint32_t row, bool edge,
                                                     std::vector<std::optional<ResidentMatchKey>>& out) const {
  out.assign(w.properties.size(), std::nullopt);
  for (std::size_t j = 0; j < w.properties.size(); ++j)
    if (const auto p = q_.property_ids[w.properties[j]]) {
      // Keyed as the clauses key what they store, every float exactly.
      const auto stored = QV_TRY(edge ? r_.edge_property_value(row, *p) : r_.property_value(row, *p));
      if (stored) out[j] = resident_match_key(*stored);
    }
  return {};
}

// Each entity the row binds gets its branch's items, the copies among
// them read from the image (the entity they copy no item wrote before),
// and what they leave of the watched keys is held to the rules above.
Result<void> ResidentMergeEntityMaps::row(std::size_t c, std::span<const ResidentMatchKey> keys,
                                          const ResidentMergeOutcome& o, std::span<const Target> targets,
                                          const std::function<const ResidentMergeOutcome&(std::uint16_t)>& bound) {
  if (!copies(c)) return {};
  Watched& w = watched_[c];
  const bool edge = q_.commands[c].kind == CommandKind::MergeRelationship;
  if (keys.size() < w.own) return types::fail(ErrorCode::Internal, "resident MERGE map check lacks the clause's keys");
  const auto meets = [&](const std::vector<std::optional<ResidentMatchKey>>& held) {
    for (std::size_t j = 0; j < w.own; ++j)
      if (!held[j] || !(*held[j] == keys[j])) return false;
    return true;
  };
  for (const auto& [matched, copied] : w.moves)
    if (meets(matched) || meets(copied))
      return to_host("resident MERGE row meets an entity an earlier row's copied map moved");
  if (o.created) w.created.insert(o.identity);
  const auto branch = o.created ? ResidentRowBoundMergeBranch::OnCreate : ResidentRowBoundMergeBranch::OnMatch;
  auto& written = edge ? written_edges_ : written_nodes_;
  for (const Target& t : targets) {
    if (t.row) {
      QV_CHECK(stored_watched(w, *t.row, edge, before_));
    } else {
      // One the statement created: only this clause's own are known to
      // hold its keys alone, and a later clause matching by one of them
      // would meet it by that value.
      if (!w.created.contains(t.identity)) return to_host("resident MERGE copies a map onto another clause's entity");
      before_.assign(w.properties.size(), std::nullopt);
      for (std::size_t j = 0; j < w.properties.size(); ++j)
        for (std::size_t k = 0; k < w.own; ++k)
          if (w.properties[k] == w.properties[j]) {
            before_[j] = keys[k];
            break;
          }
    }
    after_ = before_;
    for (const auto& s : q_.property_sets) {
      if (s.trigger != c || s.branch != branch) continue;
      if (s.map_entity) {
        const ResidentMergeOutcome& from = bound(*s.map_entity);
        const bool from_edge = q_.commands[*s.map_entity].kind == CommandKind::MergeRelationship;
        if (from.absent || !from.resident_row) return to_host("resident MERGE copies a map the image does not hold");
        if ((from_edge ? written_edges_ : written_nodes_).contains(from.identity))
          return to_host("resident MERGE copies a map an item wrote");
        std::vector<std::optional<ResidentMatchKey>> copied;
        QV_CHECK(stored_watched(w, *from.resident_row, from_edge, copied));
        for (std::size_t j = 0; j < copied.size(); ++j)
          if (s.mode == ResidentRowBoundMergePropertyMode::Replace || copied[j]) after_[j] = std::move(copied[j]);
      } else if (s.mode == ResidentRowBoundMergePropertyMode::Replace) {
        // A written replacing map writes every key back as matched.
        after_ = before_;
      } else {
        // A written map's entry on a key writes it back as matched.
        for (std::size_t j = 0; j < w.properties.size(); ++j)
          if (w.properties[j] == s.property) after_[j] = before_[j];
      }
      written.insert(t.identity);
    }
    for (std::size_t j = w.own; j < w.properties.size(); ++j)
      if (after_[j] != before_[j]) return to_host("resident MERGE copied map moves a later clause's key");
    bool moved = false;
    for (std::size_t j = 0; j < w.own; ++j) moved = moved || after_[j] != before_[j];
    if (moved)
      w.moves.emplace_back(std::vector<std::optional<ResidentMatchKey>>(before_.begin(), before_.begin() + w.own),
                           std::vector<std::optional<ResidentMatchKey>>(after_.begin(), after_.begin() + w.own));
  }
  return {};
}

}  // namespace qv::execution
