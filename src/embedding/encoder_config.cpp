#include "embedding/encoder_config.h"

#include <bit>

#include "artifact_loader/strict_json.h"
#include "types/error_json.h"

namespace qv::embedding {

namespace {

using Json = nlohmann::json;
using Unexpected = std::unexpected<std::string>;

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", types::describe_json_value(v), expected);
}

// Reads fields of a struct from an object by name or from an array by order.
class FieldReader {
 public:
  FieldReader(const Json& v, std::string_view what, std::size_t count) : v_(v), what_(what), count_(count) {}
  std::expected<void, std::string> check() const {
    if (v_.is_object() || v_.is_array()) {
      if (v_.is_array() && v_.size() != count_)
        return Unexpected(fmt::format("invalid length {}, expected {} with {} elements", v_.size(), what_, count_));
      return {};
    }
    return Unexpected(invalid_type(v_, what_));
  }
  std::expected<const Json*, std::string> field(std::size_t index, const char* key) const {
    if (v_.is_array()) return &v_[index];
    const auto it = v_.find(key);
    if (it == v_.end()) return Unexpected(fmt::format("missing field `{}`", key));
    return &*it;
  }

 private:
  const Json& v_;
  std::string_view what_;
  std::size_t count_;
};

std::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return Unexpected(invalid_type(v, "u64"));
}
std::expected<double, std::string> read_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return Unexpected(invalid_type(v, "f64"));
}
std::expected<float, std::string> read_f32(const Json& v) {
  if (v.is_number()) return static_cast<float>(v.get<double>());
  return Unexpected(invalid_type(v, "f32"));
}
std::expected<bool, std::string> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return Unexpected(invalid_type(v, "a boolean"));
}
std::expected<std::string, std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return Unexpected(invalid_type(v, "a string"));
}

#define QV_FIELD(dst, reader, idx, key)                    \
  do {                                                     \
    auto f_ = r.field(idx, key);                           \
    if (!f_) return Unexpected(std::move(f_).error());     \
    auto val_ = reader(**f_);                              \
    if (!val_) return Unexpected(std::move(val_).error()); \
    dst = std::move(*val_);                                \
  } while (0)

std::expected<RopeScaling, std::string> rope_from_json(const Json& v) {
  FieldReader r(v, "struct RopeScaling", 5);
  if (auto c = r.check(); !c) return Unexpected(c.error());
  RopeScaling s;
  QV_FIELD(s.factor, read_f32, 0, "factor");
  QV_FIELD(s.high_freq_factor, read_f32, 1, "high_freq_factor");
  QV_FIELD(s.low_freq_factor, read_f32, 2, "low_freq_factor");
  QV_FIELD(s.original_max_position_embeddings, read_u64, 3, "original_max_position_embeddings");
  QV_FIELD(s.rope_type, read_string, 4, "rope_type");
  return s;
}

}  // namespace

std::expected<BidirectionalEncoderConfig, std::string> BidirectionalEncoderConfig::from_json(const Json& v) {
  FieldReader r(v, "struct BidirectionalEncoderConfig", 17);
  if (auto c = r.check(); !c) return Unexpected(c.error());
  BidirectionalEncoderConfig c;
  QV_FIELD(c.hidden_size, read_u64, 0, "hidden_size");
  QV_FIELD(c.intermediate_size, read_u64, 1, "intermediate_size");
  QV_FIELD(c.vocab_size, read_u64, 2, "vocab_size");
  QV_FIELD(c.num_hidden_layers, read_u64, 3, "num_hidden_layers");
  QV_FIELD(c.num_attention_heads, read_u64, 4, "num_attention_heads");
  QV_FIELD(c.num_key_value_heads, read_u64, 5, "num_key_value_heads");
  QV_FIELD(c.head_dim, read_u64, 6, "head_dim");
  QV_FIELD(c.rms_norm_eps, read_f64, 7, "rms_norm_eps");
  QV_FIELD(c.rope_theta, read_f32, 8, "rope_theta");
  QV_FIELD(c.max_position_embeddings, read_u64, 9, "max_position_embeddings");
  QV_FIELD(c.hidden_act, read_string, 10, "hidden_act");
  QV_FIELD(c.attention_bias, read_bool, 11, "attention_bias");
  QV_FIELD(c.mlp_bias, read_bool, 12, "mlp_bias");
  QV_FIELD(c.pooling, read_string, 13, "pooling");
  QV_FIELD(c.use_bidirectional_attention, read_bool, 14, "use_bidirectional_attention");
  QV_FIELD(c.tie_word_embeddings, read_bool, 15, "tie_word_embeddings");
  QV_FIELD(c.rope_scaling, rope_from_json, 16, "rope_scaling");
  return c;
}

