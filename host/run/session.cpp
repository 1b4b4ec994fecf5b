#include "host/run/session.h"

#include "host/model/areas.h"
#include "host/output/messages.h"
#include "host/run/driver_api.h"
#include "host/platform/steady_clock.h"
#include "host/model/register_values.h"

#include <QtCore/QList>

#include <algorithm>

namespace host {

namespace {

// The one session whose callback the driver calls; the context value tells
// it is ours.
Session *activeSession = nullptr;
const int CallbackContextValue = 0x4252;

// Tags of the host's own requests; cyclic reads carry tagId 0, tagSub -1.
const int WriteTagSub = 1;
const int OnceReadTagSub = 2;

// ComInfo fields that the driver thread may touch while the host writes them.
void comStore(qint32 &field, qint32 value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

const int IdleWaitMs = 10;
const int ReopenWaitMs = 100;

int millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

} // namespace

Session::Session(DriverApi &driver, SerialPort &port, const Options &options)
    : driver_(driver),
      port_(port),
      options_(options),
      trace_(options.trace, options.traceFile),
      com_(),
      ledger_(options.maxUnits)
{}

Session::~Session()
{
    stop();
    if (activeSession == this)
        activeSession = nullptr;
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
    comStore(com_.writeMode, 2);
    comStore(com_.callbackContext, CallbackContextValue);
    activeSession = this;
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

    portState_ = PortState::Open;
    loopStart_ = Clock::now();
    thread_ = std::thread(&Session::loop, this);
    return QString();
}

QString Session::queueWrite(const WriteSpec &asked, int *tagId)
{
    const AreaSpec &area = *asked.location.area;
    std::lock_guard<std::mutex> lock(mutex_);
    if (tagId)
        *tagId = nextTag_;
    // The driver would refuse what it can cut into no request.
    if (!ledger_.addWrite(asked, nextTag_++, WriteTagSub))
        return QString::fromLatin1("the driver cannot queue the device write to %1:%2: at "
                                   "--max-units %3 no request holds one unit")
            .arg(QLatin1String(area.name), asked.location.address)
            .arg(options_.maxUnits);
    feed();
    wake_.notify_all();
    return ledger_.writes.back().refused;
}

QString Session::queueOnceRead(const VarSpec &asked)
{
    const AreaSpec &area = *asked.location.area;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ledger_.addOnceRead(asked))
        return QString::fromLatin1("the driver cannot queue the one-shot read of %1:%2: at "
                                   "--max-units %3 no request holds one unit")
            .arg(QLatin1String(area.name), asked.location.address)
            .arg(options_.maxUnits);
    feed();
    wake_.notify_all();
    return ledger_.onceReads.back().refused;
}

void Session::feed()
{
    // Writes keep their order, and go before the one-shot reads queued
    // after them.
    for (size_t w = 0; w < ledger_.writes.size(); ++w) {
        if (!feedWrite(w))
            return;
    }
    for (size_t r = 0; r < ledger_.onceReads.size(); ++r) {
        if (!feedOnceRead(r))
            return;
    }
}

bool Session::feedWrite(size_t w)
{
    WriteState &write = ledger_.writes[w];
    std::vector<RequestSlot> &requests = write.requests;
    const AreaSpec &area = *write.asked.location.area;
    size_t first = 0;
    while (first < requests.size() && (requests[first].queued || requests[first].settled))
        ++first;
    while (first < requests.size()) {
        const int room = ledger_.writeRoom();
        if (room <= 0)
            return false;
        const size_t end = std::min(requests.size(), first + size_t(room));
        int units = 0;
        for (size_t k = first; k < end; ++k)
            units += requests[k].count / area.wordsPerUnit;
        const int offset = requests[first].start - write.asked.location.index;
        const std::vector<uint32_t> values(write.asked.values.begin() + offset,
                                           write.asked.values.begin() + offset + units);
        const QString address = addressText(area, requests[first].start);
        const int queued = driver_.SetRegisterData(
            QLatin1String(area.name), area.areaType, address, options_.station,
            encodeValues(area, values), driverCount(area, units), write.tagId, write.tagSub);
        if (queued == 0) {
            write.refused = QString::fromLatin1("the driver refused the device write to %1:%2")
                                .arg(QLatin1String(area.name), address);
            for (size_t k = first; k < requests.size(); ++k)
                requests[k].settled = true;
            write.dropped = true;
            return true;
        }
        for (size_t k = first; k < end; ++k)
            ledger_.queueWriteRequest(w, k);
        first = end;
    }
    return true;
}

bool Session::feedOnceRead(size_t r)
{
    OnceReadState &read = ledger_.onceReads[r];
    const AreaSpec &area = *read.asked.location.area;
    const size_t chunks = read.chunks.size();
    size_t first = read.parts.empty() ? 0 : read.parts.back().endChunk;
    while (!read.done && first < chunks) {
        const int room = ledger_.onceRoom();
        if (room <= 0)
            return false;
        const size_t end = std::min(chunks, first + size_t(room));
        // A part starts at the asked unit or on a chunk's start, and counts as
        // the driver counts: bits up to the next part, else the chunks' words.
        const int index = first == 0 ? read.asked.location.index : read.chunks[first].start;
        int count = 0;
        if (area.bitArea) {
            count = (end == chunks ? read.asked.location.index + read.asked.count
                                   : read.chunks[end].start)
                - index;
        } else {
            for (size_t k = first; k < end; ++k)
                count += read.chunks[k].count;
        }
        VarRecord var;
        var.tagId = nextTag_++;
        var.tagSub = OnceReadTagSub;
        var.isWrite = 0;
        var.forwardFlag = options_.forward ? 1 : 0;
        var.nodeId = 0;
        var.areaName = QLatin1String(area.name);
        var.address = addressText(area, index);
        var.areaType = area.areaType;
        var.station = options_.station;
        var.count = count;
        OncePart part;
        part.tagId = var.tagId;
        part.tagSub = var.tagSub;
        part.firstChunk = first;
        part.endChunk = end;
        if (driver_.AddListOnceReadVar(&var, 0) == 0) {
            read.refused = QString::fromLatin1("the driver refused the one-shot read of %1:%2")
                               .arg(QLatin1String(area.name), addressText(area, index));
            read.dropped = true;
            read.done = true;
            return true;
        }
        ledger_.queueOncePart(r, part);
        first = end;
    }
    return true;
}

void Session::screenReady()
{
    std::lock_guard<std::mutex> lock(mutex_);
    screenReady_ = true;
    changed_.notify_all();
    wake_.notify_all();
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
    return gaveUp_;
}

void Session::waitForChange(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs));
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

