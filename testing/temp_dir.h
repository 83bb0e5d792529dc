// A fresh private folder for one test, removed with everything in it when the TempDir goes away.
//
// The folder is made under the system temp folder ($TMPDIR, else /tmp) with mode 0700. Removal also
// copes with sub-folders a test made read-only, so a test of permission errors cannot leave litter.
#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <filesystem>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  // `prefix` starts the folder's name ("<prefix>-XXXXXX"). Aborts with a message when the folder
  // cannot be made: nothing in a test can go on without it.
  explicit TempDir(std::string_view prefix = "vellum-test");
  ~TempDir();

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  void remove();

  std::filesystem::path path_;
};

}  // namespace testing_support

#endif  // TESTING_TEMP_DIR_H_
