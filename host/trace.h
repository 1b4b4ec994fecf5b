// Messages and the frame trace, both on stderr.
#ifndef BRENLOW_HOST_TRACE_H
#define BRENLOW_HOST_TRACE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>

namespace host {

// "brenlow-host: text" on a line of its own.
void logMessage(const QString &text);

// Every frame sent and reply received, in hex and printable ASCII, stamped
// with the seconds since the trace began.
class FrameTrace
{
public:
    explicit FrameTrace(bool enabled);

    bool enabled() const { return enabled_; }
    void sent(const QByteArray &bytes) const;
    void received(const QByteArray &bytes, int wanted) const;
    void discarded(const QByteArray &bytes, int afterMs) const;

private:
    void line(const char *direction, const QByteArray &bytes, const QString &note) const;

    bool enabled_;
    std::chrono::steady_clock::time_point origin_;
};

// "02 30 31 |.01|": the bytes in hex, then as text with '.' for the rest.
QString hexAndText(const QByteArray &bytes);

} // namespace host

#endif
