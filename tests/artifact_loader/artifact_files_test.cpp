#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "artifact_loader/artifact_files.h"
#include "artifact_loader/sha256.h"
#include "artifact_loader/verified_safetensors.h"

namespace qv::artifact_loader {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qv-artifact-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
Sha256Digest digest(const std::string& s) {
  return Sha256::digest(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Sets the file's modification time `seconds` into the past.
void age(const fs::path& p, int seconds) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  struct timespec t[2] = {st.st_atim, st.st_mtim};
  t[1].tv_sec -= seconds;
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

TEST(OpenRegularExact, PathRulesAndLengths) {
  TempDir d;
  fs::create_directories(d.path() / "real");
  write(d.path() / "real" / "f.bin", "12345");
  fs::create_directory_symlink(d.path() / "real", d.path() / "link");
  EXPECT_TRUE(open_regular_exact(d.path() / "real" / "f.bin", 5));
  EXPECT_TRUE(open_regular_exact(d.path().string() + "//real/./f.bin", 5));
  struct Case {
    fs::path path;
    std::uint64_t length;
    std::string message;
  };
  const std::vector<Case> cases = {
      {d.path() / "link" / "f.bin", 5, "path: \""},
      {d.path() / "real" / ".." / "real" / "f.bin", 5, "artifact path contains a forbidden component"},
      {"", 5, "artifact path has no file name"},
      {"/", 5, "artifact path has no file name"},
      {".", 5, "artifact path has no file name"},
      {d.path() / "real" / "f.bin", 4, "artifact exceeds its byte limit: "},
      {d.path() / "real" / "f.bin", 6, "artifact length differs from its pinned size: "},
      {d.path() / "real", 5, "artifact is not a regular file: "},
  };
  for (const auto& c : cases) {
    auto r = open_regular_exact(c.path, c.length);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
  // Relative paths start at the working directory.
  const fs::path old = fs::current_path();
  fs::current_path(d.path());
  EXPECT_TRUE(open_regular_exact("real/f.bin", 5));
  fs::current_path(old);
}

TEST(OpenVerifiedOnce, MarkerSparesHashingUntilTheFileChanges) {
  TempDir d;
  const fs::path f = d.path() / "config.json";
  const std::string content = "{\"a\": 1}";
  write(f, content);
  const auto dg = digest(content);
  EXPECT_EQ(marker_path(f), d.path() / "config.verified");
  EXPECT_EQ(marker_path(d.path() / "noext"), d.path() / "noext.verified");
  ASSERT_TRUE(open_verified_once(f, content.size(), dg));
  EXPECT_EQ(read(d.path() / "config.verified"), sha256_hex(dg));

  // Surrounding white space is trusted, upper case is not (and is rewritten).
  write(d.path() / "config.verified", "  " + sha256_hex(dg) + "\n");
  age(f, 10);
  EXPECT_TRUE(marker_trusted(f, dg));
  std::string upper = sha256_hex(dg);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  write(d.path() / "config.verified", upper);
  EXPECT_FALSE(marker_trusted(f, dg));
  ASSERT_TRUE(open_verified_once(f, content.size(), dg));
  EXPECT_EQ(read(d.path() / "config.verified"), sha256_hex(dg));

  // Same length, other bytes, older than the marker: accepted unhashed.
  write(f, "{\"a\": 2}");
  age(f, 10);
  EXPECT_TRUE(open_verified_once(f, content.size(), dg));
  // Written after the marker: hashed again, and refused.
  write(f, "{\"a\": 3}");
  age(d.path() / "config.verified", 20);
  auto r = open_verified_once(f, content.size(), dg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "artifact SHA-256 mismatch: " + f.string());
  // A file of another length is refused whatever the marker says.
  write(f, "{}");
  EXPECT_FALSE(open_verified_once(f, content.size(), dg));
}

std::string safetensors(const nlohmann::ordered_json& header, const std::string& data) {
  std::string h = header.dump();
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((h.size() >> (8 * i)) & 0xFF);
  return out + h + data;
}

std::string f32_bytes(std::vector<float> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

TEST(VerifiedSafetensors, IndexesChecksAndConverts) {
  TempDir d;
  nlohmann::ordered_json h;
  h["w"] = {{"dtype", "F32"}, {"shape", {2, 2}}, {"data_offsets", {0, 16}}};
  h["half"] = {{"dtype", "F16"}, {"shape", {2}}, {"data_offsets", {16, 20}}};
  std::string data = f32_bytes({1, 2, 3, 4});
  data += std::string("\x00\x3c\x00\xc0", 4);  // 1.0, -2.0 in half precision
  const std::string file = safetensors(h, data);
  const fs::path p = d.path() / "model.safetensors";
  write(p, file);
  auto b = mmap_verified_safetensors_sha256_exact(p, file.size(), digest(file));
  ASSERT_TRUE(b) << b.error().message();
  auto w = b->get({2, 2}, "w");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->data, (std::vector<float>{1, 2, 3, 4}));
  auto half = b->get({2}, "half");
  ASSERT_TRUE(half);
  EXPECT_EQ(half->data, (std::vector<float>{1.0f, -2.0f}));
  auto wrong = b->get({4}, "w");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "shape mismatch for safetensors field w: expected [4], got [2, 2]");
  auto absent = b->get({1}, "missing");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "safetensors field is absent: missing");
  EXPECT_FALSE(b->contains_tensor("W"));
  EXPECT_TRUE(b->contains_tensor("w"));
  EXPECT_TRUE(fs::exists(d.path() / "model.verified"));
  EXPECT_TRUE(b->pp("x").contains_tensor("w") == false);

  auto bad = mmap_verified_safetensors_sha256_exact(p, file.size(), digest(file + "x"));
  ASSERT_FALSE(bad);
}

TEST(VerifiedSafetensors, RejectsMalformedHeaders) {
  const std::string data = f32_bytes({1, 2});
  struct Case {
    const char* name;
    std::string bytes;
    const char* needle;
  };
  nlohmann::ordered_json past;
  past["w"] = {{"dtype", "F32"}, {"shape", {4}}, {"data_offsets", {0, 16}}};
  nlohmann::ordered_json gap;
  gap["w"] = {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {4, 8}}};
  nlohmann::ordered_json shape;
  shape["w"] = {{"dtype", "F32"}, {"shape", {3}}, {"data_offsets", {0, 8}}};
  const std::string dup_header =
      R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  std::string dup(8, '\0');
  for (int i = 0; i < 8; ++i)
    dup[static_cast<std::size_t>(i)] = static_cast<char>((dup_header.size() >> (8 * i)) & 0xFF);
  dup += dup_header + data;
  const std::vector<Case> cases = {
      {"short", "abc", "header too small"},
      {"length past the end", std::string("\xff\x00\x00\x00\x00\x00\x00\x00", 8) + "{}", "invalid header length"},
      {"not json", std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8) + "{x", "invalid header deserialization"},
      {"range past the data", safetensors(past, data), "invalid offset"},
      {"gap", safetensors(gap, data), "invalid offset"},
      {"shape and bytes disagree", safetensors(shape, data), "tensor invalid info"},
      {"duplicate name", dup, "safetensors field name is duplicated"},
  };
  for (const auto& c : cases) {
    auto r = VerifiedSafetensors::parse_header(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(),
                                               "m.safetensors");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(MapOwnedFile, MapsAndReportsOpenFailures) {
  TempDir d;
  write(d.path() / "a", "hello");
  auto m = map_owned_file(d.path() / "a");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data()), m->size()), "hello");
  auto missing = map_owned_file(d.path() / "b");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot open: ")) << missing.error().message();
}

}  // namespace
}  // namespace qv::artifact_loader
