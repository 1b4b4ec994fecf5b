#include "host/trace/protocol_text.h"

namespace host {

int hexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

QString hexByte(int b)
{
    return QString::fromLatin1("%1").arg(b & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
}

QString printableText(const QByteArray &bytes)
{
    QString text;
    for (int i = 0; i < bytes.size(); ++i) {
        const quint8 b = quint8(bytes.at(i));
        text += QLatin1Char(b >= 0x20 && b < 0x7F ? char(b) : '.');
    }
    return text;
}

QString hexAndText(const QByteArray &bytes)
{
    QString hex;
    for (int i = 0; i < bytes.size(); ++i)
        hex += hexByte(bytes.at(i)) + QLatin1Char(' ');
    return hex + QLatin1Char('|') + printableText(bytes) + QLatin1Char('|');
}

} // namespace host
