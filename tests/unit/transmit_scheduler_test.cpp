// Choosing the next request: the frame in flight first, then writes,
// one-shot reads and cyclic reads by priority with burst limits.
#include "tests/support/callback_recorder.h"
#include "tests/support/loop_driver.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <vector>

using namespace brenlow;

namespace {

// Each test gets a fresh LoopDriver, so queues and counters start anew. comCommunication picks a
// request and builds its frame; dataCom takes the answer, which is what moves the lists on. The
// tests drive these two by hand and read the source, burst counters and lists in between.
class TransmitScheduler : public ::testing::Test
{
protected:
    TransmitScheduler()
    {
        recordNoticesOf(loop.state);
        // An arbitrary mark: the tests of dropped one-shot reads expect it back in the notice,
        // which shows that the context is passed through.
        loop.com.callbackContext = 77;
    }

    // These accessors return references, so a test can preset a counter or queue a request in the
    // live state and read the result from the same place.
    Brenlow &s() { return loop.state; }
    RequestList &writes() { return s().lists.writeList; }
    RequestList &onces() { return s().lists.onceList; }
    RequestList &cyclic() { return s().lists.cyclicList; }

    // Picks and answers one request; the tagId of the request served, or 0.
    int serveOne()
    {
        // A null frame gives 0, so requests served through here need nonzero tags to be told apart
        // from an empty call.
        FrameRecord *frame = loop.comCommunication();
        if (!frame)
            return 0;
        // Copied before the answer goes in, so the frame record is not read after dataCom has
        // completed it.
        const int tag = frame->var.tagId;
        EXPECT_EQ(loop.dataCom(answerTo(*frame))->status, StatusOk) << "tag " << tag;
        return tag;
    }

    LoopDriver loop;
};

// A write would normally beat a cyclic read, but it is queued here after the read was picked.
// Until an answer arrives, every further call must return the same record and leave the
// scheduler's state alone.
TEST_F(TransmitScheduler, FrameInFlightGoesOutAgainUnchanged)
{
    LoopDriver::queue(cyclic(), readRequest(AreaD, 100, 2, 5));
    FrameRecord *first = loop.comCommunication();
    ASSERT_NE(first, nullptr);
    // A copy is kept because first points at the live record, and comparing that with itself would
    // show nothing.
    const QByteArray bytes = first->bytes;
    LoopDriver::queue(writes(), writeRequest(AreaD, 0, 1, QByteArray(2, '\0')));
    loop.com.cycleDone = 0;
    // Values that a new pick would disturb: picking the write would make writeBurst 4, and a
    // cyclic pick would set both counters to 0.
    s().writeBurst = 3;
    s().onceBurst = 4;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loop.comCommunication(), first);
        EXPECT_EQ(s().pendingFrames.size(), 1) << "nothing built";
        EXPECT_EQ(first->bytes, bytes);
        EXPECT_EQ(s().source, int(SourceCyclic));
        EXPECT_EQ(s().writeBurst, 3);
        EXPECT_EQ(s().onceBurst, 4);
        EXPECT_EQ(loop.com.cycleDone, 0);
    }
}

TEST_F(TransmitScheduler, NothingToSendRaisesCycleDoneAndResetsBursts)
{
    // The values are preset again on each pass, so the second empty call has to do the whole reset
    // too and cannot lean on the first.
    for (int i = 0; i < 2; ++i) {
        loop.com.cycleDone = 0;
        s().writeBurst = 2;
        s().onceBurst = 5;
        EXPECT_EQ(loop.comCommunication(), nullptr);
        EXPECT_EQ(loop.com.cycleDone, 1);
        EXPECT_EQ(s().writeBurst, 0);
        EXPECT_EQ(s().onceBurst, 0);
        EXPECT_EQ(s().source, int(SourceNone)) << "source keeps its value";
    }
}

TEST_F(TransmitScheduler, FullWriteBurstGivesTheOneShotReadItsTurn)
{
    LoopDriver::queue(writes(), writeRequest(AreaD, 0, 1, QByteArray(2, '\0'), 1));
    LoopDriver::queue(onces(), readRequest(AreaD, 10, 1, 2));
    // Starts at the limit instead of serving five writes first. The queued write is passed over,
    // and the one-shot pick leaves writeBurst at 5, so writes stay held back until a cyclic pick
    // or an empty call clears the counter.
    s().writeBurst = 5;
    FrameRecord *frame = loop.comCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->var.tagId, 2);
    EXPECT_EQ(s().source, int(SourceOnce));
    EXPECT_EQ(s().writeBurst, 5);
    EXPECT_EQ(s().onceBurst, 1);
}

