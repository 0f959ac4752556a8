#include "gpu/mtl/source_scan.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <optional>

namespace qv::gpu::mtl {

namespace {

std::unexpected<std::string> source_error(std::uint64_t line, std::string_view what) {
  return std::unexpected(fmt::format("program_source:{}: error: {}", line, what));
}

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// #if expressions over integers; identifiers that are not macros are 0.
class Expr {
 public:
  Expr(std::string_view text, const std::map<std::string, std::string, std::less<>>& macros, int depth)
      : s_(text), macros_(macros), depth_(depth) {}

  std::optional<std::int64_t> parse() {
    auto v = ternary();
    skip();
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool eat(std::string_view op) {
    skip();
    if (s_.substr(i_, op.size()) != op) return false;
    // "&" must not match "&&", "<" not "<<" or "<=", and so on.
    if (op.size() == 1 && i_ + 1 < s_.size()) {
      const char n = s_[i_ + 1];
      if ((op == "&" && n == '&') || (op == "|" && n == '|') || (op == "<" && (n == '<' || n == '=')) ||
          (op == ">" && (n == '>' || n == '=')) || (op == "!" && n == '=') || (op == "=" && n == '=')) {
        return false;
      }
    }
    i_ += op.size();
    return true;
  }
  std::optional<std::int64_t> ternary() {
    auto c = binary(0);
    if (!c) return c;
    if (eat("?")) {
      auto a = ternary();
      if (!a || !eat(":")) return std::nullopt;
      auto b = ternary();
      if (!b) return b;
      return *c ? a : b;
    }
    return c;
  }
  std::optional<std::int64_t> binary(int level) {
    static const std::vector<std::vector<std::string_view>> levels = {
        {"||"},       {"&&"},     {"|"},          {"^"}, {"&"}, {"==", "!="}, {"<=", ">=", "<", ">"},
        {"<<", ">>"}, {"+", "-"}, {"*", "/", "%"}};
    if (level == static_cast<int>(levels.size())) return unary();
    auto l = binary(level + 1);
    if (!l) return l;
    for (;;) {
      std::string_view op;
      for (std::string_view candidate : levels[static_cast<std::size_t>(level)]) {
        if (eat(candidate)) {
          op = candidate;
          break;
        }
      }
      if (op.empty()) return l;
      auto r = binary(level + 1);
      if (!r) return r;
      const std::int64_t a = *l, b = *r;
      if (op == "||") l = (a || b);
      else if (op == "&&") l = (a && b);
      else if (op == "|") l = a | b;
      else if (op == "^") l = a ^ b;
      else if (op == "&") l = a & b;
      else if (op == "==") l = a == b;
      else if (op == "!=") l = a != b;
      else if (op == "<=") l = a <= b;
      else if (op == ">=") l = a >= b;
      else if (op == "<") l = a < b;
      else if (op == ">") l = a > b;
      else if (op == "<<") l = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << (b & 63));
      else if (op == ">>") l = a >> (b & 63);
      else if (op == "+") l = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
      else if (op == "-") l = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
      else if (op == "*") l = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
      else {
        if (b == 0 || (a == INT64_MIN && b == -1)) return std::nullopt;
        l = op == "/" ? a / b : a % b;
      }
    }
  }
  std::optional<std::int64_t> unary() {
    if (eat("!")) {
      auto v = unary();
      return v ? std::optional<std::int64_t>(!*v) : v;
    }
    if (eat("-")) {
      auto v = unary();
      return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(*v))) : v;
    }
    if (eat("~")) {
      auto v = unary();
      return v ? std::optional<std::int64_t>(~*v) : v;
    }
    if (eat("+")) return unary();
    return primary();
  }
  std::optional<std::int64_t> primary() {
    skip();
    if (eat("(")) {
      auto v = ternary();
      if (!v || !eat(")")) return std::nullopt;
      return v;
    }
    if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      std::size_t start = i_;
      while (i_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[i_]))) ++i_;
      std::string digits(s_.substr(start, i_ - start));
      while (!digits.empty() &&
             (digits.back() == 'u' || digits.back() == 'U' || digits.back() == 'l' || digits.back() == 'L')) {
        digits.pop_back();
      }
      try {
        std::size_t used = 0;
        const unsigned long long v = std::stoull(digits, &used, 0);
        if (used != digits.size()) return std::nullopt;
        return static_cast<std::int64_t>(v);
      } catch (...) {
        return std::nullopt;
      }
    }
    if (i_ < s_.size() && ident_start(s_[i_])) {
      std::size_t start = i_;
      while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
      std::string_view name = s_.substr(start, i_ - start);
      if (name == "defined") {
        const bool paren = eat("(");
        skip();
        std::size_t n0 = i_;
        while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
        std::string_view id = s_.substr(n0, i_ - n0);
        if (id.empty() || (paren && !eat(")"))) return std::nullopt;
        return macros_.contains(id) ? 1 : 0;
      }
      auto it = macros_.find(name);
      if (it == macros_.end()) return 0;
      if (depth_ > 32) return std::nullopt;
      if (it->second.empty()) return std::nullopt;  // a define without a value is no number
      return Expr(it->second, macros_, depth_ + 1).parse();
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  const std::map<std::string, std::string, std::less<>>& macros_;
  int depth_;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Comment and literal state carried from one line to the next.
struct LexState {
  bool in_block = false;
};

// Advances over one line, updating the block-comment state; returns whether
// the line starts (after blanks) outside a comment.
bool starts_outside_comment(std::string_view line, LexState& st) {
  const bool outside = !st.in_block;
  bool in_string = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (st.in_block) {
      if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
        st.in_block = false;
        ++i;
      }
    } else if (in_string) {
      if (c == '\\') ++i;
      else if (c == quote) in_string = false;
    } else if (c == '"' || c == '\'') {
      in_string = true;
      quote = c;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      break;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
      st.in_block = true;
      ++i;
    }
  }
  return outside;
}

