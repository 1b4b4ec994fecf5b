#include "driver/driver_state.h"

Brenlow::Brenlow()
    : comInfo(nullptr), hostCallback(nullptr), callbackUserValue(0), commFailed(false)
{}

namespace brenlow {

LinkContext linkContext(Brenlow &driver, ComInfo &com)
{
    return LinkContext{driver.pendingFrames, com, driver.image, driver.imageMutex,
                       driver.commFailed};
}

ListContext listContext(Brenlow &driver)
{
    return ListContext{driver.lists, driver.listMutex};
}

SchedulerContext schedulerContext(Brenlow &driver, ComInfo &com)
{
    return SchedulerContext{
        linkContext(driver, com), listContext(driver),       driver.source,
        driver.writeBurst,        driver.onceBurst,          driver.rebuildCount,
        driver.pickedRebuild,     driver.hostCallback.load()};
}

ReplyContext replyContext(Brenlow &driver, ComInfo &com)
{
    return ReplyContext{linkContext(driver, com), listContext(driver),
                        driver.lastDone,          driver.source,
                        driver.cyclePos,          driver.rebuildCount,
                        driver.pickedRebuild,     driver.hostCallback.load()};
}

CyclicContext cyclicContext(Brenlow &driver, ComInfo &com)
{
    return CyclicContext{listContext(driver), com, driver.cyclePos, driver.rebuildCount};
}

HostWriteContext hostWriteContext(Brenlow &driver, const ComInfo &com)
{
    return HostWriteContext{com, driver.image, driver.imageMutex, listContext(driver),
                            driver.commFailed};
}

} // namespace brenlow
