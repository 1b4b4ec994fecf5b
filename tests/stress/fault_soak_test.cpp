// Many thousands of exchanges with the simulator core dropping and spoiling
// a share of its replies, while device writes and one-shot reads keep
// arriving. Every request the test queues is accounted for: accepted,
// given up by the retry rule, or dropped by the purge that a give-up makes;
// no other way out exists. After a last clean pass the image holds the
// controller's memory for every variable on the screen. Under asan,
// LeakSanitizer fails the run if a dropped or purged record leaks.
#include "driver/locking.h"
#include "sim/controller.h"
#include "tests/support/local_driver.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <set>
#include <vector>

using namespace brenlow;

namespace {

const int Exchanges = 12000;
const int RetryLimit = 2;
const int MaxOutstanding = 12;
// Written addresses: blocks of two words in "D" 0 to 39, bits "M" 0 to 47.
const int WordBlocks = 20;
const int Bits = 48;
const int ForwardedNode = 5;

struct Case
{
    const char *name;
    bool forward;
    bool perVarStation;
};

// Names the case in test listings.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

struct CallbackCall
{
    int tagId;
    int tagSub;
    int result;
};

std::vector<CallbackCall> callbackCalls;

int BRENLOW_CALL recordCall(int context, int tagId, int tagSub, int result)
{
    EXPECT_EQ(context, 99);
    callbackCalls.push_back(CallbackCall{tagId, tagSub, result});
    return 0;
}

enum Kind { WordWrite, BitWrite, OnceRead };

// A request the test queued and the driver still owes an end for.
struct Request
{
    Kind kind;
    int station;
    bool forwarded;
    int unit; // word block or bit
    quint32 value;
};

// What the controller may hold for one written unit (a block's two words as
// one value): the value of its last acknowledged write (at first the value it
// started with), or that of a write given up after it, which the controller
// may have taken before its reply was lost.
struct Written
{
    quint32 acked;
    std::set<quint32> maybe;
};

class FaultSoak : public ::testing::TestWithParam<Case>
{
protected:
    FaultSoak()
    {
        ComInfo settings = {};
        settings.maxUnitsPerFrame = 8;
        settings.defaultStation = 1;
        settings.retryLimit = RetryLimit;
        settings.perVarStation = GetParam().perVarStation ? 1 : 0;
        settings.forwardMode = GetParam().forward ? 1 : 0;
        settings.writeMode = 2;
        settings.callbackContext = 99;
        drv.reset(new LocalDriver(settings));
        drv->setCallback(recordCall);
        callbackCalls.clear();
        controller.setForwarding(GetParam().forward);

        screen = {item(AreaD, 0, 40), item(AreaM, 0, 48), item(AreaCV32, 200, 8),
                  item(AreaTV, 0, 4)};
        for (HostVarItem &it : screen)
            items.append(&it);
        for (int i = 0; i < 40; ++i)
            controller.setWord(AreaD, i, quint16(0x1000 + i));
        for (int b = 0; b < WordBlocks; ++b)
            blocks[b] = Written{blockValue(b), {}};
        for (int b = 0; b < Bits; ++b)
            bits[b] = Written{0, {}};
        for (int c = 0; c < 4; ++c)
            controller.setCounter(c, 0xC0DE0000u + quint32(c));
    }

    int stationFor(int n) const { return GetParam().perVarStation ? 1 + n % 2 : 1; }

    quint32 blockValue(int block) const
    {
        return controller.word(AreaD, 2 * block)
            | quint32(controller.word(AreaD, 2 * block + 1)) << 16;
    }

    // Queues a device write or a one-shot read on a unit no outstanding
    // request of its kind uses, so that no merging or duplicate rule applies.
    void queueSomething()
    {
        const int id = ++lastId;
        const int choice = int(rng() % 3);
        const int station = stationFor(id);
        std::set<int> busy;
        for (const auto &o : outstanding) {
            if (o.second.kind == Kind(choice))
                busy.insert(o.second.unit);
        }
        const int units = choice == BitWrite ? Bits : WordBlocks;
        int unit = int(rng() % units);
        while (busy.count(unit))
            unit = (unit + 1) % units;

        if (choice == OnceRead) {
            VarRecord var;
            var.tagId = id % 14;
            var.tagSub = id;
            var.nodeId = GetParam().forward && id % 3 == 0 ? ForwardedNode : 0;
            var.areaName = name(AreaD);
            var.areaType = AreaD;
            var.address = addressText(2 * unit);
            var.station = station;
            var.count = 2;
            ASSERT_GT(drv->addListOnceReadVar(var, 0), 0);
            outstanding[id] = Request{OnceRead, station, var.nodeId != 0, unit, 0};
            return;
        }
        const quint32 value = rng() & 0xFFFF;
        QByteArray values;
        int areaType = AreaD;
        int address = 2 * unit;
        int count = 2;
        if (choice == BitWrite) {
            values = QByteArray(1, char(value & 1));
            areaType = AreaM;
            address = unit;
            count = 1;
        } else {
            values = QByteArray(4, '\0');
            values[0] = char(value);
            values[1] = char(value >> 8);
            values[2] = char(~value);
            values[3] = char(~value >> 8);
        }
        const HostWrite w{name(areaType), areaType, addressText(address), station, values, count,
                          id % 14,        id};
        ASSERT_GT(drv->setRegisterData(w), 0);
        outstanding[id] = Request{Kind(choice), station, false, unit,
                                  choice == BitWrite ? (value & 1) : value | (~value << 16)};
    }

