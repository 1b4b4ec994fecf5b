// Judging replies, retrying, completing requests by their source list, the
// one-shot callback, the purge after a give-up and the read-cycle flag.
#include "tests/support/callback_recorder.h"
#include "tests/support/loop_driver.h"
#include "tests/support/test_values.h"
#include "tests/support/record_fields.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace brenlow;

namespace {

// A one-shot read of two words of "D" as the host passes it.
VarRecord onceRead(const char *address, int tagSub)
{
    // Gives the place only as address text and leaves start alone, as the request function is
    // expected to work out the start itself.
    VarRecord var;
    var.tagSub = tagSub;
    var.areaName = QString::fromLatin1("D");
    var.address = QString::fromLatin1(address);
    var.areaType = AreaD;
    var.count = 2;
    return var;
}

// Shared setup for the reply tests: a loop driver whose one-shot callback is recorded in notices.
// Tests usually put requests into the lists, take a frame with send, answer it and then check
// lastDone, the lists and the counters.
class ReplyProcessing : public ::testing::Test
{
protected:
    ReplyProcessing()
    {
        recordNoticesOf(loop.state);
        // An arbitrary mark that must come back as context in the recorded notices.
        loop.com.callbackContext = 31;
    }

    Brenlow &s() { return loop.state; }
    RequestList &writes() { return s().lists.writeList; }
    RequestList &onces() { return s().lists.onceList; }
    RequestList &cyclic() { return s().lists.cyclicList; }

    // Reports a missing frame but still returns null, because gtest's ASSERT macros only work in
    // functions returning void. Tests that use the frame must check it themselves.
    FrameRecord *send()
    {
        FrameRecord *frame = loop.comCommunication();
        EXPECT_NE(frame, nullptr);
        return frame;
    }

    // Sends the next request and answers it correctly; its status.
    int serve()
    {
        // Without a frame the result is -1, so the caller's comparison with a status fails and no
        // null pointer is followed.
        FrameRecord *frame = send();
        return frame ? loop.dataCom(answerTo(*frame))->status : -1;
    }

