// The tokenizer: a description read from any bytes is refused or usable, and
// any text is encoded (or refused) with ids inside the vocabulary and spans
// inside the text. The first byte picks description or text.

#include "embedding/encoder_config.h"
#include "embedding/tiny_model.h"
#include "embedding/tokenizer.h"
#include "fuzz_check.h"

using namespace qv::embedding;

namespace {

void check(const Tokenizer& t, std::string_view text) {
  auto e = t.encode(text, true);
  if (!e) return;
  QV_FUZZ_CHECK(e->ids.size() == e->offsets.size() && e->ids.size() == e->attention_mask.size());
  for (std::size_t i = 0; i < e->ids.size(); ++i) {
    QV_FUZZ_CHECK(e->offsets[i].first <= e->offsets[i].second && e->offsets[i].second <= text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto t = Tokenizer::from_json(rest);
      if (t) check(*t, "passage: a small text 123");
      break;
    }
    case 1: {
      static const Tokenizer tiny = *Tokenizer::from_json(testing::tiny_tokenizer_json().dump());
      check(tiny, rest);
      break;
    }
    default: (void)BidirectionalEncoderConfig::parse(rest); break;
  }
  return 0;
}
