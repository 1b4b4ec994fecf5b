// The exported C interface. Each export refuses a call that needs ComInfo
// before SetComInfo has attached one, and otherwise hands the pieces of state
// it needs to its subsystem.
#include "driver/areas.h"
#include "driver/brenlow.h"
#include "driver/driver_state.h"
#include "driver/shared_access.h"
#include "image/host_write.h"
#include "image/register_image.h"
#include "sched/read_list_compiler.h"
#include "sched/reply_processing.h"
#include "sched/request_lists.h"
#include "sched/transmit_scheduler.h"

#include <atomic>

using namespace brenlow;

namespace {

Brenlow driver;

// Recorded by FlashLocalRegister; nothing reads them.
std::atomic<qint32> flashValues[3];

} // namespace

extern "C" {

void BRENLOW_CALL SetComInfo(ComInfo *info)
{
    driver.comInfo.store(info);
    if (info) {
        comWrite(info->zeroOnAttachB, 0);
        comWrite(info->zeroOnAttachA, 0);
    }
}

void BRENLOW_CALL RegistCallBackFuncIntf(HostCallback callback, int userValue)
{
    driver.hostCallback.store(callback);
    driver.callbackUserValue.store(userValue);
}

void BRENLOW_CALL FlashLocalRegister(int first, int second, int third)
{
    flashValues[0].store(first);
    flashValues[1].store(second);
    flashValues[2].store(third);
}

int BRENLOW_CALL QueryFinishFlag()
{
    return 1;
}

int BRENLOW_CALL PLCAddressChangeIntef(int areaType, const QString &address)
{
    return convertAddress(areaType, address);
}

int BRENLOW_CALL GetRegisterData(const QString &, int areaType, const QString &address, int,
                                 QByteArray &values, int count)
{
    const int index = convertAddress(areaType, address);
    if (index < 0)
        return 0;
    readRegisters(driver.image, driver.imageMutex, areaType, index, values, count);
    return 1;
}

int BRENLOW_CALL SetRegisterData(const QString &areaName, int areaType, const QString &address,
                                 int station, const QByteArray &values, int count, int tagId,
                                 int tagSub)
{
    ComInfo *com = driver.comInfo.load();
    if (!com)
        return 0;
    HostWriteTarget target = hostWriteTarget(driver, *com);
    const HostWrite write{areaName, areaType, address, station, values, count, tagId, tagSub};
    return setRegisterData(target, write);
}

int BRENLOW_CALL AddListReadVar(VarRecord *var)
{
    if (!var)
        return 0;
    return addListReadVar(driver.lists.cyclicList, driver.listMutex, *var);
}

int BRENLOW_CALL AddListWriteVar(VarRecord *var, int appendMode)
{
    if (!var)
        return 0;
    return addListWriteVar(driver.lists.writeList, driver.listMutex, *var, appendMode);
}

int BRENLOW_CALL AddListOnceReadVar(VarRecord *var, int appendMode)
{
    ComInfo *com = driver.comInfo.load();
    if (!com || !var)
        return 0;
    return addListOnceReadVar(driver.lists.onceList, driver.listMutex, *com, *var, appendMode);
}

int BRENLOW_CALL ReCreatReadVarList(const QList<HostVarItem *> *items)
{
    ComInfo *com = driver.comInfo.load();
    if (!com || !items)
        return 0;
    CyclicTarget target = cyclicTarget(driver, *com);
    return reCreatReadVarList(target, *items);
}

FrameRecord *BRENLOW_CALL ComCommunication()
{
    // Nothing goes out while no settings are attached, not even the frame
    // in flight: it waits until they are.
    ComInfo *com = driver.comInfo.load();
    if (!com)
        return nullptr;
    // The frame in flight goes out again without locking or building.
    if (!driver.pendingFrames.isEmpty())
        return driver.pendingFrames.headFrame();
    SchedulerTarget target = schedulerTarget(driver, *com);
    return comCommunication(target);
}

VarRecord *BRENLOW_CALL DataCom(const QByteArray *reply, int length)
{
    ComInfo *com = driver.comInfo.load();
    if (!com) {
        // Detached: a frame in flight takes no reply and stays in flight, and
        // the host is told to ask again; with none, the last completion.
        driver.lastDone.status = driver.pendingFrames.isEmpty() ? StatusOk : StatusRetry;
        return &driver.lastDone;
    }
    ReplyTarget target = replyTarget(driver, *com);
    return dataCom(target, reply, length);
}

} // extern "C"
