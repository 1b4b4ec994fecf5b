#include "sched/reply_processing.h"

#include "driver/locking.h"
#include "driver/shared_access.h"
#include "link/reply_decoding.h"
#include "sched/transmit_scheduler.h"

#include <utility>

namespace brenlow {

namespace {

// The first twelve tags tell which of them failed.
int tagOffset(int tagId)
{
    return tagId >= 0 && tagId <= 11 ? 1 + tagId : 1;
}

bool accepted(int code)
{
    return code == StatusOk || code == StatusForwardOk;
}

// The checks shared by both kinds of request: what is wrong with the reply
// before its contents are stored, or the kind of valid reply it is.
ReplyOutcome judge(const FrameRecord &head, const QByteArray &reply, int length, ReplyKind *kind)
{
    if (length == 0 && head.replyLength != 0)
        return OutcomeNoReply;
    if (length != head.replyLength && head.replyLength != -1)
        return OutcomeBadLength;
    *kind = validateReply(reply, length);
    return *kind == ReplyInvalid ? OutcomeInvalid : OutcomeAccepted;
}

void storeReply(ReplyTarget &target, const FrameRecord &head, const QByteArray &reply)
{
    MutexLocker lock(target.imageMutex);
    decodeReply(target.image, head, reply);
}

// Completion copy: every field but data, which is left empty. Moved in
// rather than copy-assigned, so that lastDone's old strings are released by
// the inline reference counting that ThreadSanitizer sees; Qt's out-of-line
// copy assignment hides the count from it, and a release after a screen
// thread dropped its copy reads as a race.
void completeInto(VarRecord &lastDone, const VarRecord &request)
{
    VarRecord done = request;
    done.data = QByteArray();
    lastDone = std::move(done);
}

RequestList *listNamed(RequestLists &lists, int source)
{
    switch (source) {
    case SourceWrite:
        return &lists.writeList;
    case SourceOnce:
        return &lists.onceList;
    case SourceCyclic:
        return &lists.cyclicList;
    default:
        return nullptr;
    }
}

// The list named by source no longer holds the request in flight at its
// head: it is empty, or cyclicList was rebuilt after the pick.
bool sourceListChanged(const ReplyTarget &target, const RequestList &list)
{
    return list.isEmpty()
        || (target.source == SourceCyclic && target.rebuildCount != target.pickedRebuild);
}

// The request named by source is finished: its record goes to lastDone, and
// it leaves its list or, for a cyclic read, goes to the tail. When its list
// has changed under it, `sent` (the frame's copy of the request) goes to
// lastDone and the list stays as it is.
void complete(ReplyTarget &target, bool forwarded, const VarRecord &sent)
{
    RequestLists &lists = target.lists;
    const RequestList *named = listNamed(lists, target.source);
    if (named && sourceListChanged(target, *named)) {
        completeInto(target.lastDone, sent);
        return;
    }
    switch (target.source) {
    case SourceWrite:
        completeInto(target.lastDone, *lists.writeList.first());
        lists.writeList.removeFirst();
        break;
    case SourceOnce: {
        // The last piece of a one-shot read still queued tells the host; a
        // read that lost a piece to a full list has failed.
        const VarRecord *head = lists.onceList.first();
        const bool lastPiece = !lists.onceList.headTagQueuedBehind();
        const bool lostPiece = lastPiece && takeOnceLost(lists.onceLost, head->tagId, head->tagSub);
        if (!forwarded && target.callback && lastPiece) {
            const bool failed = target.commFailed.load() || lostPiece;
            target.callback(comRead(target.com.callbackContext), head->tagId, head->tagSub,
                            failed ? 2 : 1);
        }
        completeInto(target.lastDone, *head);
        lists.onceList.removeFirst();
        break;
    }
    case SourceCyclic:
        completeInto(target.lastDone, *lists.cyclicList.first());
        lists.cyclicList.rotateFirst();
        break;
    default:
        break;
    }
}

// After a give-up the silent station's queued work is dropped, without
// telling the host.
void purge(ReplyTarget &target)
{
    RequestLists &lists = target.lists;
    if (comRead(target.com.perVarStation) != 0) {
        lists.onceList.removeStation(target.lastDone.station);
        lists.writeList.removeStation(target.lastDone.station);
    } else {
        lists.onceList.clear();
        lists.writeList.clear();
    }
    pruneOnceLost(lists.onceLost, lists.onceList);
}

// Counts a direct request's success toward a full pass over cyclicList.
void countCycle(ReplyTarget &target)
{
    if (comRead(target.com.cycleDone) != 0)
        return;
    ++target.cyclePos;
    if (target.cyclePos > target.lists.cyclicList.size()) {
        target.cyclePos = 0;
        comWrite(target.com.cycleDone, 1);
    }
}

} // namespace

int outcomeCode(ReplyOutcome outcome, bool forwarded, int tagId)
{
    const int base = forwarded ? 100 : 0;
    switch (outcome) {
    case OutcomeAccepted:
        return StatusOk;
    case OutcomeAcceptedWithData:
        return forwarded ? StatusForwardOk : StatusOk;
    case OutcomeInvalid:
        return base + StatusBadReply + tagOffset(tagId);
    case OutcomeNoReply:
        return base + StatusNoReply + tagOffset(tagId);
    case OutcomeBadLength:
        return base + StatusBadLength + tagOffset(tagId);
    }
    return StatusOk;
}

int checkDirectReply(ReplyTarget &target, const QByteArray &reply, int length)
{
    const FrameRecord &head = *target.pendingFrames.headFrame();
    ReplyKind kind = ReplyInvalid;
    const ReplyOutcome outcome = judge(head, reply, length, &kind);
    if (outcome == OutcomeAccepted && kind == ReplyData)
        storeReply(target, head, reply);
    return outcomeCode(outcome, false, head.var.tagId);
}

int checkForwardedReply(ReplyTarget &target, const QByteArray &reply, int length)
{
    const FrameRecord &head = *target.pendingFrames.headFrame();
    ReplyKind kind = ReplyInvalid;
    ReplyOutcome outcome = judge(head, reply, length, &kind);
    // The first frame of a request marked extA -1 carries nothing to store.
    if (outcome == OutcomeAccepted
        && !(head.var.extA == -1 && comRead(target.com.framesDone) != 1)) {
        storeReply(target, head, reply);
        outcome = OutcomeAcceptedWithData;
    }
    return outcomeCode(outcome, true, head.var.tagId);
}

VarRecord *dataCom(ReplyTarget &target, const QByteArray *reply, int length)
{
    target.lastDone.status = StatusOk;
    if (target.pendingFrames.isEmpty())
        return &target.lastDone;

    const QByteArray none;
    const QByteArray &bytes = reply ? *reply : none;
    if (!reply)
        length = 0;
    ComInfo &com = target.com;
    const bool forwarded = target.pendingFrames.headFrame()->var.nodeId != comRead(com.localNode);
    const int outcome = forwarded ? checkForwardedReply(target, bytes, length)
                                  : checkDirectReply(target, bytes, length);

    if (accepted(outcome)) {
        // The request as it went out, kept for the completion: the frame is
        // removed before it, and its list may have been rebuilt meanwhile.
        const VarRecord sent = target.pendingFrames.headFrame()->var;
        target.pendingFrames.removeHeadFrame();
        const qint64 framesDone = qint64(comRead(com.framesDone)) + 1;
        comWrite(com.framesDone, qint32(framesDone));
        MutexLocker lock(target.listMutex);
        target.commFailed.store(false);
        if (framesDone < comRead(com.framesPerRequest)) {
            target.lastDone.status = outcome;
            return &target.lastDone;
        }
        if (!forwarded)
            countCycle(target);
        complete(target, forwarded, sent);
        target.lastDone.status = outcome;
        return &target.lastDone;
    }

    MutexLocker lock(target.listMutex);
    target.commFailed.store(true);
    target.cyclePos = 0;
    comWrite(com.cycleDone, 0);
    // Counted across frames; set back only when it passes the limit.
    const qint64 retries = qint64(comRead(com.retryCount)) + 1;
    if (retries <= comRead(com.retryLimit)) {
        comWrite(com.retryCount, qint32(retries));
        target.lastDone.status = StatusRetry;
        return &target.lastDone;
    }
    comWrite(com.retryCount, 0);
    const VarRecord sent = target.pendingFrames.headFrame()->var;
    target.pendingFrames.clearFrames();
    complete(target, forwarded, sent);
    purge(target);
    target.lastDone.status = outcome;
    return &target.lastDone;
}

} // namespace brenlow
