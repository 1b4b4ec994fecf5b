// The host's request ledger keeps its own copy of the driver's rules: how a
// write or a one-shot read is cut into requests and how many entries the
// lists hold; its feeder never hands over a write request the driver would
// merge into a queued one. Each case feeds the requests through the host's
// own feeder to the ledger and to a driver of its own, answers the driver's
// frames, and compares the two after every step. Then the ledger's rules of
// what it reports: values only from reads, pending writes, split writes,
// writes not sent.
#include "host/model/register_values.h"
#include "host/output/json_report.h"
#include "host/output/result_texts.h"
#include "host/run/driver_api.h"
#include "host/run/request_feeder.h"
#include "host/run/request_ledger.h"
#include "tests/support/callback_recorder.h"
#include "tests/support/local_driver.h"
#include "tests/support/replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using brenlow::LocalDriver;
using host::Completion;
using host::OnceReadState;
using host::RequestLedger;
using host::RequestSlot;
using host::WriteState;

host::WriteSpec parsedWrite(const char *text)
{
    host::WriteSpec write;
    const QString error = host::parseWrite(QLatin1String("--write"), QLatin1String(text), &write);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return write;
}

host::VarSpec parsedRead(const char *text)
{
    host::VarSpec read;
    const QString error = host::parseVar(QLatin1String("--read-once"), QLatin1String(text), &read);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return read;
}

// "D:0=1,2,3" or "read D:0:3", in the order the screen gives them.
struct Request
{
    bool write;
    std::string text;
};

std::vector<uint32_t> counting(int n)
{
    std::vector<uint32_t> values;
    for (int i = 0; i < n; ++i)
        values.push_back(uint32_t(i % 2));
    return values;
}

// The host's DriverApi with its two feeding exports routed to the case's own
// driver, so that the session's RequestFeeder itself does the feeding.
class RoutedDriver
{
public:
    explicit RoutedDriver(LocalDriver &driver)
    {
        routed = &driver;
        api.SetRegisterData = &setRegisterData;
        api.AddListOnceReadVar = &addListOnceReadVar;
    }
    ~RoutedDriver() { routed = nullptr; }

    host::DriverApi api;

private:
    static int BRENLOW_CALL setRegisterData(const QString &areaName, int areaType,
                                            const QString &address, int station,
                                            const QByteArray &values, int count, int tagId,
                                            int tagSub)
    {
        return routed->setRegisterData(
            brenlow::HostWrite{areaName, areaType, address, station, values, count, tagId, tagSub});
    }

    static int BRENLOW_CALL addListOnceReadVar(VarRecord *var, int appendMode)
    {
        return routed->addListOnceReadVar(*var, appendMode);
    }

    static LocalDriver *routed;
};

LocalDriver *RoutedDriver::routed = nullptr;

// The driver's image of a variable, as the session reads it.
host::ImageReader imageOf(LocalDriver &driver)
{
    return [&driver](const host::VarSpec &var) {
        const host::AreaSpec &area = *var.location.area;
        const int units = host::unitsOfCount(area, var.count);
        const int width = area.bitArea ? 1 : 2 * area.wordsPerUnit;
        QByteArray bytes(units * width, '\0');
        std::vector<uint32_t> values;
        if (driver.getRegisterData(area.areaType, var.location.address, bytes, var.count) != 1)
            return values;
        for (int u = 0; u < units; ++u) {
            uint32_t v = 0;
            for (int b = 0; b < width; ++b)
                v |= uint32_t(quint8(bytes.at(u * width + b))) << (8 * b);
            values.push_back(v);
        }
        return values;
    };
}

struct LedgerCase
{
    const char *name;
    int maxUnits;
    std::vector<Request> requests;
    // Replies to these frames (counted from 0) are garbage: the driver gives
    // up at once (no retries) and purges what is queued.
    std::vector<int> badFrames;
};

void PrintTo(const LedgerCase &c, std::ostream *os)
{
    *os << c.name;
}