    LoopDriver loop;
};

TEST_F(ReplyProcessing, NoFrameInFlightReturnsLastDoneUntouched)
{
    // Marks from an earlier completion. With nothing in flight only status is rewritten, here from
    // 71 to StatusOk, and tagId 8 stays.
    s().lastDone.tagId = 8;
    s().lastDone.status = 71;
    // A waiting write that was never sent must not be completed, retried or dropped by a stray
    // call.
    LoopDriver::queue(writes(), writeRequest(AreaD, 0, 1, QByteArray(2, '\0')));
    loop.com.retryCount = 1;
    VarRecord *done = loop.dataComNothing();
    EXPECT_EQ(done, &s().lastDone);
    EXPECT_EQ(done->status, StatusOk);
    EXPECT_EQ(done->tagId, 8);
    EXPECT_EQ(loop.com.retryCount, 1);
    EXPECT_FALSE(s().commFailed.load());
    EXPECT_EQ(writes().size(), 1);
}

struct CodeCase
{
    ReplyOutcome outcome;
    bool forwarded;
    int tagId;
    int code;
};

// A failure code is a base plus tagId, but only for tags 0 to 11. No reply has base 41: tag 3
// gives 44 and tag 11 gives 52, while 12 and -1 fall back to 41. Invalid starts at 11 and bad
// length at 71. Forwarded requests add 100 to these, so tag 4 with a bad length gives 175.
// Successes carry no tag: 1, or 100 for forwarded data.
TEST(ReplyProcessingCodes, FailuresCarryTheTagOffset)
{
    const CodeCase cases[] = {
        {OutcomeAccepted, false, 5, 1},   {OutcomeAcceptedWithData, false, 5, 1},
        {OutcomeInvalid, false, 0, 11},   {OutcomeNoReply, false, 3, 44},
        {OutcomeNoReply, false, 11, 52},  {OutcomeNoReply, false, 12, 41},
        {OutcomeNoReply, false, -1, 41},  {OutcomeBadLength, false, 0, 71},
        {OutcomeAccepted, true, 5, 1},    {OutcomeAcceptedWithData, true, 5, 100},
        {OutcomeInvalid, true, 11, 122},  {OutcomeNoReply, true, 0, 141},
        {OutcomeBadLength, true, 4, 175}, {OutcomeBadLength, true, 1000, 171},
    };
    for (const CodeCase &c : cases)
        EXPECT_EQ(outcomeCode(c.outcome, c.forwarded, c.tagId), c.code)
            << c.outcome << " " << c.forwarded << " " << c.tagId;
}

struct FailureCase
{
    const char *what;
    VarRecord request;
    // Overrides the node of the request. The cases with 5 are forwarded and expect codes from 111
    // upward.
    int nodeId;
    QByteArray reply;
    int status;
};

// Works on its own copy, so the record passed in keeps its node.
VarRecord withNode(VarRecord r, int nodeId)
{
    r.nodeId = nodeId;
    return r;
}

// "D" 100, two words: the reply 3412CDAB has checksum D7.
const FailureCase failureCases[] = {
    {"no reply, tag 3", readRequest(AreaD, 100, 2, 3), 0, QByteArray(), 44},
    {"no reply, tag 12", readRequest(AreaD, 100, 2, 12), 0, QByteArray(), 41},
    {"no reply, tag -1", readRequest(AreaD, 100, 2, -1), 0, QByteArray(), 41},
    {"wrong checksum", readRequest(AreaD, 100, 2, 0), 0,
     QByteArray("\x02"
                "3412CDAB\x03"
                "D6",
                12),
     11},
    {"lower-case checksum", readRequest(AreaM, 16, 2, 0), 0,
     QByteArray("\x02"
                "A501\x03"
                "da",
                8),
     11},
    {"one byte to a read", readRequest(AreaD, 100, 2, 0), 0, QByteArray(1, '\x06'), 71},
    {"long reply", readRequest(AreaD, 100, 2, 2), 0, dataReply("3412CDAB00"), 73},
    {"NAK to a write", writeRequest(AreaD, 100, 1, QByteArray(2, '\0'), 1), 0,
     QByteArray(1, '\x15'), 12},
    {"forwarded, no reply", readRequest(AreaD, 100, 2, 0), 5, QByteArray(), 141},
    {"forwarded, wrong length", readRequest(AreaD, 100, 2, 0), 5, dataReply("34"), 171},
    {"forwarded, bad reply", readRequest(AreaD, 100, 2, 0), 5,
     QByteArray("\x03"
                "3412CDAB\x03"
                "D7",
                12),
     111},
};

class ReplyProcessingFailure : public ReplyProcessing,
                               public ::testing::WithParamInterface<FailureCase>
{};

// Each case is queued, sent once and answered badly. The expected code is the base for the kind of
// failure plus the tag: the long reply has 10 characters where two words need 8, so tag 2 gives 71
// + 2 = 73, and a NAK to the write with tag 1 gives 11 + 1 = 12.
TEST_P(ReplyProcessingFailure, CompletesWithItsCodeWhenRetriesAreUsedUp)
{
    const FailureCase &c = GetParam();
    // With limit 0 the first failure already gives the request up, so one reply is enough for each
    // case.
    loop.com.retryLimit = 0;
    // Set to values other than 0 so that the checks below can tell a reset from a field that was
    // never touched.
    loop.com.cycleDone = 1;
    s().cyclePos = 2;
    VarRecord request = c.request;
    request.nodeId = c.nodeId;
    LoopDriver::queue(c.request.isWrite ? writes() : cyclic(), request);
    ASSERT_NE(send(), nullptr);
    VarRecord *done = loop.dataCom(c.reply);
    EXPECT_EQ(done->status, c.status) << c.what;
    EXPECT_EQ(done->tagId, c.request.tagId);
    EXPECT_TRUE(s().commFailed.load());
    EXPECT_TRUE(s().pendingFrames.isEmpty());
    EXPECT_EQ(loop.com.retryCount, 0);
    EXPECT_EQ(loop.com.cycleDone, 0);
    EXPECT_EQ(s().cyclePos, 0);
}

INSTANTIATE_TEST_SUITE_P(ReplyProcessing, ReplyProcessingFailure,
                         ::testing::ValuesIn(failureCases));

TEST_F(ReplyProcessing, NullReplyCountsAsNoReply)
{
    loop.com.retryLimit = 0;
    LoopDriver::queue(cyclic(), readRequest(AreaD, 100, 2, 2));
    FrameRecord *frame = send();
    ASSERT_NE(frame, nullptr);
    // Calls the free function, which lets the test pass a null pointer together with a nonzero
    // length.
    ReplyContext target = loop.reply();
    // A length without bytes behind it must not be read.
    EXPECT_EQ(dataCom(target, nullptr, frame->replyLength)->status, 43);
}

TEST_F(ReplyProcessing, ReadReplyLandsInTheImage)
{
    LoopDriver::queue(cyclic(), readRequest(AreaD, 100, 2, 4));
    LoopDriver::queue(cyclic(), readRequest(AreaM, 16, 2, 5));
    LoopDriver::queue(cyclic(), readRequest(AreaCV32, 0, 2, 6));
    // In the order the requests were queued. A completed cyclic read goes to the tail, so each
    // send takes the next one.
    const QByteArray replies[] = {
        QByteArray("\x02"
                   "3412CDAB\x03"
                   "D7",
                   12),
        QByteArray("\x02"
                   "A501\x03"
                   "DA",
                   8),
        QByteArray("\x02"
                   "78563412\x03"
                   "A7",
                   12),
    };
    for (const QByteArray &reply : replies) {
        ASSERT_NE(send(), nullptr);
        EXPECT_EQ(loop.dataCom(reply)->status, StatusOk);
    }
    EXPECT_EQ(imageWord(s().image, AreaD, 100), 0x1234);
    EXPECT_EQ(imageWord(s().image, AreaD, 101), 0xABCD);
    EXPECT_EQ(imageByte(s().image, AreaM, 2), 0xA5);
    EXPECT_EQ(imageByte(s().image, AreaM, 3), 0x01);
    EXPECT_EQ(imageCounter(s().image, AreaCV32, 0), 0x12345678u);
    // Three completions move three entries to the tail one after another, which brings the first
    // one back to the head.
    EXPECT_EQ(cyclic().first()->tagId, 4) << "rotated through";
}

TEST_F(ReplyProcessing, CompletionCopiesTheRequestButNotItsData)
{
    VarRecord w = writeRequest(AreaD, 100, 1, QByteArray("\x34\x12", 2), 7, 8);
    // Distinct values in the remaining fields, so a field that is missed or swapped in the copy
    // shows up.
    w.forwardFlag = 3;
    w.status = 9;
    w.station = 1;
    w.extA = 10;
    w.extB = 11;
    LoopDriver::queue(writes(), w);
    EXPECT_EQ(serve(), StatusOk);
    const VarRecord &done = s().lastDone;
    EXPECT_EQ(done.tagId, 7);
    EXPECT_EQ(done.tagSub, 8);
    EXPECT_EQ(done.isWrite, 1);
    EXPECT_EQ(done.forwardFlag, 3);
    EXPECT_EQ(done.areaName, QString::fromLatin1("D"));
    EXPECT_EQ(done.address, QString::fromLatin1("100"));
    EXPECT_EQ(done.areaType, int(AreaD));
    EXPECT_EQ(done.start, 100);
    EXPECT_EQ(done.station, 1);
    EXPECT_EQ(done.count, 1);
    EXPECT_EQ(done.extA, 10);
    EXPECT_EQ(done.extB, 11);
    // The written bytes are not carried into lastDone, although the other fields are.
    EXPECT_TRUE(done.data.isEmpty());
    // An empty result means no field differs apart from the two named, which also covers fields
    // the checks above do not list.
    EXPECT_EQ(firstDifference(done, w, {"status", "data"}), "");
    EXPECT_TRUE(writes().isEmpty());
    EXPECT_EQ(loop.com.framesDone, 1);
}

// Whichever list the request came from, and when its list was rebuilt
// meanwhile, the completion copies every field but data; status is the
// outcome.
// A completion replaced lastDone with Qt's out-of-line copy assignment, whose
// reference counting ThreadSanitizer cannot see. When the screen thread that
// queued a request dropped its own copy of the request's strings after the
// request had completed, the loop thread's release of them at the next
// completion read as a race with that screen thread (the tsan preset fails
// it). Relaxed flags order the threads in time without a synchronisation
// that ThreadSanitizer would count.
TEST_F(ReplyProcessing, CompletionReleasesStringsAScreenThreadDroppedLast)
{
    // Stage 1 means the first read is queued, 2 that it has completed and the second is queued, 3
    // that the screen thread has destroyed its own record. The second completion then replaces
    // strings the screen thread released last.
    std::atomic<int> stage(0);
    auto waitFor = [&stage](int s) {
        while (stage.load(std::memory_order_relaxed) < s)
            std::this_thread::yield();
    };
    std::thread screen([&] {
        {
            VarRecord var = onceRead("10", 1);
            EXPECT_EQ(loop.addListOnceReadVar(var, 0), 1);
            stage.store(1, std::memory_order_relaxed);
            waitFor(2);
        }
        stage.store(3, std::memory_order_relaxed);
    });

    auto complete = [this](int tagSub) {
        const FrameRecord *frame = send();
        // The ASSERT leaves only this lambda, so the calls after it still run.
        ASSERT_NE(frame, nullptr);
        const VarRecord *done = loop.dataCom(answerTo(*frame));
        EXPECT_EQ(done->status, StatusOk);
        EXPECT_EQ(done->tagSub, tagSub);
    };
    waitFor(1);
    complete(1);
    VarRecord second = onceRead("20", 2);
    EXPECT_EQ(loop.addListOnceReadVar(second, 0), 1);
    stage.store(2, std::memory_order_relaxed);
    // The second completion must come after the screen thread has dropped its copy; otherwise the
    // order under test does not arise.
    waitFor(3);
    complete(2);
    EXPECT_EQ(s().lastDone.address, QString::fromLatin1("20"));
    // Joining must stay behind complete(2). A join synchronises the two threads and would hide the
    // race from ThreadSanitizer if it came earlier.
    screen.join();
}

TEST_F(ReplyProcessing, CompletionCopiesEveryFieldButData)
{
    // Unscoped, so a path converts to the number that distinctRecord takes. AfterRebuild starts in
    // cyclicList like FromCyclic and differs only in the rebuild before the reply.
    enum Path { FromWrites, FromOnces, FromCyclic, AfterRebuild };
    for (Path path : {FromWrites, FromOnces, FromCyclic, AfterRebuild}) {
        LoopDriver fresh;
        VarRecord r = distinctRecord(path);
        // Area, start and count are set to a plain one-word read so that a frame can be built; the
        // other fields keep their distinct values.
        r.areaName = name(AreaD);
        r.areaType = AreaD;
        r.start = 100;
        r.count = 1;
        // A node equal to localNode is not forwarded. Otherwise the status would not be StatusOk.
        fresh.com.localNode = r.nodeId; // a direct request
        RequestLists &lists = fresh.state.lists;
        (path == FromWrites      ? lists.writeList
             : path == FromOnces ? lists.onceList
                                 : lists.cyclicList)
            .append(r);
        FrameRecord *frame = fresh.comCommunication();
        ASSERT_NE(frame, nullptr) << path;
        const QByteArray answer = answerTo(*frame);
        // Rebuilding from no items empties the list, so the completion cannot take its fields from
        // there and has to use the request kept with the frame.
        if (path == AfterRebuild)
            fresh.reCreatReadVarList(QList<HostVarItem *>());
        const VarRecord *done = fresh.dataCom(answer);
        EXPECT_EQ(done->status, StatusOk) << path;
        EXPECT_EQ(firstDifference(*done, r, {"status", "data"}), "") << path;
        EXPECT_TRUE(done->data.isEmpty()) << path;
    }
}

// retryLimit 2, a silent controller: C1 is sent three times, then given up,
// taking the write and the one-shot read queued meanwhile with it.
TEST_F(ReplyProcessing, SilentStationIsGivenUpAfterTheRetryLimit)
{
    LoopDriver::queue(cyclic(), readRequest(AreaD, 100, 2, 0));
    LoopDriver::queue(cyclic(), readRequest(AreaD, 200, 2, 1));
    loop.com.cycleDone = 1;
    FrameRecord *frame = send();
    ASSERT_NE(frame, nullptr);
    // The frame was taken from cyclicList before anything else was queued. The source has to stay
    // the same through all retries, as it decides which list is completed.
    EXPECT_EQ(s().source, int(SourceCyclic));
    // A screen queues a write and a one-shot read meanwhile.
    EXPECT_EQ(loop.addListWriteVar(writeRequest(AreaD, 5, 1, QByteArray(2, '\0'), 2), 0), 1);
    // A named record, since the call may write back into it.
    VarRecord o1 = readRequest(AreaD, 6, 1, 3);
    EXPECT_EQ(loop.addListOnceReadVar(o1, 0), 1);
    struct Step
    {
        int status;
        int retryCount;
        // Also the expected size of writeList and onceList: both keep their one entry while the
        // frame is retried and are emptied together with it.
        int pending;
    };
    // The first two failures return status 0 and keep the frame. The third uses up the limit of 2,
    // returns 41 for tag 0 and resets retryCount.
    const Step steps[] = {{0, 1, 1}, {0, 2, 1}, {41, 0, 0}};
    int sending = 0;
    for (const Step &step : steps) {
        ++sending;
        if (sending > 1) {
            // The write queued meanwhile must not overtake the retry.
            EXPECT_EQ(loop.comCommunication(), frame) << "the same frame, sending " << sending;
        }
        EXPECT_EQ(s().source, int(SourceCyclic));
        // Sending a retry again must not count toward either burst.
        EXPECT_EQ(s().writeBurst, 0);
        EXPECT_EQ(s().onceBurst, 0);
        VarRecord *done = loop.dataComNothing();
        EXPECT_EQ(done->status, step.status) << "sending " << sending;
        EXPECT_EQ(loop.com.retryCount, step.retryCount) << "sending " << sending;
        EXPECT_EQ(s().pendingFrames.size(), step.pending) << "sending " << sending;
        EXPECT_TRUE(s().commFailed.load());
        EXPECT_EQ(s().cyclePos, 0);
        EXPECT_EQ(loop.com.cycleDone, 0);
        EXPECT_EQ(writes().size(), step.pending) << "sending " << sending;
        EXPECT_EQ(onces().size(), step.pending) << "sending " << sending;
        // The silent read stays at the head while it is retried and moves to the tail when given
        // up, so the other read with tag 1 comes first.
        EXPECT_EQ(cyclic().first()->tagId, step.pending ? 0 : 1) << "sending " << sending;
    }
    EXPECT_EQ(s().lastDone.tagId, 0);
    EXPECT_EQ(s().lastDone.start, 100);
    EXPECT_EQ(cyclic().last()->tagId, 0) << "C1 at the tail";
    EXPECT_TRUE(notices.empty()) << "dropped one-shot reads are not reported";
    FrameRecord *next = loop.comCommunication();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->var.tagId, 1);
}

