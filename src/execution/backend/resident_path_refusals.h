#pragma once
// The refusals of a variable-path publication naming an entity the
// statement's graph does not show: a node or relationship deleted there, or
// a node outside the request's layers. A count checked where the rows lie
// refuses in the same words as the publication check.

namespace qv::execution {

inline constexpr const char* kPathDeletedNode = "validated variable path selected a deleted node";
inline constexpr const char* kPathNodeOutsideGraph =
    "resident variable path selected a node outside the statement's graph";
inline constexpr const char* kPathDeletedRelationship = "validated variable path selected a deleted relationship";

}  // namespace qv::execution
