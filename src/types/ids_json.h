#pragma once
// The JSON forms of project ids, bookmarks and acknowledgements; apart from
// ids.h, which most units include without reading or writing JSON.

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "types/error.h"
#include "types/ids.h"

namespace qv::types {

// JSON forms of the query wire, for nlohmann::json and nlohmann::ordered_json.
// Writers are nlohmann's ADL hooks; readers fail with InvalidData and the
// reader's message. Note: nlohmann::json keeps object keys sorted, so only
// ordered_json keeps a bookmark's "term" before its "index".
void to_json(nlohmann::json& j, const ProjectId& id);
void to_json(nlohmann::json& j, const Bookmark& b);
void to_json(nlohmann::json& j, CommitAcknowledgement ack);
void to_json(nlohmann::ordered_json& j, const ProjectId& id);
void to_json(nlohmann::ordered_json& j, const Bookmark& b);
void to_json(nlohmann::ordered_json& j, CommitAcknowledgement ack);
// An absent optional field is written as null.
template <typename Json>
Json optional_to_json(const std::optional<ProjectId>& id);
template <typename Json>
Json optional_to_json(const std::optional<Bookmark>& b);

template <typename Json>
Result<ProjectId> project_id_from_json(const Json& j);
template <typename Json>
Result<std::optional<ProjectId>> optional_project_id_from_json(const Json& j);
// An object with "term" and "index" in any order (other keys skipped) or an
// array [term, index].
template <typename Json>
Result<Bookmark> bookmark_from_json(const Json& j);
// As bookmark_from_json; null reads as absent.
template <typename Json>
Result<std::optional<Bookmark>> optional_bookmark_from_json(const Json& j);
// "PUBLISHED" or {"PUBLISHED": null}.
template <typename Json>
Result<CommitAcknowledgement> commit_acknowledgement_from_json(const Json& j);

#define QV_IDS_JSON_EXTERN(Json)                                                               \
  extern template Json optional_to_json<Json>(const std::optional<ProjectId>&);                \
  extern template Json optional_to_json<Json>(const std::optional<Bookmark>&);                 \
  extern template Result<ProjectId> project_id_from_json(const Json&);                         \
  extern template Result<std::optional<ProjectId>> optional_project_id_from_json(const Json&); \
  extern template Result<Bookmark> bookmark_from_json(const Json&);                            \
  extern template Result<std::optional<Bookmark>> optional_bookmark_from_json(const Json&);    \
  extern template Result<CommitAcknowledgement> commit_acknowledgement_from_json(const Json&);
QV_IDS_JSON_EXTERN(nlohmann::json)
QV_IDS_JSON_EXTERN(nlohmann::ordered_json)
#undef QV_IDS_JSON_EXTERN

}  // namespace qv::types
