#pragma once
// Prefetches for passes over far-apart rows of a property column, shared by
// the executors and the host's write-back of their answers.

#include <cstdint>

namespace qv::graph {
class PropertyColumns;
class TypedColumn;
}  // namespace qv::graph

namespace qv::execution {

// Asks for the lines a read of the text `column` (a string column of
// `columns`, else nothing is asked) holds at `row` takes, in three steps of
// a pass, farthest first: the row's text id; its dictionary entry (the id
// read, which step 0 asked for); the text's bytes.
void prefetch_text(const graph::PropertyColumns& columns, const graph::TypedColumn* column, std::uint32_t row,
                   int step) noexcept;

}  // namespace qv::execution
