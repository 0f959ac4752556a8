#pragma once

namespace qv::graph {

// The value of a map that is a set of keys.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

}  // namespace qv::graph
