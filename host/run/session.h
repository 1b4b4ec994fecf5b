// One run of the host against the driver: the communication loop on its own
// thread, and the screen's side (writes, one-shot reads, reading values) for
// the thread that owns the session.
#ifndef BRENLOW_HOST_SESSION_H
#define BRENLOW_HOST_SESSION_H

#include "driver/brenlow.h"
#include "host/run/request_ledger.h"
#include "host/cli/options.h"
#include "host/platform/serial_port.h"
#include "host/trace/frame_trace.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class DriverApi;

struct LinkStats
{
    qint64 charsSent = 0;
    qint64 charsReceived = 0;
    double elapsedSeconds = 0; // of the communication loop
};

// The session's state at one moment, with the screen variables' values as
// the driver's image holds them.
struct Snapshot
{
    std::vector<ScreenVarState> vars;
    std::vector<WriteState> writes;
    std::vector<OnceReadState> onceReads;
    Counters counters;
    qint64 fullCycles = 0;
    LinkStats link;
    PortState portState = PortState::Open;
    bool portEverLost = false;
    QString gaveUp;            // why the loop stopped on its own, or empty
    qint64 discardedChars = 0; // arrived while the line settled
    int latestLateMs = 0;      // the longest delay after its frame of a late answer
    Clock::time_point at;
};

class Session
{
public:
    Session(DriverApi &driver, SerialPort &port, const Options &options);
    ~Session();

    // Attaches the settings, registers the callback, hands over the screen's
    // variables and starts the loop. Empty on success, else why not.
    QString start();

    // Screen side. Each returns an empty string, or why the driver refused.
    // *tagId, when given, names the write for takeWriteOutcome.
    QString queueWrite(const WriteSpec &asked, int *tagId = nullptr);
    QString queueOnceRead(const VarSpec &asked);
    // Nothing more will be queued: the run may end once all is settled.
    void screenReady();

    bool finished() const;
    // Once the write is settled: its state into *write, forgotten by the
    // session; false while it is not.
    bool takeWriteOutcome(int tagId, WriteState *write);
    // Full read cycles of the screen so far.
    qint64 readCycles() const;
    // Why the loop stopped on its own (the port stayed away), or empty.
    QString gaveUp() const;
    // Waits until a request completes or timeoutMs has passed.
    void waitForChange(int timeoutMs);
    void stop();

    Snapshot snapshot() const;

private:
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    static int BRENLOW_CALL callback(int context, int tagId, int tagSub, int result);

    void loop();
    // Hands the driver what its lists have room for, in the order asked.
    void feed();
    bool feedWrite(size_t write);
    bool feedOnceRead(size_t read);
    // After a bad reply, or before the next frame while an answer to this one
    // may still come: waits until the line has been quiet for the settle time
    // and at least leastMs, discarding what comes. acceptedLateMs is how late
    // the reply just taken may have been, kept as the run's settle time when
    // an answer comes after it. False when the port is gone.
    bool settle(int replyTimeoutMs, Clock::time_point sentAt, int acceptedLateMs, int leastMs);
    bool ensurePort();
    void portLost();
    void waitIdle(int timeoutMs);
    int wireMs(int frameBytes, int replyBytes) const;
    int replyTimeoutMs(int wireTimeMs) const;
    // Hands the reply to DataCom and books the outcome; true when the frame
    // is to be sent again.
    bool complete(const QByteArray &reply);

    DriverApi &driver_;
    SerialPort &port_;
    const Options &options_;
    FrameTrace trace_;
    ComInfo com_;

    // Serialises queueing with DataCom and the booking of its outcome, so the
    // driver's purge and the host's record of it see the same queue.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable wake_;
    RequestLedger ledger_;
    struct CallbackCall
    {
        int tagId;
        int tagSub;
        int result;
    };
    std::vector<CallbackCall> callbacks_; // made during one DataCom, on the loop thread
    int nextTag_ = TagsWithOffset;        // lower tags would shift the failure codes
    bool screenReady_ = false;
    PortState portState_ = PortState::Open;
    bool portEverLost_ = false;
    Clock::time_point lostAt_;
    QString gaveUp_;
    int settleFloorMs_ = 0; // the longest delay of a late answer
    // Sendings of the frame in flight that no whole reply has answered, the
    // earliest first; the loop's own.
    std::vector<Clock::time_point> unanswered_;
    qint64 discardedChars_ = 0;
    LinkStats link_;
    Clock::time_point loopStart_;
    Clock::time_point loopEnd_;
    bool loopEnded_ = false;

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace host

#endif
