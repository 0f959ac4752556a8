#pragma once
// The full-text tokenizer: NFKC normalisation, per-character full lower-case
// mapping (no context rules), then the maximal runs of alphanumeric characters
// (Unicode Alphabetic, or general category Nd, Nl or No) as terms.

#include <string>
#include <string_view>
#include <vector>

namespace qv::graph {

// The terms of a text in order of appearance, repetitions included. Invalid
// UTF-8 sequences act as separators.
std::vector<std::string> tokenize(std::string_view text);

// The sorted, duplicate-free terms of a text: a row's term set.
std::vector<std::string> term_set(std::string_view text);

}  // namespace qv::graph
