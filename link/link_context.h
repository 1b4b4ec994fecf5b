// The state a frame builder works on.
#ifndef BRENLOW_LINK_CONTEXT_H
#define BRENLOW_LINK_CONTEXT_H

#include "image/register_image.h"
#include "link/frame_queue.h"

#include <QtCore/QMutex>
#include <atomic>

namespace brenlow {

struct LinkContext
{
    FrameQueue &pendingFrames;
    ComInfo &com;         // framesPerRequest, framesDone
    RegisterImage &image; // write-through store of writes
    QMutex &imageMutex;
    std::atomic<bool> &commFailed; // read by the builders, set by reply processing
};

} // namespace brenlow

#endif
