// Request frames of the controller's ASCII protocol:
// STX, command, hex fields, ETX, two hex digits of the byte sum.
#ifndef BRENLOW_FRAME_ENCODING_H
#define BRENLOW_FRAME_ENCODING_H

#include "link/link_context.h"

namespace brenlow {

const char Stx = 0x02;
const char Etx = 0x03;
const char Ack = 0x06;

// Upper-case hex digit of v (0 to 15).
char hexDigit(int v);
// Sum of n bytes taken as unsigned values.
quint32 byteSum(const char *bytes, quint16 n);

// One frame serves the request now in flight: framesPerRequest 1, framesDone 0.
void beginOneFrameRequest(ComInfo &com);

// Entry points of the scheduler (forwardMode 0).
void buildReadFrame(LinkContext &context, const VarRecord &request);
void buildWriteFrame(LinkContext &context, const VarRecord &request);

// The four frame builders; each appends at most one FrameRecord. A request
// that its frame cannot carry (negative count, over 255 data bytes) builds
// nothing.
void buildReadWords(LinkContext &context, const VarRecord &request);
void buildReadBits(LinkContext &context, const VarRecord &request);
void buildWriteWords(LinkContext &context, const VarRecord &request);
void buildForceBit(LinkContext &context, const VarRecord &request);

} // namespace brenlow

#endif
