// The functions the shared library exports are exactly the documented ones:
// reads the library's dynamic symbol table and compares it with the list of
// the public interface, name by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#ifndef KORBEX_SHARED_LIBRARY
#error "KORBEX_SHARED_LIBRARY must name the shared library file"
#endif

namespace {

// One row yields up to two expected symbols, its name glued behind a prefix chosen by the table it
// stands in: {"SyncCycle", true} gives getSyncCycle and setSyncCycle among the remote rows,
// getLocalSyncCycle and setLocalSyncCycle among the local ones. The result is compared letter by
// letter with the symbol table, so a spelling such as HearbeatConsumerTime has to stay exactly as
// the library exports it.
struct Stem {
    const char* name;
    // False also forbids the setter: a set function exported for such a row is reported as an
    // extra symbol.
    bool hasSetter;
};

// Named drive parameters: get<Stem>, and set<Stem> where there is a setter.
const Stem kRemoteStems[] = {
    {"DeviceType", false}, {"SyncCycle", true}, {"SyncWindow", true}, {"DeviceName", false},
    {"HardwareVersion", false}, {"SoftwareVersion", false}, {"EmergencyInhibitTime", true},
    {"HearbeatConsumerTime", true}, {"VendorID", false}, {"ProductCode", false}, {"SerialNumber", false},
    {"SyncCounter", true}, {"ServerSDONumberOfEntries", true}, {"ServerSDOCobIdClientToServer", true},
    {"ServerSDOCobIdServerToClient", true}, {"ServerSDONodeIdOfClient", true},
    {"ClientSDONumberOfEntries", true}, {"ClientSDOCobIdClientToServer", true},
    {"ClientSDOCobIdServerToClient", true}, {"ClientSDONodeIdOfSDOServer", true}, {"RPDOMaxParasCount", true},
    {"RPDOCobId", true}, {"RPDOTransmitType", true}, {"RPDOInhibitTime", true}, {"RPDOEventTimer", true},
    {"RPDOSYNCStartValue", true}, {"RPDOMaxMappedCount", true}, {"RPDOMapped", true},
    {"TPDOMaxParasCount", true}, {"TPDOCobId", true}, {"TPDOTransmitType", true}, {"TPDOInhibitTime", true},
    {"TPDOEventTimer", true}, {"TPDOSYNCStartValue", true}, {"TPDOMaxMappedCount", true},
    {"TPDOMapped", true}, {"BrakeCurrent", true}, {"BrakeSpeedThreshold", true}, {"CommandType", true},
    {"DecouplingEnable", true}, {"TorqueFeedforwardEnable", true}, {"SpeedFeedforwardEnable", true},
    {"DecouplingGain", true}, {"DecouplingTimeConstant", true}, {"TorqueFeedforwardGain", true},
    {"TorqueFeedforwardTimeConstant", true}, {"SpeedFeedforwardGain", true},
    {"SpeedFeedforwardTimeConstant", true}, {"PositionLoopBandwidth", true}, {"SpeedLoopBandwidth", true},
    {"SpeedLoopZero", true}, {"CurrentLoopSpeedLimit", true}, {"PositionLoopSpeedLimit", true},
    {"SpeedLoopCurrentLimit", true}, {"CurrentLoopBandwidth", true}, {"FluxWeakenEnable", true},
    {"FluxWeakenKp", true}, {"FluxWeakenKi", true}, {"FluxWeakenMaxAngle", true}, {"FluxWeakenMaxId", true},
    {"FluxWeakenMaxVoltage", true}, {"PositionFilterBandwidth", true}, {"SpeedFilterBandwidth", true},
    {"EKFFilterBandwidth", true}, {"NotchFilterEnable", true}, {"OCPEnable", true}, {"UVLOEnable", true},
    {"LockEnable", true}, {"VBusLimitEnable", true}, {"OCPCurrent", true}, {"UVLOVoltage", true},
    {"LockPositionWindow", true}, {"LockSpeedWindow", true}, {"LockTime", true}, {"RetryEnable", true},
    {"RetryTime", true}, {"VBusLimitUpper", true}, {"VBusLimitLower", true}, {"IOFunction", true},
    {"IOPolarity", true}, {"OverTemperatureThreshold", true}, {"OverloadEnable", true},
    {"OverloadCurrentThreshold", true}, {"OverloadTimeWindow", true}, {"ElectricalGearRatioNumerator", true},
    {"ElectricalGearRatioDenominator", true}, {"NodeID", true}, {"Baudrate", true}, {"Controlword", true},
    {"StatusWord", true}, {"QuickStopOption", true}, {"ShutdownOptionCode", true},
    {"DisableOperationOptionCode", true}, {"HaltOption", true}, {"FaultReactionOption", true},
    {"OperateMode", true}, {"DisplayOperateMode", false}, {"DemandPos", true}, {"InternalActualPos", true},
    {"ActualPos", true}, {"FollowingErrorWindow", true}, {"FollowingErrorTimeOut", true},
    {"PositionWindow", true}, {"PositionWindowTime", true}, {"DemandVelocity", true},
    {"ActualVelocity", true}, {"VelocityWindow", true}, {"VelocityWindowTime", true},
    {"VelocityThreshold", true}, {"VelocityThresholdTime", true}, {"TargetTorque", true},
    {"TorqueLimit", true}, {"MaxCurrent", true}, {"DemandTorque", true}, {"ActualTorque", true},
    {"ActualCurrent", true}, {"DCLinkCircuitVoltage", true}, {"TargetPos", true}, {"MinimumPosition", true},
    {"MaxmumPosition", true}, {"HomeOffset", true}, {"SoftwareMinimumPosition", true},
    {"SoftwareMaxmumPosition", true}, {"MaxProfileVelocity", true}, {"MaxMotorSpeed", true},
    {"ProfileVelocity", true}, {"ProfileAcceleration", true}, {"ProfileDeceleration", true},
    {"QuickStopDeceleration", true}, {"MotionProfileType", true}, {"TorqueSlope", true},
    {"TorqueProfileType", true}, {"EncoderIncrement", true}, {"MotorRevolutions", true},
    {"GearRatioMotorRevolutions", true}, {"GearRatioShaftRevolutions", true}, {"HomingMethod", true},
    {"HomingSpeedSwitch", true}, {"HomingSpeedZero", true}, {"HomingAcceleration", true},
    {"InterpolationDataRecord", true}, {"InterpolationTimePeriodValue", true}, {"MaxAcceleration", true},
    {"MaxDeceleration", true}, {"ActualFollowingError", true}, {"InternalDemandPos", true},
    {"TargetVelocity", true},
};

// The master's own dictionary: getLocal<Stem>, setLocal<Stem>.
const Stem kLocalStems[] = {
    {"SyncCOBID", true}, {"SyncCycle", true}, {"SyncWindow", true}, {"ServerSDONumberOfEntries", true},
    {"ServerSDOCobIdClientToServer", true}, {"ServerSDOCobIdServerToClient", true},
    {"ServerSDONodeIdOfClient", true}, {"ClientSDONumberOfEntries", true},
    {"ClientSDOCobIdClientToServer", true}, {"ClientSDOCobIdServerToClient", true},
    {"ClientSDONodeIdOfSDOServer", true}, {"RPDOMaxParasCount", true}, {"RPDOCobId", true},
    {"RPDOTransmitType", true}, {"RPDOInhibitTime", true}, {"RPDOEventTimer", true},
    {"RPDOSYNCStartValue", true}, {"RPDOMaxMappedCount", true}, {"RPDOMapped", true},
    {"TPDOMaxParasCount", true}, {"TPDOCobId", true}, {"TPDOTransmitType", true}, {"TPDOInhibitTime", true},
    {"TPDOEventTimer", true}, {"TPDOSYNCStartValue", true}, {"TPDOMaxMappedCount", true},
    {"TPDOMapped", true}, {"ActualPos", false}, {"ActualVelocity", false}, {"TargetTorque", true},
    {"ActualTorque", false}, {"TargetPos", true}, {"InterpolationDataRecord", true},
    {"InterpolationTimePeriodValue", true}, {"TargetVelocity", true},
};

// These names are taken whole, with no prefix added, and are expected in every build. The size
// test does not count this table, so a wrong entry here shows up only in the comparison with the
// library.
const char* const kPlainFunctions[] = {
    // life cycle, hooks, raw frames
    "initDLL", "freeDLL", "getLastError", "setSendDataCallBack", "setReceiveDataCallBack", "setLocalNodeState",
    "sendCanData",
    // adapter driver
    "canOpen_driver", "canClose_driver", "canSend_driver", "canReceive_driver", "canChangeBaudRate_driver",
    // NMT
    "setSlaveNodeState", "requestSlaveNodeState", "getSlaveNodeState",
    // SDO access to any object
    "readSDO", "writeSDO",
    // master dictionary, generic
    "readLocalData", "writeLocalData",
};

// The motion layer, 64-bit build only.
const char* const kMotionFunctions[] = {
    "tav_freeDLL", "tav_getAcceleration", "tav_getCurrent", "tav_getDeceleration", "tav_getDeviceName",
    "tav_getDeviceType", "tav_getEnabled", "tav_getHardwareVersion", "tav_getHeartBeat", "tav_getHomeOffset",
    "tav_getLastError", "tav_getMaxPosition", "tav_getMaxVelocity", "tav_getPosition", "tav_getProductID",
    "tav_getSerialNumber", "tav_getSoftwareVersion", "tav_getSyncCycle", "tav_getVelocity", "tav_getVendorID",
    "tav_initDLL", "tav_interpolatePositionControl", "tav_profilePositionControl", "tav_profileTorqueControl",
    "tav_profileVelocityControl", "tav_setEnabled", "tav_setHomeOffset", "tav_setMaxPosition",
    "tav_setMaxVelocity", "tav_setSyncCycle", "tav_stopControl", "tav_syncPositionControl",
    "tav_syncTorqueControl", "tav_syncVelocityControl",
};

// The extension header korbex/ext.h: beyond the specified interface.
const char* const kExtensionFunctions[] = {
    // SDO: per-call results, abort texts, byte-counted reads, block transfers
    "korbex_sdoLastResult", "korbex_sdoLastAbortCode", "korbex_sdoAbortText", "korbex_readSDO",
    "korbex_blockDownload", "korbex_blockUpload",
    // event callbacks
    "korbex_setEmergencyCallback", "korbex_setSlaveStateCallback", "korbex_setHeartbeatLostCallback",
    "korbex_setInvalidStateCallback",
    // start with a node id or joining a running bus, the host's log handler
    "korbex_start", "korbex_setLogHandler",
    // every frame the adapter delivers
    "korbex_setRawReceiveCallback",
};

// The motion extension, 64-bit build only.
const char* const kMotionExtensionFunctions[] = {
    "korbex_motionState", "korbex_motionLimited", "korbex_faultReset", "korbex_home",
};

// Builds the expected side of the comparison from the tables above. The set merges equal names
// silently, so a row entered twice goes unnoticed here; the size test counts the raw rows instead.
std::set<std::string> documented() {
    std::set<std::string> names(std::begin(kPlainFunctions), std::end(kPlainFunctions));
    names.insert(std::begin(kExtensionFunctions), std::end(kExtensionFunctions));
    for (const Stem& s : kRemoteStems) {
        names.insert(std::string("get") + s.name);
        if (s.hasSetter) names.insert(std::string("set") + s.name);
    }
    for (const Stem& s : kLocalStems) {
        names.insert(std::string("getLocal") + s.name);
        if (s.hasSetter) names.insert(std::string("setLocal") + s.name);
    }
#ifdef KORBEX_WITH_MOTION
    // KORBEX_WITH_MOTION has to agree with the way the tested library was built. Set for a library
    // without the motion layer, it makes these 34 + 4 = 38 names show up as missing; unset for a
    // library that has the layer, it makes them show up as extra.
    names.insert(std::begin(kMotionFunctions), std::end(kMotionFunctions));
    names.insert(std::begin(kMotionExtensionFunctions), std::end(kMotionExtensionFunctions));
#endif
    return names;
}

// Defined dynamic symbols of the library, as nm lists them.
std::set<std::string> exported(std::string* error) {
    // The caller passes in an empty error string, which is written only on failure. The set may
    // then be empty or partly filled, so the error has to be looked at before the names are used.
    std::set<std::string> names;
    // The single quotes keep a path with spaces in one piece. Sending stderr into the pipe lets
    // the failure message below carry what nm itself complained about.
    const std::string cmd = std::string("nm -D --defined-only '") + KORBEX_SHARED_LIBRARY + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    // Only a failure to start the shell ends here. A missing nm still gives a valid pipe and is
    // noticed by the exit status at pclose.
    if (!p) {
        *error = "cannot run nm";
        return names;
    }
    char line[1024];
    std::string output;
    while (std::fgets(line, sizeof line, p)) {
        // Every line is kept, parsed or not, because whether nm failed is known only after the
        // last one has been read.
        output += line;
        char type = 0;
        // One byte more than the 899 characters sscanf may store, for the terminating zero.
        char name[900] = {};
        // "0000000000012340 T initDLL" (the address may be absent for absolute symbols)
        if (std::sscanf(line, "%*s %c %899s", &type, name) == 2) {
            std::string n(name);
            auto at = n.find('@');  // versioned names
            // Cuts from the first @ to the end, so both name@VER and name@@VER become plain name,
            // the form the tables use.
            if (at != std::string::npos) n.erase(at);
            // _init and _fini come from the toolchain, and absolute symbols, such as those a
            // linker may add for version nodes, are not functions. No other type is filtered: an
            // exported variable or weak symbol stays in the set and fails the test as
            // undocumented.
            if (n == "_init" || n == "_fini" || type == 'A') continue;
            names.insert(n);
        }
    }
    // pclose waits for the command and returns its status, so a nonzero value covers nm failing as
    // well as not being found. Without this check a broken run would look like a library that
    // lacks its functions.
    if (pclose(p) != 0) *error = "nm failed: " + output;
    return names;
}

// Puts each name on an indented line of its own for the failure messages; an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& n : v) s += "  " + n + "\n";
    return s;
}

