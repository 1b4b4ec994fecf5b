// What a given set of results looks like in every output: the table of a
// single run, its JSON object, and the CSV, NDJSON and plain records of a
// watch; and the exit status the results give.
#include "host/output/hints.h"
#include "host/output/json_report.h"
#include "host/output/live_table.h"
#include "host/output/result_texts.h"
#include "host/output/table_report.h"
#include "host/output/watch_records.h"
#include "host/run/exit_status.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <functional>
#include <string>
#include <vector>

namespace {

using host::Clock;
using host::Snapshot;

// Runs the text through the option parser, so the specs are the ones a real command line gives.
// The label is set separately, after the parse.
host::VarSpec var(const char *text, const char *name = "")
{
    host::VarSpec var;
    EXPECT_TRUE(host::parseVar(QLatin1String("--var"), QLatin1String(text), &var).isEmpty());
    var.name = QString::fromUtf8(name);
    return var;
}

host::WriteSpec write(const char *text)
{
    host::WriteSpec asked;
    EXPECT_TRUE(host::parseWrite(QLatin1String("--write"), QLatin1String(text), &asked).isEmpty());
    return asked;
}

// A variable whose units were all last read `ago` before `at` with `status`,
// or never (ago negative).
host::ScreenVarState screenVar(const host::VarSpec &asked, Clock::time_point at, double ago,
                               int status, std::vector<uint32_t> values, int failures = 0)
{
    host::ScreenVarState v;
    v.asked = asked;
    // Each unit has its own read time, status and write marks, so the lists below must all have
    // this length, which follows from the area and the count.
    const size_t units = size_t(host::unitsOfCount(*asked.location.area, asked.count));
    // A default time point stands for never read. The age is a fraction such as 1.5 s, so it is
    // cast to the ticks of the clock before it is subtracted.
    const Clock::time_point good = ago < 0
        ? Clock::time_point()
        : at - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ago));
    v.lastGood.assign(units, good);
    v.lastStatus.assign(units, status);
    v.writesOpen.assign(units, 0);
    v.unreadWrite.assign(units, false);
    v.failedWrite.assign(units, false);
    v.failures = failures;
    v.values = values;
    return v;
}

// A request of a write, settled with `status` (StatusPending: never sent).
host::RequestSlot request(int start, int count, int status)
{
    host::RequestSlot slot;
    slot.start = start;
    slot.count = count;
    slot.queued = status != host::StatusPending;
    slot.settled = true;
    slot.status = status;
    return slot;
}

// One of each: a variable read well, one stale under a label, one never
// read; a write done and one dropped; a one-shot read done and one dropped.
class Results : public ::testing::Test
{
protected:
    Results()
    {
        // The ages in the fixture are measured back from this one moment, so the expected texts do
        // not depend on when the test runs.
        s.at = Clock::now();
        // The snapshot was taken at 10:00 UTC.
        wall.steady = s.at;
        // Ties the steady moment above to a time of day. A read 1.5 s before it therefore prints
        // as 09:59:58.500, and the failed variable's good read 3 s before as 09:59:57.000.
        wall.utcMs = 1798624800000;
        s.vars.push_back(screenVar(var("D:100:2"), s.at, 1.5, StatusOk, {7, 65535}));
        // Read well 3 s ago, its last read failed since.
        host::ScreenVarState pump =
            screenVar(var("M:0:4", "Pump, main"), s.at, 3, StatusOk, {1, 0, 1, 1}, 2);
        // Replaces only the statuses. The times of the last good read stay, which is why the
        // outputs can still show values and an age next to the failure.
        pump.lastStatus.assign(4, StatusNoReply + 1);
        s.vars.push_back(pump);
        // A negative age leaves the read times unset. The outputs must go by that and print no
        // value, although the list holds a 0.
        s.vars.push_back(screenVar(var("CV32:200:2/s32"), s.at, -1, host::StatusPending, {0}));
        host::WriteState done;
        done.asked = write("D:200/s16=-5");
        done.status = StatusOk;
        done.requests.push_back(request(200, 1, StatusOk));
        // The settling times interleave the two kinds: this write at 900 ms before the snapshot, a
        // read at 700, the dropped write at 200, the lost read at 100. Outputs that tell events in
        // order must merge the lists by time.
        done.settledAt = s.at - std::chrono::milliseconds(900);
        s.writes.push_back(done);
        host::WriteState dropped;
        dropped.asked = write("M:0=1,1");
        // Neither request was queued, so there is no status to show; the outputs print the reason
        // instead and JSON gives a null status.
        dropped.dropped = true;
        dropped.requests.push_back(request(0, 1, host::StatusPending));
        dropped.requests.push_back(request(1, 1, host::StatusPending));
        // Settled after the one-shot read below.
        dropped.settledAt = s.at - std::chrono::milliseconds(200);
        s.writes.push_back(dropped);
        host::OnceReadState read;
        read.asked = var("D:0:2/hex");
        read.done = true;
        read.result = host::OnceResult::Done;
        read.status = StatusOk;
        read.values = {3, 0xABCD};
        read.settledAt = s.at - std::chrono::milliseconds(700);
        s.onceReads.push_back(read);
        host::OnceReadState lost;
        lost.asked = var("X:0:8");
        lost.done = true;
        // Unlike the dropped write above, this read has a real outcome as its status, so the table
        // and the plain records show 41 together with the drop.
        lost.dropped = true;
        lost.status = StatusNoReply + 1;
        lost.settledAt = s.at - std::chrono::milliseconds(100);
        s.onceReads.push_back(lost);
        s.counters.frames = 12;
        s.counters.retries = 1;
        s.counters.failures = 3;
        s.fullCycles = 4;
    }

