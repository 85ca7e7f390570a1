#pragma once
// A private platform root for one test, removed afterwards; fault injection cleared around it.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/base/platform.hpp"

namespace teskal::platform::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskal-wfp-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    set_root_for_tests(path_);
    faults::clear();
  }
  ~TempRoot() {
    faults::clear();
    set_root_for_tests({});
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace teskal::platform::testing
