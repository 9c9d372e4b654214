// A motion trace: samples of demanded and actual position, velocity and
// torque over time, written as CSV and drawn as a PNG with gnuplot.
#pragma once
#include <cstdint>
#include <string>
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

bool writeTraceCsv(const std::string& path, const std::vector<TraceSample>& samples);
// Draws the CSV (as writeTraceCsv writes it) into a PNG: position and
// velocity over time, demanded and actual. False with a message in error
// when gnuplot is missing or fails.
bool plotTrace(const std::string& csvPath, const std::string& pngPath, const std::string& title, std::string& error);

}  // namespace korbex_tool
