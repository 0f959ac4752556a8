#pragma once
// Renders an expression tree to text with an explicit stack: each node is
// described as a sequence of text pieces and child expressions, which the
// driver expands left to right.

#include <string>
#include <variant>
#include <vector>

#include "cypher/syntax/ast.h"

namespace qv::cypher::detail {

using Piece = std::variant<std::string, const Expression*>;
using Pieces = std::vector<Piece>;

template <typename Describe>
void render_expression(const Expression& root, std::string& out, Describe&& describe) {
  std::vector<Piece> stack;
  Pieces pieces;
  stack.emplace_back(&root);
  while (!stack.empty()) {
    Piece top = std::move(stack.back());
    stack.pop_back();
    if (auto* text = std::get_if<std::string>(&top)) {
      out += *text;
      continue;
    }
    pieces.clear();
    describe(*std::get<const Expression*>(top), pieces);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) stack.push_back(std::move(*it));
  }
}

}  // namespace qv::cypher::detail
