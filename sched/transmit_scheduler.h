// ComCommunication: the frame in flight, or the next request's frame.
#ifndef BRENLOW_TRANSMIT_SCHEDULER_H
#define BRENLOW_TRANSMIT_SCHEDULER_H

#include "link/link_context.h"
#include "sched/request_lists.h"

namespace brenlow {

// A list with a burst counter is eligible while the counter is at most this.
const int BurstLimit = 4;

struct SchedulerContext
{
    LinkContext link;
    ListContext requests;
    RequestSource &source;
    qint32 &writeBurst;
    qint32 &onceBurst;
    const quint32 &rebuildCount;
    quint32 &pickedRebuild; // rebuildCount at the last pick
    HostCallback callback;  // told of a one-shot read dropped unbuilt; null: none
};

FrameRecord *comCommunication(SchedulerContext &context);

} // namespace brenlow

#endif
