#include "link/forward_frames.h"

#include "driver/areas.h"
#include "link/frame_encoding.h"

#include <algorithm>

namespace brenlow {

namespace {

const int ForwardHeaderBytes = 21;

// Stores the low 8·bytes bits of value at out, most significant byte first;
// the byte after them.
char *putBigEndian(char *out, quint32 value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        *out++ = char(quint8(value >> shift));
    return out;
}

// Bytes 0 to 20: the length byte, then the request's own fields.
void putHeader(char *out, const VarRecord &request, quint32 frameLength)
{
    out = putBigEndian(out, frameLength, 1);
    out = putBigEndian(out, quint32(request.tagId), 1);
    out = putBigEndian(out, quint32(request.isWrite), 1);
    out = putBigEndian(out, quint32(request.nodeId), 1);
    out = putBigEndian(out, quint32(request.station), 1);
    out = putBigEndian(out, quint32(request.areaType), 2);
    out = putBigEndian(out, quint32(request.start), 4);
    out = putBigEndian(out, quint32(request.count), 2);
    out = putBigEndian(out, quint32(request.extA), 4);
    putBigEndian(out, quint32(request.extB), 4);
}

// The low byte of the sum of n bytes, length byte included.
char checksum(const char *bytes, int n)
{
    quint32 sum = 0;
    for (int done = 0; done < n; done += 0xFFFF) {
        const int chunk = std::min(n - done, 0xFFFF);
        sum += byteSum(bytes + done, quint16(chunk));
    }
    return char(quint8(sum));
}

} // namespace

void buildForwardWrite(LinkContext &context, const VarRecord &request)
{
    // The length byte counts the checksum and carries the length modulo 256.
    const quint32 length = ForwardHeaderBytes + quint32(request.data.size()) + 1;
    char header[ForwardHeaderBytes];
    putHeader(header, request, length);
    // Room for the whole frame, so that building it allocates once.
    QByteArray frame;
    frame.reserve(int(length));
    frame.append(header, ForwardHeaderBytes);
    frame.append(request.data);
    frame.append(checksum(frame.constData(), frame.size()));
    // framesPerRequest and framesDone keep what the previous request left.
    context.pendingFrames.appendFrame(frame.constData(), frame.size(), request, 1, 0, 0);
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
    char frame[ForwardHeaderBytes + 1];
    putHeader(frame, request, ForwardHeaderBytes + 1);
    frame[ForwardHeaderBytes] = checksum(frame, ForwardHeaderBytes);
    // Two characters per bit byte, four per word; like every field the
    // count is not range-tested, so the figures are carried modulo 2^32.
    const quint32 charsPerUnit = isBitArea(named) ? 2 : 4;
    const quint32 dataChars = charsPerUnit * quint32(request.count);
    context.pendingFrames.appendFrame(frame, ForwardHeaderBytes + 1, request, qint32(dataChars + 4),
                                      1, qint32(dataChars));
    beginOneFrameRequest(context.com);
}

} // namespace brenlow
