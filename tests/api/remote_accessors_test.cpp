// The named drive accessors against a scripted SDO server for node 5 on the
// virtual bus: the object each one addresses, the bytes it sends, how it
// widens what comes back, and what it reports when the drive refuses or is
// silent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korbex.h"
#include "api/accessor_rows.h"
#include "support/bus_recorder.h"

namespace {

using acc::hex;

// The row macros build lambdas without captures. They can still name kNode, kTimeout, kN and kS
// because these are namespace-scope constants.
constexpr uint8_t kNode = 5;
constexpr int32_t kTimeout = 2000;
// The numbered bases in the table sit one below the first object of their range, so number 1 gives
// the first one. With 3 the row for RPDOCobId expects 0x13FF + 3 = 0x1402.
constexpr uint16_t kN = 3;  // parameter set / PDO number used by the table
// Differs from the sub-indices 0, 1, 2, 3 and 5 that many rows fix, and from kN, so an accessor
// that mixes up its number and sub-index arguments asks for the wrong object.
constexpr uint8_t kS = 6;   // sub-index argument used by the table
// Travels low byte first in bytes 4 to 7 of the abort frame, as 00 00 02 06.
constexpr uint32_t kAbortNoObject = 0x06020000;

// One request the drive received: an upload (read) or a completed download (write).
struct SdoRequest {
    // Tests compare this with the order of requests: a read-modify-write shows up as true followed
    // by false.
    bool upload;
    uint16_t index;
    uint8_t sub;
    // In transfer order, low byte first for numbers. Stays empty for uploads and for downloads the
    // drive refused.
    std::vector<uint8_t> data;  // bytes written
};

// An SDO server answering expedited and segmented uploads, expedited and
// segmented downloads, from a map of object values.
class ScriptedDrive {
public:
    // The responder captures this, so the object must stay where it is. bus_ is the last member,
    // so every other field is already constructed when the first frame can reach onFrame.
    explicit ScriptedDrive(uint8_t node) : node_(node) {
        bus_.setResponder([this](const standin::BusFrame& f) { onFrame(f); });
    }
    // Detaches the callback before any member is destroyed, since onFrame uses the mutex, the map
    // and the request list.
    ~ScriptedDrive() { bus_.setResponder(nullptr); }

    // Replaces any earlier value. One to four bytes are later served in a single expedited reply,
    // any other length by segments. The length stored here is the length the accessor gets to see,
    // which the reply size tests rely on.
    void setObject(uint16_t index, uint8_t sub, std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lk(mutex_);
        objects_[key(index, sub)] = std::move(bytes);
    }
    // Affects the start of uploads and downloads. The stored objects stay, so a test can tell a
    // refused object from an absent one.
    void refuseEverything(bool refuse) {
        std::lock_guard<std::mutex> lk(mutex_);
        refuse_ = refuse;
    }
    // Returns a copy taken under the lock, so a test can index it while onFrame may still be
    // appending.
    std::vector<SdoRequest> requests() {
        std::lock_guard<std::mutex> lk(mutex_);
        return requests_;
    }
    // Called right before the accessor under test, so that request counts cover that one call and
    // not the set-up before it.
    void clearRequests() {
        std::lock_guard<std::mutex> lk(mutex_);
        requests_.clear();
    }
    testbus::BusRecorder& bus() { return bus_; }

private:
    // Packs index and sub-index into one map key: 0x607D sub 2 becomes 0x607D02. The sub-index
    // fills the low eight bits, so two different objects cannot share a key.
    static uint32_t key(uint16_t index, uint8_t sub) { return uint32_t(index) << 8 | sub; }

    // The array reference makes the compiler insist on at most eight bytes and zero-fill a shorter
    // list. Runs with mutex_ held by onFrame, so it must not lock again.
    void reply(const uint8_t (&d)[8]) {
        standin::BusFrame f;
        // Server-to-client identifier, 0x585 for node 5. onFrame listens on 0x605, so a reply
        // would be dropped there before the lock is taken.
        f.id = 0x580u + node_;
        f.len = 8;
        std::memcpy(f.data, d, 8);
        bus_.send(f);
    }
    // Sends command 0x80 with the object address and the code, both low byte first. Index 0x6064
    // goes out as 64 60.
    void abort(uint16_t index, uint8_t sub, uint32_t code) {
        reply({0x80, uint8_t(index), uint8_t(index >> 8), sub, uint8_t(code), uint8_t(code >> 8),
               uint8_t(code >> 16), uint8_t(code >> 24)});
    }