    // Makes a new writer at each call, with columns for the variables as they are at that moment.
    // It has told nothing yet, so its first record holds the events settled so far; tests about
    // what follows a record must keep one writer.
    host::RecordWriter writer(host::RecordFormat format) const
    {
        std::vector<host::VarSpec> vars;
        for (const host::ScreenVarState &v : s.vars)
            vars.push_back(v.asked);
        return host::RecordWriter(format, vars);
    }

    // gtest builds a new fixture for each test, so a test may change this freely.
    Snapshot s;
    host::WallAnchor wall;
    host::Options options;
};

// The variables of the fixture as the JSON report and the NDJSON records
// show them.
const std::string VarsJson =
    R"([{"area":"D","address":"100","count":2,"format":"u16","values":[7,65535],)"
    R"("status":1,"statusText":"ok","stale":false,"pending":false,"failures":0,)"
    R"("readAt":"2026-12-30T09:59:58.500Z"},)"
    R"({"name":"Pump, main","area":"M","address":"0","count":4,"format":"bits",)"
    R"("values":[1,0,1,1],"status":41,"statusText":"no reply","stale":true,"pending":false,)"
    R"("failures":2,"readAt":"2026-12-30T09:59:57.000Z"},)"
    R"({"area":"CV32","address":"200","count":2,"format":"s32","values":null,"status":0,)"
    R"("statusText":"never read","stale":false,"pending":false,"failures":0,"readAt":null}])";

std::string str(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

TEST_F(Results, TheTableOfASingleRun)
{
    // A format is shown only when it is not the area's default, as in 2/s32 and 200/s16. The
    // reason for the dropped write is wider than its column and pushes its values to the right
    // instead of being cut.
    EXPECT_EQ(str(host::tableReport(s, options)),
              "Screen variables (4 read cycles)\n"
              "  NAME        AREA  ADDRESS  COUNT    AGE       STATUS           FAILS VALUES\n"
              "              D     100      2        1.500s    1 ok             0     7 65535\n"
              "  Pump, main  M     0        4        3.000s    41 no reply      2     1 0 1 1 "
              "(stale)\n"
              "              CV32  200      2/s32    -         never read       0     -\n"
              "Writes\n"
              "  AREA  ADDRESS    STATUS                   VALUES\n"
              "  D     200/s16    1 ok                     -5\n"
              "  M     0          not sent: dropped after a failure 1 1\n"
              "One-shot reads\n"
              "  AREA  ADDRESS  COUNT    RESULT                   VALUES\n"
              "  D     0        2/hex    done                     0x0003 0xABCD\n"
              "  X     0        8        41 no reply, dropped     -\n"
              "12 frames, 1 retry, 3 failures\n");
}

struct ColumnCase
{
    const char *item; // a variable and one-shot read, and a write with its value
    const char *write;
};

// The rows under header line `at` of table: each holds the column named
// `next` where its header does, the column before it kept whole.
void expectAligned(const std::vector<std::string> &table, size_t at, size_t rows, const char *next,
                   const char *item)
{
    // Needs the header and the given number of rows inside the table, or the reads below would run
    // past its end.
    ASSERT_LT(at + rows, table.size()) << item;
    const size_t column = table[at].find(next);
    ASSERT_NE(column, std::string::npos) << table[at];
    for (size_t row = at + 1; row <= at + rows; ++row) {
        // The length check comes first because the next two lines index up to this column.
        // Together they say where the cell before ends: a blank just ahead of the column and text
        // right at it.
        ASSERT_GT(table[row].size(), column) << table[row];
        EXPECT_EQ(table[row][column - 1], ' ') << item << ": " << table[row];
        EXPECT_NE(table[row][column], ' ') << item << ": " << table[row];
    }
}

TEST(TableColumnsTest, EachHoldsItsWidestEntry)
{
    // The first three rows carry long format suffixes, which widen the count and address cells;
    // the last has none and checks the plain width.
    const ColumnCase cases[] = {
        {"D:100:2/float-hi", "D:300/float-hi=1.5"},
        {"D:100:2/s32-hi", "D:300/u32-hi=70000"},
        {"D:100:2/hex", "D:300/s16=-1"},
        {"D:0:1", "D:0=1"},
    };
    for (const ColumnCase &c : cases) {
        Snapshot s;
        s.at = Clock::now();
        s.fullCycles = 1;
        s.vars.push_back(screenVar(var(c.item), s.at, 1, StatusOk, {1, 2}));
        // A second, short row beside the long one: both must start the next column at the same
        // place.
        s.vars.push_back(screenVar(var("D:0:1"), s.at, 1, StatusOk, {1}));
        for (const char *text : {c.write, "D:0=1"}) {
            host::WriteState done;
            done.asked = write(text);
            done.status = StatusOk;
            s.writes.push_back(done);
        }
        host::OnceReadState read;
        read.asked = var(c.item);
        read.done = true;
        read.result = host::OnceResult::Done;
        read.status = StatusOk;
        read.values = {1, 2};
        s.onceReads.push_back(read);
        std::vector<std::string> table;
        for (const QString &line :
             QString::fromLocal8Bit(host::tableReport(s, host::Options())).split(QLatin1Char('\n')))
            table.push_back(line.toStdString());
        expectAligned(table, 1, 2, "AGE", c.item);
        expectAligned(table, 5, 2, "STATUS", c.write);
        expectAligned(table, 9, 1, "RESULT", c.item);
    }
}

TEST_F(Results, TheJsonObjectOfASingleRun)
{
    const std::string requests =
        R"("writes":[{"area":"D","address":"200","format":"s16","values":[-5],"status":1,)"
        R"("statusText":"ok","dropped":false},{"area":"M","address":"0","format":"bits",)"
        R"("values":[1,1],"status":null,"statusText":"not sent: dropped after a failure",)"
        R"("dropped":true}],)"
        R"("onceReads":[{"area":"D","address":"0","count":2,"format":"hex",)"
        R"("values":["0x0003","0xABCD"],"result":1,"status":1,"statusText":"ok",)"
        R"("dropped":false},{"area":"X","address":"0","count":8,"format":"bits",)"
        R"("values":null,"result":0,"status":41,"statusText":"dropped","dropped":true}],)"
        R"("frames":12,"retries":1,"failures":3,"cycles":4,"link":"open","noisy":0)";
    const std::string vars = R"({"vars":)" + VarsJson + ",";
    EXPECT_EQ(str(host::jsonReport(s, wall, options)), vars + requests + "}\n");
    // A run stopped early still reports its results in full; the reason is added as a last key,
    // with its quotes escaped.
    EXPECT_EQ(str(host::jsonReport(s, wall, options, QLatin1String("stopped \"early\""))),
              vars + requests + R"(,"error":"stopped \"early\""})" + "\n");
    EXPECT_EQ(str(host::jsonError(QLatin1String("bad\tinput"))),
              R"({"error":"bad\u0009input"})"
              "\n");
}

