#include "MemoryLimit.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <vector>

namespace plat {
namespace {

// v1 writes "no limit" as the largest multiple of its page size below 2^63
// (9223372036854771712 with 4 KiB pages): any value from 2^62 up is none.
constexpr uint64_t kNoLimitFrom = uint64_t{1} << 62;

// A limit as a group's file gives it, or 0 for none ("max", a huge value,
// anything that is not a whole decimal number).
int64_t LimitValue(const std::string& text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value >= kNoLimitFrom) return 0;
  return static_cast<int64_t>(value);
}

// The first word of a file ("" when it cannot be read).
std::string FirstWord(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

// The value of a key in a file of "key value" lines ("" when it has none).
std::string StatValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name, value;
  while (in >> name >> value)
    if (name == key) return value;
  return "";
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The folders of a group and of each group above it, up to the mount's
// root. A path that is not there (in a container the mount is often the
// group itself; a group namespace shows groups outside it as "/../x")
// leaves the mount's root alone.
std::vector<std::string> GroupFolders(const std::string& mount, const std::string& path) {
  std::vector<std::string> folders{mount};
  std::string folder = mount;
  for (size_t from = 0; from <= path.size();) {
    size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    const std::string part = path.substr(from, to - from);
    from = to + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return {mount};
    folder += "/" + part;
    folders.push_back(folder);
  }
  if (!IsFolder(folder)) return {mount};
  return folders;
}

bool ListsMemory(const std::string& controllers) {
  for (size_t from = 0; from <= controllers.size();) {
    size_t to = controllers.find(',', from);
    if (to == std::string::npos) to = controllers.size();
    if (controllers.compare(from, to - from, "memory") == 0) return true;
    from = to + 1;
  }
  return false;
}

void Lower(int64_t& lowest, int64_t limit) {
  if (limit > 0 && (lowest == 0 || limit < lowest)) lowest = limit;
}

}  // namespace

int64_t GroupMemoryLimit(const std::string& procFile, const std::string& mountRoot) noexcept {
  int64_t lowest = 0;
  try {
    std::ifstream groups(procFile);
    std::string line;
    while (std::getline(groups, line)) {
      // "<hierarchy id>:<controllers>:<path>"
      const size_t first = line.find(':');
      if (first == std::string::npos) continue;
      const size_t second = line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (line.compare(0, first, "0") == 0 && controllers.empty()) {
        // The unified hierarchy is the mount itself (every v2 group has
        // cgroup.controllers), or sits beside the v1 controllers (hybrid).
        const std::string mount =
            Exists(mountRoot + "/cgroup.controllers") ? mountRoot : mountRoot + "/unified";
        for (const std::string& folder : GroupFolders(mount, path))
          Lower(lowest, LimitValue(FirstWord(folder + "/memory.max")));
      } else if (ListsMemory(controllers)) {
        // The hierarchical limit also counts the groups above that the
        // mount does not show.
        for (const std::string& folder : GroupFolders(mountRoot + "/memory", path)) {
          Lower(lowest, LimitValue(FirstWord(folder + "/memory.limit_in_bytes")));
          Lower(lowest,
                LimitValue(StatValue(folder + "/memory.stat", "hierarchical_memory_limit")));
        }
      }
    }
  } catch (...) {
    // Out of memory while reading: what was found so far stands.
  }
  return lowest;
}

}  // namespace plat
