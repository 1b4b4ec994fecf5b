// brenlow_timing: the driver's hot paths timed through the exports of the
// built library, for the builds that Google Benchmark has no package for
// (MinGW, run under Wine) and the 32-bit Linux build set beside them. Each
// figure is the lowest of Rounds medians of Repetitions runs, each run a
// fixed number of calls timed together. Output: one line per figure,
// "name<TAB>nanoseconds per call<TAB>characters out<TAB>characters back".
#include "tests/support/driver_library.h"
#include "sim/controller.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;
const int Repetitions = 9;
const int Rounds = 3;
const int OnceQueued = 50; // one-shot reads queued for a run, ten bursts of five

// ns per call of op, `calls` calls a run; setup runs untimed before each run.
template <typename Setup, typename Op>
double timePerCall(int calls, Setup setup, Op op)
{
    double best = 0;
    for (int round = 0; round < Rounds; ++round) {
        std::vector<double> runs;
        for (int r = 0; r < Repetitions; ++r) {
            setup();
            const Clock::time_point begin = Clock::now();
            for (int i = 0; i < calls; ++i)
                op();
            const std::chrono::duration<double, std::nano> spent = Clock::now() - begin;
            runs.push_back(spent.count() / calls);
        }
        std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
        const double median = runs[runs.size() / 2];
        best = round == 0 ? median : std::min(best, median);
    }
    return best;
}

void noSetup() {}

void report(const char *name, double ns, int out = 0, int back = 0)
{
    std::printf("%s\t%.1f\t%d\t%d\n", name, ns, out, back);
}

// A driver just loaded, attached to settings, and the controller at the far
// end, its words filled with a pattern so that every reply carries data.
struct Link
{
    Link()
    {
        com.maxUnitsPerFrame = 32;
        com.retryLimit = 2;
        com.writeMode = 0;
        driver.SetComInfo(&com);
        driver.RegistCallBackFuncIntf(&onOnceRead, 0);
        for (int i = 0; i < 8000; ++i)
            controller.setWord(AreaD, i, quint16(0x1234 + 7 * i));
    }

    static int BRENLOW_CALL onOnceRead(int, int, int, int) { return 0; }

    QByteArray replyTo(const FrameRecord &frame)
    {
        const quint8 *bytes = reinterpret_cast<const quint8 *>(frame.bytes.constData());
        const sim::Bytes reply = controller.receive(sim::Bytes(bytes, bytes + frame.length));
        return QByteArray(reinterpret_cast<const char *>(reply.data()), int(reply.size()));
    }

    bool listWords(int first, int count)
    {
        HostVarItem item = HostVarItem();
        item.areaType = AreaD;
        item.address = QString::number(first);
        item.areaName = QLatin1String("D");
        item.count = count;
        QList<HostVarItem *> items;
        items.append(&item);
        return driver.ReCreatReadVarList(&items) == 1;
    }

    DriverLibrary driver;
    sim::Controller controller;
    ComInfo com = ComInfo();
};

// ComCommunication, then DataCom with the controller's reply: a cyclic read
// of `count` words of D 100, the exchange of docs/performance.md.
bool cyclicRead(const char *name, int count)
{
    Link link;
    if (!link.listWords(100, count))
        return false;
    const FrameRecord *frame = link.driver.ComCommunication();
    const int sent = frame->length;
    const QByteArray reply = link.replyTo(*frame);
    if (link.driver.DataCom(&reply, reply.size())->status != StatusOk)
        return false;
    int status = StatusOk;
    const double ns = timePerCall(20000, noSetup, [&] {
        link.driver.ComCommunication();
        const int done = link.driver.DataCom(&reply, reply.size())->status;
        if (done != StatusOk)
            status = done;
    });
    report(name, ns, sent, reply.size());
    return status == StatusOk;
}

// ReCreatReadVarList over 10 000 one-word variables of D in shuffled order.
bool rebuild()
{
    Link link;
    link.com.maxUnitsPerFrame = 16;
    std::vector<HostVarItem> items(10000, HostVarItem());
    QList<HostVarItem *> list;
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].areaType = AreaD;
        items[i].address = QString::number(int(i));
        items[i].areaName = QLatin1String("D");
        items[i].count = 1;
        list.append(&items[i]);
    }
    std::mt19937 random(7);
    std::shuffle(list.begin(), list.end(), random);
    int requests = 0;
    const double ns =
        timePerCall(1, noSetup, [&] { requests = link.driver.ReCreatReadVarList(&list); });
    report("rebuild of 10000 variables of D", ns);
    return requests > 0;
}

// GetRegisterData of one word into the host's kept array, and SetRegisterData
// of one word into the image only (writeMode 0).
bool imageCalls()
{
    Link link;
    const QString area = QLatin1String("D");
    const QString address = QLatin1String("100");
    QByteArray values;
    int got = 0;
    report("GetRegisterData of 1 word", timePerCall(100000, noSetup, [&] {
               got += link.driver.GetRegisterData(area, AreaD, address, 0, values, 1);
           }));
    const QByteArray word("\x34\x12", 2);
    int set = 0;
    report("SetRegisterData of 1 word, image only", timePerCall(100000, noSetup, [&] {
               set += link.driver.SetRegisterData(area, AreaD, address, 0, word, 1, 0, 0);
           }));
    link.driver.GetRegisterData(area, AreaD, address, 0, values, 1);
    return got > 0 && set > 0 && values == word;
}

// A one-shot read of 2 words completed: its exchange and the callback; the
// reads are queued untimed before each run. After five in a row the
// scheduler has nothing else to send and starts the next burst on the call
// after.
bool onceCompletion()
{
    Link link;
    std::vector<VarRecord> reads(OnceQueued);
    std::vector<QByteArray> replies(OnceQueued);
    int sent = 0;
    for (int i = 0; i < OnceQueued; ++i) {
        reads[i].tagId = i;
        reads[i].areaName = QLatin1String("D");
        reads[i].address = QString::number(200 + 2 * i);
        reads[i].areaType = AreaD;
        reads[i].count = 2;
        // Each read's reply carries its own words.
        link.driver.AddListOnceReadVar(&reads[i], 0);
        const FrameRecord *frame = link.driver.ComCommunication();
        if (!frame)
            frame = link.driver.ComCommunication();
        sent = frame->length;
        replies[i] = link.replyTo(*frame);
        link.driver.DataCom(&replies[i], replies[i].size());
    }
    int next = 0;
    int status = StatusOk;
    const double ns = timePerCall(
        OnceQueued,
        [&] {
            for (int i = 0; i < OnceQueued; ++i)
                link.driver.AddListOnceReadVar(&reads[i], 0);
            next = 0;
        },
        [&] {
            if (!link.driver.ComCommunication())
                link.driver.ComCommunication();
            const QByteArray &reply = replies[next++];
            status = std::max(status, link.driver.DataCom(&reply, reply.size())->status);
        });
    report("one-shot read of 2 words completed, callback", ns, sent, replies[0].size());
    return status == StatusOk;
}

} // namespace

int main()
{
    {
        DriverLibrary probe;
        if (!probe.loaded()) {
            std::fprintf(stderr, "brenlow_timing: %s\n", probe.error().c_str());
            return 2;
        }
    }
    const bool ok = cyclicRead("cyclic read of 2 words", 2)
        && cyclicRead("cyclic read of 32 words", 32) && rebuild() && imageCalls()
        && onceCompletion();
    if (!ok)
        std::fprintf(stderr, "brenlow_timing: a call did not give the expected result\n");
    return ok ? 0 : 1;
}
