// The shipped dataset files, linked into the module as they were generated
// at build time (QV_DATASET_DIR); QV_DATASET_STAMP changes with the
// generator so that no compiler cache hands back an object with older data.
#include "server/server/dataset_loader.h"

#ifndef QV_DATASET_DIR
#error "QV_DATASET_DIR names the folder of the generated dataset files"
#endif

#define QV_STR2(x) #x
#define QV_STR(x) QV_STR2(x)

// One file as read-only bytes between two symbols.
#define QV_DATASET_FILE(sym, file)                                                               \
  asm(".section .rodata.qv_datasets,\"a\",@progbits\n"                                           \
      ".balign 16\n"                                                                             \
      ".type qv_dataset_" #sym                                                                   \
      "_begin, @object\n"                                                                        \
      "qv_dataset_" #sym                                                                         \
      "_begin:\n"                                                                                \
      ".incbin \"" QV_STR(QV_DATASET_DIR) "/" file                                               \
                                          "\"\n"                                                 \
                                          "qv_dataset_" #sym                                     \
                                          "_end:\n"                                              \
                                          ".byte 0\n"                                            \
                                          ".previous\n");                                        \
  extern "C" const std::uint8_t qv_dataset_##sym##_begin[] __asm__("qv_dataset_" #sym "_begin"); \
  extern "C" const std::uint8_t qv_dataset_##sym##_end[] __asm__("qv_dataset_" #sym "_end");

QV_DATASET_FILE(social, "social.txt.gz")
QV_DATASET_FILE(epinions, "epinions.txt.gz")
QV_DATASET_FILE(overflow, "overflow.txt.gz")
QV_DATASET_FILE(email_departments, "email_departments.txt.gz")
QV_DATASET_FILE(email_messages, "email_messages.txt.gz")
QV_DATASET_FILE(trust, "trust.csv.gz")
QV_DATASET_FILE(dblp_edges, "dblp_edges.txt.gz")
QV_DATASET_FILE(dblp_communities, "dblp_communities.txt.gz")
QV_DATASET_FILE(airports, "airports.csv")
QV_DATASET_FILE(airlines, "airlines.csv")
QV_DATASET_FILE(routes, "routes.csv")
QV_DATASET_FILE(citations, "citations.txt.gz")
QV_DATASET_FILE(citation_dates, "citation_dates.txt.gz")
QV_DATASET_FILE(citation_abstracts, "citation_abstracts.tar.gz")

namespace qv::server {

namespace {
std::span<const std::uint8_t> span_of(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

const BundledDataset& bundled_dataset() {
  static const std::string_view stamp = QV_STR(QV_DATASET_STAMP);
  (void)stamp;
#define QV_SPAN(sym) span_of(qv_dataset_##sym##_begin, qv_dataset_##sym##_end)
  static const BundledDataset files{QV_SPAN(social),         QV_SPAN(epinions),
                                    QV_SPAN(overflow),       QV_SPAN(email_departments),
                                    QV_SPAN(email_messages), QV_SPAN(trust),
                                    QV_SPAN(dblp_edges),     QV_SPAN(dblp_communities),
                                    QV_SPAN(airports),       QV_SPAN(airlines),
                                    QV_SPAN(routes),         QV_SPAN(citations),
                                    QV_SPAN(citation_dates), QV_SPAN(citation_abstracts)};
#undef QV_SPAN
  return files;
}

}  // namespace qv::server
