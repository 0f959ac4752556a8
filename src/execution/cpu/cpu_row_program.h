#pragma once
// The reference interpreter of typed row programs: whole-column operations
// over a register file, the total row order, paging, the projection gather
// and the receipts. Every backend must produce the same parts bit for bit.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "execution/backend/resident_row.h"
#include "execution/temporal/shared.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// Loads one property of the bound entities, one row per entity row.
struct ResidentRowPropertyLoad {
  ResidentEntityBinding binding;
  types::PropertyId property;
  ResidentRowValueType type = ResidentRowValueType::Integer;
  std::optional<std::uint32_t> capacity;  // declared maximum of String, ZonedDateTime and List loads
  std::uint8_t accessor = 0;              // a duration accessor id, 0 for a plain load
};
using ResidentRowPropertyLoader = std::function<types::Result<ResidentRowColumn>(
    const ResidentRowPropertyLoad& load, const std::vector<std::uint32_t>& rows,
    const types::CancellationToken& token)>;

namespace row_ops {
types::Result<ResidentRowColumn> boolean_not(const ResidentRowColumn& a);
types::Result<ResidentRowColumn> boolean_and(const ResidentRowColumn& a, const ResidentRowColumn& b);
// op: 0 add, 1 subtract, 2 multiply, 3 modulo; `result` picks the integer or the floating path.
types::Result<ResidentRowColumn> numeric_binary(const ResidentRowColumn& a, const ResidentRowColumn& b, int op,
                                                ResidentRowValueType result);
types::Result<ResidentRowColumn> numeric_negate(const ResidentRowColumn& a);
types::Result<ResidentRowColumn> string_concat(const ResidentRowColumn& a, const ResidentRowColumn& b);
types::Result<ResidentRowColumn> string_coalesce(const ResidentRowColumn& a, const ResidentRowColumn& b);
types::Result<ResidentRowColumn> boolean_to_string(const ResidentRowColumn& a);
types::Result<ResidentRowColumn> float_to_string(const ResidentRowColumn& a);
types::Result<ResidentRowColumn> list_build(const std::vector<const ResidentRowColumn*>& elements, std::uint64_t rows);
types::Result<ResidentRowColumn> list_index(const ResidentRowColumn& list, const ResidentRowColumn& index);
types::Result<ResidentRowColumn> list_concat(const ResidentRowColumn& a, const ResidentRowColumn& b);
ResidentRowColumn boolean_constant(bool value, std::uint64_t rows);
ResidentRowColumn integer_constant(std::int64_t value, std::uint64_t rows);
ResidentRowColumn float_constant(std::uint64_t bits, std::uint64_t rows);
types::Result<ResidentRowColumn> string_constant(const std::string& bytes, std::uint64_t rows);
}  // namespace row_ops

// Row order of two positions under the keys: negative, 0 or positive.
int compare_row_positions(const std::vector<ResidentRowSortKey>& keys, const std::vector<ResidentRowColumn>& registers,
                          std::uint64_t p, std::uint64_t q);
// Sorts positions by the keys; ties keep ascending position order. With
// `keep`, only the first `keep` positions are placed (the rest follow in
// no fixed order): the order is total, so they are those of a full sort.
void sort_row_positions(const std::vector<ResidentRowSortKey>& keys, const std::vector<ResidentRowColumn>& registers,
                        std::vector<std::uint64_t>& positions, std::uint64_t keep = UINT64_MAX);
// The column's rows at the positions, in order (CorruptStorage on a bad position).
types::Result<ResidentRowColumn> gather_row_column(const ResidentRowColumn& column,
                                                   const std::vector<std::uint64_t>& positions);
// Every row array of the base at the positions, in order.
types::Result<void> select_base_rows(ResidentNodePipelineResult& base, const std::vector<std::uint64_t>& positions);

types::Result<ResidentRowProgramResultParts> execute_reference_row_program(const ResidentRowProgramRequest& request,
                                                                           ResidentNodePipelineResult base,
                                                                           std::uint64_t scratch_bytes,
                                                                           const ResidentRowPropertyLoader& loader,
                                                                           const types::CancellationToken& token);

}  // namespace qv::execution
