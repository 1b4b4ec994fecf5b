// DataCom: judging a reply, retrying, completing the request.
#ifndef BRENLOW_REPLY_PROCESSING_H
#define BRENLOW_REPLY_PROCESSING_H

#include "link/link_context.h"
#include "sched/request_lists.h"

#include <atomic>

namespace brenlow {

struct ReplyContext
{
    LinkContext link;
    ListContext requests;
    VarRecord &lastDone;
    const RequestSource &source;
    qint32 &cyclePos;
    const quint32 &rebuildCount;
    const quint32 &pickedRebuild;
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

// A null reply counts as no reply.
VarRecord *dataCom(ReplyContext &context, const QByteArray *reply, int length);

} // namespace brenlow

#endif
