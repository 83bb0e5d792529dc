// Storage sits on the foundation and the wire messages; the data and core layers build on it, so
// nothing here may include them (nor the rules interpreter or the on-device measurement client).
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

std::vector<std::string> includesMatching(const std::filesystem::path& folder,
                                          const std::regex& pattern, size_t* files) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    ++*files;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, pattern))
        found.push_back(entry.path().filename().string() + ": " + line);
    }
  }
  return found;
}

TEST(StorageLayeringTest, IncludesNothingFromTheLayersAboveIt) {
  size_t files = 0;
  std::vector<std::string> offenders = includesMatching(
      VELLUM_STORAGE_SOURCE_DIR,
      std::regex(R"re(^\s*#\s*include\s*[<"]measurement/(data|core|rules|zir)/)re"), &files);
  EXPECT_GT(files, 10u);
  EXPECT_TRUE(offenders.empty()) << ::testing::PrintToString(offenders);
}

}  // namespace