// Skips a comment, string or character literal at text[i]; returns the index
// after it, or i when none starts there.
std::size_t skip_lexical(std::string_view t, std::size_t i) {
  if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '/') {
    const std::size_t e = t.find('\n', i);
    return e == std::string_view::npos ? t.size() : e;
  }
  if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '*') {
    const std::size_t e = t.find("*/", i + 2);
    return e == std::string_view::npos ? t.size() : e + 2;
  }
  if (t[i] == '"' || t[i] == '\'') {
    const char q = t[i];
    std::size_t j = i + 1;
    while (j < t.size() && t[j] != q && t[j] != '\n') j += t[j] == '\\' ? 2 : 1;
    return std::min(j + 1, t.size());
  }
  return i;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

TextResult<std::string> preprocess_shader_source(std::string_view text) {
  std::map<std::string, std::string, std::less<>> macros;
  struct Cond {
    bool parent_active;
    bool taken;  // a branch of this #if was already active
    bool active;
    bool seen_else;
  };
  std::vector<Cond> stack;
  std::string out;
  out.reserve(text.size());
  LexState lex;
  std::uint64_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    ++line_no;
    pos = last ? text.size() : end + 1;
    const bool active = stack.empty() || stack.back().active;
    const bool outside = starts_outside_comment(line, lex);
    std::string_view body = trim(line);
    if (outside && !body.empty() && body.front() == '#') {
      std::string_view d = trim(body.substr(1));
      std::size_t k = 0;
      while (k < d.size() && ident_char(d[k])) ++k;
      const std::string_view word = d.substr(0, k);
      std::string_view rest = trim(d.substr(k));
      if (const std::size_t c = rest.find("//"); c != std::string_view::npos) rest = trim(rest.substr(0, c));
      auto cond_value = [&](std::string_view e) -> std::optional<bool> {
        auto v = Expr(e, macros, 0).parse();
        if (!v) return std::nullopt;
        return *v != 0;
      };
      if (word == "if" || word == "ifdef" || word == "ifndef") {
        bool v = false;
        if (active) {
          if (word == "if") {
            auto c = cond_value(rest);
            if (!c) return source_error(line_no, "invalid #if expression");
            v = *c;
          } else {
            std::size_t n = 0;
            while (n < rest.size() && ident_char(rest[n])) ++n;
            if (n == 0) return source_error(line_no, "macro name missing");
            v = macros.contains(rest.substr(0, n)) == (word == "ifdef");
          }
        }
        stack.push_back(Cond{active, v, active && v, false});
      } else if (word == "elif") {
        if (stack.empty() || stack.back().seen_else) return source_error(line_no, "#elif without #if");
        Cond& c = stack.back();
        bool v = false;
        if (c.parent_active && !c.taken) {
          auto e = cond_value(rest);
          if (!e) return source_error(line_no, "invalid #elif expression");
          v = *e;
        }
        c.active = c.parent_active && !c.taken && v;
        c.taken = c.taken || c.active;
      } else if (word == "else") {
        if (stack.empty() || stack.back().seen_else) return source_error(line_no, "#else without #if");
        Cond& c = stack.back();
        c.seen_else = true;
        c.active = c.parent_active && !c.taken;
        c.taken = true;
      } else if (word == "endif") {
        if (stack.empty()) return source_error(line_no, "#endif without #if");
        stack.pop_back();
      } else if (active) {
        if (word == "define") {
          std::size_t n = 0;
          while (n < rest.size() && ident_char(rest[n])) ++n;
          if (n == 0) return source_error(line_no, "macro name missing");
          std::string name(rest.substr(0, n));
          std::string value = n < rest.size() && rest[n] == '(' ? std::string() : std::string(trim(rest.substr(n)));
          macros[name] = std::move(value);
        } else if (word == "undef") {
          macros.erase(std::string(trim(rest)));
        } else if (word == "error") {
          return source_error(line_no, fmt::format("#error {}", rest));
        } else if (word != "include" && word != "pragma" && word != "line" && word != "warning") {
          return source_error(line_no, fmt::format("invalid preprocessing directive #{}", word));
        }
      }
      line = {};
    } else if (!active) {
      line = {};
    }
    out.append(line);
    if (!last) out.push_back('\n');
  }
  if (!stack.empty()) return source_error(line_no, "unterminated conditional directive");
  return out;
}

