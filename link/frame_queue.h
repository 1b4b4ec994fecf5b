// pendingFrames: the frames built and not yet completed.
#ifndef BRENLOW_FRAME_QUEUE_H
#define BRENLOW_FRAME_QUEUE_H

#include "driver/brenlow.h"

#include <QtCore/QList>

namespace brenlow {

// Owns separately allocated records, so a record's address stays fixed until
// it is removed. Removed records are kept for later frames, with their bytes
// when no one else holds them, but never reused for the frame right after
// the one they held: a host tells a new frame from one sent again by its
// address. Used only by the host's communication loop; no lock.
class FrameQueue
{
public:
    FrameQueue() = default;
    ~FrameQueue();

    bool isEmpty() const { return frames_.isEmpty(); }
    int size() const { return frames_.size(); }

    // Appends a copy of frame (shared values shared, integers as they are).
    void appendFrame(const FrameRecord &frame);
    // Appends a record of the frame's `size` characters, the request it
    // carries and the reply it calls for.
    void appendFrame(const char *chars, int size, const VarRecord &var, int replyLength,
                     int dataOffset, int dataChars);
    // The head record, in place. Only on a non-empty queue.
    FrameRecord *headFrame() const { return frames_.first(); }
    void removeHeadFrame();
    void clearFrames();

private:
    FrameQueue(const FrameQueue &) = delete;
    FrameQueue &operator=(const FrameQueue &) = delete;

    // A record to fill: a kept one, or a new one; null when there is no memory.
    FrameRecord *takeRecord();
    // Queues a record from takeRecord(); on failure it is released again.
    void enqueue(FrameRecord *record);
    // Lets go of a record's values and keeps it as the newest spare.
    void release(FrameRecord *record);

    QList<FrameRecord *> frames_;
    // Removed records, oldest first; only the older one is reused.
    FrameRecord *spares_[2] = {nullptr, nullptr};
    int spareCount_ = 0;
};

} // namespace brenlow

#endif