class LedgerAgainstDriver : public ::testing::TestWithParam<LedgerCase>
{
protected:
    LedgerAgainstDriver() : driver_(settings()), ledger_(GetParam().maxUnits) {}

    ComInfo settings() const
    {
        ComInfo com = ComInfo();
        com.maxUnitsPerFrame = GetParam().maxUnits;
        com.retryLimit = 0;
        com.writeMode = 2;
        return com;
    }

    // Both sides hold the same writeList and as many one-shot chunks.
    void expectSameLists(const std::string &when)
    {
        SCOPED_TRACE(when);
        const brenlow::RequestList &writeList = driver_.state.lists.writeList;
        const std::vector<host::QueuedWrite> &copy = ledger_.queuedWrites();
        ASSERT_EQ(writeList.size(), int(copy.size()));
        for (int i = 0; i < writeList.size(); ++i) {
            const VarRecord &entry = *writeList.at(i);
            const host::QueuedWrite &mine = copy[size_t(i)];
            EXPECT_EQ(entry.areaType, mine.areaType) << "entry " << i;
            EXPECT_EQ(entry.start, mine.start) << "entry " << i;
            EXPECT_EQ(entry.count, mine.count) << "entry " << i;
            EXPECT_EQ(entry.tagId, mine.tagId) << "entry " << i;
            EXPECT_EQ(entry.tagSub, mine.tagSub) << "entry " << i;
        }
        // The driver never holds two entries with the same keys: it merged
        // none of the host's requests.
        for (int i = 0; i < writeList.size(); ++i) {
            for (int j = i + 1; j < writeList.size(); ++j) {
                const VarRecord &a = *writeList.at(i);
                const VarRecord &b = *writeList.at(j);
                EXPECT_FALSE(a.areaType == b.areaType && a.start == b.start && a.count == b.count)
                    << "entries " << i << " and " << j;
            }
        }
        // The room the host counts on is the room the driver's lists have.
        EXPECT_EQ(ledger_.writeRoom(), brenlow::RequestListLimit - writeList.size());
        EXPECT_EQ(ledger_.onceRoom(),
                  brenlow::RequestListLimit - driver_.state.lists.onceList.size());
        std::vector<std::pair<int, int>> driverChunks;
        for (const VarRecord *entry : driver_.state.lists.onceList)
            driverChunks.push_back(std::make_pair(entry->start, entry->count));
        std::vector<std::pair<int, int>> ledgerChunks;
        for (const OnceReadState &read : ledger_.onceReads) {
            for (const RequestSlot &slot : read.chunks) {
                if (slot.queued && !slot.settled)
                    ledgerChunks.push_back(std::make_pair(slot.start, slot.count));
            }
        }
        EXPECT_EQ(driverChunks, ledgerChunks);
    }

    // One frame out and its answer in, booked as the session books it.
    bool exchange(int frame)
    {
        const FrameRecord *sent = driver_.comCommunication();
        if (!sent)
            return false;
        const bool bad = std::find(GetParam().badFrames.begin(), GetParam().badFrames.end(), frame)
            != GetParam().badFrames.end();
        const QByteArray reply = bad ? QByteArray("?") : answerTo(*sent);
        notices.clear();
        const VarRecord *done = driver_.dataCom(&reply, reply.size());
        if (!done || done->status == StatusRetry)
            return true;
        const Completion c = host::completionOf(*done);
        for (const Notice &notice : notices)
            EXPECT_NE(ledger_.notify(notice.tagId, notice.tagSub, notice.result), nullptr);
        if (c.isWrite)
            writesDone.push_back(std::make_pair(c.tagId, c.start));
        ledger_.complete(c, host::Clock::now(), imageOf(driver_));
        return true;
    }

    LocalDriver driver_;
    RequestLedger ledger_;
    std::vector<std::pair<int, int>> writesDone; // (tag, start) as they completed
};

