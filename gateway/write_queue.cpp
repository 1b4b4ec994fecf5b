#include "gateway/write_queue.h"

#include "host/model/formats.h"
#include "host/model/statuses.h"
#include "host/output/messages.h"
#include "host/output/result_texts.h"
#include "host/run/line_timing.h"
#include "host/run/request_ledger.h"
#include "host/run/session.h"

#include <algorithm>

namespace gateway {

namespace {

// The longest frame or reply, in characters: a forwarding write's header and
// end, and four hex digits a word of its data.
const int FrameOverhead = 24;
const int CharsPerWord = 4;

WriteResult settledResult(const host::WriteState &write)
{
    WriteResult r;
    r.status = host::writeSent(write) ? write.status : 0;
    // "ok", "no reply", "not sent: dropped after a failure", with the units
    // written when a write of several requests was not acknowledged whole.
    r.text = host::writeMeaning(write);
    r.ok = host::isWritten(write);
    return r;
}

} // namespace

WriteResult refusedWrite(const QString &why)
{
    WriteResult r;
    r.text = why;
    return r;
}

int stopWaitMs(const host::Options &o)
{
    const int longest = FrameOverhead + CharsPerWord * o.maxUnits;
    const int reply = host::replyTimeoutMs(o.line, host::wireMs(o.line, longest, longest));
    const qint64 ms = qint64(o.retries + 1) * reply
        + qint64(o.retries) * host::quietMs(o.line, reply, 0)
        + host::lateWatchMs(o.line, reply, o.reconnectS);
    return int(std::min<qint64>(ms, StopWaitCapMs));
}

void WriteQueue::submit(const host::WriteSpec &write, host::Clock::time_point deadline,
                        WriteDone done, const QString &who)
{
    bool taken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) {
            Ticket t;
            t.write = write;
            t.deadline = deadline;
            t.done = std::move(done);
            t.who = who;
            held_.push_back(std::move(t));
            taken = true;
        }
    }
    if (taken) {
        // The pump hands it over at once.
        session_.nudge();
        return;
    }
    // A stop takes no more writes: a late one is answered at once.
    done(refusedWrite(QString::fromLatin1("not sent: the gateway is stopping")));
}

void WriteQueue::pump(bool linkUp)
{
    std::vector<Report> reports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handOver(linkUp, &reports);
        collect(&reports);
    }
    // Outside the lock: a report may submit again.
    for (Report &r : reports)
        r.first(r.second);
}

void WriteQueue::expire(std::vector<Report> *reports)
{
    const host::Clock::time_point now = host::Clock::now();
    for (auto t = held_.begin(); t != held_.end();) {
        if (now < t->deadline) {
            ++t;
            continue;
        }
        reports->push_back(
            Report(t->done,
                   refusedWrite(QString::fromLatin1("not sent: older than its maximum age "
                                                    "while the controller was away"))));
        t = held_.erase(t);
    }
}

void WriteQueue::handOver(bool linkUp, std::vector<Report> *reports)
{
    expire(reports);
    // In the order they came, while the link is up.
    while (linkUp && !held_.empty()) {
        Ticket &t = held_.front();
        const QString refused = session_.queueWrite(t.write, &t.tagId);
        host::WriteState state;
        if (refused.isEmpty())
            sent_.push_back(t);
        else if (session_.takeWriteOutcome(t.tagId, &state))
            reports->push_back(settled(t, state));
        else
            reports->push_back(Report(t.done, refusedWrite(refused)));
        held_.pop_front();
    }
}

void WriteQueue::collect(std::vector<Report> *reports)
{
    for (size_t i = 0; i < sent_.size();) {
        host::WriteState state;
        if (!session_.takeWriteOutcome(sent_[i].tagId, &state)) {
            ++i;
            continue;
        }
        reports->push_back(settled(sent_[i], state));
        sent_.erase(sent_.begin() + std::ptrdiff_t(i));
    }
}

WriteQueue::Report WriteQueue::settled(const Ticket &t, const host::WriteState &state)
{
    const WriteResult r = settledResult(state);
    if (r.ok) {
        const host::AreaSpec &area = *t.write.location.area;
        const QString name =
            t.write.name.isEmpty() ? QString() : QString::fromLatin1(" (%1)").arg(t.write.name);
        const QString who = t.who.isEmpty() ? QString() : QString::fromLatin1(", for ") + t.who;
        host::logMessage(
            QString::fromLatin1("write %1:%2%3=%4 acknowledged by the controller%5")
                .arg(
                    QLatin1String(area.name), t.write.location.address, name,
                    host::valueTexts(area, t.write.format, t.write.values).join(QLatin1String(",")),
                    who));
    }
    return Report(t.done, r);
}

void WriteQueue::close()
{
    std::vector<Report> reports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        const WriteResult stopped =
            refusedWrite(QString::fromLatin1("not sent: the gateway stopped"));
        for (Ticket &t : held_)
            reports.push_back(Report(t.done, stopped));
        held_.clear();
    }
    for (Report &r : reports)
        r.first(r.second);
}

bool WriteQueue::inFlight()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !sent_.empty();
}

bool WriteQueue::holding()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !held_.empty();
}

void WriteQueue::abandon()
{
    close();
    std::vector<Report> reports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        collect(&reports);
        const WriteResult stopped =
            refusedWrite(QString::fromLatin1("not confirmed: the gateway stopped"));
        for (Ticket &t : sent_)
            reports.push_back(Report(t.done, stopped));
        sent_.clear();
    }
    for (Report &r : reports)
        r.first(r.second);
}

} // namespace gateway
