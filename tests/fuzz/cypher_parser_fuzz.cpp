// The Cypher lexer and parser over query text from clients: any bytes parse
// or fail with an error (deep and huge texts included), and a parsed query
// copies to an equal one.

#include "cypher/syntax/parser.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = qv::cypher::parser::parse(text);
  if (query) {
    const qv::cypher::Query copy = *query;
    QV_FUZZ_CHECK(copy == *query);
  }
  return 0;
}
