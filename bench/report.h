// Machine-readable figures of a benchmark, for bench/run: one line per
// figure, "RESULT <name> <value> <unit>", beside the program's own output.
#pragma once
#include <cstdio>

namespace bench {

inline void report(const char* name, double value, const char* unit) {
    std::printf("RESULT %s %.6g %s\n", name, value, unit);
    std::fflush(stdout);
}

}  // namespace bench
