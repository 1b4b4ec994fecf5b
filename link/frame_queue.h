// pendingFrames: the frames built and not yet completed.
#ifndef BRENLOW_FRAME_QUEUE_H
#define BRENLOW_FRAME_QUEUE_H

#include "driver/brenlow.h"

#include <QtCore/QList>

namespace brenlow {

// Owns separately allocated records, so a record's address stays fixed until
// it is removed. Used only by the host's communication loop; no lock.
class FrameQueue
{
public:
    FrameQueue() = default;
    ~FrameQueue() { clearFrames(); }

    bool isEmpty() const { return frames_.isEmpty(); }
    int size() const { return frames_.size(); }

    // Appends a copy of frame (shared values shared, integers as they are).
    void appendFrame(const FrameRecord &frame);
    // The head record, in place. Only on a non-empty queue.
    FrameRecord *headFrame() const { return frames_.first(); }
    void removeHeadFrame();
    void clearFrames();

private:
    FrameQueue(const FrameQueue &) = delete;
    FrameQueue &operator=(const FrameQueue &) = delete;

    QList<FrameRecord *> frames_;
};

} // namespace brenlow

#endif
