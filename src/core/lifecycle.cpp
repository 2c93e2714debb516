#include "core/lifecycle.hpp"

#include <sys/resource.h>

#include <cstdio>

namespace tw {
namespace {

// fs.nr_open: the most a process may ask for when the hard limit is unlimited.
rlim_t kernelNrOpen() {
  rlim_t v = 0;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1) v = static_cast<rlim_t>(n);
    std::fclose(f);
  }
  return v > 0 ? v : 1048576;
}

}  // namespace

std::uint64_t RaiseFdLimit() noexcept {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? kernelNrOpen() : rl.rlim_max;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return rl.rlim_cur;
  rlimit raised = rl;
  raised.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  return rl.rlim_cur;
}

}  // namespace tw
