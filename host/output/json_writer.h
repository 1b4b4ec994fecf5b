// A small writer of the host's JSON: strings escaped, and objects and arrays
// built field by field, with no spaces, in the order given.
#ifndef BRENLOW_HOST_JSON_WRITER_H
#define BRENLOW_HOST_JSON_WRITER_H

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace host {

// The text as a JSON string, quotes and control characters escaped.
QString jsonString(const QString &text);
QString jsonBool(bool value);
// "[a,b]" of items already in JSON.
QString jsonArray(const QStringList &items);

class JsonObject
{
public:
    // A field whose value is JSON already: a number, an array, an object, null.
    JsonObject &raw(const char *name, const QString &json);
    JsonObject &text(const char *name, const QString &value);
    JsonObject &number(const char *name, qint64 value);
    // A number with `decimals` digits after the point.
    JsonObject &fixed(const char *name, double value, int decimals);
    JsonObject &boolean(const char *name, bool value);

    // "{...}".
    QString toString() const;

private:
    QStringList fields_;
};

} // namespace host

#endif