Snapshot Session::snapshot() const
{
    Snapshot s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.vars = ledger_.vars;
        s.writes = ledger_.writes;
        s.onceReads = ledger_.onceReads;
        s.counters = ledger_.counters;
        s.fullCycles = ledger_.fullCycles();
        s.link = link_;
        s.portState = portState_;
        s.portEverLost = portEverLost_;
        s.gaveUp = gaveUp_;
        s.discardedChars = discardedChars_;
        s.latestLateMs = settleFloorMs_;
        s.at = Clock::now();
        const Clock::time_point end = loopEnded_ ? loopEnd_ : s.at;
        s.link.elapsedSeconds = std::chrono::duration<double>(end - loopStart_).count();
    }
    // What a screen shows: the driver's image, read from this thread.
    for (ScreenVarState &var : s.vars)
        var.values = readValues(driver_, var.asked.location, var.asked.count);
    return s;
}

int BRENLOW_CALL Session::callback(int context, int tagId, int tagSub, int result)
{
    // Runs inside DataCom on the loop thread, which holds mutex_ already.
    if (context == CallbackContextValue && activeSession)
        activeSession->callbacks_.push_back(CallbackCall{tagId, tagSub, result});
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            feed();
        }
        const FrameRecord *frame = driver_.ComCommunication();
        if (!frame) {
            waitIdle(IdleWaitMs);
            continue;
        }
        // The record and its bytes are the driver's, read in place: DataCom
        // removes them, and the driver may use them again.
        const int sentChars = std::max(0, std::min(frame->length, frame->bytes.size()));
        const int wanted = frame->replyLength;
        trace_.sent(frame->bytes.left(sentChars));
        if (!port_.send(frame->bytes.left(sentChars))) {
            portLost();
            continue;
        }
        const Clock::time_point sentAt = Clock::now();
        unanswered_.push_back(sentAt);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++ledger_.counters.frames;
            if (resend)
                ++ledger_.counters.retries;
            link_.charsSent += sentChars;
        }
        QByteArray reply;
        const int wireTimeMs = wireMs(sentChars, wanted);
        const int timeoutMs = replyTimeoutMs(wireTimeMs);
        bool present = port_.receive(wanted, timeoutMs, &reply);
        if (present && wanted >= 0 && reply.size() == wanted) {
            // Characters beyond the reply make it an over-long one.
            QByteArray extra;
            present = port_.receiveSome(0, &extra);
            reply += extra;
        }
        if (!present) {
            // The frame stays in flight and goes again once the port is back.
            portLost();
            continue;
        }
        const Clock::time_point receivedAt = Clock::now();
        trace_.received(reply);
        const bool bad = reply.isEmpty() || (wanted >= 0 && reply.size() != wanted);
        // A whole reply answers one sending of the frame. With more of them
        // unanswered it may answer the earliest, that late, and the answer to
        // a later one is still to come.
        int mayBeLateMs = 0;
        if (!bad) {
            if (unanswered_.size() > 1)
                mayBeLateMs = millisecondsBetween(unanswered_.front(), receivedAt);
            unanswered_.erase(unanswered_.begin());
        }
        resend = complete(reply);
        // An answer may still be on its way: nothing goes out until the line is
        // quiet. A resend of the same frame may take an answer to it; the next
        // frame may not.
        bool stillThere = true;
        if (bad)
            stillThere = settle(timeoutMs, sentAt, 0, 0);
        else if (!resend && !unanswered_.empty())
            stillThere = settle(timeoutMs, sentAt, mayBeLateMs, mayBeLateMs + wireTimeMs);
        if (!resend)
            unanswered_.clear();
        if (!stillThere)
            portLost();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    loopEnd_ = Clock::now();
    loopEnded_ = true;
}

