#include "host/run/session.h"

#include "host/model/register_values.h"
#include "host/output/messages.h"
#include "host/platform/steady_clock.h"
#include "host/run/driver_api.h"
#include "host/run/line_timing.h"

#include <QtCore/QList>

#include <algorithm>

namespace host {

namespace {

// The sessions whose callbacks the drivers call, each with a library of its
// own: the context value the session gave its driver, less the base, is its
// place here. A place is kept until its session goes, so that a late call
// never reaches another.
const int CallbackContextBase = 0x4252;
std::mutex sessionsMutex;
std::vector<Session *> sessions;

int registerSession(Session *session)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    auto free = std::find(sessions.begin(), sessions.end(), nullptr);
    if (free == sessions.end())
        free = sessions.insert(sessions.end(), nullptr);
    *free = session;
    return CallbackContextBase + int(free - sessions.begin());
}

void unregisterSession(Session *session)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    std::replace(sessions.begin(), sessions.end(), session, static_cast<Session *>(nullptr));
}

Session *sessionOf(int context)
{
    std::lock_guard<std::mutex> lock(sessionsMutex);
    const size_t place = size_t(context - CallbackContextBase);
    return context >= CallbackContextBase && place < sessions.size() ? sessions[place] : nullptr;
}

// ComInfo fields that the driver thread may touch while the host writes them.
void comStore(qint32 &field, qint32 value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

const int IdleWaitMs = 10;
// The longest a held read cycle waits before looking again (whether the
// port is still there).
const int HoldWaitMs = 100;
const int ReopenWaitMs = 100;
// How often a settle looks whether the port is still there.
const int PortLookMs = 100;

} // namespace

Session::Session(DriverApi &driver, SerialPort &port, const Options &options)
    : driver_(driver),
      port_(port),
      options_(options),
      com_(),
      trace_(options.trace, options.traceFile),
      guard_(options.line, options.retries, options.reconnectS),
      keeper_(port, options),
      ledger_(options.maxUnits),
      feeder_(driver, ledger_, options)
{}

Session::~Session()
{
    stop();
    unregisterSession(this);
}

QString Session::start()
{
    const QString traceError = trace_.open();
    if (!traceError.isEmpty())
        return traceError;
    comStore(com_.maxUnitsPerFrame, options_.maxUnits);
    comStore(com_.defaultStation, options_.station);
    comStore(com_.retryLimit, options_.retries);
    comStore(com_.retryCount, 0);
    comStore(com_.perVarStation, 0);
    comStore(com_.forwardMode, options_.forward ? 1 : 0);
    comStore(com_.localNode, 0);
    comStore(com_.writeMode, WriteModeDevice);
    comStore(com_.callbackContext, registerSession(this));
    driver_.SetComInfo(&com_);
    driver_.RegistCallBackFuncIntf(&Session::callback, 0);

    // The screen's variables as the host's items; the driver reads them
    // during the call only.
    std::vector<HostVarItem> items(options_.vars.size(), HostVarItem());
    QList<HostVarItem *> list;
    for (size_t i = 0; i < options_.vars.size(); ++i) {
        const VarSpec &var = options_.vars[i];
        items[i].areaType = quint8(var.location.area->areaType);
        items[i].address = var.location.address;
        items[i].areaName = QLatin1String(var.location.area->name);
        items[i].count = var.count;
        list.append(&items[i]);
        ledger_.addVar(var);
    }
    const int requests = driver_.ReCreatReadVarList(&list);
    if (!options_.vars.empty() && requests <= 0)
        return QString::fromLatin1("the driver made no read request of the screen variables");
    ledger_.setCyclicRequests(requests);
    ledger_.varChanged = [this](size_t i, int first, int end) {
        for (ReadBackListener *l : listeners_)
            l->varChanged(i, ledger_.vars[i], first, end);
    };
    // The first cycle's reads may turn the values live.
    newsUntil_ = requests;

    // A reply that comes after the line was judged quiet may be taken for
    // the next frame's.
    const LineSettings &line = options_.line;
    if (line.lateWatchMs == 0 || (line.settleMs >= 0 && line.settleMs < line.timeoutMs))
        logMessage(QString::fromLatin1("warning: with --late-watch-ms 0 or --settle-ms below "
                                       "--timeout-ms, a late reply may be taken for the wrong "
                                       "frame"),
                   LogLevel::Warning);
    // A port not there at the start is awaited as a lost one is.
    line_.portState = port_.isOpen() ? PortState::Open : PortState::Gone;
    for (ReadBackListener *l : listeners_)
        l->screenSet(ledger_.vars, line_);
    // The simulator's own fresh pseudo-terminal carries no other program's
    // answers.
    openWatch_ = port_.isOpen() && !options_.portPath.isEmpty();
    loopStart_ = Clock::now();
    thread_ = std::thread(&Session::loop, this);
    return QString();
}