    std::set<int> queued(const RequestList &list)
    {
        std::set<int> ids;
        for (const VarRecord *r : list)
            ids.insert(r->tagSub);
        return ids;
    }

    // The driver's write and one-shot lists hold exactly the requests that
    // the test has not seen end.
    void expectListsMatch()
    {
        std::set<int> writes, onces;
        for (const auto &o : outstanding)
            (o.second.kind == OnceRead ? onces : writes).insert(o.first);
        MutexLocker lock(drv->state.listMutex);
        EXPECT_EQ(queued(drv->state.lists.writeList), writes);
        EXPECT_EQ(queued(drv->state.lists.onceList), onces);
    }

    void finish(int id, bool accepted)
    {
        const auto it = outstanding.find(id);
        ASSERT_NE(it, outstanding.end()) << "request " << id << " ended twice or never queued";
        const Request r = it->second;
        outstanding.erase(it);
        if (r.kind == OnceRead) {
            // Direct one-shot reads tell the host; forwarded ones do not.
            const std::vector<CallbackCall> expected = r.forwarded
                ? std::vector<CallbackCall>()
                : std::vector<CallbackCall>{{id % 14, id, accepted ? 1 : 2}};
            ASSERT_EQ(callbackCalls.size(), expected.size()) << "request " << id;
            if (!expected.empty()) {
                EXPECT_EQ(callbackCalls[0].tagSub, id);
                EXPECT_EQ(callbackCalls[0].tagId, id % 14);
                EXPECT_EQ(callbackCalls[0].result, expected[0].result);
            }
            return;
        }
        Written &w = r.kind == BitWrite ? bits[r.unit] : blocks[r.unit];
        if (accepted) {
            w.acked = r.value;
            w.maybe.clear();
        } else {
            w.maybe.insert(r.value);
        }
    }

    // The purge after a give-up: every queued write and one-shot read of the
    // silent station, or all of them when requests carry no station.
    void purge(int station)
    {
        for (auto it = outstanding.begin(); it != outstanding.end();) {
            if (!GetParam().perVarStation || it->second.station == station) {
                it = outstanding.erase(it);
                ++purged;
            } else {
                ++it;
            }
        }
    }

    // One exchange, judged against the retry rule; false when nothing was sent.
    bool exchange()
    {
        callbackCalls.clear();
        FrameRecord *frame = drv->comCommunication();
        EXPECT_TRUE(callbackCalls.empty()) << "every request here has a frame";
        if (!frame)
            return false;
        const VarRecord sent = frame->var;
        const int source = drv->state.source;
        const bool forwarded = sent.nodeId != drv->com.localNode;
        const sim::Bytes wire(frame->bytes.constData(), frame->bytes.constData() + frame->length);
        const sim::Bytes answer = controller.receive(wire);
        const QByteArray reply(reinterpret_cast<const char *>(answer.data()), int(answer.size()));
        const VarRecord *done = drv->dataCom(&reply, reply.size());
        const int status = done->status;

        if (status == StatusOk || status == StatusForwardOk) {
            EXPECT_EQ(status, forwarded ? StatusForwardOk : StatusOk);
            EXPECT_EQ(drv->com.retryCount, retries) << "a success leaves retryCount";
            ++accepted;
            if (source != SourceCyclic) {
                EXPECT_EQ(done->tagSub, sent.tagSub);
                finish(sent.tagSub, true);
            }
            EXPECT_TRUE(callbackCalls.empty() || source == SourceOnce);
            return true;
        }
        ++failures;
        ++retries;
        if (status == StatusRetry) {
            EXPECT_LE(retries, RetryLimit) << "a retry past the limit";
            EXPECT_EQ(drv->com.retryCount, retries);
            EXPECT_TRUE(callbackCalls.empty());
            return true;
        }
        EXPECT_GT(retries, RetryLimit) << "given up within the limit";
        retries = 0;
        EXPECT_EQ(drv->com.retryCount, 0);
        const int offset = sent.tagId >= 0 && sent.tagId <= 11 ? 1 + sent.tagId : 1;
        const int base = forwarded ? 100 : 0;
        const int kind = status - base - offset;
        EXPECT_TRUE(kind == StatusBadReply || kind == StatusNoReply || kind == StatusBadLength)
            << "status " << status << " for tagId " << sent.tagId;
        ++givenUp[kind];
        EXPECT_EQ(done->tagSub, sent.tagSub);
        EXPECT_EQ(done->station, sent.station);
        if (source != SourceCyclic)
            finish(sent.tagSub, false);
        else
            EXPECT_TRUE(callbackCalls.empty());
        purge(done->station);
        return true;
    }