TEST_F(ReplyProcessing, RetriesAddUpAcrossFrames)
{
    // With the retry limit at 2, the first two reads each fail once and then succeed, which brings
    // retryCount to 2. The third has no attempt left, so its first failure ends it with 41 + 2 =
    // 43.
    for (int c = 0; c < 3; ++c)
        LoopDriver::queue(cyclic(), readRequest(AreaD, 10 * c, 1, c));
    for (int c = 0; c < 2; ++c) {
        FrameRecord *frame = send();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(loop.dataComNothing()->status, StatusRetry);
        EXPECT_EQ(loop.dataCom(answerTo(*frame))->status, StatusOk);
        EXPECT_FALSE(s().commFailed.load()) << "cleared by the accepted reply";
    }
    EXPECT_EQ(loop.com.retryCount, 2) << "an accepted reply does not reset it";
    ASSERT_NE(send(), nullptr);
    EXPECT_EQ(loop.dataComNothing()->status, 43) << "given up at its first failure";
    EXPECT_EQ(loop.com.retryCount, 0);
}

TEST_F(ReplyProcessing, FailedReplyLeavesTheFrameAsItWas)
{
    LoopDriver::queue(cyclic(), readRequest(AreaD, 100, 2, 0));
    FrameRecord *frame = send();
    ASSERT_NE(frame, nullptr);
    // Kept for the comparison after the failure, since the retry has to send exactly the same
    // bytes.
    const QByteArray bytes = frame->bytes;
    // The data are right but the checksum is D6 in place of D7, so only the check keeps them out
    // of the image.
    EXPECT_EQ(loop.dataCom(QByteArray("\x02"
                                      "3412CDAB\x03"
                                      "D6",
                                      12))
                  ->status,
              StatusRetry);
    EXPECT_EQ(imageWord(s().image, AreaD, 100), 0) << "a bad reply stores nothing";
    EXPECT_EQ(s().pendingFrames.headFrame(), frame);
    EXPECT_EQ(frame->bytes, bytes);
    EXPECT_EQ(loop.dataCom(QByteArray("\x02"
                                      "3412CDAB\x03"
                                      "D7",
                                      12))
                  ->status,
              StatusOk);
    EXPECT_EQ(imageWord(s().image, AreaD, 100), 0x1234);
}