TEST_F(Results, TheRecordsOfAWatch)
{
    const QString time = QLatin1String("2026-12-30T10:00:00.000Z");
    const host::RecordWriter csv = writer(host::RecordFormat::Csv);
    // A label names each of its columns, quoted where it holds a comma; a
    // variable never read leaves its cells empty. Each variable's status and
    // the time of its read follow its values.
    EXPECT_EQ(str(csv.header()),
              "time,D:100,D:101,D:100:2 status,D:100:2 readAt,\"Pump, main (M:0)\","
              "\"Pump, main (M:1)\",\"Pump, main (M:2)\",\"Pump, main (M:3)\","
              "\"Pump, main status\",\"Pump, main readAt\",CV32:200,CV32:200:2/s32 status,"
              "CV32:200:2/s32 readAt\n");
    // The pump's status cell holds a comma and so is quoted. The variable never read has an empty
    // value cell and an empty last cell, which keeps the row at the 14 cells of the header.
    EXPECT_EQ(str(csv.record(s, time, wall)),
              "2026-12-30T10:00:00.000Z,7,65535,ok,2026-12-30T09:59:58.500Z,1,0,1,1,"
              "\"stale, 41 no reply\",2026-12-30T09:59:57.000Z,,never read,\n");
    // Every write and one-shot read settled, in the order they settled,
    // each with when.
    EXPECT_EQ(str(writer(host::RecordFormat::Ndjson).record(s, time, wall)),
              R"({"time":"2026-12-30T10:00:00.000Z","vars":)" + VarsJson
                  + R"(,"link":"open","frames":12,"retries":1,"failures":3,)"
                    R"("writes":[{"area":"D","address":"200","format":"s16","values":[-5],)"
                    R"("status":1,"statusText":"ok","dropped":false,)"
                    R"("settledAt":"2026-12-30T09:59:59.100Z"},{"area":"M","address":"0",)"
                    R"("format":"bits","values":[1,1],"status":null,)"
                    R"("statusText":"not sent: dropped after a failure","dropped":true,)"
                    R"("settledAt":"2026-12-30T09:59:59.800Z"}],)"
                    R"("onceReads":[{"area":"D","address":"0","count":2,"format":"hex",)"
                    R"("values":["0x0003","0xABCD"],"result":1,"status":1,"statusText":"ok",)"
                    R"("dropped":false,"settledAt":"2026-12-30T09:59:59.300Z"},{"area":"X",)"
                    R"("address":"0","count":8,"format":"bits","values":null,"result":0,)"
                    R"("status":41,"statusText":"dropped","dropped":true,)"
                    R"("settledAt":"2026-12-30T09:59:59.900Z"}]})"
                  + "\n");
    // Here writes and reads share one sequence by settling time, where the NDJSON record keeps a
    // list for each kind.
    EXPECT_EQ(str(writer(host::RecordFormat::Plain).record(s, time, wall)),
              "2026-12-30T10:00:00.000Z D:100 7 65535\n"
              "2026-12-30T10:00:00.000Z M:0 [Pump, main] 1 0 1 1 (stale, 41 no reply)\n"
              "2026-12-30T10:00:00.000Z CV32:200 - (never read)\n"
              "2026-12-30T10:00:00.000Z write D:200/s16=-5: 1 ok\n"
              "2026-12-30T10:00:00.000Z read-once D:0:2/hex: done 0x0003 0xABCD\n"
              "2026-12-30T10:00:00.000Z write M:0=1,1: not sent: dropped after a failure\n"
              "2026-12-30T10:00:00.000Z read-once X:0:8: 41 no reply, dropped\n");
    // Of the three formats only CSV has a header; these two must add nothing to the front of a
    // file.
    EXPECT_EQ(str(writer(host::RecordFormat::Plain).header()), "");
    EXPECT_EQ(str(writer(host::RecordFormat::Ndjson).header()), "");
}

