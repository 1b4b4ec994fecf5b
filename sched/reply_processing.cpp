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

// The FrameRecord::replyLength that takes a reply of any length.
const int AnyReplyLength = -1;

// The checks shared by both kinds of request: what is wrong with the reply
// before its contents are stored, or the kind of valid reply it is.
ReplyOutcome judge(const FrameRecord &head, const QByteArray &reply, int length, ReplyKind *kind)
{
    if (length == 0 && head.replyLength != 0)
        return OutcomeNoReply;
    if (length != head.replyLength && head.replyLength != AnyReplyLength)
        return OutcomeBadLength;
    *kind = validateReply(reply, length);
    return *kind == ReplyInvalid ? OutcomeInvalid : OutcomeAccepted;
}

void storeReply(ReplyContext &context, const FrameRecord &head, const QByteArray &reply)
{
    MutexLocker lock(context.link.imageMutex);
    decodeReply(context.link.image, head, reply);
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
bool sourceListChanged(const ReplyContext &context, const RequestList &list)
{
    return list.isEmpty()
        || (context.source == SourceCyclic && context.rebuildCount != context.pickedRebuild);
}

// The request named by source is finished: its record goes to lastDone, and
// it leaves its list or, for a cyclic read, goes to the tail. When its list
// has changed under it, `sent` (the frame's copy of the request) goes to
// lastDone and the list stays as it is.
void complete(ReplyContext &context, bool forwarded, const VarRecord &sent)
{
    RequestLists &lists = context.requests.lists;
    const RequestList *named = listNamed(lists, context.source);
    if (named && sourceListChanged(context, *named)) {
        completeInto(context.lastDone, sent);
        return;
    }
    switch (context.source) {
    case SourceWrite:
        completeInto(context.lastDone, *lists.writeList.first());
        lists.writeList.removeFirst();
        break;
    case SourceOnce: {
        // The last piece of a one-shot read still queued tells the host; a
        // read that lost a piece to a full list has failed.
        const VarRecord *head = lists.onceList.first();
        const bool lastPiece = !lists.onceList.headTagQueuedBehind();
        const bool lostPiece = lastPiece && takeOnceLost(lists.onceLost, head->tagId, head->tagSub);
        if (!forwarded && context.callback && lastPiece) {
            const bool failed = context.link.commFailed.load() || lostPiece;
            context.callback(comRead(context.link.com.callbackContext), head->tagId, head->tagSub,
                             failed ? OnceReadFailed : OnceReadDone);
        }
        completeInto(context.lastDone, *head);
        lists.onceList.removeFirst();
        break;
    }
    case SourceCyclic:
        completeInto(context.lastDone, *lists.cyclicList.first());
        lists.cyclicList.rotateFirst();
        break;
    default:
        break;
    }
}

// After a give-up the silent station's queued work is dropped, without
// telling the host.
void purge(ReplyContext &context)
{
    RequestLists &lists = context.requests.lists;
    if (comRead(context.link.com.perVarStation) != 0) {
        lists.onceList.removeStation(context.lastDone.station);
        lists.writeList.removeStation(context.lastDone.station);
    } else {
        lists.onceList.clear();
        lists.writeList.clear();
    }
    pruneOnceLost(lists.onceLost, lists.onceList);
}

// Counts a direct request's success toward a full pass over cyclicList.
void countCycle(ReplyContext &context)
{
    if (comRead(context.link.com.cycleDone) != 0)
        return;
    ++context.cyclePos;
    if (context.cyclePos > context.requests.lists.cyclicList.size()) {
        context.cyclePos = 0;
        comWrite(context.link.com.cycleDone, 1);
    }
}

int checkDirectReply(ReplyContext &context, const QByteArray &reply, int length)
{
    const FrameRecord &head = *context.link.pendingFrames.headFrame();
    ReplyKind kind = ReplyInvalid;
    const ReplyOutcome outcome = judge(head, reply, length, &kind);
    if (outcome == OutcomeAccepted && kind == ReplyData)
        storeReply(context, head, reply);
    return outcomeCode(outcome, false, head.var.tagId);
}

int checkForwardedReply(ReplyContext &context, const QByteArray &reply, int length)
{
    const FrameRecord &head = *context.link.pendingFrames.headFrame();
    ReplyKind kind = ReplyInvalid;
    ReplyOutcome outcome = judge(head, reply, length, &kind);
    if (outcome == OutcomeAccepted
        && !(head.var.extA == ExtAFirstReplyEmpty && comRead(context.link.com.framesDone) != 1)) {
        storeReply(context, head, reply);
        outcome = OutcomeAcceptedWithData;
    }
    return outcomeCode(outcome, true, head.var.tagId);
}

} // namespace

// A forwarded request's failure codes are the direct ones moved up by one base.
const int ForwardedBase = StatusForwardBadReply - StatusBadReply;
static_assert(StatusForwardNoReply - StatusNoReply == ForwardedBase
                  && StatusForwardBadLength - StatusBadLength == ForwardedBase,
              "forwarded failure codes share one base");

int outcomeCode(ReplyOutcome outcome, bool forwarded, int tagId)
{
    const int base = forwarded ? ForwardedBase : 0;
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

VarRecord *dataCom(ReplyContext &context, const QByteArray *reply, int length)
{
    context.lastDone.status = StatusOk;
    if (context.link.pendingFrames.isEmpty())
        return &context.lastDone;

    const QByteArray none;
    const QByteArray &bytes = reply ? *reply : none;
    if (!reply)
        length = 0;
    ComInfo &com = context.link.com;
    const bool forwarded =
        context.link.pendingFrames.headFrame()->var.nodeId != comRead(com.localNode);
    const int outcome = forwarded ? checkForwardedReply(context, bytes, length)
                                  : checkDirectReply(context, bytes, length);

    if (accepted(outcome)) {
        // The request as it went out, kept for the completion: the frame is
        // removed before it, and its list may have been rebuilt meanwhile.
        const VarRecord sent = std::move(context.link.pendingFrames.headFrame()->var);
        context.link.pendingFrames.removeHeadFrame();
        const qint64 framesDone = qint64(comRead(com.framesDone)) + 1;
        comWrite(com.framesDone, qint32(framesDone));
        MutexLocker lock(context.requests.listMutex);
        context.link.commFailed.store(false);
        if (framesDone < comRead(com.framesPerRequest)) {
            context.lastDone.status = outcome;
            return &context.lastDone;
        }
        if (!forwarded)
            countCycle(context);
        complete(context, forwarded, sent);
        context.lastDone.status = outcome;
        return &context.lastDone;
    }

    MutexLocker lock(context.requests.listMutex);
    context.link.commFailed.store(true);
    context.cyclePos = 0;
    comWrite(com.cycleDone, 0);
    // Counted across frames; set back only when it passes the limit.
    const qint64 retries = qint64(comRead(com.retryCount)) + 1;
    if (retries <= comRead(com.retryLimit)) {
        comWrite(com.retryCount, qint32(retries));
        context.lastDone.status = StatusRetry;
        return &context.lastDone;
    }
    comWrite(com.retryCount, 0);
    const VarRecord sent = std::move(context.link.pendingFrames.headFrame()->var);
    context.link.pendingFrames.clearFrames();
    complete(context, forwarded, sent);
    purge(context);
    context.lastDone.status = outcome;
    return &context.lastDone;
}

} // namespace brenlow