TEST_P(LedgerAgainstDriver, ChunksAndOccupancyMatchTheDriverWhichMergesNothing)
{
    const LedgerCase &c = GetParam();
    recordNoticesOf(driver_.state);
    RoutedDriver routed(driver_);
    host::Options options;
    options.maxUnits = c.maxUnits;
    host::RequestFeeder feeder(routed.api, ledger_, options);
    int order = 0;
    for (const Request &request : c.requests) {
        if (request.write) {
            host::WriteSpec write = parsedWrite(request.text.c_str());
            write.order = ++order;
            ASSERT_EQ(feeder.queueWrite(write).toStdString(), "");
        } else {
            host::VarSpec read = parsedRead(request.text.c_str());
            read.order = ++order;
            ASSERT_EQ(feeder.queueOnceRead(read).toStdString(), "");
        }
    }
    // The driver takes every request it is handed.
    ASSERT_EQ(feeder.feed().toStdString(), "");
    expectSameLists("queued");
    // The driver returns no frame once after a burst of writes or one-shot
    // reads, when it falls through to the empty cyclic list.
    int frame = 0;
    int idle = 0;
    while (!ledger_.finished(0) && idle < 2) {
        if (!exchange(frame)) {
            ++idle;
            continue;
        }
        idle = 0;
        ASSERT_EQ(feeder.feed().toStdString(), "");
        expectSameLists("after frame " + std::to_string(frame));
        if (HasFatalFailure())
            return;
        ++frame;
    }
    EXPECT_EQ(driver_.comCommunication(), nullptr);
    EXPECT_EQ(ledger_.counters.unexpected, 0);
    EXPECT_TRUE(ledger_.finished(0));
    if (c.badFrames.empty()) {
        // Every write request went out on its own, in the order given.
        std::vector<std::pair<int, int>> booked;
        for (const WriteState &write : ledger_.writes) {
            for (const RequestSlot &slot : write.requests)
                booked.push_back(std::make_pair(write.tagId, slot.start));
        }
        EXPECT_EQ(writesDone, booked);
        EXPECT_EQ(ledger_.counters.failures, 0);
        for (const WriteState &write : ledger_.writes)
            EXPECT_TRUE(host::isAcceptedStatus(write.status)) << write.status;
        for (const OnceReadState &read : ledger_.onceReads)
            EXPECT_EQ(read.result, host::OnceResult::Done);
    } else {
        EXPECT_GT(ledger_.counters.failures, 0);
    }
}

std::string bits(const char *place, int n)
{
    std::string text = std::string(place) + "=";
    const std::vector<uint32_t> values = counting(n);
    for (size_t i = 0; i < values.size(); ++i)
        text += (i ? "," : "") + std::to_string(values[i]);
    return text;
}

std::string words(const char *place, int n)
{
    std::string text = std::string(place) + "=";
    for (int i = 0; i < n; ++i)
        text += (i ? "," : "") + std::to_string(i + 1);
    return text;
}

