#include "cypher/procedure/resident_table.h"

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "types/blake3_hash.h"

#include "types/document.h"

namespace qv::cypher {

using execution::ResultValue;
using types::ErrorCode;
using types::Result;

namespace {

constexpr std::uint64_t kCanonicalNaN = 0x7ff8000000000000ull;
constexpr std::uint64_t kTwoTo32 = std::uint64_t{1} << 32;
constexpr std::string_view kFingerprintTag = "quorvanta.resident-procedure-table.v1";

std::uint64_t canonical_float_bits(double d) {
  if (std::isnan(d)) return kCanonicalNaN;
  if (d == 0.0) return 0;
  return std::bit_cast<std::uint64_t>(d);
}

bool canonical_present_float(std::uint64_t bits) {
  const double d = std::bit_cast<double>(bits);
  if (std::isnan(d)) return bits == kCanonicalNaN;
  return bits != 0x8000000000000000ull;
}

template <typename... Args>
std::unexpected<types::Error> invalid(fmt::format_string<Args...> format, Args&&... args) {
  return types::fail(ErrorCode::InvalidData, format, std::forward<Args>(args)...);
}

// The UTF-8 check's description of a failure.
std::string utf8_problem(std::string_view bytes) {
  (void)bytes;
  return "invalid byte sequence";
}

Result<void> validate_unique_fields(const ProcedureDefinition& definition, const std::vector<ProcedureField>& fields,
                                    std::string_view kind) {
  std::set<std::string_view> seen;
  for (const auto& f : fields) {
    if (!valid_identifier(f.name))
      return invalid("procedure {} has invalid {} field `{}`", definition.name, kind, f.name);
    if (!seen.insert(f.name).second)
      return invalid("procedure {} repeats {} field `{}`", definition.name, kind, f.name);
  }
  return {};
}

Result<void> validate_resident_fields(const ResidentProcedureTable& table,
                                      const std::vector<ResidentProcedureField>& fields, std::string_view kind,
                                      std::uint64_t first) {
  std::set<std::string_view> seen;
  for (std::uint64_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (!valid_identifier(f.name)) {
      return invalid("resident procedure {} has invalid {} field `{}`", table.name, kind, f.name);
    }
    if (!seen.insert(f.name).second)
      return invalid("resident procedure {} repeats {} field `{}`", table.name, kind, f.name);
    if (i >= kTwoTo32) return invalid("resident procedure {} has too many {} fields", table.name, kind);
    if (first + i >= kTwoTo32) return invalid("resident procedure {} {} source ordinal overflows", table.name, kind);
    if (f.source_ordinal != first + i) {
      return invalid("resident procedure {} {} field `{}` has source ordinal {}, expected {}", table.name, kind, f.name,
                     f.source_ordinal, first + i);
    }
  }
  return {};
}

Result<void> validate_payload_len(const ResidentProcedureTable& table, const ResidentProcedureField& field,
                                  std::size_t actual, std::string_view label, std::uint64_t expected) {
  if (actual != expected) {
    return invalid("resident procedure {} column `{}` has {} {} entries, expected {}", table.name, field.name, actual,
                   label, expected);
  }
  return {};
}

Result<void> validate_column(const ResidentProcedureTable& table, const ResidentProcedureField& field,
                             const ResidentProcedureColumn& column) {
  const std::uint64_t rows = table.row_count;
  if (column.type() != field.value_type) {
    return invalid("resident procedure {} column `{}` has type {}, expected {}", table.name, field.name,
                   procedure_value_type_name(column.type()), procedure_value_type_name(field.value_type));
  }
  const auto& validity = column.validity();
  if (validity.size() != rows) {
    return invalid("resident procedure {} column `{}` has {} validity rows, expected {}", table.name, field.name,
                   validity.size(), rows);
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (validity[r] > 1) {
      return invalid("resident procedure {} column `{}` row {} has invalid validity {}", table.name, field.name, r + 1,
                     validity[r]);
    }
    if (validity[r] == 0 && !field.nullable) {
      return invalid("resident procedure {} non-nullable column `{}` row {} is null", table.name, field.name, r + 1);
    }
  }
  using C = ResidentProcedureColumn;
  if (const auto* b = std::get_if<C::Boolean>(&column.data)) {
    QV_CHECK(validate_payload_len(table, field, b->values.size(), "boolean", rows));
    for (std::uint64_t r = 0; r < rows; ++r) {
      if (b->values[r] > 1 || (validity[r] == 0 && b->values[r] != 0)) {
        return invalid("resident procedure {} BOOLEAN column `{}` row {} has a non-canonical payload", table.name,
                       field.name, r + 1);
      }
    }
  } else if (const auto* i = std::get_if<C::Integer>(&column.data)) {
    QV_CHECK(validate_payload_len(table, field, i->values.size(), "integer", rows));
    for (std::uint64_t r = 0; r < rows; ++r) {
      if (validity[r] == 0 && i->values[r] != 0) {
        return invalid("resident procedure {} column `{}` null row {} has a non-zero payload", table.name, field.name,
                       r + 1);
      }
    }
  } else if (const auto* f = std::get_if<C::Float>(&column.data)) {
    QV_CHECK(validate_payload_len(table, field, f->values.size(), "float", rows));
    for (std::uint64_t r = 0; r < rows; ++r) {
      const bool ok = validity[r] == 0 ? f->values[r] == 0 : canonical_present_float(f->values[r]);
      if (!ok) {
        return invalid("resident procedure {} FLOAT column `{}` row {} has a non-canonical payload", table.name,
                       field.name, r + 1);
      }
    }
  } else if (const auto* n = std::get_if<C::Number>(&column.data)) {
    QV_CHECK(validate_payload_len(table, field, n->kinds.size(), "number kind", rows));
    QV_CHECK(validate_payload_len(table, field, n->integers.size(), "number integer", rows));
    QV_CHECK(validate_payload_len(table, field, n->floats.size(), "number float", rows));
    for (std::uint64_t r = 0; r < rows; ++r) {
      bool ok;
      if (validity[r] == 0) {
        ok = n->kinds[r] == 0 && n->integers[r] == 0 && n->floats[r] == 0;
      } else if (n->kinds[r] == 1) {
        ok = n->floats[r] == 0;
      } else if (n->kinds[r] == 2) {
        ok = n->integers[r] == 0 && canonical_present_float(n->floats[r]);
      } else {
        ok = false;
      }
      if (!ok) {
        return invalid("resident procedure {} NUMBER column `{}` row {} has a non-canonical payload", table.name,
                       field.name, r + 1);
      }
    }
  } else if (const auto* s = std::get_if<C::String>(&column.data)) {
    QV_CHECK(validate_payload_len(table, field, s->offsets.size(), "string offset", rows + 1));
    if (s->offsets[0] != 0) {
      return invalid("resident procedure {} STRING column `{}` does not start at offset zero", table.name, field.name);
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint32_t start = s->offsets[r];
      const std::uint32_t end = s->offsets[r + 1];
      if (start > end || end > s->arena.size()) {
        return invalid("resident procedure {} STRING column `{}` row {} has offsets {}..{} outside {} bytes",
                       table.name, field.name, r + 1, start, end, s->arena.size());
      }
      if (validity[r] == 0 && start != end) {
        return invalid("resident procedure {} STRING column `{}` null row {} owns bytes", table.name, field.name,
                       r + 1);
      }
      const std::string_view bytes(s->arena.data() + start, end - start);
      if (!types::document::is_valid_utf8(bytes)) {
        return invalid("resident procedure {} STRING column `{}` row {} is not valid UTF-8: {}", table.name, field.name,
                       r + 1, utf8_problem(bytes));
      }
    }
    if (s->offsets[rows] != s->arena.size()) {
      return invalid("resident procedure {} STRING column `{}` final offset {} does not match {} bytes", table.name,
                     field.name, s->offsets[rows], s->arena.size());
    }
  }
  return {};
}

Result<ResidentProcedureColumn> build_resident_procedure_column(const ProcedureDefinition& definition,
                                                                const ProcedureField& field, std::size_t position) {
  using C = ResidentProcedureColumn;
  ResidentProcedureColumn column;
  switch (field.type) {
    case ProcedureValueType::BOOLEAN: column.data = C::Boolean{}; break;
    case ProcedureValueType::INTEGER: column.data = C::Integer{}; break;
    case ProcedureValueType::FLOAT: column.data = C::Float{}; break;
    case ProcedureValueType::NUMBER: column.data = C::Number{}; break;
    case ProcedureValueType::STRING: column.data = C::String{{}, {0}, {}}; break;
  }
  for (std::size_t r = 0; r < definition.rows.size(); ++r) {
    const auto& row = definition.rows[r];
    if (position >= row.size())
      return invalid("procedure {} row {} has no source ordinal {}", definition.name, r + 1, position);
    auto normalized = normalize_procedure_value(field.type, row[position], field.nullable, ErrorCode::InvalidData);
    if (!normalized) {
      return invalid("procedure {} row {}, field `{}`: {}", definition.name, r + 1, field.name,
                     normalized.error().message());
    }
    const types::ScalarValue* s = normalized->as_scalar();
    const bool present = s && !s->is_null();
    auto mismatch = [&] {
      return invalid("procedure {} field `{}` did not normalize to {}", definition.name, field.name,
                     procedure_value_type_name(field.type));
    };
    using VK = types::ValueKind;
    if (present) {
      const bool fits =
          (field.type == ProcedureValueType::BOOLEAN && s->kind() == VK::Boolean) ||
          (field.type == ProcedureValueType::INTEGER && s->kind() == VK::Integer) ||
          (field.type == ProcedureValueType::FLOAT && s->kind() == VK::Float) ||
          (field.type == ProcedureValueType::NUMBER && (s->kind() == VK::Integer || s->kind() == VK::Float)) ||
          (field.type == ProcedureValueType::STRING && s->kind() == VK::String);
      if (!fits) return mismatch();
    }
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          c.validity.push_back(present ? 1 : 0);
          if constexpr (std::is_same_v<T, C::Boolean>) {
            c.values.push_back(present && s->as_boolean() ? 1 : 0);
          } else if constexpr (std::is_same_v<T, C::Integer>) {
            c.values.push_back(present ? s->as_integer() : 0);
          } else if constexpr (std::is_same_v<T, C::Float>) {
            c.values.push_back(present ? canonical_float_bits(s->as_float()) : 0);
          } else if constexpr (std::is_same_v<T, C::Number>) {
            const bool integer = present && s->kind() == VK::Integer;
            c.kinds.push_back(!present ? 0 : integer ? 1 : 2);
            c.integers.push_back(integer ? s->as_integer() : 0);
            c.floats.push_back(present && !integer ? canonical_float_bits(s->as_float()) : 0);
          }
        },
        column.data);
    if (auto* str = std::get_if<C::String>(&column.data)) {
      if (present) {
        const std::string_view bytes = s->as_string().view();
        std::uint64_t length = 0;
        if (__builtin_add_overflow(static_cast<std::uint64_t>(str->arena.size()), bytes.size(), &length)) {
          return invalid("procedure {} STRING field `{}` byte length overflows", definition.name, field.name);
        }
        if (length >= kTwoTo32) {
          return invalid("procedure {} STRING field `{}` exceeds the resident u32 offset range", definition.name,
                         field.name);
        }
        str->arena.append(bytes);
      }
      str->offsets.push_back(static_cast<std::uint32_t>(str->arena.size()));
    }
  }
  return column;
}

