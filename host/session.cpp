/*
 * Keeps a serial link going on a thread of its own: loop() takes a frame from the driver, sends
 * it, collects the reply and hands it back through complete(), which books the result. Other
 * threads queue writes and one-shot reads, wait for changes and take snapshots. mutex_ guards the
 * book, link counts and port state they share with the loop; wake_ rouses the loop, changed_ those
 * who wait on it. start() sets up the driver before the thread exists, and stop() joins it.
 */
#include "host/session.h"

#include "host/driver_api.h"
#include "host/values.h"

#include <QtCore/QFileInfo>
#include <QtCore/QList>

#include <algorithm>

namespace host {

namespace {

// The one session whose callback the driver calls; the context value tells
// it is ours.
Session *activeSession = nullptr;
const int callbackContextValue = 0x4252;

// Tags of the host's own requests; cyclic reads carry tagId 0, tagSub -1.
const int writeTagSub = 1;
const int onceReadTagSub = 2;

// ComInfo fields that the driver thread may touch while the host reads or
// writes them.
qint32 comLoad(const qint32 &field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

void comStore(qint32 &field, qint32 value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

const int idleWaitMs = 10;
const int reopenWaitMs = 100;

} // namespace

Session::Session(DriverApi &driver, SerialPort &port, const Options &options)
    : driver_(driver),
      port_(port),
      options_(options),
      trace_(options.trace),
      com_(),
      book_(options.maxUnits)
{}

Session::~Session()
{
    // The loop has to be joined first: until then DataCom may still call back into this session
    // through activeSession.
    stop();
    if (activeSession == this)
        activeSession = nullptr;
}

// The thread starts last, because what is set up here is written without the lock. On the early
// error return no thread exists, and stop() then finds nothing to join.
QString Session::start()
{
    comStore(com_.maxUnitsPerFrame, options_.maxUnits);
    comStore(com_.defaultStation, options_.station);
    comStore(com_.retryLimit, options_.retries);
    comStore(com_.retryCount, 0);
    comStore(com_.perVarStation, 0);
    comStore(com_.forwardMode, options_.forward ? 1 : 0);
    comStore(com_.localNode, 0);
    comStore(com_.writeMode, 2);
    comStore(com_.callbackContext, callbackContextValue);
    activeSession = this;
    driver_.SetComInfo(&com_);
    driver_.RegistCallBackFuncIntf(&Session::callback, 0);

    // The screen's variables as the host's items; the driver reads them
    // during the call only.
    std::vector<HostVarItem> items(options_.vars.size(), HostVarItem());
    // The list points into items, which has its full size from the start, so no item moves while
    // the list grows.
    QList<HostVarItem *> list;
    for (size_t i = 0; i < options_.vars.size(); ++i) {
        const VarSpec &var = options_.vars[i];
        items[i].areaType = quint8(var.location.area->areaType);
        items[i].address = var.location.address;
        items[i].areaName = QLatin1String(var.location.area->name);
        items[i].count = var.count;
        list.append(&items[i]);
        book_.addVar(var);
    }
    const int requests = driver_.ReCreatReadVarList(&list);
    if (!options_.vars.empty() && requests <= 0)
        return QString::fromLatin1("the driver made no read request of the screen variables");
    book_.setCyclicRequests(requests);

    portState_ = QString::fromLatin1("open");
    loopStart_ = Clock::now();
    thread_ = std::thread(&Session::loop, this);
    return QString();
}

QString Session::queueWrite(const WriteSpec &asked)
{
    const AreaSpec &area = *asked.location.area;
    // One lock spans the driver's queue and the book: complete() takes the same lock, so a write
    // cannot complete before the book knows its tag. A refused write uses up its tag number but
    // leaves no entry.
    std::lock_guard<std::mutex> lock(mutex_);
    const int tagId = nextTag_++;
    const int queued =
        driver_.SetRegisterData(QLatin1String(area.name), area.areaType, asked.location.address,
                                options_.station, encodeValues(area, asked.values),
                                driverCount(area, int(asked.values.size())), tagId, writeTagSub);
    if (queued == 0)
        return QString::fromLatin1("the driver refused the device write to %1:%2")
            .arg(QLatin1String(area.name), asked.location.address);
    book_.addWrite(asked, tagId, writeTagSub);
    wake_.notify_all();
    return QString();
}

QString Session::queueOnceRead(const VarSpec &asked)
{
    const AreaSpec &area = *asked.location.area;
    std::lock_guard<std::mutex> lock(mutex_);
    VarRecord var;
    var.tagId = nextTag_++;
    var.tagSub = onceReadTagSub;
    var.isWrite = 0;
    var.forwardFlag = options_.forward ? 1 : 0;
    var.nodeId = 0;
    var.areaName = QLatin1String(area.name);
    var.address = asked.location.address;
    var.areaType = area.areaType;
    var.station = options_.station;
    var.count = asked.count;
    if (driver_.AddListOnceReadVar(&var, 0) == 0)
        return QString::fromLatin1("the driver refused the one-shot read of %1:%2")
            .arg(QLatin1String(area.name), asked.location.address);
    book_.addOnceRead(asked, var.tagId, onceReadTagSub);
    wake_.notify_all();
    return QString();
}

// Until this is called finished() stays false and complete() does not end a finite run, however
// little the book has outstanding.
void Session::screenReady()
{
    std::lock_guard<std::mutex> lock(mutex_);
    screenReady_ = true;
    changed_.notify_all();
}

bool Session::finished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return screenReady_ && book_.finished(options_.cycles);
}

// May return with nothing changed, and news from before the call does not cut it short, so callers
// check the state again after each return.
void Session::waitForChange(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs));
}