TEST_F(ReplyProcessing, OnceReadCutInPiecesIsReportedOnceAtTheEnd)
{
    // Three entries at 100, 104 and 108 with the same tagId and tagSub count as pieces of one
    // read.
    for (int k = 0; k < 3; ++k)
        LoopDriver::queue(onces(), readRequest(AreaD, 100 + 4 * k, 4, 6, 2));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(serve(), StatusOk);
        // While another entry with the tag waits in onceList the read is unfinished, so only the
        // third completion calls back.
        EXPECT_EQ(notices.size(), k < 2 ? 0u : 1u) << "after piece " << k;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].context, 31);
    EXPECT_EQ(notices[0].tagId, 6);
    EXPECT_EQ(notices[0].tagSub, 2);
    EXPECT_EQ(notices[0].result, 1);
    EXPECT_TRUE(notices[0].listLocked) << "the callback runs under listMutex";
    EXPECT_FALSE(notices[0].imageLocked) << "and never under imageMutex";
}

TEST_F(ReplyProcessing, FailedFirstPieceDropsTheRestWithoutNotice)
{
    // Giving up the first piece purges the other two in the same step. The status is 41 + 6 = 47,
    // but the host gets no notice for tag 6.
    loop.com.retryLimit = 0;
    for (int k = 0; k < 3; ++k)
        LoopDriver::queue(onces(), readRequest(AreaD, 100 + 4 * k, 4, 6, 2));
    ASSERT_NE(send(), nullptr);
    EXPECT_EQ(loop.dataComNothing()->status, 47);
    EXPECT_TRUE(onces().isEmpty());
    EXPECT_TRUE(notices.empty());
}

