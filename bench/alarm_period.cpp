// Period accuracy of a 1 ms periodic alarm on the real port layer (alarm
// thread, one-shot timer), timestamped inside the alarm function.
//
//   bench_alarm_period [seconds, default 10] [period ms, default 1]
//
// Prints the number of firings, the mean period and its error, the
// deviation of single periods from nominal (median, p99, max), and how each
// firing sits on the ideal grid first + k * period: the periods skipped by
// wake-ups later than a period (the scheduler does not make them up) and the
// lateness of each firing behind its grid point. A lateness that does not
// grow over the run means that no wake-up's delay is carried into the next.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/report.h"
#include "canopen/alarm.h"
#include "frame/port.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Clock::time_point> stamps;
std::atomic<size_t> fired{0};

void tick(MasterNode*, uint32_t) {
    const size_t n = fired.load(std::memory_order_relaxed);
    if (n < stamps.size()) stamps[n] = Clock::now();
    fired.store(n + 1, std::memory_order_release);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const uint32_t periodMs = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1;
    if (seconds <= 0 || periodMs == 0) {
        std::fprintf(stderr, "usage: %s [seconds > 0] [period ms > 0]\n", argv[0]);
        return 2;
    }
    stamps.resize(static_cast<size_t>(seconds * 1000.0 / periodMs) + 1000);

    initPortLayer();
    startAlarmThread(runDueAlarms);
    AlarmHandle handle;
    {
        StackLock lock;
        handle = armAlarm(nullptr, 0, tick, periodMs, periodMs);
    }
    if (handle == NO_ALARM) {
        std::fprintf(stderr, "could not arm the alarm\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    {
        StackLock lock;
        disarmAlarm(handle);
    }
    const size_t n = std::min(fired.load(std::memory_order_acquire), stamps.size());
    stopAlarmThread(nullptr);
    if (n < 3) {
        std::printf("only %zu firings in %.1f s\n", n, seconds);
        return 1;
    }

    const double nominal = periodMs * 1000.0;  // µs
    auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    std::vector<double> deviation, lateness;
    deviation.reserve(n);
    lateness.reserve(n);
    for (size_t k = 1; k < n; ++k) deviation.push_back(std::fabs(us(stamps[k] - stamps[k - 1]) - nominal));
    // The port wakes for the scheduled expiry, never before it, so a firing
    // sits at its grid point plus some lateness. The grid is taken through
    // the first firing; lateness is folded into [-period/4, 3 period/4) so
    // the first firing's own lateness shows as a small negative offset.
    int64_t lastSlot = 0;
    for (size_t k = 0; k < n; ++k) {
        const double t = us(stamps[k] - stamps[0]);
        double late = std::fmod(t, nominal);
        if (late >= 0.75 * nominal) late -= nominal;
        lastSlot = std::llround((t - late) / nominal);
        lateness.push_back(late);
    }
    const size_t skipped = lastSlot > static_cast<int64_t>(n - 1) ? static_cast<size_t>(lastSlot - (n - 1)) : 0;

    const double mean = us(stamps[n - 1] - stamps[0]) / static_cast<double>(n - 1);
    const double gridMean = us(stamps[n - 1] - stamps[0]) / static_cast<double>(lastSlot);
    const double expected = seconds * 1000.0 / periodMs;
    const size_t half = lateness.size() / 2;
    const double firstHalf = percentile(std::vector<double>(lateness.begin(), lateness.begin() + half), 0.5);
    const double secondHalf = percentile(std::vector<double>(lateness.begin() + half, lateness.end()), 0.5);

    bench::report("mean_period", mean, "us");
    bench::report("dev.p50", percentile(deviation, 0.5), "us");
    bench::report("dev.p99", percentile(deviation, 0.99), "us");
    bench::report("dev.max", percentile(deviation, 1.0), "us");
    bench::report("skipped", double(skipped), "periods");
    std::printf("periodic alarm, %u ms, %.1f s on the real port\n", static_cast<unsigned>(periodMs), seconds);
    std::printf("  firings            %zu (expected about %.0f)\n", n, expected);
    std::printf("  mean period        %.3f us  (error %+.4f %%)\n", mean, (mean - nominal) / nominal * 100.0);
    std::printf("  period deviation   median %.1f us  p99 %.1f us  max %.1f us\n", percentile(deviation, 0.5),
                percentile(deviation, 0.99), *std::max_element(deviation.begin(), deviation.end()));
    std::printf("  grid               %lld periods, %zu skipped by late wake-ups, mean per grid period %.3f us "
                "(error %+.4f %%)\n",
                static_cast<long long>(lastSlot), skipped, gridMean, (gridMean - nominal) / nominal * 100.0);
    std::printf("  lateness vs grid   median %.1f us  p99 %.1f us  max %.1f us  (median 1st half %.1f, 2nd half %.1f)\n",
                percentile(lateness, 0.5), percentile(lateness, 0.99),
                *std::max_element(lateness.begin(), lateness.end()), firstHalf, secondHalf);
    return 0;
}
