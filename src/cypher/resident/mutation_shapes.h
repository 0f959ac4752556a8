#pragma once
// The SET and REMOVE statement shapes mutation_compile.cpp takes apart
// before it builds a program (mutation_shapes.cpp): a SET beside a
// collected read, OPTIONAL MATCH parts that match nothing, and WITHs that
// pass the MATCH's names on. Only those two files include it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident::mutation_detail {

// A statement that collects the matched nodes, reads one value of them,
// unwinds them again and sets one text on each:
//   MATCH (a ...) [WHERE ...] WITH collect(a) AS c WITH c, [x IN c | x.p] AS d
//   UNWIND c AS u SET u.q = <text> RETURN u.q, d
// or the same with [x IN c WHERE x.p = <text>] AS d returned as size(d).
// Every matched node is one row, in the MATCH's order, so it is the SET of
// the matched nodes, and d is what collect(a.p) or count(*) of the nodes
// whose p is that text reads before any write. Only when no node lacks p is
// collect(a.p) the list the host builds (it keeps the nulls): the run checks
// the list's length.
struct CollectedSet {
  PhysicalPlan writes;  // MATCH, its filters and the SET on the matched node
  PhysicalPlan read;    // MATCH, its filters and the one aggregate
  std::string written_column, read_column;
  bool read_first = false;  // the read is the first column returned
  bool listed = false;
};

// `MATCH (n ...) [WHERE ...] OPTIONAL MATCH (n)-[r ...]-(m ...) [WHERE ...]`
// before the writes. Where the optional part matches nothing on any row, r
// and m are null on every row, so the statement is the writes on n alone,
// with what the host's walk from each n reads.
// One OPTIONAL MATCH part: its pattern with its WHERE folded in.
struct OptionalPart {
  op::Match hop;
  // The step as the host walks it before its WHERE: the relationships it
  // reads are those of the pattern without the tests the WHERE adds.
  PatternStep walked;
  // A name the catalog does not know already makes the part match nothing.
  bool empty_by_names = false;
  std::vector<std::string> names;  // the names it binds
};

// The OPTIONAL MATCH parts before the writes: the one the pipeline may walk
// (one whose names the catalog knows), and the others, which must
// match nothing on any row (their names are null on every row; a row that
// misses a part keeps its one row, so only the walked part adds rows).
struct NullHop : OptionalPart {
  PhysicalPlan plan;               // the statement with the walked part alone, its WHERE in the pattern
  PhysicalPlan writes;             // the plan without the OPTIONAL MATCH parts
  std::vector<std::string> nulls;  // the names every part binds
  std::size_t at = 0;              // the first OPTIONAL MATCH's index in the plan
  std::vector<OptionalPart> others;
  std::vector<std::string> other_nulls;  // the names the others bind
  std::size_t known_parts = 0;           // the parts whose names the catalog knows
};
// The shapes' readers, each described where it is defined.
std::optional<CollectedSet> collected_entity_set(const PhysicalPlan& plan, const Parameters& parameters);
std::optional<NullHop> null_hop(const PhysicalPlan& plan, const graph::NameCatalog& names, std::size_t known = 0);
bool read_nulls_as_null(std::vector<PhysicalOperator>& tail, const std::vector<std::string>& nulls);
std::optional<PhysicalPlan> without_passing_with(const PhysicalPlan& plan);
std::optional<PhysicalPlan> with_renamed_match(const PhysicalPlan& plan);

}  // namespace qv::cypher::resident::mutation_detail