TEST_F(TransmitScheduler, CyclicPickResetsBothBursts)
{
    LoopDriver::queue(cyclic(), readRequest(AreaD, 10, 1, 3));
    s().writeBurst = 4;
    s().onceBurst = 2;
    loop.com.cycleDone = 0;
    ASSERT_NE(loop.comCommunication(), nullptr);
    EXPECT_EQ(s().source, int(SourceCyclic));
    EXPECT_EQ(s().writeBurst, 0);
    EXPECT_EQ(s().onceBurst, 0);
    EXPECT_EQ(loop.com.cycleDone, 0);
}

// Picking does not take a request off its list; that happens when the answer is handled. The write
// therefore still counts as queued while its frame is out.
TEST_F(TransmitScheduler, RequestsStayQueuedWhileInFlight)
{
    LoopDriver::queue(writes(), writeRequest(AreaD, 0, 1, QByteArray(2, '\0'), 1));
    LoopDriver::queue(cyclic(), readRequest(AreaD, 10, 1, 3));
    ASSERT_NE(loop.comCommunication(), nullptr);
    EXPECT_EQ(writes().size(), 1);
    EXPECT_EQ(cyclic().size(), 1);
}

struct FormatCase
{
    int list; // RequestSource
    // Zero selects the frame that starts with 0x02; the nonzero values tried here, 1, 3 and -1,
    // all select the other one.
    int forwardMode;
    int firstByte; // of the frame built
    int length;
};

class TransmitSchedulerFormat : public TransmitScheduler,
                                public ::testing::WithParamInterface<FormatCase>
{};

// The list decides between a write and a read frame, and forwardMode decides the framing around
// it. One-shot and cyclic reads give the same lengths: 11 bytes plain, 22 forwarded.
TEST_P(TransmitSchedulerFormat, BuilderFollowsListAndForwardMode)
{
    const FormatCase &c = GetParam();
    loop.com.forwardMode = c.forwardMode;
    if (c.list == SourceWrite)
        LoopDriver::queue(writes(), writeRequest(AreaD, 100, 1, QByteArray("\x34\x12", 2)));
    else
        LoopDriver::queue(c.list == SourceOnce ? onces() : cyclic(), readRequest(AreaD, 100, 2));
    FrameRecord *frame = loop.comCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(s().source, c.list);
    EXPECT_EQ(quint8(frame->bytes.at(0)), c.firstByte);
    EXPECT_EQ(frame->length, c.length);
}

// In the forwarded rows the first byte equals the frame length: 24 for the write, 0x16 = 22 for
// the reads. The rows with 3 and -1 show that the mode is not simply compared with 1.
const FormatCase formatCases[] = {
    {SourceWrite, 0, 0x02, 15}, {SourceWrite, 1, 24, 24},    {SourceOnce, 0, 0x02, 11},
    {SourceOnce, 3, 0x16, 22},  {SourceCyclic, 0, 0x02, 11}, {SourceCyclic, -1, 0x16, 22},
};

INSTANTIATE_TEST_SUITE_P(TransmitScheduler, TransmitSchedulerFormat,
                         ::testing::ValuesIn(formatCases));

// The mode changes while a frame is out. The repeat keeps its old 0x02 form, and only the pick
// after the answer builds the same cyclic read in the new form, starting with 0x16.
TEST_F(TransmitScheduler, ForwardModeIsReadAtThePickOnly)
{
    LoopDriver::queue(cyclic(), readRequest(AreaD, 100, 2));
    FrameRecord *frame = loop.comCommunication();
    ASSERT_NE(frame, nullptr);
    loop.com.forwardMode = 1;
    EXPECT_EQ(loop.comCommunication()->bytes.at(0), '\x02') << "the frame in flight stays";
    loop.dataCom(answerTo(*frame));
    frame = loop.comCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->bytes.at(0), '\x16');
}

