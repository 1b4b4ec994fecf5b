// DataCom against arbitrary replies, with arbitrary requests in flight, in
// both frame formats.
//
// Input: a flags byte (forwardMode, perVarStation, commFailed, callback,
// retryLimit), localNode, framesDone, framesPerRequest; up to three requests,
// each put on the list its selector byte names by a plain append, which keeps
// every field as given; then rounds of ComCommunication and DataCom, each with
// a reply made as its mode byte says.
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/local_driver.h"

#include <cstdint>

using namespace brenlow;

namespace {

// Drives the driver through rounds of ComCommunication and DataCom and stops at the first broken
// rule. The entry point turns the input into settings and queued requests, then runRound lets
// pickRound choose a frame, readReply shape a reply to it, and checkReply judge the result. Each
// step copies the state it will compare with before calling the driver, since the call may move or
// remove those records. imageBefore and callbackLog are shared by the checks, so imageBefore must
// be refreshed before each driver call and callbackLog cleared for each input.
struct CallbackLog
{
    int calls;
    int context;
    int tagId;
    int tagSub;
    int result;
};

CallbackLog callbackLog;

// The old count is read while the new record is built, so calls accumulates while the other fields
// describe the latest call alone. Checks therefore compare the count first and the arguments only
// when a call was due.
int BRENLOW_CALL recordCallback(int context, int tagId, int tagSub, int result)
{
    callbackLog = CallbackLog{callbackLog.calls + 1, context, tagId, tagSub, result};
    return 0;
}

// The order of these reads is the input format, so moving one changes the meaning of every stored
// seed. Numbers are left unbounded on purpose: negative counts and unknown area types must reach
// the driver as given.
VarRecord readRequest(FuzzInput &in)
{
    VarRecord r;
    r.tagId = in.number();
    r.tagSub = in.number();
    r.isWrite = in.number();
    r.nodeId = in.number();
    r.areaName = in.areaName();
    r.areaType = in.number();
    r.start = in.number();
    r.station = in.number();
    r.count = in.number();
    r.extA = in.number();
    r.extB = in.number();
    r.data = in.bytes();
    return r;
}

// A source other than write or once falls through to the cyclic list, SourceNone included, so
// callers that may hold such a value test the range first.
RequestList &listOf(LocalDriver &drv, int source)
{
    RequestLists &lists = drv.state.lists;
    return source == SourceWrite ? lists.writeList
        : source == SourceOnce   ? lists.onceList
                                 : lists.cyclicList;
}

// The reply of one round, as its mode byte says.
struct Reply
{
    QByteArray bytes;
    int length;
    bool null;
};

// The frame may be null when nothing was picked; a data reply then keeps whatever length the input
// gave.
Reply readReply(FuzzInput &in, const FrameRecord *frame)
{
    const quint8 mode = in.byte();
    switch (mode % 6) {
    case 0: {
        const QByteArray raw = in.longBytes();
        return Reply{raw, raw.size(), false};
    }
    case 1: {
        const QByteArray raw = in.longBytes();
        // The stated length is drawn apart from the bytes, so it can be negative or run past the
        // buffer.
        return Reply{raw, in.number(), false};
    }
    case 2:
    case 5: {
        // A well-formed data reply with as many characters as the frame asks
        // for; mode 5 then spoils one byte of it.
        QByteArray chars = in.longBytes();
        // Padding and truncating give exactly dataChars characters: a two-word read wants 8, so
        // "1A2" becomes "1A200000". The range test is needed because a forwarding read's dataChars
        // may be negative or huge after wrapping.
        if (frame && frame->dataChars >= 0 && frame->dataChars <= 4 * 255)
            chars = chars.leftJustified(frame->dataChars, '0', true);
        QByteArray r = dataReply(chars);
        if (mode % 6 == 5) {
            const int at = in.word() % r.size();
            // Or-ing in 1 keeps the mask from being zero, so the chosen byte really changes even
            // when the input has run out and reads as zeros.
            r[at] = char(r.at(at) ^ (in.byte() | 1));
        }
        return Reply{r, r.size(), false};
    }
    case 3:
        return Reply{QByteArray(1, char(0x06)), 1, false};
    default:
        // Mode 4 gives an empty buffer and mode 130, which also leaves 4 modulo 6 but has the top
        // bit set, a null pointer.
        return Reply{QByteArray(), 0, (mode & 0x80) != 0};
    }
}

// The request must be a copy of the list head taken before the pick, so that a driver that alters
// the queued record is caught too.
void checkBuiltFrame(const FrameRecord &f, const VarRecord &request, int source, bool forward)
{
    FUZZ_CHECK(f.length == f.bytes.size());
    FUZZ_CHECK(sameRequest(f.var, request));
    // sameRequest skips data, so the payload needs its own comparison.
    FUZZ_CHECK(f.var.data == request.data);
    const bool write = source == SourceWrite;
    if (write) {
        FUZZ_CHECK(f.replyLength == 1 && f.dataOffset == 0 && f.dataChars == 0);
    } else {
        // A forwarding read's count is not range-tested: its figures are
        // carried modulo 2^32.
        const int t = areaTypeOfName(request.areaName);
        // The area comes from the name, not from areaType, so a read whose name is unknown must
        // not yield a frame.
        FUZZ_CHECK(t >= 0 && f.dataOffset == 1);
        FUZZ_CHECK(quint32(f.replyLength) == quint32(f.dataChars) + 4);
        // A count of 3 gives 12 characters in a word area and 6 in a bit area, with 4 framing
        // bytes on top. Outside forward mode the product is compared again in 64 bits, because a
        // count of 0x40000001 would wrap to 4 and pass here.
        FUZZ_CHECK(quint32(f.dataChars) == (isBitArea(t) ? 2u : 4u) * quint32(request.count));
        if (!forward)
            FUZZ_CHECK(f.dataChars == (isBitArea(t) ? 2 : 4) * qint64(request.count));
    }
    if (forward) {
        FUZZ_CHECK(isForwardFrame(f.bytes));
        // Bytes 0 to 20 are the header and the last byte is the sum, so a write with 3 data bytes
        // makes a frame of 25.
        FUZZ_CHECK(f.length == 22 + (write ? request.data.size() : 0));
        // Fields wider than their slot keep their low bits: a tagId of 300 is sent as 44.
        FUZZ_CHECK(quint8(f.bytes.at(1)) == quint8(request.tagId));
        FUZZ_CHECK(quint8(f.bytes.at(2)) == quint8(request.isWrite));
        FUZZ_CHECK(quint8(f.bytes.at(3)) == quint8(request.nodeId));
        FUZZ_CHECK(quint8(f.bytes.at(4)) == quint8(request.station));
        FUZZ_CHECK(bigEndianAt(f.bytes, 5, 2) == quint16(request.areaType));
        FUZZ_CHECK(bigEndianAt(f.bytes, 7, 4) == quint32(request.start));
        FUZZ_CHECK(bigEndianAt(f.bytes, 11, 2) == quint16(request.count));
        FUZZ_CHECK(bigEndianAt(f.bytes, 13, 4) == quint32(request.extA));
        FUZZ_CHECK(bigEndianAt(f.bytes, 17, 4) == quint32(request.extB));
        if (write)
            FUZZ_CHECK(f.bytes.mid(21, request.data.size()) == request.data);
    } else {
        FUZZ_CHECK(isSerialFrame(f.bytes));
        // Indexing is in range only because isSerialFrame has already required at least five
        // bytes.
        const char command = f.bytes.at(1);
        if (!write)
            FUZZ_CHECK(command == '0' && f.length == 11);
        else if (command == '1')
            FUZZ_CHECK(isWordArea(request.areaType) && f.length == 4 * qint64(request.count) + 11);
        else
            FUZZ_CHECK((command == '7' || command == '8') && f.length == 9
                       && isBitArea(request.areaType) && request.areaType != AreaX);
    }
}

// The loop starts at 1 and so never touches first() on an empty list, for which the answer is
// true. The host is called back only for the last queued chunk of a tag, which is why both phases
// ask this before the driver removes the head.
bool onlyOneOfItsTag(const RequestList &onceList)
{
    for (int i = 1; i < onceList.size(); ++i) {
        if (onceList.at(i)->tagId == onceList.first()->tagId
            && onceList.at(i)->tagSub == onceList.first()->tagSub)
            return false;
    }
    return true;
}

// The image as it was before the call being judged.
RegisterImage imageBefore;

// ComCommunication: the frame in flight again, or a new pick by the burst
// rules and its frame. Returns the frame.
FrameRecord *pickRound(LocalDriver &drv, bool callbackSet)
{
    Brenlow &s = drv.state;
    imageBefore = s.image;
    const bool inFlight = !s.pendingFrames.isEmpty();
    const FrameRecord *previous = inFlight ? s.pendingFrames.headFrame() : nullptr;
    VarRecord heads[3];
    bool hasHead[3];
    int sizes[3];
    // The source constants double as indexes into these arrays. Heads are copied by value because
    // the pick may take the record off its list.
    for (int source = 0; source < 3; ++source) {
        const RequestList &list = listOf(drv, source);
        hasHead[source] = !list.isEmpty();
        sizes[source] = list.size();
        if (hasHead[source])
            heads[source] = *list.first();
    }
    const bool onlyOne = onlyOneOfItsTag(s.lists.onceList);
    const CallbackLog logBefore = callbackLog;
    const int sourceBefore = s.source;
    const int writeBurstBefore = s.writeBurst;
    const int onceBurstBefore = s.onceBurst;
    const bool forward = drv.com.forwardMode != 0;
    const bool commFailed = s.commFailed.load();

    FrameRecord *frame = drv.comCommunication();
    FUZZ_CHECK(s.pendingFrames.size() <= 1);
    FUZZ_CHECK(frame == (s.pendingFrames.isEmpty() ? nullptr : s.pendingFrames.headFrame()));
    // A frame awaiting its reply is handed out again as the same object, and no burst counter,
    // source or image byte may move.
    if (inFlight) {
        FUZZ_CHECK(frame == previous && s.source == sourceBefore);
        FUZZ_CHECK(s.writeBurst == writeBurstBefore && s.onceBurst == onceBurstBefore);
        FUZZ_CHECK(unchanged(imageBefore, s.image));
        return frame;
    }
    // Writes, then one-shot reads, each at most five in a row, then cyclic reads.
    const int pick = hasHead[SourceWrite] && writeBurstBefore <= BurstLimit ? SourceWrite
        : hasHead[SourceOnce] && onceBurstBefore <= BurstLimit              ? SourceOnce
        : hasHead[SourceCyclic]                                             ? SourceCyclic
                                                                            : SourceNone;
    // This also happens with requests still queued: when writes alone are waiting and their burst
    // is used up, one round picks nothing, clears the counters, and the next round can take a
    // write again.
    if (pick == SourceNone) {
        FUZZ_CHECK(!frame && s.source == sourceBefore && drv.com.cycleDone == 1);
        FUZZ_CHECK(s.writeBurst == 0 && s.onceBurst == 0);
        FUZZ_CHECK(unchanged(imageBefore, s.image));
        return frame;
    }
    FUZZ_CHECK(s.source == pick);
    // A write or one-shot pick raises its own counter and leaves the other, so bursts are counted
    // since the last cyclic or empty pick. Starting from 0, the test against BurstLimit allows
    // BurstLimit + 1 picks.
    if (pick == SourceWrite)
        FUZZ_CHECK(s.writeBurst == writeBurstBefore + 1 && s.onceBurst == onceBurstBefore);
    else if (pick == SourceOnce)
        FUZZ_CHECK(s.onceBurst == onceBurstBefore + 1 && s.writeBurst == writeBurstBefore);
    else
        FUZZ_CHECK(s.writeBurst == 0 && s.onceBurst == 0);
    if (frame) {
        checkBuiltFrame(*frame, heads[pick], pick, forward);
        // A built frame leaves its request queued; the entry goes or rotates only when the reply
        // completes it.
        FUZZ_CHECK(listOf(drv, pick).size() == sizes[pick]);
    } else {
        // A request that no frame can carry leaves its list; the host hears
        // of a one-shot read that goes that way as failed.
        FUZZ_CHECK(listOf(drv, pick).size() == sizes[pick] - 1);
    }
    const bool notifies = !frame && pick == SourceOnce && onlyOne && callbackSet;
    FUZZ_CHECK(callbackLog.calls == logBefore.calls + (notifies ? 1 : 0));
    if (notifies) {
        FUZZ_CHECK(callbackLog.context == drv.com.callbackContext && callbackLog.result == 2);
        FUZZ_CHECK(callbackLog.tagId == heads[pick].tagId
                   && callbackLog.tagSub == heads[pick].tagSub);
    }
    // A write reaches the image when it is picked, not when it is acknowledged, unless the link is
    // down outside forward mode. The check is an upper bound: a store that changes nothing passes
    // as well.
    if (pick == SourceWrite && (forward || !commFailed))
        FUZZ_CHECK(changedOnlyByStore(imageBefore, s.image, heads[pick]));
    else
        FUZZ_CHECK(unchanged(imageBefore, s.image));
    return frame;
}

// What DataCom starts from, to judge what it did.
struct BeforeReply
{
    // A copy, since DataCom may drop the frame; headPointer is kept only to compare identity after
    // a retry.
    FrameRecord head;
    const FrameRecord *headPointer;
    bool hadListHead;
    VarRecord listHead;
    int listSize;
    bool onlyOneOfItsTag;
    VarRecord lastDone;
    CallbackLog log;
    int framesDone;
    int retryCount;
};

BeforeReply stateBeforeReply(LocalDriver &drv, FrameRecord *frame)
{
    Brenlow &s = drv.state;
    // Taken afresh because the pick may just have stored a write into the image.
    imageBefore = s.image;
    BeforeReply b;
    if (frame)
        b.head = *frame;
    b.headPointer = frame;
    const int source = s.source;
    // Before the first pick the source may name no list, so its range is tested before listOf is
    // asked.
    b.hadListHead = source >= 0 && source < 3 && !listOf(drv, source).isEmpty();
    if (b.hadListHead)
        b.listHead = *listOf(drv, source).first();
    b.listSize = b.hadListHead ? listOf(drv, source).size() : 0;
    b.onlyOneOfItsTag = onlyOneOfItsTag(s.lists.onceList);
    b.lastDone = s.lastDone;
    b.log = callbackLog;
    b.framesDone = drv.com.framesDone;
    b.retryCount = drv.com.retryCount;
    return b;
}

// DataCom on the frame in flight: outcome, retries, completion, purge and
// callback by the rules.
void checkReply(LocalDriver &drv, const BeforeReply &b, bool callbackSet)
{
    Brenlow &s = drv.state;
    const ComInfo &com = drv.com;
    const int status = s.lastDone.status;
    // Whether a request is forwarded depends on its node, not on forwardMode, so either frame
    // format can carry either kind.
    const bool forwarded = b.head.var.nodeId != com.localNode;
    FUZZ_CHECK(isStatusOf(status, forwarded, b.head.var.tagId));
    const bool accepted = isAccepted(status);
    FUZZ_CHECK(s.commFailed.load() == !accepted);
    FUZZ_CHECK(s.pendingFrames.size() <= 1);
    FUZZ_CHECK(com.retryCount >= 0 && com.retryCount <= com.retryLimit);

    bool completed;
    if (accepted) {
        FUZZ_CHECK(s.pendingFrames.isEmpty());
        // framesDone comes from the input and may be the largest int, so the step is compared
        // modulo 2^32, while completion below is worked out in 64 bits.
        FUZZ_CHECK(quint32(com.framesDone) == quint32(b.framesDone) + 1);
        FUZZ_CHECK(com.retryCount == b.retryCount);
        if (forwarded && status == StatusOk)
            FUZZ_CHECK(unchanged(imageBefore, s.image));
        else
            FUZZ_CHECK(changedOnlyByDecode(imageBefore, s.image, b.head));
        // With framesPerRequest 3, the reply that raises framesDone from 2 to 3 completes the
        // request; earlier ones are accepted but leave the lists and lastDone's request fields
        // alone.
        completed = qint64(b.framesDone) + 1 >= com.framesPerRequest;
    } else {
        FUZZ_CHECK(unchanged(imageBefore, s.image));
        if (status == StatusRetry) {
            // The frame stays queued, so the next round takes the in-flight path of pickRound.
            FUZZ_CHECK(s.pendingFrames.size() == 1 && s.pendingFrames.headFrame() == b.headPointer);
            FUZZ_CHECK(com.retryCount == b.retryCount + 1);
        } else {
            // Giving up clears retryCount, so the next frame starts with its full number of
            // retries.
            FUZZ_CHECK(s.pendingFrames.isEmpty() && com.retryCount == 0);
        }
        completed = status != StatusRetry;
    }

    if (completed) {
        // The request that was on the wire, whatever its list holds now.
        FUZZ_CHECK(s.lastDone.data.isEmpty());
        FUZZ_CHECK(sameRequest(s.lastDone, b.head.var));
    } else {
        // Nothing was completed: lastDone keeps every field but status.
        FUZZ_CHECK(sameRequest(s.lastDone, b.lastDone));
    }
    // On completion a cyclic head moves to the back, A B becoming B A, while an accepted write or
    // one-shot read leaves its list.
    const RequestList &list = listOf(drv, s.source);
    if (!completed)
        FUZZ_CHECK(list.size() == b.listSize);
    else if (b.hadListHead && s.source == SourceCyclic)
        FUZZ_CHECK(list.size() == b.listSize && sameRequest(*list.last(), b.listHead));
    else if (b.hadListHead && accepted)
        FUZZ_CHECK(list.size() == b.listSize - 1);
    // A final failure drops the waiting writes and one-shot reads, of every station when stations
    // are not set per variable, else of the failed station alone. Cyclic reads stay.
    if (completed && !accepted) {
        const RequestLists &lists = s.lists;
        for (const RequestList *purged : {&lists.writeList, &lists.onceList}) {
            if (com.perVarStation == 0)
                FUZZ_CHECK(purged->isEmpty());
            for (const VarRecord *r : *purged)
                FUZZ_CHECK(r->station != s.lastDone.station);
        }
    }

    // Forwarded reads complete without a callback, and so does a chunk whose tag is still queued
    // elsewhere in the list.
    const bool notifies = completed && b.hadListHead && s.source == SourceOnce && !forwarded
        && b.onlyOneOfItsTag && callbackSet;
    FUZZ_CHECK(callbackLog.calls == b.log.calls + (notifies ? 1 : 0));
    if (notifies) {
        FUZZ_CHECK(callbackLog.context == com.callbackContext);
        FUZZ_CHECK(callbackLog.tagId == b.listHead.tagId
                   && callbackLog.tagSub == b.listHead.tagSub);
        FUZZ_CHECK(callbackLog.result == (accepted ? 1 : 2));
    }
    // One past the last entry is allowed.
    FUZZ_CHECK(s.cyclePos >= 0 && s.cyclePos <= s.lists.cyclicList.size());
}

void runRound(LocalDriver &drv, FuzzInput &in, bool callbackSet)
{
    // The pick comes first because the reply is shaped to its frame, and the snapshot must follow
    // the pick but precede DataCom.
    FrameRecord *frame = pickRound(drv, callbackSet);
    const Reply reply = readReply(in, frame);
    const ExactBytes bytes(reply.bytes);
    const BeforeReply before = stateBeforeReply(drv, frame);
    VarRecord *done = drv.dataCom(reply.null ? nullptr : &bytes.bytes(), reply.length);
    FUZZ_CHECK(done == &drv.state.lastDone);
    // The pointer is only tested for null here, since DataCom may have discarded the frame.
    if (frame) {
        checkReply(drv, before, callbackSet);
    } else {
        // With nothing in flight a reply, whatever it holds, must be ignored and reported as
        // StatusOk.
        FUZZ_CHECK(done->status == StatusOk && sameRequest(*done, before.lastDone));
        FUZZ_CHECK(unchanged(imageBefore, drv.state.image));
        FUZZ_CHECK(callbackLog.calls == before.log.calls);
    }
}

} // namespace

