// A motion trace: samples of demanded and actual position, velocity and
// torque over time, written as CSV and drawn as a PNG with gnuplot.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace korbex_tool {

struct TraceSample {
    double t = 0;  // s since the trace started
    int32_t demandPosition = 0;
    int32_t actualPosition = 0;
    int32_t demandVelocity = 0;
    int32_t actualVelocity = 0;
    double torque = 0;
};

// Samples a drive every millisecond on a thread of its own: actual values
// from the master's PDO copies (no bus traffic), demanded ones (0x6062,
// 0x606B) by SDO.
class Tracer {
public:
    Tracer(int node, int timeoutMs) : node_(node), timeoutMs_(timeoutMs) {}
    ~Tracer() { stop(); }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;
    void start();
    // Ends the trace with one more sample, so that it ends where the drive
    // stands when the move is over.
    std::vector<TraceSample> stop();

private:
    TraceSample sample() const;
    void run();
    int node_;
    int timeoutMs_;
    std::chrono::steady_clock::time_point t0_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::vector<TraceSample> samples_;
};

bool writeTraceCsv(const std::string& path, const std::vector<TraceSample>& samples);
// Draws the CSV (as writeTraceCsv writes it) into a PNG: position and
// velocity over time, demanded and actual. False with a message in error
// when gnuplot is missing or fails.
bool plotTrace(const std::string& csvPath, const std::string& pngPath, const std::string& title, std::string& error);

}  // namespace korbex_tool
