#include "tools/korbex/trace.h"
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdio>

namespace korbex_tool {

bool writeTraceCsv(const std::string& path, const std::vector<TraceSample>& samples) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "time_s,demand_position_inc,actual_position_inc,demand_velocity_inc_s,actual_velocity_inc_s,torque\n");
    for (const TraceSample& s : samples)
        std::fprintf(f, "%.6f,%d,%d,%d,%d,%.3f\n", s.t, s.demandPosition, s.actualPosition, s.demandVelocity, s.actualVelocity, s.torque);
    return std::fclose(f) == 0;
}

bool plotTrace(const std::string& csvPath, const std::string& pngPath, const std::string& title, std::string& error) {
    auto quoted = [](const std::string& s) {
        std::string q = "'";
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
    gp.closeWriteChannel();
    if (!gp.waitForFinished(30000) || gp.exitStatus() != QProcess::NormalExit || gp.exitCode() != 0) {
        error = "gnuplot failed: " + QString::fromLocal8Bit(gp.readAllStandardError()).trimmed().toStdString();
        return false;
    }
    return true;
}

}  // namespace korbex_tool
