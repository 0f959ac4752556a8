#pragma once
// Small builders of typed row columns, instructions and requests for the
// row program tests.

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "execution/backend/resident_row.h"

namespace qv::execution::testing {

using T = ResidentRowValueType;
using Code = ResidentRowOperation::Code;

inline ResidentRowColumn int_column(std::vector<std::optional<std::int64_t>> rows, T type = T::Integer) {
  ResidentRowColumn c = ResidentRowColumn::empty(type);
  for (const auto& r : rows) {
    c.ints.push_back(r.value_or(0));
    c.validity.push_back(r ? 1 : 0);
  }
  return c;
}

inline ResidentRowColumn float_column(std::vector<std::optional<double>> rows) {
  ResidentRowColumn c = ResidentRowColumn::empty(T::Float);
  for (const auto& r : rows) {
    c.floats.push_back(r.value_or(0.0));
    c.validity.push_back(r ? 1 : 0);
  }
  return c;
}

inline ResidentRowColumn bool_column(std::vector<std::optional<bool>> rows) {
  ResidentRowColumn c = ResidentRowColumn::empty(T::Boolean);
  for (const auto& r : rows) {
    c.bytes.push_back(r.value_or(false) ? 1 : 0);
    c.validity.push_back(r ? 1 : 0);
  }
  return c;
}

inline ResidentRowColumn string_column(std::vector<std::optional<std::string>> rows) {
  ResidentRowColumn c = ResidentRowColumn::empty(T::String);
  for (const auto& r : rows) {
    if (r) c.bytes.insert(c.bytes.end(), r->begin(), r->end());
    c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
    c.validity.push_back(r ? 1 : 0);
  }
  return c;
}

// Items: none is a null item.
inline ResidentRowColumn list_column(std::vector<std::optional<std::vector<std::optional<std::int64_t>>>> rows) {
  ResidentRowColumn c = ResidentRowColumn::empty(T::List);
  for (const auto& r : rows) {
    if (r)
      for (const auto& item : *r) {
        c.ints.push_back(item.value_or(0));
        c.item_validity.push_back(item ? 1 : 0);
      }
    c.offsets.push_back(static_cast<std::uint32_t>(c.ints.size()));
    c.validity.push_back(r ? 1 : 0);
  }
  return c;
}

inline ResidentRowColumn zoned_time_column(std::vector<std::pair<std::int64_t, std::int32_t>> rows) {
  ResidentRowColumn c = ResidentRowColumn::empty(T::ZonedTime);
  for (auto [nanos, offset] : rows) {
    c.ints.push_back(nanos);
    c.offset_seconds.push_back(offset);
    c.validity.push_back(1);
  }
  return c;
}

inline ResidentRowColumn zoned_datetime_column(std::vector<std::tuple<std::int64_t, std::uint32_t, std::string>> rows) {
  ResidentRowColumn c = ResidentRowColumn::empty(T::ZonedDateTime);
  for (const auto& [s, n, zone] : rows) {
    c.ints.push_back(s);
    c.nanos.push_back(n);
    c.bytes.insert(c.bytes.end(), zone.begin(), zone.end());
    c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
    c.validity.push_back(1);
  }
  return c;
}

inline ResidentRowInstruction literal(ResidentRowColumn column) {
  ResidentRowInstruction i;
  i.output_type = column.type;
  i.operation.code = Code::Input;
  i.operation.column = std::move(column);
  return i;
}

inline ResidentRowInstruction op(Code code, T out, std::uint16_t left = 0, std::uint16_t right = 0) {
  ResidentRowInstruction i;
  i.output_type = out;
  i.operation.code = code;
  i.operation.left = left;
  i.operation.right = right;
  return i;
}

inline ResidentRowInstruction int_const(std::int64_t v) {
  auto i = op(Code::ConstInteger, T::Integer);
  i.operation.integer = v;
  return i;
}

inline ResidentRowInstruction string_const(std::string v) {
  auto i = op(Code::ConstString, T::String);
  i.operation.text = std::move(v);
  return i;
}

inline ResidentRowInstruction load(
    Code code, T out, std::uint64_t property, std::uint32_t capacity = 0,
    ResidentEntityBinding binding = ResidentEntityBinding::of_node(ResidentNodeBinding::start())) {
  auto i = op(code, out);
  i.operation.property = types::PropertyId(property);
  i.operation.binding = binding;
  i.operation.capacity = capacity;
  return i;
}

inline types::ProjectId test_project() {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = 0x44;
  return types::ProjectId{types::Uuid(bytes)};
}

// A complete request over the program: literal mode when the program has
// literal inputs (the wrapped pipeline then admits exactly their rows),
// graph mode over start nodes admitting `graph_rows` rows otherwise.
inline ResidentRowProgramRequest row_request(std::vector<ResidentRowInstruction> instructions,
                                             std::vector<std::uint16_t> projections,
                                             std::vector<ResidentRowSortKey> sort_keys = {}, std::uint64_t offset = 0,
                                             std::uint64_t limit = kResidentNoLimit, std::uint64_t graph_rows = 1000,
                                             std::uint64_t budget = 1000) {
  ResidentRowProgramRequest r;
  r.project = test_project();
  r.pipeline.project = r.project;
  r.execution = ResidentExecutionId{7, 9};
  r.program.instructions = std::move(instructions);
  r.projections = std::move(projections);
  r.sort_keys = std::move(sort_keys);
  r.offset = offset;
  r.limit = limit;
  r.max_output_rows = budget;
  auto rows = r.scalar_input_rows();
  r.pipeline.max_output_rows = rows && rows->first ? rows->second : graph_rows;
  auto manifest = ResidentRowProgramManifest::build(r.program, r.sort_keys, r.offset, r.limit, r.max_output_rows,
                                                    r.projections, 100);
  if (manifest) r.manifest = *manifest;
  return r;
}

// Recomputes the manifest after a test changed a fingerprinted part.
inline void reseal(ResidentRowProgramRequest& r) {
  auto manifest = ResidentRowProgramManifest::build(r.program, r.sort_keys, r.offset, r.limit, r.max_output_rows,
                                                    r.projections, 100);
  if (manifest) r.manifest = *manifest;
}

}  // namespace qv::execution::testing
