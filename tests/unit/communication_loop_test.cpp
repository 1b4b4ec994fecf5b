// The host's communication loop run end to end: the scheduler's frames go to
// a model of the controller and its replies come back through DataCom, while
// screens read, write and queue from their own threads.
#include "tests/support/loop_driver.h"

#include "driver/locking.h"
#include "sched/request_lists.h"

#ifdef BRENLOW_HAVE_SIM_CORE
#include "sim/controller.h"
#include "tests/support/test_values.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>
#include <vector>

using namespace brenlow;

namespace {

std::atomic<int> completedOnceReads(0);
std::atomic<int> failedOnceReads(0);

int BRENLOW_CALL countNotice(int, int, int, int result)
{
    ++(result == 1 ? completedOnceReads : failedOnceReads);
    return 0;
}

// The callback may read the image: imageMutex after listMutex is the order.
Brenlow *readingDriver = nullptr;

int BRENLOW_CALL readImageOnNotice(int, int, int, int)
{
    QByteArray values;
    readRegisters(readingDriver->image, readingDriver->imageMutex, AreaD, 100, values, 2);
    return 0;
}

VarRecord onceRead(int areaType, const char *address, int count, int tagId)
{
    VarRecord r = readRequest(areaType, 0, count, tagId);
    r.address = text(address);
    return r;
}

#ifdef BRENLOW_HAVE_SIM_CORE

typedef std::pair<int, int> Served; // (source, tagId) of each request picked

class CommunicationLoop : public ::testing::TestWithParam<int>
{
protected:
    CommunicationLoop()
    {
        completedOnceReads = 0;
        failedOnceReads = 0;
        loop.state.hostCallback.store(&countNotice);
        loop.com.forwardMode = GetParam();
        plc.setForwarding(GetParam() != 0);
    }

    Brenlow &s() { return loop.state; }

    // One turn of the host's loop; false when there was nothing to send.
    bool turn()
    {
        FrameRecord *frame = loop.comCommunication();
        if (!frame)
            return false;
        if (frame != lastFrame)
            served.push_back(Served(s().source, frame->var.tagId));
        lastFrame = frame;
        const sim::Bytes wire(frame->bytes.constData(), frame->bytes.constData() + frame->length);
        const sim::Bytes answer = plc.receive(wire);
        const QByteArray reply(reinterpret_cast<const char *>(answer.data()), int(answer.size()));
        const int status = loop.dataCom(reply)->status;
        statuses.push_back(status);
        if (status != StatusRetry)
            lastFrame = nullptr;
        return true;
    }

    int write(const VarRecord &r) { return loop.addListWriteVar(r, 0); }

    int once(VarRecord r) { return loop.addListOnceReadVar(r, 0); }

