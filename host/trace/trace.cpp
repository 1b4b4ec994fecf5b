#include "host/trace/trace.h"

#include "host/platform/wall_clock.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>

namespace host {

const char DiscardedNote[] = "discarded while settling";

namespace {

const char *logName = "brenlow-host";

} // namespace

void setLogName(const char *program)
{
    logName = program;
}

void logMessage(const QString &text)
{
    // One line, whatever the text carries from outside: control characters
    // (a NUL, a line break, an escape code) become '?'.
    QString safe = text;
    for (QChar &c : safe) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('?');
    }
    const QByteArray line = QByteArray(logName) + ": " + safe.toLocal8Bit() + '\n';
    fwrite(line.constData(), 1, size_t(line.size()), stderr);
    fflush(stderr);
}

FrameTrace::FrameTrace(bool toStderr, const QString &filePath)
    : toStderr_(toStderr), filePath_(filePath), origin_(std::chrono::steady_clock::now())
{}

FrameTrace::~FrameTrace()
{
    if (file_)
        fclose(file_);
}

QString FrameTrace::open()
{
    if (filePath_.isEmpty())
        return QString();
    file_ = fopen(QFile::encodeName(filePath_).constData(), "w");
    if (!file_)
        return QString::fromLatin1("--trace-file: cannot open %1: %2")
            .arg(filePath_, QString::fromLocal8Bit(strerror(errno)));
    return QString();
}

void FrameTrace::sent(const QByteArray &bytes)
{
    if (toStderr_ || file_)
        line("TX", bytes, decoder_.request(bytes));
}

void FrameTrace::received(const QByteArray &bytes)
{
    if (toStderr_ || file_)
        line("RX", bytes, decoder_.reply(bytes));
}

void FrameTrace::discarded(const QByteArray &bytes, int afterMs)
{
    if (toStderr_ || file_)
        line("RX", bytes,
             QString::fromLatin1("%1 (%2 ms after the frame)")
                 .arg(QLatin1String(DiscardedNote))
                 .arg(afterMs));
}

void FrameTrace::line(const char *direction, const QByteArray &bytes, const QString &decoded)
{
    const QByteArray body = traceBody(direction, bytes, decoded).toLatin1() + '\n';
    if (toStderr_) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
        const QByteArray text =
            QString::fromLatin1("[%1] ").arg(seconds, 10, 'f', 6).toLatin1() + body;
        fputs(text.constData(), stderr);
        fflush(stderr);
    }
    if (file_) {
        const QByteArray text = wallClockNow().toLatin1() + ' ' + body;
        fputs(text.constData(), file_);
        fflush(file_);
    }
}

QString traceBody(const char *direction, const QByteArray &bytes, const QString &decoded)
{
    return QString::fromLatin1("%1 %2  %3  %4")
        .arg(QLatin1String(direction))
        .arg(bytes.size(), 3)
        .arg(hexAndText(bytes), decoded);
}

QString hexAndText(const QByteArray &bytes)
{
    QString hex;
    QString printable;
    for (int i = 0; i < bytes.size(); ++i) {
        const quint8 b = quint8(bytes.at(i));
        hex += QString::fromLatin1("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
        printable +=
            (b >= 0x20 && b < 0x7F) ? QChar(QLatin1Char(char(b))) : QChar(QLatin1Char('.'));
    }
    return hex + QLatin1Char('|') + printable + QLatin1Char('|');
}

} // namespace host
