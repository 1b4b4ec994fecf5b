// WriteQueue in process against a fake session: writes handed over in the
// order they came while the link is up, refused once past their deadline,
// reported once settled, and answered at a stop.
#include "gateway/write_queue.h"
#include "host/cli/item_syntax.h"
#include "host/model/statuses.h"
#include "host/run/session.h"

#include <gtest/gtest.h>

namespace {

using namespace gateway;
using host::Clock;

// Failures as the driver gives them: the kind's base plus the request's tag offset.
const int NoReply = StatusNoReply + 1;

// Takes every write, or refuses with `refusal`; a write's outcome is there
// once settle() gave it.
class FakeSession : public host::WriteTaker
{
public:
    QString queueWrite(const host::WriteSpec &asked, int *tagId) override
    {
        if (!refusal.isEmpty())
            return refusal;
        *tagId = nextTag_++;
        queued.push_back(asked.location.address.toStdString());
        return QString();
    }
    bool takeWriteOutcome(int tagId, host::WriteState *write) override
    {
        const auto it = settled_.find(tagId);
        if (it == settled_.end())
            return false;
        *write = it->second;
        settled_.erase(it);
        return true;
    }
    void nudge() override {}
    // The write of tag tagId settles with status.
    void settle(int tagId, int status)
    {
        host::WriteState w;
        w.tagId = tagId;
        w.status = status;
        host::RequestSlot slot;
        slot.queued = true;
        slot.settled = true;
        slot.status = status;
        w.requests.push_back(slot);
        settled_[tagId] = w;
    }

    QString refusal;
    std::vector<std::string> queued; // addresses, in the order handed over

private:
    int nextTag_ = 12;
    std::map<int, host::WriteState> settled_;
};

host::WriteSpec write(const char *item)
{
    host::WriteSpec w;
    EXPECT_EQ(host::parseWrite(QLatin1String("write"), QLatin1String(item), &w), QString());
    return w;
}

// Each write's results, in the order reported.
struct Results
{
    std::vector<std::string> texts;
    WriteDone done(const char *name)
    {
        return [this, name](const WriteResult &r) {
            texts.push_back(std::string(name) + ": " + (r.ok ? "ok " : "") + r.text.toStdString());
        };
    }
};

const Clock::time_point Far = Clock::now() + std::chrono::hours(1);

TEST(WriteQueue, HeldWhileTheLinkIsDownThenHandedOverInTheOrderTheyCame)
{
    FakeSession session;
    WriteQueue queue(session);
    Results results;
    queue.submit(write("D:100=1"), Far, results.done("a"));
    queue.submit(write("D:200=2"), Far, results.done("b"));
    queue.pump(false);
    EXPECT_TRUE(session.queued.empty());
    queue.submit(write("D:300=3"), Far, results.done("c"));
    queue.pump(true);
    EXPECT_EQ(session.queued, (std::vector<std::string>{"100", "200", "300"}));
    EXPECT_TRUE(queue.inFlight());
    EXPECT_TRUE(results.texts.empty());
    // Each reported once, as it settles, whatever the order.
    session.settle(13, NoReply);
    queue.pump(true);
    session.settle(12, StatusOk);
    session.settle(14, StatusOk);
    queue.pump(true);
    queue.pump(true);
    EXPECT_EQ(results.texts, (std::vector<std::string>{"b: no reply", "a: ok ok", "c: ok ok"}));
    EXPECT_FALSE(queue.inFlight());
}

TEST(WriteQueue, AWritePastItsDeadlineIsRefusedUnsent)
{
    FakeSession session;
    WriteQueue queue(session);
    Results results;
    const Clock::time_point now = Clock::now();
    queue.submit(write("D:100=1"), now - std::chrono::milliseconds(1), results.done("old"));
    queue.submit(write("D:200=2"), Far, results.done("young"));
    queue.pump(false);
    EXPECT_EQ(results.texts,
              (std::vector<std::string>{"old: not sent: older than its maximum age while the "
                                        "controller was away"}));
    // Expired even when the link is up at the turn it is due.
    queue.submit(write("D:300=3"), now - std::chrono::milliseconds(1), results.done("late"));
    queue.pump(true);
    EXPECT_EQ(session.queued, (std::vector<std::string>{"200"}));
    EXPECT_EQ(results.texts.size(), 2u);
    EXPECT_EQ(results.texts.back().substr(0, 15), "late: not sent:");
}

TEST(WriteQueue, ARefusalOfTheSessionIsTheWritesResult)
{
    FakeSession session;
    session.refusal = QLatin1String("not sent: the driver's list is full");
    WriteQueue queue(session);
    Results results;
    queue.submit(write("D:100=1"), Far, results.done("a"));
    queue.pump(true);
    EXPECT_EQ(results.texts, (std::vector<std::string>{"a: not sent: the driver's list is full"}));
    EXPECT_FALSE(queue.inFlight());
}

TEST(WriteQueue, AStopAnswersEveryWriteOnce)
{
    FakeSession session;
    WriteQueue queue(session);
    Results results;
    queue.submit(write("D:100=1"), Far, results.done("sent"));
    queue.submit(write("D:150=1"), Far, results.done("settled"));
    queue.pump(true);
    queue.submit(write("D:200=2"), Far, results.done("held"));
    queue.close();
    EXPECT_EQ(results.texts, (std::vector<std::string>{"held: not sent: the gateway stopped"}));
    // After the close, at once, unsent.
    queue.submit(write("D:300=3"), Far, results.done("after"));
    EXPECT_EQ(results.texts.back(), "after: not sent: the gateway is stopping");
    // What settled is told as it settled; the rest is not confirmed.
    session.settle(13, StatusOk);
    queue.abandon();
    EXPECT_EQ(results.texts,
              (std::vector<std::string>{
                  "held: not sent: the gateway stopped", "after: not sent: the gateway is stopping",
                  "settled: ok ok", "sent: not confirmed: the gateway stopped"}));
    EXPECT_FALSE(queue.inFlight());
    EXPECT_EQ(session.queued, (std::vector<std::string>{"100", "150"}));
}

} // namespace
