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
    projectRoots.insert(rule.folder.substr(0, rule.folder.find('/')));
  }
  static const std::regex include(R"re(^\s*#\s*include\s*[<"]([^">]+)[">])re");

  std::vector<Violation> violations;
  size_t read = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory()) {
      if (skippedFolder(it->path())) it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (ext != ".h" && ext != ".cc" && ext != ".c") continue;
    const std::string file = fs::relative(it->path(), root).generic_string();
    if (file.find('/') == std::string::npos) continue;  // nothing at the root is a layer
    ++read;
    const std::string folder = folderOf(table, file);
    if (folder.empty()) {
      violations.push_back({file, 0, "its folder is not in the layer table"});
      continue;
    }
    const FolderRule& rule = *std::find_if(table.begin(), table.end(),
                                           [&](const auto& r) { return r.folder == folder; });
    const bool test = isTestSource(file);

    std::ifstream in(it->path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      const size_t first = text.find_first_not_of(" \t");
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
  if (filesRead) *filesRead = read;
  return violations;
}

}  // namespace layering