// Guards the tables themselves, without reading the library: a row dropped by accident or a
// flipped setter flag changes a total. Whoever adds or removes a documented function has to update
// these numbers too.
TEST(ExportList, DocumentedListHasTheRightSize) {
    size_t remote = 0, local = 0;
    for (const Stem& s : kRemoteStems) remote += s.hasSetter ? 2 : 1;
    for (const Stem& s : kLocalStems) local += s.hasSetter ? 2 : 1;
    EXPECT_EQ(std::size(kRemoteStems), 147u);
    // 147 rows, 8 of them without a setter: 2 * 147 - 8 = 286 functions.
    EXPECT_EQ(remote, 286u);
    EXPECT_EQ(std::size(kLocalStems), 35u);
    // 35 rows, 3 of them without a setter: 2 * 35 - 3 = 67 functions.
    EXPECT_EQ(local, 67u);
    // The table is compiled in every build, so this holds without the motion layer too; only
    // documented() depends on the macro.
    EXPECT_EQ(std::size(kMotionFunctions), 34u);
}

// Compares in both directions, so neither a lost export nor a helper that leaks out of the library
// passes.
TEST(ExportList, SharedLibraryExportsExactlyTheDocumentedFunctions) {
    std::string error;
    const auto have = exported(&error);
    // Both assertions stop the test before the comparison; otherwise a failed nm run would list
    // the documented functions as missing and hide the real cause.
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_FALSE(have.empty()) << "no dynamic symbols read from " << KORBEX_SHARED_LIBRARY;
    const auto want = documented();
    // The two differences are collected in full before anything is reported, and both checks at
    // the end are EXPECTs, so one run shows everything that differs. A renamed function appears in
    // both lists, the old name as missing and the new one as extra. The sets iterate in sorted
    // order, which keeps the lists alphabetical.
    std::vector<std::string> missing, extra;
    for (const auto& n : want)
        if (!have.count(n)) missing.push_back(n);
    for (const auto& n : have)
        if (!want.count(n)) extra.push_back(n);
    EXPECT_TRUE(missing.empty()) << missing.size() << " documented functions not exported:\n" << join(missing);
    EXPECT_TRUE(extra.empty()) << extra.size() << " exported symbols not documented:\n" << join(extra);
}

}  // namespace
