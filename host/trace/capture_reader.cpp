/*
 * Reads a saved capture into events and turns the events into decoded lines. readCapture() tells
 * two formats apart by the first line that is not blank. A line of the host's own trace holds one
 * event already, so hostLine() only takes it apart; socat shows chunks as they crossed the line,
 * so StreamFramer first joins and cuts them into frames. decodeEvents() then works through the
 * events in capture order. The readers return an empty string on success and stop at the first
 * error, leaving the events found before it in the vector.
 */
#include "host/trace/capture_reader.h"

#include "host/trace/frame_decoder.h"
#include "host/trace/protocol_text.h"
#include "host/trace/frame_trace.h"

#include <QtCore/QFile>
#include <QtCore/QRegExp>

namespace host {

namespace {

const int ForwardReadLength = 22;
const int SocatBytesPerLine = 16;

QString at(const QString &path, int line, const QString &why)
{
    return QString::fromLatin1("%1:%2: %3").arg(path, QString::number(line), why);
}

// Two hex digits at pos.
bool hexByteAt(const QString &text, int pos, char *byte)
{
    if (pos + 1 >= text.size())
        return false;
    const int high = hexValue(text.at(pos).unicode());
    const int low = hexValue(text.at(pos + 1).unicode());
    if (high < 0 || low < 0)
        return false;
    *byte = char(high * 16 + low);
    return true;
}

// A line of the host's trace: "TIME TX  11  02 30 ... |text|  decoded",
// TIME the time of day (--trace-file) or "[seconds]" (--trace).
QString hostLine(const QString &text, CaptureEvent *event)
{
    QString rest;
    if (text.startsWith(QLatin1Char('['))) {
        // The bracketed time is padded with spaces, so it ends at the bracket and not at the first
        // space: "[  0.013000]" is kept whole.
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return QString::fromLatin1("no ']' after the time");
        event->time = text.left(close + 1);
        rest = text.mid(close + 1).trimmed();
    } else {
        const int space = text.indexOf(QLatin1Char(' '));
        if (space < 0)
            return QString::fromLatin1("no trace line: TIME TX|RX COUNT BYTES");
        event->time = text.left(space);
        rest = text.mid(space + 1);
    }
    // The two spaces after the count belong to the head, so pos then stands on the first hex
    // digit.
    QRegExp head(QLatin1String("^(TX|RX) +(\\d+)  "));
    if (head.indexIn(rest) != 0)
        return QString::fromLatin1("no trace line: TIME TX|RX COUNT BYTES");
    event->toController = head.cap(1) == QLatin1String("TX");
    const int count = head.cap(2).toInt();
    int pos = head.matchedLength();
    // Three characters a byte, two digits and a space, the last byte included: 11 bytes move pos
    // on by 33, to the opening bar.
    for (int i = 0; i < count; ++i, pos += 3) {
        char byte = 0;
        if (!hexByteAt(rest, pos, &byte) || rest.mid(pos + 2, 1) != QLatin1String(" "))
            return QString::fromLatin1("byte %1 of %2 is no hex pair").arg(i + 1).arg(count);
        event->bytes.append(byte);
    }
    // Both bars are looked for by position, as the text itself may hold a '|'. With 3 bytes the
    // closing bar stands 4 after the opening one.
    if (rest.mid(pos, 1) != QLatin1String("|")
        || rest.mid(pos + 1 + count, 1) != QLatin1String("|"))
        return QString::fromLatin1("no |text| after the %1 bytes").arg(count);
    // Other decoded text is dropped, since decodeEvents() makes it anew from the bytes; a discard
    // note cannot be had from them and is kept.
    const QString decoded = rest.mid(pos + count + 2).trimmed();
    if (!event->toController && decoded.startsWith(QLatin1String(DiscardedNote))) {
        event->kind = CaptureEvent::Discarded;
        event->note = decoded;
    }
    return QString();
}

// Frames cut out of what one side sent, chunk by chunk as the capture shows
// it; a frame split over chunks is put together.
class StreamFramer
{
public:
    explicit StreamFramer(std::vector<CaptureEvent> *events) : events_(events) {}

    void add(bool toController, const QString &time, const QByteArray &bytes)
    {
        // A change of direction ends whatever the other side left unfinished. It has to be flushed
        // before toController_ changes, because that decides which bytes start a frame.
        if (!buffer_.isEmpty() && toController != toController_)
            flush();
        // The time is that of the chunk which began the buffer: a frame begun in one chunk and
        // ended in the next shows the first one's time, and so do frames cut from the same buffer
        // after it.
        if (buffer_.isEmpty()) {
            toController_ = toController;
            time_ = time;
        }
        buffer_ += bytes;
        cut();
    }

