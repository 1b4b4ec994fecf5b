// Each operation refuses a call that needs ComInfo while none is attached,
// and otherwise hands the pieces of state it needs to its subsystem.
#include "driver/operations.h"

#include "driver/areas.h"
#include "driver/shared_access.h"

namespace brenlow {
namespace operations {

void setComInfo(Brenlow &driver, ComInfo *com)
{
    driver.comInfo.store(com);
    if (com) {
        comWrite(com->zeroOnAttachB, 0);
        comWrite(com->zeroOnAttachA, 0);
    }
}

void registCallBackFuncIntf(Brenlow &driver, HostCallback callback, int userValue)
{
    driver.hostCallback.store(callback);
    driver.callbackUserValue.store(userValue);
}

int plcAddressChangeIntef(int areaType, const QString &address)
{
    return convertAddress(areaType, address);
}

int getRegisterData(Brenlow &driver, int areaType, const QString &address, QByteArray &values,
                    int count)
{
    const int index = convertAddress(areaType, address);
    if (index < 0)
        return 0;
    readRegisters(driver.image, driver.imageMutex, areaType, index, values, count);
    return 1;
}

int setRegisterData(Brenlow &driver, const ComInfo *com, const HostWrite &write)
{
    if (!com)
        return 0;
    HostWriteContext context = hostWriteContext(driver, *com);
    return brenlow::setRegisterData(context, write);
}

int addListReadVar(Brenlow &driver, const VarRecord *var)
{
    if (!var)
        return 0;
    ListContext context = listContext(driver);
    return brenlow::addListReadVar(context, *var);
}

int addListWriteVar(Brenlow &driver, const VarRecord *var, int appendMode)
{
    if (!var)
        return 0;
    ListContext context = listContext(driver);
    return brenlow::addListWriteVar(context, *var, appendMode);
}

int addListOnceReadVar(Brenlow &driver, const ComInfo *com, VarRecord *var, int appendMode)
{
    if (!com || !var)
        return 0;
    ListContext context = listContext(driver);
    return brenlow::addListOnceReadVar(context, *com, *var, appendMode);
}

int reCreatReadVarList(Brenlow &driver, ComInfo *com, const QList<HostVarItem *> *items)
{
    if (!com || !items)
        return 0;
    CyclicContext context = cyclicContext(driver, *com);
    return brenlow::reCreatReadVarList(context, *items);
}

FrameRecord *comCommunication(Brenlow &driver, ComInfo *com)
{
    // Settings first: nothing goes out while none are attached, not even the
    // frame in flight, which waits until they are.
    if (!com)
        return nullptr;
    // Then the frame in flight, which goes out again as it is: only this
    // loop touches pendingFrames, so no lock is taken and nothing is built.
    if (!driver.pendingFrames.isEmpty())
        return driver.pendingFrames.headFrame();
    SchedulerContext context = schedulerContext(driver, *com);
    return brenlow::comCommunication(context);
}

VarRecord *dataCom(Brenlow &driver, ComInfo *com, const QByteArray *reply, int length)
{
    if (!com) {
        // Detached: a frame in flight takes no reply and stays in flight, and
        // the host is told to ask again; with none, the last completion.
        driver.lastDone.status = driver.pendingFrames.isEmpty() ? StatusOk : StatusRetry;
        return &driver.lastDone;
    }
    ReplyContext context = replyContext(driver, *com);
    return brenlow::dataCom(context, reply, length);
}

} // namespace operations
} // namespace brenlow
