// The foundation is the lowest layer of the measurement library: it may include the platform layer
// and the wire messages, never the storage, data or core layers that build on it.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(LayeringTest, FoundationIncludesNothingFromTheLayersAboveIt) {
  const std::regex forbidden(
      R"re(^\s*#\s*include\s*[<"]measurement/(storage|data|core|rules|zir)/)re");
  std::vector<std::string> offenders;
  size_t scanned = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(VELLUM_FOUNDATION_SOURCE_DIR)) {
    std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    ++scanned;
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (std::regex_search(line, forbidden)) {
        offenders.push_back(entry.path().filename().string() + ":" + std::to_string(number) + ": " +
                            line);
      }
    }
  }
  EXPECT_GT(scanned, 10u);
  EXPECT_TRUE(offenders.empty()) << ::testing::PrintToString(offenders);
}

}  // namespace