// libFuzzer calls this many times in one process, so the driver is local and the global log is
// reset; a leftover would make a crash depend on earlier inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    ComInfo settings = {};
    // Flags of 0x2B, for example, set forwardMode, perVarStation and the callback, leave
    // commFailed clear and give a retryLimit of 2.
    const quint8 flags = in.byte();
    settings.maxUnitsPerFrame = 8;
    settings.forwardMode = flags & 1;
    settings.perVarStation = flags >> 1 & 1;
    settings.retryLimit = flags >> 4 & 3;
    settings.callbackContext = 0x5A5A;
    settings.localNode = in.number();
    settings.framesDone = in.number();
    settings.framesPerRequest = in.number();

    LocalDriver drv(settings);
    drv.state.commFailed.store((flags >> 2 & 1) != 0);
    const bool callbackSet = (flags >> 3 & 1) != 0;
    if (callbackSet)
        drv.setCallback(recordCallback);
    callbackLog = CallbackLog{};

    const int requests = in.byte() % 4;
    for (int i = 0; i < requests; ++i) {
        const int source = in.byte() % 3;
        VarRecord r = readRequest(in);
        if (source == SourceWrite)
            drv.addListWriteVar(r, 1);
        else if (source == SourceOnce)
            drv.addListOnceReadVar(r, 1);
        else
            drv.addListReadVar(r);
    }
    // The cap bounds the work per input. Input that ends within a round still finishes it, the
    // remaining fields reading as zeros.
    for (int round = 0; round < 12 && !in.empty(); ++round)
        runRound(drv, in, callbackSet);
    return 0;
}