QString Session::queueWrite(const WriteSpec &asked, int *tagId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const QString refused = feeder_.queueWrite(asked, tagId);
    wake_.notify_all();
    // The write's variable is pending from here.
    tellChange();
    return refused;
}

QString Session::queueOnceRead(const VarSpec &asked)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const QString refused = feeder_.queueOnceRead(asked);
    wake_.notify_all();
    return refused;
}

QString Session::screenReady()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // All is booked: the feeder sees the order of every request given.
    const QString refused = feeder_.feed();
    screenReady_ = true;
    changed();
    wake_.notify_all();
    return refused;
}

bool Session::takeWriteOutcome(int tagId, WriteState *write)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t w = 0; w < ledger_.writes.size(); ++w) {
        if (ledger_.writes[w].tagId != tagId)
            continue;
        if (!isSettled(ledger_.writes[w]))
            return false;
        *write = ledger_.writes[w];
        ledger_.forgetWrite(w);
        return true;
    }
    return false;
}

bool Session::finished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return screenReady_ && ledger_.finished(options_.cycles);
}

qint64 Session::readCycles() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ledger_.fullCycles();
}

QString Session::gaveUp() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.gaveUp;
}

void Session::waitForChange(int timeoutMs, bool readCycle)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // News since the last wait ends this one at once: none is missed between
    // a waiter's look and its wait.
    const auto news = [this, readCycle] { return news_ || (readCycle && cycleDone_); };
    cycleWaiters_ += readCycle ? 1 : 0;
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), news);
    cycleWaiters_ -= readCycle ? 1 : 0;
    news_ = false;
    cycleDone_ = cycleDone_ && !readCycle;
}

void Session::nudge()
{
    std::lock_guard<std::mutex> lock(mutex_);
    news_ = true;
    changed_.notify_all();
}

void Session::tellNews()
{
    newsUntil_ = ledger_.counters.cyclicCompletions + ledger_.counters.cyclicRequests;
    news_ = true;
    changed_.notify_all();
}

void Session::setChangeNotice(const std::function<void()> &notice)
{
    std::lock_guard<std::mutex> lock(mutex_);
    changeNotice_ = notice;
}

void Session::changed()
{
    tellNews();
    tellChange();
}

void Session::tellChange()
{
    if (changeNotice_)
        changeNotice_();
}

void Session::stop()
{
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

LinkStats Session::linkStats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.link;
}

Snapshot Session::snapshot() const
{
    Snapshot s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        static_cast<LineRecord &>(s) = line_;
        s.vars = ledger_.vars;
        s.writes = ledger_.writes;
        s.onceReads = ledger_.onceReads;
        s.counters = ledger_.counters;
        s.fullCycles = ledger_.fullCycles();
        s.traceLost = trace_.fileLost();
        s.at = Clock::now();
        const Clock::time_point end = loopEnded_ ? loopEnd_ : s.at;
        s.link.elapsedSeconds = std::chrono::duration<double>(end - loopStart_).count();
    }
    return s;
}

LinkState linkStateOf(const Snapshot &s)
{
    if (s.portState == PortState::Gone)
        return LinkState::Gone;
    // Up again only once every variable was read well since.
    const bool readBefore =
        std::any_of(s.vars.begin(), s.vars.end(), [&s](const ScreenVarState &var) {
            return std::any_of(var.lastGood.begin(), var.lastGood.end(),
                               [&s](Clock::time_point t) { return t < s.answeredAt; });
        });
    if (s.notAnswering || readBefore)
        return LinkState::NotAnswering;
    if (s.portState == PortState::Noisy)
        return LinkState::Noisy;
    return s.replyTimeoutMs > 0 ? LinkState::Late : LinkState::Open;
}

