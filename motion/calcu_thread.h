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
        FeedSyncVelocity = 2,          // 0x60FF, sampled velocity
        FeedSyncTorque = 3,            // 0x6071, linear ramp
    };

    explicit CalcuThread(QObject* parent = nullptr);
    ~CalcuThread() override;

    // The one worker of the process.
    static CalcuThread& instance();

    // Ends the running motion (no final write) and returns once run() has
    // returned; at once when nothing runs.
    void stopAndWait();

    void run() override;

    // Parameters of the next motion, guarded by paramMutex.
    float targetPos = 0.0f;
    float startPos = 0.0f;
    float startVel = 0.0f;
    float maxVel = 0.0f;  // velocity feed: also the final value written
    float profileAcc = 0.0f;
    float profileDec = 0.0f;
    int32_t feedMode = 0;
    float torqueStart = 0.0f;
    float torqueTarget = 0.0f;
    float torqueSlope = 0.0f;  // units per second; the sign is ignored
    QMutex paramMutex;

    // True while run() produces set-points; clear it to stop the worker.
    std::atomic<bool> running{false};

signals:
    void setLocalInterpolationDataRecordSignal(int value);
    void setLocalTargetPosSignal(int value);
    void setLocalTargetVelocitySignal(int value);

private slots:
    void setLocalInterpolationDataRecordSlot(int value);
    void setLocalTargetPosSlot(int value);
    void setLocalTargetVelocitySlot(int value);

private:
    template <typename ValueAt>
    bool feedFor(int32_t feed, qint64 duration, ValueAt valueAt);
    bool feedProfile(int32_t feed);
    bool feedTorque(float start, float target, float slope);
};

// The parameters a cyclic command hands to the worker.
struct SetpointFeed {
    int32_t feedMode = 0;
    float targetPos = 0.0f;
    float startPos = 0.0f;
    float startVel = 0.0f;
    float maxVel = 0.0f;
    float profileAcc = 0.0f;
    float profileDec = 0.0f;
    float torqueStart = 0.0f;
    float torqueTarget = 0.0f;
    float torqueSlope = 0.0f;
};

// Stops the worker, hands it the parameters under its mutex and starts it.
void startSetpointFeed(const SetpointFeed& feed);

// Truncates toward zero; a value outside the 32-bit range, or NaN, gives
// INT32_MIN (what the x86 conversion yields) instead of undefined behaviour.
int32_t truncToInt32(double value);
