// The exported C interface: each export runs its operation on the library's
// one state object and the settings record attached to it.
#include "driver/brenlow.h"
#include "driver/driver_state.h"
#include "driver/operations.h"

#include <atomic>

namespace ops = brenlow::operations;

namespace {

Brenlow driver;

// Recorded by FlashLocalRegister; nothing reads them.
std::atomic<qint32> flashValues[3];

} // namespace

extern "C" {

void BRENLOW_CALL SetComInfo(ComInfo *info)
{
    ops::setComInfo(driver, info);
}

void BRENLOW_CALL RegistCallBackFuncIntf(HostCallback callback, int userValue)
{
    ops::registCallBackFuncIntf(driver, callback, userValue);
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
    return ops::plcAddressChangeIntef(areaType, address);
}

int BRENLOW_CALL GetRegisterData(const QString &, int areaType, const QString &address, int,
                                 QByteArray &values, int count)
{
    return ops::getRegisterData(driver, areaType, address, values, count);
}

int BRENLOW_CALL SetRegisterData(const QString &areaName, int areaType, const QString &address,
                                 int station, const QByteArray &values, int count, int tagId,
                                 int tagSub)
{
    const brenlow::HostWrite write{areaName, areaType, address, station,
                                   values,   count,    tagId,   tagSub};
    return ops::setRegisterData(driver, driver.comInfo.load(), write);
}

int BRENLOW_CALL AddListReadVar(VarRecord *var)
{
    return ops::addListReadVar(driver, var);
}

int BRENLOW_CALL AddListWriteVar(VarRecord *var, int appendMode)
{
    return ops::addListWriteVar(driver, var, appendMode);
}

int BRENLOW_CALL AddListOnceReadVar(VarRecord *var, int appendMode)
{
    return ops::addListOnceReadVar(driver, driver.comInfo.load(), var, appendMode);
}

int BRENLOW_CALL ReCreatReadVarList(const QList<HostVarItem *> *items)
{
    return ops::reCreatReadVarList(driver, driver.comInfo.load(), items);
}

FrameRecord *BRENLOW_CALL ComCommunication()
{
    return ops::comCommunication(driver, driver.comInfo.load());
}

VarRecord *BRENLOW_CALL DataCom(const QByteArray *reply, int length)
{
    return ops::dataCom(driver, driver.comInfo.load(), reply, length);
}

} // extern "C"
