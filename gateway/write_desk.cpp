#include "gateway/write_desk.h"

#include "host/model/statuses.h"
#include "host/output/result_texts.h"
#include "host/run/request_ledger.h"
#include "host/run/session.h"

namespace gateway {

namespace {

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

void WriteDesk::submit(const host::WriteSpec &write, host::Clock::time_point deadline,
                       WriteDone done)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) {
            Ticket t;
            t.write = write;
            t.deadline = deadline;
            t.done = std::move(done);
            held_.push_back(std::move(t));
            return;
        }
    }
    // After abandon() nothing pumps: a late write is answered at once.
    done(refusedWrite(QString::fromLatin1("not sent: the gateway is stopping")));
}

void WriteDesk::pump(bool linkUp)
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

void WriteDesk::expire(std::vector<Report> *reports)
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

void WriteDesk::handOver(bool linkUp, std::vector<Report> *reports)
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
            reports->push_back(Report(t.done, settledResult(state)));
        else
            reports->push_back(Report(t.done, refusedWrite(refused)));
        held_.pop_front();
    }
}

void WriteDesk::collect(std::vector<Report> *reports)
{
    for (size_t i = 0; i < sent_.size();) {
        host::WriteState state;
        if (!session_.takeWriteOutcome(sent_[i].tagId, &state)) {
            ++i;
            continue;
        }
        reports->push_back(Report(sent_[i].done, settledResult(state)));
        sent_.erase(sent_.begin() + std::ptrdiff_t(i));
    }
}

void WriteDesk::abandon()
{
    std::vector<Report> reports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        collect(&reports);
        const WriteResult stopped =
            refusedWrite(QString::fromLatin1("not confirmed: the gateway stopped"));
        for (Ticket &t : held_)
            reports.push_back(Report(t.done, stopped));
        for (Ticket &t : sent_)
            reports.push_back(Report(t.done, stopped));
        held_.clear();
        sent_.clear();
    }
    for (Report &r : reports)
        r.first(r.second);
}

} // namespace gateway