TEST_F(ReplyProcessing, FailedOnceReadIsReportedAsFailed)
{
    loop.com.retryLimit = 1;
    LoopDriver::queue(onces(), readRequest(AreaD, 100, 4, 6, 2));
    // Same place and tagSub but another tagId, so it is not a piece of the first read and does not
    // hold back its notice. It is purged in silence, which leaves exactly one notice.
    LoopDriver::queue(onces(), readRequest(AreaD, 100, 4, 7, 2));
    ASSERT_NE(send(), nullptr);
    EXPECT_EQ(loop.dataComNothing()->status, StatusRetry);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(loop.dataComNothing()->status, 47);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].tagId, 6);
    // Result 2 stands for a failed read, 1 for a completed one.
    EXPECT_EQ(notices[0].result, 2);
    EXPECT_TRUE(notices[0].listLocked);
}

TEST_F(ReplyProcessing, ForwardedOnceReadIsNeverReported)
{
    // Node 3 makes this a forwarded read. It leaves the list like a direct one, but the callback
    // is not used.
    LoopDriver::queue(onces(), withNode(readRequest(AreaD, 100, 1, 6, 2), 3));
    EXPECT_EQ(serve(), StatusForwardOk);
    EXPECT_TRUE(onces().isEmpty());
    EXPECT_TRUE(notices.empty());
}

TEST_F(ReplyProcessing, OnceReadWithoutCallbackCompletes)
{
    // A null pointer means no callback is set, so the completion has to test for it before
    // calling.
    s().hostCallback.store(nullptr);
    LoopDriver::queue(onces(), readRequest(AreaD, 100, 1, 6, 2));
    EXPECT_EQ(serve(), StatusOk);
    EXPECT_TRUE(onces().isEmpty());
}

// A one-shot read that lost a chunk to a full onceList: its tag is marked,
// and the mark goes with the last entry of the tag, however it leaves.
class ReplyProcessingLostChunk : public ReplyProcessing
{
protected:
    // Fills onceList up to `entries` with one-word reads of their own tags.
    void fill(int entries, const char *areaName = "D")
    {
        // Tops the list up from its present size, so entries already queued count. Each gets its
        // own tag from 200 on, so none passes for a piece of the read under test.
        for (int i = onces().size(); i < entries; ++i) {
            VarRecord r = readRequest(AreaD, i, 1, 200 + i);
            r.areaName = QString::fromLatin1(areaName);
            LoopDriver::queue(onces(), r);
        }
    }

    // A read of `words` words of "D" at `address`, through the converting
    // path (chunks of 16 words).
    int read(int address, int words, int tagId, int station = 1, const char *areaName = "D")
    {
        // start stays 0 and the place is given by the address text. A read of 48 words becomes
        // three chunks, and the tests compare the return value with the length of onceList
        // afterwards.
        VarRecord r = readRequest(AreaD, 0, words, tagId, 0);
        r.areaName = QString::fromLatin1(areaName);
        r.address = QString::number(address);
        r.station = station;
        return loop.addListOnceReadVar(r, 0);
    }

    // Tags in the order they were marked, which the comparisons below rely on.
    std::vector<int> markedTags()
    {
        std::vector<int> out;
        for (const OnceTag &m : s().lists.onceLost)
            out.push_back(m.tagId);
        return out;
    }

