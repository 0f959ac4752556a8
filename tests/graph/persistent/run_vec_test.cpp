#include "graph/persistent/run_vec.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::graph::run_vec_test {
using Bytes = std::vector<std::uint8_t>;

namespace {

// A vector and the plain one it must read as, written in step.
struct Pair {
  RunVec<std::int64_t> runs;
  std::vector<std::int64_t> plain;

  void push(std::int64_t v, std::uint64_t times = 1) {
    for (std::uint64_t k = 0; k < times; ++k) runs.push(v), plain.push_back(v);
  }
  void replace(std::uint64_t i, std::int64_t v) {
    ASSERT_TRUE(runs.replace(i, v).has_value()) << i;
    plain[i] = v;
  }
};

template <typename C>
Bytes written(const C& c) {
  Bytes out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(c.serialize(enc).has_value());
  return out;
}

// Every read agrees with the plain vector: by position, in order from the
// start and from a few places, the last element, and the stored bytes (those
// a PagedVec of the same elements writes).
void expect_reads(const RunVec<std::int64_t>& v, const std::vector<std::int64_t>& want, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(v.len(), want.size());
  for (std::uint64_t i = 0; i < want.size(); ++i) {
    const std::int64_t* e = v.get(i);
    ASSERT_NE(e, nullptr) << i;
    ASSERT_EQ(*e, want[i]) << i;
  }
  EXPECT_EQ(v.get(want.size()), nullptr);
  EXPECT_EQ(v.to_vec(), want);
  for (const std::uint64_t from : {std::uint64_t{1}, want.size() / 3, want.size() / 2, want.size() - 1}) {
    if (from >= want.size()) continue;
    std::vector<std::int64_t> tail;
    for (auto it = v.iter_from(from); !(it == std::default_sentinel); ++it) tail.push_back(*it);
    EXPECT_EQ(tail, std::vector<std::int64_t>(want.begin() + static_cast<std::ptrdiff_t>(from), want.end()))
        << "from " << from;
  }
  if (want.empty()) {
    EXPECT_EQ(v.back(), nullptr);
  } else {
    ASSERT_NE(v.back(), nullptr);
    EXPECT_EQ(*v.back(), want.back());
  }
  PagedVec<std::int64_t> reference;
  for (const std::int64_t e : want) reference.push(e);
  const Bytes bytes = written(v);
  EXPECT_EQ(bytes, written(reference));
  cbor::Decoder d{std::span<const std::uint8_t>(bytes)};
  auto back = RunVec<std::int64_t>::deserialize(d);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_vec(), want);
}

struct Case {
  const char* name;
  std::function<void(Pair&)> write;
  bool runs_after;  // still held as runs
};

}  // namespace

TEST(RunVec, ReadsAsThePlainVectorAfterEachWriteSequence) {
  const Case cases[] = {
      {"empty", [](Pair&) {}, true},
      {"one run", [](Pair& p) { p.push(7, 5000); }, true},
      {"batches of one stamp each",
       [](Pair& p) {
         for (std::int64_t b = 0; b < 40; ++b) p.push(1'700'000'000 + b, 250 + static_cast<std::uint64_t>(b));
       },
       true},
      // More starts than one page of them holds: the search crosses pages.
      {"runs over several pages of starts",
       [](Pair& p) {
         for (std::int64_t b = 0; b < 5000; ++b) p.push(b % 3 == 0 ? -b : b, 6);
       },
       true},
      {"a batch repeating the one before it is one run", [](Pair& p) { p.push(4, 300), p.push(4, 300), p.push(5, 10); },
       true},
      {"nulls first, then stamps",
       [](Pair& p) { p.runs = RunVec<std::int64_t>::repeat(3000, 0), p.plain.assign(3000, 0), p.push(9, 2000); }, true},
      {"a value a row turns plain",
       [](Pair& p) {
         for (std::int64_t i = 0; i < 3000; ++i) p.push(i * 11);
       },
       false},
      {"the same value written again stays a run", [](Pair& p) { p.push(3, 2000), p.replace(700, 3); }, true},
      {"the last row leaves its run",
       [](Pair& p) { p.push(3, 2000), p.replace(1999, 8), p.push(8, 5), p.replace(2004, 1); }, true},
      {"a one-row run takes the new value",
       [](Pair& p) { p.push(3, 2000), p.push(4), p.push(5, 100), p.replace(2000, 6); }, true},
      {"a two-row run keeps its other row",
       [](Pair& p) { p.push(3, 2000), p.push(4, 2), p.push(5, 100), p.replace(2000, 6); }, false},
      {"the first row of a run", [](Pair& p) { p.push(3, 2000), p.push(4, 2000), p.replace(2000, 3); }, false},
      {"a row inside a run turns plain, and later writes land",
       [](Pair& p) { p.push(3, 2000), p.push(4, 2000), p.replace(2500, 9), p.push(4, 10), p.replace(0, -1); }, false},
  };
  for (const Case& c : cases) {
    Pair p;
    c.write(p);
    expect_reads(p.runs, p.plain, c.name);
    EXPECT_EQ(p.runs.holds_runs(), c.runs_after) << c.name;
  }
}

TEST(RunVec, RunsTakeFarFewerBytesThanOneElementARow) {
  // A million rows in batches of 10,000: a hundred runs.
  RunVec<std::int64_t> v;
  for (std::int64_t b = 0; b < 100; ++b)
    for (int i = 0; i < 10'000; ++i) v.push(1'700'000'000 + b);
  EXPECT_TRUE(v.holds_runs());
  EXPECT_EQ(v.run_count(), 100u);
}

// A version kept (a snapshot, or the state a rollback returns to) reads what
// it read when it was taken, whatever the later version writes, in either form.
TEST(RunVec, AKeptVersionIsUnchangedByLaterWrites) {
  const std::function<void(Pair&)> later[] = {
      [](Pair& p) { p.push(5, 100), p.push(6, 3); },    // appends: runs of their own
      [](Pair& p) { p.push(2, 50); },                   // extends the kept last run
      [](Pair& p) { p.replace(2999, 7); },              // splits the kept last run
      [](Pair& p) { p.replace(10, 7), p.push(1, 9); },  // turns plain
      [](Pair& p) {
        for (int i = 0; i < 5000; ++i) p.push(i);
      },  // turns plain by appends
  };
  for (std::size_t k = 0; k < std::size(later); ++k) {
    Pair p;
    p.push(1, 1000), p.push(2, 2000);
    const RunVec<std::int64_t> kept = p.runs;
    const std::vector<std::int64_t> kept_plain = p.plain;
    later[k](p);
    expect_reads(p.runs, p.plain, "later " + std::to_string(k));
    expect_reads(kept, kept_plain, "kept " + std::to_string(k));
    // Writes on the kept version leave the later one alone as well.
    RunVec<std::int64_t> again = kept;
    again.push(42);
    ASSERT_TRUE(again.replace(0, 41).has_value());
    expect_reads(p.runs, p.plain, "later after the kept one changed " + std::to_string(k));
  }
}

TEST(RunVec, ReplacePastTheEndFails) {
  RunVec<std::int64_t> v = RunVec<std::int64_t>::repeat(3, 1);
  EXPECT_FALSE(v.replace(3, 2).has_value());
  EXPECT_EQ(v.to_vec(), (std::vector<std::int64_t>{1, 1, 1}));
}

}  // namespace qv::graph::run_vec_test
