// ServedView in process, with a fake session telling it changes as the
// session does, on a fake clock: its staleness rule and link against the
// host's rule on the same state, and what a Modbus read copies from it.
#include "gateway/modbus_server.h"
#include "gateway/screen.h"
#include "gateway/served_view.h"
#include "host/model/statuses.h"

#include <QtCore/QTemporaryFile>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cstring>
#include <functional>

namespace {

using namespace gateway;
using host::Clock;

// Failures as the driver gives them: the kind's base plus the request's tag offset.
const int NoReply = StatusNoReply + 1;
const int BadReply = StatusBadReply + 1;

// Time that moves only when told.
struct FakeClock
{
    // Starts an hour past the clock's zero, because a zero time point marks a unit not yet read in
    // FakeSession.
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    // Moves the clock before returning it, so successive calls give strictly later times. The
    // cases rely on this to place reads before or after an answer.
    Clock::time_point tick(int ms = 10)
    {
        now += std::chrono::milliseconds(ms);
        return now;
    }
};

// The session's side as the view hears it: the ledger's variables and the
// line's record, changed here and told as the session tells them.
class FakeSession : public host::SnapshotSource
{
public:
    // Builds the state of variables not read yet: zero times, pending status and no write marks.
    // Each per-unit array has the same length, the units of the variable's count, and read() and
    // writeFailed() index them without a check.
    explicit FakeSession(const std::vector<host::VarSpec> &vars)
    {
        for (const host::VarSpec &var : vars) {
            host::ScreenVarState state;
            state.asked = var;
            const size_t units = size_t(host::unitsOfCount(*var.location.area, var.count));
            state.lastGood.assign(units, Clock::time_point());
            state.lastStatus.assign(units, host::StatusPending);
            state.writesOpen.assign(units, 0);
            state.unreadWrite.assign(units, false);
            state.failedWrite.assign(units, false);
            state.values.assign(units, 0);
            vars_.push_back(state);
        }
    }

    // Has to run before any read or line change, since those go through view_, which is null until
    // now. The view gets the full state once here and hears changes after that.
    void start(ServedView &view)
    {
        view_ = &view;
        view.screenSet(vars_, line_);
    }

    // Units [first, end) of variable i read with status at `at`; a good
    // read brings values, unit u the value base + u.
    void read(size_t i, int first, int end, int status, Clock::time_point at, uint32_t base = 0)
    {
        host::ScreenVarState &var = vars_[i];
        for (int u = first; u < end; ++u) {
            // A failed read leaves the old value and the time of the last good read in place, and
            // changes the status below.
            if (host::isAcceptedStatus(status)) {
                var.lastGood[size_t(u)] = at;
                var.values[size_t(u)] = base + uint32_t(u);
            }
            var.lastStatus[size_t(u)] = status;
            // Any later read of the unit, good or bad, clears the mark of a failed write.
            var.failedWrite[size_t(u)] = false;
        }
        // The view is told once, after the whole range is changed, so it does not see a
        // half-updated read.
        view_->varChanged(i, var, first, end);
    }
    void readWhole(size_t i, Clock::time_point at, uint32_t base = 0)
    {
        read(i, 0, int(vars_[i].values.size()), StatusOk, at, base);
    }
    // Sets the mark and leaves status, value and time alone, so staleness that follows comes from
    // the mark itself.
    void writeFailed(size_t i, int unit)
    {
        vars_[i].failedWrite[size_t(unit)] = true;
        view_->varChanged(i, vars_[i], unit, unit + 1);
    }
    void port(host::PortState state)
    {
        line_.portState = state;
        view_->lineChanged(line_);
    }
    // Changes the line's record but no variable, so the view has to derive stale variables from
    // the line alone.
    void silent()
    {
        line_.notAnswering = true;
        view_->lineChanged(line_);
    }
    // The time given here divides the reads: one made before it no longer counts as fresh, which
    // the cases below show.
    void answered(Clock::time_point at)
    {
        line_.notAnswering = false;
        line_.answeredAt = at;
        view_->lineChanged(line_);
    }

