#include "link/frame_queue.h"

#include <cstring>
#include <new>

namespace brenlow {

namespace {

// The characters as a record's bytes, in its own array when no one else
// holds it and it has room.
void setBytes(QByteArray &bytes, const char *chars, int size)
{
    if (bytes.isDetached() && bytes.capacity() >= size) {
        bytes.resize(size);
        std::memcpy(bytes.data(), chars, size_t(size));
    } else {
        bytes = QByteArray(chars, size);
    }
}

} // namespace

FrameQueue::~FrameQueue()
{
    clearFrames();
    for (int i = 0; i < spareCount_; ++i)
        delete spares_[i];
}

FrameRecord *FrameQueue::takeRecord()
{
    // With only one spare it is the record removed last.
    if (spareCount_ < 2)
        return new (std::nothrow) FrameRecord;
    FrameRecord *record = spares_[0];
    spares_[0] = spares_[1];
    spareCount_ = 1;
    return record;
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
    // Moved out, so that the values are released by inline reference
    // counting, which ThreadSanitizer sees.
    record->var = VarRecord();
    if (!record->bytes.isDetached())
        record->bytes = QByteArray();
    if (spareCount_ == 2) {
        delete spares_[0];
        spares_[0] = spares_[1];
        spareCount_ = 1;
    }
    spares_[spareCount_++] = record;
}

void FrameQueue::appendFrame(const FrameRecord &frame)
{
    // The copy shares the frame's strings and arrays; on any allocation
    // failure the queue stays as it was.
    FrameRecord *record = takeRecord();
    if (!record)
        return;
    *record = FrameRecord(frame);
    enqueue(record);
}

void FrameQueue::appendFrame(const char *chars, int size, const VarRecord &var, int replyLength,
                             int dataOffset, int dataChars)
{
    FrameRecord *record = takeRecord();
    if (!record)
        return;
    setBytes(record->bytes, chars, size);
    record->length = size;
    record->replyLength = replyLength;
    record->dataOffset = dataOffset;
    record->dataChars = dataChars;
    record->var = VarRecord(var);
    record->reserved1 = 0;
    record->reserved2 = 0;
    record->reserved3 = 0;
    enqueue(record);
}

void FrameQueue::removeHeadFrame()
{
    if (!frames_.isEmpty())
        release(frames_.takeFirst());
}

void FrameQueue::clearFrames()
{
    // The head last, so that it is the newest spare and the next frame does
    // not take its address.
    while (!frames_.isEmpty())
        release(frames_.takeLast());
}

} // namespace brenlow
