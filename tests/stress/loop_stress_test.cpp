// The communication loop against the simulator core while screen threads
// read, write (image-only and to the device), queue one-shot reads and
// rebuild the cyclic list, for a bounded time. Under ThreadSanitizer it shows
// the locking; in every build it shows that no reader sees half of a store,
// that the loop never stalls, and that every acknowledged write is in the
// controller's memory at the end.
#include "driver/locking.h"
#include "sim/controller.h"
#include "tests/support/local_driver.h"
#include "tests/support/short_sleep.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace brenlow;

namespace {

typedef std::chrono::steady_clock Clock;

const auto ScreenTime = std::chrono::milliseconds(1500);
// The loop must complete an exchange at least this often, or it is stuck.
const auto StallLimit = std::chrono::seconds(20);

// Device writers own disjoint blocks of two words in "D" 0 to 47; all writes
// of a block have the same start and count, so a newer one either follows an
// older one or replaces it in its place, and the last one written wins.
const int DeviceWriters = 2;
const int BlocksPerWriter = 12;
// Two writers share the block at "D" 48, so their writes replace each other's
// in the queue; the controller ends with the last value of one of them.
const int SharedBlock = 48;
// Bits "M" 0 to 31 and counters 0 to 3 of "CV32", one writer each.
const int WrittenBits = 32;
const int WrittenCounters = 4;
// Image-only groups of four equal words from "D" 1000 on, never read from the
// controller.
const int Groups = 16;
const int GroupBase = 1000;

std::atomic<int> onceCallbacks(0);

int BRENLOW_CALL countOnce(int, int, int, int result)
{
    if (result == 1)
        onceCallbacks.fetch_add(1);
    return 0;
}

HostWrite write(int areaType, int address, const QByteArray &values, int count, int tag)
{
    return HostWrite{name(areaType), areaType, addressText(address), 0, values, count, tag, 0};
}

QByteArray word(quint16 v)
{
    QByteArray b(2, '\0');
    b[0] = char(v);
    b[1] = char(v >> 8);
    return b;
}

class LoopStress : public ::testing::TestWithParam<bool>
{
protected:
    LoopStress()
    {
        ComInfo settings = {};
        settings.maxUnitsPerFrame = 8;
        settings.defaultStation = 1;
        settings.retryLimit = 3;
        settings.forwardMode = GetParam() ? 1 : 0;
        settings.writeMode = 2;
        settings.callbackContext = 7;
        drv.reset(new LocalDriver(settings));
        drv->setCallback(countOnce);
        imageOnly = settings;
        imageOnly.writeMode = 0;
        controller.setForwarding(GetParam());
        onceCallbacks.store(0);

        screenA = {item(AreaD, 0, 48), item(AreaM, 0, 64), item(AreaCV32, 200, 8),
                   item(AreaY, 0, 16)};
        screenB = screenA;
        screenB.push_back(item(AreaD, 48, 16));
        for (HostVarItem &it : screenA)
            itemsA.append(&it);
        for (HostVarItem &it : screenB)
            itemsB.append(&it);
    }

    bool queuesEmpty()
    {
        MutexLocker lock(drv->state.listMutex);
        return drv->state.lists.writeList.isEmpty() && drv->state.lists.onceList.isEmpty();
    }

    // One exchange: the frame to send, the controller's answer, DataCom.
    bool exchange()
    {
        FrameRecord *frame = drv->comCommunication();
        if (!frame)
            return false;
        const sim::Bytes wire(frame->bytes.constData(), frame->bytes.constData() + frame->length);
        const sim::Bytes answer = controller.receive(wire);
        const QByteArray reply(reinterpret_cast<const char *>(answer.data()), int(answer.size()));
        const VarRecord sent = frame->var;
        const VarRecord *done = drv->dataCom(&reply, reply.size());
        if (done->status != StatusOk)
            failedStatus.store(done->status);
        // Each reply completes its request, even across a rebuild.
        if (done->areaType != sent.areaType || done->start != sent.start
            || done->count != sent.count || done->tagId != sent.tagId
            || done->tagSub != sent.tagSub)
            misnamed.fetch_add(1);
        exchanges.fetch_add(1);
        return true;
    }

    // Until told to drain; then until the queued writes and reads are done,
    // and a pass over the cyclic list after that.
    void loop()
    {
        while (!draining.load()) {
            if (!exchange())
                std::this_thread::yield();
        }
        while (!queuesEmpty() || !drv->state.pendingFrames.isEmpty())
            exchange();
        for (int i = 0; i < 32; ++i)
            exchange();
        loopDone.store(true);
    }

