// A driver state object of its own, reached through the same operations the
// exports run. Stress tests, unit tests and fuzz targets make as many as they
// need, each starting from the state of a freshly loaded driver, and can look
// at its lists, frames and image directly. Header only: it reaches into the
// driver's code, which only the test program itself links.
#ifndef BRENLOW_TEST_LOCAL_DRIVER_H
#define BRENLOW_TEST_LOCAL_DRIVER_H

#include "driver/driver_state.h"
#include "driver/operations.h"

namespace brenlow {

class LocalDriver
{
public:
    explicit LocalDriver(const ComInfo &settings) : com(settings)
    {
        operations::setComInfo(state, &com);
    }

    void setCallback(HostCallback callback, int userValue = 0)
    {
        operations::registCallBackFuncIntf(state, callback, userValue);
    }

    int getRegisterData(int areaType, const QString &address, QByteArray &values, int count)
    {
        return operations::getRegisterData(state, areaType, address, values, count);
    }

    // `settings` stands for the host's record at the moment of the call, so
    // one screen can write image-only while another writes to the device.
    int setRegisterData(const HostWrite &write, const ComInfo &settings)
    {
        return operations::setRegisterData(state, &settings, write);
    }

    int setRegisterData(const HostWrite &write) { return setRegisterData(write, com); }

    int addListReadVar(const VarRecord &var) { return operations::addListReadVar(state, &var); }

    int addListWriteVar(const VarRecord &var, int appendMode)
    {
        return operations::addListWriteVar(state, &var, appendMode);
    }

    int addListOnceReadVar(VarRecord &var, int appendMode)
    {
        return operations::addListOnceReadVar(state, &com, &var, appendMode);
    }

    int reCreatReadVarList(const QList<HostVarItem *> &items)
    {
        return operations::reCreatReadVarList(state, &com, &items);
    }

    FrameRecord *comCommunication() { return operations::comCommunication(state, &com); }

    VarRecord *dataCom(const QByteArray *reply, int length)
    {
        return operations::dataCom(state, &com, reply, length);
    }

    // The pieces of state each subsystem works on, for tests of one of them.
    LinkContext link() { return linkContext(state, com); }
    SchedulerContext scheduler() { return schedulerContext(state, com); }
    ReplyContext reply() { return replyContext(state, com); }
    CyclicContext cyclic() { return cyclicContext(state, com); }
    HostWriteContext hostWrite() { return hostWriteContext(state, com); }

    Brenlow state;
    ComInfo com;

private:
    LocalDriver(const LocalDriver &) = delete;
    LocalDriver &operator=(const LocalDriver &) = delete;
};

} // namespace brenlow

#endif
