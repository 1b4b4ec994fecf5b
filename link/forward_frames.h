// Binary forwarding frames: the request itself, big-endian, with a length
// byte and a one-byte checksum (forwardMode non-zero).
#ifndef BRENLOW_FORWARD_FRAMES_H
#define BRENLOW_FORWARD_FRAMES_H

#include "link/link_context.h"

namespace brenlow {

void buildForwardWrite(LinkContext &context, const VarRecord &request);
// A read whose areaName is none of the twelve builds no frame.
void buildForwardRead(LinkContext &context, const VarRecord &request);

} // namespace brenlow

#endif
