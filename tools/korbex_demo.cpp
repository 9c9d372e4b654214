// Starts Korbex on the adapter stand-in, sends a few raw frames and prints
// every frame the library sends and receives in candump form.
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

    // A second participant on the stand-in's bus that answers every frame of
    // ours with the same data on COB-ID + 0x80, so there is traffic both ways.
    standin::Participant echo([&](const standin::BusFrame& f) {
        if (f.id >= 0x181 && f.id <= 0x1FF) return;
        if (f.id < 0x100 || f.id > 0x17F) return;
        standin::BusFrame reply = f;
        reply.id = f.id + 0x80;
        echo.send(reply);
    });

    std::printf("initDLL(%d) on the %s bus\n", rate, standin::backendName().c_str());
    if (!initDLL(rate)) {
        std::printf("initDLL failed, last error %d\n", getLastError());
        return 1;
    }
    for (uint8_t i = 0; i < 4; ++i) {
        uint8_t data[8] = {i, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        if (!sendCanData(static_cast<uint16_t>(0x101 + i), data, 1 + 2 * i)) std::printf("sendCanData failed\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    freeDLL();
    std::printf("freeDLL, last error %d\n", getLastError());
    setSendDataCallBack(nullptr);
    setReceiveDataCallBack(nullptr);
    return 0;
}
