#include "embedding/tokenizer.h"

#include <oniguruma.h>

#include <algorithm>
#include <expected>
#include <mutex>
#include <optional>
#include <queue>

#include <fmt/format.h>

#include "artifact_loader/strict_json.h"
#include "types/mutex.h"

namespace qv::embedding {

namespace {

using Json = nlohmann::json;

// The GPT-2 table: every byte gets a printable code point.
std::array<std::string, 256> byte_level_chars() {
  std::array<std::string, 256> out;
  std::array<bool, 256> direct{};
  for (int b = '!'; b <= '~'; ++b) direct[static_cast<std::size_t>(b)] = true;
  for (int b = 0xA1; b <= 0xAC; ++b) direct[static_cast<std::size_t>(b)] = true;
  for (int b = 0xAE; b <= 0xFF; ++b) direct[static_cast<std::size_t>(b)] = true;
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t cp =
        direct[static_cast<std::size_t>(b)] ? static_cast<std::uint32_t>(b) : 256u + static_cast<std::uint32_t>(n++);
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    out[static_cast<std::size_t>(b)] = s;
  }
  return out;
}

const std::array<std::string, 256>& byte_chars() {
  static const auto table = byte_level_chars();
  return table;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned c = p[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Token ids index dense tables (id to token, the model's embedding rows), so
// a description must give them as plain integers of a bounded range: a float
// or an out-of-range number is undefined to convert, and a huge id would
// size those tables at will. Real vocabularies stay far below the bound.
constexpr std::uint32_t kMaxTokenId = (1u << 22) - 1;

std::expected<std::uint32_t, std::string> token_id(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= kMaxTokenId) return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(fmt::format("tokenizer token id {} is not an integer from 0 to {}", v.dump(), kMaxTokenId));
}

struct Regex {
  regex_t* reg = nullptr;
  Regex() = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() {
    if (reg) onig_free(reg);
  }
};

std::expected<std::unique_ptr<Regex>, std::string> compile(const std::string& pattern) {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
  auto r = std::make_unique<Regex>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc =
      onig_new(&r->reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &info);
    r->reg = nullptr;
    return std::unexpected(std::string("invalid pre-tokenizer pattern: ") + reinterpret_cast<char*>(buf));
  }
  return r;
}

std::string escape_regex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The GPT-2 pattern a byte-level pre-tokenizer with use_regex applies.
constexpr char kGpt2Pattern[] = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

struct Piece {
  std::size_t start;
  std::size_t end;
};

// Isolated split: every match and every gap between matches is a piece.
std::expected<void, std::string> split_isolated(const Regex& re, std::string_view text, Piece in,
                                                std::vector<Piece>& out) {
  OnigRegion* region = onig_region_new();
  const auto* base = reinterpret_cast<const OnigUChar*>(text.data());
  std::size_t pos = in.start;
  std::size_t last = in.start;
  std::expected<void, std::string> result;
  while (pos < in.end) {
    const int r =
        onig_search(re.reg, base + in.start, base + in.end, base + pos, base + in.end, region, ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      result = std::unexpected(std::string("pre-tokenizer pattern failed"));
      break;
    }
    const std::size_t ms = in.start + static_cast<std::size_t>(region->beg[0]);
    const std::size_t me = in.start + static_cast<std::size_t>(region->end[0]);
    if (me == ms) {  // an empty match splits nothing; step over one character
      pos = ms + 1;
      while (pos < in.end && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    if (ms > last) out.push_back({last, ms});
    out.push_back({ms, me});
    last = pos = me;
  }
  onig_region_free(region, 1);
  if (!result) return result;
  if (last < in.end) out.push_back({last, in.end});
  return {};
}

struct PreStep {
  std::unique_ptr<Regex> regex;
};

}  // namespace

struct Tokenizer::Impl {
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::vector<std::string> id_to_token;  // for offset trimming
  // (left id, right id) -> (rank, merged id)
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;
  bool ignore_merges = false;
  std::vector<std::pair<std::string, std::uint32_t>> added;  // longest first
  std::unique_ptr<Regex> added_regex;
  std::vector<PreStep> pre_steps;
  bool add_prefix_space = false;
  bool trim_offsets = false;
  std::vector<std::uint32_t> single_prefix;  // special ids before the sequence
  std::vector<std::uint32_t> single_suffix;
  std::size_t vocab_with_added = 0;
  std::array<std::optional<std::uint32_t>, 256> byte_ids;

  // Pre-tokens already merged, by prefix-space flag; looked up by view so a
  // hit allocates nothing.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
  };
  using WordCache =
      std::unordered_map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>, ViewHash, std::equal_to<>>;
  mutable types::Mutex cache_mutex;
  mutable WordCache cache[2] QV_GUARDED_BY(cache_mutex);

  std::expected<void, std::string> bpe(std::string_view word, bool prefix_space,
                                       std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const;
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::size_t Tokenizer::vocab_size_with_added() const noexcept { return impl_->vocab_with_added; }

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  const auto it = impl_->vocab.find(std::string(token));
  if (it != impl_->vocab.end()) return it->second;
  for (const auto& [c, id] : impl_->added)
    if (c == token) return id;
  return std::nullopt;
}

namespace {

std::expected<void, std::string> unsupported(std::string_view what) {
  return std::unexpected(fmt::format("unsupported tokenizer component: {}", what));
}

bool is_null_or_absent(const Json& j, const char* key) { return !j.contains(key) || j[key].is_null(); }

std::expected<void, std::string> read_pre_tokenizer(const Json& pt, Tokenizer::Impl& impl, bool& byte_level_seen);

}  // namespace

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto parsed = artifact_loader::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("tokenizer description is not an object"));
  auto impl = std::make_unique<Impl>();
  try {
    if (!is_null_or_absent(j, "normalizer")) return std::unexpected(unsupported("normalizer").error());
    if (!is_null_or_absent(j, "truncation")) return std::unexpected(unsupported("truncation").error());
    if (!is_null_or_absent(j, "padding")) return std::unexpected(unsupported("padding").error());
    const Json& model = j.at("model");
    if (model.value("type", std::string("BPE")) != "BPE") return std::unexpected(unsupported("model type").error());
    if (!is_null_or_absent(model, "dropout") || !is_null_or_absent(model, "continuing_subword_prefix") ||
        !is_null_or_absent(model, "end_of_word_suffix") || model.value("byte_fallback", false))
      return std::unexpected(unsupported("BPE options").error());
    impl->ignore_merges = model.value("ignore_merges", false);
    std::uint32_t max_id = 0;
    for (const auto& [tok, id] : model.at("vocab").items()) {
      const auto v = token_id(id);
      if (!v) return std::unexpected(v.error());
      impl->vocab.emplace(tok, *v);
      max_id = std::max(max_id, *v);
    }
    if (impl->vocab.empty()) return std::unexpected(std::string("tokenizer vocabulary is empty"));
    impl->id_to_token.resize(static_cast<std::size_t>(max_id) + 1);
    for (const auto& [tok, id] : impl->vocab) impl->id_to_token[id] = tok;
    std::uint32_t rank = 0;
    for (const auto& m : model.at("merges")) {
      std::string a, b;
      if (m.is_string()) {
        const std::string s = m.get<std::string>();
        const auto sp = s.find(' ');
        if (sp == std::string::npos) return std::unexpected("invalid merge `" + s + "`");
        a = s.substr(0, sp);
        b = s.substr(sp + 1);
      } else if (m.is_array() && m.size() == 2) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        return std::unexpected(std::string("invalid merge entry"));
      }
      const auto ia = impl->vocab.find(a), ib = impl->vocab.find(b), im = impl->vocab.find(a + b);
      if (ia == impl->vocab.end() || ib == impl->vocab.end() || im == impl->vocab.end())
        return std::unexpected("merge token out of vocabulary: `" + a + " " + b + "`");
      const std::uint64_t key = (static_cast<std::uint64_t>(ia->second) << 32) | ib->second;
      impl->merges.emplace(key, std::pair{rank++, im->second});
    }
    for (int b = 0; b < 256; ++b) {
      const auto it = impl->vocab.find(byte_chars()[static_cast<std::size_t>(b)]);
      if (it != impl->vocab.end()) impl->byte_ids[static_cast<std::size_t>(b)] = it->second;
    }
    // Added tokens are matched in the input before anything else.
    std::vector<std::uint32_t> ids;
    for (const auto& [tok, id] : impl->vocab) ids.push_back(id);
    if (j.contains("added_tokens") && !j["added_tokens"].is_null()) {
      for (const auto& t : j["added_tokens"]) {
        if (t.value("single_word", false) || t.value("lstrip", false) || t.value("rstrip", false))
          return std::unexpected(unsupported("added token flags").error());
        const auto content = t.at("content").get<std::string>();
        if (content.empty()) return std::unexpected(std::string("added token is empty"));
        const auto id = token_id(t.at("id"));
        if (!id) return std::unexpected(id.error());
        impl->added.emplace_back(content, *id);
        ids.push_back(*id);
      }
    }
    std::sort(ids.begin(), ids.end());
    impl->vocab_with_added = static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
    std::sort(impl->added.begin(), impl->added.end(),
              [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
    if (!impl->added.empty()) {
      std::string pattern;
      for (const auto& [c, id] : impl->added) {
        if (!pattern.empty()) pattern += '|';
        pattern += escape_regex(c);
      }
      auto re = compile(pattern);
      if (!re) return std::unexpected(re.error());
      impl->added_regex = std::move(*re);
    }
    bool byte_level = false;
    if (!is_null_or_absent(j, "pre_tokenizer")) {
      if (auto r = read_pre_tokenizer(j["pre_tokenizer"], *impl, byte_level); !r) return std::unexpected(r.error());
    }
    if (!byte_level) return std::unexpected(unsupported("pre-tokenizer without byte-level mapping").error());
    if (!is_null_or_absent(j, "post_processor")) {
      std::vector<const Json*> steps;
      const Json& pp = j["post_processor"];
      if (pp.at("type") == "Sequence") {
        for (const auto& s : pp.at("processors")) steps.push_back(&s);
      } else {
        steps.push_back(&pp);
      }
      for (const Json* s : steps) {
        const std::string type = s->at("type").get<std::string>();
        if (type == "ByteLevel") {
          impl->trim_offsets = s->value("trim_offsets", false);
        } else if (type == "TemplateProcessing") {
          const Json& specials = s->at("special_tokens");
          bool seen_sequence = false;
          for (const auto& item : s->at("single")) {
            if (item.contains("Sequence")) {
              if (seen_sequence) return std::unexpected(unsupported("template with two sequences").error());
              seen_sequence = true;
            } else if (item.contains("SpecialToken")) {
              const std::string name = item["SpecialToken"].at("id").get<std::string>();
              const Json& st = specials.at(name);
              for (const auto& id : st.at("ids")) {
                const auto v = token_id(id);
                if (!v) return std::unexpected(v.error());
                (seen_sequence ? impl->single_suffix : impl->single_prefix).push_back(*v);
              }
            } else {
              return std::unexpected(unsupported("template item").error());
            }
          }
          if (!seen_sequence) return std::unexpected(unsupported("template without its sequence").error());
        } else {
          return std::unexpected(unsupported("post-processor " + type).error());
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return Tokenizer(std::move(impl));
}

namespace {

std::expected<void, std::string> read_pre_tokenizer(const Json& pt, Tokenizer::Impl& impl, bool& byte_level_seen) {
  const std::string type = pt.at("type").get<std::string>();
  if (type == "Sequence") {
    for (const auto& s : pt.at("pretokenizers"))
      if (auto r = read_pre_tokenizer(s, impl, byte_level_seen); !r) return r;
    return {};
  }
  if (type == "Split") {
    if (byte_level_seen) return unsupported("split after byte-level mapping");
    if (pt.value("behavior", std::string()) != "Isolated" || pt.value("invert", false))
      return unsupported("split behaviour");
    const Json& pattern = pt.at("pattern");
    std::string re;
    if (pattern.contains("Regex")) {
      re = pattern["Regex"].get<std::string>();
    } else if (pattern.contains("String")) {
      re = escape_regex(pattern["String"].get<std::string>());
    } else {
      return unsupported("split pattern");
    }
    auto compiled = compile(re);
    if (!compiled) return std::unexpected(compiled.error());
    impl.pre_steps.push_back(PreStep{std::move(*compiled)});
    return {};
  }
  if (type == "ByteLevel") {
    if (byte_level_seen) return unsupported("second byte-level mapping");
    byte_level_seen = true;
    impl.add_prefix_space = pt.value("add_prefix_space", false);
    if (pt.value("use_regex", true)) {
      auto compiled = compile(kGpt2Pattern);
      if (!compiled) return std::unexpected(compiled.error());
      impl.pre_steps.push_back(PreStep{std::move(*compiled)});
    }
    return {};
  }
  return unsupported("pre-tokenizer " + type);
}

}  // namespace

// Byte-pair merges of one pre-token, lowest rank first, leftmost on ties.
// Output: (id, byte length) per token.
std::expected<void, std::string> Tokenizer::Impl::bpe(std::string_view word, bool prefix_space,
                                                      std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const {
  const bool cacheable = word.size() < 256;
  WordCache& word_cache = cache[prefix_space ? 1 : 0];
  if (cacheable) {
    types::LockGuard lock(cache_mutex);
    const auto it = word_cache.find(word);
    if (it != word_cache.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return {};
    }
  }
  const auto& chars = byte_chars();
  std::string mapped;
  if (prefix_space) mapped += chars[' '];
  for (char c : word) mapped += chars[static_cast<unsigned char>(c)];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> result;
  const auto whole = ignore_merges ? vocab.find(mapped) : vocab.end();
  if (whole != vocab.end()) {
    result.emplace_back(whole->second, static_cast<std::uint32_t>(word.size()));
  } else {
    struct Sym {
      std::uint32_t id;
      std::uint32_t bytes;
      int prev;
      int next;
      bool alive;
    };
    std::vector<Sym> syms;
    if (prefix_space) {
      if (byte_ids[' ']) syms.push_back({*byte_ids[' '], 0, -1, -1, true});
    }
    for (char c : word) {
      const auto id = byte_ids[static_cast<unsigned char>(c)];
      if (!id) continue;  // no unknown token: a byte outside the vocabulary is dropped
      syms.push_back({*id, 1, -1, -1, true});
    }
    for (std::size_t i = 0; i < syms.size(); ++i) {
      syms[i].prev = static_cast<int>(i) - 1;
      syms[i].next = i + 1 < syms.size() ? static_cast<int>(i + 1) : -1;
    }
    // (rank, left position, merged id)
    using Cand = std::tuple<std::uint32_t, int, std::uint32_t, std::uint32_t, std::uint32_t>;
    std::priority_queue<Cand, std::vector<Cand>, std::greater<>> heap;
    auto push = [&](int left) {
      if (left < 0) return;
      const int right = syms[static_cast<std::size_t>(left)].next;
      if (right < 0) return;
      const std::uint64_t k = (static_cast<std::uint64_t>(syms[static_cast<std::size_t>(left)].id) << 32) |
                              syms[static_cast<std::size_t>(right)].id;
      const auto it = merges.find(k);
      if (it == merges.end()) return;
      heap.emplace(it->second.first, left, it->second.second, syms[static_cast<std::size_t>(left)].id,
                   syms[static_cast<std::size_t>(right)].id);
    };
    for (std::size_t i = 0; i + 1 < syms.size(); ++i) push(static_cast<int>(i));
    while (!heap.empty()) {
      const auto [rank, left, merged, lid, rid] = heap.top();
      heap.pop();
      Sym& l = syms[static_cast<std::size_t>(left)];
      if (!l.alive || l.id != lid || l.next < 0) continue;
      Sym& r = syms[static_cast<std::size_t>(l.next)];
      if (r.id != rid) continue;  // stale: the neighbour changed since
      l.id = merged;
      l.bytes += r.bytes;
      r.alive = false;
      l.next = r.next;
      if (r.next >= 0) syms[static_cast<std::size_t>(r.next)].prev = left;
      push(l.prev);
      push(left);
    }
    for (const Sym& s : syms)
      if (s.alive) result.emplace_back(s.id, s.bytes);
  }
  if (cacheable) {
    types::LockGuard lock(cache_mutex);
    if (word_cache.size() >= 200'000) word_cache.clear();
    word_cache.emplace(std::string(word), result);
  }
  out.insert(out.end(), result.begin(), result.end());
  return {};
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  if (!valid_utf8(text)) return std::unexpected(std::string("input is not valid UTF-8"));
  const Impl& im = *impl_;
  Encoding enc;
  // About one token per three bytes of text: spares regrowing the vectors.
  enc.ids.reserve(text.size() / 3 + 8);
  enc.offsets.reserve(text.size() / 3 + 8);
  auto emit_special = [&](const std::vector<std::uint32_t>& ids) {
    for (auto id : ids) {
      enc.ids.push_back(id);
      enc.offsets.emplace_back(0, 0);
    }
  };
  if (add_special_tokens) emit_special(im.single_prefix);
  // Segments: added tokens matched verbatim, the text between them tokenised.
  std::vector<std::pair<Piece, std::optional<std::uint32_t>>> segments;
  if (im.added_regex) {
    std::vector<Piece> parts;
    if (auto r = split_isolated(*im.added_regex, text, {0, text.size()}, parts); !r) return std::unexpected(r.error());
    for (const Piece& p : parts) {
      std::optional<std::uint32_t> id;
      const std::string_view s = text.substr(p.start, p.end - p.start);
      for (const auto& [c, aid] : im.added)
        if (c == s) {
          id = aid;
          break;
        }
      segments.emplace_back(p, id);
    }
  } else if (!text.empty()) {
    segments.emplace_back(Piece{0, text.size()}, std::nullopt);
  }
  std::vector<Piece> pieces, next;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> toks;
  bool first_piece = true;
  for (const auto& [seg, added_id] : segments) {
    if (added_id) {
      enc.ids.push_back(*added_id);
      enc.offsets.emplace_back(seg.start, seg.end);
      continue;
    }
    pieces.assign(1, seg);
    for (const PreStep& step : im.pre_steps) {
      next.clear();
      for (const Piece& p : pieces)
        if (auto r = split_isolated(*step.regex, text, p, next); !r) return std::unexpected(r.error());
      pieces.swap(next);
    }
    for (const Piece& p : pieces) {
      const bool prefix = im.add_prefix_space && first_piece && seg.start == 0 && text[p.start] != ' ';
      first_piece = false;
      toks.clear();
      if (auto r = im.bpe(text.substr(p.start, p.end - p.start), prefix, toks); !r) return std::unexpected(r.error());
      std::size_t at = p.start;
      for (const auto& [id, bytes] : toks) {
        std::size_t s = at, e = at + bytes;
        if (im.trim_offsets && id < im.id_to_token.size()) {
          // Leading and trailing spaces ("Ġ", U+0120) are not part of the word's span.
          const std::string& t = im.id_to_token[id];
          std::size_t lead = 0, trail = 0;
          while (2 * (lead + 1) <= t.size() && t.compare(2 * lead, 2, "\xC4\xA0") == 0) ++lead;
          while (2 * (trail + 1) <= t.size() && t.compare(t.size() - 2 * (trail + 1), 2, "\xC4\xA0") == 0) ++trail;
          if (lead < t.size() / 2 && s + lead <= e) s += std::min(lead, e - s);
          if (trail < t.size() / 2 && e >= s + trail) e -= trail;
        }
        enc.ids.push_back(id);
        enc.offsets.emplace_back(s, e);
        at += bytes;
      }
    }
  }
  if (add_special_tokens) emit_special(im.single_suffix);
  enc.attention_mask.assign(enc.ids.size(), 1);
  return enc;
}

}  // namespace qv::embedding
