#include "link/frame_queue.h"

#include <new>

namespace brenlow {

void FrameQueue::appendFrame(const FrameRecord &frame)
{
    // The copy shares the frame's strings and arrays; on any allocation
    // failure the queue stays as it was.
    FrameRecord *copy = new (std::nothrow) FrameRecord(frame);
    if (!copy)
        return;
    try {
        frames_.append(copy);
    } catch (const std::bad_alloc &) {
        delete copy;
    }
}

void FrameQueue::removeHeadFrame()
{
    if (!frames_.isEmpty())
        delete frames_.takeFirst();
}

void FrameQueue::clearFrames()
{
    qDeleteAll(frames_);
    frames_.clear();
}

} // namespace brenlow