bool Session::settle(int replyTimeoutMs, Clock::time_point sentAt, int acceptedLateMs, int leastMs)
{
    const int asked = options_.line.settleMs >= 0 ? options_.line.settleMs : replyTimeoutMs;
    Clock::time_point quietUntil =
        Clock::now() + std::chrono::milliseconds(std::max({asked, settleFloorMs_, leastMs}));
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        if (now >= quietUntil)
            return true;
        const int left = millisecondsUntil(quietUntil) + 1;
        QByteArray got;
        if (!port_.receiveSome(left, &got))
            return false;
        if (got.isEmpty())
            continue;
        const Clock::time_point at = Clock::now();
        const int afterMs = millisecondsBetween(sentAt, at);
        trace_.discarded(got, afterMs);
        std::lock_guard<std::mutex> lock(mutex_);
        discardedChars_ += got.size();
        link_.charsReceived += got.size();
        // A reply this late may come again: the run settles at least as long.
        // An answer still to come shows that the reply taken before it was
        // late as well.
        settleFloorMs_ = std::max({settleFloorMs_, afterMs, acceptedLateMs});
        quietUntil = at + std::chrono::milliseconds(std::max({asked, settleFloorMs_, leastMs}));
    }
    return true;
}

bool Session::complete(const QByteArray &reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    link_.charsReceived += reply.size();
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
        OnceReadState *read = ledger_.notify(call.tagId, call.tagSub, call.result);
        if (read && read->done && read->result == OnceResult::Done)
            read->values = readValues(driver_, read->asked.location, read->asked.count);
    }
    ledger_.complete(c, Clock::now());
    // A finite run sends nothing after its last needed completion.
    if (!options_.watch && screenReady_ && ledger_.finished(options_.cycles))
        stopping_ = true;
    changed_.notify_all();
    return false;
}

bool Session::ensurePort()
{
    if (port_.isOpen()) {
        if (port_.stillPresent())
            return true;
        portLost();
    }
    QString lastError;
    while (!stopping_) {
        if (!options_.watch
            && Clock::now() - lostAt_ >= std::chrono::seconds(options_.reconnectS)) {
            std::lock_guard<std::mutex> lock(mutex_);
            gaveUp_ = QString::fromLatin1("port %1 did not return within %2 s (--reconnect-s); "
                                          "giving up")
                          .arg(port_.path())
                          .arg(options_.reconnectS);
            stopping_ = true;
            changed_.notify_all();
            return false;
        }
        waitIdle(ReopenWaitMs);
        if (stopping_)
            break;
        const QString error = port_.open();
        if (!error.isEmpty()) {
            // Said once per kind of trouble, not at every attempt.
            if (error != lastError && port_.exists())
                logMessage(error);
            lastError = error;
            continue;
        }
        logMessage(QString::fromLatin1("port %1 is back; resuming").arg(port_.path()));
        std::lock_guard<std::mutex> lock(mutex_);
        portState_ = PortState::Open;
        changed_.notify_all();
        return true;
    }
    return false;
}

void Session::portLost()
{
    if (!port_.isOpen())
        return;
    port_.close();
    logMessage(QString::fromLatin1("port %1 is gone; waiting for it to return").arg(port_.path()));
    std::lock_guard<std::mutex> lock(mutex_);
    portState_ = PortState::Gone;
    portEverLost_ = true;
    // Answers to what went out before are lost with the port, which is
    // emptied when it opens again.
    unanswered_.clear();
    lostAt_ = Clock::now();
    changed_.notify_all();
}

void Session::waitIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!stopping_)
        wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs));
}

int Session::wireMs(int frameBytes, int replyBytes) const
{
    // The frame and the reply it calls for.
    const qint64 characters = qint64(frameBytes) + (replyBytes > 0 ? replyBytes : 0);
    return int(std::min<qint64>(
        (characters * options_.line.bitsPerCharacter() * 1000 + options_.line.baud - 1)
            / options_.line.baud,
        3600000));
}

int Session::replyTimeoutMs(int wireTimeMs) const
{
    // The controller's time to answer, plus the wire time.
    return int(std::min<qint64>(qint64(options_.line.timeoutMs) + wireTimeMs, 3600000));
}

} // namespace host
