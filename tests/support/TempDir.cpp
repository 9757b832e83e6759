/*
 * Gives a test its private folder and the small file helpers that work on it. Paths are joined by
 * plain concatenation, so folders are passed with their trailing slash.
 */
#include "TempDir.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
  // Short, so that window socket paths inside stay within the socket limit.
  char tmpl[] = "/tmp/qt-XXXXXX";
  // mkdtemp creates the folder and writes the chosen name over the X's in tmpl.
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  FPath = std::string(tmpl) + "/";
}

TempDir::~TempDir() {
  // Errors are taken in ec and ignored, because a destructor must not raise.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string UseWindowFolder(const std::string& folder) {
  // "/tmp/qt-ab/" gives "/tmp/qt-ab/win".
  std::string dir = folder + "win";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  ::setenv("QUILLET_WINDOWS", dir.c_str(), 1);
  return dir;
}

size_t CountOccurrences(const std::string& haystack, const std::string& text) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" stands twice in
  // "aaa".
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
    ++n;
  return n;
}

std::vector<std::string> FindFiles(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> found;
  std::error_code ec;
  // A missing dir sets ec, and the result is then empty rather than an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string p = it->path().string();
    if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(p);
  }
  // Directory order is unspecified; sorting makes the result repeatable and gives the joined
  // system log its name order.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace testing_support
