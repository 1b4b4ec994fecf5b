/*
 * Writes each frame as a line to stderr, to a file or to both, with the decoder's words after the
 * bytes. The stderr line carries the seconds since construction, the file line the wall clock.
 * open() must succeed before lines reach the file, and sent() must come before the received() that
 * answers it, as the decoder keeps the last request.
 */
#include "host/trace/frame_trace.h"

#include "host/output/messages.h"
#include "host/platform/wall_clock.h"
#include "host/trace/protocol_text.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstring>

namespace host {

const char DiscardedNote[] = "discarded while settling";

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
    // No path means no file was asked for, which is not an error.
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

// Goes past the decoder, so discarded bytes are not judged as the reply to the last request.
void FrameTrace::discarded(const QByteArray &bytes, int afterMs)
{
    if (toStderr_ || file_)
        line("RX", bytes,
             QString::fromLatin1("%1 (%2 ms after the frame)")
                 .arg(QLatin1String(DiscardedNote))
                 .arg(afterMs));
}

void FrameTrace::discardedAtOpening(const QByteArray &bytes)
{
    if (toStderr_ || file_)
        line("RX", bytes,
             QString::fromLatin1("%1 (at the port's opening, before any frame)")
                 .arg(QLatin1String(DiscardedNote)));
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
        // Flushed line by line, so a failure shows at once. The first one ends the file trace:
        // file_ becomes null, which stops further writes and a second fclose() in the destructor.
        if (fputs(text.constData(), file_) < 0 || fflush(file_) != 0) {
            logMessage(QString::fromLatin1("--trace-file: cannot write %1: %2")
                           .arg(filePath_, QString::fromLocal8Bit(strerror(errno))));
            fclose(file_);
            file_ = nullptr;
            fileLost_ = true;
        }
    }
}

QString traceBody(const char *direction, const QByteArray &bytes, const QString &decoded)
{
    // The last two texts go in by one arg() call, so a percent sign with a digit among the bytes'
    // text is not taken for a place marker.
    return QString::fromLatin1("%1 %2  %3  %4")
        .arg(QLatin1String(direction))
        .arg(bytes.size(), 3)
        .arg(hexAndText(bytes), decoded);
}

} // namespace host