TextResult<std::vector<ScannedKernel>> scan_kernels(std::string_view t) {
  std::vector<ScannedKernel> out;
  std::uint64_t line = 1;
  bool line_start = true;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t after = skip_lexical(t, i);
    if (after != i) {
      for (std::size_t k = i; k < after; ++k) line += t[k] == '\n';
      if (after > i && t[after - 1] == '\n') line_start = true;
      i = after;
      continue;
    }
    const char c = t[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (line_start && t.substr(i, 6) == "kernel" && i + 6 < t.size() &&
        std::isspace(static_cast<unsigned char>(t[i + 6]))) {
      const std::size_t begin = i;
      const std::uint64_t begin_line = line;
      std::size_t j = i + 6;
      while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
      if (t.substr(j, 4) != "void") return source_error(begin_line, "kernel must return void");
      j += 4;
      while (j < t.size() && std::isspace(static_cast<unsigned char>(t[j]))) ++j;
      std::size_t n0 = j;
      while (j < t.size() && ident_char(t[j])) ++j;
      std::string name(t.substr(n0, j - n0));
      if (name.empty()) return source_error(begin_line, "kernel name missing");
      // Parameters, then the body's braces.
      int depth = 0;
      bool body = false;
      std::size_t close = std::string_view::npos;
      while (j < t.size()) {
        const std::size_t a = skip_lexical(t, j);
        if (a != j) {
          j = a;
          continue;
        }
        const char d = t[j];
        if (!body) {
          if (d == '(') ++depth;
          else if (d == ')') --depth;
          else if (d == '{' && depth == 0) {
            body = true;
            depth = 1;
          } else if (d == ';' && depth == 0) {
            return source_error(begin_line, fmt::format("kernel '{}' has no body", name));
          }
        } else if (d == '{') {
          ++depth;
        } else if (d == '}' && --depth == 0) {
          close = j;
          break;
        }
        ++j;
      }
      if (close == std::string_view::npos)
        return source_error(begin_line, fmt::format("kernel '{}' is not closed", name));
      const std::string_view kernel_text = t.substr(begin, close + 1 - begin);
      out.push_back(ScannedKernel{std::move(name), fnv1a64(kernel_text), begin_line});
      for (char k : kernel_text) line += k == '\n';
      i = close + 1;
      line_start = false;
      continue;
    }
    line_start = false;
    ++i;
  }
  return out;
}

}  // namespace qv::gpu::mtl
