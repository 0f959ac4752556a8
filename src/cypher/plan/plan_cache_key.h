#pragma once
// The two keys of the plan cache. Everything planning depends on enters the
// key: project, query, schema and index catalogs, statistics, backend and its
// memory, the caller's capabilities, pending writes and the shapes (not the
// values) of the parameters. There is no invalidation: a change moves the
// key, and old entries age out.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/bind/binder.h"
#include "cypher/plan/physical_plan.h"
#include "cypher/syntax/lexer.h"
#include "types/ids.h"

namespace qv::graph {
class NameCatalog;
class IndexCatalog;
}  // namespace qv::graph

namespace qv::cypher {

using Digest32 = std::array<std::uint8_t, 32>;
// Shared immutable bytes: key copies share them.
using SharedKeyBytes = std::shared_ptr<const std::string>;

inline constexpr std::uint64_t kValueShapeMaxDepth = 16;
inline constexpr std::size_t kValueShapeMaxItems = 16;

// What a preparation's keys are built from; the query engine fills it from
// its execution context and attached backend, reading the backend once.
struct PlanCacheInputs {
  types::ProjectId project_id;
  const graph::NameCatalog* catalog = nullptr;         // required
  const graph::IndexCatalog* index_catalog = nullptr;  // optional
  const Parameters* parameters = nullptr;              // optional: none means empty
  std::uint64_t statistics_revision = 0;
  std::uint8_t backend_kind = 0;  // 0 also without a backend
  std::uint64_t scratch_bytes = UINT64_MAX;
  std::uint8_t binder_flags = 0;  // write, schema, knowledge, workspace, native: bits 0..4
  bool no_pending_writes = true;
  std::uint64_t row_budget = 0;
};

std::uint8_t binder_flags(QueryCapabilities capabilities, bool native_execution) noexcept;

// Fields shared by both keys, in key order around the query bytes.
struct PlanCacheKeyCommon {
  Digest32 schema_generation{};
  Digest32 index_generation{};
  Digest32 parameter_shape_digest{};
  std::uint64_t statistics_revision = 0;
  std::uint8_t backend_kind = 0;
  std::uint64_t backend_features = 0;
  std::uint8_t binder_flags = 0;
};

struct EarlyPlanCacheKey {
  types::ProjectId project_id;
  SharedKeyBytes query_text;
  PlanCacheKeyCommon common;
  bool no_pending_writes = true;
  std::uint64_t scratch_bytes = 0;
  std::uint64_t row_budget = 0;

  friend std::strong_ordering operator<=>(const EarlyPlanCacheKey& a, const EarlyPlanCacheKey& b) noexcept;
  friend bool operator==(const EarlyPlanCacheKey& a, const EarlyPlanCacheKey& b) noexcept { return (a <=> b) == 0; }
};

struct PlanCacheKey {
  types::ProjectId project_id;
  SharedKeyBytes query_tokens;
  PlanCacheKeyCommon common;
  std::uint8_t visible_layers = 0;
  std::uint8_t plan_class = 0;  // bit 0: AT TIME; bit 1: HISTORY/WINDOW operators
  bool no_pending_writes = true;
  std::uint64_t scratch_bytes = 0;
  std::uint64_t row_budget = 0;

  friend std::strong_ordering operator<=>(const PlanCacheKey& a, const PlanCacheKey& b) noexcept;
  friend bool operator==(const PlanCacheKey& a, const PlanCacheKey& b) noexcept { return (a <=> b) == 0; }
};

// Appends the shape of a value: kind, integer sign and hexadecimal digit
// count, float class and exponent band, length bands, and recursively the
// first 16 element or entry shapes; 0xFF at depth 16 and deeper.
void append_value_shape(std::string& out, const execution::ResultValue& value, std::uint64_t depth);
// Class (NaN 0, -inf 1, +inf 2, zero 3, other 4), sign, exponent band.
std::array<std::uint8_t, 3> float_selectivity_class(double x) noexcept;
void append_parameter_shapes(std::string& out, const Parameters& parameters);
Digest32 parameter_shape_digest(const Parameters* parameters);
std::string encode_query_tokens(const TokenList& tokens);

// Built before lexing: costs one copy of the text, one pass over the
// parameters and one hash.
EarlyPlanCacheKey early_plan_cache_key(std::string_view query_text, const PlanCacheInputs& inputs);
// Built after planning: lexes the text again (its only failure).
types::Result<PlanCacheKey> plan_cache_key(std::string_view query_text, const PlanCacheInputs& inputs,
                                           const PhysicalPlan& plan);
// The same from an early key whose common fields are already computed.
types::Result<PlanCacheKey> plan_cache_key(const EarlyPlanCacheKey& early, std::uint64_t statistics_revision,
                                           const PhysicalPlan& plan);

std::uint8_t plan_class(const PhysicalPlan& plan) noexcept;

}  // namespace qv::cypher
