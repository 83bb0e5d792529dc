// The layer check: which folder of the tree may include headers of which other folder.
//
// The table (layer_table.cc) names every folder of the tree, planned ones too, with the folders
// whose headers it may include. checkIncludes() reads every C and C++ source under a root and
// reports each `#include` of a project header that its folder's row does not allow, and each
// source or included header whose folder has no row. A folder always may include itself; a row
// entry "platform" allows every folder under platform/. Tests and their support (`*_test.cc`,
// `*_bench.cc`, `*_fuzzer.cc`, `*_test_util.h`, `*_test_support.h`, and files in a `testing/` or
// `fuzz/` sub-folder) may also include `testing/`.
// Folders named `testdata`, `build` and `node_modules` are not read.
//
// The layering test (layering_test.cc) runs it over the whole tree and over a small fixture tree.
#ifndef TOOLS_LAYERING_LAYERING_H_
#define TOOLS_LAYERING_LAYERING_H_

#include <filesystem>
#include <string>
#include <vector>

namespace layering {

struct FolderRule {
  std::string folder;                   // "measurement/storage"
  std::vector<std::string> mayInclude;  // folders (or folder prefixes) below it
};

// The project's table.
const std::vector<FolderRule>& layerTable();

struct Violation {
  std::string file;  // relative to the root
  int line = 0;      // 0 for a file whose folder has no row
  std::string message;
};

// The row's folder that holds `path` (a path relative to the root, of a file or of an included
// header): the longest folder of the table that is a prefix of it, or "" when none is.
std::string folderOf(const std::vector<FolderRule>& table, const std::string& path);

std::vector<Violation> checkIncludes(const std::filesystem::path& root,
                                     const std::vector<FolderRule>& table, size_t* filesRead);

// A way round the table's arrows, or nothing when there is none: the rows' folders from the first
// back to it, each allowed to include the next ("a", "b", "a" when a may include b and b may
// include a). An entry reaches its own row and every row under it, as it does in checkIncludes. A
// table with a way round has a floor that reaches up to one above it, even when no source takes it
// yet.
std::vector<std::string> cycleOf(const std::vector<FolderRule>& table);

}  // namespace layering

#endif  // TOOLS_LAYERING_LAYERING_H_
