// The state a frame builder works on.
#ifndef BRENLOW_LINK_TARGET_H
#define BRENLOW_LINK_TARGET_H

#include "image/register_image.h"
#include "link/frame_queue.h"

#include <QtCore/QMutex>
#include <atomic>

namespace brenlow {

struct LinkTarget
{
    FrameQueue &pendingFrames;
    ComInfo &com;         // framesPerRequest, framesDone
    RegisterImage &image; // write-through store of writes
    QMutex &imageMutex;
    const std::atomic<bool> &commFailed;
};

} // namespace brenlow

#endif