#undef QV_FIELD

std::expected<BidirectionalEncoderConfig, std::string> BidirectionalEncoderConfig::parse(std::string_view text) {
  auto v = artifact_loader::parse_json_strict(text);
  if (!v) return Unexpected(std::move(v).error());
  return from_json(*v);
}

Json BidirectionalEncoderConfig::to_json() const {
  return Json{{"hidden_size", hidden_size},
              {"intermediate_size", intermediate_size},
              {"vocab_size", vocab_size},
              {"num_hidden_layers", num_hidden_layers},
              {"num_attention_heads", num_attention_heads},
              {"num_key_value_heads", num_key_value_heads},
              {"head_dim", head_dim},
              {"rms_norm_eps", rms_norm_eps},
              {"rope_theta", static_cast<double>(rope_theta)},
              {"max_position_embeddings", max_position_embeddings},
              {"hidden_act", hidden_act},
              {"attention_bias", attention_bias},
              {"mlp_bias", mlp_bias},
              {"pooling", pooling},
              {"use_bidirectional_attention", use_bidirectional_attention},
              {"tie_word_embeddings", tie_word_embeddings},
              {"rope_scaling",
               {{"factor", static_cast<double>(rope_scaling.factor)},
                {"high_freq_factor", static_cast<double>(rope_scaling.high_freq_factor)},
                {"low_freq_factor", static_cast<double>(rope_scaling.low_freq_factor)},
                {"original_max_position_embeddings", rope_scaling.original_max_position_embeddings},
                {"rope_type", rope_scaling.rope_type}}}};
}

BidirectionalEncoderConfig BidirectionalEncoderConfig::pinned() {
  BidirectionalEncoderConfig c;
  c.hidden_size = 2048;
  c.intermediate_size = 8192;
  c.vocab_size = 128256;
  c.num_hidden_layers = 16;
  c.num_attention_heads = 32;
  c.num_key_value_heads = 8;
  c.head_dim = 64;
  c.rms_norm_eps = 1e-5;
  c.rope_theta = 500000.0f;
  c.max_position_embeddings = 8192;
  c.hidden_act = "silu";
  c.attention_bias = false;
  c.mlp_bias = false;
  c.pooling = "avg";
  c.use_bidirectional_attention = true;
  c.tie_word_embeddings = true;
  c.rope_scaling = RopeScaling{32.0f, 4.0f, 1.0f, 8192, "llama3"};
  return c;
}

bool BidirectionalEncoderConfig::matches(const BidirectionalEncoderConfig& p) const {
  auto fbits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  return hidden_size == p.hidden_size && intermediate_size == p.intermediate_size && vocab_size == p.vocab_size &&
         num_hidden_layers == p.num_hidden_layers && num_attention_heads == p.num_attention_heads &&
         num_key_value_heads == p.num_key_value_heads && head_dim == p.head_dim &&
         std::bit_cast<std::uint64_t>(rms_norm_eps) == std::bit_cast<std::uint64_t>(p.rms_norm_eps) &&
         fbits(rope_theta) == fbits(p.rope_theta) && max_position_embeddings >= p.max_position_embeddings &&
         hidden_act == p.hidden_act && attention_bias == p.attention_bias && mlp_bias == p.mlp_bias &&
         pooling == p.pooling && use_bidirectional_attention == p.use_bidirectional_attention &&
         tie_word_embeddings == p.tie_word_embeddings && fbits(rope_scaling.factor) == fbits(p.rope_scaling.factor) &&
         fbits(rope_scaling.high_freq_factor) == fbits(p.rope_scaling.high_freq_factor) &&
         fbits(rope_scaling.low_freq_factor) == fbits(p.rope_scaling.low_freq_factor) &&
         rope_scaling.original_max_position_embeddings == p.rope_scaling.original_max_position_embeddings &&
         rope_scaling.rope_type == p.rope_scaling.rope_type;
}

}  // namespace qv::embedding
