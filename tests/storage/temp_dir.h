#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the fixture ends.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qv::storage::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-storage-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Whether `path` is "<dir>/.<name>.<uuid v4, lowercase>.tmp".
inline bool is_temporary_sibling(std::string_view path, std::string_view dir, std::string_view name) {
  std::string head = std::string(dir) + "/." + std::string(name) + ".";
  if (!path.starts_with(head) || !path.ends_with(".tmp")) return false;
  std::string_view id = path.substr(head.size(), path.size() - head.size() - 4);
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// The argument of a trace line "op(arg)", or "" when it is another op.
inline std::string trace_arg(std::string_view line, std::string_view op) {
  std::string head = std::string(op) + "(";
  if (!line.starts_with(head) || !line.ends_with(")")) return {};
  return std::string(line.substr(head.size(), line.size() - head.size() - 1));
}

}  // namespace qv::storage::test
