// 64 KiB through the whole library to a simulated drive on the virtual bus:
// block download and upload (korbex_blockDownload / korbex_blockUpload)
// against segmented ones (writeSDO / readSDO) of the same domain object, in
// the same run. Prints the median time of each and the ratio segmented /
// block, and the frames on the bus per transfer.
//
//   bench_sdo_block [transfers per kind, default 20] [drive reply delay ms, default 0]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "korbex.h"
#include "korbex/ext_sdo.h"
#include "bench/report.h"
#include "sim/drive.h"
#include "controlcan/standin.h"

namespace {

constexpr uint8_t kNode = 3;
constexpr uint16_t kDomain = 0x4F00;
constexpr uint32_t kSize = 0x10000;
constexpr int32_t kTimeoutMs = 60000;

// Times each transfer on its own and returns the middle of the sorted times; for 20 runs that is
// index 10, the upper of the two middle values. runs must be at least 1. A failure clears *ok but
// is never undone by a later success, so one flag can serve several calls.
double medianMs(int runs, const std::function<bool()>& transfer, bool* ok) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!transfer()) *ok = false;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // The delay weighs far more on segmented transfers: at 7 bytes a segment, 64 KiB takes 9363 of
    // them, each with its own reply. A delay of 1 ms therefore adds over 9 s to each transfer.
    const int delayMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    setenv("CONTROLCAN_SIM_NODES", "none", 1);
    if (!initDLL(1000)) {
        std::fprintf(stderr, "initDLL failed\n");
        return 1;
    }
    sim::Options options;
    options.domains.push_back({kDomain, 1, kSize});
    options.replyDelayMs = uint32_t(delayMs);
    // Held by pointer so that it can be destroyed before the library is shut down at the end.
    auto drive = std::make_unique<sim::SimDrive>(kNode, options);
    std::atomic<size_t> seen{0};
    // The callback refers to seen, which is declared first and so outlives the participant.
    standin::Participant counter([&seen](const standin::BusFrame&) { seen.fetch_add(1, std::memory_order_relaxed); });

    std::vector<uint8_t> image(kSize), back(kSize);
    // The i >> 8 term shifts the pattern by one every 256 bytes: byte 0 is 0, byte 256 is 1.
    // Without it all 256-byte pieces would be alike, and a misplaced one could pass the
    // comparison.
    for (uint32_t i = 0; i < kSize; ++i) image[i] = uint8_t(i * 7 + (i >> 8));
    bool ok = true;
    // Counts by difference, so nothing else may be transferring while it runs.
    auto frames = [&](const std::function<bool()>& transfer) {
        const size_t before = seen.load();
        if (!transfer()) ok = false;
        return seen.load() - before;
    };
    auto blockDown = [&] {
        return korbex_blockDownload(kNode, kDomain, 1, image.data(), kSize, nullptr, nullptr, kTimeoutMs) == 1;
    };
    auto segDown = [&] { return writeSDO(kNode, kDomain, 1, 0x0F, image.data(), kSize, kTimeoutMs) == 1; };
    // Succeeds only if the full size arrived and the content equals the image, which relies on a
    // download having stored that image in the drive earlier.
    auto blockUp = [&] {
        uint32_t got = 0;
        return korbex_blockUpload(kNode, kDomain, 1, back.data(), kSize, &got, nullptr, nullptr, kTimeoutMs) == 1 &&
               got == kSize && back == image;
    };
    auto segUp = [&] { return readSDO(kNode, kDomain, 1, 0x0F, back.data(), kSize, kTimeoutMs) == 1 && back == image; };

    // The downloads come first because the uploads compare against what they wrote. These four
    // transfers are not part of the timed ones.
    const size_t framesBlockDown = frames(blockDown), framesSegDown = frames(segDown);
    const size_t framesBlockUp = frames(blockUp), framesSegUp = frames(segUp);
    const double bd = medianMs(runs, blockDown, &ok), sd = medianMs(runs, segDown, &ok);
    const double bu = medianMs(runs, blockUp, &ok), su = medianMs(runs, segUp, &ok);

    std::printf("64 KiB on the virtual bus, drive reply delay %d ms, median of %d\n", delayMs, runs);
    std::printf("download  block %8.2f ms (%zu frames)  segmented %8.2f ms (%zu frames)  segmented/block %.2f\n", bd,
                framesBlockDown, sd, framesSegDown, sd / bd);
    std::printf("upload    block %8.2f ms (%zu frames)  segmented %8.2f ms (%zu frames)  segmented/block %.2f\n", bu,
                framesBlockUp, su, framesSegUp, su / bu);
    // Block transfer against the segmented one of the same object.
    bench::report("download.block", bd, "ms");
    bench::report("download.segmented", sd, "ms");
    bench::report("upload.block", bu, "ms");
    bench::report("upload.segmented", su, "ms");
    // Above 1 means that block transfer is faster: 300 ms segmented against 60 ms block gives 5.
    bench::report("segmented_per_block.download", sd / bd, "x");
    bench::report("segmented_per_block.upload", su / bu, "x");
    bench::report("download.block.frames", double(framesBlockDown), "frames");
    bench::report("upload.block.frames", double(framesBlockUp), "frames");
    drive.reset();
    freeDLL();
    // The figures are printed even when a transfer failed; the exit code 1 tells the caller not to
    // rely on them.
    if (!ok) std::printf("some transfers FAILED\n");
    return ok ? 0 : 1;
}
