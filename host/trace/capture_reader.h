// Captures read back for --decode: the host's own --trace-file, or the
// hex dump of `socat -x -v` between the host's port and the controller's,
// whose '>' marks what went to the controller.
#ifndef BRENLOW_HOST_CAPTURE_READER_H
#define BRENLOW_HOST_CAPTURE_READER_H

#include "host/trace/frame_decoder.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace host {

struct CaptureEvent
{
    enum Kind {
        Frame,    // a request or a reply, whole or as far as it came
        Stray,    // bytes that start no frame
        Discarded // a reply the host discarded while settling, as it noted it
    };
    QString time; // as the capture gives it
    bool toController = false;
    QByteArray bytes;
    Kind kind = Frame;
    QString note; // Discarded: the host's words
};

// The events of a capture file; empty on success, else "FILE:LINE: why".
// note tells what was put right on the way (socat's faulty time stamps), or
// stays empty.
QString readCapture(const QString &path, std::vector<CaptureEvent> *events, QString *note);

// An event with what it says: the decoder's words and, for a frame, its fields.
struct DecodedEvent
{
    CaptureEvent event;
    QString text;
    FrameFields fields;
};

// Each event read as the frames before it give it to be read.
std::vector<DecodedEvent> decodeEvents(const std::vector<CaptureEvent> &events);

// One trace line per event, as the host's --trace-file writes them: the
// time, the direction, the bytes and what they say.
QStringList decodeCapture(const std::vector<CaptureEvent> &events);

} // namespace host

#endif