void fingerprint_len(types::Blake3& h, std::uint64_t len) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(len >> (8 * i));
  h.update(bytes, 8);
}
void fingerprint_u32(types::Blake3& h, std::uint32_t v) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(bytes, 4);
}
void fingerprint_byte(types::Blake3& h, std::uint8_t b) { h.update(&b, 1); }
void fingerprint_text(types::Blake3& h, std::string_view s) {
  fingerprint_len(h, s.size());
  h.update(s.data(), s.size());
}
template <typename T>
void fingerprint_words(types::Blake3& h, const std::vector<T>& values) {
  fingerprint_len(h, values.size());
  for (const T v : values) fingerprint_len(h, static_cast<std::uint64_t>(v));
}

void fingerprint_fields(types::Blake3& h, std::uint8_t role, const std::vector<ResidentProcedureField>& fields) {
  fingerprint_byte(h, role);
  fingerprint_len(h, fields.size());
  for (const auto& f : fields) {
    fingerprint_text(h, f.name);
    fingerprint_byte(h, static_cast<std::uint8_t>(f.value_type));
    fingerprint_byte(h, f.nullable ? 1 : 0);
    fingerprint_u32(h, f.source_ordinal);
  }
}

}  // namespace

bool valid_identifier(std::string_view text) noexcept {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool valid_procedure_name(std::string_view name) noexcept {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    if (!valid_identifier(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

const std::vector<std::uint8_t>& ResidentProcedureColumn::validity() const noexcept {
  return std::visit([](const auto& c) -> const std::vector<std::uint8_t>& { return c.validity; }, data);
}

Result<ResultValue> ResidentProcedureColumn::value_at(std::string_view table, const ResidentProcedureField& field,
                                                      std::uint64_t row) const {
  const auto& valid = validity();
  if (row >= valid.size()) return invalid("resident procedure {} column `{}` omits row {}", table, field.name, row + 1);
  if (valid[row] == 0) return ResultValue();
  if (const auto* b = std::get_if<Boolean>(&data)) {
    if (row >= b->values.size())
      return invalid("resident procedure {} BOOLEAN column `{}` omits row {}", table, field.name, row + 1);
    return ResultValue(types::ScalarValue::boolean(b->values[row] != 0));
  }
  if (const auto* i = std::get_if<Integer>(&data)) {
    if (row >= i->values.size())
      return invalid("resident procedure {} INTEGER column `{}` omits row {}", table, field.name, row + 1);
    return ResultValue(types::ScalarValue::integer(i->values[row]));
  }
  if (const auto* f = std::get_if<Float>(&data)) {
    if (row >= f->values.size())
      return invalid("resident procedure {} FLOAT column `{}` omits row {}", table, field.name, row + 1);
    return ResultValue(types::ScalarValue::float_(std::bit_cast<double>(f->values[row])));
  }
  if (const auto* n = std::get_if<Number>(&data)) {
    if (row >= n->kinds.size())
      return invalid("resident procedure {} NUMBER column `{}` omits row {}", table, field.name, row + 1);
    if (n->kinds[row] == 1) {
      if (row >= n->integers.size()) {
        return invalid("resident procedure {} NUMBER integer column `{}` omits row {}", table, field.name, row + 1);
      }
      return ResultValue(types::ScalarValue::integer(n->integers[row]));
    }
    if (n->kinds[row] == 2) {
      if (row >= n->floats.size()) {
        return invalid("resident procedure {} NUMBER float column `{}` omits row {}", table, field.name, row + 1);
      }
      return ResultValue(types::ScalarValue::float_(std::bit_cast<double>(n->floats[row])));
    }
    return invalid("resident procedure {} NUMBER column `{}` marks row {} valid but stores a NULL kind", table,
                   field.name, row + 1);
  }
  const auto& s = std::get<String>(data);
  if (row >= s.offsets.size()) {
    return invalid("resident procedure {} STRING column `{}` omits row {} start offset", table, field.name, row + 1);
  }
  if (row + 1 >= s.offsets.size()) {
    return invalid("resident procedure {} STRING column `{}` omits row {} end offset", table, field.name, row + 1);
  }
  const std::uint32_t start = s.offsets[row], end = s.offsets[row + 1];
  if (end < start || end > s.arena.size()) {
    return invalid("resident procedure {} STRING column `{}` row {} escapes its UTF-8 arena", table, field.name,
                   row + 1);
  }
  const std::string_view bytes(s.arena.data() + start, end - start);
  if (!types::document::is_valid_utf8(bytes)) {
    return invalid("resident procedure {} STRING column `{}` row {} is not UTF-8: {}", table, field.name, row + 1,
                   utf8_problem(bytes));
  }
  return ResultValue(types::ScalarValue::string(bytes));
}

Fingerprint resident_procedure_table_fingerprint(const ResidentProcedureTable& table) {
  types::Blake3 h;
  fingerprint_text(h, kFingerprintTag);
  fingerprint_text(h, table.name);
  fingerprint_u32(h, table.row_count);
  fingerprint_fields(h, 0, table.inputs);
  fingerprint_fields(h, 1, table.outputs);
  fingerprint_len(h, table.columns.size());
  using C = ResidentProcedureColumn;
  for (const auto& column : table.columns) {
    fingerprint_byte(h, static_cast<std::uint8_t>(column.data.index()));
    const auto& validity = column.validity();
    fingerprint_len(h, validity.size());
    h.update(validity.data(), validity.size());
    if (const auto* b = std::get_if<C::Boolean>(&column.data)) {
      fingerprint_len(h, b->values.size());
      h.update(b->values.data(), b->values.size());
    } else if (const auto* i = std::get_if<C::Integer>(&column.data)) {
      fingerprint_words(h, i->values);
    } else if (const auto* f = std::get_if<C::Float>(&column.data)) {
      fingerprint_words(h, f->values);
    } else if (const auto* n = std::get_if<C::Number>(&column.data)) {
      fingerprint_len(h, n->kinds.size());
      h.update(n->kinds.data(), n->kinds.size());
      fingerprint_words(h, n->integers);
      fingerprint_words(h, n->floats);
    } else if (const auto* s = std::get_if<C::String>(&column.data)) {
      fingerprint_len(h, s->offsets.size());
      for (const std::uint32_t o : s->offsets) fingerprint_u32(h, o);
      fingerprint_text(h, s->arena);
    }
  }
  Fingerprint out{};
  h.finalize(out);
  return out;
}

Result<void> ResidentProcedureTable::validate() const {
  if (!valid_procedure_name(name)) return invalid("invalid resident procedure name `{}`", name);
  QV_CHECK(validate_resident_fields(*this, inputs, "input", 0));
  if (inputs.size() >= kTwoTo32) return invalid("resident procedure {} has too many input columns", name);
  QV_CHECK(validate_resident_fields(*this, outputs, "output", inputs.size()));
  const std::size_t fields = inputs.size() + outputs.size();
  if (columns.size() != fields)
    return invalid("resident procedure {} has {} columns, expected {}", name, columns.size(), fields);
  for (std::size_t i = 0; i < fields; ++i) {
    const auto& field = i < inputs.size() ? inputs[i] : outputs[i - inputs.size()];
    QV_CHECK(validate_column(*this, field, columns[i]));
  }
  if (resident_procedure_table_fingerprint(*this) != fingerprint) {
    return invalid("resident procedure {} fingerprint does not match its immutable relation", name);
  }
  return {};
}

Result<std::vector<ResultValue>> ResidentProcedureTable::normalize_arguments(std::vector<ResultValue> arguments) const {
  if (arguments.size() != inputs.size()) {
    return types::fail(ErrorCode::QuerySyntax,
                       "InvalidNumberOfArguments: procedure {} expects {} arguments, received {}", name, inputs.size(),
                       arguments.size());
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    arguments[i] = QV_TRY(normalize_procedure_value(inputs[i].value_type, std::move(arguments[i]), inputs[i].nullable,
                                                    ErrorCode::QueryType));
  }
  return arguments;
}

Result<std::vector<std::uint32_t>> ResidentProcedureTable::matching_rows_reference(
    std::vector<ResultValue> arguments) const {
  QV_CHECK(validate());
  arguments = QV_TRY(normalize_arguments(std::move(arguments)));
  std::vector<std::uint32_t> out;
  for (std::uint32_t r = 0; r < row_count; ++r) {
    bool match = true;
    for (std::size_t i = 0; i < inputs.size() && match; ++i) {
      if (inputs[i].source_ordinal >= columns.size()) {
        return invalid("resident procedure {} omits input column `{}`", name, inputs[i].name);
      }
      const ResultValue cell = QV_TRY(columns[inputs[i].source_ordinal].value_at(name, inputs[i], r));
      match = procedure_value_equal(cell, arguments[i]);
    }
    if (match) out.push_back(r);
  }
  return out;
}

Result<std::vector<std::vector<ResultValue>>> ResidentProcedureTable::materialize_output_rows(
    std::span<const std::uint32_t> rows) const {
  QV_CHECK(validate());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= row_count || (i > 0 && rows[i] <= rows[i - 1])) {
      return types::fail(ErrorCode::CorruptStorage,
                         "resident procedure backend returned duplicate, unordered, or out-of-bounds rows");
    }
  }
  std::vector<std::vector<ResultValue>> out;
  out.reserve(rows.size());
  for (const std::uint32_t r : rows) {
    auto& values = out.emplace_back();
    for (const auto& field : outputs) {
      if (field.source_ordinal >= columns.size()) {
        return invalid("resident procedure {} omits output column `{}`", name, field.name);
      }
      values.push_back(QV_TRY(columns[field.source_ordinal].value_at(name, field, r)));
    }
  }
  return out;
}

Result<ResidentProcedureTable> resident_table(const ProcedureDefinition& definition) {
  if (!valid_procedure_name(definition.name)) return invalid("invalid procedure name `{}`", definition.name);
  QV_CHECK(validate_unique_fields(definition, definition.inputs, "input"));
  QV_CHECK(validate_unique_fields(definition, definition.outputs, "output"));
  const std::size_t columns = definition.inputs.size() + definition.outputs.size();
  if (columns == 0 && !definition.rows.empty()) {
    return invalid("procedure {} stores source rows for a zero-column relation", definition.name);
  }
  if (columns != 0 && definition.rows.size() != definition.row_count) {
    return invalid("procedure {} declares {} rows but stores {} source rows", definition.name, definition.row_count,
                   definition.rows.size());
  }
  if (definition.row_count >= kTwoTo32)
    return invalid("procedure {} has too many rows for resident execution", definition.name);
  for (std::size_t r = 0; r < definition.rows.size(); ++r) {
    if (definition.rows[r].size() != columns) {
      return invalid("procedure {} row {} has {} values, expected {}", definition.name, r + 1,
                     definition.rows[r].size(), columns);
    }
  }
  ResidentProcedureTable table;
  table.name = definition.name;
  for (std::size_t i = 0; i < definition.inputs.size(); ++i) {
    if (i >= kTwoTo32) return invalid("procedure {} has too many input columns", definition.name);
    const auto& f = definition.inputs[i];
    table.inputs.push_back({f.name, static_cast<std::uint32_t>(i), f.nullable, f.type});
  }
  for (std::size_t j = 0; j < definition.outputs.size(); ++j) {
    const std::uint64_t ordinal = definition.inputs.size() + j;
    if (ordinal >= kTwoTo32) return invalid("procedure {} has too many columns", definition.name);
    const auto& f = definition.outputs[j];
    table.outputs.push_back({f.name, static_cast<std::uint32_t>(ordinal), f.nullable, f.type});
  }
  for (std::size_t p = 0; p < columns; ++p) {
    const auto& field =
        p < definition.inputs.size() ? definition.inputs[p] : definition.outputs[p - definition.inputs.size()];
    table.columns.push_back(QV_TRY(build_resident_procedure_column(definition, field, p)));
  }
  table.row_count = static_cast<std::uint32_t>(definition.row_count);
  table.fingerprint = resident_procedure_table_fingerprint(table);
  QV_CHECK(table.validate());
  return table;
}

}  // namespace qv::cypher