// The 13 calls with W1-W7, O1-O2 and C1-C3 queued, every request answered at
// once: five writes, the one-shot reads, a cyclic read, the rest of the writes.
TEST_F(TransmitScheduler, ServesFiveWritesFiveOnceReadsOneCyclicRead)
{
    // The hundreds digit of a tag names its list: 1 for writes, 2 for one-shot reads, 3 for cyclic
    // reads. The step table can be read by that.
    for (int w = 1; w <= 7; ++w)
        LoopDriver::queue(writes(), writeRequest(AreaD, w, 1, QByteArray(2, char(w)), 100 + w));
    for (int o = 1; o <= 2; ++o)
        LoopDriver::queue(onces(), readRequest(AreaD, 200 + o, 1, 200 + o));
    for (int c = 1; c <= 3; ++c)
        LoopDriver::queue(cyclic(), readRequest(AreaD, 300 + c, 1, 300 + c));
    struct Step
    {
        int tag;
        int source;
        int writeBurst;
        int onceBurst;
        int cycleDone;
        int writes;
        int onces;
        int cyclicHead;
    };
    // Call 8 shows the turn passing on: writeBurst is 5 and no one-shot read is left, so 301 goes
    // out, both counters drop to 0, and 106 follows. An answered cyclic read moves to the back, so
    // the head runs 301, 302, 303, 301. cycleDone is not cleared between calls and stays 1 once
    // raised.
    const Step steps[] = {
        {101, 1, 1, 0, 0, 6, 2, 301}, {102, 1, 2, 0, 0, 5, 2, 301}, {103, 1, 3, 0, 0, 4, 2, 301},
        {104, 1, 4, 0, 1, 3, 2, 301}, {105, 1, 5, 0, 1, 2, 2, 301}, {201, 2, 5, 1, 1, 2, 1, 301},
        {202, 2, 5, 2, 1, 2, 0, 301}, {301, 0, 0, 0, 1, 2, 0, 302}, {106, 1, 1, 0, 1, 1, 0, 302},
        {107, 1, 2, 0, 1, 0, 0, 302}, {302, 0, 0, 0, 1, 0, 0, 303}, {303, 0, 0, 0, 1, 0, 0, 301},
        {301, 0, 0, 0, 1, 0, 0, 302},
    };
    int call = 0;
    for (const Step &step : steps) {
        ++call;
        EXPECT_EQ(serveOne(), step.tag) << "call " << call;
        EXPECT_EQ(s().source, step.source) << "call " << call;
        EXPECT_EQ(s().writeBurst, step.writeBurst) << "call " << call;
        EXPECT_EQ(s().onceBurst, step.onceBurst) << "call " << call;
        EXPECT_EQ(loop.com.cycleDone, step.cycleDone) << "call " << call;
        EXPECT_EQ(writes().size(), step.writes) << "call " << call;
        EXPECT_EQ(onces().size(), step.onces) << "call " << call;
        // Must stop the test on a mismatch, since first() on an empty list is undefined. The size
        // stays 3 because answered cyclic reads are requeued, not removed.
        ASSERT_EQ(cyclic().size(), 3) << "call " << call;
        EXPECT_EQ(cyclic().first()->tagId, step.cyclicHead) << "call " << call;
    }
}

// Writes alone: five, then an empty call that resets the bursts, then the rest.
TEST_F(TransmitScheduler, WritesAloneTakeABreakAfterFive)
{
    for (int w = 1; w <= 7; ++w)
        LoopDriver::queue(writes(), writeRequest(AreaD, w, 1, QByteArray(2, char(w)), 100 + w));
    struct Step
    {
        int tag;
        int writeBurst;
        int writes;
    };
    // In call 6 two writes are still queued, but writeBurst is 5 and the other lists are empty.
    // The call returns nothing and resets the counter, and call 7 then serves 106. A null result
    // thus does not mean that the queues are empty.
    const Step steps[] = {
        {101, 1, 6}, {102, 2, 5}, {103, 3, 4}, {104, 4, 3}, {105, 5, 2},
        {0, 0, 2},   {106, 1, 1}, {107, 2, 0}, {0, 0, 0},   {0, 0, 0},
    };
    int call = 0;
    for (const Step &step : steps) {
        ++call;
        // Completions raise cycleDone too; clear it to see what the pick does.
        loop.com.cycleDone = 0;
        // serveOne is not used here because it picks and answers in one go, and cycleDone has to
        // be read between the two.
        FrameRecord *frame = loop.comCommunication();
        EXPECT_EQ(loop.com.cycleDone, step.tag == 0 ? 1 : 0) << "call " << call;
        EXPECT_EQ(frame ? frame->var.tagId : 0, step.tag) << "call " << call;
        if (frame)
            loop.dataCom(answerTo(*frame));
        EXPECT_EQ(s().source, int(SourceWrite)) << "call " << call;
        EXPECT_EQ(s().writeBurst, step.writeBurst) << "call " << call;
        EXPECT_EQ(s().onceBurst, 0) << "call " << call;
        EXPECT_EQ(writes().size(), step.writes) << "call " << call;
    }
}

