// The commands of the korbex tool: what each one is handed when it runs,
// the helpers they share, and the commands themselves by family (objects
// by SDO, the bus, a node's state and its drive). main.cpp parses the
// global options and dispatches to them through its table.
#pragma once
#include <QCommandLineParser>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <atomic>
#include <cstdint>

#include "tools/korbex/session.h"

// Set by SIGINT and SIGTERM: a running command ends as soon as it can.
extern std::atomic<bool> korbexInterrupted;

namespace korbex_tool {

// Bad usage of a command: the message on standard error, exit code 2.
struct Usage {
    QString message;
};

// What a command is handed when it runs.
struct Context {
    QCommandLineParser& parser;
    QStringList args;  // positional arguments after the command
    Session& session;
    int timeoutMs;
    bool json;
    int bitrate;
    FrameTap* tap;  // in place before the bus opened (scan, watch, dump); else nullptr
    QTextStream out;
};

// Parses a node id 1..127 (or 0/all where allowed).
int parseNode(const QString& text, bool allowAll);
// Throws Usage unless the command has exactly n positional arguments.
void needArgs(const Context& c, int n, const char* usage);

// The result as JSON (with --json) or as text on standard output.
void print(Context& c, const QJsonValue& json, const QString& text);
int fail(bool json, const QString& doing, const QString& message, QJsonObject detail = {});
// The last SDO transfer failed while doing `what` with node.
int failSdo(bool json, const QString& what, int node);

// A visible string object (sub-index 0) of node; "" when it cannot be read.
QString readText(int node, uint16_t index, int timeoutMs, bool* ok = nullptr);

// A progress bar on standard error, shown only when it is a terminal.
class Progress {
public:
    explicit Progress(const char* label);
    ~Progress() { finish(); }
    // Ends the bar's line; call it before printing anything else.
    void finish();
    void show(uint64_t done, uint64_t total);

private:
    const char* label_;
    bool tty_;
    bool shown_ = false;
};
// The block transfers' progress callback for a Progress.
void progressThunk(uint32_t done, uint32_t total, void* user);

// ---- objects (commands_sdo.cpp) ------------------------------------------------
void addObjectTypeOption(QCommandLineParser& parser);
void addUploadOptions(QCommandLineParser& parser);
int cmdRead(Context& c);
int cmdWrite(Context& c);
int cmdDownload(Context& c);
int cmdUpload(Context& c);
int cmdEds(Context& c);

// ---- the bus (commands_bus.cpp) ----------------------------------------------------
void addScanOptions(QCommandLineParser& parser);
void addWatchOptions(QCommandLineParser& parser);
void addReplayOptions(QCommandLineParser& parser);
int cmdScan(Context& c);
int cmdWatch(Context& c);
int cmdDump(Context& c);
int cmdReplay(Context& c);

// ---- a node and its drive (commands_node.cpp) --------------------------------------
// Counts the boot-ups the master hears from here on (nmt confirms a reset by
// them); before the bus opens.
void countBootUps();
void addNmtOptions(QCommandLineParser& parser);
void addHomeOptions(QCommandLineParser& parser);
int cmdInfo(Context& c);
int cmdNmt(Context& c);
int cmdHeartbeat(Context& c);
int cmdFaultReset(Context& c);
int cmdHome(Context& c);

}  // namespace korbex_tool

// move (move.cpp) and serve (serve/serve_command.cpp).
void addMoveOptions(QCommandLineParser& parser);
const char* moveHelp();
int runMove(QCommandLineParser& parser, const QStringList& args, korbex_tool::Session& session, int timeoutMs, bool json);
void addServeOptions(QCommandLineParser& parser);
int runServeCommand(QCommandLineParser& parser, int bitrate, bool verbose);