void Session::stop()
{
    // The flag is set before the lock is taken: waitIdle() tests it under the lock, so either it
    // sees the flag or it is already waiting when the notification comes.
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

Snapshot Session::snapshot() const
{
    Snapshot s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.vars = book_.vars;
        s.writes = book_.writes;
        s.onceReads = book_.onceReads;
        s.counters = book_.counters;
        s.fullCycles = book_.fullCycles();
        s.link = link_;
        s.portState = portState_;
        s.at = Clock::now();
        const Clock::time_point end = loopEnded_ ? loopEnd_ : s.at;
        s.link.elapsedSeconds = std::chrono::duration<double>(end - loopStart_).count();
    }
    s.cycleDone = comLoad(com_.cycleDone);
    // What a screen shows: the driver's image, read from this thread.
    for (ScreenVarState &var : s.vars)
        var.values = readValues(driver_, var.asked.location, var.asked.count);
    return s;
}

// The session is found through activeSession, as the driver passes no object. Calls are only
// collected here; complete() works through them once DataCom has returned.
int BRENLOW_CALL Session::callback(int context, int tagId, int tagSub, int result)
{
    // Runs inside DataCom on the loop thread, which holds mutex_ already.
    if (context == callbackContextValue && activeSession)
        activeSession->callbacks_.push_back(CallbackCall{tagId, tagSub, result});
    return 0;
}

