#include "driver/driver_state.h"

Brenlow::Brenlow()
    : comInfo(nullptr), hostCallback(nullptr), callbackUserValue(0), commFailed(false)
{}

namespace brenlow {

LinkTarget linkTarget(Brenlow &driver, ComInfo &com)
{
    return LinkTarget{driver.pendingFrames, com, driver.image, driver.imageMutex,
                      driver.commFailed};
}

SchedulerTarget schedulerTarget(Brenlow &driver, ComInfo &com)
{
    return SchedulerTarget{
        linkTarget(driver, com), driver.lists,         driver.listMutex,
        driver.source,           driver.writeBurst,    driver.onceBurst,
        driver.rebuildCount,     driver.pickedRebuild, driver.hostCallback.load()};
}

ReplyTarget replyTarget(Brenlow &driver, ComInfo &com)
{
    return ReplyTarget{driver.pendingFrames,
                       com,
                       driver.lists,
                       driver.listMutex,
                       driver.image,
                       driver.imageMutex,
                       driver.lastDone,
                       driver.source,
                       driver.cyclePos,
                       driver.rebuildCount,
                       driver.pickedRebuild,
                       driver.commFailed,
                       driver.hostCallback.load()};
}

CyclicTarget cyclicTarget(Brenlow &driver, ComInfo &com)
{
    return CyclicTarget{driver.lists.cyclicList, driver.listMutex, com, driver.cyclePos,
                        driver.rebuildCount};
}

HostWriteTarget hostWriteTarget(Brenlow &driver, const ComInfo &com)
{
    return HostWriteTarget{com,
                           driver.image,
                           driver.imageMutex,
                           driver.lists.writeList,
                           driver.listMutex,
                           driver.commFailed};
}

} // namespace brenlow
