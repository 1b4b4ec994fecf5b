// Judging replies and storing the data they carry into the image.
#ifndef BRENLOW_REPLY_DECODING_H
#define BRENLOW_REPLY_DECODING_H

#include "image/register_image.h"

namespace brenlow {

enum ReplyKind { ReplyInvalid, ReplyAck, ReplyData };

// ACK, data reply with a correct checksum, or invalid. A length beyond the
// array's own size is invalid.
ReplyKind validateReply(const QByteArray &reply, int length);

int hexNibble(int c);

// Stores the data characters of an accepted reply to the frame `head` into
// the image. The caller holds imageMutex. Units outside their area are not
// written; the others are.
void decodeReply(RegisterImage &image, const FrameRecord &head, const QByteArray &reply);

void decodeBits(const QByteArray &reply, const FrameRecord &head, quint8 *store, int bytes);
void decodeWords(const QByteArray &reply, const FrameRecord &head, quint16 *store, int words);
void decodeDwords(const QByteArray &reply, const FrameRecord &head, quint32 *store, int counters);

} // namespace brenlow

#endif