    host::Snapshot snapshot() const override
    {
        host::Snapshot s;
        // The cast assigns just the LineRecord part of the snapshot, and the variables are copied
        // separately. Both come from the same state the view was told of.
        static_cast<host::LineRecord &>(s) = line_;
        s.vars = vars_;
        return s;
    }

private:
    // In the order of the specs given to the constructor. The index i of the methods above and of
    // the view's calls refers to this order.
    std::vector<host::ScreenVarState> vars_;
    host::LineRecord line_;
    ServedView *view_ = nullptr;
};

// An empty string from parseVar means success. On an error the check fails, but the test goes on
// with whatever v then holds.
host::VarSpec var(const char *item)
{
    host::VarSpec v;
    EXPECT_EQ(host::parseVar(QLatin1String("var"), QLatin1String(item), &v), QString());
    return v;
}

TEST(ServedViewStaleness, TheHostsRuleKeptAsTheSessionTellsItsChanges)
{
    struct Case
    {
        const char *what;
        std::function<void(FakeSession &, FakeClock &)> steps;
        // In the order of the session built in the loop below: the two units of D:100:2 first,
        // then the single unit of M:0:1.
        std::vector<bool> stale; // per variable
        bool linkUp;
    };
    const Case cases[] = {
        {"never read", [](FakeSession &, FakeClock &) {}, {true, true}, false},
        {"both read well",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
         },
         {false, false},
         true},
        {"one unit of the first never read: it alone is stale",
         [](FakeSession &f, FakeClock &c) {
             // Unit 1 stays pending, and one such unit makes the whole variable stale. The link is
             // up all the same, since the other variable reads well.
             f.read(0, 0, 1, StatusOk, c.tick());
             f.readWhole(1, c.tick());
         },
         {true, false},
         true},
        {"a later failed read of one unit",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             // The link survives a failure in one variable. The next case fails both, and that
             // takes it down.
             f.read(0, 1, 2, NoReply, c.tick());
         },
         {true, false},
         true},
        {"every read failed after a good one",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             f.read(0, 0, 2, NoReply, c.tick());
             f.read(1, 0, 1, BadReply, c.tick());
         },
         {true, true},
         false},
        {"a failed write, then the unit read again",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             f.writeFailed(1, 0);
             f.writeFailed(0, 1);
             // Reading unit 1 of the first variable again clears its failed write. The second
             // variable was not read again, so it alone stays stale.
             f.read(0, 1, 2, StatusOk, c.tick());
         },
         {false, true},
         true},
        {"the port gone",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             f.port(host::PortState::Gone);
         },
         {true, true},
         false},
        {"the port back",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             f.port(host::PortState::Gone);
             // The earlier reads count again as soon as the port is open. That differs from a
             // silent controller, where new reads are needed.
             f.port(host::PortState::Open);
         },
         {false, false},
         true},
        {"a noisy line: values live, the link down",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             f.port(host::PortState::Noisy);
         },
         {false, false},
         false},
        {"the controller silent",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             f.silent();
         },
         {true, true},
         false},
        {"answering again: stale until read since",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             f.silent();
             // The reads were at 10 and 20 ms and the answer comes at 30 ms, so both variables are
             // older than the answer and stay stale.
             f.answered(c.tick());
         },
         {true, true},
         false},
        {"answering again, one variable read since: the link waits for the other",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             f.silent();
             f.answered(c.tick());
             // This read at 40 ms is later than the answer at 30 ms, but the first variable still
             // dates from 10 ms and holds the link down.
             f.readWhole(1, c.tick());
         },
         {true, false},
         false},
        {"answering again, half of a variable read since",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
             f.silent();
             f.answered(c.tick());
             f.readWhole(1, c.tick());
             // Unit 0 is now newer than the answer while unit 1 is not, so the variable as a whole
             // still counts as stale.
             f.read(0, 0, 1, StatusOk, c.tick());
         },
         {true, false},
         false},
        {"answering again, all read since",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.silent();
             f.answered(c.tick());
             f.readWhole(0, c.tick());
             f.readWhole(1, c.tick());
         },
         {false, false},
         true},
        {"answering again before a first read of the second",
         [](FakeSession &f, FakeClock &c) {
             f.readWhole(0, c.tick());
             f.silent();
             f.answered(c.tick());
             // The second variable has no good read at all, and the link waits for it just as it
             // waits for an outdated one.
             f.readWhole(0, c.tick());
         },
         {false, true},
         false},
    };
    for (const Case &c : cases) {
        // The view is built on the session and then handed its state by start(), and only then do
        // the steps run. Building everything anew keeps one case's state out of the next.
        FakeSession session({var("D:100:2"), var("M:0:1")});
        ServedView view(session);
        FakeClock clock;
        session.start(view);
        c.steps(session, clock);
        // Taken after the last step, so the rule worked out from a snapshot and the one kept up by
        // notifications judge the same moment.
        const host::Snapshot s = session.snapshot();
        for (size_t i = 0; i < c.stale.size(); ++i) {
            EXPECT_EQ(view.stale(i), c.stale[i]) << c.what << ", variable " << i;
            // The snapshot's rule, on the same state, agrees.
            EXPECT_EQ(view.stale(s.vars[i], s), c.stale[i]) << c.what << ", variable " << i;
        }
        EXPECT_EQ(view.linkUp(), c.linkUp) << c.what;
        EXPECT_EQ(view.linkUp(s), c.linkUp) << c.what;
    }
}

