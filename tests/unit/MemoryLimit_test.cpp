// The memory limit that applies to the process is the lowest that any of its
// control groups sets: its own group's or one above it, under cgroup v2 or
// v1's memory controller, or both at once. Each case is a fake group list
// and cgroup file system in a folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/MemoryLimit.h"
#include "support/TempDir.h"

using namespace testing_support;

namespace {

// The type is 64 bits wide because the products need it: 2048 * kMiB is 2147483648, one more than
// a 32-bit int can hold.
constexpr int64_t kMiB = 1 << 20;

struct Case {
  const char* Name;
  std::string Groups;  // as /proc/self/cgroup
  // Below the mount folder; a name ending in '/' is a folder.
  std::vector<std::pair<std::string, std::string>> Files;
  // In bytes; 0 is the answer for "no limit", so a case that expects 0 says that nothing usable
  // was found.
  int64_t Limit;
};

// Gives a number the shape of the literal file contents below: decimal digits and a line end.
std::string Bytes(int64_t n) { return std::to_string(n) + "\n"; }

// v1's "no limit" with 4 KiB pages.
const std::string kV1None = "9223372036854771712\n";
// Marks a folder of the unified hierarchy: its root, when it is the mount.
const std::pair<std::string, std::string> kUnified{"cgroup.controllers", "memory pids\n"};

// Runs the cases one after another, each in a new TempDir, so that no file of one case can lower
// the limit of the next. A mismatch is reported under the case's name and the loop goes on.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string mount = dir.Path() + "cgroup";
    // The mount is made before the files because a name may lead through it: "../other/memory.max"
    // climbs out of the mount into a folder beside it.
    std::filesystem::create_directories(mount);
    for (const auto& [name, content] : c.Files) {
      const std::filesystem::path path = mount + "/" + name;
      // A name such as "a/memory.max/" puts a folder where the reader expects a file, so its
      // content is ignored.
      if (name.ends_with('/')) {
        std::filesystem::create_directories(path);
        continue;
      }
      // Group folders are not listed on their own in the cases; "app/svc/memory.max" brings app
      // and app/svc into being here.
      std::filesystem::create_directories(path.parent_path());
      WriteFile(path.string(), content);
    }
    // The list is written beside the mount, not in it. With empty Groups the file still exists,
    // with no lines.
    WriteFile(dir.Path() + "cgroup-list", c.Groups);
    EXPECT_EQ(plat::GroupMemoryLimit(dir.Path() + "cgroup-list", mount), c.Limit);
  }
}

}  // namespace

