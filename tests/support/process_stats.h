#pragma once
// What the process holds, from /proc: resident memory, threads, descriptors.
#include <dirent.h>
#include <cstddef>
#include <cstdio>

namespace procstats {

// Resident set size in kB, -1 when unknown.
inline long rssKb() {
    long kb = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
        std::fclose(f);
    }
    return kb;
}

// Entries of a /proc directory such as /proc/self/task or /proc/self/fd.
inline size_t entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

}  // namespace procstats
