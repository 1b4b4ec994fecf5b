/*
 * Supplies the next frame to send: the pending one if there is one, otherwise a frame built from
 * the head of a request list. Writes go before one-shot reads and those before cyclic reads, while
 * two burst counters let a cyclic read through under load. A picked request stays at the head of
 * its list; it leaves here only when no frame came of it.
 */
#include "sched/transmit_scheduler.h"

#include "driver/locking.h"
#include "driver/shared_access.h"
#include "link/forward_frames.h"
#include "link/frame_encoding.h"

namespace brenlow {

namespace {

bool eligible(const RequestList &list, qint32 burst)
{
    return !list.isEmpty() && burst <= BurstLimit;
}

void buildWrite(LinkContext &link, const VarRecord &request)
{
    if (comRead(link.com.forwardMode) != 0)
        buildForwardWrite(link, request);
    else
        buildWriteFrame(link, request);
}

void buildRead(LinkContext &link, const VarRecord &request)
{
    if (comRead(link.com.forwardMode) != 0)
        buildForwardRead(link, request);
    else
        buildReadFrame(link, request);
}

// A request that no frame can carry leaves its list, so that it does not hold
// up the requests behind it. A one-shot read the host will hear no more of
// is reported as failed.
void dropHead(const SchedulerContext &context, RequestList &list, bool once)
{
    const VarRecord &head = *list.first();
    if (once && !list.headTagQueuedBehind()) {
        takeOnceLost(context.requests.lists.onceLost, head.tagId, head.tagSub);
        if (context.callback)
            context.callback(comRead(context.link.com.callbackContext), head.tagId, head.tagSub,
                             OnceReadFailed);
    }
    // Comes last because head refers to the entry that this frees.
    list.removeFirst();
}

} // namespace

FrameRecord *comCommunication(SchedulerContext &context)
{
    FrameQueue &frames = context.link.pendingFrames;
    if (!frames.isEmpty())
        return frames.headFrame();

    MutexLocker lock(context.requests.listMutex);
    RequestLists &lists = context.requests.lists;
    RequestList *picked = nullptr;
    // The counter is tested before it is raised, so counts 0 to 4 allow five writes, then five
    // one-shot reads, before a cyclic read resets both. With cyclicList empty the last branch
    // resets them instead, so a null return does not prove that writeList and onceList are empty.
    if (eligible(lists.writeList, context.writeBurst)) {
        context.source = SourceWrite;
        picked = &lists.writeList;
        buildWrite(context.link, *picked->first());
        ++context.writeBurst;
    } else if (eligible(lists.onceList, context.onceBurst)) {
        context.source = SourceOnce;
        picked = &lists.onceList;
        buildRead(context.link, *picked->first());
        ++context.onceBurst;
    } else if (!lists.cyclicList.isEmpty()) {
        context.source = SourceCyclic;
        picked = &lists.cyclicList;
        buildRead(context.link, *picked->first());
        context.writeBurst = 0;
        context.onceBurst = 0;
    } else {
        context.writeBurst = 0;
        context.onceBurst = 0;
        comWrite(context.link.com.cycleDone, 1);
        return nullptr;
    }

    // Reply processing tells by it whether cyclicList was rebuilt meanwhile.
    context.pickedRebuild = context.rebuildCount;
    // The queue was empty on entry, so if it is still empty the build made no frame.
    if (frames.isEmpty()) {
        dropHead(context, *picked, picked == &lists.onceList);
        return nullptr;
    }
    return frames.headFrame();
}

} // namespace brenlow
