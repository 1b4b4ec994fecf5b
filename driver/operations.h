// The body of every export, over a driver state object and the settings
// record the call should read. The exports run them on the library's one
// instance and its attached record; tests and fuzz targets on their own.
// A null `com` stands for no settings attached.
#ifndef BRENLOW_OPERATIONS_H
#define BRENLOW_OPERATIONS_H

#include "driver/driver_state.h"

namespace brenlow {
namespace operations {

void setComInfo(Brenlow &driver, ComInfo *com);
void registCallBackFuncIntf(Brenlow &driver, HostCallback callback, int userValue);
int plcAddressChangeIntef(int areaType, const QString &address);
int getRegisterData(Brenlow &driver, int areaType, const QString &address, QByteArray &values,
                    int count);
int setRegisterData(Brenlow &driver, const ComInfo *com, const HostWrite &write);
int addListReadVar(Brenlow &driver, const VarRecord *var);
int addListWriteVar(Brenlow &driver, const VarRecord *var, int appendMode);
int addListOnceReadVar(Brenlow &driver, const ComInfo *com, VarRecord *var, int appendMode);
int reCreatReadVarList(Brenlow &driver, ComInfo *com, const QList<HostVarItem *> *items);
FrameRecord *comCommunication(Brenlow &driver, ComInfo *com);
VarRecord *dataCom(Brenlow &driver, ComInfo *com, const QByteArray *reply, int length);

} // namespace operations
} // namespace brenlow

#endif