    void deviceWriter(int writer, std::array<int, 48> &last)
    {
        std::mt19937 rng{unsigned(writer + 1)};
        quint16 value = quint16(writer << 12);
        while (!stopScreens.load()) {
            const int address = 2 * (writer * BlocksPerWriter + int(rng() % BlocksPerWriter));
            ++value;
            const QByteArray values = word(value) + word(quint16(value ^ 0xFFFF));
            if (drv->setRegisterData(write(AreaD, address, values, 2, writer)) > 0) {
                last[size_t(address)] = value;
                last[size_t(address + 1)] = quint16(value ^ 0xFFFF);
            }
        }
    }

    void sharedWriter(int writer, int &last)
    {
        quint16 value = quint16((writer + 1) << 14);
        while (!stopScreens.load()) {
            ++value;
            const QByteArray values = word(value) + word(quint16(value ^ 0xFFFF));
            if (drv->setRegisterData(write(AreaD, SharedBlock, values, 2, 7 + writer)) > 0)
                last = value;
        }
    }

    void bitAndCounterWriter(std::array<int, WrittenBits> &bits,
                             std::array<qint64, WrittenCounters> &counters)
    {
        std::mt19937 rng{99};
        quint32 value = 0;
        while (!stopScreens.load()) {
            const int bit = int(rng() % WrittenBits);
            const char on = char(rng() & 1);
            if (drv->setRegisterData(write(AreaM, bit, QByteArray(1, on), 1, 3)) > 0)
                bits[size_t(bit)] = on;
            const int counter = int(rng() % WrittenCounters);
            ++value;
            const QByteArray values = word(quint16(value)) + word(quint16(value >> 16 | 0x8000));
            if (drv->setRegisterData(write(AreaCV32, 200 + counter, values, 2, 4)) > 0)
                counters[size_t(counter)] = value | 0x80000000u;
        }
    }

    // Image-only stores of four equal words per group.
    void groupWriter()
    {
        quint16 value = 0;
        while (!stopScreens.load()) {
            ++value;
            const int group = value % Groups;
            const QByteArray one = word(value);
            drv->setRegisterData(write(AreaD, GroupBase + 4 * group, one + one + one + one, 4, 5),
                                 imageOnly);
        }
    }

    void reader(int seed)
    {
        std::mt19937 rng{unsigned(seed)};
        while (!stopScreens.load()) {
            QByteArray values;
            const int group = int(rng() % Groups);
            ASSERT_EQ(drv->getRegisterData(AreaD, addressText(GroupBase + 4 * group), values, 4),
                      1);
            ASSERT_EQ(values.size(), 8);
            for (int k = 1; k < 4; ++k) {
                if (values.mid(2 * k, 2) != values.left(2))
                    tornReads.fetch_add(1);
            }
            QByteArray screen;
            EXPECT_EQ(drv->getRegisterData(AreaD, addressText(0), screen, 48), 1);
            EXPECT_EQ(drv->getRegisterData(AreaM, addressText(0), screen, 64), 1);
            reads.fetch_add(1);
        }
    }

    void onceReader()
    {
        int tagSub = 0;
        while (!stopScreens.load()) {
            VarRecord var;
            var.tagId = 6;
            var.tagSub = ++tagSub;
            const int areaType = tagSub % 2 ? AreaD : AreaM;
            var.areaName = name(areaType);
            var.areaType = areaType;
            var.address = addressText(tagSub % 40);
            var.count = 4;
            if (drv->addListOnceReadVar(var, 0) > 0)
                oncesQueued.fetch_add(1);
            sleepAtLeast(std::chrono::microseconds(200));
        }
    }