QString loadScreenText(const QString &text, Screen *screen)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(text.toLatin1());
    // flush() puts the text on disk while the file stays open, which is enough for the loader to
    // read it by name.
    file.flush();
    return loadScreen(file.fileName(), screen);
}

// A screen of ten holding registers and 200 coils, then `more` mappings of
// one register each after them.
Screen benchScreen(int more)
{
    // The added mappings continue where the first ten registers end: i = 0 gives address 10 on
    // D:100, and i = 197 gives address 207 on D:297. The first two variables are therefore the
    // same whatever `more` is.
    QString text = QLatin1String("modbus holding 0 D:0:10\nmodbus coils 0 M:0:200\n");
    for (int i = 0; i < more; ++i)
        text += QString::fromLatin1("modbus holding %1 D:%2:1\n").arg(10 + i).arg(100 + i);
    Screen screen;
    EXPECT_EQ(loadScreenText(text, &screen), QString());
    return screen;
}

struct ServedReads
{
    // Zero means the read succeeded; otherwise it holds the Modbus exception code.
    int exception = 0;
    qint64 copied = 0;
    std::vector<uint16_t> entries;
};

// Runs one Modbus read against a fully read screen. The session uses polledVars(), so its variable
// indexes are those the view and the tables work with, and serveFrom() comes before the reads that
// fill the entries.
ServedReads servedRead(const Screen &screen, Table table, int start, int count)
{
    const std::vector<host::VarSpec> vars = polledVars(screen);
    FakeSession session(vars);
    ServedView view(session);
    FakeClock clock;
    session.start(view);
    const ModbusTables tables(screen.mappings, screen.points.size());
    tables.serveFrom(view);
    // Bases 1000 apart make a value tell which variable and unit it came from.
    for (size_t i = 0; i < vars.size(); ++i)
        session.readWhole(i, clock.tick(), 1000 * uint32_t(i));
    ServedReads r;
    // None of the values expected below is 0xFFFF, so an entry left unwritten shows up.
    r.entries.assign(size_t(count), 0xFFFF);
    // The counter runs on over the view's life, so the difference isolates what this one request
    // copied.
    const qint64 before = view.entriesCopied();
    r.exception = tables.read(table, start, count, view, r.entries.data());
    r.copied = view.entriesCopied() - before;
    return r;
}