    // The results reported for one tag, in order. Comparing the list also shows whether a read was
    // reported twice or not at all.
    std::vector<int> resultsOf(int tagId)
    {
        std::vector<int> out;
        for (const Notice &n : notices) {
            if (n.tagId == tagId)
                out.push_back(n.result);
        }
        return out;
    }
};

TEST_F(ReplyProcessingLostChunk, LastQueuedChunkReportsTheReadFailed)
{
    // Leaves two free places. Of the three chunks of the 48-word read the third finds no room, and
    // tag 6 is marked.
    fill(RequestListLimit - 2);
    ASSERT_EQ(read(1000, 48, 6), RequestListLimit);
    ASSERT_EQ(markedTags(), std::vector<int>{6});
    for (int n = 0; !onces().isEmpty(); ++n) {
        // Stops the test if the list does not shrink, which would otherwise loop forever.
        ASSERT_LT(n, 2 * RequestListLimit);
        if (FrameRecord *frame = loop.comCommunication()) {
            EXPECT_EQ(loop.dataCom(answerTo(*frame))->status, StatusOk);
        }
    }
    // Both queued chunks were answered correctly, yet the read is reported once and as failed,
    // because the lost chunk never reached the image.
    EXPECT_EQ(resultsOf(6), std::vector<int>{2});
    EXPECT_EQ(resultsOf(200), std::vector<int>{1}) << "the others as usual";
    EXPECT_TRUE(s().lists.onceLost.isEmpty());
}

TEST_F(ReplyProcessingLostChunk, PurgeTakesTheMarksOfWhatItDrops)
{
    for (int perVarStation : {1, 0}) {
        // The same driver serves both rounds, so reads and marks from the first must go before the
        // second.
        onces().clear();
        s().lists.onceLost.clear();
        loop.com.perVarStation = perVarStation;
        loop.com.retryLimit = 0;
        // First in the list, hence the request that is sent and given up. Its station 2 is shared
        // with tag 6 but not with tag 7.
        VarRecord silent = readRequest(AreaD, 0, 1, 50);
        silent.station = 2;
        LoopDriver::queue(onces(), silent);
        // Three places stay free. Tag 6 takes two with 32 words, and tag 7 gets the last one for
        // the first of its three chunks. The longer read of tag 6 then finds its first two chunks
        // queued and loses only the third.
        fill(RequestListLimit - 3);
        ASSERT_EQ(read(100, 32, 6, 2), RequestListLimit - 1);
        ASSERT_EQ(read(200, 48, 7, 3), RequestListLimit) << "one of three chunks queued";
        ASSERT_EQ(read(100, 48, 6, 2), RequestListLimit) << "two queued already, one dropped";
        ASSERT_EQ(markedTags(), (std::vector<int>{7, 6}));
        ASSERT_NE(send(), nullptr);
        EXPECT_EQ(loop.dataComNothing()->status, 41);
        // With perVarStation 1 only station 2 is purged, so tag 6 loses its mark and tag 7 at
        // station 3 keeps its own. With 0 the purge covers all stations and no mark may remain.
        EXPECT_EQ(markedTags(), perVarStation ? std::vector<int>{7} : std::vector<int>())
            << "perVarStation " << perVarStation;
    }
}

TEST_F(ReplyProcessingLostChunk, ReadNoFrameCanCarryTakesItsMarkWithIt)
{
    fill(RequestListLimit - 2, "Q");
    ASSERT_EQ(read(1000, 48, 6, 1, "Q"), RequestListLimit);
    ASSERT_EQ(markedTags(), std::vector<int>{6});
    for (int n = 0; !onces().isEmpty(); ++n) {
        ASSERT_LT(n, 2 * RequestListLimit);
        // No frame can be built for area "Q", but each call still has to take entries off the
        // list, or the loop would not end.
        EXPECT_EQ(loop.comCommunication(), nullptr);
    }
    // The read never got as far as a reply, yet it is reported once as failed and its mark is
    // removed.
    EXPECT_EQ(resultsOf(6), std::vector<int>{2});
    EXPECT_TRUE(s().lists.onceLost.isEmpty());
}

struct PurgeCase
{
    int perVarStation;
    int writesLeft;
    int oncesLeft;
};

TEST_F(ReplyProcessing, GiveUpPurgesTheSilentStation)
{
    const PurgeCase cases[] = {{1, 2, 1}, {0, 0, 0}};
    for (const PurgeCase &c : cases) {
        // A fresh driver for each case, hiding the fixture's, so no counters or lists carry over.
        LoopDriver loop;
        loop.com.retryLimit = 0;
        loop.com.perVarStation = c.perVarStation;
        Brenlow &st = loop.state;
        VarRecord w2 = writeRequest(AreaD, 0, 1, QByteArray(2, '\0'), 1);
        w2.station = 2;
        VarRecord w3 = w2;
        w3.station = 3;
        VarRecord o2 = readRequest(AreaD, 10, 1, 2);
        o2.station = 2;
        VarRecord o3 = o2;
        o3.station = 3;
        // The two stations alternate, so the purge has to remove entries from between others that
        // stay.
        for (const VarRecord &r : {w2, w3, w2, w3})
            LoopDriver::queue(st.lists.writeList, r);
        for (const VarRecord &r : {o2, o3, o2})
            LoopDriver::queue(st.lists.onceList, r);
        LoopDriver::queue(st.lists.cyclicList, o2);
        ASSERT_NE(loop.comCommunication(), nullptr);
        // The write with tag 1 was sent first, hence 41 + 1 = 42; the one-shot read with tag 2
        // would have given 43. With perVarStation 1 both writes and the one read of station 3
        // stay, with 0 nothing does.
        EXPECT_EQ(loop.dataComNothing()->status, 42);
        EXPECT_EQ(st.lastDone.station, 2);
        EXPECT_EQ(st.lists.writeList.size(), c.writesLeft) << c.perVarStation;
        EXPECT_EQ(st.lists.onceList.size(), c.oncesLeft) << c.perVarStation;
        for (const VarRecord *r : st.lists.writeList)
            EXPECT_EQ(r->station, 3);
        for (const VarRecord *r : st.lists.onceList)
            EXPECT_EQ(r->station, 3);
        EXPECT_EQ(st.lists.cyclicList.size(), 1) << "cyclic reads are never purged";
    }
}