const LedgerCase Cases[] = {
    {"WordsCutToFrameSize", 4, {{true, words("D:0", 10)}}, {}},
    {"CountersInWholePairs", 5, {{true, "CV32:200=1,2,3,4,5"}}, {}},
    {"OneForcePerBit", 8, {{true, "M:5=1,0,1"}}, {}},
    {"SameKeysWaitBehindTheHead", 4, {{true, "D:10=1"}, {true, "D:0=1,2"}, {true, "D:0=3,4"}}, {}},
    {"SameKeysWaitForTheHead", 4, {{true, "D:0=1,2"}, {true, "D:0=3,4"}}, {}},
    {"OnOffOnOfAPushButton", 4, {{true, "M:5=0"}, {true, "M:5=1"}, {true, "M:5=0"}}, {}},
    {"AWriteHeldBackHoldsTheWritesAfterIt",
     4,
     {{true, "D:10=1"}, {true, "D:0=1,2"}, {true, "D:1=5"}, {true, "D:0=3,4"}, {true, "D:20=6"}},
     {}},
    {"OverlappingWritesOfOtherSizes",
     2,
     {{true, "D:10=1"}, {true, words("D:0", 5)}, {true, words("D:1", 3)}, {true, words("D:0", 5)}},
     {}},
    {"WritesBeyondTheListLimit", 8, {{true, bits("M:0", 1100)}}, {}},
    {"SameKeysAtTheListLimit",
     8,
     {{true, bits("M:0", 1030)}, {true, "M:1=1"}, {true, bits("M:0", 4)}},
     {}},
    {"WordReadsCutToFrameSize", 32, {{false, "D:0:100"}}, {}},
    {"BitReadsInWholeBytes", 2, {{false, "M:3:20"}, {false, "X:7:9"}}, {}},
    {"CounterReads", 3, {{false, "CV32:200:12"}}, {}},
    {"ReadsBeyondTheListLimit", 1, {{false, "D:0:1500"}}, {}},
    {"ReadsAfterWrites", 4, {{true, words("D:0", 6)}, {false, "D:0:6"}, {true, "M:0=1"}}, {}},
    {"AFailurePurgesBothLists",
     4,
     {{true, words("D:0", 12)}, {false, "D:0:12"}, {true, "M:0=1,1"}},
     {1}},
    {"APurgeAtTheListLimit", 8, {{true, bits("M:0", 1100)}, {false, "D:0:8"}}, {0}},
};

// The ledger's record of what it reports, with completions as DataCom gives
// them and an image the case sets: a driver stores a write's values into its
// image when it builds the frame, so the image is no source of read values.
class LedgerRules : public ::testing::Test
{
protected:
    LedgerRules() : ledger(64)
    {
        host::VarSpec var;
        EXPECT_TRUE(
            host::parseVar(QLatin1String("--var"), QLatin1String("D:200:100"), &var).isEmpty());
        ledger.addVar(var);
        ledger.setCyclicRequests(2);
        image.assign(100, 5);
    }

    host::ImageReader reader()
    {
        return [this](const host::VarSpec &) { return image; };
    }

    // Whether what the variable shows may have changed, as the ledger says.
    bool complete(int tagId, int tagSub, bool write, int start, int count, int status)
    {
        Completion c;
        c.tagId = tagId;
        c.tagSub = tagSub;
        c.isWrite = write ? 1 : 0;
        c.areaType = AreaD;
        c.start = start;
        c.count = count;
        c.status = status;
        return ledger.complete(c, host::Clock::now(), reader());
    }

    // The two cyclic requests of D:200:100 at 64 words a frame.
    void readCycle(int status = StatusOk)
    {
        complete(0, -1, false, 200, 64, status);
        if (isAcceptedStatus(status))
            complete(0, -1, false, 264, 36, status);
    }

    // D:200=9 (100 values): booked and handed over, two requests.
    void bookWrite()
    {
        ASSERT_TRUE(ledger.addWrite(writeOf100(), 12, 1));
        ledger.queueWriteRequest(0, 0);
        ledger.queueWriteRequest(0, 1);
    }

    static host::WriteSpec writeOf100()
    {
        std::string text = "D:200=";
        for (int i = 0; i < 100; ++i)
            text += i ? ",9" : "9";
        return parsedWrite(text.c_str());
    }

    static bool isAcceptedStatus(int status) { return host::isAcceptedStatus(status); }

    const host::ScreenVarState &var() const { return ledger.vars.front(); }

    RequestLedger ledger;
    std::vector<uint32_t> image;
};