    void onFrame(const standin::BusFrame& f) {
        // Everything but non-empty data frames to this node's request identifier is ignored. That
        // is why a request to node 9, on 0x609, gets no answer. The test stands before the lock,
        // so foreign frames do not contend for it.
        if (f.id != 0x600u + node_ || f.rtr || f.len < 1) return;
        std::lock_guard<std::mutex> lk(mutex_);
        const uint8_t cmd = f.data[0];
        // The index arrives low byte first: bytes 64 60 give 0x6064. In segment frames these bytes
        // are payload, so index and sub have no meaning in cases 3 and 0.
        const uint16_t index = uint16_t(f.data[1] | f.data[2] << 8);
        const uint8_t sub = f.data[3];
        // The command specifier is the top three bits: 0x40 gives 2, 0x60 gives 3, 0x2B gives 1
        // and 0x00 gives 0.
        switch (cmd >> 5) {
        case 2: {  // initiate upload
            // Recorded before the refusal check, so a refused read still counts.
            // FlagSetterWhoseReadFailsWritesNothing depends on seeing exactly that one request.
            requests_.push_back({true, index, sub, {}});
            auto it = objects_.find(key(index, sub));
            if (refuse_ || it == objects_.end()) return abort(index, sub, kAbortNoObject);
            const auto& v = it->second;
            // An empty value must not take this branch, because the two size bits can only express
            // zero to three unused bytes.
            if (v.size() <= 4 && !v.empty()) {
                // 0x43 marks an expedited reply with its size given, and bits 2 and 3 hold the
                // number of unused bytes. One byte gives 0x4F, two give 0x4B, four give 0x43.
                uint8_t d[8] = {uint8_t(0x43 | (4 - v.size()) << 2), f.data[1], f.data[2], sub};
                std::memcpy(d + 4, v.data(), v.size());
                return reply(d);
            }
            // Segments are served from a copy, so a setObject call during the transfer cannot
            // change its length or content halfway. There is one such copy per drive: a second
            // initiate would restart the position for whoever is still reading.
            upload_ = v;
            uploadPos_ = 0;
            const uint32_t n = uint32_t(v.size());
            // 0x41 announces a segmented transfer with the total size in bytes 4 to 7, so the
            // client knows the length before the first segment.
            return reply({0x41, f.data[1], f.data[2], sub, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
        }
        case 3: {  // upload segment
            // Each segment carries up to seven bytes. A 20-byte text leaves as 7, 7 and 6.
            const size_t n = std::min<size_t>(7, upload_.size() - uploadPos_);
            const bool last = uploadPos_ + n >= upload_.size();
            // Echoes the client's toggle bit, puts the unused byte count in bits 1 to 3 and the
            // end mark in bit 0. For the final 3 bytes of a 10-byte text with the toggle set this
            // is 0x10 | 4 << 1 | 1 = 0x19. The remaining bytes start as zero.
            uint8_t d[8] = {uint8_t((cmd & 0x10) | (7 - n) << 1 | (last ? 1 : 0))};
            std::memcpy(d + 1, upload_.data() + uploadPos_, n);
            uploadPos_ += n;
            return reply(d);
        }
        case 1: {  // initiate download
            // Writes are not looked up in objects_, so a setter works on an object no test has
            // defined. Only this switch makes a download fail, and the attempt is recorded without
            // its data.
            if (refuse_) {
                requests_.push_back({false, index, sub, {}});
                return abort(index, sub, kAbortNoObject);
            }
            // Bit 1 marks an expedited write, whose data is already in this frame, so the request
            // is complete at once. The value is recorded but not stored in objects_: a later read
            // still returns what setObject put there.
            if (cmd & 0x02) {
                // With the size bit set, bits 2 and 3 count the unused bytes: 0x2B gives 4 - 2 = 2
                // bytes. Without it all four bytes are taken.
                const size_t n = (cmd & 0x01) ? 4 - ((cmd >> 2) & 3) : 4;
                requests_.push_back({false, index, sub, std::vector<uint8_t>(f.data + 4, f.data + 4 + n)});
            } else {
                // A segmented write is only begun here. Replacing the whole struct drops data left
                // over from an earlier unfinished transfer.
                download_ = {false, index, sub, {}};
            }
            return reply({0x60, f.data[1], f.data[2], sub, 0, 0, 0, 0});
        }
        case 0: {  // download segment
            // Bits 1 to 3 count the unused bytes, so command 0x03 carries 7 - 1 = 6 bytes and is
            // also the last segment.
            const size_t n = 7 - ((cmd >> 1) & 7);
            download_.data.insert(download_.data.end(), f.data + 1, f.data + 1 + n);
            // The request enters the list only with the final segment, so tests see one entry per
            // write, however many frames it took.
            if (cmd & 0x01) requests_.push_back(download_);
            // The acknowledgement repeats the toggle bit of the segment: 0x00 is answered with
            // 0x20 and 0x10 with 0x30.
            return reply({uint8_t(0x20 | (cmd & 0x10)), 0, 0, 0, 0, 0, 0, 0});
        }
        // Reached for example by a client's abort, 0x80, which shifts down to 4. Nothing is sent
        // back for it.
        default:
            return;
        }
    }

    const uint8_t node_;
    // Guards the fields from objects_ to refuse_, which the test thread and the bus callback both
    // touch.
    std::mutex mutex_;
    std::map<uint32_t, std::vector<uint8_t>> objects_;
    std::vector<SdoRequest> requests_;
    std::vector<uint8_t> upload_;
    // Offset of the next byte of upload_ to send. Reset by each segmented initiate.
    size_t uploadPos_ = 0;
    // Collects the segments of the write in progress until its last one moves it into requests_.
    SdoRequest download_{};
    bool refuse_ = false;
    testbus::BusRecorder bus_;  // last: stops the responder before the rest goes
};

class RemoteAccessors : public ::testing::Test {
protected:
    // Runs once before the first SetUp, so the variable is in place before any initDLL call.
    static void SetUpTestSuite() { setenv("CONTROLCAN_SIM_NODES", "none", 1); }
    void SetUp() override {
        // The drive is a fixture member and therefore already answering when the master starts.
        ASSERT_TRUE(initDLL(500));
        drive.bus().waitForId(0x700);  // the master's boot-up ends start-up
    }
    // Runs before the fixture's members are destroyed, so the master is shut down while the
    // drive's responder still exists.
    void TearDown() override { freeDLL(); }

    // The only request since the last clear.
    SdoRequest onlyRequest() {
        // A wrong count is reported without ending the test. An empty list then yields a default
        // request, because back() on an empty vector is undefined.
        auto r = drive.requests();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? SdoRequest{} : r.back();
    }

    // GoogleTest builds a new fixture for each test, so every test starts with no objects, no
    // requests and refusal switched off.
    ScriptedDrive drive{kNode};
};

// ---- the rows: one per named stem with a plain value --------------------

using namespace acc;

// Ties one accessor pair to the object it must address, so that the same loops can check reading,
// writing and refusal for the whole table.
struct Row {
    const char* name;
    uint16_t index;
    uint8_t sub;
    // Determines how many bytes are transferred and whether the value read is taken as signed.
    Kind kind;
    // 64 bits hold both 32-bit unsigned and negative 32-bit results unchanged, so one comparison
    // serves each type.
    std::function<int64_t()> get;
    std::function<int32_t(uint32_t)> set;  // empty: no setter
};

// Pastes the stem into the get and set names and T into the Kind and the V_ value type. The cast
// cuts the 32-bit test pattern down to the setter's parameter type before the call.
#define READ_WRITE(stem, idx, sb, T)                                                              \
    Row{#stem, idx, sb, Kind::T, [] { return int64_t(get##stem(kNode, kTimeout)); },              \
        [](uint32_t v) { return int32_t(set##stem(kNode, static_cast<V_##T>(v), kTimeout)); }}
// The nullptr becomes an empty std::function, which tests as false. The setter loops use that to
// skip the row.
#define READ_ONLY(stem, idx, sb, T) \
    Row{#stem, idx, sb, Kind::T, [] { return int64_t(get##stem(kNode, kTimeout)); }, nullptr}
// For objects picked by a number: the accessor receives kN and the row expects index base + kN,
// with the sub-index fixed by the stem.
#define NUMBERED(stem, base, sb, T)                                                               \
    Row{#stem, uint16_t(base + kN), sb, Kind::T, [] { return int64_t(get##stem(kNode, kN, kTimeout)); }, \
        [](uint32_t v) { return int32_t(set##stem(kNode, kN, static_cast<V_##T>(v), kTimeout)); }}
// For objects where the caller picks the sub-index: kS goes to the accessor and must come back
// unchanged in the request.
#define SUB(stem, idx, T)                                                                         \
    Row{#stem, idx, kS, Kind::T, [] { return int64_t(get##stem(kNode, kS, kTimeout)); },          \
        [](uint32_t v) { return int32_t(set##stem(kNode, kS, static_cast<V_##T>(v), kTimeout)); }}
// Combines both: TPDOMapped is called with 3 and 6 and must address 0x19FF + 3 = 0x1A02, sub-index
// 6.
#define NUMBERED_SUB(stem, base, T)                                                               \
    Row{#stem, uint16_t(base + kN), kS, Kind::T,                                                  \
        [] { return int64_t(get##stem(kNode, kN, kS, kTimeout)); },                               \
        [](uint32_t v) { return int32_t(set##stem(kNode, kN, kS, static_cast<V_##T>(v), kTimeout)); }}

// The table is a function-local static, built on the first call and shared by the tests. Adding or
// removing a row also means changing the expected totals, 131 rows and 126 setters, in the tests
// below.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
    READ_ONLY(DeviceType, 0x1000, 0, U32),
    READ_WRITE(SyncCycle, 0x1006, 0, U32),
    READ_WRITE(SyncWindow, 0x1007, 0, U32),
    READ_WRITE(EmergencyInhibitTime, 0x1015, 0, U16),
    SUB(HearbeatConsumerTime, 0x1016, U32),
    READ_ONLY(VendorID, 0x1018, 1, U32),
    READ_ONLY(ProductCode, 0x1018, 2, U32),
    READ_ONLY(SerialNumber, 0x1018, 4, U32),
    READ_WRITE(SyncCounter, 0x1019, 0, U8),
    NUMBERED(ServerSDONumberOfEntries, 0x11FF, 0, U8),
    NUMBERED(ServerSDOCobIdClientToServer, 0x11FF, 1, U32),
    NUMBERED(ServerSDOCobIdServerToClient, 0x11FF, 2, U32),
    NUMBERED(ServerSDONodeIdOfClient, 0x11FF, 3, U8),
    NUMBERED(ClientSDONumberOfEntries, 0x127F, 0, U8),
    NUMBERED(ClientSDOCobIdClientToServer, 0x127F, 1, U32),
    NUMBERED(ClientSDOCobIdServerToClient, 0x127F, 2, U32),
    NUMBERED(ClientSDONodeIdOfSDOServer, 0x127F, 3, U8),
    NUMBERED(RPDOMaxParasCount, 0x13FF, 0, U8),
    NUMBERED(RPDOCobId, 0x13FF, 1, U32),
    NUMBERED(RPDOTransmitType, 0x13FF, 2, U8),
    NUMBERED(RPDOInhibitTime, 0x13FF, 3, U16),
    NUMBERED(RPDOEventTimer, 0x13FF, 5, U16),
    NUMBERED(RPDOSYNCStartValue, 0x13FF, 6, U8),
    NUMBERED(RPDOMaxMappedCount, 0x15FF, 0, U8),
    NUMBERED_SUB(RPDOMapped, 0x15FF, U32),
    NUMBERED(TPDOMaxParasCount, 0x17FF, 0, U8),
    NUMBERED(TPDOCobId, 0x17FF, 1, U32),
    NUMBERED(TPDOTransmitType, 0x17FF, 2, U8),
    NUMBERED(TPDOInhibitTime, 0x17FF, 3, U16),
    NUMBERED(TPDOEventTimer, 0x17FF, 5, U16),
    NUMBERED(TPDOSYNCStartValue, 0x17FF, 6, U8),
    NUMBERED(TPDOMaxMappedCount, 0x19FF, 0, U8),
    NUMBERED_SUB(TPDOMapped, 0x19FF, U32),
    READ_WRITE(BrakeCurrent, 0x2002, 5, U16),
    READ_WRITE(BrakeSpeedThreshold, 0x2002, 6, U16),
    READ_WRITE(CommandType, 0x2002, 8, U8),
    READ_WRITE(DecouplingGain, 0x2004, 2, U8),
    READ_WRITE(DecouplingTimeConstant, 0x2004, 3, U16),
    READ_WRITE(TorqueFeedforwardGain, 0x2004, 4, U8),
    READ_WRITE(TorqueFeedforwardTimeConstant, 0x2004, 5, U16),
    READ_WRITE(SpeedFeedforwardGain, 0x2004, 6, U8),
    READ_WRITE(SpeedFeedforwardTimeConstant, 0x2004, 7, U16),
    READ_WRITE(PositionLoopBandwidth, 0x2005, 1, U16),
    READ_WRITE(SpeedLoopBandwidth, 0x2005, 3, U16),
    READ_WRITE(SpeedLoopZero, 0x2005, 4, U16),
    READ_WRITE(CurrentLoopSpeedLimit, 0x2005, 5, U16),
    READ_WRITE(PositionLoopSpeedLimit, 0x2005, 6, U32),
    READ_WRITE(SpeedLoopCurrentLimit, 0x2005, 7, U16),
    READ_WRITE(CurrentLoopBandwidth, 0x2005, 8, U32),
    READ_WRITE(FluxWeakenKp, 0x2006, 2, U16),
    READ_WRITE(FluxWeakenKi, 0x2006, 3, U16),
    READ_WRITE(FluxWeakenMaxAngle, 0x2006, 4, U32),
    READ_WRITE(FluxWeakenMaxId, 0x2006, 5, U16),
    READ_WRITE(FluxWeakenMaxVoltage, 0x2006, 6, U16),
    READ_WRITE(PositionFilterBandwidth, 0x2007, 1, U16),
    READ_WRITE(SpeedFilterBandwidth, 0x2007, 2, U16),
    READ_WRITE(EKFFilterBandwidth, 0x2007, 5, U16),
    READ_WRITE(OCPCurrent, 0x200B, 2, U16),
    READ_WRITE(UVLOVoltage, 0x200B, 3, U16),
    READ_WRITE(LockPositionWindow, 0x200B, 4, U32),
    READ_WRITE(LockSpeedWindow, 0x200B, 5, U32),
    READ_WRITE(LockTime, 0x200B, 6, U16),
    READ_WRITE(RetryTime, 0x200B, 8, U16),
    READ_WRITE(VBusLimitUpper, 0x200B, 9, U16),
    READ_WRITE(VBusLimitLower, 0x200B, 10, U16),
    SUB(IOFunction, 0x2030, U8),
    READ_WRITE(OverTemperatureThreshold, 0x2040, 0, I16),
    READ_WRITE(OverloadEnable, 0x2042, 1, U8),
    READ_WRITE(OverloadCurrentThreshold, 0x2042, 2, U16),
    READ_WRITE(OverloadTimeWindow, 0x2042, 3, U16),
    READ_WRITE(ElectricalGearRatioDenominator, 0x2060, 2, U32),
    READ_WRITE(NodeID, 0x2101, 0, U8),
    READ_WRITE(Baudrate, 0x2106, 0, U16),
    READ_WRITE(Controlword, 0x6040, 0, U16),
    READ_WRITE(StatusWord, 0x6041, 0, U16),
    READ_WRITE(QuickStopOption, 0x605A, 0, I16),
    READ_WRITE(ShutdownOptionCode, 0x605B, 0, I16),
    READ_WRITE(DisableOperationOptionCode, 0x605C, 0, I16),
    READ_WRITE(HaltOption, 0x605D, 0, I16),
    READ_WRITE(FaultReactionOption, 0x605E, 0, I16),
    READ_WRITE(OperateMode, 0x6060, 0, U8),
    READ_ONLY(DisplayOperateMode, 0x6061, 0, U8),
    READ_WRITE(DemandPos, 0x6062, 0, I32),
    READ_WRITE(ActualPos, 0x6064, 0, I32),
    READ_WRITE(FollowingErrorWindow, 0x6065, 0, U32),
    READ_WRITE(FollowingErrorTimeOut, 0x6066, 0, U16),
    READ_WRITE(PositionWindow, 0x6067, 0, U32),
    READ_WRITE(PositionWindowTime, 0x6068, 0, U16),
    READ_WRITE(DemandVelocity, 0x606B, 0, I32),
    READ_WRITE(ActualVelocity, 0x606C, 0, I32),
    READ_WRITE(VelocityWindow, 0x606D, 0, U16),
    READ_WRITE(VelocityWindowTime, 0x606E, 0, U16),
    READ_WRITE(VelocityThreshold, 0x606F, 0, U16),
    READ_WRITE(VelocityThresholdTime, 0x6070, 0, U16),
    READ_WRITE(TargetTorque, 0x6071, 0, I16),
    READ_WRITE(TorqueLimit, 0x6072, 0, I16),
    READ_WRITE(MaxCurrent, 0x6073, 0, U16),
    READ_WRITE(DemandTorque, 0x6074, 0, I16),
    READ_WRITE(ActualTorque, 0x6077, 0, I16),
    READ_WRITE(ActualCurrent, 0x6078, 0, I16),
    READ_WRITE(DCLinkCircuitVoltage, 0x6079, 0, U32),
    READ_WRITE(TargetPos, 0x607A, 0, I32),
    READ_WRITE(MinimumPosition, 0x607B, 1, I32),
    READ_WRITE(MaxmumPosition, 0x607B, 2, I32),
    READ_WRITE(HomeOffset, 0x607C, 0, I32),
    READ_WRITE(SoftwareMinimumPosition, 0x607D, 1, I32),
    READ_WRITE(SoftwareMaxmumPosition, 0x607D, 2, I32),
    READ_WRITE(MaxProfileVelocity, 0x607F, 0, U32),
    READ_WRITE(MaxMotorSpeed, 0x6080, 0, U32),
    READ_WRITE(ProfileVelocity, 0x6081, 0, U32),
    READ_WRITE(ProfileAcceleration, 0x6083, 0, U32),
    READ_WRITE(ProfileDeceleration, 0x6084, 0, U32),
    READ_WRITE(QuickStopDeceleration, 0x6085, 0, U32),
    READ_WRITE(MotionProfileType, 0x6086, 0, I16),
    READ_WRITE(TorqueSlope, 0x6087, 0, U32),
    READ_WRITE(TorqueProfileType, 0x6088, 0, I16),
    READ_WRITE(EncoderIncrement, 0x608F, 1, U32),
    READ_WRITE(MotorRevolutions, 0x608F, 2, U32),
    READ_WRITE(GearRatioMotorRevolutions, 0x6091, 1, U32),
    READ_WRITE(GearRatioShaftRevolutions, 0x6091, 2, U32),
    READ_WRITE(HomingMethod, 0x6098, 0, I8),
    READ_WRITE(HomingSpeedSwitch, 0x6099, 1, U32),
    READ_WRITE(HomingSpeedZero, 0x6099, 2, U32),
    READ_WRITE(HomingAcceleration, 0x609A, 0, U32),
    READ_WRITE(InterpolationDataRecord, 0x60C1, 1, I32),
    READ_WRITE(InterpolationTimePeriodValue, 0x60C2, 1, U8),
    READ_WRITE(MaxAcceleration, 0x60C5, 0, U32),
    READ_WRITE(MaxDeceleration, 0x60C6, 0, U32),
    READ_WRITE(ActualFollowingError, 0x60F4, 0, I32),
    READ_WRITE(InternalDemandPos, 0x60FC, 0, I32),
    READ_WRITE(TargetVelocity, 0x60FF, 0, I32),
    };
    return table;
}

// Read low byte first. One byte gives 129 unsigned or -127 signed, and two bytes give 0x9281,
// which is -28031 as a signed value.
const std::vector<uint8_t> kReplyPattern = {0x81, 0x92, 0xA3, 0xB4};  // high bits set: sign shows
// All four bytes differ, so a wrong width or byte order shows. Expected on the bus are F0 for one
// byte, F0E1 for two and F0E1D2C3 for four.
constexpr uint32_t kWritePattern = 0xC3D2E1F0;

// The 16 are three texts, seven bit flags, two selector pairs, InternalActualPos, the gear ratio
// numerator, and the enable bytes of flux weakening and retry.
TEST_F(RemoteAccessors, TableCoversEveryPlainStem) {
    // 147 stems less the 16 written by hand below (text, bit flags, selectors, odd types)
    EXPECT_EQ(rows().size(), 131u);
}

TEST_F(RemoteAccessors, EveryGetterReadsItsObjectAndWidensByType) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // The reply is cut to the exact size of the type. Shorter and longer replies follow other
        // rules and have their own tests.
        const std::vector<uint8_t> bytes(kReplyPattern.begin(), kReplyPattern.begin() + sizeOf(row.kind));
        drive.setObject(row.index, row.sub, bytes);
        drive.clearRequests();
        EXPECT_EQ(row.get(), expectedValue(row.kind, bytes));
        // Zero can be a valid value, so the return value alone does not prove success. LastError
        // has to be checked as well.
        EXPECT_EQ(getLastError(), 0);
        const SdoRequest r = onlyRequest();
        EXPECT_TRUE(r.upload);
        EXPECT_EQ(r.index, row.index);
        EXPECT_EQ(r.sub, row.sub);
    }
}

// No object is defined first, because the drive accepts any download while it is not refusing. The
// return value 1 means the write went through.
TEST_F(RemoteAccessors, EverySetterSendsTheLowBytesOfItsType) {
    size_t setters = 0;
    for (const Row& row : rows()) {
        if (!row.set) continue;
        ++setters;
        SCOPED_TRACE(row.name);
        drive.clearRequests();
        EXPECT_EQ(row.set(kWritePattern), 1);
        EXPECT_EQ(getLastError(), 0);
        const SdoRequest r = onlyRequest();
        EXPECT_FALSE(r.upload);
        EXPECT_EQ(r.index, row.index);
        EXPECT_EQ(r.sub, row.sub);
        EXPECT_EQ(hex(r.data), hex(lowBytes(kWritePattern, sizeOf(row.kind))));
    }
    // Catches rows that lost their setter by mistake, which the loop would otherwise skip in
    // silence. The five are DeviceType, VendorID, ProductCode, SerialNumber and
    // DisplayOperateMode.
    EXPECT_EQ(setters, 126u);  // 131 plain stems less five read-only ones
}

TEST_F(RemoteAccessors, RefusedTransfersGiveZeroAndTheirLastError) {
    drive.refuseEverything(true);
    const uint8_t one = 1;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // A failed write leaves 5 behind, so the 4 expected after the getter must have been set by
        // the getter itself. The setter then has to change it back to 5.
        ASSERT_EQ(writeSDO(kNode, 0x2000, 0, 0x05, &one, 1, kTimeout), 0);  // LastError 5 first
        // The object exists with a non-zero value, so the 0 that comes back can only stem from the
        // refusal.
        drive.setObject(row.index, row.sub, kReplyPattern);
        EXPECT_EQ(row.get(), 0);
        EXPECT_EQ(getLastError(), 4);
        if (row.set) {
            EXPECT_EQ(row.set(kWritePattern), 0);
            EXPECT_EQ(getLastError(), 5);
        }
    }
}

TEST_F(RemoteAccessors, SilentNodeTimesOut) {
    // node 9 does not exist: both directions give up after their time-out
    EXPECT_EQ(getActualPos(9, 100), 0);
    // A failed read reports 4 and a failed write 5, the same codes as for a refusal. A caller
    // cannot tell a silent node from a refusing one by them.
    EXPECT_EQ(getLastError(), 4);
    EXPECT_EQ(setTargetPos(9, 1234, 100), 0);
    EXPECT_EQ(getLastError(), 5);
    // and the drive that answers still does afterwards
    drive.setObject(0x6064, 0, {0x10, 0, 0, 0});
    // Shows that the two timed-out transfers left nothing behind that blocks the next one, and
    // that success resets LastError to 0.
    EXPECT_EQ(getActualPos(kNode, kTimeout), 0x10);
    EXPECT_EQ(getLastError(), 0);
}

// ---- numbered bases -------------------------------------------------------

TEST_F(RemoteAccessors, NumberedObjectsAreBasePlusN) {
    // Checks the index arithmetic with numbers other than kN: 0x19FF + 4 = 0x1A03 and 0x11FF + 9 =
    // 0x1208. Number 0 simply addresses the base, 0x17FF.
    struct Case {
        const char* call;
        std::function<int64_t()> get;
        uint16_t index;
        uint8_t sub;
    } cases[] = {
        {"getRPDOCobId(1)", [] { return int64_t(getRPDOCobId(kNode, 1, kTimeout)); }, 0x1400, 1},
        {"getTPDOMapped(4, 2)", [] { return int64_t(getTPDOMapped(kNode, 4, 2, kTimeout)); }, 0x1A03, 2},
        {"getClientSDONodeIdOfSDOServer(1)", [] { return int64_t(getClientSDONodeIdOfSDOServer(kNode, 1, kTimeout)); }, 0x1280, 3},
        {"getServerSDOCobIdClientToServer(9)", [] { return int64_t(getServerSDOCobIdClientToServer(kNode, 9, kTimeout)); }, 0x1208, 1},
        {"getRPDOMapped(1, 0)", [] { return int64_t(getRPDOMapped(kNode, 1, 0, kTimeout)); }, 0x1600, 0},
        {"getRPDOMaxMappedCount(2)", [] { return int64_t(getRPDOMaxMappedCount(kNode, 2, kTimeout)); }, 0x1601, 0},
        {"getTPDOCobId(4)", [] { return int64_t(getTPDOCobId(kNode, 4, kTimeout)); }, 0x1803, 1},
        {"getTPDOMaxMappedCount(1)", [] { return int64_t(getTPDOMaxMappedCount(kNode, 1, kTimeout)); }, 0x1A00, 0},
        {"getTPDOEventTimer(0)", [] { return int64_t(getTPDOEventTimer(kNode, 0, kTimeout)); }, 0x17FF, 5},  // no range check
        {"getHearbeatConsumerTime(1)", [] { return int64_t(getHearbeatConsumerTime(kNode, 1, kTimeout)); }, 0x1016, 1},
        {"getIOFunction(12)", [] { return int64_t(getIOFunction(kNode, 12, kTimeout)); }, 0x2030, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // One byte is enough for every type here, since shorter replies are zero-extended. 0x2A
        // therefore reads as 42 through 8, 16 and 32-bit getters alike.
        drive.setObject(c.index, c.sub, {0x2A});
        drive.clearRequests();
        EXPECT_EQ(c.get(), 0x2A);
        const SdoRequest r = onlyRequest();
        EXPECT_EQ(r.index, c.index);
        EXPECT_EQ(r.sub, c.sub);
    }
}

// ---- reply sizes ----------------------------------------------------------

TEST_F(RemoteAccessors, ShortReplyIsZeroExtendedEvenForSignedRows) {
    // The sign is taken from the full width of the type, not from the bytes received: FF becomes
    // 0x00FF = 255 and not -1.
    drive.setObject(0x605A, 0, {0xFF});  // QuickStopOption, INTEGER16
    EXPECT_EQ(getQuickStopOption(kNode, kTimeout), 255);
    EXPECT_EQ(getLastError(), 0);
    drive.setObject(0x6040, 0, {0xFF});  // Controlword, UNSIGNED16
    EXPECT_EQ(getControlword(kNode, kTimeout), 255u);
    // FE FF is widened to 0x0000FFFE = 65534. It would be -2 only if all four bytes had been sent.
    drive.setObject(0x6064, 0, {0xFE, 0xFF});  // ActualPos, INTEGER32, two bytes only
    EXPECT_EQ(getActualPos(kNode, kTimeout), 0xFFFE);
}

TEST_F(RemoteAccessors, ReplyLongerThanTheTypeFails) {
    // The two extra bytes are zero and the value would fit, yet the read must fail: the length
    // decides, not the content.
    drive.setObject(0x6041, 0, {0x37, 0x02, 0x00, 0x00});  // StatusWord answered with 4 bytes
    EXPECT_EQ(getStatusWord(kNode, kTimeout), 0u);
    EXPECT_EQ(getLastError(), 4);
    drive.setObject(0x6060, 0, {0x08, 0x00});  // OperateMode (1 byte) answered with 2
    EXPECT_EQ(getOperateMode(kNode, kTimeout), 0u);
    EXPECT_EQ(getLastError(), 4);
    // the line was freed: a well-sized reply works right after
    drive.setObject(0x6041, 0, {0x37, 0x02});
    EXPECT_EQ(getStatusWord(kNode, kTimeout), 0x0237u);
    EXPECT_EQ(getLastError(), 0);
}

// ---- bit flags ------------------------------------------------------------

struct Flag {
    const char* name;
    uint16_t index;
    uint8_t sub;
    // Counted from 0, so bit 2 has the mask 0x04.
    unsigned bit;
    bool readsWord;  // read as UNSIGNED16
    // Plain function pointers suffice, because all flag accessors share one signature.
    uint32_t (*get)(uint8_t, int32_t);
    int32_t (*set)(uint8_t, uint8_t, int32_t);
};

// The seven flags live in two bytes, 0x2004 sub 1 and 0x200B sub 1. Each setter therefore has to
// preserve its neighbours' bits.
const Flag kFlags[] = {
    {"DecouplingEnable", 0x2004, 1, 0, false, getDecouplingEnable, setDecouplingEnable},
    {"TorqueFeedforwardEnable", 0x2004, 1, 1, false, getTorqueFeedforwardEnable, setTorqueFeedforwardEnable},
    {"SpeedFeedforwardEnable", 0x2004, 1, 2, true, getSpeedFeedforwardEnable, setSpeedFeedforwardEnable},
    {"OCPEnable", 0x200B, 1, 0, false, getOCPEnable, setOCPEnable},
    {"UVLOEnable", 0x200B, 1, 1, false, getUVLOEnable, setUVLOEnable},
    {"LockEnable", 0x200B, 1, 2, false, getLockEnable, setLockEnable},
    {"VBusLimitEnable", 0x200B, 1, 3, false, getVBusLimitEnable, setVBusLimitEnable},
};

TEST_F(RemoteAccessors, FlagGettersExtractTheirBit) {
    for (const Flag& f : kFlags) {
        SCOPED_TRACE(f.name);
        const uint8_t mask = uint8_t(1u << f.bit);
        // One byte is served to all of them, including the getter that reads a word, which
        // zero-extends it.
        drive.setObject(f.index, f.sub, {mask});
        drive.clearRequests();
        EXPECT_EQ(f.get(kNode, kTimeout), 1u);
        EXPECT_EQ(onlyRequest().index, f.index);
        // Every other bit is set, 0xFB for bit 2, so a getter that merely tests the byte for
        // non-zero would fail here.
        drive.setObject(f.index, f.sub, {uint8_t(~mask)});
        EXPECT_EQ(f.get(kNode, kTimeout), 0u);
        EXPECT_EQ(getLastError(), 0);
    }
}

TEST_F(RemoteAccessors, FlagSettersRewriteOnlyTheirBit) {
    for (const Flag& f : kFlags) {
        SCOPED_TRACE(f.name);
        const uint8_t mask = uint8_t(1u << f.bit);
        // All clear, all set and a mixed pattern. For LockEnable, 0x5A becomes 0x5E when enabled
        // and stays 0x5A when disabled.
        for (uint8_t old : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x5A)}) {
            for (uint8_t enable : {0, 1}) {
                // Set anew for each round, because the drive records writes without storing them.
                drive.setObject(f.index, f.sub, {old});
                drive.clearRequests();
                EXPECT_EQ(f.set(kNode, enable, kTimeout), 1);
                const auto r = drive.requests();
                // The setter must read first and then write. ASSERT ends the test on a wrong
                // count, so the indexing below stays within the list.
                ASSERT_EQ(r.size(), 2u);
                EXPECT_TRUE(r[0].upload);
                EXPECT_EQ(r[0].index, f.index);
                EXPECT_EQ(r[0].sub, f.sub);
                EXPECT_FALSE(r[1].upload);
                EXPECT_EQ(r[1].index, f.index);
                EXPECT_EQ(r[1].sub, f.sub);
                const uint8_t want = uint8_t(enable ? (old | mask) : (old & ~mask));
                EXPECT_EQ(hex(r[1].data), hex({want})) << "old " << int(old) << " enable " << int(enable);
            }
        }
    }
}

// Worked by hand: 0x09 | 0x04 = 0x0D, 0x0F without 0x08 = 0x07, 0x0E | 0x01 = 0x0F, and 0x07
// without 0x01 = 0x06.
TEST_F(RemoteAccessors, FlagWritesOfTheDocumentedExamples) {
    struct Case {
        const char* what;
        int32_t (*set)(uint8_t, uint8_t, int32_t);
        uint16_t index;
        uint8_t enable, before, after;
    } cases[] = {
        {"setLockEnable(1)", setLockEnable, 0x200B, 1, 0x09, 0x0D},
        {"setVBusLimitEnable(0)", setVBusLimitEnable, 0x200B, 0, 0x0F, 0x07},
        {"setOCPEnable(1)", setOCPEnable, 0x200B, 1, 0x0E, 0x0F},
        {"setDecouplingEnable(0)", setDecouplingEnable, 0x2004, 0, 0x07, 0x06},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drive.setObject(c.index, 1, {c.before});
        drive.clearRequests();
        EXPECT_EQ(c.set(kNode, c.enable, kTimeout), 1);
        const auto r = drive.requests();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(hex(r[1].data), hex({c.after}));
    }
}

// The enable argument counts as a yes or no. Shifting the raw value instead would give 2 << 1 =
// 0x04 rather than the expected 0x02.
TEST_F(RemoteAccessors, NonZeroEnableSetsOnlyTheFlagBit) {
    drive.setObject(0x200B, 1, {0x00});
    drive.clearRequests();
    EXPECT_EQ(setUVLOEnable(kNode, 2, kTimeout), 1);  // 2 would otherwise land on LockEnable's bit
    const auto r = drive.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(hex(r[1].data), "02");
}

TEST_F(RemoteAccessors, SpeedFeedforwardReadsAWordAndWritesAByte) {
    // Read as 0xABF0, whose bit 2 is clear. The high byte has no influence on the flag.
    drive.setObject(0x2004, 1, {0xF0, 0xAB});  // two bytes are accepted
    EXPECT_EQ(getSpeedFeedforwardEnable(kNode, kTimeout), 0u);
    EXPECT_EQ(getLastError(), 0);
    drive.clearRequests();
    EXPECT_EQ(setSpeedFeedforwardEnable(kNode, 1, kTimeout), 1);
    const auto r = drive.requests();
    ASSERT_EQ(r.size(), 2u);
    // The low byte F0 gains bit 2 and becomes F4. The high byte AB is read but not sent back.
    EXPECT_EQ(hex(r[1].data), "F4");  // low byte only
    // a one-byte flag does not take a two-byte reply
    drive.setObject(0x2004, 1, {0x02, 0x00});
    EXPECT_EQ(getTorqueFeedforwardEnable(kNode, kTimeout), 0u);
    EXPECT_EQ(getLastError(), 4);
}

TEST_F(RemoteAccessors, FlagSetterWhoseReadFailsWritesNothing) {
    using Setter = std::function<int32_t()>;
    // Wrapped in std::function because the notch filter and polarity setters take an extra
    // argument. Both selectors are valid, so the calls get as far as the read.
    const std::pair<const char*, Setter> setters[] = {
        {"setLockEnable", [] { return setLockEnable(kNode, 1, kTimeout); }},
        {"setSpeedFeedforwardEnable", [] { return setSpeedFeedforwardEnable(kNode, 1, kTimeout); }},
        {"setNotchFilterEnable", [] { return setNotchFilterEnable(kNode, 1, 1, kTimeout); }},
        {"setIOPolarity", [] { return setIOPolarity(kNode, 1, 1, kTimeout); }},
    };
    // the drive has none of these objects: every read is aborted
    for (const auto& s : setters) {
        SCOPED_TRACE(s.first);
        drive.clearRequests();
        EXPECT_EQ(s.second(), 0);
        // This is the read's error code, not the 5 of a failed write. Together with the single
        // upload it shows that no byte was written on the basis of an unknown old value.
        EXPECT_EQ(getLastError(), 4);
        const auto r = drive.requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_TRUE(r[0].upload);
    }
}

// ---- selectors --------------------------------------------------------------

TEST_F(RemoteAccessors, NotchFilterSelectors) {
    // Selector 1 looks at bit 0 and selector 2 at bit 1. The other selectors tried, 3 and -1,
    // report whether the byte is non-zero at all: 0x80 with -1 gives 1.
    struct Case {
        uint8_t byte;
        int32_t selector;
        uint32_t want;
    } reads[] = {{0x02, 3, 1}, {0x00, 3, 0}, {0x02, 1, 0}, {0x02, 2, 1}, {0x01, 1, 1}, {0x01, 2, 0}, {0x80, -1, 1}};
    for (const auto& c : reads) {
        SCOPED_TRACE(testing::Message() << "byte " << int(c.byte) << " selector " << c.selector);
        drive.setObject(0x2008, 1, {c.byte});
        EXPECT_EQ(getNotchFilterEnable(kNode, c.selector, kTimeout), c.want);
    }
    // Selectors 1 and 2 change their own bit: 0x03 with selector 2 disabled becomes 0x01. With 0
    // or 7 the byte is written back exactly as read and the call still succeeds.
    struct Write {
        int32_t selector;
        uint32_t enable;
        uint8_t before, after;
    } writes[] = {{1, 1, 0x02, 0x03}, {2, 0, 0x03, 0x01}, {2, 1, 0x00, 0x02}, {0, 1, 0x02, 0x02}, {7, 0, 0xFF, 0xFF}};
    for (const auto& w : writes) {
        SCOPED_TRACE(testing::Message() << "selector " << w.selector << " enable " << w.enable);
        drive.setObject(0x2008, 1, {w.before});
        drive.clearRequests();
        EXPECT_EQ(setNotchFilterEnable(kNode, w.selector, w.enable, kTimeout), 1);
        const auto r = drive.requests();
        ASSERT_EQ(r.size(), 2u);  // read, then write, whatever the selector
        EXPECT_EQ(r[1].index, 0x2008);
        EXPECT_EQ(r[1].sub, 1);
        EXPECT_EQ(hex(r[1].data), hex({w.after}));
    }
}

TEST_F(RemoteAccessors, IOPolarityBits) {
    // Input n is bit n - 1 of a word sent low byte first: 00 80 is 0x8000, so input 16 reads 1.
    // Numbers 0 and 17 give 0 whatever the word holds. With 17 and 0x0001, a shift that wrapped
    // round to bit 0 would give 1.
    struct Read {
        std::vector<uint8_t> word;
        uint32_t io;
        uint32_t want;
    } reads[] = {{{0x01, 0x00}, 1, 1}, {{0x01, 0x00}, 17, 0}, {{0xFF, 0xFF}, 0, 0}, {{0x00, 0x80}, 16, 1},
                 {{0xFF, 0x7F}, 16, 0}, {{0x04, 0x00}, 3, 1}, {{0xFB, 0xFF}, 3, 0}};
    for (const auto& c : reads) {
        SCOPED_TRACE(testing::Message() << "io " << c.io << " word " << hex(c.word));
        drive.setObject(0x2031, 0, c.word);
        EXPECT_EQ(getIOPolarity(kNode, c.io, kTimeout), c.want);
    }
    // Input 3 turns 0x8001 into 0x8005, sent as 05 80. The value 0x100 must count as non-zero
    // although its low byte is zero, and input 9 reaches into the high byte.
    struct Write {
        uint8_t io;
        uint32_t value;
        std::vector<uint8_t> before, after;
    } writes[] = {{3, 1, {0x01, 0x80}, {0x05, 0x80}}, {16, 0, {0xFF, 0xFF}, {0xFF, 0x7F}},
                  {1, 0x100, {0x00, 0x00}, {0x01, 0x00}}, {9, 0, {0x00, 0x01}, {0x00, 0x00}}};
    for (const auto& w : writes) {
        SCOPED_TRACE(testing::Message() << "io " << int(w.io) << " value " << w.value);
        drive.setObject(0x2031, 0, w.before);
        drive.clearRequests();
        EXPECT_EQ(setIOPolarity(kNode, w.io, w.value, kTimeout), 1);
        const auto r = drive.requests();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].index, 0x2031);
        EXPECT_EQ(r[1].sub, 0);
        EXPECT_EQ(hex(r[1].data), hex(w.after));  // two bytes, other bits as read
    }
    // Outside 1 to 16 the setter gives up before any traffic, so not even the preceding read may
    // appear. The getter, by contrast, just returns 0.
    for (uint8_t io : {uint8_t(0), uint8_t(17), uint8_t(255)}) {
        SCOPED_TRACE(int(io));
        drive.clearRequests();
        EXPECT_EQ(setIOPolarity(kNode, io, 1, kTimeout), 0);
        EXPECT_TRUE(drive.requests().empty());
    }
}

// ---- text -------------------------------------------------------------------

std::vector<uint8_t> textOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST_F(RemoteAccessors, TextGettersReadTheirObjectIntoTheSharedBuffer) {
    struct Case {
        const char* (*get)(uint8_t, int32_t);
        uint16_t index;
    } cases[] = {{getDeviceName, 0x1008}, {getHardwareVersion, 0x1009}, {getSoftwareVersion, 0x100A}};
    const char* first = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // The index is printed in decimal, so 0x1008 gives obj4104. Its seven bytes fill exactly
        // one segment, and each object has a different text.
        const std::string text = "obj" + std::to_string(c.index);
        drive.setObject(c.index, 0, textOf(text));
        drive.clearRequests();
        const char* got = c.get(kNode, kTimeout);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), text);
        EXPECT_EQ(getLastError(), 0);
        EXPECT_EQ(onlyRequest().index, c.index);
        // The first pointer is kept to compare addresses, not content: the text behind it is
        // replaced by each later call.
        if (!first) first = got;
        EXPECT_EQ(got, first);  // one buffer for all of them
    }
}

// The drive sends no terminating zero. Without one added after the new text, the second read would
// give 0123456789KLMNOPQRST.
TEST_F(RemoteAccessors, ShorterTextAfterLongerLeavesNoTail) {
    drive.setObject(0x1008, 0, textOf("ABCDEFGHIJKLMNOPQRST"));
    EXPECT_EQ(std::string(getDeviceName(kNode, kTimeout)), "ABCDEFGHIJKLMNOPQRST");
    drive.setObject(0x1008, 0, textOf("0123456789"));
    EXPECT_EQ(std::string(getDeviceName(kNode, kTimeout)), "0123456789");
}

TEST_F(RemoteAccessors, TextLimits) {
    // 64 characters are the longest text accepted. The 65 below fail as a whole and are not cut
    // short.
    const std::string full(64, 'x');
    drive.setObject(0x100A, 0, textOf(full));
    EXPECT_EQ(std::string(getSoftwareVersion(kNode, kTimeout)), full);
    EXPECT_EQ(getLastError(), 0);

    drive.setObject(0x100A, 0, textOf(std::string(65, 'y')));
    const char* got = getSoftwareVersion(kNode, kTimeout);
    EXPECT_EQ(getLastError(), 4);
    // A failed read yields an empty string and not a null pointer. The 64 characters read just
    // before must be gone too.
    EXPECT_STREQ(got, "");

    drive.setObject(0x1009, 0, textOf("1.0"));  // expedited text
    EXPECT_EQ(std::string(getHardwareVersion(kNode, kTimeout)), "1.0");
    drive.refuseEverything(true);
    // The preceding successful read left 1.0, so an empty result shows that a refusal does not
    // hand out old text.
    EXPECT_STREQ(getHardwareVersion(kNode, kTimeout), "");
    EXPECT_EQ(getLastError(), 4);
}

// Two threads reading the same text at once: each sees it whole, and
// neither disturbs the buffer the other one is reading.
TEST_F(RemoteAccessors, TwoThreadsReadingTheSameTextSeeItWhole) {
    // At 24 characters each read takes segments of 7, 7, 7 and 3 bytes. The drive tracks a single
    // upload, so the test also fails if the two threads' transfers interleave.
    const std::string name = "Servo drive, two readers";
    drive.setObject(0x1008, 0, textOf(name));
    // Both threads count mismatches here, and the total is checked once after they have finished.
    std::atomic<int> wrong{0};
    auto reader = [&] {
        for (int i = 0; i < 100; ++i)
            if (std::string(getDeviceName(kNode, kTimeout)) != name) ++wrong;
    };
    std::thread other(reader);
    reader();
    // Must come before the check, as the other thread writes to wrong and holds references to this
    // test's locals.
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The returned pointer is valid but its content is not the caller's own: a read on another thread
// replaces it. Callers that need the text later have to copy it at once.
TEST_F(RemoteAccessors, TheBufferHoldsTheLastTextReadOnAnyThread) {
    drive.setObject(0x1008, 0, textOf("name text"));
    drive.setObject(0x100A, 0, textOf("version text"));
    const char* mine = getDeviceName(kNode, kTimeout);
    ASSERT_EQ(std::string(mine), "name text");
    // Joining immediately finishes the other thread's write before the buffer is read again below.
    std::thread([] { EXPECT_EQ(std::string(getSoftwareVersion(kNode, kTimeout)), "version text"); }).join();
    EXPECT_EQ(std::string(mine), "version text");
}

// ---- members with their own rules ------------------------------------------

TEST_F(RemoteAccessors, InternalActualPosFromAFloat) {
    // Fractions are cut off towards zero, so -2.7 sends -2 and -0.9 sends 0. Values beyond the
    // 32-bit range stop at its limits, and NaN sends 0. Each call still reports success.
    struct Case {
        float value;
        int32_t sent;
    } cases[] = {{-2.7f, -2}, {2.9f, 2}, {0.4f, 0}, {-0.9f, 0}, {100000.0f, 100000}, {1e10f, INT32_MAX},
                 {-1e10f, INT32_MIN}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        drive.clearRequests();
        EXPECT_EQ(setInternalActualPos(kNode, c.value, kTimeout), 1);
        const SdoRequest r = onlyRequest();
        EXPECT_EQ(r.index, 0x6063);
        EXPECT_EQ(r.sub, 0);
        // The signed value is compared through its two's complement bytes: -2 is 0xFFFFFFFE and
        // travels as FEFFFFFF.
        EXPECT_EQ(hex(r.data), hex(lowBytes(uint32_t(c.sent), 4)));
    }
    drive.setObject(0x6063, 0, {0xFE, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(getInternalActualPos(kNode, kTimeout), -2);
}

TEST_F(RemoteAccessors, ElectricalGearRatioNumeratorReadsTwoOrFourBytesAndWrites32Bits) {
    // Two bytes with the top bit set must stay positive, 0x9234 = 37428.
    drive.setObject(0x2060, 1, {0x34, 0x92});
    EXPECT_EQ(getElectricalGearRatioNumerator(kNode, kTimeout), 0x9234u);
    // The same getter also takes four bytes, here 0x00011234. Plain 16-bit rows reject such a
    // reply, which is why this accessor is tested outside the table.
    drive.setObject(0x2060, 1, {0x34, 0x12, 0x01, 0x00});
    EXPECT_EQ(getElectricalGearRatioNumerator(kNode, kTimeout), 0x11234u);
    EXPECT_EQ(getLastError(), 0);
    drive.clearRequests();
    EXPECT_EQ(setElectricalGearRatioNumerator(kNode, 0x12345678u, kTimeout), 1);
    const SdoRequest r = onlyRequest();
    EXPECT_EQ(r.index, 0x2060);
    EXPECT_EQ(r.sub, 1);
    EXPECT_EQ(hex(r.data), "78563412");
}

// The getters reduce any non-zero byte to 1, while the setters send their argument unchanged. A
// byte of 5 therefore reads as 1 but is written as 05.
TEST_F(RemoteAccessors, EnableBytesReadAsFlagsAndWrittenWhole) {
    struct Case {
        const char* name;
        uint16_t index;
        uint8_t sub;
        uint32_t (*get)(uint8_t, int32_t);
        int32_t (*set)(uint8_t, uint8_t, int32_t);
    } cases[] = {{"FluxWeakenEnable", 0x2006, 1, getFluxWeakenEnable, setFluxWeakenEnable},
                 {"RetryEnable", 0x200B, 7, getRetryEnable, setRetryEnable}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drive.setObject(c.index, c.sub, {0x05});
        EXPECT_EQ(c.get(kNode, kTimeout), 1u);
        drive.setObject(c.index, c.sub, {0x00});
        EXPECT_EQ(c.get(kNode, kTimeout), 0u);
        EXPECT_EQ(getLastError(), 0);
        drive.clearRequests();
        EXPECT_EQ(c.set(kNode, 0x05, kTimeout), 1);
        // One request means there is no read first. Unlike the bit flags, these bytes have no
        // neighbours to preserve.
        const SdoRequest r = onlyRequest();
        EXPECT_EQ(r.index, c.index);
        EXPECT_EQ(r.sub, c.sub);
        EXPECT_EQ(hex(r.data), "05");
    }
    drive.setObject(0x2042, 1, {0x05});  // OverloadEnable gives the whole byte
    EXPECT_EQ(getOverloadEnable(kNode, kTimeout), 5u);
}

}  // namespace