TEST_F(ReplyProcessing, EmptySourceListCompletesWithTheRequestSent)
{
    LoopDriver::queue(cyclic(), readRequest(AreaD, 100, 1, 4));
    // Stale marks that must not survive: with its list empty, the completion has to take tag 4 and
    // station 1 from the request kept with the frame.
    s().lastDone.tagId = 9;
    s().lastDone.station = 5;
    FrameRecord *frame = send();
    ASSERT_NE(frame, nullptr);
    cyclic().clear();
    EXPECT_EQ(loop.dataCom(answerTo(*frame))->status, StatusOk);
    EXPECT_EQ(s().lastDone.tagId, 4);
    EXPECT_EQ(s().lastDone.station, 1);
    EXPECT_EQ(s().lastDone.start, 100);
}

// A screen change rebuilds cyclicList while a cyclic frame is in flight.
class ReplyProcessingRebuild : public ReplyProcessing
{
protected:
    ReplyProcessingRebuild()
    {
        oldScreen = {item(AreaD, 100, 1), item(AreaD, 200, 1)};
        newScreen = {item(AreaD, 300, 1), item(AreaD, 400, 1)};
    }

    // The list holds pointers into screen, so the vector must not grow or go away while the
    // rebuild runs. Returns the number of cyclic reads created.
    int rebuild(std::vector<HostVarItem> &screen)
    {
        QList<HostVarItem *> items;
        for (HostVarItem &it : screen)
            items.append(&it);
        CyclicContext target = loop.cyclic();
        return reCreatReadVarList(target, items);
    }

    // The start positions in list order, which show whether a completion has rotated the list.
    std::vector<int> cyclicStarts()
    {
        std::vector<int> out;
        for (const VarRecord *r : cyclic())
            out.push_back(r->start);
        return out;
    }

    std::vector<HostVarItem> oldScreen, newScreen;
};

TEST_F(ReplyProcessingRebuild, CompletionNamesTheRequestThatWasSent)
{
    ASSERT_EQ(rebuild(oldScreen), 2);
    FrameRecord *frame = send();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(rebuild(newScreen), 2);
    EXPECT_EQ(loop.dataCom(dataReply("3412"))->status, StatusOk);
    EXPECT_EQ(s().lastDone.start, 100);
    EXPECT_EQ(s().lastDone.address, addressText(100));
    EXPECT_EQ(imageWord(s().image, AreaD, 100), 0x1234) << "decoded from the frame's own request";
    // Rotation belongs to the list the request came from. Rotating the new one would put 400 first
    // and delay the read of 300.
    EXPECT_EQ(cyclicStarts(), (std::vector<int>{300, 400})) << "the new list is not rotated";
    frame = send();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->var.start, 300) << "the new list's head is read first";
}

TEST_F(ReplyProcessingRebuild, RebuildOfTheSameScreenStillCountsAsNew)
{
    ASSERT_EQ(rebuild(oldScreen), 2);
    ASSERT_NE(send(), nullptr);
    // Equal requests, possibly at the addresses the old ones had.
    ASSERT_EQ(rebuild(oldScreen), 2);
    EXPECT_EQ(loop.dataCom(dataReply("0100"))->status, StatusOk);
    EXPECT_EQ(s().lastDone.start, 100);
    // The new head equals the request in flight in its fields and perhaps in its address, so
    // neither can tell old from new. The unchanged order shows that it was still not taken for the
    // one sent.
    EXPECT_EQ(cyclicStarts(), (std::vector<int>{100, 200}));
}

TEST_F(ReplyProcessingRebuild, GiveUpAfterARebuildToNothingPurgesTheStationSent)
{
    loop.com.retryLimit = 0;
    loop.com.perVarStation = 1;
    // The station of the rebuilt reads, and so the one that turns out silent.
    loop.com.defaultStation = 2;
    ASSERT_EQ(rebuild(oldScreen), 2);
    // The previous completion was of station 5.
    s().lastDone.station = 5;
    VarRecord w2 = writeRequest(AreaD, 0, 1, QByteArray(2, '\0'), 1);
    w2.station = 2;
    VarRecord w5 = w2;
    w5.station = 5;
    ASSERT_NE(send(), nullptr);
    // Both writes are queued after the send; queued earlier, a write could have gone out in place
    // of the cyclic read.
    LoopDriver::queue(writes(), w2);
    LoopDriver::queue(writes(), w5);
    std::vector<HostVarItem> nothing;
    ASSERT_EQ(rebuild(nothing), 0);
    EXPECT_EQ(loop.dataComNothing()->status, 41);
    // The purge goes by the station in lastDone, so the request sent must be copied there first.
    // The stale 5 would drop the wrong write.
    EXPECT_EQ(s().lastDone.station, 2);
    EXPECT_EQ(s().lastDone.start, 100);
    ASSERT_EQ(writes().size(), 1) << "the silent station's write is dropped";
    EXPECT_EQ(writes().first()->station, 5);
    EXPECT_TRUE(cyclic().isEmpty());
}

