#pragma once
// A detached simulated drive: frames go in through receive(), the frames it
// sends are collected here, and time moves only by advance(). Exchanges are
// written in candump text.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "sim/drive.h"

namespace simtest {

class Detached : public ::testing::Test {
protected:
    static constexpr uint8_t kNode = 5;

    void SetUp() override { make(sim::Options{}); }

    void make(const sim::Options& options, uint8_t node = kNode) {
        drive.reset();
        sent.clear();
        drive.reset(new sim::SimDrive(node, options, [this](const standin::BusFrame& f) { sent.push_back(f); }));
    }

    void send(const std::string& candump) {
        standin::BusFrame f;
        ASSERT_TRUE(sim::fromCandump(candump, f)) << candump;
        drive->receive(f);
    }

    // Candump texts of what the drive sent since the last take().
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (const auto& f : sent) out.push_back(sim::toCandump(f));
        sent.clear();
        return out;
    }

    // Sends one frame and returns the drive's answers.
    std::vector<std::string> exchange(const std::string& request) {
        take();
        send(request);
        return take();
    }

    std::string one(const std::string& request) {
        auto out = exchange(request);
        return out.size() == 1 ? out[0] : "<" + std::to_string(out.size()) + " frames>";
    }

    // Expedited SDO write; returns 0 or the abort code.
    uint32_t write(uint16_t index, uint8_t sub, uint32_t value, unsigned size) {
        standin::BusFrame f;
        f.id = 0x600u + drive->nodeId();
        f.len = 8;
        f.data[0] = static_cast<uint8_t>(0x23 | (4 - size) << 2);
        f.data[1] = static_cast<uint8_t>(index);
        f.data[2] = static_cast<uint8_t>(index >> 8);
        f.data[3] = sub;
        for (unsigned i = 0; i < size; ++i) f.data[4 + i] = static_cast<uint8_t>(value >> (8 * i));
        take();
        drive->receive(f);
        return answerCode(takeSdo(), 0x60);
    }

    // The SDO answers among the frames sent; the others stay for take().
    std::vector<std::string> takeSdo() {
        std::vector<std::string> out;
        std::vector<standin::BusFrame> rest;
        for (const auto& f : sent) {
            if (f.id == 0x580u + drive->nodeId()) out.push_back(sim::toCandump(f));
            else rest.push_back(f);
        }
        sent = rest;
        return out;
    }

    // Expedited SDO read of up to 4 bytes; *code gets 0 or the abort code.
    uint32_t read(uint16_t index, uint8_t sub, uint32_t* code = nullptr) {
        standin::BusFrame f;
        f.id = 0x600u + drive->nodeId();
        f.len = 8;
        f.data[0] = 0x40;
        f.data[1] = static_cast<uint8_t>(index);
        f.data[2] = static_cast<uint8_t>(index >> 8);
        f.data[3] = sub;
        take();
        drive->receive(f);
        const auto frames = takeSdo();
        uint32_t result = 0xFFFFFFFF, value = 0;
        standin::BusFrame answer;
        if (frames.size() == 1 && sim::fromCandump(frames[0], answer)) {
            const auto& d = answer.data;
            if (d[0] == 0x80) result = le32(d + 4);
            else if ((d[0] & 0xE3) == 0x43) {
                result = 0;
                const unsigned n = 4 - ((d[0] >> 2) & 3);
                for (unsigned i = 0; i < n; ++i) value |= uint32_t{d[4 + i]} << (8 * i);
            }
        }
        if (code) *code = result;
        else EXPECT_EQ(result, 0u) << "read " << std::hex << index << "." << int(sub);
        return value;
    }

    void nmt(uint8_t command) {
        standin::BusFrame f;
        f.id = 0;
        f.len = 2;
        f.data[0] = command;
        f.data[1] = drive->nodeId();
        drive->receive(f);
    }

    void sync() {
        standin::BusFrame f;
        f.id = 0x80;
        drive->receive(f);
    }

    void controlword(uint16_t cw) { ASSERT_EQ(write(0x6040, 0, cw, 2), 0u) << "controlword " << cw; }

    // Mode of operation 0x6060.
    void mode(int8_t m) { ASSERT_EQ(write(0x6060, 0, static_cast<uint8_t>(m), 1), 0u); }

    // Steps the model until cond holds; false after limitMs.
    template <typename F>
    bool runUntil(F cond, unsigned limitMs) {
        for (unsigned i = 0; i < limitMs; ++i) {
            if (cond()) return true;
            drive->advance(1);
        }
        return cond();
    }

    // Switch on disabled -> Operation enabled.
    void enable() {
        controlword(0x06);
        controlword(0x07);
        controlword(0x0F);
        ASSERT_EQ(drive->powerState(), sim::PowerState::OperationEnabled);
    }

    static uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

    // 0 for a plain confirmation with the given command byte, the abort
    // code for an abort, 0xFFFFFFFF for anything else.
    uint32_t answerCode(const std::vector<std::string>& frames, uint8_t ok) {
        if (frames.size() != 1) return 0xFFFFFFFF;
        standin::BusFrame f;
        if (!sim::fromCandump(frames[0], f) || f.id != 0x580u + drive->nodeId() || f.len != 8) return 0xFFFFFFFF;
        if (f.data[0] == 0x80) return le32(f.data + 4);
        return f.data[0] == ok ? 0 : 0xFFFFFFFF;
    }

    std::unique_ptr<sim::SimDrive> drive;
    std::vector<standin::BusFrame> sent;
};

}  // namespace simtest
