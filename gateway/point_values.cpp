#include "gateway/point_values.h"

#include "host/model/formats.h"
#include "host/output/json_writer.h"

#include <QtCore/QRegExp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace gateway {

namespace {

// The largest raw integer taken from an engineering value before the
// format's own range check: any 32-bit value fits, a double's error does not.
const double LargestRaw = 1e15;
// How far below a half the division of an engineering value may leave its
// raw value and still round as the half it was meant to be.
const double RoundingSlack = 1e-9;

const host::AreaSpec &areaOf(const Point &point)
{
    return *point.var.location.area;
}

bool isFloatFormat(host::ValueFormat format)
{
    return format == host::ValueFormat::Float || format == host::ValueFormat::FloatHighFirst;
}

// The shortest text that reads back as the double, to 15 digits: 27.34,
// not 27.340000000000003; null for no number.
QString numberText(double v)
{
    if (!std::isfinite(v))
        return QString::fromLatin1("null");
    // A negative scale makes a raw 0 into -0: shown as 0.
    return QString::number(v == 0 ? 0.0 : v, 'g', 15);
}

// The values as served, as JSON: numbers of a scaled point, else the
// host's (hex as strings).
QStringList servedTexts(const Point &point, const std::vector<uint32_t> &units)
{
    if (!point.scaled)
        return host::valueJson(areaOf(point), point.var.format, units);
    QStringList texts;
    for (double v : servedNumbers(point, units))
        texts << numberText(v);
    return texts;
}

// An engineering value's raw text in the point's format, or why there is none.
QString rawText(const Point &point, const QString &item, QString *raw)
{
    double engineering = 0;
    bool ok = false;
    engineering = item.toDouble(&ok);
    if (!ok || !std::isfinite(engineering))
        return QString::fromLatin1("invalid value '%1' for %2 (a number such as 27.5)")
            .arg(item, point.topic);
    const double x = (engineering - point.offset) / point.scale;
    if (isFloatFormat(point.var.format)) {
        *raw = QString::number(x, 'g', 9);
        return QString();
    }
    const double nudged = x + std::copysign(RoundingSlack * std::max(1.0, std::fabs(x)), x);
    if (std::fabs(nudged) > LargestRaw)
        return QString::fromLatin1("%1 is out of %2's range").arg(item, point.topic);
    *raw = QString::number(qint64(std::llround(nudged)));
    return QString();
}

// One value text as units, an engineering one made raw first.
QString parseItem(const Point &point, const QString &item, std::vector<uint32_t> *units)
{
    QString raw = item;
    if (point.scaled) {
        const QString error = rawText(point, item, &raw);
        if (!error.isEmpty())
            return error;
    }
    std::vector<uint32_t> parsed;
    const QString error = host::parseFormattedValues(areaOf(point), point.var.format, raw, &parsed);
    if (!error.isEmpty())
        return point.scaled ? QString::fromLatin1("%1 is raw %2: %3").arg(item, raw, error) : error;
    units->insert(units->end(), parsed.begin(), parsed.end());
    return QString();
}

bool moved(double last, double now, double deadband)
{
    if (std::isnan(last) || std::isnan(now))
        return std::isnan(last) != std::isnan(now);
    return now != last && std::fabs(now - last) >= deadband;
}

} // namespace

std::vector<double> servedNumbers(const Point &point, const std::vector<uint32_t> &units)
{
    std::vector<double> numbers;
    for (const QString &text : host::valueTexts(areaOf(point), point.var.format, units)) {
        bool ok = false;
        const double v = text.toDouble(&ok);
        numbers.push_back(ok && std::isfinite(v) ? v * point.scale + point.offset
                                                 : std::numeric_limits<double>::quiet_NaN());
    }
    return numbers;
}

ServedValues servedValues(const Point &point, const std::vector<uint32_t> &units)
{
    ServedValues served;
    if (point.scaled) {
        served.values = host::jsonArray(servedTexts(point, units));
        served.fields = QLatin1String(",\"raw\":")
            + host::jsonArray(host::valueJson(areaOf(point), point.var.format, units));
    }
    if (!point.unit.isEmpty())
        served.fields += QLatin1String(",\"unit\":") + host::jsonString(point.unit);
    if (!point.description.isEmpty())
        served.fields += QLatin1String(",\"description\":") + host::jsonString(point.description);
    return served;
}

QByteArray plainValue(const Point &point, const std::vector<uint32_t> &units, bool live)
{
    if (!live)
        return "null";
    return servedTexts(point, units).join(QLatin1String(",")).remove(QLatin1Char('"')).toUtf8();
}

QString setItems(const QString &payload, QStringList *items)
{
    const QString text = payload.trimmed();
    QRegExp object(QLatin1String("\\{\\s*\"values\"\\s*:\\s*\\[(.*)\\]\\s*\\}"));
    QRegExp array(QLatin1String("\\[(.*)\\]"));
    const bool json = text.startsWith(QLatin1Char('{')) || text.startsWith(QLatin1Char('['));
    QString list = text;
    if (object.exactMatch(text))
        list = object.cap(1);
    else if (array.exactMatch(text))
        list = array.cap(1);
    else if (json)
        return QString::fromLatin1("a JSON payload is [V1,V2,...] or {\"values\":[V1,V2,...]}");
    items->clear();
    for (const QString &item : list.split(QLatin1Char(','))) {
        QString value = item.trimmed();
        // A JSON string, as a hex value's in the state: its text.
        if (json && value.size() >= 2 && value.startsWith(QLatin1Char('"'))
            && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        *items << value;
    }
    return QString();
}

QString parseSet(const Point &point, const QString &payload, std::vector<uint32_t> *units)
{
    QStringList items;
    QString error = setItems(payload, &items);
    units->clear();
    for (int i = 0; error.isEmpty() && i < items.size(); ++i)
        error = parseItem(point, items[i], units);
    if (!error.isEmpty())
        return error;
    const host::AreaSpec &area = areaOf(point);
    const size_t wanted = size_t(host::unitsOfCount(area, point.var.count));
    if (units->size() != wanted)
        return QString::fromLatin1("%1 takes %2 value(s) in %3")
            .arg(point.topic)
            .arg(wanted / size_t(host::unitsPerValue(area, point.var.format)))
            .arg(host::formatName(point.var.format));
    return QString();
}

bool valuesDue(const Point &point, const std::vector<uint32_t> &last,
               const std::vector<uint32_t> &now, host::Clock::duration sinceLast)
{
    if (now == last || sinceLast < std::chrono::milliseconds(point.minIntervalMs))
        return false;
    const std::vector<double> before = servedNumbers(point, last);
    const std::vector<double> after = servedNumbers(point, now);
    if (point.deadband == 0 || before.size() != after.size())
        return true;
    for (size_t i = 0; i < after.size(); ++i) {
        if (moved(before[i], after[i], point.deadband))
            return true;
    }
    return false;
}

} // namespace gateway
