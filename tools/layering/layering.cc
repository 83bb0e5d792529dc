/*
 * Checks a tree's C and C++ includes against a table of folder rows, and checks the table itself
 * for cycles. folderOf maps a file or header path to its row by longest whole-component prefix.
 * checkIncludes walks the tree and gives each source a row. It then scans each source's `#include`
 * lines and reports each project header whose row is neither its own nor allowed. cycleOf runs a
 * depth-first search over the rows. It matches entries with the same `within` prefix rule as the
 * include check.
 */
#include "tools/layering/layering.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

namespace layering {
namespace {

namespace fs = std::filesystem;

// True when `path` is `folder` or lies under it (whole path components).
bool within(const std::string& path, const std::string& folder) {
  // A plain prefix is not enough: "platformx/a.h" starts with "platform", but the next character
  // is 'x', not '/', so it is not under "platform".
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

bool isTestSource(const std::string& path) {
  static const std::regex test(
      R"re((_test|_bench|_fuzzer)\.cc$|_test_(util|support)\.(h|cc)$|(^|/)(testing|fuzz)/)re");
  return std::regex_search(path, test);
}

bool skippedFolder(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return name == "testdata" || name == "build" || name == "node_modules" || name.starts_with(".");
}

}  // namespace

std::string folderOf(const std::vector<FolderRule>& table, const std::string& path) {
  std::string best;
  for (const FolderRule& rule : table) {
    // A path equal to a row's folder is not inside it. Only the strictly longer match replaces
    // `best`, so with rows "measurement" and "measurement/core", "measurement/core/a.h" gets
    // "measurement/core".
    if (within(path, rule.folder) && path != rule.folder && rule.folder.size() > best.size()) {
      best = rule.folder;
    }
  }
  return best;
}

std::vector<Violation> checkIncludes(const fs::path& root, const std::vector<FolderRule>& table,
                                     size_t* filesRead) {
  // An include names a project header when its first component is the first component of a row.
  std::set<std::string> projectRoots;
  for (const FolderRule& rule : table) {
    // "measurement/core" yields "measurement", and "base" (no slash, npos) yields "base" whole.
    // Includes such as <vector> or "gtest/gtest.h" therefore fall outside the check unless a row
    // starts with that component.
    projectRoots.insert(rule.folder.substr(0, rule.folder.find('/')));
  }
  static const std::regex include(R"re(^\s*#\s*include\s*[<"]([^">]+)[">])re");

  std::vector<Violation> violations;
  size_t read = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory()) {
      // Skips everything below the folder while still stepping past the folder itself.
      if (skippedFolder(it->path())) it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (ext != ".h" && ext != ".cc" && ext != ".c") continue;
    const std::string file = fs::relative(it->path(), root).generic_string();
    // Such files are neither checked nor counted in `filesRead`.
    if (file.find('/') == std::string::npos) continue;  // nothing at the root is a layer
    ++read;
    const std::string folder = folderOf(table, file);
    if (folder.empty()) {
      violations.push_back({file, 0, "its folder is not in the layer table"});
      continue;
    }
    // Dereferencing is sound here because a non-empty `folder` came from this same table.
    const FolderRule& rule = *std::find_if(table.begin(), table.end(),
                                           [&](const auto& r) { return r.folder == folder; });
    const bool test = isTestSource(file);

    std::ifstream in(it->path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      const size_t first = text.find_first_not_of(" \t");
      // A cheap test for a leading '#' keeps the regex off most lines.
      if (first == std::string::npos || text[first] != '#') continue;
      std::smatch match;
      if (!std::regex_search(text, match, include)) continue;
      const std::string header = match[1].str();
      const size_t slash = header.find('/');
      if (slash == std::string::npos || !projectRoots.contains(header.substr(0, slash))) continue;
      const std::string target = folderOf(table, header);
      if (target.empty()) {
        violations.push_back({file, number, header + ": its folder is not in the layer table"});
        continue;
      }
      if (target == folder) continue;
      // Only test sources are let into testing/. A non-test file that includes it is checked
      // against its row like any other.
      if (test && within(target, "testing")) continue;
      const bool allowed =
          std::any_of(rule.mayInclude.begin(), rule.mayInclude.end(),
                      [&](const std::string& below) { return within(target, below); });
      if (!allowed) {
        violations.push_back(
            {file, number, folder + " may not include " + target + " (" + header + ")"});
      }
    }
  }
  // The caller may pass null when it does not want the count.
  if (filesRead) *filesRead = read;
  return violations;
}

std::vector<std::string> cycleOf(const std::vector<FolderRule>& table) {
  // Depth first over the rows; a row met again while it is on the path closes a way round.
  enum class Mark { kNew, kOnPath, kDone };
  std::vector<Mark> marks(table.size(), Mark::kNew);
  std::vector<size_t> path;
  std::vector<std::string> cycle;
  auto reaches = [&](const FolderRule& from, const FolderRule& to) {
    // An entry also reaches every row under it: an entry "high" reaches the row "high/fuzz". A row
    // never reaches itself.
    return &from != &to &&
           std::any_of(from.mayInclude.begin(), from.mayInclude.end(),
                       [&](const std::string& below) { return within(to.folder, below); });
  };
  auto visit = [&](auto&& self, size_t row) -> bool {
    marks[row] = Mark::kOnPath;
    path.push_back(row);
    for (size_t next = 0; next < table.size(); ++next) {
      if (!reaches(table[row], table[next])) continue;
      if (marks[next] == Mark::kOnPath) {
        // With path [a, b] and b reaching a, the result is "a", "b", "a".
        auto start = std::find(path.begin(), path.end(), next);
        for (auto it = start; it != path.end(); ++it) cycle.push_back(table[*it].folder);
        cycle.push_back(table[next].folder);
        return true;
      }
      if (marks[next] == Mark::kNew && self(self, next)) return true;
    }
    path.pop_back();
    marks[row] = Mark::kDone;
    return false;
  };
  for (size_t row = 0; row < table.size(); ++row) {
    // Only the first cycle found is returned. An empty result means the table has none.
    if (marks[row] == Mark::kNew && visit(visit, row)) break;
  }
  return cycle;
}

}  // namespace layering
