// Faults found by the fuzz targets and the stress tests, each pinned by the
// smallest case that showed it.
#include "driver/areas.h"
#include "tests/support/local_driver.h"
#include "tests/support/replies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

using namespace brenlow;

namespace {

VarRecord recordD(const char *address, int tagSub)
{
    VarRecord var;
    var.tagSub = tagSub;
    var.areaName = QString::fromLatin1("D");
    var.address = QString::fromLatin1(address);
    var.areaType = AreaD;
    var.count = 2;
    return var;
}

// A completion replaced lastDone with Qt's out-of-line copy assignment, whose
// reference counting ThreadSanitizer cannot see. When the screen thread that
// queued a request dropped its own copy of the request's strings after the
// request had completed, the loop thread's release of them at the next
// completion read as a race with that screen thread (seen in the tsan
// preset). Relaxed flags order the threads in time without a
// synchronisation that ThreadSanitizer would count.
TEST(Regression, LoopReleasesStringsThatAScreenThreadDroppedLast)
{
    ComInfo settings = {};
    settings.maxUnitsPerFrame = 8;
    settings.defaultStation = 1;
    LocalDriver drv(settings);

    std::atomic<int> stage(0);
    auto waitFor = [&stage](int s) {
        while (stage.load(std::memory_order_relaxed) < s)
            std::this_thread::yield();
    };
    std::thread screen([&] {
        {
            VarRecord var = recordD("10", 1);
            EXPECT_EQ(drv.addListOnceReadVar(var, 0), 1);
            stage.store(1, std::memory_order_relaxed);
            waitFor(2);
        }
        stage.store(3, std::memory_order_relaxed);
    });

    auto complete = [&drv](int tagSub) {
        const FrameRecord *frame = drv.comCommunication();
        ASSERT_NE(frame, nullptr);
        const QByteArray reply = answerTo(*frame);
        const VarRecord *done = drv.dataCom(&reply, reply.size());
        EXPECT_EQ(done->status, StatusOk);
        EXPECT_EQ(done->tagSub, tagSub);
    };
    waitFor(1);
    complete(1);
    VarRecord second = recordD("20", 2);
    EXPECT_EQ(drv.addListOnceReadVar(second, 0), 1);
    stage.store(2, std::memory_order_relaxed);
    waitFor(3);
    complete(2);
    EXPECT_EQ(drv.state.lastDone.address, QString::fromLatin1("20"));
    screen.join();
}

// A merging write overwrote the waiting write with Qt's out-of-line copy
// assignment. When another screen thread had queued the waiting write and
// dropped its own copy, the release of that write's strings read as a race
// with it (seen in the tsan preset, two screens writing the same words).
TEST(Regression, MergingWriteReleasesWhatAnotherScreenQueued)
{
    ComInfo settings = {};
    LocalDriver drv(settings);
    VarRecord head = recordD("0", 0);
    head.isWrite = 1;
    EXPECT_EQ(drv.addListWriteVar(head, 0), 1);

    std::atomic<int> queued(0);
    std::thread screen([&] {
        {
            VarRecord var = recordD("10", 1);
            var.isWrite = 1;
            var.start = 10;
            var.data = QByteArray("AAAA");
            EXPECT_EQ(drv.addListWriteVar(var, 0), 2);
        }
        queued.store(1, std::memory_order_relaxed);
    });
    while (queued.load(std::memory_order_relaxed) == 0)
        std::this_thread::yield();

    VarRecord newer = recordD("10", 2);
    newer.isWrite = 1;
    newer.start = 10;
    newer.data = QByteArray("BBBB");
    EXPECT_EQ(drv.addListWriteVar(newer, 0), 2);
    EXPECT_EQ(drv.state.lists.writeList.at(1)->tagSub, 2);
    EXPECT_EQ(drv.state.lists.writeList.at(1)->data, QByteArray("BBBB"));
    screen.join();
}

// A one-shot read of an area outside 0 to 11 is cut into chunks of M units
// with no area end to stop at. With M 1 and a count near 2^31 the converting
// path went on trying two thousand million chunks after the list was full,
// each a scan of 1024 entries, for most of an hour with listMutex held, so
// the communication loop stood still.
TEST(Regression, HugeOneShotReadOfAnUnknownAreaReturnsAtOnce)
{
    ComInfo settings = {};
    settings.maxUnitsPerFrame = 1;
    LocalDriver drv(settings);
    VarRecord var;
    var.areaName = QString::fromLatin1("Q");
    var.address = QString::fromLatin1("0");
    var.areaType = 12;
    var.count = INT_MAX;

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(drv.addListOnceReadVar(var, 0), RequestListLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    // The caller's record ends with the last chunk, as when every chunk is tried.
    EXPECT_EQ(var.start, INT_MAX - 1);
    EXPECT_EQ(var.count, 1);
    const VarRecord &last = *drv.state.lists.onceList.last();
    EXPECT_EQ(last.start, RequestListLimit - 1);
    EXPECT_EQ(last.count, 1);
}

// A one-shot read of an area outside 0 to 11 whose start lies at the top of
// the int range lost count units where no start overflows: with M 2, start
// INT_MAX and count 2, its one frame read 2 bytes in place of 4.
TEST(Regression, OneShotReadAtTheTopOfTheRangeKeepsItsCount)
{
    ComInfo settings = {};
    settings.maxUnitsPerFrame = 2;
    LocalDriver drv(settings);
    VarRecord var = recordD("0", 1);
    var.areaType = 12;
    var.start = INT_MAX;
    EXPECT_EQ(drv.addListOnceReadVar(var, 0), 1);
    const FrameRecord *frame = drv.comCommunication();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->var.start, INT_MAX);
    EXPECT_EQ(frame->var.count, 2);
    EXPECT_EQ(frame->bytes.mid(6, 2), QByteArray("04")) << "bytes to read";
    EXPECT_EQ(frame->dataChars, 8);
}

} // namespace
