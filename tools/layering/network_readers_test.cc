// The rule for what the network brings, checked on the whole tree: every source that asks the
// network object for a reply (getURL, postURL) is a reader of outside bytes, and each reader is
// listed below with the cap that holds its reply and the two rows that pin that cap (the largest
// honest reply, taken; the first past it, refused; docs/bounds.md). The readers are found by
// walking the sources, not by the table: a new caller fails this row until it names its cap and
// its rows, and a row renamed or removed fails it too. Tests, benchmarks, fuzzers and tools ask
// for what they like.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {
// Named, so the unity batch of this folder's tests keeps these apart from its siblings'.
namespace network_readers {

namespace fs = std::filesystem;

struct Reader {
  // Where the cap is set (the request's own cap, or its network object's) and its name.
  const char* capFile;
  const char* cap;
  // "Suite.Name" for a test row; "bench/program.cc:row" for a benchmark row.
  const char* taken;
  const char* refused;
};

const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> table = {
      {"measurement/core/measurement_config_fetch.cc",
       {"measurement/core/measurement_config_fetch.cc", "kAPMConfigurationMaxReplyBytes",
        "bench/replies_bench.cc:config_fetched_gzip_largest_lists_taken",
        "bench/replies_bench.cc:config_fetched_plain_long_varint"}},
      {"measurement/core/measurement_deep_links.cc",
       {"measurement/core/measurement_deep_links.cc", "kDeferredDeepLinkMaxReplyBytes",
        "bench/replies_bench.cc:deep_link_fetched_gzip_largest_taken",
        "DeferredDeepLinkTest.AnswersAndRefusals"}},
      {"measurement/core/measurement_skan.cc",
       {"measurement/core/measurement_skan.cc", "kSKANMaxInflatedResponseBytes",
        "SkanTest.AGzippedBodyInflatesWithinItsCap",
        "SkanTest.AReplyPastItsCapEndsAsItArrivesOrInflates"}},
      {"measurement/core/measurement_odm.cc",
       {"measurement/core/measurement_odm.cc", "kZIRMaxResponseBytes",
        "OdmTest.TheMembershipNetworkRefusesAReplyPastOneMebibyte",
        "OdmTest.AnErrorPagePastTheCapFailsAsItsStatusSaysAndIsReadNoFurther"}},
      // The upload keeps no body at all: only its status is read.
      {"measurement/core/measurement_upload.cc",
       {"measurement/core/measurement_upload.cc", "VUZResponseBody::kDiscard",
        "UploadTest.ASuccessWithAHugeBodyIsASuccess",
        "NetworkTest.ADiscardedBodyIsNeverKeptAndTheStatusStands"}},
      {"measurement/storage/experiment_fetcher.cc",
       {"measurement/storage/experiment_fetcher.cc", "kMaxResponseBytes",
        "ExperimentFetcherTest.AReplyIsTakenAtItsFieldLimitAndRefusedPastIt",
        "bench/replies_bench.cc:experiments_fetched_gzip_inflating_to_32mib"}},
      {"measurement/data/search_ad_reporter.cc",
       {"measurement/data/search_ad_reporter.cc", "kMaxReplyBytes",
        "bench/replies_bench.cc:search_ad_fetched_gzip_largest_taken",
        "bench/replies_bench.cc:search_ad_fetched_plain_32mib"}},
      // The conversion service's steps run on its own network object.
      {"measurement/zir/async_task.cc",
       {"measurement/zir/installation_conversion_service.cc", "kZIRMaxResponseBytes",
        "ConversionServiceTest.TheServicesNetworkRefusesAReplyPastOneMebibyte",
        "ConversionServiceTest.AReplyPastTheCapFailsAsItsStatusSays"}},
      // The group client asks on the controller's membership network object.
      {"ads/conversion_tracking/app_conversion/odm/private_set_membership_group_client.cc",
       {"measurement/core/measurement_odm.cc", "kZIRMaxResponseBytes",
        "bench/replies_bench.cc:membership_fetched_gzip_largest_taken",
        "GroupClientTest.AReplyPastTheCapFailsAsItsStatusSays"}},
  };
  return table;
}

