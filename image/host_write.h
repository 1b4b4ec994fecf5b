// SetRegisterData: screens write into the image, or through it to the device.
#ifndef BRENLOW_HOST_WRITE_H
#define BRENLOW_HOST_WRITE_H

#include "image/register_image.h"
#include "sched/request_lists.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <atomic>

namespace brenlow {

// What a host write touches: the image for image-only writes and for the
// store while communication is failing, and writeList for device writes.
struct HostWriteContext
{
    const ComInfo &com;
    RegisterImage &image;
    QMutex &imageMutex;
    ListContext requests;
    const std::atomic<bool> &commFailed;
};

struct HostWrite
{
    QString areaName;
    int areaType;
    QString address;
    int station;
    QByteArray values;
    int count;
    int tagId;
    int tagSub;
};

int setRegisterData(HostWriteContext &context, const HostWrite &write);

} // namespace brenlow

#endif