TEST_F(Results, NoLinkInEveryOutput)
{
    // The variables alone.
    s.writes.clear();
    s.onceReads.clear();
    // With the port gone the last statuses say nothing about the present, so no link takes the
    // place of both the status and the stale note in the plain and CSV texts. Values and read
    // times are still given.
    s.portState = host::PortState::Gone;
    const QString time = QLatin1String("2026-12-30T10:00:00.000Z");
    EXPECT_EQ(str(writer(host::RecordFormat::Plain).record(s, time, wall)),
              "2026-12-30T10:00:00.000Z D:100 7 65535 (no link)\n"
              "2026-12-30T10:00:00.000Z M:0 [Pump, main] 1 0 1 1 (no link)\n"
              "2026-12-30T10:00:00.000Z CV32:200 - (no link)\n");
    const std::string ndjson = str(writer(host::RecordFormat::Ndjson).record(s, time, wall));
    EXPECT_NE(ndjson.find(R"("link":"no link")"), std::string::npos) << ndjson;
    // No outcome with no link, and every value shown is stale.
    for (const host::ScreenVarState &v : s.vars) {
        const QString json = host::varJsonWithReadAt(v, s, host::readAtText(v, wall));
        EXPECT_EQ(json.count(QLatin1String(R"("status":null,"statusText":"no link")")), 1);
        // A variable never read has no value that could be stale, so its flag stays false even
        // without a link.
        EXPECT_EQ(json.count(QLatin1String(R"("stale":true)")), host::neverRead(v) ? 0 : 1);
    }
    EXPECT_EQ(str(writer(host::RecordFormat::Csv).record(s, time, wall)),
              "2026-12-30T10:00:00.000Z,7,65535,no link,2026-12-30T09:59:58.500Z,1,0,1,1,no link,"
              "2026-12-30T09:59:57.000Z,,no link,\n");
    const std::string table = str(host::tableReport(s, options));
    EXPECT_NE(table.find("1.500s    no link"), std::string::npos) << table;
    EXPECT_NE(table.find("7 65535 (stale)"), std::string::npos) << table;
}

// D:100 with a write to it not read back yet, then with a write that failed.
struct WriteStateCase
{
    const char *name;
    // Chooses which mark the test sets: an open write when true, a failed one when false.
    bool pending;
    const char *table;
    const char *plain;
    const char *csv;
    const char *json;
};

TEST_F(Results, AWriteNotReadBackOrFailedInEveryOutput)
{
    const WriteStateCase cases[] = {
        {"pending", true, "1.500s    write pending    0     7 65535\n",
         "D:100 7 65535 (write pending)\n", ",7,65535,pending,", R"("stale":false,"pending":true)"},
        {"failed", false, "1.500s    write failed     0     7 65535 (stale)\n",
         "D:100 7 65535 (stale, write failed)\n", ",7,65535,\"stale, write failed\",",
         R"("stale":true,"pending":false)"},
    };
    const QString time = QLatin1String("2026-12-30T10:00:00.000Z");
    for (const WriteStateCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Works on the fixture itself, so the marks of the row before have to be cleared first;
        // otherwise the failed row would still count an open write.
        host::ScreenVarState &v = s.vars.front();
        v.writesOpen.assign(2, 0);
        v.failedWrite.assign(2, false);
        // Marks just one of the two units, a different one in each row: a single unit is enough to
        // change what is said of the whole variable.
        if (c.pending)
            v.writesOpen[1] = 1;
        else
            v.failedWrite[0] = true;
        const std::string table = str(host::tableReport(s, options));
        EXPECT_NE(table.find(c.table), std::string::npos) << table;
        const std::string plain = str(writer(host::RecordFormat::Plain).record(s, time, wall));
        EXPECT_NE(plain.find(c.plain), std::string::npos) << plain;
        const std::string csv = str(writer(host::RecordFormat::Csv).record(s, time, wall));
        EXPECT_NE(csv.find(c.csv), std::string::npos) << csv;
        const std::string json = host::varJson(v, s, host::staleValues(v, s)).toStdString();
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
        const QStringList live = host::liveTable(s, options, QLatin1String("HEADER"), 80, 24);
        EXPECT_TRUE(
            live.at(1).contains(QLatin1String(c.pending ? "write pending" : "write failed")))
            << live.at(1).toStdString();
    }
}

// The record after, a second later by the steady clock and a millisecond
// more by the time of day: D:100 read again 0.5 s before it, the others
// not; then a variable read in two requests, one older than the other.
TEST_F(Results, EachRecordSaysWhenItsValuesWereRead)
{
    // Both writers are kept for the whole test, since they remember what their last record showed;
    // that memory is what the ages below depend on.
    const host::RecordWriter plain = writer(host::RecordFormat::Plain);
    const host::RecordWriter csv = writer(host::RecordFormat::Csv);
    const QString first = QLatin1String("2026-12-30T10:00:00.000Z");
    plain.record(s, first, wall);
    csv.record(s, first, wall);

    const Clock::duration second = std::chrono::seconds(1);
    s.at += second;
    wall.steady += second;
    // One millisecond more than the steady clock moved. Recomputing the pump's read time from the
    // new anchor would give 10:00:01.001 less 4 s, so 09:59:57.001; the expected 09:59:57.000
    // shows that the text of the earlier record is reused.
    wall.utcMs += 1001;
    s.vars[0].lastGood.assign(2, s.at - std::chrono::milliseconds(500));
    const QString time = QLatin1String("2026-12-30T10:00:01.001Z");
    // What the record before showed already comes with its age, and its
    // time as that record gave it.
    EXPECT_EQ(str(plain.record(s, time, wall)),
              "2026-12-30T10:00:01.001Z D:100 7 65535\n"
              "2026-12-30T10:00:01.001Z M:0 [Pump, main] 1 0 1 1 (stale, 41 no reply, age 4.000s)\n"
              "2026-12-30T10:00:01.001Z CV32:200 - (never read)\n");
    // D:100 was read again, so its time comes from the new anchor: 10:00:01.001 less 0.5 s.
    EXPECT_EQ(str(csv.record(s, time, wall)),
              "2026-12-30T10:00:01.001Z,7,65535,ok,2026-12-30T10:00:00.501Z,1,0,1,1,"
              "\"stale, 41 no reply\",2026-12-30T09:59:57.000Z,,never read,\n");

    // Values are as fresh as their oldest unit: read 1 s and 4 s ago.
    s.vars[0].lastGood[0] = s.at - std::chrono::seconds(1);
    // The units now differ, and the older one decides: the time becomes 10:00:01.001 less 4 s and
    // the table's age 4.000 s. Taking the newest or the first unit would pass off old data as
    // fresh.
    s.vars[0].lastGood[1] = s.at - std::chrono::seconds(4);
    EXPECT_EQ(host::readAtText(s.vars[0], wall).toStdString(), "2026-12-30T09:59:57.001Z");
    EXPECT_EQ(str(csv.record(s, time, wall)),
              "2026-12-30T10:00:01.001Z,7,65535,ok,2026-12-30T09:59:57.001Z,1,0,1,1,"
              "\"stale, 41 no reply\",2026-12-30T09:59:57.000Z,,never read,\n");
    const std::string table = str(host::tableReport(s, options));
    EXPECT_NE(table.find("4.000s    1 ok"), std::string::npos) << table;
}

