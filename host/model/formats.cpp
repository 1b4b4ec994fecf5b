#include "host/model/formats.h"

#include <QtCore/QStringList>

#include <cmath>
#include <cstring>

namespace host {

namespace {

struct FormatInfo
{
    ValueFormat format;
    const char *name;
};

const FormatInfo formatTable[] = {
    {ValueFormat::Bits, "bits"},   {ValueFormat::U16, "u16"}, {ValueFormat::S16, "s16"},
    {ValueFormat::Hex, "hex"},     {ValueFormat::U32, "u32"}, {ValueFormat::S32, "s32"},
    {ValueFormat::Float, "float"},
};

bool isCounterArea(const AreaSpec &area)
{
    return area.wordsPerUnit == 2;
}

bool pairsWords(const AreaSpec &area, ValueFormat format)
{
    return !area.bitArea && !isCounterArea(area)
        && (format == ValueFormat::U32 || format == ValueFormat::S32
            || format == ValueFormat::Float);
}

// One value's 32 bits from its units: a pair of words low word first, else the unit.
std::vector<uint32_t> combine(const AreaSpec &area, ValueFormat format,
                              const std::vector<uint32_t> &units)
{
    if (!pairsWords(area, format))
        return units;
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 1 < units.size(); i += 2)
        out.push_back((units[i] & 0xFFFFu) | (units[i + 1] << 16));
    return out;
}

float asFloat(uint32_t bits)
{
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t floatBits(float f)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

QString hexText(const AreaSpec &area, uint32_t v)
{
    const int digits = isCounterArea(area) ? 8 : 4;
    return QLatin1String("0x")
        + QString::fromLatin1("%1").arg(qulonglong(v), digits, 16, QLatin1Char('0')).toUpper();
}

QString floatText(float f)
{
    if (std::isnan(f))
        return QString::fromLatin1("nan");
    if (std::isinf(f))
        return QLatin1String(f < 0 ? "-inf" : "inf");
    return QString::number(double(f), 'g', 7);
}

QString oneText(const AreaSpec &area, ValueFormat format, uint32_t v)
{
    switch (format) {
    case ValueFormat::S16:
        return QString::number(qint16(quint16(v)));
    case ValueFormat::S32:
        return QString::number(qint32(v));
    case ValueFormat::Hex:
        return hexText(area, v);
    case ValueFormat::Float:
        return floatText(asFloat(v));
    default:
        return QString::number(v);
    }
}

// A decimal integer with an optional sign, within [minimum, maximum].
bool parseInteger(const QString &text, qint64 minimum, qint64 maximum, qint64 *value)
{
    const bool negative = text.startsWith(QLatin1Char('-'));
    qint64 v = 0;
    if (!parseNumber(negative ? text.mid(1) : text, 0, qint64(1) << 32, &v))
        return false;
    v = negative ? -v : v;
    if (v < minimum || v > maximum)
        return false;
    *value = v;
    return true;
}

bool parseHex(const QString &text, qint64 maximum, qint64 *value)
{
    QString digits = text;
    if (digits.startsWith(QLatin1String("0x")) || digits.startsWith(QLatin1String("0X")))
        digits = digits.mid(2);
    if (digits.isEmpty() || digits.size() > 8)
        return false;
    bool ok = false;
    const qulonglong v = digits.toULongLong(&ok, 16);
    if (!ok || digits.contains(QLatin1Char('+')) || digits.contains(QLatin1Char('-'))
        || digits.contains(QLatin1Char(' ')) || qint64(v) > maximum)
        return false;
    *value = qint64(v);
    return true;
}

bool parseFloat(const QString &text, uint32_t *bits)
{
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok || std::isnan(d) || std::isinf(d) || std::fabs(d) > 3.4028234663852886e38)
        return false;
    *bits = floatBits(float(d));
    return true;
}

// One typed value as 32 bits, or why not.
QString parseOne(const AreaSpec &area, ValueFormat format, const QString &text, uint32_t *bits)
{
    const qint64 top = isCounterArea(area) || pairsWords(area, format) ? 0xFFFFFFFFll : 0xFFFFll;
    qint64 v = 0;
    bool ok = true;
    QString range;
    switch (format) {
    case ValueFormat::Float:
        if (!parseFloat(text, bits))
            return QString::fromLatin1("invalid value '%1' for %2 (a number such as 1.5 or "
                                       "-2e3)")
                .arg(text, formatName(format));
        return QString();
    case ValueFormat::S16:
        ok = parseInteger(text, -32768, 32767, &v);
        range = QString::fromLatin1("-32768 to 32767");
        break;
    case ValueFormat::S32:
        ok = parseInteger(text, -2147483648ll, 2147483647ll, &v);
        range = QString::fromLatin1("-2147483648 to 2147483647");
        break;
    case ValueFormat::Hex:
        ok = parseHex(text, top, &v);
        range = QString::fromLatin1("0x0 to %1").arg(hexText(area, uint32_t(top)));
        break;
    default:
        ok = parseNumber(text, 0, format == ValueFormat::Bits ? 1 : top, &v);
        range = QString::fromLatin1("0 to %1").arg(format == ValueFormat::Bits ? 1 : top);
        break;
    }
    if (!ok)
        return QString::fromLatin1("invalid value '%1' for area %2 as %3 (%4)")
            .arg(text, QLatin1String(area.name), formatName(format), range);
    // A negative s16 is the word's 16 bits, as the unit holds it.
    *bits = uint32_t(v & top);
    return QString();
}

} // namespace