// Three cyclic reads after a rebuild: the fourth completion closes the pass.
TEST_F(ReplyProcessing, CycleDoneComesWithTheFirstRequestReadAgain)
{
    for (int c = 0; c < 3; ++c)
        LoopDriver::queue(cyclic(), readRequest(AreaD, 10 * c, 1, c));
    for (int k = 1; k <= 4; ++k) {
        EXPECT_EQ(serve(), StatusOk);
        // Three completions bring cyclePos to 3, the length of the list. The fourth reads the
        // first request again, sets cycleDone and returns cyclePos to 0.
        EXPECT_EQ(loop.com.cycleDone, k == 4 ? 1 : 0) << "completion " << k;
        EXPECT_EQ(s().cyclePos, k == 4 ? 0 : k) << "completion " << k;
    }
    EXPECT_EQ(serve(), StatusOk);
    EXPECT_EQ(s().cyclePos, 0) << "not counted while cycleDone is 1";
}

TEST_F(ReplyProcessing, WritesCountTowardTheCycleButForwardedRequestsDoNot)
{
    LoopDriver::queue(cyclic(), readRequest(AreaD, 0, 1, 0));
    LoopDriver::queue(writes(), writeRequest(AreaD, 5, 1, QByteArray(2, '\0'), 1));
    LoopDriver::queue(writes(), withNode(writeRequest(AreaD, 6, 1, QByteArray(2, '\0'), 2), 4));
    EXPECT_EQ(serve(), StatusOk);
    // The direct write raises cyclePos to 1, which already equals the one cyclic read. The
    // forwarded write leaves it there, and the next direct completion, the cyclic read, closes the
    // pass.
    EXPECT_EQ(s().cyclePos, 1);
    EXPECT_EQ(serve(), StatusForwardOk);
    EXPECT_EQ(s().cyclePos, 1);
    EXPECT_EQ(serve(), StatusOk);
    EXPECT_EQ(s().cyclePos, 0);
    EXPECT_EQ(loop.com.cycleDone, 1);
}

struct ForwardedReadCase
{
    // With -1 the reply is accepted but its data are dropped and the status is that of a direct
    // request; with 0 the words are stored.
    int extA;
    int status;
    quint16 word;
};

TEST_F(ReplyProcessing, ForwardedFirstFrameMarkedMinusOneStoresNothing)
{
    const ForwardedReadCase cases[] = {{-1, StatusOk, 0}, {0, StatusForwardOk, 0x1234}};
    for (const ForwardedReadCase &c : cases) {
        // A fresh image for each case, so a word stored in one cannot show in the other.
        LoopDriver loop;
        loop.com.forwardMode = 1;
        VarRecord r = withNode(readRequest(AreaD, 100, 2, 0), 2);
        r.extA = c.extA;
        LoopDriver::queue(loop.state.lists.cyclicList, r);
        ASSERT_NE(loop.comCommunication(), nullptr);
        EXPECT_EQ(loop.dataCom(QByteArray("\x02"
                                          "3412CDAB\x03"
                                          "D7",
                                          12))
                      ->status,
                  c.status);
        EXPECT_EQ(imageWord(loop.state.image, AreaD, 100), c.word) << c.extA;
    }
}

// A forwarding write keeps the frame counters of the request before it, so
// a request of two frames is only complete after its second reply.
TEST_F(ReplyProcessing, RequestOfSeveralFramesCompletesAfterTheLast)
{
    loop.com.forwardMode = 1;
    loop.com.framesPerRequest = 2;
    // Counts the accepted frames of the request; it is complete when this reaches
    // framesPerRequest, here 2.
    loop.com.framesDone = 0;
    LoopDriver::queue(writes(), writeRequest(AreaD, 5, 1, QByteArray(2, '\0'), 1));
    // Set beforehand to show that neither the partial nor the final completion changes it.
    loop.com.retryCount = 1;
    s().commFailed.store(true);
    EXPECT_EQ(serve(), StatusOk);
    // The first accepted reply already clears the failure flag, although the request is still
    // open.
    EXPECT_FALSE(s().commFailed.load());
    EXPECT_EQ(loop.com.framesDone, 1);
    EXPECT_EQ(writes().size(), 1) << "not complete yet";
    EXPECT_EQ(s().lastDone.tagId, 0);
    // The write is still at the head of its list, so this call sends its second frame and not a
    // new request.
    EXPECT_EQ(serve(), StatusOk);
    EXPECT_EQ(loop.com.framesDone, 2);
    EXPECT_TRUE(writes().isEmpty());
    EXPECT_EQ(s().lastDone.tagId, 1);
    EXPECT_EQ(loop.com.retryCount, 1);
}

} // namespace
