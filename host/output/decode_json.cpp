#include "host/output/decode_json.h"

#include "host/output/json_writer.h"
#include "host/trace/protocol_text.h"

#include <QtCore/QStringList>

namespace host {

namespace {

QString hexPairs(const QByteArray &bytes)
{
    QStringList pairs;
    for (int i = 0; i < bytes.size(); ++i)
        pairs << hexByte(quint8(bytes.at(i)));
    return pairs.join(QLatin1String(" "));
}

const char *kindName(CaptureEvent::Kind kind)
{
    switch (kind) {
    case CaptureEvent::Stray:
        return "stray";
    case CaptureEvent::Discarded:
        return "discarded";
    default:
        return "frame";
    }
}

QString orNull(const QString &text)
{
    return text.isEmpty() ? QString::fromLatin1("null") : jsonString(text);
}

// "area", "address" and "units" of a frame that names units, and the
// "values" it carries.
QString unitFields(const FrameFields &f)
{
    if (f.area.isEmpty())
        return QString();
    QStringList values;
    for (quint32 v : f.values)
        values << QString::number(v);
    return QString::fromLatin1(",\"area\":%1,\"address\":%2,\"units\":%3")
               .arg(jsonString(f.area), jsonString(f.address))
               .arg(f.units)
        + (values.isEmpty()
               ? QString()
               : QString::fromLatin1(",\"values\":[%1]").arg(values.join(QLatin1String(","))));
}

} // namespace

QString decodedJson(const DecodedEvent &d)
{
    const CaptureEvent &e = d.event;
    QString out =
        QString::fromLatin1("{\"time\":%1,\"direction\":%2,\"bytes\":%3,\"kind\":%4,"
                            "\"text\":%5")
            .arg(jsonString(e.time), jsonString(QLatin1String(e.toController ? "tx" : "rx")),
                 jsonString(hexPairs(e.bytes)), jsonString(QLatin1String(kindName(e.kind))),
                 jsonString(d.text));
    if (e.kind == CaptureEvent::Frame) {
        const FrameFields &f = d.fields;
        out += e.toController ? QString::fromLatin1(",\"command\":%1").arg(orNull(f.command))
                              : QString::fromLatin1(",\"outcome\":%1").arg(jsonString(f.outcome));
        out += unitFields(f);
        if (f.station >= 0)
            out += QString::fromLatin1(",\"station\":%1").arg(f.station);
    }
    return out + QLatin1Char('}');
}

} // namespace host