TEST_F(LedgerRules, ValuesComeOnlyFromReadsAndAWriteIsPendingUntilReadBack)
{
    readCycle();
    EXPECT_EQ(var().values, std::vector<uint32_t>(100, 5));
    bookWrite();
    EXPECT_TRUE(host::isPending(var()));
    // The driver stores the write's values when it builds the frame; the
    // write's completion copies nothing.
    image.assign(100, 9);
    complete(12, 1, true, 200, 64, StatusOk);
    complete(12, 1, true, 264, 36, StatusOk);
    EXPECT_TRUE(host::isWritten(ledger.writes.front()));
    EXPECT_EQ(var().values, std::vector<uint32_t>(100, 5));
    EXPECT_TRUE(host::isPending(var()));
    EXPECT_FALSE(host::isStale(var()));
    // A read after the write settled: the first request's units are read
    // back, the rest still pending.
    complete(0, -1, false, 200, 64, StatusOk);
    EXPECT_EQ(var().values[63], 9u);
    EXPECT_EQ(var().values[64], 5u);
    EXPECT_TRUE(host::isPending(var()));
    complete(0, -1, false, 264, 36, StatusOk);
    EXPECT_EQ(var().values, std::vector<uint32_t>(100, 9));
    EXPECT_FALSE(host::isPending(var()));
}

// A read that changes nothing the variable shows says so, that the gateway's
// MQTT side is woken only for the others.
TEST_F(LedgerRules, EachCompletionSaysWhetherWhatTheVariableShowsMayHaveChanged)
{
    const auto first = [this](int status) { return complete(0, -1, false, 200, 64, status); };
    const auto second = [this](int status) { return complete(0, -1, false, 264, 36, status); };
    // Never read, then read: the status changed.
    EXPECT_TRUE(first(StatusOk));
    EXPECT_TRUE(second(StatusOk));
    // The same values again: nothing.
    EXPECT_FALSE(first(StatusOk));
    EXPECT_FALSE(second(StatusOk));
    // A value in the second request's units: that request alone.
    image[70] = 6;
    EXPECT_FALSE(first(StatusOk));
    EXPECT_TRUE(second(StatusOk));
    // Every failure (it may purge writes), and the good read after it.
    EXPECT_TRUE(first(StatusNoReply));
    EXPECT_TRUE(first(StatusNoReply));
    EXPECT_TRUE(first(StatusOk));
    EXPECT_FALSE(first(StatusOk));
    // The controller answered again after the last reads: each unit's next
    // read makes it fresh, once.
    ledger.freshAfter = host::Clock::now() + std::chrono::milliseconds(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(first(StatusOk));
    EXPECT_FALSE(first(StatusOk));
    EXPECT_TRUE(second(StatusOk));
    // A write's completions, and the reads that end its pending mark: of a
    // write settled whole, each unit's next read.
    bookWrite();
    EXPECT_TRUE(complete(12, 1, true, 200, 64, StatusOk));
    EXPECT_FALSE(first(StatusOk));
    EXPECT_TRUE(complete(12, 1, true, 264, 36, StatusOk));
    EXPECT_TRUE(first(StatusOk));
    EXPECT_FALSE(first(StatusOk));
    EXPECT_TRUE(second(StatusOk));
}

TEST_F(LedgerRules, AReadBeforeTheWriteSettledLeavesItPending)
{
    readCycle();
    bookWrite();
    readCycle();
    EXPECT_TRUE(host::isPending(var()));
    complete(12, 1, true, 200, 64, StatusOk);
    readCycle();
    EXPECT_TRUE(host::isPending(var()));
}

// A write that failed, or was never sent, leaves the values stale until a
// read after it, and says which units it wrote.
struct FailedWriteCase
{
    const char *name;
    int firstRequest;  // the first request's completion
    int secondRequest; // StatusPending: a failed read purges it instead
    const char *text;
    const char *json;
};

TEST_F(LedgerRules, AWriteNotWrittenWholeLeavesTheValuesStaleAndSaysWhatWasWritten)
{
    const FailedWriteCase cases[] = {
        {"the second request failed", StatusOk, StatusNoReply + 1,
         "41 no reply; written: D:200-D:263 of D:200-D:299",
         R"("status":41,"statusText":"no reply; written: D:200-D:263 of D:200-D:299")"},
        {"the second request purged", StatusOk, host::StatusPending,
         "1 ok, the rest not sent: dropped after a failure; written: D:200-D:263 of D:200-D:299",
         R"("status":1,"statusText":"ok, the rest not sent: dropped after a failure; )"
         R"(written: D:200-D:263 of D:200-D:299")"},
        {"nothing sent", host::StatusPending, host::StatusPending,
         "not sent: dropped after a failure",
         R"("status":null,"statusText":"not sent: dropped after a failure")"},
    };
    for (const FailedWriteCase &c : cases) {
        SCOPED_TRACE(c.name);
        ledger.writes.clear();
        readCycle();
        bookWrite();
        if (c.firstRequest != host::StatusPending)
            complete(12, 1, true, 200, 64, c.firstRequest);
        if (c.secondRequest != host::StatusPending)
            complete(12, 1, true, 264, 36, c.secondRequest);
        else
            complete(0, -1, false, 200, 64, StatusNoReply);
        const WriteState &write = ledger.writes.front();
        ASSERT_TRUE(host::isSettled(write));
        EXPECT_FALSE(host::isWritten(write));
        EXPECT_EQ(host::writeStatusText(write).toStdString(), c.text);
        const std::string json = host::writeJson(write).toStdString();
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
        EXPECT_TRUE(host::isStale(var()));
        EXPECT_FALSE(host::isPending(var()));
        EXPECT_EQ(host::writeNote(var()).toStdString(),
                  c.secondRequest == host::StatusPending ? "" : "write failed");
        readCycle();
        EXPECT_FALSE(host::isStale(var()));
    }
}