    std::unique_ptr<LocalDriver> drv;
    sim::Controller controller;
    std::vector<HostVarItem> screen;
    QList<HostVarItem *> items;
    std::mt19937 rng{2024};
    int lastId = 0;
    int retries = 0;
    std::map<int, Request> outstanding;
    std::map<int, Written> blocks, bits;
    long accepted = 0;
    long failures = 0;
    long purged = 0;
    std::map<int, long> givenUp;
};

TEST_P(FaultSoak, EveryRequestEndsByTheRules)
{
    ASSERT_GT(drv->reCreatReadVarList(items), 0);
    sim::Faults faults;
    faults.dropEvery = 7;
    faults.corruptEvery = 5;
    controller.setFaults(faults);

    for (int i = 0; i < Exchanges; ++i) {
        if (i % 3 == 0 && outstanding.size() < size_t(MaxOutstanding))
            queueSomething();
        exchange();
        expectListsMatch();
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
    EXPECT_GT(accepted, Exchanges / 3);
    EXPECT_GT(givenUp[StatusNoReply], 0);
    EXPECT_GT(givenUp[StatusBadReply], 0);
    EXPECT_GT(purged, 0);

    // A clean pass: the rest completes, then the cyclic list is read through.
    controller.setFaults(sim::Faults());
    const long before = accepted;
    const long failuresBefore = failures;
    for (int i = 0; i < 1000 && !outstanding.empty(); ++i)
        exchange();
    EXPECT_TRUE(outstanding.empty());
    for (int i = 0; i < 2 * drv->state.lists.cyclicList.size() + 2; ++i)
        ASSERT_TRUE(exchange());
    EXPECT_EQ(drv->com.cycleDone, 1);
    EXPECT_GT(accepted, before);
    EXPECT_EQ(failures, failuresBefore) << "a reply failed without faults";
    expectListsMatch();

    for (const HostVarItem &it : screen) {
        QByteArray image;
        ASSERT_EQ(drv->getRegisterData(it.areaType, it.address, image, it.count), 1);
        const int index = convertAddress(it.areaType, it.address);
        for (int u = 0; u < (it.areaType == AreaCV32 ? it.count / 2 : it.count); ++u) {
            if (isBitArea(it.areaType)) {
                EXPECT_EQ(image.at(u) == 1, controller.bit(it.areaType, index + u))
                    << it.areaName.toStdString() << " bit " << index + u;
            } else if (it.areaType == AreaCV32) {
                const quint32 v = quint8(image.at(4 * u)) | quint8(image.at(4 * u + 1)) << 8
                    | quint8(image.at(4 * u + 2)) << 16
                    | quint32(quint8(image.at(4 * u + 3))) << 24;
                EXPECT_EQ(v, controller.counter(index + u)) << "counter " << index + u;
            } else {
                const quint16 v =
                    quint16(quint8(image.at(2 * u)) | quint8(image.at(2 * u + 1)) << 8);
                EXPECT_EQ(v, controller.word(it.areaType, index + u))
                    << it.areaName.toStdString() << " " << index + u;
            }
        }
    }
    for (const auto &b : blocks) {
        const quint32 held = blockValue(b.first);
        EXPECT_TRUE(held == b.second.acked || b.second.maybe.count(held))
            << "D" << 2 * b.first << " holds " << std::hex << held;
    }
    for (const auto &b : bits) {
        const quint32 held = controller.bit(AreaM, b.first) ? 1 : 0;
        EXPECT_TRUE(held == b.second.acked || b.second.maybe.count(held)) << "M" << b.first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FaultSoak,
    ::testing::Values(Case{"Serial", false, false}, Case{"SerialPerStation", false, true},
                      Case{"Forwarding", true, false}, Case{"ForwardingPerStation", true, true}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
