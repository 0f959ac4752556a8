#pragma once
// The structured textual form of the node pipeline records: the type name,
// then every field with its name in declaration order, one field a line
// indented by four spaces a level and each followed by a comma; nested
// records as `Name {` … `}`, lists one element a line between square
// brackets (`[]` when empty), an absent optional as `None` and a present
// one as `Some(` with the value on the following lines. The mutation
// pipeline fingerprint hashes this text, so a field left out here would be
// a field the fingerprint does not freeze.

#include <string>
#include <vector>

#include "execution/backend/resident_pipeline.h"

namespace qv::execution {

std::string resident_text(const ResidentNodePipelineRequest& request);
std::string resident_text(const ResidentNodeGroupPipelineRequest& request);
std::string resident_text(const ResidentNodePipelineResult& result);
std::string resident_text(const ResidentGroup& group);
std::string resident_text(const std::vector<ResidentGroup>& groups);

}  // namespace qv::execution
