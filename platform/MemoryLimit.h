// The memory limit that the control groups of this process set: the lowest
// of its own group's and every enclosing group's, under cgroup v2 and under
// cgroup v1's memory controller alike.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// The lowest memory limit in bytes among the control groups this process is
// in, or 0 when none sets one. procFile lists the groups (as
// /proc/self/cgroup does); the cgroup file system is mounted at mountRoot:
// the unified hierarchy there or in "unified" below it, the v1 memory
// controller in "memory". A file that cannot be read sets no limit; never
// throws.
int64_t GroupMemoryLimit(const std::string& procFile = "/proc/self/cgroup",
                         const std::string& mountRoot = "/sys/fs/cgroup") noexcept;

}  // namespace plat