int BRENLOW_CALL Session::callback(int context, int tagId, int tagSub, int result)
{
    // Runs inside DataCom on the loop thread, which holds mutex_ already.
    Session *session = sessionOf(context);
    if (session)
        session->callbacks_.push_back(CallbackCall{tagId, tagSub, result});
    return 0;
}

void Session::loop()
{
    // The line opens with the screen's writes and one-shot reads queued, so
    // that they go out ahead of the cyclic reads, as the command line asks.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return screenReady_ || stopping_; });
    }
    bool resend = false;
    while (!stopping_ && ensurePort()) {
        // Whatever the watch saw, the loop looks again whether to go on.
        if (openWatch_) {
            if (!watchOpening())
                portLost();
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            feeder_.feed();
        }
        if (!resend && holdCycle())
            continue;
        const FrameRecord *frame = driver_.ComCommunication();
        if (frame)
            exchange(*frame, &resend);
        else
            waitIdle(IdleWaitMs);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    loopEnd_ = Clock::now();
    loopEnded_ = true;
}

void Session::exchange(const FrameRecord &frame, bool *resend)
{
    // The record and its bytes are the driver's, read in place: DataCom
    // removes them, and the driver may use them again.
    const int sentChars = std::max(0, std::min(frame.length, frame.bytes.size()));
    const int wanted = frame.replyLength;
    const QByteArray out = frame.bytes.left(sentChars);
    trace_.sent(out);
    if (!port_.send(out)) {
        portLost();
        return;
    }
    guard_.sent(Clock::now());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ledger_.counters.frames;
        if (*resend)
            ++ledger_.counters.retries;
        line_.link.charsSent += sentChars;
    }
    QByteArray reply;
    const int wireTimeMs = wireMs(options_.line, sentChars, wanted);
    const int configuredMs = replyTimeoutMs(options_.line, wireTimeMs);
    const int timeoutMs = guard_.replyTimeoutMs(configuredMs);
    // Characters beyond the reply, there by its last read, make it an
    // over-long one.
    bool present = port_.receive(wanted, timeoutMs, &reply);
    const Clock::time_point replyAt = Clock::now();
    bool held = false;
    QByteArray more;
    if (present && guard_.silent() && !reply.isEmpty())
        present = probeHeld(guard_.lateWindowMs(timeoutMs), &more, &held);
    if (!present) {
        // The frame stays in flight and goes again once the port is back.
        portLost();
        return;
    }
    if (held) {
        // Answers the controller held while silent: none is this frame's.
        trace_.discarded(reply + more, guard_.sinceSentMs(Clock::now()));
        guard_.burstHeard();
        std::lock_guard<std::mutex> lock(mutex_);
        line_.discardedChars += reply.size() + more.size();
        line_.link.charsReceived += reply.size() + more.size();
        line_.heldBursts = guard_.heldBursts();
        reply.clear();
    } else {
        trace_.received(reply);
    }
    guard_.replied(reply, wanted, Clock::now());
    *resend = complete(reply);
    // An answer may still be on its way: nothing goes out until the line is
    // quiet.
    bool quiet = true;
    const bool settles = guard_.mustSettle(*resend, timeoutMs, wireTimeMs, Clock::now());
    noteAnswering(replyAt, configuredMs);
    if (settles && !settle(&quiet)) {
        portLost();
        return;
    }
    noteAnswering(replyAt, configuredMs);
    lineHeard(quiet);
}

