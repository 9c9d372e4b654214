// Machine-readable figures of a benchmark, for bench/run: one line per
// figure, "RESULT <name> <value> <unit>", beside the program's own output.
// A figure "<name>.ref" is the reference of "<name>" (bench/run shows their
// ratio); a target line says what the figure (or that ratio) should reach.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline void report(const char* name, double value, const char* unit) {
    std::printf("RESULT %s %.6g %s\n", name, value, unit);
    std::fflush(stdout);
}

inline void report(const std::string& name, double value, const char* unit) { report(name.c_str(), value, unit); }

// "TARGET <name> <op> <limit> value|ratio": op is "<=", "<" or ">=".
inline void target(const std::string& name, const char* op, double limit, bool ofRatio = false) {
    std::printf("TARGET %s %s %.6g %s\n", name.c_str(), op, limit, ofRatio ? "ratio" : "value");
    std::fflush(stdout);
}

// Raw samples (one a line) for bench/run's plots: written as <file> into the
// directory KORBEX_BENCH_DATA names, nothing when it is not set.
inline void samples(const std::string& file, const std::vector<double>& values) {
    const char* dir = std::getenv("KORBEX_BENCH_DATA");
    if (!dir || !*dir) return;
    if (FILE* f = std::fopen((std::string(dir) + "/" + file).c_str(), "w")) {
        for (double v : values) std::fprintf(f, "%.3f\n", v);
        std::fclose(f);
    }
}

}  // namespace bench
