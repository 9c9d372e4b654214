#include "sim/embedded.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include "controlcan/standin.h"
#include "sim/drive.h"

namespace sim {

namespace {

struct Embedded {
    std::mutex mutex;
    std::unique_ptr<SimDrive> drives[128];
};

Embedded& embedded() {
    // Created when the stand-in first starts its drives, after its bus, so
    // the drives leave before anything they use does.
    static Embedded e;
    return e;
}

bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace

// Settings: CONTROLCAN_SIM_NODES ("1" by default, "none", or ids separated
// by commas or spaces), CONTROLCAN_SIM_HEARTBEAT_MS (initial 0x1017),
// CONTROLCAN_SIM_STRICT_RESET (1: CiA 301 resets restore power-on values),
// CONTROLCAN_SIM_PERSONALITY ("default" or "strict", the base of the others),
// CONTROLCAN_SIM_DELAY_MS (SDO answers that late).
void startEmbeddedDrives() {
    Embedded& e = embedded();
    std::lock_guard<std::mutex> lk(e.mutex);
    const char* env = std::getenv("CONTROLCAN_SIM_NODES");
    std::string list = env ? env : "1";
    if (list == "none" || list == "NONE") return;
    Options options;
    if (const char* name = std::getenv("CONTROLCAN_SIM_PERSONALITY")) {
        try {
            if (*name) options = personality(name);
        } catch (const std::invalid_argument&) {
            std::fprintf(stderr, "ControlCAN: CONTROLCAN_SIM_PERSONALITY: unknown \"%s\", using default\n", name);
        }
    }
    if (envFlag("CONTROLCAN_SIM_STRICT_RESET")) options.strictReset = true;
    if (const char* delay = std::getenv("CONTROLCAN_SIM_DELAY_MS")) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(delay, &end, 10);
        if (end && end != delay && *end == '\0' && v <= 60000) options.replyDelayMs = static_cast<uint32_t>(v);
    }
    if (const char* hb = std::getenv("CONTROLCAN_SIM_HEARTBEAT_MS")) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(hb, &end, 10);
        if (end && *end == '\0' && v <= 65535) options.heartbeatMs = static_cast<uint16_t>(v);
    }
    for (char& c : list)
        if (c == ',' || c == ';') c = ' ';
    size_t pos = 0;
    while (pos < list.size()) {
        while (pos < list.size() && list[pos] == ' ') ++pos;
        size_t end = list.find(' ', pos);
        if (end == std::string::npos) end = list.size();
        const std::string token = list.substr(pos, end - pos);
        pos = end;
        if (token.empty()) continue;
        char* stop = nullptr;
        const long id = std::strtol(token.c_str(), &stop, 0);
        if (!stop || *stop != '\0' || id < 1 || id > 127) {
            std::fprintf(stderr, "ControlCAN: CONTROLCAN_SIM_NODES: ignoring \"%s\" (node ids are 1 to 127)\n", token.c_str());
            continue;
        }
        if (!e.drives[id]) e.drives[id].reset(new SimDrive(static_cast<uint8_t>(id), options));
    }
}

namespace {

// The stand-in creates the drives when its bus first comes up. This library
// is linked whole into the stand-in, so the registration is made in every
// program that loads it, before the program can open the adapter.
struct Registration {
    Registration() { standin::addEmbeddedStart(startEmbeddedDrives); }
} registration;

}  // namespace

SimDrive* embeddedDrive(uint8_t nodeId) {
    if (nodeId < 1 || nodeId > 127) return nullptr;
    Embedded& e = embedded();
    std::lock_guard<std::mutex> lk(e.mutex);
    return e.drives[nodeId].get();
}

}  // namespace sim
