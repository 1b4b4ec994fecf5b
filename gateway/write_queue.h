// Writes from the gateway's clients on their way to the controller: held
// while the link is down, refused unsent once too old, handed to the session
// in the order they came while it is up, and each reported once settled:
// acknowledged by the controller (one log line), or failed with the driver's
// outcome.
#ifndef BRENLOW_GATEWAY_WRITE_QUEUE_H
#define BRENLOW_GATEWAY_WRITE_QUEUE_H

#include "host/cli/options.h"
#include "host/platform/steady_clock.h"

#include <QtCore/QString>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace host {
class WriteTaker;
struct WriteState;
} // namespace host

namespace gateway {

struct WriteResult
{
    bool ok = false;
    int status = 0; // the driver's outcome code; 0 when it never went out
    QString text;   // "ok", "41 no reply", or why it was not sent
};

using WriteDone = std::function<void(const WriteResult &)>;

class WriteQueue
{
public:
    explicit WriteQueue(host::WriteTaker &session) : session_(session) {}

    // Takes a write, asked by who (a client, for the log); done is called
    // once, from the thread that pumps, or at once from the caller's when
    // the queue is closed already.
    void submit(const host::WriteSpec &write, host::Clock::time_point deadline, WriteDone done,
                const QString &who = QString());
    // Hands held writes over while the link is up, refuses those past their
    // deadline, and reports the settled ones.
    void pump(bool linkUp);
    // At stop: held writes are refused unsent, and every write submitted
    // after at once; those handed over still settle through pump().
    void close();
    // Writes handed over and not yet settled.
    bool inFlight();
    // Writes held while the link is down: each refused once past its deadline.
    bool holding();
    // Once nothing pumps: every write not settled is reported as not
    // confirmed.
    void abandon();

private:
    struct Ticket
    {
        host::WriteSpec write;
        host::Clock::time_point deadline;
        WriteDone done;
        QString who;
        int tagId = 0;
    };
    using Report = std::pair<WriteDone, WriteResult>;

    // Held writes past their deadline, wherever they wait.
    void expire(std::vector<Report> *reports);
    void handOver(bool linkUp, std::vector<Report> *reports);
    void collect(std::vector<Report> *reports);
    // The report of a settled write; an acknowledged one is logged.
    static Report settled(const Ticket &t, const host::WriteState &state);

    host::WriteTaker &session_;
    std::mutex mutex_;
    bool closed_ = false;
    std::deque<Ticket> held_;
    std::vector<Ticket> sent_;
};

// The result of a write refused before it went out.
WriteResult refusedWrite(const QString &why);

// The longest a stop waits for the writes on the line.
const int StopWaitCapMs = 30000;

// How long one request may keep the line, as the session runs it: every
// sending of the longest frame with its reply timeout, the quiet time between
// sendings, and the watch for a late reply after the last; at most
// StopWaitCapMs.
int stopWaitMs(const host::Options &options);

} // namespace gateway

#endif