TEST_F(Results, AControllerNotAnsweringMakesEveryValueStaleInEveryOutput)
{
    // D:100 was read well: only the link makes it stale.
    s.writes.clear();
    s.onceReads.clear();
    s.notAnswering = true;
    // Earlier than the good reads of the fixture, so the stale marks below come from the silence
    // itself and not from reads older than this time.
    s.answeredAt = s.at - std::chrono::seconds(10);
    const QString time = QLatin1String("2026-12-30T10:00:00.000Z");
    EXPECT_EQ(host::linkText(s), QLatin1String("not answering"));
    EXPECT_FALSE(host::linkUp(s));
    // The pump keeps its own reason, 41 no reply, and the variable never read keeps its text: the
    // state of the link is named only where the variable itself has nothing worse to tell.
    EXPECT_EQ(str(writer(host::RecordFormat::Plain).record(s, time, wall)),
              "2026-12-30T10:00:00.000Z D:100 7 65535 (stale, not answering)\n"
              "2026-12-30T10:00:00.000Z M:0 [Pump, main] 1 0 1 1 (stale, 41 no reply)\n"
              "2026-12-30T10:00:00.000Z CV32:200 - (never read)\n");
    const std::string ndjson = str(writer(host::RecordFormat::Ndjson).record(s, time, wall));
    EXPECT_NE(ndjson.find(R"("link":"not answering")"), std::string::npos) << ndjson;
    EXPECT_NE(host::varJson(s.vars[0], s, host::staleValues(s.vars[0], s))
                  .indexOf(QLatin1String(R"("stale":true)")),
              -1);
    EXPECT_NE(str(host::tableReport(s, options)).find("7 65535 (stale)"), std::string::npos);
    EXPECT_NE(
        str(writer(host::RecordFormat::Csv).record(s, time, wall)).find("stale, not answering"),
        std::string::npos);
}

TEST_F(Results, AfterTheControllerAnsweredAValueIsLiveOnceReadAgainTheLinkUpOnceAllAre)
{
    s.vars.pop_back(); // never read: nothing to wait for
    // Removes the pump's own failure, so that only the time of its read can make it stale.
    s.vars[1].lastStatus.assign(4, StatusOk);
    // It answered 2 s ago: D:100 (read 1.5 s ago) is live, the pump (3 s)
    // not yet, and the link is not up until it is.
    s.answeredAt = s.at - std::chrono::seconds(2);
    EXPECT_FALSE(host::staleValues(s.vars[0], s));
    EXPECT_TRUE(host::staleValues(s.vars[1], s));
    // This test does not set the flag for not answering; the text comes from the one value still
    // older than the answer.
    EXPECT_EQ(host::linkText(s), QLatin1String("not answering"));
    // Moves the answer back to 4 s ago, before both reads, which makes both live without a new
    // read.
    s.answeredAt = s.at - std::chrono::seconds(4);
    EXPECT_FALSE(host::staleValues(s.vars[1], s));
    EXPECT_EQ(host::linkText(s), QLatin1String("open"));
    EXPECT_TRUE(host::linkUp(s));
    // Replies waited for beyond --timeout-ms: up, and said.
    s.replyTimeoutMs = 4375;
    // Only the wording changes; the link still counts as up, so a slow controller is not treated
    // as a lost one.
    EXPECT_EQ(host::linkText(s), QLatin1String("replies arriving late"));
    EXPECT_TRUE(host::linkUp(s));
}

