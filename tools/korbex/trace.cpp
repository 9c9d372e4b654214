/*
 * Samples a drive's position, velocity and torque on a background thread, then writes the samples
 * as CSV and has gnuplot draw them. Between start and the join in stop, samples_ belongs to the
 * thread; stop returns a copy once the thread has ended. plotTrace picks columns by number, so it
 * depends on the column order writeTraceCsv uses.
 */
#include "tools/korbex/trace.h"
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdio>
#include "korbex.h"
#include "korbex/ext.h"

namespace korbex_tool {

void Tracer::start() {
    running_ = true;
    // The time origin is set before the thread exists, because run and sample both read it.
    t0_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { run(); });
}

std::vector<TraceSample> Tracer::stop() {
    // Without a running thread, as on a second stop, the samples gathered so far come back
    // unchanged.
    if (!thread_.joinable()) return samples_;
    running_ = false;
    thread_.join();
    // One last sample records the state at the stop; after the join nothing else appends to
    // samples_.
    if (!samples_.empty()) samples_.push_back(sample());
    return samples_;
}

TraceSample Tracer::sample() const {
    TraceSample s;
    s.t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    s.actualPosition = tav_getPosition(node_);
    s.actualVelocity = tav_getVelocity(node_);
    s.torque = tav_getCurrent(node_);
    const auto node = static_cast<uint8_t>(node_);
    uint32_t n = 0;
    int32_t v = 0;
    // If the drive does not answer for the demand value, the actual one takes its place, so both
    // curves coincide there. Each read may wait up to timeoutMs_, which stretches the sample
    // spacing.
    s.demandPosition = korbex_readSDO(node, 0x6062, 0, &v, 4, &n, timeoutMs_) == 1 ? v : s.actualPosition;
    v = 0;
    s.demandVelocity = korbex_readSDO(node, 0x606B, 0, &v, 4, &n, timeoutMs_) == 1 ? v : s.actualVelocity;
    return s;
}

void Tracer::run() {
    auto next = t0_;
    while (running_) {
        samples_.push_back(sample());
        // Counted from the previous due time, so reading does not lengthen the period: a 0.4 ms
        // sample leaves 0.6 ms of sleep.
        next += std::chrono::milliseconds(1);
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // a late sample is not made up for
        std::this_thread::sleep_until(next);
    }
}

bool writeTraceCsv(const std::string& path, const std::vector<TraceSample>& samples) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "time_s,demand_position_inc,actual_position_inc,demand_velocity_inc_s,actual_velocity_inc_s,torque\n");
    for (const TraceSample& s : samples)
        std::fprintf(f, "%.6f,%d,%d,%d,%d,%.3f\n", s.t, s.demandPosition, s.actualPosition, s.demandVelocity, s.actualVelocity, s.torque);
    // Closing writes out the buffered rest, so an error at that point still counts as failure.
    return std::fclose(f) == 0;
}

bool plotTrace(const std::string& csvPath, const std::string& pngPath, const std::string& title, std::string& error) {
    auto quoted = [](const std::string& s) {
        std::string q = "'";
        // Inside single quotes gnuplot reads a doubled quote as one: it's becomes 'it''s'.
        for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
        return q + "'";
    };
    const std::string script =
        "set terminal pngcairo noenhanced size 1100,800 font 'sans,10'\n"
        "set output " + quoted(pngPath) + "\n"
        "set datafile separator ','\n"
        "set key top left\n"
        "set grid\n"
        "set multiplot layout 2,1 title " + quoted(title) + "\n"
        "set ylabel 'position (increments)'\n"
        "plot " + quoted(csvPath) + " using 1:2 skip 1 with lines lw 2 title 'demanded', '' using 1:3 skip 1 with lines lw 1 title 'actual'\n"
        "set xlabel 'time (s)'\n"
        "set ylabel 'velocity (increments/s)'\n"
        "plot " + quoted(csvPath) + " using 1:4 skip 1 with lines lw 2 title 'demanded', '' using 1:5 skip 1 with lines lw 1 title 'actual'\n"
        "unset multiplot\n";
    QProcess gp;
    gp.start("gnuplot", QStringList{});
    if (!gp.waitForStarted(5000)) {
        error = "gnuplot not found: install gnuplot-nox (scripts/install.sh does)";
        return false;
    }
    gp.write(script.c_str());
    // End of input makes gnuplot finish; with the channel open it would wait for more commands
    // until the timeout below.
    gp.closeWriteChannel();
    if (!gp.waitForFinished(30000) || gp.exitStatus() != QProcess::NormalExit || gp.exitCode() != 0) {
        error = "gnuplot failed: " + QString::fromLocal8Bit(gp.readAllStandardError()).trimmed().toStdString();
        return false;
    }
    return true;
}

}  // namespace korbex_tool
