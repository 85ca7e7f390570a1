#pragma once
// A private platform root for one test (or one case of a test), removed afterwards; fault injection cleared
// around it.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/platform.hpp"

namespace teskal::platform::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-wfp-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    stack().push_back(path_);
    set_root_for_tests(path_);
    faults::clear();
  }
  // Gives the root back to the enclosing TempRoot, if any.
  ~TempRoot() {
    faults::clear();
    stack().pop_back();
    set_root_for_tests(stack().empty() ? std::filesystem::path() : stack().back());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  static std::vector<std::filesystem::path>& stack() {
    static std::vector<std::filesystem::path> s;
    return s;
  }
  std::filesystem::path path_;
};

}  // namespace teskal::platform::testing
