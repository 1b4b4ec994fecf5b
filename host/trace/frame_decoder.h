// What the frames on the line say, read from their bytes alone: requests of
// the controller's ASCII protocol and forwarding frames, and each reply
// judged against the request before it. Written apart from the driver's own
// framing, so that one misreading cannot hide on both sides.
#ifndef BRENLOW_HOST_FRAME_DECODER_H
#define BRENLOW_HOST_FRAME_DECODER_H

#include "host/model/area_table.h"
#include "host/trace/protocol_text.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <vector>

namespace host {

// What the frame decoded last carries, field by field.
struct FrameFields
{
    // A request: "read", "write", "force", "forwarded read" or "forwarded
    // write"; empty for a frame that is none of them.
    QString command;
    QString area;    // the area it names, or empty
    QString address; // its first unit in the area's own text
    int units = 0;
    std::vector<quint32> values; // a write's or a read reply's units (bits 0/1); a force's state
    int station = -1;            // a forwarding frame's
    // A reply: "ok" (the data a read asked for), "ack", "nak", "no reply",
    // "bad length", "checksum error" or "bad reply".
    QString outcome;
};

class FrameDecoder
{
public:
    // "read D 100-101: 2 words", "force M 12 on", "write D 200 = 7", with
    // a checksum error or an unknown frame named as such.
    QString request(const QByteArray &bytes);
    // "D 100-101 = 4660 43981", "ACK", "NAK", "no reply (wanted 12)",
    // "bad length: ...", "checksum error: ...", against the last request.
    QString reply(const QByteArray &bytes);

    // The fields of the frame that request() or reply() decoded last.
    const FrameFields &fields() const { return fields_; }

private:
    // What the last request asked for, to read its reply by.
    struct Asked
    {
        bool known = false;
        bool read = false;
        const AreaSpec *area = nullptr;
        int index = 0;     // first unit: bit, word or counter
        int byteCount = 0; // bytes of memory a read carries back
        int replyLength = 0;
    };

    QString asciiRequest(const QByteArray &bytes);
    QString forwardRequest(const QByteArray &bytes);
    QString replyText(const QByteArray &bytes);
    QString dataReply(const QByteArray &bytes);
    // Fills the fields of a request for units of the area.
    void named(const char *command, const AreaSpec *area, int index, int units);
    // What the reply is, against the request before it.
    QString replyOutcome(const QByteArray &bytes, const QString &text) const;

    Asked asked_;
    FrameFields fields_;
};

// "D 100-101", "X 0-17", "CV32 200": units [index, index + units) of the area.
QString unitRange(const AreaSpec &area, int index, int units);

} // namespace host

#endif