bool Session::probeHeld(int windowMs, QByteArray *more, bool *held)
{
    const Clock::time_point start = Clock::now();
    const Clock::time_point limit =
        start + std::chrono::milliseconds(windowMs) + std::chrono::seconds(options_.reconnectS);
    Clock::time_point quietUntil = start + std::chrono::milliseconds(windowMs);
    for (Clock::time_point now = start; now < std::min(quietUntil, limit) && !stopping_;
         now = Clock::now()) {
        QByteArray got;
        const int listenMs = millisecondsUntil(std::min(quietUntil, limit)) + 1;
        if (!keeper_.present() || !port_.receiveSome(std::min(listenMs, PortLookMs), &got))
            return false;
        if (got.isEmpty())
            continue;
        *more += got;
        quietUntil = Clock::now() + std::chrono::milliseconds(windowMs);
    }
    // Cut short by the run's end, it proves nothing.
    *held = !more->isEmpty() || Clock::now() < quietUntil;
    return true;
}

void Session::noteAnswering(Clock::time_point replyAt, int configuredTimeoutMs)
{
    const bool silent = guard_.silent();
    const int effectiveMs = guard_.replyTimeoutMs(configuredTimeoutMs);
    const int raisedMs = effectiveMs > configuredTimeoutMs ? effectiveMs : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (raisedMs > line_.replyTimeoutMs)
        logMessage(QString::fromLatin1("replies on %1 come up to %2 ms after their frame: waiting "
                                       "%3 ms for each reply (--timeout-ms %4)")
                       .arg(port_.path())
                       .arg(guard_.floorMs())
                       .arg(effectiveMs)
                       .arg(options_.line.timeoutMs),
                   LogLevel::Notice);
    line_.replyTimeoutMs = raisedMs;
    tellLine();
    if (silent == line_.notAnswering)
        return;
    if (silent && tellSilence_)
        logMessage(QString::fromLatin1("the controller on %1 is not answering: every value is "
                                       "stale until it is read again")
                       .arg(port_.path()),
                   LogLevel::Warning);
    else
        line_.answeredAt = ledger_.freshAfter = replyAt;
    line_.notAnswering = silent;
    tellLine();
    changed();
}

bool Session::settle(bool *quiet)
{
    const int heldBefore = guard_.heldBursts();
    bool replies = false;
    // A late watch runs to its end even when the run stops: its late reply
    // is told, and left to no other program.
    for (int listen = guard_.listenMs(Clock::now());
         listen > 0 && (!stopping_ || guard_.watchingLate());
         listen = guard_.listenMs(Clock::now())) {
        // A long watch still finds the port gone.
        QByteArray got;
        if (!keeper_.present() || !port_.receiveSome(std::min(listen, PortLookMs), &got))
            return false;
        if (got.isEmpty())
            continue;
        const Clock::time_point at = Clock::now();
        if (guard_.opening())
            trace_.discardedAtOpening(got);
        else
            trace_.discarded(got, guard_.sinceSentMs(at));
        const bool late = guard_.heard(got, at);
        std::lock_guard<std::mutex> lock(mutex_);
        line_.discardedChars += got.size();
        line_.link.charsReceived += got.size();
        line_.heldBursts = guard_.heldBursts();
        // Whole replies are a slow or resumed controller, never noise.
        replies = replies || late || line_.heldBursts > heldBefore;
        if (late) {
            line_.lateReplies = guard_.lateReplies();
            line_.openReplies = guard_.openReplies();
            line_.latestLateMs = guard_.floorMs();
        }
    }
    const bool cut = stopping_ && !guard_.watchingLate();
    *quiet = guard_.endSettle(Clock::now()) || cut || replies;
    return true;
}

void Session::lineHeard(bool quiet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (quiet) {
        keeper_.quiet();
        if (line_.portState == PortState::Noisy) {
            line_.portState = PortState::Open;
            changed();
        }
        tellLine();
        return;
    }
    // A line never quiet fails the exchange and, kept up, the run.
    if (!keeper_.isNoisy())
        logMessage(QString::fromLatin1("the line on %1 is noisy: it did not fall quiet before "
                                       "the next frame was due")
                       .arg(port_.path()),
                   LogLevel::Warning);
    const Clock::time_point now = Clock::now();
    keeper_.noisy(now);
    ++line_.noisySettles;
    line_.portState = PortState::Noisy;
    tellLine();
    changed();
    if (keeper_.noisyTooLong(now)) {
        line_.gaveUp = keeper_.gaveUpText();
        stopping_ = true;
    }
}

