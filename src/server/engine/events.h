#pragma once
// The node's events live with the database layer, which emits them too.
#include "server/server/events.h"
