// A folder of its own for one test, removed with everything in it at the end.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // With a trailing '/'.
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// Whole contents of a file ("" when missing).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Makes <folder>win (mode 0700) and points QUILLET_WINDOWS at it, for this
// process and the programs it starts; returns its path.
std::string UseWindowFolder(const std::string& folder);
// How often text stands in haystack.
size_t CountOccurrences(const std::string& haystack, const std::string& text);
// Every regular file below dir whose name ends in suffix, sorted.
std::vector<std::string> FindFiles(const std::string& dir, const std::string& suffix);

}  // namespace testing_support
