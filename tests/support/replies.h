// Replies of the controller as the tests build them, written apart from the
// driver's own frame code.
#ifndef BRENLOW_TEST_REPLIES_H
#define BRENLOW_TEST_REPLIES_H

#include "driver/brenlow.h"

#include <QtCore/QByteArray>

// STX, the characters, ETX and the two upper-case hex digits of the byte sum
// of the characters and ETX.
inline QByteArray dataReply(const QByteArray &chars)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray body = chars;
    body.append('\x03');
    unsigned sum = 0;
    for (int i = 0; i < body.size(); ++i)
        sum += static_cast<unsigned char>(body.at(i));
    QByteArray out(1, '\x02');
    out.append(body);
    out.append(digits[(sum >> 4) & 0xF]);
    out.append(digits[sum & 0xF]);
    return out;
}

inline QByteArray ackReply()
{
    return QByteArray(1, '\x06');
}

// A correct reply to the frame: ACK for a write, zero data for a read.
inline QByteArray answerTo(const FrameRecord &frame)
{
    if (frame.replyLength == 1)
        return ackReply();
    return dataReply(QByteArray(frame.dataChars, '0'));
}

#endif
