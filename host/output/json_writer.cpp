/*
 * Builds JSON as text: a JsonObject gathers finished "name":value pieces, and toString() joins
 * them in braces. The typed setters turn their value into JSON and hand it to raw(), which neither
 * checks the value nor looks for a name used twice.
 */
#include "host/output/json_writer.h"

namespace host {

QString jsonString(const QString &text)
{
    QString out = QString::fromLatin1("\"");
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + QString(c);
        else if (c.unicode() < 0x20)
            out += QString::fromLatin1("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

QString jsonBool(bool value)
{
    return QLatin1String(value ? "true" : "false");
}

QString jsonArray(const QStringList &items)
{
    return QLatin1Char('[') + items.join(QLatin1String(",")) + QLatin1Char(']');
}

JsonObject &JsonObject::raw(const char *name, const QString &json)
{
    fields_ << jsonString(QLatin1String(name)) + QLatin1Char(':') + json;
    return *this;
}

JsonObject &JsonObject::text(const char *name, const QString &value)
{
    return raw(name, jsonString(value));
}

JsonObject &JsonObject::number(const char *name, qint64 value)
{
    return raw(name, QString::number(value));
}

JsonObject &JsonObject::fixed(const char *name, double value, int decimals)
{
    // The value must be finite, as JSON has no way to write nan or infinity.
    return raw(name, QString::number(value, 'f', decimals));
}

JsonObject &JsonObject::boolean(const char *name, bool value)
{
    return raw(name, jsonBool(value));
}

QString JsonObject::toString() const
{
    return QLatin1Char('{') + fields_.join(QLatin1String(",")) + QLatin1Char('}');
}

} // namespace host
