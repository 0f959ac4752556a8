#pragma once
// A property filter program over the rows of a pipeline's path row stream
// (one row column per pattern node), evaluated on the device one
// instruction at a time as whole truth columns (0 null, 1 false, 2 true),
// with the host reference's answers and errors. Carried: IS NULL / IS NOT
// NULL, string comparisons and STARTS WITH / ENDS WITH / CONTAINS, number
// and Boolean comparisons (also of properties held as values of several
// kinds, each value tested as its own kind), label tests of rows that are
// never null, AND, OR, NOT, and the computed tests of a column of several
// kinds against one constant or an IN list, and IN lists of list and map
// columns against list and map items (device_computed_test); the same
// tests, string and null tests and arithmetic (number_test.h) of a
// relationship's property at a relationship column's rows; a program with
// any other instruction is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_variable_path.h"
#include "gpu/metal/selected_columns.h"

namespace qv::gpu {

// A computed test the device carries: a node's or a relationship's property
// of numbers, Booleans, texts or several of those kinds (or one no column holds)
// compared with one constant (either side), or IN a list of constants;
// also a list or map property IN a list (its lists and maps compared
// whole, as the host compares them).
struct DeviceComputedTest {
  execution::ResidentNodeBinding binding;
  types::PropertyId property;
  bool in = false;
  execution::CompareOp operation = execution::CompareOp::Eq;              // the property's side first
  const std::vector<execution::ResidentFilterConstant>* items = nullptr;  // the constant, or the list
  const std::vector<std::string>* documents = nullptr;                    // IN: the list's lists and maps
  // The relationship column whose relationship's property is read, in
  // place of the binding's node; its null row reads null.
  std::optional<std::uint16_t> relationship;
  // A relationship's key the catalog does not know: null at every row.
  bool keyless = false;
  // Of a relationship's property: a string test (6 STARTS WITH, 7 ENDS
  // WITH, 8 CONTAINS) of the constant, or, without items, IS NULL (false)
  // or IS NOT NULL (true).
  std::uint32_t text = 0;
  std::optional<bool> null_test;
};
std::optional<DeviceComputedTest> device_computed_test(const GpuResident& image,
                                                       const execution::ResidentPropertyFilterInstruction::Compute& c);

// A computed null test of a property key the catalog does not know (how a
// label no node carries is tested): the value is null on every row, so the
// test is constant, TRUE for IS NULL and FALSE for IS NOT NULL, while the
// row is still read through its binding as the reference reads it.
struct DeviceUnknownKeyNullTest {
  execution::ResidentNodeBinding binding;
  bool negated = false;  // IS NOT NULL
};
std::optional<DeviceUnknownKeyNullTest> device_unknown_key_null_test(
    const execution::ResidentPropertyFilterInstruction::Compute& c);

// The truth column of the program's output register, `rows` bytes (the
// stream's row count); runs the batch.
types::Result<mtl::Rc<mtl::Buffer>> evaluate_property_filter(
    DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines, const GpuResident& image,
    const std::vector<BoundColumn>& nodes, std::uint64_t rows, const execution::ResidentPropertyFilterProgram& program,
    const types::CancellationToken& cancel, const std::vector<BoundColumn>& relationships = {});

// The string test (operation byte 0-5 a comparison, 6 STARTS WITH, 7 ENDS
// WITH, 8 CONTAINS) of the property's value at each row against the
// operand: null where the row has no string value.
types::Result<mtl::Rc<mtl::Buffer>> selected_string_predicate(DeviceWork& work,
                                                              const shaders::MetalGraphOperatorPipelines& pipelines,
                                                              const GpuResident& image, types::PropertyId property,
                                                              const BoundColumn& rows, std::string_view operand,
                                                              std::uint32_t operation);

// The node selection mask further kept to rows where, for every predicate,
// the property holds a string equal to one of its values (sorted, as the
// request requires).
types::Result<mtl::Rc<mtl::Buffer>> variable_path_node_selection_mask(
    DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines, const GpuResident& image,
    std::span<const types::LabelId> labels,
    std::span<const execution::ResidentVariablePathStringSetPredicate> predicates, types::LayerMask layers,
    const types::CancellationToken& cancel);

}  // namespace qv::gpu
