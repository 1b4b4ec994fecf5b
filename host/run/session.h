// One run of the host against the driver: the communication loop on its own
// thread, and the screen's side (writes, one-shot reads, reading values) for
// the thread that owns the session. The loop's parts are their own: line
// timing, the late-reply guard, the port keeper and the request feeder.
#ifndef BRENLOW_HOST_SESSION_H
#define BRENLOW_HOST_SESSION_H

#include "driver/brenlow.h"
#include "host/cli/options.h"
#include "host/platform/serial_port.h"
#include "host/run/late_reply_guard.h"
#include "host/run/port_keeper.h"
#include "host/run/request_feeder.h"
#include "host/run/request_ledger.h"
#include "host/trace/frame_trace.h"

#include <atomic>
#include <condition_variable>
#include <functional>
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

// The link as every output names it: the port gone, the controller not
// answering (from a request given up with no reply byte, until every screen
// variable was read well after it answered again), the line noisy, replies
// arriving after --timeout-ms (the host waits longer for them), or open.
enum class LinkState { Open, Late, NotAnswering, Noisy, Gone };

// The line's counts and state as the loop keeps them: the session holds one
// and every snapshot copies it whole, so a new count is one member here.
struct LineRecord
{
    LinkStats link;
    PortState portState = PortState::Open;
    bool portEverLost = false;
    QString gaveUp;            // why the loop stopped on its own, or empty
    qint64 discardedChars = 0; // arrived while the line settled
    int lateReplies = 0;       // whole replies among them
    int openReplies = 0;       // those among them heard at an opening of the port
    int latestLateMs = 0;      // the longest delay after its frame of a late reply
    qint64 noisySettles = 0;   // settles that ended with the line still not quiet
    // The controller gave up no reply byte to the last request, or answered
    // again at answeredAt (default: it never went silent); a value read
    // before answeredAt is stale.
    bool notAnswering = false;
    Clock::time_point answeredAt;
    int heldBursts = 0;     // of answers a resumed controller held, discarded
    int replyTimeoutMs = 0; // raised by late replies above --timeout-ms; 0: not
};

// The session's state at one moment, with the screen variables' values as
// their last reads brought them.
struct Snapshot : LineRecord
{
    std::vector<ScreenVarState> vars;
    std::vector<WriteState> writes;
    std::vector<OnceReadState> onceReads;
    Counters counters;
    qint64 fullCycles = 0;
    bool traceLost = false; // the trace file could not be written
    Clock::time_point at;
};

// The link's state in a snapshot: the one rule every output and the gateway
// follow.
LinkState linkStateOf(const Snapshot &s);

// Told of the served state as it changes, under the session's lock on the
// thread that changed it: a listener copies what it keeps and returns.
class ReadBackListener
{
public:
    // At start: the screen variables as booked, and the line.
    virtual void screenSet(const std::vector<ScreenVarState> &vars, const LineRecord &line) = 0;
    // Units [first, end) of screen variable i changed: read (values, times,
    // outcomes), or a write to them booked or settled.
    virtual void varChanged(size_t i, const ScreenVarState &var, int first, int end) = 0;
    // The port's state or the controller's answering may have changed.
    virtual void lineChanged(const LineRecord &line) = 0;

protected:
    ~ReadBackListener() = default;
};

// The session's state as its readers ask for it.
class SnapshotSource
{
public:
    virtual Snapshot snapshot() const = 0;

protected:
    ~SnapshotSource() = default;
};

// Writes handed to a session, and their outcomes taken once settled.
class WriteTaker
{
public:
    // Empty, or why the driver cannot take it; *tagId names the write.
    virtual QString queueWrite(const WriteSpec &asked, int *tagId) = 0;
    // Once the write is settled: its state into *write, forgotten by the
    // session; false while it is not.
    virtual bool takeWriteOutcome(int tagId, WriteState *write) = 0;
    // Wakes those waiting for news: a write was submitted.
    virtual void nudge() = 0;

protected:
    ~WriteTaker() = default;
};

class Session final : public SnapshotSource, public WriteTaker
{
public:
    Session(DriverApi &driver, SerialPort &port, const Options &options);
    ~Session();

    // Attaches the settings, registers the callback, hands over the screen's
    // variables and starts the loop. Empty on success, else why not.
    QString start();
    // Before start(): the caller tells the controller's silence itself (the
    // gateway, which holds its lines about the link to one every 10 s), so
    // the session says nothing of it.
    void leaveSilenceUntold() { tellSilence_ = false; }
    // Before start(): the listener is told of every change of the served
    // state from the start on.
    void follow(ReadBackListener *listener) { listeners_.push_back(listener); }

