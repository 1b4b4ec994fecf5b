/*
 * Checks that appendFrame stores its own copy of a record, that frames leave in the order they
 * came, and that the head stays at one address until it is removed. Ownership is watched through
 * Qt's implicit sharing: a QByteArray or QString reports isDetached() once nothing else shares its
 * buffer, which shows that the queue let go of its records. A replaced nothrow operator new lets
 * one test fail a single allocation on demand.
 */
#include "link/frame_queue.h"
#include "tests/support/record_fields.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

namespace {

// Set to make the next nothrow allocation fail, as a full heap would.
std::atomic<bool> failNextNothrowNew{false};

} // namespace

// The queue allocates its records with nothrow new; this replacement lets a
// test make one allocation fail. Otherwise it allocates as usual.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    // exchange() reads and clears the flag in one step, so a single allocation fails and later
    // ones succeed.
    if (failNextNothrowNew.exchange(false))
        return nullptr;
    // Built on the ordinary new so that the usual delete matches it. The exception has to be
    // caught here, because letting it leave a noexcept function would end the program.
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

using namespace brenlow;

namespace {

// The length follows the text, 3 for "abc". The other values are fixed, so a second call with the
// same arguments rebuilds an equal record to compare with.
FrameRecord frame(int tag, const char *bytes)
{
    FrameRecord f;
    f.bytes = QByteArray(bytes);
    f.length = f.bytes.size();
    f.replyLength = 12;
    f.dataOffset = 1;
    f.dataChars = 8;
    f.var.tagId = tag;
    f.var.tagSub = 2;
    f.var.isWrite = 3;
    f.var.forwardFlag = 4;
    f.var.nodeId = 5;
    f.var.status = 6;
    f.var.areaName = QString::fromLatin1("D");
    f.var.address = QString::fromLatin1("100");
    f.var.areaType = AreaD;
    f.var.start = 100;
    f.var.station = 8;
    f.var.count = 2;
    f.var.extA = -9;
    f.var.extB = 10;
    f.var.data = QByteArray("\x34\x12", 2);
    f.reserved1 = 11;
    f.reserved2 = 12;
    f.reserved3 = 13;
    return f;
}

TEST(FrameQueue, AppendKeepsEveryFieldOfItsOwnCopy)
{
    FrameQueue queue;
    FrameRecord mine = frame(1, "abc");
    queue.appendFrame(mine);
    // Changes the caller's record after the append; the queued one must not follow.
    mine.length = 99;
    mine.var.start = 99;
    mine.var.areaName = QString::fromLatin1("M");

    ASSERT_EQ(queue.size(), 1);
    const FrameRecord &head = *queue.headFrame();
    const FrameRecord expected = frame(1, "abc");
    EXPECT_EQ(head.bytes, expected.bytes);
    EXPECT_EQ(head.length, 3);
    EXPECT_EQ(head.replyLength, 12);
    EXPECT_EQ(head.dataOffset, 1);
    EXPECT_EQ(head.dataChars, 8);
    EXPECT_EQ(head.var.tagId, 1);
    EXPECT_EQ(head.var.tagSub, 2);
    EXPECT_EQ(head.var.isWrite, 3);
    EXPECT_EQ(head.var.forwardFlag, 4);
    EXPECT_EQ(head.var.nodeId, 5);
    EXPECT_EQ(head.var.status, 6);
    EXPECT_EQ(head.var.areaName, QString::fromLatin1("D"));
    EXPECT_EQ(head.var.address, QString::fromLatin1("100"));
    EXPECT_EQ(head.var.areaType, 7);
    EXPECT_EQ(head.var.start, 100);
    EXPECT_EQ(head.var.station, 8);
    EXPECT_EQ(head.var.count, 2);
    EXPECT_EQ(head.var.extA, -9);
    EXPECT_EQ(head.var.extB, 10);
    EXPECT_EQ(head.var.data, expected.var.data);
    EXPECT_EQ(head.reserved1, 11);
    EXPECT_EQ(head.reserved2, 12);
    EXPECT_EQ(head.reserved3, 13);
    EXPECT_EQ(firstDifference(head, expected), "");
}

TEST(FrameQueue, AppendCopiesEveryField)
{
    FrameQueue queue;
    queue.appendFrame(distinctFrame());
    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(firstDifference(*queue.headFrame(), distinctFrame()), "");
}

TEST(FrameQueue, RecordSharesValuesUntilRemoved)
{
    FrameQueue queue;
    QByteArray bytes("frame");
    QByteArray data("data");
    QString name = QString::fromLatin1("CV32");
    {
        // The inner scope destroys f, leaving the queued copy as the one other holder of each
        // buffer.
        FrameRecord f;
        f.bytes = bytes;
        f.var.data = data;
        f.var.areaName = name;
        queue.appendFrame(f);
    }
    // The builder's record is gone; the queued copy still shares the values.
    EXPECT_EQ(queue.headFrame()->bytes.constData(), bytes.constData());
    EXPECT_FALSE(bytes.isDetached());
    EXPECT_FALSE(data.isDetached());
    EXPECT_FALSE(name.isDetached());

    queue.removeHeadFrame();
    EXPECT_TRUE(queue.isEmpty());
    // Detached means this variable is the last holder: removal destroyed the record and its
    // shares.
    EXPECT_TRUE(bytes.isDetached());
    EXPECT_TRUE(data.isDetached());
    EXPECT_TRUE(name.isDetached());
}

TEST(FrameQueue, HeadKeepsItsAddressWhileOthersComeAndGo)
{
    FrameQueue queue;
    queue.appendFrame(frame(0, "first"));
    // A container that moved its elements when growing could change this address during the
    // hundred appends.
    const FrameRecord *first = queue.headFrame();
    for (int tag = 1; tag <= 100; ++tag)
        queue.appendFrame(frame(tag, "more"));
    EXPECT_EQ(queue.headFrame(), first);
    EXPECT_EQ(first->var.tagId, 0);
    EXPECT_EQ(first->bytes, QByteArray("first"));

    // Removal goes in insertion order.
    for (int tag = 0; tag <= 100; ++tag) {
        ASSERT_FALSE(queue.isEmpty());
        EXPECT_EQ(queue.headFrame()->var.tagId, tag);
        queue.removeHeadFrame();
    }
    EXPECT_TRUE(queue.isEmpty());
}

TEST(FrameQueue, RemoveAndClearOnEmptyDoNothing)
{
    FrameQueue queue;
    queue.removeHeadFrame();
    queue.clearFrames();
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.size(), 0);
}

