// The rule for what reaches a terminal, checked on the whole tree: a line goes to the standard
// output or error only from the files below, each a sink of its kind. A sink of lines that may
// carry what came from outside (names, reasons, answers, paths, a library's lines about what it
// was sent) writes each line through platform::terminalText; the others write only their own
// texts (a check that failed, a type's name). A file that writes there and is not listed fails
// this row, so a new printing site is seen when it is written. Tests, benchmarks, fuzzers and
// tools print what they like.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;

enum class Sink { kTerminalText, kOwnTextsOnly };

const std::map<std::string, Sink>& sinks() {
  static const std::map<std::string, Sink> table = {
      {"platform/foundation/log.cc", Sink::kTerminalText},     // platform::log
      {"platform/uikit/application.cc", Sink::kTerminalText},  // consolePrint
      {"platform/utilities/logging.cc", Sink::kTerminalText},  // the library's log lines
      {"program/main.cc", Sink::kTerminalText},                // the program's own lines
      {"message_runtime/message_log.cc", Sink::kOwnTextsOnly},
      {"platform/dispatch/queue.cc", Sink::kOwnTextsOnly},
      {"platform/ui/state.cc", Sink::kOwnTextsOnly},
      {"platform/auth/scripted_biometrics.cc", Sink::kOwnTextsOnly},
      {"base/logging.cc", Sink::kOwnTextsOnly},
  };
  return table;
}

bool exempt(const std::string& path) {
  static const std::regex pattern(
      R"re((_test|_bench|_fuzzer)\.cc$|_test_(util|support)\.(h|cc)$|test_util\.h$|(^|/)(testing|fuzz|tools|bench)/)re");
  return std::regex_search(path, pattern);
}

TEST(TerminalWritesTest, OnlyTheListedSinksWriteToATerminalAndEachAsItsKindMust) {
  static const std::regex writes(
      R"re(\bstdout\b|\bstderr\b|STDOUT_FILENO|STDERR_FILENO|std::c(out|err|log)\b|\bputs\(|\bprintf\(|\bperror\()re");
  const fs::path root = VELLUM_SOURCE_DIR;
  std::map<std::string, bool> found;
  for (const char* folder : {"ads", "app", "base", "measurement", "message_runtime", "platform",
                             "privacy", "program", "security", "web"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string path = fs::relative(entry.path(), root).string();
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cc" && extension != ".h") || exempt(path)) {
        continue;
      }
      std::ifstream in(entry.path());
      std::string line;
      bool writesHere = false;
      while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, 2, "//") == 0) continue;
        const std::string code = line.substr(0, line.find("//"));
        // The pattern only where one of its words is (the whole tree is read).
        static const char* const kWords[] = {"stdout", "stderr", "STDOUT_FILENO", "STDERR_FILENO",
                                             "std::c", "puts(",  "printf(",       "perror("};
        if (std::none_of(std::begin(kWords), std::end(kWords),
                         [&](const char* word) { return code.find(word) != std::string::npos; })) {
          continue;
        }
        writesHere |= std::regex_search(code, writes);
      }
      if (!writesHere) continue;
      found[path] = true;
      auto sink = sinks().find(path);
      if (sink == sinks().end()) {
        ADD_FAILURE() << path << " writes to the standard output or error and is no sink";
        continue;
      }
      if (sink->second == Sink::kTerminalText) {
        std::ifstream again(entry.path());
        std::stringstream text;
        text << again.rdbuf();
        EXPECT_NE(text.str().find("terminalText("), std::string::npos)
            << path << " writes lines that may carry outside text without terminalText";
      }
    }
  }
  for (const auto& [path, kind] : sinks()) {
    EXPECT_TRUE(found.count(path)) << path << " is listed and writes nothing: drop it";
  }
}

}  // namespace