    // Screen side: books a request, handed to the driver once the screen is
    // ready. Each returns an empty string, or why the driver cannot take it.
    // *tagId, when given, names the write for takeWriteOutcome.
    QString queueWrite(const WriteSpec &asked, int *tagId = nullptr) override;
    QString queueOnceRead(const VarSpec &asked);
    // Nothing more will be queued: hands over the first batch and lets the
    // loop start; the run may end once all is settled. Empty, or why the
    // driver refused a request.
    QString screenReady();

    bool finished() const;
    bool takeWriteOutcome(int tagId, WriteState *write) override;
    // Full read cycles of the screen so far.
    qint64 readCycles() const;
    // Why the loop stopped on its own (the port stayed away), or empty.
    QString gaveUp() const;
    // Waits until timeoutMs has passed or there is news: a write or one-shot
    // read settled, a request failed, the link changed, the values may have
    // turned live (the reads of a cycle after a failure or a change of the
    // link), the loop stopped, nudge() was called; with readCycle, also a
    // read cycle completed. Other completions wake no one.
    void waitForChange(int timeoutMs, bool readCycle);
    // Wakes those in waitForChange: the caller has news for them.
    void nudge() override;
    // Called, from then on, whenever what a screen variable or the link
    // shows may have changed (a read that changed a value or a status, a
    // write queued or settled, the link's state), under the session's lock,
    // on the loop's thread or the caller's: it only signals another thread.
    // Empty: none.
    void setChangeNotice(const std::function<void()> &notice);
    void stop();

    Snapshot snapshot() const override;
    // The line's counters alone, for a caller that looks often.
    LinkStats linkStats() const;

private:
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    static int BRENLOW_CALL callback(int context, int tagId, int tagSub, int result);

    // The loop thread's.
    void loop();
    // One frame out, its reply in and judged, and the settle after it.
    void exchange(const FrameRecord &frame, bool *resend);
    // Waits until the line has been quiet for as long as the guard asks,
    // discarding what comes, or the settle's limit; *quiet unless the limit
    // came first. False when the port is gone.
    bool settle(bool *quiet);
    // After each exchange: whether the line fell quiet before the next frame.
    void lineHeard(bool quiet);
    // While the controller is silent, a reply counts only once the line
    // stayed quiet for the late window after it; *more gets what came in it.
    // False when the port is gone.
    bool probeHeld(int windowMs, QByteArray *more, bool *held);
    // After each exchange: whether the controller answers, and a raised reply
    // timeout said once. replyAt: when the reply came.
    void noteAnswering(Clock::time_point replyAt, int configuredTimeoutMs);
    bool ensurePort();
    // Before the first frame on a port just opened: the line is watched
    // until quiet for the late window, so that an answer to a frame sent
    // before (another program's) is taken for none of ours. False when the
    // port is gone.
    bool watchOpening();
    void portLost();
    void waitIdle(int timeoutMs);
    // With a poll period: true while the next read cycle is not yet due
    // (having waited for it a while), with nothing else to send.
    bool holdCycle();
    // Hands the reply to DataCom and books the outcome; true when the frame
    // is to be sent again.
    bool complete(const QByteArray &reply);
    // Under mutex_: the listeners told of the line.
    void tellLine();
    // Under mutex_: news for the waiters, told to the change notice too.
    void changed();
    // Under mutex_: tells the change notice alone.
    void tellChange();
    // Under mutex_: the link changed or a request failed. Waiters are woken,
    // and again at each completion of the read cycle after it.
    void tellNews();

    // Set before the loop starts, read by both threads.
    DriverApi &driver_;
    SerialPort &port_;
    const Options &options_;
    ComInfo com_; // the driver's settings, shared with it as plain integers

    // The loop thread's own.
    FrameTrace trace_;
    LateReplyGuard guard_;
    PortKeeper keeper_;
    bool tellSilence_ = true;
    std::vector<ReadBackListener *> listeners_; // set before the loop starts
    bool openWatch_ = false;   // the port was opened and no frame has gone out since
    qint64 cycleBegunAt_ = -1; // cyclic completions when the current read cycle began
    Clock::time_point cycleStart_;

    // Shared, under mutex_. It also serialises queueing with DataCom and the
    // booking of its outcome, so the driver's purge and the host's record of
    // it see the same queue.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> changeNotice_;
    std::condition_variable wake_;
    RequestLedger ledger_;
    RequestFeeder feeder_;
    struct CallbackCall
    {
        int tagId;
        int tagSub;
        int result;
    };
    std::vector<CallbackCall> callbacks_; // made during one DataCom, on the loop thread
    bool screenReady_ = false;
    LineRecord line_;
    qint64 newsUntil_ = 0;   // cyclic completions up to which each one is news
    bool news_ = false;      // since the last waitForChange
    bool cycleDone_ = false; // a read cycle completed since the last wait for one
    int cycleWaiters_ = 0;   // in waitForChange for a read cycle
    Clock::time_point loopStart_;
    Clock::time_point loopEnd_;
    bool loopEnded_ = false;

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace host

#endif
