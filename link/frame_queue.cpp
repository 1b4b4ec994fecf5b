#include "link/frame_queue.h"

#include <new>
#include <utility>

namespace brenlow {

FrameQueue::~FrameQueue()
{
    clearFrames();
    for (int i = 0; i < spareCount_; ++i)
        ::operator delete(spares_[i]);
}

void *FrameQueue::takeMemory()
{
    // With only one spare it is the memory of the record removed last.
    if (spareCount_ < 2)
        return ::operator new(sizeof(FrameRecord), std::nothrow);
    void *memory = spares_[0];
    spares_[0] = spares_[1];
    spareCount_ = 1;
    return memory;
}

void FrameQueue::enqueue(FrameRecord *record)
{
    try {
        frames_.append(record);
    } catch (const std::bad_alloc &) {
        release(record);
    }
}

void FrameQueue::release(FrameRecord *record)
{
    record->~FrameRecord();
    if (spareCount_ == 2) {
        ::operator delete(spares_[0]);
        spares_[0] = spares_[1];
        spareCount_ = 1;
    }
    spares_[spareCount_++] = record;
}

void FrameQueue::appendFrame(const FrameRecord &frame)
{
    // The copy shares the frame's strings and arrays; on any allocation
    // failure the queue stays as it was.
    void *memory = takeMemory();
    if (memory)
        enqueue(new (memory) FrameRecord(frame));
}

void FrameQueue::appendFrame(QByteArray bytes, const VarRecord &var, int replyLength,
                             int dataOffset, int dataChars)
{
    void *memory = takeMemory();
    if (!memory)
        return;
    const int length = bytes.size();
    enqueue(new (memory)
                FrameRecord{std::move(bytes), length, replyLength, dataOffset, dataChars, var});
}

void FrameQueue::removeHeadFrame()
{
    if (!frames_.isEmpty())
        release(frames_.takeFirst());
}

void FrameQueue::clearFrames()
{
    // The head last, so that its memory is the newest spare and the next
    // record does not take its address.
    while (!frames_.isEmpty())
        release(frames_.takeLast());
}

} // namespace brenlow