    // What is left goes out as it came: an unfinished frame or stray bytes.
    void flush()
    {
        if (!buffer_.isEmpty())
            emitEvent(buffer_.size(),
                      startsFrame(buffer_.at(0)) ? CaptureEvent::Frame : CaptureEvent::Stray);
    }

private:
    bool startsFrame(char c) const
    {
        if (c == Stx)
            return true;
        if (toController_)
            return quint8(c) >= ForwardReadLength;
        return c == Ack || c == Nak;
    }

    // The length of the whole frame at the start of the buffer, or 0 while
    // it is not all there.
    int frameLength() const
    {
        const char first = buffer_.at(0);
        if (first == Stx) {
            // Two more bytes follow the Etx: with it at index 8 the frame is 11 long, and a buffer
            // of 10 still waits.
            const int etx = buffer_.indexOf(Etx, 1);
            return etx >= 0 && buffer_.size() >= etx + 3 ? etx + 3 : 0;
        }
        // From the controller, what is left is Ack or Nak, a frame of one byte.
        if (!toController_)
            return 1;
        // startsFrame() lets through no length below ForwardReadLength, so a result of 0 can still
        // mean unfinished.
        const int length = quint8(first);
        return buffer_.size() >= length ? length : 0;
    }

    void cut()
    {
        while (!buffer_.isEmpty()) {
            if (!startsFrame(buffer_.at(0))) {
                // Bytes up to the next possible start go out as one stray event. n begins at 1, so
                // the buffer shrinks on each such pass.
                int n = 1;
                while (n < buffer_.size() && !startsFrame(buffer_.at(n)))
                    ++n;
                emitEvent(n, CaptureEvent::Stray);
                continue;
            }
            const int length = frameLength();
            // The unfinished frame stays in buffer_ for the next chunk or for flush().
            if (length == 0)
                return;
            emitEvent(length, CaptureEvent::Frame);
        }
    }

    void emitEvent(int length, CaptureEvent::Kind kind)
    {
        CaptureEvent event;
        event.time = time_;
        event.toController = toController_;
        event.bytes = buffer_.left(length);
        event.kind = kind;
        events_->push_back(event);
        buffer_ = buffer_.mid(length);
    }