    LoopDriver loop;
    sim::Controller plc;
    std::vector<Served> served;
    std::vector<int> statuses;
    FrameRecord *lastFrame = nullptr;
};

// Writes, forced bits, one-shot reads and cyclic reads, in the service order:
// five writes, the one-shot reads, a cyclic read, the last write, the rest.
TEST_P(CommunicationLoop, ServesEveryListInOrderIntoImageAndController)
{
    plc.setWord(AreaD, 100, 0x1234);
    plc.setWord(AreaD, 101, 0xABCD);
    plc.setBit(AreaM, 13, true);
    plc.setBit(AreaM, 20, true);
    plc.setCounter(3, 0x89ABCDEFu);
    plc.setWord(AreaTV, 5, 77);
    plc.setBit(AreaX, 15, true);
    plc.setBit(AreaY, 8, true);

    s().lists.cyclicList.append(readRequest(AreaD, 100, 2, 1));
    s().lists.cyclicList.append(readRequest(AreaM, 8, 2, 2));
    s().lists.cyclicList.append(readRequest(AreaCV32, 3, 2, 3));
    for (int w = 0; w < 4; ++w) {
        const char value[2] = {char(0x10 + w), char(0xA0 + w)};
        write(writeRequest(AreaD, 200 + w, 1, QByteArray(value, 2), 11 + w));
    }
    write(writeRequest(AreaM, 100, 1, QByteArray(1, '\1'), 15));
    write(writeRequest(AreaY, 8, 1, QByteArray(1, '\0'), 16));
    EXPECT_EQ(once(onceRead(AreaTV, "5", 1, 21)), 1);
    EXPECT_EQ(once(onceRead(AreaX, "17", 4, 22)), 2);

    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(turn()) << "turn " << i;

    const std::vector<Served> expected = {
        {1, 11}, {1, 12}, {1, 13}, {1, 14}, {1, 15}, {2, 21},
        {2, 22}, {0, 1},  {1, 16}, {0, 2},  {0, 3},  {0, 1},
    };
    EXPECT_EQ(served, expected);
    EXPECT_EQ(statuses, std::vector<int>(12, StatusOk));
    EXPECT_EQ(plc.framesHandled(), 12u);

    // The controller took the writes and the forces.
    for (int w = 0; w < 4; ++w)
        EXPECT_EQ(plc.word(AreaD, 200 + w), (0xA0 + w) << 8 | (0x10 + w)) << w;
    EXPECT_TRUE(plc.bit(AreaM, 100));
    EXPECT_FALSE(plc.bit(AreaY, 8));
    // The image holds what was read and what was written.
    EXPECT_EQ(imageWord(s().image, AreaD, 100), 0x1234);
    EXPECT_EQ(imageWord(s().image, AreaD, 101), 0xABCD);
    EXPECT_EQ(imageByte(s().image, AreaM, 1), 0x20);
    EXPECT_EQ(imageByte(s().image, AreaM, 2), 0x10);
    EXPECT_EQ(imageCounter(s().image, AreaCV32, 3), 0x89ABCDEFu);
    EXPECT_EQ(imageWord(s().image, AreaTV, 5), 77);
    EXPECT_EQ(imageByte(s().image, AreaX, 1), 0x80);
    EXPECT_EQ(imageWord(s().image, AreaD, 203), 0xA313);
    EXPECT_EQ(imageByte(s().image, AreaM, 12), 0x10);
    EXPECT_EQ(completedOnceReads.load(), 2);
    EXPECT_EQ(failedOnceReads.load(), 0);
    EXPECT_TRUE(s().lists.writeList.isEmpty());
    EXPECT_TRUE(s().lists.onceList.isEmpty());
    EXPECT_EQ(loop.com.cycleDone, 1);
}

// Lost replies are made good by sending again, within the retry limit.
TEST_P(CommunicationLoop, LostRepliesAreSentAgain)
{
    sim::Faults faults;
    faults.dropEvery = 3;
    plc.setFaults(faults);
    // Failures add up across frames: the limit covers every drop of the run.
    loop.com.retryLimit = 10;
    for (int c = 0; c < 4; ++c) {
        plc.setWord(AreaD, 10 * c, quint16(0x100 + c));
        s().lists.cyclicList.append(readRequest(AreaD, 10 * c, 1, c));
    }
    write(writeRequest(AreaCV, 7, 1, QByteArray("\x21\x43", 2), 5));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(turn());
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(imageWord(s().image, AreaD, 10 * c), 0x100 + c) << c;
    EXPECT_EQ(plc.word(AreaCV, 7), 0x4321);
    int retries = 0;
    for (int status : statuses) {
        EXPECT_TRUE(status == StatusOk || status == StatusRetry) << status;
        retries += status == StatusRetry;
    }
    EXPECT_EQ(retries, 20 / 3);
    EXPECT_FALSE(s().commFailed.load());
}

// A controller that spoils every reply: each request goes out
// retryLimit + 1 times and is given up, and the queued work goes with it.
TEST_P(CommunicationLoop, SpoiltRepliesGiveTheRequestUp)
{
    sim::Faults faults;
    faults.corruptEvery = 1;
    plc.setFaults(faults);
    s().lists.cyclicList.append(readRequest(AreaD, 100, 2, 2));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(turn());
    EXPECT_EQ(statuses, (std::vector<int>{StatusRetry, StatusRetry}));
    write(writeRequest(AreaD, 5, 1, QByteArray(2, '\1')));
    once(onceRead(AreaD, "6", 1, 4));
    ASSERT_TRUE(turn());
    EXPECT_EQ(statuses.back(), StatusBadReply + 3);
    EXPECT_EQ(plc.framesHandled(), 3u);
    EXPECT_TRUE(s().lists.writeList.isEmpty());
    EXPECT_TRUE(s().lists.onceList.isEmpty());
    EXPECT_EQ(failedOnceReads.load(), 0) << "dropped reads are not reported";
    EXPECT_TRUE(s().commFailed.load());
}

INSTANTIATE_TEST_SUITE_P(CommunicationLoop, CommunicationLoop, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param ? "Forwarding" : "Serial";
                         });