void Session::loop()
{
    bool resend = false;
    while (!stopping_ && ensurePort()) {
        const FrameRecord *frame = driver_.ComCommunication();
        if (!frame) {
            waitIdle(idleWaitMs);
            continue;
        }
        // The record goes away in DataCom; keep what is needed of it.
        const QByteArray bytes = frame->bytes.left(frame->length);
        const int wanted = frame->replyLength;
        trace_.sent(bytes);
        if (!port_.send(bytes)) {
            portLost();
            continue;
        }
        {
            // Counted only after a send that worked. resend comes from complete() alone, so a
            // frame sent again because the port came back counts as another frame but does not
            // become a retry by that.
            std::lock_guard<std::mutex> lock(mutex_);
            ++book_.counters.frames;
            if (resend)
                ++book_.counters.retries;
            link_.charsSent += bytes.size();
        }
        QByteArray reply;
        // Running out of time is no failure here: what came, perhaps nothing, goes on to the
        // driver, which judges it. False means the port went away.
        const bool present = port_.receive(wanted, replyTimeoutMs(bytes.size(), wanted), &reply);
        if (!present) {
            // The frame stays in flight and goes again once the port is back.
            portLost();
            continue;
        }
        trace_.received(reply, wanted);
        resend = complete(reply);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    loopEnd_ = Clock::now();
    loopEnded_ = true;
}

// Gives the driver the reply and returns whether it asks for the frame again. A null record books
// no completion and is no retry, though the characters received are counted either way.
bool Session::complete(const QByteArray &reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    link_.charsReceived += reply.size();
    // DataCom fills callbacks_ while it runs, so calls left from the reply before must go first.
    callbacks_.clear();
    const VarRecord *done = driver_.DataCom(&reply, reply.size());
    if (!done || done->status == StatusRetry)
        return done != nullptr;
    Completion c;
    c.tagId = done->tagId;
    c.tagSub = done->tagSub;
    c.isWrite = done->isWrite;
    c.areaType = done->areaType;
    c.start = done->start;
    c.count = done->count;
    c.status = done->status;
    // Retries count per request: the driver leaves the counter to the host
    // between give-ups.
    if (isAcceptedStatus(c.status))
        comStore(com_.retryCount, 0);
    for (const CallbackCall &call : callbacks_) {
        OnceReadState *read = book_.notify(call.tagId, call.tagSub, call.result);
        if (read && call.result == 1)
            read->values = readValues(driver_, read->asked.location, read->asked.count);
    }
    book_.complete(c, Clock::now());
    // A finite run sends nothing after its last needed completion.
    if (!options_.watch && screenReady_ && book_.finished(options_.cycles))
        stopping_ = true;
    changed_.notify_all();
    return false;
}

// Holds the loop here while the port is away; false comes back only when the session is stopping.
// An open port is checked before each frame, since its path may no longer name the same device.
bool Session::ensurePort()
{
    if (port_.isOpen()) {
        if (port_.stillPresent())
            return true;
        portLost();
    }
    QString lastError;
    while (!stopping_) {
        // Waits before the attempt, so a path that fails at once is not retried without pause.
        // wake_ can shorten the wait, and stop() uses it, hence the second look at stopping_.
        waitIdle(reopenWaitMs);
        if (stopping_)
            break;
        const QString error = port_.open();
        if (!error.isEmpty()) {
            // Said once per kind of trouble, not at every attempt.
            if (error != lastError && QFileInfo(port_.path()).exists())
                logMessage(error);
            lastError = error;
            continue;
        }
        logMessage(QString::fromLatin1("port %1 is back; resuming").arg(port_.path()));
        std::lock_guard<std::mutex> lock(mutex_);
        portState_ = QString::fromLatin1("open");
        changed_.notify_all();
        return true;
    }
    return false;
}

// Does nothing for a port already closed, so one loss is logged once. Takes mutex_ itself, so the
// caller must not hold it.
void Session::portLost()
{
    if (!port_.isOpen())
        return;
    port_.close();
    logMessage(QString::fromLatin1("port %1 is gone; waiting for it to return").arg(port_.path()));
    std::lock_guard<std::mutex> lock(mutex_);
    portState_ = QString::fromLatin1("gone");
    changed_.notify_all();
}

void Session::waitIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopping_)
        wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs));
}

int Session::replyTimeoutMs(int frameBytes, int replyBytes) const
{
    // The controller's time to answer, plus the wire time of the frame and
    // of the reply it calls for.
    const qint64 characters = qint64(frameBytes) + (replyBytes > 0 ? replyBytes : 0);
    // Rounded up to a whole millisecond: 30 characters of 10 bits at 9600 baud take 31.25 ms, and
    // (300000 + 9599) / 9600 gives 32. A negative reply length, meaning any number of bytes, adds
    // no wire time.
    const qint64 wireMs =
        (characters * options_.line.bitsPerCharacter() * 1000 + options_.line.baud - 1)
        / options_.line.baud;
    return int(std::min<qint64>(options_.line.timeoutMs + wireMs, 3600000));
}

} // namespace host
