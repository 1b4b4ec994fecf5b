#include "link/forward_frames.h"

#include "driver/areas.h"
#include "link/frame_encoding.h"

#include <algorithm>

namespace brenlow {

namespace {

// Appends the low 8·bytes bits of value, most significant byte first.
void appendBigEndian(QByteArray &frame, quint32 value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        frame.append(char(quint8(value >> shift)));
}

// Bytes 0 to 20: the length byte, then the request's own fields.
QByteArray forwardHeader(const VarRecord &request, quint32 frameLength)
{
    // Room for the whole frame, so that building it allocates once.
    QByteArray frame;
    frame.reserve(int(frameLength));
    appendBigEndian(frame, frameLength, 1);
    appendBigEndian(frame, quint32(request.tagId), 1);
    appendBigEndian(frame, quint32(request.isWrite), 1);
    appendBigEndian(frame, quint32(request.nodeId), 1);
    appendBigEndian(frame, quint32(request.station), 1);
    appendBigEndian(frame, quint32(request.areaType), 2);
    appendBigEndian(frame, quint32(request.start), 4);
    appendBigEndian(frame, quint32(request.count), 2);
    appendBigEndian(frame, quint32(request.extA), 4);
    appendBigEndian(frame, quint32(request.extB), 4);
    return frame;
}

// Appends the low byte of the sum of every byte so far, length byte included.
void appendChecksum(QByteArray &frame)
{
    quint32 sum = 0;
    for (int done = 0; done < frame.size(); done += 0xFFFF) {
        const int chunk = std::min(frame.size() - done, 0xFFFF);
        sum += byteSum(frame.constData() + done, quint16(chunk));
    }
    frame.append(char(quint8(sum)));
}

const quint32 ForwardHeaderBytes = 21;

} // namespace

void buildForwardWrite(LinkContext &context, const VarRecord &request)
{
    // The length byte counts the checksum and carries the length modulo 256.
    const quint32 length = ForwardHeaderBytes + quint32(request.data.size()) + 1;
    QByteArray frame = forwardHeader(request, length);
    frame.append(request.data);
    appendChecksum(frame);
    // framesPerRequest and framesDone keep what the previous request left.
    queueFrame(context.pendingFrames, request, frame, 1, 0, 0);
    // Stored whatever commFailed says: the image shows a forwarded write from
    // the moment it is built. Where SetRegisterData stored it already while
    // communication failed, this store writes the same values again.
    storeRecord(context.image, context.imageMutex, request);
}

void buildForwardRead(LinkContext &context, const VarRecord &request)
{
    const int named = areaTypeOfName(request.areaName);
    if (named < 0)
        return;
    QByteArray frame = forwardHeader(request, ForwardHeaderBytes + 1);
    appendChecksum(frame);
    // Two characters per bit byte, four per word; like every field the
    // count is not range-tested, so the figures are carried modulo 2^32.
    const quint32 charsPerUnit = isBitArea(named) ? 2 : 4;
    const quint32 dataChars = charsPerUnit * quint32(request.count);
    queueFrame(context.pendingFrames, request, frame, qint32(dataChars + 4), 1, qint32(dataChars));
    beginOneFrameRequest(context.com);
}

} // namespace brenlow
