#pragma once
// The motion layer's worker: while a cyclic motion runs it writes a fresh
// set-point into the master's dictionary every millisecond, from where the
// master's transmit PDO carries it to the drive.
#include <QMutex>
#include <QThread>
#include <atomic>
#include <cstdint>

class CalcuThread : public QThread {
    Q_OBJECT
public:
    // What run() feeds.
    enum FeedMode : int32_t {
        FeedInterpolatedPosition = 0,  // 0x60C1 sub 1, sampled position
        FeedSyncPosition = 1,          // 0x607A, sampled position
        FeedSyncVelocity = 2,          // 0x60FF, velocity ramp, then held until stopped
        FeedSyncTorque = 3,            // 0x6071, linear ramp (16-bit range)
    };

    explicit CalcuThread(QObject* parent = nullptr);
    ~CalcuThread() override;

    // The one worker of the process.
    static CalcuThread& instance();

    // Ends the running motion (no final write) and returns once run() has
    // returned; at once when nothing runs. A motion it ends counts as
    // stopped by the host.
    void stopAndWait();

    void run() override;

    // Parameters of the next motion, guarded by paramMutex.
    double targetPos = 0.0;
    double startPos = 0.0;
    double startVel = 0.0;
    double maxVel = 0.0;  // velocity feed: the velocity to ramp to and hold
    double profileAcc = 0.0;
    double profileDec = 0.0;
    int32_t feedMode = 0;
    double torqueStart = 0.0;
    double torqueTarget = 0.0;
    double torqueSlope = 0.0;  // units per second; the sign is ignored
    int32_t nodeId = 0;        // whose motion state the feed keeps (0: none)
    int32_t syncPeriodMs = 0;  // > 0: stop when no SYNC is seen for 10 periods
    QMutex paramMutex;

    // True while run() produces set-points; clear it to stop the worker.
    std::atomic<bool> running{false};

    // The feed of the last motion and what it commanded last: written by
    // the worker on every pass, read by a command that continues a motion.
    std::atomic<int32_t> lastNode{0};
    std::atomic<int32_t> lastFeed{-1};
    std::atomic<double> lastSetpoint{0.0};  // position or velocity or torque, as fed
    std::atomic<double> lastVelocity{0.0};  // of the position feeds' profile
    // Counts finished runs; stopAndWait() synchronises with the last one.
    std::atomic<uint64_t> runsEnded{0};

signals:
    void setLocalInterpolationDataRecordSignal(int value);
    void setLocalTargetPosSignal(int value);
    void setLocalTargetVelocitySignal(int value);

private slots:
    void setLocalInterpolationDataRecordSlot(int value);
    void setLocalTargetPosSlot(int value);
    void setLocalTargetVelocitySlot(int value);

public:
    // Why a feed ended.
    enum class Outcome { Done, Stopped, DriveFault, NoSync, SendFailed };

private:
    template <typename ValueAt>
    Outcome feedFor(int32_t feed, int32_t node, int32_t syncPeriodMs, qint64 duration, ValueAt valueAt);
};

// The parameters a cyclic command hands to the worker.
struct SetpointFeed {
    int32_t feedMode = 0;
    double targetPos = 0.0;
    double startPos = 0.0;
    double startVel = 0.0;
    double maxVel = 0.0;
    double profileAcc = 0.0;
    double profileDec = 0.0;
    double torqueStart = 0.0;
    double torqueTarget = 0.0;
    double torqueSlope = 0.0;
    int32_t nodeId = 0;
    int32_t syncPeriodMs = 0;
};

// Whether the feed can be computed (finite times and values); a feed that
// cannot moves nothing, so a command checks it before it starts one.
bool feedPlannable(const SetpointFeed& feed);

// Stops the worker, hands it the parameters under its mutex and starts it.
void startSetpointFeed(const SetpointFeed& feed);

// Truncates toward zero; a value outside the 32-bit range, or NaN, gives
// INT32_MIN (what the x86 conversion yields) instead of undefined behaviour.
int32_t truncToInt32(double value);

// A torque value limited to the 16-bit range of 0x6071 (NaN gives 0).
int16_t clampTorque(double value);