// The network object itself.
const std::set<std::string>& notReaders() {
  static const std::set<std::string> paths = {"platform/utilities/network.cc",
                                              "platform/utilities/network.h"};
  return paths;
}

bool exempt(const std::string& path) {
  static const std::regex pattern(
      R"re((_test|_bench|_fuzzer)\.cc$|_test_(util|support)\.(h|cc)$|test_util\.h$|(^|/)(testing|fuzz|tools|bench)/)re");
  return std::regex_search(path, pattern);
}

const char* const kFolders[] = {"ads",      "app",     "base",    "measurement", "message_runtime",
                                "platform", "privacy", "program", "security",    "web"};

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's code without its comments (a line's "//" and what follows).
std::string codeOf(const std::string& text) {
  std::istringstream in(text);
  std::string line, code;
  while (std::getline(in, line)) code += line.substr(0, line.find("//")) + "\n";
  return code;
}

// Every test row of the tree, as "Suite.Name" (a TEST, TEST_F or TEST_P, its parts on any lines).
std::set<std::string> testRows(const fs::path& root) {
  static const std::regex row(R"re(TEST(_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\))re");
  std::set<std::string> rows;
  for (const char* folder : kFolders) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.size() < 8 ||
          name.compare(name.size() - 8, 8, "_test.cc") != 0) {
        continue;
      }
      const std::string text = read(entry.path());
      // The pattern only where a row begins (the whole tree's tests are read).
      for (size_t at = text.find("TEST"); at != std::string::npos; at = text.find("TEST", at + 4)) {
        std::smatch match;
        const std::string head = text.substr(at, 256);
        if (std::regex_search(head, match, row, std::regex_constants::match_continuous)) {
          rows.insert(match[2].str() + "." + match[3].str());
        }
      }
    }
  }
  return rows;
}

bool rowExists(const fs::path& root, const std::set<std::string>& tests, const std::string& row) {
  const size_t colon = row.find(':');
  if (colon == std::string::npos) return tests.count(row) > 0;
  // A benchmark row is named by its label, written once in its program.
  return read(root / row.substr(0, colon)).find("\"" + row.substr(colon + 1) + "\"") !=
         std::string::npos;
}

TEST(NetworkReadersTest, EveryCallerOfTheNetworkIsAReaderWithItsCapAndTwoRows) {
  static const std::regex asks(R"re(\b(getURL|postURL)\s*\()re");
  const fs::path root = VELLUM_SOURCE_DIR;
  std::set<std::string> found;
  for (const char* folder : kFolders) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string path = fs::relative(entry.path(), root).string();
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cc" && extension != ".h") || exempt(path) ||
          notReaders().count(path)) {
        continue;
      }
      const std::string code = codeOf(read(entry.path()));
      if (code.find("URL(") == std::string::npos || !std::regex_search(code, asks)) continue;
      found.insert(path);
      if (!readers().count(path)) {
        ADD_FAILURE() << path
                      << " asks the network for a reply and is no listed reader: name the cap "
                         "that holds its reply and its two rows (docs/bounds.md)";
      }
    }
  }
  const std::set<std::string> tests = testRows(root);
  for (const auto& [path, reader] : readers()) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(found.count(path)) << "listed and asks the network for nothing: drop it";
    EXPECT_NE(codeOf(read(root / reader.capFile)).find(reader.cap), std::string::npos)
        << reader.capFile << " does not set " << reader.cap;
    EXPECT_TRUE(rowExists(root, tests, reader.taken)) << "no row " << reader.taken;
    EXPECT_TRUE(rowExists(root, tests, reader.refused)) << "no row " << reader.refused;
  }
}

}  // namespace network_readers
}  // namespace
