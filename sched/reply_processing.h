// DataCom: judging a reply, retrying, completing the request.
#ifndef BRENLOW_REPLY_PROCESSING_H
#define BRENLOW_REPLY_PROCESSING_H

#include "image/register_image.h"
#include "link/frame_queue.h"
#include "sched/request_lists.h"

#include <atomic>

namespace brenlow {

struct ReplyTarget
{
    FrameQueue &pendingFrames;
    ComInfo &com;
    RequestLists &lists;
    QMutex &listMutex;
    RegisterImage &image;
    QMutex &imageMutex;
    VarRecord &lastDone;
    const qint32 &source;
    qint32 &cyclePos;
    const quint32 &rebuildCount;
    const quint32 &pickedRebuild;
    std::atomic<bool> &commFailed;
    HostCallback callback; // null: no notification
};

// The outcome of a reply before the tag offset is added.
enum ReplyOutcome {
    OutcomeAccepted,
    OutcomeAcceptedWithData,
    OutcomeInvalid,
    OutcomeNoReply,
    OutcomeBadLength
};

int outcomeCode(ReplyOutcome outcome, bool forwarded, int tagId);
int checkDirectReply(ReplyTarget &target, const QByteArray &reply, int length);
int checkForwardedReply(ReplyTarget &target, const QByteArray &reply, int length);

// A null reply counts as no reply.
VarRecord *dataCom(ReplyTarget &target, const QByteArray *reply, int length);

} // namespace brenlow

#endif
