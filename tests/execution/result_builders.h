#pragma once
// Small builders for result values in tests.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "execution/result/value.h"

namespace qv::execution::testing {

inline ResultValue null_v() { return ResultValue(); }
inline ResultValue int_v(std::int64_t i) { return ResultValue(types::ScalarValue::integer(i)); }
inline ResultValue float_v(double d) { return ResultValue(types::ScalarValue::float_(d)); }
inline ResultValue bool_v(bool b) { return ResultValue(types::ScalarValue::boolean(b)); }
inline ResultValue str_v(std::string_view s) { return ResultValue(types::ScalarValue::string(s)); }
inline ResultValue bytes_v(std::string_view s) {
  return ResultValue(types::ScalarValue::bytes(types::SharedBytes::copy_of(s)));
}
inline ResultValue date_v(std::int64_t d) { return ResultValue(types::ScalarValue::date(d)); }

inline ResultValue list_v(std::initializer_list<ResultValue> items) { return ResultValue(ResultValue::List(items)); }
inline ResultValue map_v(std::initializer_list<std::pair<const char*, ResultValue>> entries) {
  std::vector<ResultValue::Map::Entry> e;
  for (const auto& [k, v] : entries) e.emplace_back(k, v);
  return ResultValue(ResultValue::Map::from_entries(std::move(e)));
}

inline ResultNode node(std::uint64_t id, std::vector<std::string> labels = {}, std::uint64_t revision = 0) {
  ResultNode n;
  n.id = types::NodeId(id);
  n.labels = std::move(labels);
  n.revision = revision;
  return n;
}
inline ResultEdge edge(std::uint64_t id, std::uint64_t source = 0, std::uint64_t target = 0) {
  ResultEdge e;
  e.id = types::EdgeId(id);
  e.source = types::NodeId(source);
  e.target = types::NodeId(target);
  return e;
}
inline ResultValue node_v(std::uint64_t id) { return ResultValue(node(id)); }

// The stored form of a List or Map value: a list or map document scalar.
inline ResultValue doc_v(ResultValue v) {
  auto stored = ResultValue::into_property(std::move(v));
  EXPECT_TRUE(stored.has_value());
  return ResultValue(std::move(*stored));
}

// A list value nested `depth` levels deep around the integer 7.
inline ResultValue deep_list(std::size_t depth) {
  ResultValue v = int_v(7);
  for (std::size_t i = 0; i < depth; ++i) {
    ResultValue::List l;
    l.push_back(std::move(v));
    v = ResultValue(std::move(l));
  }
  return v;
}

}  // namespace qv::execution::testing
