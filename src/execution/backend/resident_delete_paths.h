#pragma once
// The variable-length selections a DELETE admits beside the one every-path
// shape of ResidentDeleteRequest::exact_variable_path_delete_profile.

#include "execution/backend/resident_delete.h"

namespace qv::execution {

// The trails of one segment (any direction, types and target labels, one or
// more hops, bounded or not, a map of integers every relationship matches)
// from the start scan's nodes (labels, and integer tests of the start the
// selection makes: the candidates the host narrows its scan to), filters of
// the endpoints or of every relationship of the trail (bound to the trail's
// relationships) judging each trail, the DELETE's commands naming the
// trail's endpoints or its relationships (a path variable: the end command
// then takes the nodes between as well), and nothing or a count of the
// trails after it. A backend walks such trails one at a time: no row of a
// trail is kept, so nothing after the DELETE may read one.
bool endpoint_variable_path_delete_profile(const ResidentDeleteRequest& q);

// A count first, then projections of integers that read no row (constants
// and the counts themselves): all a trail DELETE may return.
bool counts_read_no_row(const std::vector<ResidentDeletePostStage>& stages, const ResidentDeleteOutputSource& source);

}  // namespace qv::execution
