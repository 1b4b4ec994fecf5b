/*
 * Writes the host's messages and the trace of frames to stderr, flushed line by line. sent(),
 * received() and discarded() pick the note and do nothing when the trace is off; line() adds time,
 * direction and count and lets hexAndText() render the bytes.
 */
#include "host/trace.h"

#include <cstdio>

namespace host {

void logMessage(const QString &text)
{
    // readHostTrace() skips lines with this prefix, so the two must stay alike.
    const QByteArray line = "brenlow-host: " + text.toLocal8Bit() + '\n';
    fputs(line.constData(), stderr);
    fflush(stderr);
}

FrameTrace::FrameTrace(bool enabled) : enabled_(enabled), origin_(std::chrono::steady_clock::now())
{}

void FrameTrace::sent(const QByteArray &bytes) const
{
    if (enabled_)
        line("TX", bytes, QString());
}

void FrameTrace::received(const QByteArray &bytes, int wanted) const
{
    if (!enabled_)
        return;
    if (bytes.isEmpty())
        line("RX", bytes, QString::fromLatin1("no reply (wanted %1)").arg(wanted));
    else if (bytes.size() != wanted)
        line("RX", bytes, QString::fromLatin1("(wanted %1)").arg(wanted));
    else
        line("RX", bytes, QString());
}

void FrameTrace::discarded(const QByteArray &bytes, int afterMs) const
{
    if (enabled_)
        line("RX", bytes,
             QString::fromLatin1("discarded (%1 ms after the frame, while settling)").arg(afterMs));
}

void FrameTrace::line(const char *direction, const QByteArray &bytes, const QString &note) const
{
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
    // hostLine() reads this layout back, down to the two spaces after the count. 13 ms is shown as
    // "[  0.013000]", ten characters between the brackets.
    QByteArray text = QString::fromLatin1("[%1] %2 %3  ")
                          .arg(seconds, 10, 'f', 6)
                          .arg(QLatin1String(direction))
                          .arg(bytes.size(), 3)
                          .toLatin1();
    text += hexAndText(bytes).toLatin1();
    if (!note.isEmpty())
        text += ' ' + note.toLatin1();
    text += '\n';
    fputs(text.constData(), stderr);
    fflush(stderr);
}

QString hexAndText(const QByteArray &bytes)
{
    QString hex;
    QString printable;
    for (int i = 0; i < bytes.size(); ++i) {
        const quint8 b = quint8(bytes.at(i));
        // Three characters for each byte here and one in the text, which is how hostLine() finds
        // its way. A zero byte becomes '.' in the text, so fputs() does not stop at it.
        hex += QString::fromLatin1("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
        printable +=
            (b >= 0x20 && b < 0x7F) ? QChar(QLatin1Char(char(b))) : QChar(QLatin1Char('.'));
    }
    return hex + QLatin1Char('|') + printable + QLatin1Char('|');
}

} // namespace host
