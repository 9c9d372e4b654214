// Driver for the fuzz targets when built without libFuzzer: feeds every
// file of the seed corpus folders given on the command line, then a
// deterministic pseudo-random stream of inputs.
//
//   <target>_replay [--random N] [--seed S] [--max-len L] <file or folder>...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// Runs corpus files and then generated inputs through the single entry point the linked target
// defines, all in one process, so whatever state a target keeps carries over from one input to the
// next. The arguments are first flattened into a file list; each file runs unmodified, and the
// same files then serve as seeds for mutation. The entry point's return value is ignored: a broken
// invariant aborts the process, so the closing message is reached only when no input did so.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// Sorting covers one folder at a time, so the arguments themselves keep their command line order.
void collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> found;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        found.push_back(path + "/" + e->d_name);
    }
    closedir(dir);
    // Same order on every machine.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
}

// splitmix64: small, fast and the same everywhere.
uint64_t next(uint64_t& s) {
    // Only the fixed step changes the state; the mixing works on a copy, so the sequence depends
    // on the seed alone.
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long randomCount = 0;
    uint64_t seed = 1;
    size_t maxLen = 512;
    std::vector<std::string> files;
    // An option given last, without its value, matches no option branch and is taken as a path.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--random" && i + 1 < argc) {
            randomCount = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--max-len" && i + 1 < argc) {
            maxLen = std::strtoul(argv[++i], nullptr, 10);
        } else {
            collect(a, files);
        }
    }

    std::vector<uint8_t> input;
    for (const std::string& f : files) {
        if (!readFile(f, input)) {
            std::fprintf(stderr, "replay: cannot read %s\n", f.c_str());
            return 2;
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }

    // Random inputs, and the corpus files with random bytes spliced in, so
    // the stream also reaches states only a valid start opens.
    uint64_t s = seed;
    std::vector<std::vector<uint8_t>> seeds;
    for (const std::string& f : files)
        if (readFile(f, input) && !input.empty()) seeds.push_back(input);
    for (unsigned long n = 0; n < randomCount; ++n) {
        const uint64_t r = next(s);
        if (!seeds.empty() && r % 2 == 0) {
            input = seeds[(r >> 8) % seeds.size()];
            const size_t edits = 1 + (r >> 32) % 8;
            for (size_t k = 0; k < edits; ++k) {
                const uint64_t e = next(s);
                // The range includes one past the end: with 10 bytes, at runs from 0 to 10.
                // Position 10 is valid only for the insert, where it appends, hence the bounds
                // checks around the overwrite and the erase.
                const size_t at = input.empty() ? 0 : e % (input.size() + 1);
                switch ((e >> 40) % 3) {
                case 0:
                    if (at < input.size()) input[at] = static_cast<uint8_t>(e >> 48);
                    break;
                case 1: input.insert(input.begin() + at, static_cast<uint8_t>(e >> 48)); break;
                default:
                    if (at < input.size()) input.erase(input.begin() + at);
                    break;
                }
            }
            // Inserts can outgrow the limit, which binds generated inputs only; the corpus pass
            // above runs files at full length.
            if (input.size() > maxLen) input.resize(maxLen);
        } else {
            input.resize(next(s) % (maxLen + 1));
            // One draw fills eight bytes, lowest first by shifting, so the result does not depend
            // on the machine's byte order. A length of 13 takes two draws, the second giving five
            // bytes.
            for (size_t i = 0; i < input.size(); i += 8) {
                const uint64_t v = next(s);
                for (size_t j = 0; j < 8 && i + j < input.size(); ++j) input[i + j] = static_cast<uint8_t>(v >> (8 * j));
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replay: %zu corpus files, %lu random inputs, no failure\n", files.size(), randomCount);
    return 0;
}