TEST(ServedViewModbus, ARequestCopiesTheEntriesItAsksWhateverTheScreensSize)
{
    const Screen small = benchScreen(0);
    const Screen large = benchScreen(198);
    // The two sizes confirm that the large screen really has a hundred times the variables,
    // without which equal copy counts would prove little.
    ASSERT_EQ(polledVars(small).size(), 2u);
    ASSERT_EQ(polledVars(large).size(), 200u);
    const struct
    {
        Table table;
        int count;
    } reads[] = {{Table::Holding, 10}, {Table::Coils, 200}};
    for (const auto &read : reads) {
        const ServedReads a = servedRead(small, read.table, 0, read.count);
        const ServedReads b = servedRead(large, read.table, 0, read.count);
        ASSERT_EQ(a.exception, 0);
        ASSERT_EQ(b.exception, 0);
        EXPECT_EQ(a.copied, read.count);
        EXPECT_EQ(b.copied, a.copied);
        EXPECT_EQ(b.entries, a.entries);
    }
    // The values as read: variable i's unit u holds 1000 i + u.
    const ServedReads registers = servedRead(large, Table::Holding, 8, 4);
    // Addresses 8 and 9 are the last units of variable 0. Addresses 10 and 11 are unit 0 of
    // variables 2 and 3, hence 2000 and 3000, so one request crosses three mappings.
    EXPECT_EQ(registers.entries, (std::vector<uint16_t>{8, 9, 2000, 3000}));
    EXPECT_EQ(registers.copied, 4);
    const ServedReads bits = servedRead(small, Table::Coils, 0, 3);
    // The coils are variable 1, so their base is 1000. The entries hold the units' values as they
    // were read, not reduced to 0 or 1.
    EXPECT_EQ(bits.entries, (std::vector<uint16_t>{1000, 1001, 1002}));
}

TEST(ServedViewModbus, EntriesFollowTheUnitsEachReadChanged)
{
    Screen screen;
    ASSERT_EQ(loadScreenText(QLatin1String("modbus holding 0 D:0:4/u32 order hi\n"
                                           "modbus holding 4 D:10:2/s16 scaled float scale 0.5\n"),
                             &screen),
              QString());
    FakeSession session(polledVars(screen));
    ServedView view(session);
    FakeClock clock;
    session.start(view);
    const ModbusTables tables(screen.mappings, 0);
    tables.serveFrom(view);
    // The units become 10, 11, 12 and 13. With the high word first each pair is swapped, giving
    // 11, 10, 13, 12.
    session.readWhole(0, clock.tick(), 10);
    session.readWhole(1, clock.tick(), 4);
    std::vector<uint16_t> entries(8);
    ASSERT_EQ(tables.read(Table::Holding, 0, 8, view, entries.data()), 0);
    // Splits a float's bits low word first, the order expected of the second mapping: 2.5 is
    // 0x40200000, so its words are 0x0000 and 0x4020. memcpy reads the bits without breaking the
    // aliasing rules.
    const auto floatWords = [](float f) {
        uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        return std::vector<uint16_t>{uint16_t(bits & 0xFFFF), uint16_t(bits >> 16)};
    };
    // Each u32 high word first; the s16 values 4 and 5 served as 2.0, 2.5.
    std::vector<uint16_t> expected = {11, 10, 13, 12};
    for (float f : {2.0f, 2.5f})
        for (uint16_t w : floatWords(f))
            expected.push_back(w);
    EXPECT_EQ(entries, expected);
    // A read of the second value alone: its pair changes, the first stays.
    session.read(1, 1, 2, StatusOk, clock.tick(), 20);
    ASSERT_EQ(tables.read(Table::Holding, 4, 4, view, entries.data()), 0);
    const std::vector<uint16_t> first = floatWords(2.0f), second = floatWords(10.5f);
    EXPECT_EQ(std::vector<uint16_t>(entries.begin(), entries.begin() + 4),
              (std::vector<uint16_t>{first[0], first[1], second[0], second[1]}));
    // A failed read of it: stale, after the addresses are checked.
    session.read(0, 0, 1, NoReply, clock.tick());
    EXPECT_EQ(tables.read(Table::Holding, 0, 2, view, entries.data()),
              MODBUS_EXCEPTION_GATEWAY_TARGET);
    // Nine entries from address 0 run one past the eight that are mapped. The address error wins
    // although the first mapping is stale as well.
    EXPECT_EQ(tables.read(Table::Holding, 0, 9, view, entries.data()),
              MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    // Staleness counts per request: this range touches the second mapping alone, so the failed
    // read of the first does not matter.
    EXPECT_EQ(tables.read(Table::Holding, 4, 4, view, entries.data()), 0);
}

} // namespace