TEST(FrameQueue, ClearReleasesEveryRecord)
{
    FrameQueue queue;
    QByteArray data("shared");
    for (int tag = 0; tag < 3; ++tag) {
        FrameRecord f = frame(tag, "x");
        f.var.data = data;
        queue.appendFrame(f);
    }
    queue.clearFrames();
    EXPECT_TRUE(queue.isEmpty());
    // A single record left behind would still share data and fail this check.
    EXPECT_TRUE(data.isDetached());

    // Clearing must leave a queue that accepts frames again.
    queue.appendFrame(frame(7, "again"));
    EXPECT_EQ(queue.size(), 1);
    EXPECT_EQ(queue.headFrame()->var.tagId, 7);
}

TEST(FrameQueue, FailedAllocationLeavesTheQueueAsItWas)
{
    FrameQueue queue;
    queue.appendFrame(frame(1, "kept"));
    const FrameRecord *head = queue.headFrame();
    QByteArray data("not kept");
    FrameRecord lost = frame(2, "lost");
    lost.var.data = data;

    // Set after the records are built, so that the failure hits the allocation in appendFrame and
    // not the setup.
    failNextNothrowNew = true;
    queue.appendFrame(lost);
    // Resets the flag in case no nothrow allocation used it up, so that it cannot spill over into
    // later code.
    failNextNothrowNew = false;

    ASSERT_EQ(queue.size(), 1);
    EXPECT_EQ(queue.headFrame(), head);
    EXPECT_EQ(head->var.tagId, 1);
    // Drops the local record's own share; a share still left after that would be one the queue had
    // kept.
    lost = FrameRecord();
    EXPECT_TRUE(data.isDetached()) << "nothing kept a share of the refused record";
}

} // namespace
