// Two stored lists or maps as an IN test over a list or map column reads
// them, straight from their bytes: the first input byte splits the rest
// into the two documents. Every pair answers or fails with CorruptStorage;
// two well-formed documents always answer, the same either way round.

#include "execution/backend/resident_document_equality.h"
#include "execution/backend/resident_pipeline.h"
#include "fuzz_check.h"
#include "types/document.h"

using namespace qv::execution;

namespace {

bool well_formed(std::span<const std::uint8_t> d) {
  if (d.size() < 2) return false;
  const auto root = d[1] == qv::types::document::kMapTag ? qv::types::RootKind::Map : qv::types::RootKind::List;
  return qv::types::document::validate_canonical(d, root).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::size_t cut = input.byte();
  const auto rest = input.rest();
  const std::size_t at = rest.empty() ? 0 : cut % (rest.size() + 1);
  const auto a = rest.subspan(0, at);
  const auto b = rest.subspan(at);
  const auto ab = resident_document_equal(a, b);
  if (!ab) QV_FUZZ_CHECK(ab.error().code() == qv::types::ErrorCode::CorruptStorage);
  if (ab) QV_FUZZ_CHECK(*ab == kFilterTrue || *ab == kFilterFalse || *ab == kFilterNull);
  const bool good_a = well_formed(a), good_b = well_formed(b);
  if (good_a && good_b) {
    const auto ba = resident_document_equal(b, a);
    QV_FUZZ_CHECK(ab.has_value() && ba.has_value() && *ab == *ba);
  }
  if (good_a) QV_FUZZ_CHECK(resident_document_equal(a, a).has_value());
  return 0;
}
