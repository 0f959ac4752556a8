#pragma once
// A private temporary directory, also made HOME while it lives.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qv::embedding::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-embedding-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    if (const char* h = ::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

}  // namespace qv::embedding::testing
