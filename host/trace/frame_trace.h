// The frame trace: every frame on stderr (--trace) and in a
// file (--trace-file), each decoded beside its hex.
#ifndef BRENLOW_HOST_FRAME_TRACE_H
#define BRENLOW_HOST_FRAME_TRACE_H

#include "host/trace/frame_decoder.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace host {

// Every frame sent and reply received: on stderr stamped with the seconds
// since the trace began, in the file with the time of day.
class FrameTrace
{
public:
    FrameTrace(bool toStderr, const QString &filePath);
    ~FrameTrace();

    // Opens the file; empty on success, else why not.
    QString open();
    void sent(const QByteArray &bytes);
    void received(const QByteArray &bytes);
    void discarded(const QByteArray &bytes, int afterMs);
    // Discarded at the port's opening, before any frame of this run.
    void discardedAtOpening(const QByteArray &bytes);
    // The file could not be written: the trace there is cut short (said on
    // stderr when it happened). Read from any thread.
    bool fileLost() const { return fileLost_; }

private:
    FrameTrace(const FrameTrace &) = delete;
    FrameTrace &operator=(const FrameTrace &) = delete;

    void line(const char *direction, const QByteArray &bytes, const QString &decoded);

    bool toStderr_;
    QString filePath_;
    FILE *file_ = nullptr;
    std::atomic<bool> fileLost_{false};
    FrameDecoder decoder_;
    std::chrono::steady_clock::time_point origin_;
};

// What a discarded reply's line says after its bytes; --decode keeps it.
extern const char DiscardedNote[];

// "TX  11  02 30 ... |.010C804.73|  read D 100-101: 2 words": a trace line
// without its time.
QString traceBody(const char *direction, const QByteArray &bytes, const QString &decoded);

} // namespace host

#endif
