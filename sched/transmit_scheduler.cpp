#include "sched/transmit_scheduler.h"

#include "driver/locking.h"
#include "driver/shared_access.h"
#include "link/forward_frames.h"
#include "link/frame_encoding.h"

namespace brenlow {

namespace {

bool eligible(const QList<VarRecord *> &list, qint32 burst)
{
    return !list.isEmpty() && burst <= BurstLimit;
}

void buildWrite(LinkTarget &link, const VarRecord &request)
{
    if (comRead(link.com.forwardMode) != 0)
        buildForwardWrite(link, request);
    else
        buildWriteFrame(link, request);
}

void buildRead(LinkTarget &link, const VarRecord &request)
{
    if (comRead(link.com.forwardMode) != 0)
        buildForwardRead(link, request);
    else
        buildReadFrame(link, request);
}

bool holdsTag(const QList<VarRecord *> &list, int tagId, int tagSub)
{
    for (const VarRecord *entry : list) {
        if (entry->tagId == tagId && entry->tagSub == tagSub)
            return true;
    }
    return false;
}

// A request that no frame can carry leaves its list, so that it does not hold
// up the requests behind it. A one-shot read the host will hear no more of
// is reported as failed.
void dropHead(const SchedulerTarget &target, QList<VarRecord *> &list, bool once)
{
    VarRecord *head = list.takeFirst();
    if (once && target.callback && !holdsTag(list, head->tagId, head->tagSub))
        target.callback(comRead(target.link.com.callbackContext), head->tagId, head->tagSub, 2);
    delete head;
}

} // namespace

FrameRecord *comCommunication(SchedulerTarget &target)
{
    FrameQueue &frames = target.link.pendingFrames;
    if (!frames.isEmpty())
        return frames.headFrame();

    MutexLocker lock(target.listMutex);
    RequestLists &lists = target.lists;
    QList<VarRecord *> *picked = nullptr;
    if (eligible(lists.writeList, target.writeBurst)) {
        target.source = SourceWrite;
        picked = &lists.writeList;
        buildWrite(target.link, *picked->first());
        ++target.writeBurst;
    } else if (eligible(lists.onceList, target.onceBurst)) {
        target.source = SourceOnce;
        picked = &lists.onceList;
        buildRead(target.link, *picked->first());
        ++target.onceBurst;
    } else if (!lists.cyclicList.isEmpty()) {
        target.source = SourceCyclic;
        picked = &lists.cyclicList;
        buildRead(target.link, *picked->first());
        target.writeBurst = 0;
        target.onceBurst = 0;
    } else {
        target.writeBurst = 0;
        target.onceBurst = 0;
        comWrite(target.link.com.cycleDone, 1);
        return nullptr;
    }

    // Reply processing tells by it whether cyclicList was rebuilt meanwhile.
    target.pickedRebuild = target.rebuildCount;
    if (frames.isEmpty()) {
        dropHead(target, *picked, picked == &lists.onceList);
        return nullptr;
    }
    return frames.headFrame();
}

} // namespace brenlow