ValueFormat defaultFormat(const AreaSpec &area)
{
    if (area.bitArea)
        return ValueFormat::Bits;
    return isCounterArea(area) ? ValueFormat::U32 : ValueFormat::U16;
}

QString formatName(ValueFormat format)
{
    for (const FormatInfo &f : formatTable) {
        if (f.format == format)
            return QLatin1String(f.name);
    }
    return QString();
}

QString parseFormat(const AreaSpec &area, const QString &text, ValueFormat *format)
{
    const FormatInfo *found = nullptr;
    for (const FormatInfo &f : formatTable) {
        if (text.toLower() == QLatin1String(f.name) && f.format != ValueFormat::Bits)
            found = &f;
    }
    if (!found)
        return QString::fromLatin1("unknown format '%1' (formats: u16, s16, hex, u32, s32, "
                                   "float)")
            .arg(text);
    const ValueFormat f = found->format;
    if (area.bitArea)
        return QString::fromLatin1("format %1 does not fit area %2: it holds bits, shown as 0/1")
            .arg(formatName(f), QLatin1String(area.name));
    if (isCounterArea(area) && f != ValueFormat::U32 && f != ValueFormat::S32
        && f != ValueFormat::Hex)
        return QString::fromLatin1("format %1 does not fit area %2: it holds 32-bit counters "
                                   "(u32, s32 or hex)")
            .arg(formatName(f), QLatin1String(area.name));
    *format = f;
    return QString();
}

int unitsPerValue(const AreaSpec &area, ValueFormat format)
{
    return pairsWords(area, format) ? 2 : 1;
}

QString checkWholeValues(const AreaSpec &area, ValueFormat format, qint64 units)
{
    if (units % unitsPerValue(area, format) == 0)
        return QString();
    return QString::fromLatin1("format %1 takes two words per value, low word first: %2 is an "
                               "odd count of words")
        .arg(formatName(format))
        .arg(units);
}

QStringList valueTexts(const AreaSpec &area, ValueFormat format, const std::vector<uint32_t> &units)
{
    QStringList out;
    for (uint32_t v : combine(area, format, units))
        out << oneText(area, format, v);
    return out;
}

QStringList valueJson(const AreaSpec &area, ValueFormat format, const std::vector<uint32_t> &units)
{
    QStringList out;
    for (uint32_t v : combine(area, format, units)) {
        if (format == ValueFormat::Hex)
            out << QLatin1Char('"') + hexText(area, v) + QLatin1Char('"');
        else if (format == ValueFormat::Float && !std::isfinite(asFloat(v)))
            out << QString::fromLatin1("null");
        else
            out << oneText(area, format, v);
    }
    return out;
}

QString parseFormattedValues(const AreaSpec &area, ValueFormat format, const QString &text,
                             std::vector<uint32_t> *units)
{
    units->clear();
    const QStringList items = text.split(QLatin1Char(','));
    for (const QString &item : items) {
        uint32_t bits = 0;
        const QString error = parseOne(area, format, item, &bits);
        if (!error.isEmpty())
            return error;
        if (pairsWords(area, format)) {
            units->push_back(bits & 0xFFFFu);
            units->push_back(bits >> 16);
        } else {
            units->push_back(bits);
        }
    }
    return QString();
}

} // namespace host
