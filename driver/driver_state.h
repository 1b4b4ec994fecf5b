// The driver's single state object.
#ifndef BRENLOW_DRIVER_STATE_H
#define BRENLOW_DRIVER_STATE_H

#include "driver/brenlow.h"
#include "image/host_write.h"
#include "image/register_image.h"
#include "link/frame_queue.h"
#include "sched/read_list_compiler.h"
#include "sched/reply_processing.h"
#include "sched/request_lists.h"
#include "sched/transmit_scheduler.h"

#include <QtCore/QMutex>
#include <atomic>

// One static instance lives for as long as the library is loaded; every
// export works on it. Members are destroyed in reverse order, so the lists
// release their records after lastDone and the mutexes.
class Brenlow
{
public:
    BRENLOW_API Brenlow();
    ~Brenlow() = default;

    std::atomic<ComInfo *> comInfo;
    brenlow::RequestLists lists; // cyclicList, writeList, onceList
    brenlow::FrameQueue pendingFrames;
    std::atomic<HostCallback> hostCallback;
    std::atomic<qint32> callbackUserValue;
    QMutex listMutex;
    QMutex imageMutex;
    VarRecord lastDone;
    // The list the request in flight came from; SourceNone before the first.
    brenlow::RequestSource source = brenlow::SourceNone;
    // Write requests picked since the scheduler last fell through to cyclicList.
    qint32 writeBurst = 0;
    // One-shot reads picked since the scheduler last fell through to cyclicList.
    qint32 onceBurst = 0;
    // Direct successes counted toward the pass over cyclicList that raises cycleDone.
    qint32 cyclePos = 0;
    // Rebuilds of cyclicList so far, and the count when the request in
    // flight was picked: a completion whose count differs belongs to a list
    // that no longer exists (entry addresses may be reused, so they tell
    // nothing).
    quint32 rebuildCount = 0;
    quint32 pickedRebuild = 0;
    // The last reply failed: host writes reach the image when queued, and a
    // one-shot read completed now is reported failed.
    std::atomic<bool> commFailed;
    brenlow::RegisterImage image;

private:
    Brenlow(const Brenlow &) = delete;
    Brenlow &operator=(const Brenlow &) = delete;
};

namespace brenlow {

// The pieces of the state object that each subsystem works on, with `com` as
// the host's settings record.
LinkContext linkContext(Brenlow &driver, ComInfo &com);
ListContext listContext(Brenlow &driver);
SchedulerContext schedulerContext(Brenlow &driver, ComInfo &com);
ReplyContext replyContext(Brenlow &driver, ComInfo &com);
CyclicContext cyclicContext(Brenlow &driver, ComInfo &com);
HostWriteContext hostWriteContext(Brenlow &driver, const ComInfo &com);

} // namespace brenlow

#endif
