// Small helpers of the benchmarks: the process's CPU time and percentiles.
#pragma once
#include <sys/resource.h>
#include <algorithm>
#include <vector>

namespace bench {

// User and system CPU of the whole process so far, in seconds.
inline double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The p-th fraction (0..1) of the values, 0 for none.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace bench