// A read completes the units it covers of every screen variable there, and
// no other: variables long and short, overlapping, before and after it, of
// another area; each told to the ledger's follower with its own units.
TEST(LedgerReads, ACompletionRefreshesExactlyTheUnitsItCovers)
{
    const char *const screen[] = {"D:0:100", "D:50:1", "D:99:2",  "D:101:4", "D:105:1",
                                  "D:98:1",  "D:0:1",  "M:96:16", "D:300:2", "SD:8000:2"};
    const struct
    {
        int areaType;
        int start;
        int count; // in the driver's units: words, or bytes of bits
        // Per variable: the units of its own the read covers, [first, end).
        std::vector<std::pair<int, int>> covered;
    } cases[] = {
        {AreaD,
         99,
         3,
         {{99, 100}, {0, 0}, {0, 2}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {AreaD,
         0,
         1,
         {{0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}}},
        {AreaD,
         104,
         64,
         {{0, 0}, {0, 0}, {0, 0}, {3, 4}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {AreaM,
         104,
         1,
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {8, 16}, {0, 0}, {0, 0}}},
    };
    for (const auto &c : cases) {
        RequestLedger ledger(64);
        for (const char *item : screen)
            ledger.addVar(parsedRead(item));
        std::vector<std::pair<int, int>> told(ledger.vars.size(), std::make_pair(0, 0));
        ledger.varChanged = [&told](size_t v, int first, int end) {
            told[v] = std::make_pair(first, end);
        };
        Completion done;
        done.tagId = 0;
        done.tagSub = -1;
        done.areaType = c.areaType;
        done.start = c.start;
        done.count = c.count;
        done.status = StatusOk;
        ledger.complete(done, host::Clock::now(), [](const host::VarSpec &v) {
            return std::vector<uint32_t>(size_t(v.count), 7);
        });
        for (size_t v = 0; v < ledger.vars.size(); ++v) {
            const host::ScreenVarState &var = ledger.vars[v];
            for (int u = 0; u < int(var.lastGood.size()); ++u) {
                const bool covered = u >= c.covered[v].first && u < c.covered[v].second;
                EXPECT_EQ(var.lastGood[size_t(u)] != host::Clock::time_point(), covered)
                    << screen[v] << " unit " << u << " after a read at " << c.start;
            }
            EXPECT_EQ(told[v], c.covered[v]) << screen[v] << " after a read at " << c.start;
        }
    }
}

TEST(OneShotRead, EachChunkIsCopiedAsItCompletesNotWhatAWriteFrameLeft)
{
    ComInfo com = ComInfo();
    com.maxUnitsPerFrame = 4;
    com.writeMode = 2;
    LocalDriver driver(com);
    recordNoticesOf(driver.state);
    RoutedDriver routed(driver);
    RequestLedger ledger(4);
    host::Options options;
    options.maxUnits = 4;
    host::RequestFeeder feeder(routed.api, ledger, options);
    ASSERT_EQ(feeder.queueOnceRead(parsedRead("D:0:8")).toStdString(), "");
    ASSERT_EQ(feeder.feed().toStdString(), "");
    const auto exchange = [&](bool book) {
        const FrameRecord *sent = driver.comCommunication();
        EXPECT_NE(sent, nullptr);
        if (!sent)
            return 0;
        const int isWrite = sent->var.isWrite;
        const QByteArray reply = answerTo(*sent);
        notices.clear();
        const VarRecord *done = driver.dataCom(&reply, reply.size());
        EXPECT_NE(done, nullptr);
        if (done && book) {
            for (const Notice &notice : notices)
                ledger.notify(notice.tagId, notice.tagSub, notice.result);
            ledger.complete(host::completionOf(*done), host::Clock::now(), imageOf(driver));
        }
        return isWrite;
    };
    // The first chunk, D:0-D:3, comes back as 0.
    EXPECT_EQ(exchange(true), 0);
    // A write to the first chunk's units goes out before the second chunk.
    const QByteArray nines = host::encodeValues(*host::areaByType(AreaD), {999, 999, 999, 999});
    ASSERT_EQ(driver.setRegisterData(brenlow::HostWrite{QLatin1String("D"), AreaD,
                                                        QLatin1String("0"), 0, nines, 4, 30, 1}),
              1);
    EXPECT_EQ(exchange(false), 1);
    EXPECT_EQ(imageOf(driver)(parsedRead("D:0:1")), std::vector<uint32_t>(1, 999));
    EXPECT_EQ(exchange(true), 0);
    const OnceReadState &read = ledger.onceReads.front();
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.result, host::OnceResult::Done);
    EXPECT_EQ(read.values, std::vector<uint32_t>(8, 0));
}

TEST(WriteQueue, AWriteBeyondTheListIsRefusedBusyAndNoneIsMerged)
{
    ComInfo com = ComInfo();
    com.maxUnitsPerFrame = 4;
    com.writeMode = 2;
    LocalDriver driver(com);
    RoutedDriver routed(driver);
    RequestLedger ledger(4);
    host::Options options;
    options.maxUnits = 4;
    host::RequestFeeder feeder(routed.api, ledger, options);
    for (int i = 0; i < host::DriverListLimit; ++i)
        ASSERT_EQ(feeder.queueWrite(parsedWrite(i % 2 ? "D:0=1" : "D:0=0")).toStdString(), "");
    EXPECT_EQ(feeder.queueWrite(parsedWrite("D:1=1")).toStdString(),
              "busy: 1024 writes wait to go out already");
    EXPECT_EQ(ledger.writes.size(), size_t(host::DriverListLimit));
    // One at a time: each waits for the one with its keys to go out.
    ASSERT_EQ(feeder.feed().toStdString(), "");
    EXPECT_EQ(driver.state.lists.writeList.size(), 1);
    const FrameRecord *sent = driver.comCommunication();
    ASSERT_NE(sent, nullptr);
    const QByteArray reply = answerTo(*sent);
    const VarRecord *done = driver.dataCom(&reply, reply.size());
    ASSERT_NE(done, nullptr);
    ledger.complete(host::completionOf(*done), host::Clock::now(), imageOf(driver));
    EXPECT_TRUE(host::isWritten(ledger.writes.front()));
    EXPECT_EQ(feeder.queueWrite(parsedWrite("D:1=1")).toStdString(), "");
    ASSERT_EQ(feeder.feed().toStdString(), "");
    EXPECT_EQ(driver.state.lists.writeList.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LedgerAgainstDriver, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<LedgerCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
