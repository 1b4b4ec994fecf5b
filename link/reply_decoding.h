// Judging replies and storing the data they carry into the image.
#ifndef BRENLOW_REPLY_DECODING_H
#define BRENLOW_REPLY_DECODING_H

#include "image/register_image.h"

namespace brenlow {

enum ReplyKind { ReplyInvalid, ReplyAck, ReplyData };

// ACK, data reply with a correct checksum, or invalid. A length beyond the
// array's own size is invalid.
ReplyKind validateReply(const QByteArray &reply, int length);

// The value of a data character. Lenient on purpose: a reply is judged by its
// frame and checksum alone, so every character decodes, without an error, to
// a value whose low 4 bits the decoders keep (":" to "?" read as 10 to 15,
// "a" to "f" like "A" to "F").
int hexNibble(int c);

// Stores the data characters of an accepted reply to the frame `head` into
// the image. The caller holds imageMutex. Units outside their area are not
// written; the others are.
void decodeReply(RegisterImage &image, const FrameRecord &head, const QByteArray &reply);

} // namespace brenlow

#endif
