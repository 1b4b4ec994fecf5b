#include "link/frame_encoding.h"

#include "driver/areas.h"
#include "driver/shared_access.h"

namespace brenlow {

namespace {

// "X" has no force address.
bool isForceable(int areaType)
{
    return isBitArea(areaType) && isDeviceWritable(areaType);
}

// A word frame's byte count field carries at most 127 words.
bool fitsWordFrame(int count)
{
    return count >= 0 && count <= MaxWordsPerFrame;
}

// The longest serial frame: a write of 255 data bytes.
const int MaxFrameChars = 2 * MaxFrameDataBytes + 11;

// A frame put together on the stack and made into its QByteArray once.
class FrameText
{
public:
    explicit FrameText(char command)
    {
        chars_[0] = Stx;
        chars_[1] = command;
    }

    // Appends the low 4·digits bits of value as hex digits, most significant first.
    void appendHex(quint32 value, int digits)
    {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            chars_[size_++] = hexDigit(int((value >> shift) & 0xF));
    }

    // ETX, then the byte sum from the command character up to and including ETX.
    void finish()
    {
        chars_[size_++] = Etx;
        appendHex(byteSum(chars_ + 1, quint16(size_ - 1)), 2);
    }

    // Queues the finished frame for request.
    void queue(FrameQueue &pendingFrames, const VarRecord &request, int replyLength, int dataOffset,
               int dataChars) const
    {
        pendingFrames.appendFrame(chars_, size_, request, replyLength, dataOffset, dataChars);
    }

private:
    char chars_[MaxFrameChars];
    int size_ = 2;
};

// Byte address of the request's first unit, modulo 2^32 (the frame keeps 16 bits).
// A request whose type is no word area is addressed from 0.
quint32 wordAddress(const VarRecord &request)
{
    const quint32 start = quint32(request.start);
    if (!isWordArea(request.areaType))
        return start * 2;
    const quint32 unitBytes = quint32(unitBits(request.areaType) / 8);
    return areaTable[request.areaType].memoryBase + start * unitBytes;
}

// Command "0" for `bytes` bytes from `address`; the reply carries two
// characters per byte between STX and ETX.
void queueReadFrame(LinkContext &context, const VarRecord &request, quint32 address, int bytes)
{
    FrameText frame('0');
    frame.appendHex(address, 4);
    frame.appendHex(quint32(bytes), 2);
    frame.finish();
    frame.queue(context.pendingFrames, request, 2 * bytes + 4, 1, 2 * bytes);
    beginOneFrameRequest(context.com);
}

} // namespace

char hexDigit(int v)
{
    return char(v < 10 ? '0' + v : 'A' + (v - 10));
}

quint32 byteSum(const char *bytes, quint16 n)
{
    // Four sums side by side, so that the additions need not wait on each other.
    const quint8 *b = reinterpret_cast<const quint8 *>(bytes);
    quint32 sums[4] = {0, 0, 0, 0};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        sums[0] += b[i];
        sums[1] += b[i + 1];
        sums[2] += b[i + 2];
        sums[3] += b[i + 3];
    }
    for (; i < n; ++i)
        sums[0] += b[i];
    return sums[0] + sums[1] + sums[2] + sums[3];
}

void beginOneFrameRequest(ComInfo &com)
{
    comWrite(com.framesPerRequest, 1);
    comWrite(com.framesDone, 0);
}

void buildReadFrame(LinkContext &context, const VarRecord &request)
{
    // The frame follows the area's name; its address follows areaType.
    const int named = areaTypeOfName(request.areaName);
    if (isBitArea(named))
        buildReadBits(context, request);
    else if (isWordArea(named))
        buildReadWords(context, request);
}

void buildWriteFrame(LinkContext &context, const VarRecord &request)
{
    if (isForceable(request.areaType))
        buildForceBit(context, request);
    else if (isWordArea(request.areaType))
        buildWriteWords(context, request);
    // While communication is failing, host writes reach the image when queued.
    if (!context.commFailed.load())
        storeRecord(context.image, context.imageMutex, request);
}

void buildReadWords(LinkContext &context, const VarRecord &request)
{
    if (fitsWordFrame(request.count))
        queueReadFrame(context, request, wordAddress(request), 2 * request.count);
}

void buildReadBits(LinkContext &context, const VarRecord &request)
{
    if (request.count < 0 || request.count > MaxBitBytesPerFrame)
        return;
    const quint32 base = isBitArea(request.areaType) ? areaTable[request.areaType].memoryBase : 0;
    queueReadFrame(context, request, base + quint32(request.start / 8), request.count);
}

void buildWriteWords(LinkContext &context, const VarRecord &request)
{
    if (!fitsWordFrame(request.count))
        return;
    const int n = 2 * request.count;
    FrameText frame('1');
    frame.appendHex(wordAddress(request), 4);
    frame.appendHex(quint32(n), 2);
    // Data bytes as they stand (words low byte first); missing ones go as 00.
    for (int i = 0; i < n; ++i)
        frame.appendHex(i < request.data.size() ? quint8(request.data.at(i)) : 0, 2);
    frame.finish();
    frame.queue(context.pendingFrames, request, 1, 0, 0);
    beginOneFrameRequest(context.com);
}

void buildForceBit(LinkContext &context, const VarRecord &request)
{
    if (!isForceable(request.areaType))
        return;
    const bool on = !request.data.isEmpty() && request.data.at(0) == 1;
    const quint32 address = areaTable[request.areaType].forceBase + quint32(request.start);
    FrameText frame(on ? '7' : '8');
    // The one field sent low byte first.
    frame.appendHex(address & 0xFF, 2);
    frame.appendHex((address >> 8) & 0xFF, 2);
    frame.finish();
    frame.queue(context.pendingFrames, request, 1, 0, 0);
    beginOneFrameRequest(context.com);
}

} // namespace brenlow
