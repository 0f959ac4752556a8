#pragma once
// Equality keys: the bytes that stand for a value's identity under DISTINCT,
// grouping and row deduplication. Values that must fall into one group give
// equal bytes (1, 1.0 and a stored 1; every NaN; a path and the list of its
// entities), values that must stay apart give different bytes. Every part
// carries its length, so the keys of several values can be concatenated into
// one row key. Keys are never ordered meaningfully and never stored.

#include <string>

#include "execution/result/value.h"
#include "types/document.h"
#include "types/value.h"

namespace qv::cypher::equality_key {

// The caller's growable byte buffer; bytes are compared unsigned.
using KeyBuffer = std::string;

// Appends the key of one value. Never fails.
void append_value(KeyBuffer& buffer, const execution::ResultValue& value);
void append_scalar(KeyBuffer& buffer, const types::ScalarValue& scalar);
void append_document_item(KeyBuffer& buffer, const types::DocumentItem& item);

}  // namespace qv::cypher::equality_key