#endif // BRENLOW_HAVE_SIM_CORE

// What the screen threads pass in, made before they start and released after
// they end. Qt drops the last reference to a shared string or array inside
// its own uninstrumented code, where ThreadSanitizer cannot see the atomic
// count that orders it, so no value may die while the threads run.
struct ScreenValues
{
    ScreenValues()
    {
        for (int i = 0; i < 4; ++i) {
            writes.push_back(writeRequest(AreaD, 300 + i, 1, QByteArray(2, char(i))));
            stores.push_back(writeRequest(AreaD, 500 + i, 1, QByteArray(2, char(i))));
        }
        for (int i = 0; i < 3; ++i)
            onceReads.push_back(onceRead(AreaD, "400", 3, 30 + i));
        for (int i = 0; i < 9; ++i)
            cyclicReads.push_back(readRequest(AreaTV, i, 1));
        for (int i = 0; i < 8; ++i) {
            const HostWrite w{
                text("M"), AreaM, QString::number(40 + i), 1, QByteArray(1, char(i % 2)), 1, 9, 0};
            hostWrites.push_back(w);
        }
        item.areaType = AreaD;
        item.address = text("100");
        item.areaName = text("D");
        item.count = 2;
        items.append(&item);
    }

    std::vector<VarRecord> writes;
    std::vector<VarRecord> stores;
    std::vector<VarRecord> onceReads;
    std::vector<VarRecord> cyclicReads;
    std::vector<HostWrite> hostWrites;
    HostVarItem item = {};
    QList<HostVarItem *> items;
};

// Screens read, store, write and queue from three threads while the loop
// runs, and the callback reads the image under listMutex. Under
// ThreadSanitizer this finds unlocked access and lock-order inversions.
TEST(CommunicationLoopThreads, ScreensRaceTheLoopWithoutDeadlock)
{
    const ScreenValues values;
    LoopDriver loop;
    Brenlow &s = loop.state;
    loop.com.writeMode = 2;
    readingDriver = &s;
    s.hostCallback.store(&readImageOnNotice);
    s.lists.cyclicList.append(readRequest(AreaD, 100, 2, 1));
    s.lists.cyclicList.append(readRequest(AreaM, 0, 4, 2));

    std::atomic<bool> stop(false);
    std::atomic<int> turns(0);
    auto runLoop = [&] {
        while (!stop.load()) {
            FrameRecord *frame = loop.comCommunication();
            // Every seventh turn the controller keeps silent.
            if (frame)
                loop.dataCom(turns.load() % 7 == 3 ? QByteArray() : answerTo(*frame));
            ++turns;
        }
    };
    auto screenRead = [&] {
        for (int i = 0; !stop.load(); ++i) {
            QByteArray read;
            readRegisters(s.image, s.imageMutex, i % 2 ? AreaD : AreaM, 100, read, 8);
            storeRecord(s.image, s.imageMutex, values.stores[i % 4]);
        }
    };
    auto screenQueue = [&] {
        for (int i = 0; !stop.load(); ++i) {
            loop.addListWriteVar(values.writes[i % 4], 0);
            VarRecord r = values.onceReads[i % 3];
            loop.addListOnceReadVar(r, 0);
            if (i % 50 == 0)
                loop.addListReadVar(values.cyclicReads[i % 9]);
        }
    };
    auto screenHostWrite = [&] {
        for (int i = 0; !stop.load(); ++i) {
            HostWriteContext target = loop.hostWrite();
            setRegisterData(target, values.hostWrites[i % 8]);
            if (i % 100 == 0) {
                CyclicContext cyclic = loop.cyclic();
                reCreatReadVarList(cyclic, values.items);
            }
        }
    };

    std::vector<std::future<void>> threads;
    threads.push_back(std::async(std::launch::async, runLoop));
    threads.push_back(std::async(std::launch::async, screenRead));
    threads.push_back(std::async(std::launch::async, screenQueue));
    threads.push_back(std::async(std::launch::async, screenHostWrite));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop.store(true);
    for (std::future<void> &t : threads) {
        if (t.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "a thread is stuck: deadlock";
            std::abort();
        }
    }
    EXPECT_GT(turns.load(), 100);
    MutexLocker lock(s.listMutex);
    EXPECT_LE(s.lists.writeList.size(), RequestListLimit);
    EXPECT_LE(s.lists.onceList.size(), RequestListLimit);
}

} // namespace
