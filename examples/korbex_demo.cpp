// Starts Korbex on the adapter stand-in, sends a few raw frames to the
// simulated drive and prints every frame the library sends and receives in
// candump form.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include "controlcan/standin.h"
#include "korbex.h"

namespace {

std::mutex printMutex;

void print(const char* direction, const CanFrame* f) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%03X#", f->cobId);
    if (f->rtr) {
        std::snprintf(text + n, sizeof text - n, "R");
    } else {
        for (int i = 0; i < f->len && i < 8; ++i) n += std::snprintf(text + n, sizeof text - n, "%02X", f->data[i]);
    }
    std::lock_guard<std::mutex> lk(printMutex);
    std::printf("%s %s\n", direction, text);
    std::fflush(stdout);
}

void onSent(const CanFrame* f) { print("TX", f); }
void onReceived(const CanFrame* f) { print("RX", f); }

}  // namespace

int main(int argc, char** argv) {
    int rate = argc > 1 ? std::atoi(argv[1]) : 500;
    setSendDataCallBack(onSent);
    setReceiveDataCallBack(onReceived);

    std::printf("initDLL(%d) on the %s bus\n", rate, standin::backendName().c_str());
    std::fflush(stdout);
    if (!initDLL(rate)) {
        std::printf("initDLL failed, last error %d\n", getLastError());
        return 1;
    }
    // Raw frames to the simulated drive at node 1: NMT start, then SDO
    // uploads of its device type (0x1000) and statusword (0x6041).
    struct Raw {
        uint16_t cobId;
        uint8_t len;
        uint8_t data[8];
    } frames[] = {
        {0x000, 2, {0x01, 0x01}},
        {0x601, 8, {0x40, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0x601, 8, {0x40, 0x41, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Raw& f : frames) {
        if (!sendCanData(f.cobId, f.data, f.len)) std::printf("sendCanData failed\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    setSendDataCallBack(nullptr);
    setReceiveDataCallBack(nullptr);
    freeDLL();
    std::printf("freeDLL, last error %d\n", getLastError());
    return 0;
}
