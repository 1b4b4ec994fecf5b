#include "host/cli/item_syntax.h"

namespace host {

namespace {

// "TEXT/FORMAT": the text before the slash, and the format it names for the
// area (its default when none is given).
QString splitFormat(const QString &text, QString *rest, QString *format)
{
    const int slash = text.indexOf(QLatin1Char('/'));
    *rest = slash < 0 ? text : text.left(slash);
    *format = slash < 0 ? QString() : text.mid(slash + 1);
    return slash >= 0 && format->isEmpty() ? QString::fromLatin1("no format after '/'") : QString();
}

QString applyFormat(const AreaSpec &area, const QString &name, ValueFormat *format)
{
    *format = defaultFormat(area);
    return name.isEmpty() ? QString() : parseFormat(area, name, format);
}

QString fieldCount(const QString &text, int fields, const char *shape)
{
    return QString::fromLatin1("'%1' has %2 field%3 separated by ':'; give %4")
        .arg(text, QString::number(fields), QLatin1String(fields == 1 ? "" : "s"),
             QLatin1String(shape));
}

} // namespace

// AREA:ADDRESS:COUNT[/FORMAT], the whole variable inside the area.
QString parseVar(const QString &option, const QString &text, VarSpec *var)
{
    const char *shape = "AREA:ADDRESS:COUNT[/FORMAT]";
    QString place;
    QString format;
    QString error = splitFormat(text, &place, &format);
    const QStringList fields = place.split(QLatin1Char(':'));
    if (error.isEmpty() && fields.size() != 3)
        error = fieldCount(place, fields.size(), shape);
    if (error.isEmpty())
        error = parseLocation(fields.at(0) + QLatin1Char(':') + fields.at(1), &var->location);
    const AreaSpec *area = var->location.area;
    if (error.isEmpty())
        error = parseCount(*area, fields.at(2), &var->count);
    if (error.isEmpty())
        error = applyFormat(*area, format, &var->format);
    if (error.isEmpty())
        error = checkWholeValues(*area, var->format, unitsOfCount(*area, var->count));
    if (error.isEmpty())
        error =
            checkFits(var->location, unitsOfCount(*area, var->count), countText(*area, var->count));
    return error.isEmpty() ? error : option + QLatin1String(": ") + error;
}

// AREA:ADDRESS[/FORMAT]=V1,V2,...
QString parseWrite(const QString &option, const QString &text, WriteSpec *write)
{
    const char *shape = "AREA:ADDRESS[/FORMAT]=V1,V2,...";
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return QString::fromLatin1("%1: '%2' is not %3").arg(option, text, QLatin1String(shape));
    QString place;
    QString format;
    QString error = splitFormat(text.left(eq), &place, &format);
    const QStringList fields = place.split(QLatin1Char(':'));
    if (error.isEmpty() && fields.size() != 2)
        error = fieldCount(place, fields.size(), shape);
    if (error.isEmpty())
        error = parseLocation(place, &write->location);
    const AreaSpec *area = write->location.area;
    if (error.isEmpty())
        error = applyFormat(*area, format, &write->format);
    if (error.isEmpty())
        error = parseFormattedValues(*area, write->format, text.mid(eq + 1), &write->values);
    if (error.isEmpty()) {
        const qint64 units = qint64(write->values.size());
        const int perValue = unitsPerValue(*area, write->format);
        error = checkFits(
            write->location, units,
            QString::fromLatin1(units / perValue == 1 ? "%1 value" : "%1 values")
                    .arg(units / perValue)
                + (perValue > 1 ? QString::fromLatin1(" (%1 words)").arg(units) : QString()));
    }
    if (error.isEmpty() && !takesDeviceWrite(*area))
        error = QString::fromLatin1("area %1 holds the controller's inputs and takes no device "
                                    "write")
                    .arg(QLatin1String(area->name));
    return error.isEmpty() ? error : option + QLatin1String(": ") + error;
}

} // namespace host