    void rebuilder(int requestsA, int requestsB)
    {
        bool useB = false;
        while (!stopScreens.load()) {
            useB = !useB;
            const int made = drv->reCreatReadVarList(useB ? itemsB : itemsA);
            EXPECT_EQ(made, useB ? requestsB : requestsA);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        drv->reCreatReadVarList(itemsB);
    }

    std::unique_ptr<LocalDriver> drv;
    ComInfo imageOnly;
    sim::Controller controller;
    std::vector<HostVarItem> screenA, screenB;
    QList<HostVarItem *> itemsA, itemsB;

    std::atomic<bool> stopScreens{false};
    std::atomic<bool> draining{false};
    std::atomic<bool> loopDone{false};
    std::atomic<long> exchanges{0};
    std::atomic<long> reads{0};
    std::atomic<long> tornReads{0};
    std::atomic<int> oncesQueued{0};
    std::atomic<int> misnamed{0};
    std::atomic<int> failedStatus{StatusOk};
};

TEST_P(LoopStress, ScreensAndLoopShareTheDriverSafely)
{
    const int requestsB = drv->reCreatReadVarList(itemsB);
    const int requestsA = drv->reCreatReadVarList(itemsA);
    ASSERT_GT(requestsA, 0);
    ASSERT_GT(requestsB, requestsA);

    std::array<std::array<int, 48>, DeviceWriters> lastWords;
    for (auto &w : lastWords)
        w.fill(-1);
    std::array<int, WrittenBits> lastBits;
    lastBits.fill(-1);
    std::array<qint64, WrittenCounters> lastCounters;
    lastCounters.fill(-1);

    std::thread loopThread([this] { loop(); });
    std::vector<std::thread> screens;
    for (int w = 0; w < DeviceWriters; ++w)
        screens.emplace_back([this, w, &lastWords] { deviceWriter(w, lastWords[size_t(w)]); });
    int lastShared[2] = {-1, -1};
    screens.emplace_back([&] { sharedWriter(0, lastShared[0]); });
    screens.emplace_back([&] { sharedWriter(1, lastShared[1]); });
    screens.emplace_back([&] { bitAndCounterWriter(lastBits, lastCounters); });
    screens.emplace_back([this] { groupWriter(); });
    screens.emplace_back([this] { reader(1); });
    screens.emplace_back([this] { reader(2); });
    screens.emplace_back([this] { onceReader(); });
    screens.emplace_back([=] { rebuilder(requestsA, requestsB); });

    // Watchdog: a loop that stops completing exchanges is deadlocked or stuck;
    // its threads cannot be joined then, so the run ends here.
    const Clock::time_point screensEnd = Clock::now() + ScreenTime;
    long seen = -1;
    Clock::time_point progressAt = Clock::now();
    bool joined = false;
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = exchanges.load();
        if (now != seen) {
            seen = now;
            progressAt = Clock::now();
        } else if (Clock::now() - progressAt > StallLimit) {
            std::fprintf(stderr,
                         "the communication loop made no progress for %lld s at %ld "
                         "exchanges\n",
                         static_cast<long long>(StallLimit.count()), now);
            std::abort();
        }
        if (!joined && Clock::now() >= screensEnd) {
            stopScreens.store(true);
            for (std::thread &t : screens)
                t.join();
            draining.store(true);
            joined = true;
        }
        if (loopDone.load())
            break;
    }
    loopThread.join();

    EXPECT_EQ(failedStatus.load(), StatusOk) << "every reply of the controller is accepted";
    EXPECT_EQ(tornReads.load(), 0) << "a reader saw part of one store";
    EXPECT_EQ(misnamed.load(), 0) << "a completion named another request than the one sent";
    EXPECT_GT(exchanges.load(), 100);
    EXPECT_GT(reads.load(), 10);
    EXPECT_EQ(onceCallbacks.load(), oncesQueued.load()) << "one callback per one-shot read";

    // Every acknowledged write is in the controller, and so in the image.
    int checked = 0;
    for (const auto &words : lastWords) {
        for (int i = 0; i < 48; ++i) {
            if (words[size_t(i)] < 0)
                continue;
            EXPECT_EQ(controller.word(AreaD, i), words[size_t(i)]) << "D" << i;
            ++checked;
        }
    }
    for (int b = 0; b < WrittenBits; ++b) {
        if (lastBits[size_t(b)] >= 0) {
            EXPECT_EQ(controller.bit(AreaM, b), lastBits[size_t(b)] == 1) << "M" << b;
        }
    }
    for (int c = 0; c < WrittenCounters; ++c) {
        if (lastCounters[size_t(c)] >= 0) {
            EXPECT_EQ(controller.counter(c), quint32(lastCounters[size_t(c)])) << "CV32 " << c;
        }
    }
    EXPECT_GT(checked, 0);
    const int shared = controller.word(AreaD, SharedBlock);
    EXPECT_TRUE(shared == lastShared[0] || shared == lastShared[1])
        << shared << " is the last write of neither " << lastShared[0] << " nor " << lastShared[1];
    EXPECT_EQ(controller.word(AreaD, SharedBlock + 1), quint16(shared ^ 0xFFFF));
    QByteArray image;
    ASSERT_EQ(drv->getRegisterData(AreaD, addressText(0), image, 64), 1);
    for (int i = 0; i < 64; ++i) {
        const quint16 v = quint16(quint8(image.at(2 * i)) | quint8(image.at(2 * i + 1)) << 8);
        EXPECT_EQ(v, controller.word(AreaD, i)) << "image of D" << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LoopStress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Forwarding" : "Serial");
                         });

} // namespace
