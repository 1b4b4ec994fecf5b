// pendingFrames: the frames built and not yet completed.
#ifndef BRENLOW_FRAME_QUEUE_H
#define BRENLOW_FRAME_QUEUE_H

#include "driver/brenlow.h"

#include <QtCore/QList>

namespace brenlow {

// Owns separately allocated records, so a record's address stays fixed until
// it is removed. The memory of removed records is kept for later ones, but
// never given to the record right after the one it held: a host tells a new
// frame from one sent again by its address. Used only by the host's
// communication loop; no lock.
class FrameQueue
{
public:
    FrameQueue() = default;
    ~FrameQueue();

    bool isEmpty() const { return frames_.isEmpty(); }
    int size() const { return frames_.size(); }

    // Appends a copy of frame (shared values shared, integers as they are).
    void appendFrame(const FrameRecord &frame);
    // Appends a record of the frame's bytes and the request it carries.
    void appendFrame(QByteArray bytes, const VarRecord &var, int replyLength, int dataOffset,
                     int dataChars);
    // The head record, in place. Only on a non-empty queue.
    FrameRecord *headFrame() const { return frames_.first(); }
    void removeHeadFrame();
    void clearFrames();

private:
    FrameQueue(const FrameQueue &) = delete;
    FrameQueue &operator=(const FrameQueue &) = delete;

    // Memory for one record, or null when there is none.
    void *takeMemory();
    // Queues the record made in memory from takeMemory(); on failure it is
    // released again.
    void enqueue(FrameRecord *record);
    // Destroys a record and keeps its memory as the newest spare.
    void release(FrameRecord *record);

    QList<FrameRecord *> frames_;
    // Memory of removed records, oldest first; only the older one is reused.
    void *spares_[2] = {nullptr, nullptr};
    int spareCount_ = 0;
};

} // namespace brenlow

#endif
