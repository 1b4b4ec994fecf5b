// A driver state object of its own, wired to the subsystems the way the
// exports wire the library's one instance. Stress tests and fuzz targets make
// as many as they need, each starting from the state of a freshly loaded
// driver, and can look at its lists, frames and image directly.
#ifndef BRENLOW_TESTS_LOCAL_DRIVER_H
#define BRENLOW_TESTS_LOCAL_DRIVER_H

#include "driver/areas.h"
#include "driver/driver_state.h"
#include "image/host_write.h"
#include "image/register_image.h"
#include "sched/read_list_compiler.h"
#include "sched/reply_processing.h"
#include "sched/request_lists.h"
#include "sched/transmit_scheduler.h"

namespace brenlow {

class LocalDriver
{
public:
    explicit LocalDriver(const ComInfo &settings) : com(settings) { state.comInfo.store(&com); }

    void setCallback(HostCallback callback) { state.hostCallback.store(callback); }

    int getRegisterData(int areaType, const QString &address, QByteArray &values, int count)
    {
        const int index = convertAddress(areaType, address);
        if (index < 0)
            return 0;
        readRegisters(state.image, state.imageMutex, areaType, index, values, count);
        return 1;
    }

    // `settings` stands for the host's record at the moment of the call, so
    // one screen can write image-only while another writes to the device.
    int setRegisterData(const HostWrite &write, const ComInfo &settings)
    {
        HostWriteTarget target = hostWriteTarget(state, settings);
        return brenlow::setRegisterData(target, write);
    }

    int setRegisterData(const HostWrite &write) { return setRegisterData(write, com); }

    int addListReadVar(const VarRecord &var)
    {
        return brenlow::addListReadVar(state.lists.cyclicList, state.listMutex, var);
    }

    int addListWriteVar(const VarRecord &var, int appendMode)
    {
        return brenlow::addListWriteVar(state.lists.writeList, state.listMutex, var, appendMode);
    }

    int addListOnceReadVar(VarRecord &var, int appendMode)
    {
        return brenlow::addListOnceReadVar(state.lists.onceList, state.lists.onceLost,
                                           state.listMutex, com, var, appendMode);
    }

    int reCreatReadVarList(const QList<HostVarItem *> &items)
    {
        CyclicTarget target = cyclicTarget(state, com);
        return brenlow::reCreatReadVarList(target, items);
    }

    FrameRecord *comCommunication()
    {
        SchedulerTarget target = schedulerTarget(state, com);
        return brenlow::comCommunication(target);
    }

    VarRecord *dataCom(const QByteArray *reply, int length)
    {
        ReplyTarget target = replyTarget(state, com);
        return brenlow::dataCom(target, reply, length);
    }

    LinkTarget link() { return linkTarget(state, com); }

    Brenlow state;
    ComInfo com;

private:
    LocalDriver(const LocalDriver &) = delete;
    LocalDriver &operator=(const LocalDriver &) = delete;
};

} // namespace brenlow

#endif