// Several cases plant a lower number that must not win. The cpuset group /y holds 10 MiB, but the
// memory controller names /x, so 96 MiB is right. The memsw line says 100 MiB, but the
// hierarchical memory line says 400 MiB. The folder beside the mount says 20 MiB, yet the answer
// is the mount's own 220 MiB.
TEST(MemoryLimit, LowestOfTheGroupAndEveryGroupAboveIt) {
  // The boundary for "no limit" is hit exactly: 4611686018427387904 is 2^62, and that value
  // already counts as unlimited.
  Check({
      {"v2: the leaf's limit",
       "0::/app/svc\n",
       {kUnified, {"app/svc/memory.max", Bytes(300 * kMiB)}, {"app/memory.max", "max\n"}},
       300 * kMiB},
      {"v2: a parent lower than the leaf",
       "0::/app/svc\n",
       {kUnified,
        {"app/svc/memory.max", Bytes(2048 * kMiB)},
        {"app/memory.max", Bytes(512 * kMiB)}},
       512 * kMiB},
      {"v2: max everywhere is no limit",
       "0::/app/svc\n",
       {kUnified, {"app/svc/memory.max", "max\n"}, {"app/memory.max", "max\n"}},
       0},
      {"v1: the leaf's limit, the rest unlimited",
       "5:devices:/a/b\n4:memory:/a/b\n0::/\n",
       {{"memory/memory.limit_in_bytes", kV1None},
        {"memory/a/memory.limit_in_bytes", kV1None},
        {"memory/a/b/memory.limit_in_bytes", Bytes(700 * kMiB)}},
       700 * kMiB},
      {"v1: a parent lower than the leaf",
       "4:memory:/a/b\n",
       {{"memory/a/memory.limit_in_bytes", Bytes(256 * kMiB)},
        {"memory/a/b/memory.limit_in_bytes", Bytes(1024 * kMiB)}},
       256 * kMiB},
      {"v1: memory among other controllers",
       "5:cpu,memory:/x\n3:cpuset:/y\n",
       {{"memory/x/memory.limit_in_bytes", Bytes(96 * kMiB)},
        {"memory/y/memory.limit_in_bytes", Bytes(10 * kMiB)}},
       96 * kMiB},
      {"v1: the hierarchical limit counts groups the mount does not show",
       "4:memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", kV1None},
        {"memory/a/memory.stat", "cache 4096\nrss 8192\nhierarchical_memory_limit " +
                                     std::to_string(400 * kMiB) + "\nhierarchical_memsw_limit " +
                                     std::to_string(100 * kMiB) + "\n"}},
       400 * kMiB},
      {"v1: values at or above 2^62 are no limit",
       "4:memory:/a/b\n",
       {{"memory/memory.limit_in_bytes", "9223372036854710272\n"},  // 64 KiB pages
        {"memory/a/memory.limit_in_bytes", "4611686018427387904\n"},
        {"memory/a/b/memory.limit_in_bytes", kV1None},
        {"memory/a/b/memory.stat", "hierarchical_memory_limit 9223372036854771712\n"}},
       0},
      {"hybrid: v1 lower than the unified hierarchy",
       "4:memory:/s\n0::/s\n",
       {{"unified/s/memory.max", Bytes(800 * kMiB)},
        {"memory/s/memory.limit_in_bytes", Bytes(600 * kMiB)}},
       600 * kMiB},
      {"hybrid: the unified hierarchy lower than v1",
       "4:memory:/s\n0::/s\n",
       {{"unified/s/memory.max", Bytes(500 * kMiB)},
        {"memory/s/memory.limit_in_bytes", Bytes(600 * kMiB)}},
       500 * kMiB},
      {"v2 in a container: the mount is the group itself",
       "0::/system.slice/box.scope\n",
       {kUnified, {"memory.max", Bytes(200 * kMiB)}},
       200 * kMiB},
      {"v1 in a container: the mount is the group itself",
       "4:memory:/docker/box\n",
       {{"memory/memory.limit_in_bytes", Bytes(150 * kMiB)}},
       150 * kMiB},
      {"a group outside the namespace is not looked for beside the mount",
       "0::/../other\n",
       {kUnified, {"memory.max", Bytes(220 * kMiB)}, {"../other/memory.max", Bytes(20 * kMiB)}},
       220 * kMiB},
  });
}

// A bad value is passed over and does not end the search: in the last case the files of group /b
// are folders, and the 900 MiB at the root of the memory controller still applies.
TEST(MemoryLimit, WhatCannotBeReadSetsNoLimit) {
  // For the lines without a path, the planted limit of 1 byte would show if "4:memory" were taken
  // for the root group. The 23-digit value is too large for 64 bits and has to be dropped, not
  // wrapped or clamped into a limit.
  Check({
      {"no group list", "", {kUnified, {"memory.max", Bytes(64 * kMiB)}}, 0},
      {"lines without a path", "4:memory\n0:\n", {{"memory/memory.limit_in_bytes", "1\n"}}, 0},
      {"malformed values",
       "4:memory:/a/b\n0::/c/d\n",
       {kUnified,
        {"memory/memory.limit_in_bytes", "-1\n"},
        {"memory/a/memory.limit_in_bytes", "12x\n"},
        {"memory/a/b/memory.limit_in_bytes", "\n"},
        {"memory/a/b/memory.stat", "hierarchical_memory_limit\n"},
        {"c/memory.max", "99999999999999999999999\n"},
        {"c/d/memory.max", "0\n"}},
       0},
      {"a folder where a file should be",
       "0::/a\n4:memory:/b\n",
       {kUnified,
        {"a/memory.max/", ""},
        {"memory/b/memory.limit_in_bytes/", ""},
        {"memory/b/memory.stat/", ""},
        {"memory/memory.limit_in_bytes", Bytes(900 * kMiB)}},
       900 * kMiB},
  });
}