// Each event goes into each output once: a record tells what settled since
// the one before, the events log a row each as it settles.
TEST_F(Results, EveryEventOnceInEachOutput)
{
    const host::RecordWriter ndjson = writer(host::RecordFormat::Ndjson);
    const host::RecordWriter plain = writer(host::RecordFormat::Plain);
    // Keeps its own account of what it has written, apart from the record writers', so each output
    // gets the events once whatever the others did.
    host::EventWriter events;
    const QString time = QLatin1String("2026-12-30T10:00:00.000Z");
    ndjson.record(s, time, wall);
    plain.record(s, time, wall);
    EXPECT_EQ(str(host::EventWriter::header()), "time,item,values,status,text\n");
    EXPECT_EQ(str(events.rows(s, wall)),
              "2026-12-30T09:59:59.100Z,write D:200/s16,-5,1,ok\n"
              "2026-12-30T09:59:59.300Z,read-once D:0:2/hex,0x0003 0xABCD,1,ok\n"
              "2026-12-30T09:59:59.800Z,write M:0,1 1,,not sent: dropped after a failure\n"
              "2026-12-30T09:59:59.900Z,read-once X:0:8,,41,\"41 no reply, dropped\"\n");

    // Nothing settled since: no event again, and none left for a closing
    // record; CSV rows tell none.
    EXPECT_FALSE(ndjson.untold(s));
    EXPECT_FALSE(writer(host::RecordFormat::Csv).untold(s));
    EXPECT_TRUE(writer(host::RecordFormat::Plain).untold(s));
    EXPECT_EQ(str(events.rows(s, wall)), "");
    EXPECT_EQ(ndjson.record(s, time, wall).count("\"writes\""), 0);
    EXPECT_EQ(plain.record(s, time, wall).count(" write "), 0);

    // Three writes settled within one interval, one still open: all three
    // in the next record and the log, the open one later.
    for (int k = 1; k <= 4; ++k) {
        // Copies the settled write into a local first: adding to the list may move its elements.
        host::WriteState more = s.writes[0];
        more.asked.name = QString::fromLatin1("Set, %1").arg(k);
        more.settledAt = s.at + std::chrono::milliseconds(100 * k);
        s.writes.push_back(more);
    }
    // The time of settling and the status are already set on this write, so it can only be held
    // back by looking at its requests: one open request keeps it untold.
    s.writes.back().requests[0].settled = false;
    EXPECT_TRUE(ndjson.untold(s));
    const std::string record = str(ndjson.record(s, time, wall));
    EXPECT_EQ(QString::fromStdString(record).count(QLatin1String("settledAt")), 3) << record;
    EXPECT_EQ(str(events.rows(s, wall)),
              "2026-12-30T10:00:00.100Z,\"write D:200/s16 [Set, 1]\",-5,1,ok\n"
              "2026-12-30T10:00:00.200Z,\"write D:200/s16 [Set, 2]\",-5,1,ok\n"
              "2026-12-30T10:00:00.300Z,\"write D:200/s16 [Set, 3]\",-5,1,ok\n");
    s.writes.back().requests[0].settled = true;
    // Told late but with its own time of settling, 400 ms after the snapshot, and alone, as the
    // other three were written before.
    EXPECT_EQ(str(events.rows(s, wall)),
              "2026-12-30T10:00:00.400Z,\"write D:200/s16 [Set, 4]\",-5,1,ok\n");
    // This writer has recorded nothing since the four writes were added, so it has all of them to
    // tell; the last is enough to check.
    EXPECT_NE(str(plain.record(s, time, wall)).find("write D:200/s16=-5 [Set, 4]: 1 ok"),
              std::string::npos);
}

// A corner of a run no output may pass over in silence: a change to the
// fixture, the output that tells it, and what it says.
struct CornerCase
{
    const char *name;
    std::function<void(Snapshot &, host::Options &)> change;
    std::function<std::string(const Snapshot &, const host::WallAnchor &, const host::Options &)>
        output;
    const char *says;
};

std::vector<host::VarSpec> varsOf(const Snapshot &s)
{
    std::vector<host::VarSpec> vars;
    for (const host::ScreenVarState &v : s.vars)
        vars.push_back(v.asked);
    return vars;
}

std::string record(host::RecordFormat format, const Snapshot &s, const host::WallAnchor &wall,
                   const host::Options &options)
{
    const host::RecordWriter writer(format, varsOf(s), options.stats ? &options : nullptr);
    return str(writer.record(s, QLatin1String("T"), wall));
}

void withStats(Snapshot &s, host::Options &o)
{
    o.stats = true;
    // The fixture has 12 frames, so 2 s gives the 6.000 exchanges per second expected below.
    s.link.elapsedSeconds = 2;
}

void lateAfterSilence(Snapshot &s, host::Options &o, int heldBursts)
{
    // The latest reply came 3075 ms after its frame, past the 1000 ms allowed. Whether that reads
    // as a slow controller or one that was stopped is decided by heldBursts alone, which is the
    // one thing the callers vary.
    o.line.timeoutMs = 1000;
    s.lateReplies = 3;
    s.latestLateMs = 3075;
    s.heldBursts = heldBursts;
}

