// The controller protocol's control characters, and the hex and printable
// text the trace, the decoder and the capture reader show bytes in.
#ifndef BRENLOW_HOST_PROTOCOL_TEXT_H
#define BRENLOW_HOST_PROTOCOL_TEXT_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace host {

const char Stx = 0x02;
const char Etx = 0x03;
const char Ack = 0x06;
const char Nak = 0x15;

// The value of a hex digit of either case, or -1 for any other character.
int hexValue(int c);
// "0A": a byte as two upper-case hex digits.
QString hexByte(int b);
// The bytes as text, '.' for what is not printable.
QString printableText(const QByteArray &bytes);
// "02 30 31 |.01|": the bytes in hex, then as printable text.
QString hexAndText(const QByteArray &bytes);

} // namespace host

#endif
