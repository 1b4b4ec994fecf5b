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

bool tagQueuedAfterHead(const QList<VarRecord *> &onceList)
{
    const VarRecord *head = onceList.first();
    for (int i = 1; i < onceList.size(); ++i) {
        const VarRecord *entry = onceList.at(i);
        if (entry->tagId == head->tagId && entry->tagSub == head->tagSub)
            return true;
    }
    return false;
}

void removeHead(QList<VarRecord *> &list)
{
    delete list.takeFirst();
}

QList<VarRecord *> *listNamed(RequestLists &lists, int source)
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
bool sourceListChanged(const ReplyTarget &target, const QList<VarRecord *> &list)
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
    const QList<VarRecord *> *named = listNamed(lists, target.source);
    if (named && sourceListChanged(target, *named)) {
        completeInto(target.lastDone, sent);
        return;
    }
    switch (target.source) {
    case SourceWrite:
        completeInto(target.lastDone, *lists.writeList.first());
        removeHead(lists.writeList);
        break;
    case SourceOnce:
        // The last piece of a one-shot read still queued tells the host.
        if (!forwarded && target.callback && !tagQueuedAfterHead(lists.onceList)) {
            const VarRecord *head = lists.onceList.first();
            target.callback(comRead(target.com.callbackContext), head->tagId, head->tagSub,
                            target.commFailed.load() ? 2 : 1);
        }
        completeInto(target.lastDone, *lists.onceList.first());
        removeHead(lists.onceList);
        break;
    case SourceCyclic:
        completeInto(target.lastDone, *lists.cyclicList.first());
        lists.cyclicList.append(lists.cyclicList.takeFirst());
        break;
    default:
        break;
    }
}

void purgeStation(QList<VarRecord *> &list, int station)
{
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.at(i)->station == station)
            delete list.takeAt(i);
    }
}

// After a give-up the silent station's queued work is dropped, without
// telling the host.
void purge(ReplyTarget &target)
{
    RequestLists &lists = target.lists;
    if (comRead(target.com.perVarStation) != 0) {
        purgeStation(lists.onceList, target.lastDone.station);
        purgeStation(lists.writeList, target.lastDone.station);
    } else {
        clearList(lists.onceList);
        clearList(lists.writeList);
    }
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
    // The request as it went out, kept for the completion: the frame is
    // removed before it, and its list may have been rebuilt meanwhile.
    const VarRecord sent = target.pendingFrames.headFrame()->var;
    const bool forwarded = sent.nodeId != comRead(com.localNode);
    const int outcome = forwarded ? checkForwardedReply(target, bytes, length)
                                  : checkDirectReply(target, bytes, length);

    if (accepted(outcome)) {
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
    target.pendingFrames.clearFrames();
    complete(target, forwarded, sent);
    purge(target);
    target.lastDone.status = outcome;
    return &target.lastDone;
}

} // namespace brenlow