TEST_F(Results, NoSilentCorner)
{
    const CornerCase cases[] = {
        {"--stats in an NDJSON record", withStats,
         [](const Snapshot &s, const host::WallAnchor &w, const host::Options &o) {
             return record(host::RecordFormat::Ndjson, s, w, o);
         },
         R"("stats":{"elapsedSeconds":2.000000,"exchanges":12,"exchangesPerSecond":6.000)"},
        {"--stats in plain records", withStats,
         [](const Snapshot &s, const host::WallAnchor &w, const host::Options &o) {
             return record(host::RecordFormat::Plain, s, w, o);
         },
         "\nT stats: 12 exchanges in 2.000 s"},
        {"a noisy line in the JSON report",
         [](Snapshot &s, host::Options &) {
             s.noisySettles = 2;
             s.portState = host::PortState::Noisy;
         },
         [](const Snapshot &s, const host::WallAnchor &w, const host::Options &o) {
             return str(host::jsonReport(s, w, o));
         },
         R"("failures":3,"cycles":4,"link":"line noisy","noisy":2)"},
        {"unlabelled variables of the same units",
         [](Snapshot &s, host::Options &) {
             // Two equal variables without a label, then two with the same label. Without the #2
             // suffix their columns could not be told apart in the header.
             s.vars.assign(2, screenVar(var("D:100:1"), s.at, 1, StatusOk, {7}));
             s.vars.push_back(screenVar(var("D:100:1", "Set"), s.at, 1, StatusOk, {7}));
             s.vars.push_back(screenVar(var("D:100:1", "Set"), s.at, 1, StatusOk, {7}));
         },
         [](const Snapshot &s, const host::WallAnchor &, const host::Options &) {
             return str(host::RecordWriter(host::RecordFormat::Csv, varsOf(s)).header());
         },
         "time,D:100,D:100:1 status,D:100:1 readAt,D:100#2,D:100:1 status#2,D:100:1 readAt#2,"
         "Set (D:100),Set status,Set readAt,Set (D:100)#2,Set status#2,Set readAt#2\n"},
        {"late replies of a slow controller",
         [](Snapshot &s, host::Options &o) { lateAfterSilence(s, o, 0); },
         [](const Snapshot &s, const host::WallAnchor &, const host::Options &o) {
             return host::lateReplyHint(s, o).toStdString();
         },
         "--timeout-ms is 1000, raise it above 3075"},
        {"a burst of replies after a silence",
         [](Snapshot &s, host::Options &o) { lateAfterSilence(s, o, 1); },
         [](const Snapshot &s, const host::WallAnchor &, const host::Options &o) {
             return host::lateReplyHint(s, o).toStdString();
         },
         "hint: the controller was not answering, then answered frames it had held (3 late "
         "replies discarded, the latest 3075 ms after its frame): it was stopped and resumed, "
         "not slow; --timeout-ms 1000 needs no change"},
    };
    for (const CornerCase &c : cases) {
        // Each row works on copies, so no change carries over to the next.
        Snapshot changed = s;
        host::Options o = options;
        // Must run before the output, which reads both the snapshot and the options it changes.
        c.change(changed, o);
        const std::string out = c.output(changed, wall, o);
        EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ":\n" << out;
    }
    // A slow controller is not told it resumed, nor a resumed one to wait longer.
    Snapshot slow = s;
    host::Options o = options;
    lateAfterSilence(slow, o, 0);
    EXPECT_EQ(host::lateReplyHint(slow, o).count(QLatin1String("resumed")), 0);
    lateAfterSilence(slow, o, 1);
    EXPECT_EQ(host::lateReplyHint(slow, o).count(QLatin1String("raise")), 0);
}

// A log goes on under its own header only: one written with the last-write
// columns of before is refused, as any other.
TEST(RecordLogTest, AFileWithOtherColumnsIsRefused)
{
    std::vector<host::VarSpec> vars(1, var("D:5:1"));
    const QByteArray header = host::RecordWriter(host::RecordFormat::Csv, vars).header();
    // Fixes the current header in plain text, since the file that must be refused is written out
    // by hand below as this header with two columns added.
    EXPECT_EQ(str(header), "time,D:5,D:5:1 status,D:5:1 readAt\n");
    // The process id keeps test programs running side by side from writing to the same file.
    const QString path = QDir::temp()
                             .filePath(QLatin1String("brenlow-columns-%1.csv"))
                             .arg(QCoreApplication::applicationPid());
    const struct
    {
        const char *option;
        QByteArray expected;
        QByteArray written;
    } cases[] = {
        {"--log", header, "time,D:5,D:5:1 status,D:5:1 readAt,last write,last write status\n"},
        {"--log-events", host::EventWriter::header(), "time,item\n"},
    };
    for (const auto &c : cases) {
        // The foreign file is tried first, then one with the right header. Rewriting the file in
        // between clears whatever the first round left.
        for (const bool same : {false, true}) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(same ? c.expected : c.written);
            // Closed before the log opens it, so the header has left the buffer of this object and
            // can be read back.
            file.close();
            host::RecordLog log;
            const std::string error = log.open(path, c.expected, c.option).toStdString();
            if (same)
                EXPECT_EQ(error, "") << c.option;
            else
                EXPECT_EQ(error,
                          std::string(c.option) + ": " + path.toStdString()
                              + " holds other columns than these; give another file");
        }
    }
    QFile::remove(path);
}

#ifndef _WIN32
// A disk that takes a record only in part: the file is cut back to its last
// whole line and the reason is given.
TEST(RecordLogTest, AFullDiskSaysWhyAndLeavesWholeLines)
{
    // Writing to this device always fails with ENOSPC. The error is expected from open itself, so
    // open has to write the header and see the result rather than leave it buffered.
    host::RecordLog full;
    EXPECT_EQ(full.open(QLatin1String("/dev/full"), QByteArray("time\n"), "--log").toStdString(),
              "--log: cannot write /dev/full: " + std::string(strerror(ENOSPC)));

    const QString path = QDir::temp()
                             .filePath(QLatin1String("brenlow-full-%1.csv"))
                             .arg(QCoreApplication::applicationPid());
    // Starts without a file, since content left by an earlier run would upset the byte count
    // below.
    QFile::remove(path);
    const QByteArray row("2026-12-30T10:00:00.000Z,1,2,3\n");
    // Room for the header and two and a half rows: a file larger than the
    // limit fails its write, as a full disk does.
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    // A row is 31 bytes, so the limit is 5 + 62 + 15 = 82 bytes and the third row, which would end
    // at 98, is cut in the middle. Only the soft limit is lowered, so it can be raised again
    // afterwards.
    small.rlim_cur = rlim_t(5 + 2 * row.size() + row.size() / 2);
    // By default this signal ends the process; ignored, it lets the write fail with EFBIG, which
    // the log can report.
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString why;
    {
        // Lives in its own block so that it is destroyed while the limit still holds and cannot
        // write the rest of the third row later.
        host::RecordLog log;
        EXPECT_EQ(log.open(path, QByteArray("time\n"), "--log").toStdString(), "");
        // Two rows fit and the third fails, so the loop ends early; the fourth turn is there only
        // to bound it.
        for (int k = 0; k < 4 && why.isEmpty(); ++k)
            why = log.append(row);
    }
    // Undone before the checks, since limit and signal apply to the whole process and would also
    // affect the tests after this one.
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, handler);
    EXPECT_EQ(why.toStdString(), strerror(EFBIG));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // 67 bytes remain out of the 82 allowed: the 15 bytes of the third row that did fit are cut
    // off again.
    EXPECT_EQ(file.readAll(), QByteArray("time\n") + row + row);
    file.close();
    QFile::remove(path);
}
#endif