bool Session::complete(const QByteArray &reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    line_.link.charsReceived += reply.size();
    callbacks_.clear();
    const VarRecord *done = driver_.DataCom(&reply, reply.size());
    if (!done || done->status == StatusRetry)
        return done != nullptr;
    const Completion c = completionOf(*done);
    // Retries count per request: the driver leaves the counter to the host
    // between give-ups.
    if (isAcceptedStatus(c.status))
        comStore(com_.retryCount, 0);
    for (const CallbackCall &call : callbacks_)
        ledger_.notify(call.tagId, call.tagSub, call.result);
    // Still under the lock that DataCom ran in: no frame is built and no
    // write handed over before the read's values are copied.
    const bool shown = ledger_.complete(c, Clock::now(), [this](const VarSpec &var) {
        return readValues(driver_, var.location, var.count);
    });
    // A finite run sends nothing after its last needed completion.
    if (!options_.watch && screenReady_ && ledger_.finished(options_.cycles))
        stopping_ = true;
    const Counters &n = ledger_.counters;
    const bool cycleEnded = n.cyclicRequests > 0 && n.cyclicCompletions % n.cyclicRequests == 0;
    cycleDone_ = cycleDone_ || cycleEnded;
    if (!isCyclic(c) || isFailureStatus(c.status))
        tellNews();
    else if (n.cyclicCompletions <= newsUntil_ || stopping_)
        news_ = true;
    if (news_ || (cycleEnded && cycleWaiters_ > 0))
        changed_.notify_all();
    if (shown)
        tellChange();
    return false;
}

void Session::tellLine()
{
    for (ReadBackListener *l : listeners_)
        l->lineChanged(line_);
}

bool Session::ensurePort()
{
    if (keeper_.present())
        return true;
    portLost();
    while (!stopping_) {
        if (keeper_.awayTooLong(Clock::now())) {
            std::lock_guard<std::mutex> lock(mutex_);
            line_.gaveUp = keeper_.gaveUpText();
            stopping_ = true;
            changed();
            return false;
        }
        waitIdle(ReopenWaitMs);
        if (stopping_ || !keeper_.reopen())
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        line_.portState = PortState::Open;
        openWatch_ = !options_.portPath.isEmpty();
        tellLine();
        changed();
        return true;
    }
    return false;
}

bool Session::watchOpening()
{
    openWatch_ = false;
    const int heardBefore = guard_.openReplies();
    guard_.opened(replyTimeoutMs(options_.line, 0), Clock::now());
    bool quiet = true;
    if (!settle(&quiet))
        return false;
    lineHeard(quiet);
    const int heard = guard_.openReplies() - heardBefore;
    if (heard > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        logMessage(QString::fromLatin1("discarded %1 on %2 at its opening: answers to frames "
                                       "sent before this run's first")
                       .arg(counted(heard, "late reply", "late replies"), port_.path()));
    }
    return true;
}

void Session::portLost()
{
    if (!keeper_.lose(Clock::now()))
        return;
    guard_.portLost();
    std::lock_guard<std::mutex> lock(mutex_);
    line_.portState = PortState::Gone;
    line_.portEverLost = true;
    tellLine();
    changed();
}

bool Session::holdCycle()
{
    const int periodMs = options_.pollPeriodMs();
    if (periodMs <= 0)
        return false;
    const Clock::time_point now = Clock::now();
    Clock::time_point due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int requests = ledger_.counters.cyclicRequests;
        const qint64 done = ledger_.counters.cyclicCompletions;
        // Within a cycle, or with writes and one-shot reads to send, nothing waits.
        if (requests <= 0 || done % requests != 0 || done == cycleBegunAt_
            || ledger_.requestsQueued())
            return false;
        due = cycleStart_ + std::chrono::milliseconds(periodMs);
        if (cycleBegunAt_ < 0 || now >= due) {
            cycleBegunAt_ = done;
            cycleStart_ = now;
            return false;
        }
    }
    waitIdle(std::min(HoldWaitMs, std::max(1, millisecondsUntil(due))));
    return true;
}

void Session::waitIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopping_)
        wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs));
}

} // namespace host