TEST_F(TransmitScheduler, OnceReadsAloneTakeABreakAfterFive)
{
    for (int o = 1; o <= 6; ++o)
        LoopDriver::queue(onces(), readRequest(AreaM, 8 * o, 1, o));
    for (int o = 1; o <= 5; ++o)
        EXPECT_EQ(serveOne(), o);
    EXPECT_EQ(s().onceBurst, 5);
    loop.com.cycleDone = 0;
    // Read 6 is still queued; this call only clears the full burst, and the next one serves it.
    EXPECT_EQ(loop.comCommunication(), nullptr);
    EXPECT_EQ(loop.com.cycleDone, 1);
    EXPECT_EQ(s().onceBurst, 0);
    EXPECT_EQ(serveOne(), 6);
}

struct UnbuiltCase
{
    const char *what;
    int list;
    VarRecord request;
};

// Works on its own copy and changes the name alone. The area type stays valid, so a request
// dropped in these rows is dropped for its name.
VarRecord named(VarRecord r, const char *name)
{
    r.areaName = QString::fromLatin1(name);
    return r;
}

// The bad requests all carry tag 4, which the test looks for in the notice. The long write holds
// 256 bytes because 128 words take two bytes each.
const UnbuiltCase unbuiltCases[] = {
    {"write to X", SourceWrite, writeRequest(AreaX, 3, 1, QByteArray(1, '\1'), 4)},
    {"write of an unknown area", SourceWrite, writeRequest(12, 3, 1, QByteArray(2, '\1'), 4)},
    {"write over a frame", SourceWrite, writeRequest(AreaD, 0, 128, QByteArray(256, '\1'), 4)},
    {"read of a lower-case name", SourceOnce, named(readRequest(AreaD, 0, 1, 4), "d")},
    {"read over a frame", SourceOnce, readRequest(AreaD, 0, 128, 4)},
    {"cyclic read of an unknown name", SourceCyclic, named(readRequest(AreaD, 0, 1, 4), "DM")},
    {"cyclic bit read over a frame", SourceCyclic, readRequest(AreaM, 0, 256, 4)},
};

class TransmitSchedulerUnbuilt : public TransmitScheduler,
                                 public ::testing::WithParamInterface<UnbuiltCase>
{};

// A request no frame can carry leaves its list so the next one goes out.
TEST_P(TransmitSchedulerUnbuilt, IsDroppedWhenPicked)
{
    const UnbuiltCase &c = GetParam();
    RequestList &list = c.list == SourceWrite ? writes()
        : c.list == SourceOnce                ? onces()
                                              : cyclic();
    // Starts from the bad request and repairs what could stop a frame: area name, area type and
    // count. Tag 9 also keeps it from passing for another piece of read 4, which would hold back
    // the notice expected below.
    VarRecord next = c.request;
    next.tagId = 9;
    next.areaName = QString::fromLatin1(areaName(AreaD));
    next.areaType = AreaD;
    next.count = 1;
    LoopDriver::queue(list, c.request);
    LoopDriver::queue(list, next);
    // No request here carries 55, so a drop that recorded itself as the last completed request
    // would show.
    s().lastDone.tagId = 55;
    // The call does not go on to the next request after a drop. It returns nothing, yet the pick
    // is counted in the burst, and the good request waits for the next call.
    EXPECT_EQ(loop.comCommunication(), nullptr) << c.what;
    EXPECT_EQ(s().source, c.list);
    EXPECT_EQ(s().writeBurst, c.list == SourceWrite ? 1 : 0);
    EXPECT_EQ(s().onceBurst, c.list == SourceOnce ? 1 : 0);
    // This holds for the cyclic list too: a dropped cyclic read is removed for good, while an
    // answered one goes to the back.
    ASSERT_EQ(list.size(), 1) << c.what;
    EXPECT_EQ(list.first()->tagId, 9);
    EXPECT_EQ(s().lastDone.tagId, 55) << "lastDone untouched";
    // Only a dropped one-shot read is reported to the host; dropped writes and cyclic reads go
    // silently.
    ASSERT_EQ(notices.size(), c.list == SourceOnce ? 1u : 0u) << c.what;
    if (!notices.empty()) {
        EXPECT_EQ(notices[0].context, 77);
        EXPECT_EQ(notices[0].tagId, 4);
        EXPECT_EQ(notices[0].tagSub, 0);
        EXPECT_EQ(notices[0].result, 2);
    }
    FrameRecord *frame = loop.comCommunication();
    ASSERT_NE(frame, nullptr) << c.what;
    EXPECT_EQ(frame->var.tagId, 9);
}