TEST_F(Results, TheLiveTableFitsTheTerminal)
{
    const QStringList wide = host::liveTable(s, options, QLatin1String("HEADER"), 80, 24);
    // The second label with its address is longer than the column and moves the rest of its line
    // to the right, instead of being cut.
    EXPECT_EQ(wide.join(QLatin1String("\n")).toStdString(),
              "HEADER\n"
              "  D:100:2           1 ok              age 1.500s    0 failures\n"
              "    100       7 65535\n"
              "  Pump, main (M:0:4)  41 no reply       age 3.000s    2 failures\n"
              "    0     1 0 1 1  stale\n"
              "  CV32:200:2/s32    never read        age -         0 failures\n"
              "    -\n"
              "12 frames, 1 retry, 3 failures");
    // Too short a terminal: the header and the summary stay, the last line
    // is left empty, and the lines cut say how many.
    const QStringList low = host::liveTable(s, options, QLatin1String("HEADER"), 80, 6);
    // Six lines less the empty last one. Of the eight lines of the full table, the header, two
    // table lines and the summary are kept, which leaves the 4 that the note counts.
    ASSERT_EQ(low.size(), 5);
    EXPECT_EQ(low.first().toStdString(), "HEADER");
    EXPECT_EQ(low.at(3).toStdString(), "  ... 4 lines not shown (a taller terminal shows them)");
    EXPECT_EQ(low.last().toStdString(), "12 frames, 1 retry, 3 failures");
}

// Changes to the fixture's results, each with the exit status they give.
struct ExitCase
{
    const char *name;
    bool watch;
    const char *stopped;
    qint64 failures;
    bool portEverLost;
    const char *refused;
    qint64 noisySettles;
    bool traceLost;
    bool outputLost;
    bool commandsRefused;
    host::ExitStatus status;
};

TEST(ExitStatusTest, TheRule)
{
    // A lost and regained port fails a watch but not a single run that completed its requests. A
    // refused request gives the usage status however much else went wrong, as the last row shows
    // with nearly every other input set.
    const ExitCase cases[] = {
        {"all accepted", false, "", 0, false, "", 0, false, false, false, host::ExitOk},
        {"a request failed", false, "", 1, false, "", 0, false, false, false, host::ExitFailed},
        {"stopped early", false, "port gone", 0, false, "", 0, false, false, false,
         host::ExitFailed},
        {"a single run that lost the port and got it back", false, "", 0, true, "", 0, false, false,
         false, host::ExitOk},
        {"a watch that lost the port and got it back", true, "", 0, true, "", 0, false, false,
         false, host::ExitFailed},
        {"a watch ended as asked", true, "", 0, false, "", 0, false, false, false, host::ExitOk},
        {"a noisy line", false, "", 0, false, "", 1, false, false, false, host::ExitFailed},
        {"a trace file that could not be written", false, "", 0, false, "", 0, true, false, false,
         host::ExitFailed},
        {"output that could not be written", true, "", 0, false, "", 0, false, true, false,
         host::ExitFailed},
        {"a refused --commands line", true, "", 0, false, "", 0, false, false, true,
         host::ExitFailed},
        {"a refused request", false, "", 0, false, "refused", 0, false, false, false,
         host::ExitUsage},
        {"a refused request outweighs all else", true, "port gone", 3, true, "refused", 2, true,
         true, false, host::ExitUsage},
    };
    for (const ExitCase &c : cases) {
        Snapshot s;
        s.counters.failures = c.failures;
        s.portEverLost = c.portEverLost;
        s.noisySettles = c.noisySettles;
        s.traceLost = c.traceLost;
        // Each row adds a write, mostly with an empty refusal, so it is the text and not the
        // presence of an entry that counts.
        host::WriteState write;
        write.refused = QLatin1String(c.refused);
        s.writes.push_back(write);
        EXPECT_EQ(
            host::exitStatus(s, c.watch, QLatin1String(c.stopped), c.outputLost, c.commandsRefused),
            c.status)
            << c.name;
        EXPECT_EQ(host::refusal(s).toStdString(), c.refused) << c.name;
    }
}

TEST(ExitStatusTest, TheHelpTellsTheRule)
{
    const std::string help = host::exitStatusHelp().toStdString();
    // Status 3 is checked only in the help, since it stands for a port that did not open and the
    // rule above has no such input.
    for (const char *told : {"0 all requests accepted", "1 a request failed or was dropped",
                             "a --commands line was refused", "(with --watch) the port was lost",
                             "2 usage error", "3 the port could not be opened"})
        EXPECT_NE(help.find(told), std::string::npos) << told;
}

} // namespace
