// korbex serve: options and start.
#include <QCommandLineParser>
#include <cstdio>
#ifdef KORBEX_TOOL_SERVE
#include "tools/korbex/serve/bench.h"
#endif



// The global --eds names the drives' EDS or DCF files here: FILE for every
// drive, NODE=FILE for one, repeatable.
void addServeOptions(QCommandLineParser& parser) {
    parser.addOptions({
        {"port", "TCP port of the page (default 8402; 0 picks a free one).", "N", "8402"},
        {"listen", "Address to listen on (default 127.0.0.1, this machine only). Any other address is reachable from "
                   "the network and needs the token printed at start.", "ADDR", "127.0.0.1"},
    });
}

// Returns 2 for an option value it rejects and 1 when built without the page; otherwise the result
// of runServe.
int runServeCommand(QCommandLineParser& parser, int bitrate, bool verbose) {
#ifdef KORBEX_TOOL_SERVE
    bool ok = false;
    // ok turns false for text that is no integer, so a bad port is told apart from a valid 0.
    const int port = parser.value("port").toInt(&ok);
    if (!ok || port < 0 || port > 65535) {
        std::fprintf(stderr, "korbex serve: --port takes 0 to 65535\n");
        return 2;
    }
    korbex_serve::Options options;
    options.verbose = verbose;
    for (const QString& e : parser.values("eds")) {
        const int eq = e.indexOf('=');
        // Key 0 stands for every drive; it cannot clash with a node, whose id starts at 1.
        int node = 0;
        QString file = e;
        // Only the first '=' splits: 5=a=b.eds gives node 5 and file a=b.eds. With '=' in front,
        // the whole text stays a file name.
        if (eq > 0) {
            node = e.left(eq).toInt(&ok);
            if (!ok || node < 1 || node > 127) {
                std::fprintf(stderr, "korbex serve: --eds NODE=FILE takes a node id 1-127\n");
                return 2;
            }
            file = e.mid(eq + 1);
        }
        // A later --eds for the same node, or a second one without a node, replaces the earlier
        // file.
        options.eds[node] = file;
    }
    return korbex_serve::runServe(parser.value("listen"), quint16(port), bitrate, options);
#else
    (void)parser;
    (void)bitrate;
    (void)verbose;
    std::fprintf(stderr,
                 "korbex serve: this korbex was built without the page (it needs Qt WebSockets, libqt5websockets5-dev, "
                 "and the page's npm packages: bash scripts/install.sh)\n");
    return 1;
#endif
}