INSTANTIATE_TEST_SUITE_P(TransmitScheduler, TransmitSchedulerUnbuilt,
                         ::testing::ValuesIn(unbuiltCases));

TEST_F(TransmitScheduler, DroppedWriteStillReachesTheImage)
{
    LoopDriver::queue(writes(), writeRequest(AreaX, 3, 1, QByteArray(1, '\1')));
    EXPECT_EQ(loop.comCommunication(), nullptr);
    // Bit 3 of byte 0 is 1 << 3 = 0x08, so the image takes the value although no frame was built.
    EXPECT_EQ(imageByte(s().image, AreaX, 0), 0x08);
    EXPECT_TRUE(writes().isEmpty());
}

TEST_F(TransmitScheduler, ForwardingWriteToXIsSent)
{
    loop.com.forwardMode = 1;
    LoopDriver::queue(writes(), writeRequest(AreaX, 3, 1, QByteArray(1, '\1')));
    FrameRecord *frame = loop.comCommunication();
    ASSERT_NE(frame, nullptr);
    // One byte less than the 24 of the forwarded word write in formatCases, as the value here is
    // one byte instead of two.
    EXPECT_EQ(frame->length, 23);
    EXPECT_EQ(writes().size(), 1);
}

TEST_F(TransmitScheduler, DroppedOnceReadWithPiecesLeftTellsNobody)
{
    // Both requests carry the same 4 and 6, which makes them pieces of one read. Dropping the
    // first must stay silent while the second is queued.
    LoopDriver::queue(onces(), named(readRequest(AreaD, 0, 1, 4, 6), "d"));
    LoopDriver::queue(onces(), readRequest(AreaD, 1, 1, 4, 6));
    EXPECT_EQ(loop.comCommunication(), nullptr);
    EXPECT_TRUE(notices.empty()) << "another piece of the read is still queued";
    EXPECT_EQ(onces().size(), 1);
}

TEST_F(TransmitScheduler, DroppedOnceReadWithoutCallbackIsStillDropped)
{
    // Removal from the list must not depend on there being someone to notify.
    s().hostCallback.store(nullptr);
    LoopDriver::queue(onces(), named(readRequest(AreaD, 0, 1, 4), "d"));
    EXPECT_EQ(loop.comCommunication(), nullptr);
    EXPECT_TRUE(onces().isEmpty());
}

// Five unbuildable writes still count as five picks.
TEST_F(TransmitScheduler, UnbuiltWritesUseUpTheirBurst)
{
    for (int w = 0; w < 6; ++w)
        LoopDriver::queue(writes(), writeRequest(AreaX, w, 1, QByteArray(1, '\0'), 100 + w));
    LoopDriver::queue(onces(), readRequest(AreaD, 0, 1, 5));
    for (int w = 0; w < 5; ++w)
        EXPECT_EQ(loop.comCommunication(), nullptr);
    EXPECT_EQ(s().writeBurst, 5);
    // With the burst used up by drops alone, the one-shot read gets its turn, and the sixth write
    // stays queued.
    FrameRecord *frame = loop.comCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->var.tagId, 5);
    EXPECT_EQ(writes().size(), 1);
}

} // namespace