    std::vector<CaptureEvent> *events_;
    QByteArray buffer_;
    bool toController_ = false;
    QString time_;
};

// socat 1.7.4 to 1.8.1.0 print a stamp's microseconds where its nanoseconds
// belong: nine digits whose first three are always 0, so that 13 ms read as
// 13 us, or as a second where a second's count turns over. Told by every
// stamp of the capture being so.
bool microsecondsAsNanoseconds(const QStringList &stamps)
{
    // The match also demands nine digits, which microsecondStamp() relies on when it cuts by
    // count. One stamp such as 11:01:47.013920464 is enough to leave the whole capture as it is.
    const QRegExp faulty(QLatin1String(".*\\.000\\d{6}"));
    for (const QString &stamp : stamps) {
        if (!faulty.exactMatch(stamp))
            return false;
    }
    return !stamps.isEmpty();
}

// "11:01:47.000920464" as the time it stands for: "11:01:47.920464".
QString microsecondStamp(const QString &stamp)
{
    return stamp.left(stamp.size() - 9) + stamp.right(6);
}

// "> 2026/12/30 10:57:02.000550770  length=9 from=0 to=8", then the bytes
// 16 to a line, each chunk ended by "--". Faulty stamps are put right, and
// note says so.
QString readSocat(const QString &path, const QStringList &lines, std::vector<CaptureEvent> *events,
                  QString *note)
{
    QStringList stamps;
    QRegExp head(QLatin1String("^([<>]) (\\S+ \\S+)\\s+length=(\\d+) from=\\d+ to=\\d+\\s*$"));
    StreamFramer framer(events);
    int i = 0;
    while (i < lines.size()) {
        const QString &line = lines.at(i);
        if (line.trimmed().isEmpty() || line == QLatin1String("--")) {
            ++i;
            continue;
        }
        if (head.indexIn(line) != 0)
            return at(path, i + 1,
                      QString::fromLatin1("no chunk header: > or <, the time, "
                                          "length=N from=N to=N (a capture of "
                                          "socat -x -v)"));
        const int headLine = i + 1;
        const bool toController = head.cap(1) == QLatin1String(">");
        const int length = head.cap(3).toInt();
        QByteArray bytes;
        ++i;
        while (bytes.size() < length) {
            if (i >= lines.size() || !lines.at(i).startsWith(QLatin1Char(' ')))
                return at(path, headLine,
                          QString::fromLatin1("the chunk has %1 of its %2 bytes")
                              .arg(bytes.size())
                              .arg(length));
            const QString &hex = lines.at(i);
            // A chunk's last line may hold fewer than 16 bytes.
            for (int k = 0; k < SocatBytesPerLine && bytes.size() < length; ++k) {
                // Byte k stands at column 1 + 3k, so 4 for the second and 46 for the sixteenth;
                // what stands further right is not read. Blank or missing columns end the line
                // early, and the chunk goes on with the next.
                if (hex.mid(1 + 3 * k, 2).trimmed().isEmpty())
                    break;
                char byte = 0;
                if (!hexByteAt(hex, 1 + 3 * k, &byte))
                    return at(path, i + 1,
                              QString::fromLatin1("byte %1 of the line is no hex "
                                                  "pair")
                                  .arg(k + 1));
                bytes.append(byte);
            }
            ++i;
        }
        stamps << head.cap(2);
        framer.add(toController, stamps.last(), bytes);
    }
    // Flushed before the stamps are put right, so a last unfinished frame has its time changed
    // too.
    framer.flush();
    if (microsecondsAsNanoseconds(stamps)) {
        // Rewrites the whole vector, so it must have been empty at the call: a time already there
        // would lose digits.
        for (CaptureEvent &event : *events)
            event.time = microsecondStamp(event.time);
        const QString first = stamps.first().section(QLatin1Char(' '), -1);
        *note = QString::fromLatin1("--decode: %1: socat's time stamps hold microseconds where "
                                    "nanoseconds belong (a fault of socat 1.7.4 to 1.8.1.0); "
                                    "shown as the microseconds they are: %2 is %3")
                    .arg(path, first, microsecondStamp(first));
    }
    return QString();
}

QString readHostTrace(const QString &path, const QStringList &lines,
                      std::vector<CaptureEvent> *events)
{
    // One line makes one event, with no framing, and an error names the line it was found on.
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        // A saved stderr holds the host's messages as well.
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1String("brenlow-host: ")))
            continue;
        CaptureEvent event;
        const QString error = hostLine(line, &event);
        if (!error.isEmpty())
            return at(path, i + 1, error);
        events->push_back(event);
    }
    return QString();
}

} // namespace

QString readCapture(const QString &path, std::vector<CaptureEvent> *events, QString *note)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString::fromLatin1("--decode: cannot read %1: %2").arg(path, file.errorString());
    QStringList lines;
    while (!file.atEnd()) {
        // Latin-1 gives one character per byte, so the positions counted by the readers hold.
        QString line = QString::fromLatin1(file.readLine());
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        lines << line;
    }
    // The first line with text decides for the whole file: a socat chunk header begins with an
    // arrow and a space, and anything else is read as the host's trace.
    for (const QString &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        const bool socat =
            line.startsWith(QLatin1String("> ")) || line.startsWith(QLatin1String("< "));
        return socat ? readSocat(path, lines, events, note) : readHostTrace(path, lines, events);
    }
    return QString::fromLatin1("--decode: %1 holds no frames").arg(path);
}

std::vector<DecodedEvent> decodeEvents(const std::vector<CaptureEvent> &events)
{
    // One decoder sees the requests and replies in capture order. Discarded and stray bytes do not
    // reach it, so those events get a text but no fields from it.
    FrameDecoder decoder;
    std::vector<DecodedEvent> out;
    for (const CaptureEvent &event : events) {
        DecodedEvent decoded;
        decoded.event = event;
        if (event.kind == CaptureEvent::Discarded) {
            decoded.text = event.note;
        } else if (event.kind == CaptureEvent::Stray) {
            decoded.text = QString::fromLatin1("discarded: %1 byte%2 that start no frame")
                               .arg(event.bytes.size())
                               .arg(QLatin1String(event.bytes.size() == 1 ? "" : "s"));
        } else {
            decoded.text =
                event.toController ? decoder.request(event.bytes) : decoder.reply(event.bytes);
            decoded.fields = decoder.fields();
        }
        out.push_back(decoded);
    }
    return out;
}

QStringList decodeCapture(const std::vector<CaptureEvent> &events)
{
    QStringList out;
    for (const DecodedEvent &d : decodeEvents(events))
        out << d.event.time + QLatin1Char(' ')
                + traceBody(d.event.toController ? "TX" : "RX", d.event.bytes, d.text);
    return out;
}

} // namespace host
