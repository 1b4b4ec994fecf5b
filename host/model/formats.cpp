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
    ValueFormat kind;   // how one value is read and shown
    bool highWordFirst; // a pair of words with the high word at the lower address
};

const FormatInfo formatTable[] = {
    {ValueFormat::Bits, "bits", ValueFormat::Bits, false},
    {ValueFormat::U16, "u16", ValueFormat::U16, false},
    {ValueFormat::S16, "s16", ValueFormat::S16, false},
    {ValueFormat::Hex, "hex", ValueFormat::Hex, false},
    {ValueFormat::U32, "u32", ValueFormat::U32, false},
    {ValueFormat::S32, "s32", ValueFormat::S32, false},
    {ValueFormat::Float, "float", ValueFormat::Float, false},
    {ValueFormat::U32HighFirst, "u32-hi", ValueFormat::U32, true},
    {ValueFormat::S32HighFirst, "s32-hi", ValueFormat::S32, true},
    {ValueFormat::FloatHighFirst, "float-hi", ValueFormat::Float, true},
};

const FormatInfo &infoOf(ValueFormat format)
{
    for (const FormatInfo &f : formatTable) {
        if (f.format == format)
            return f;
    }
    return formatTable[0];
}

ValueFormat kindOf(ValueFormat format)
{
    return infoOf(format).kind;
}

bool isCounterArea(const AreaSpec &area)
{
    return area.wordsPerUnit == 2;
}

bool pairsWords(const AreaSpec &area, ValueFormat format)
{
    const ValueFormat kind = kindOf(format);
    return !area.bitArea && !isCounterArea(area)
        && (kind == ValueFormat::U32 || kind == ValueFormat::S32 || kind == ValueFormat::Float);
}

// One value's 32 bits from its units: a pair of words in the format's order,
// else the unit.
std::vector<uint32_t> combine(const AreaSpec &area, ValueFormat format,
                              const std::vector<uint32_t> &units)
{
    if (!pairsWords(area, format))
        return units;
    const bool highFirst = infoOf(format).highWordFirst;
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 1 < units.size(); i += 2) {
        const uint32_t low = units[highFirst ? i + 1 : i] & 0xFFFFu;
        const uint32_t high = units[highFirst ? i : i + 1] & 0xFFFFu;
        out.push_back(low | (high << 16));
    }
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

// The fewest significant digits that read back as the same float.
QString floatText(float f)
{
    if (std::isnan(f))
        return QString::fromLatin1("nan");
    if (std::isinf(f))
        return QLatin1String(f < 0 ? "-inf" : "inf");
    const int MostDigits = 9; // enough for any float
    QString text;
    for (int digits = 1; digits <= MostDigits; ++digits) {
        text = QString::number(double(f), 'g', digits);
        if (float(text.toDouble()) == f)
            break;
    }
    return text;
}

QString oneText(const AreaSpec &area, ValueFormat format, uint32_t v)
{
    switch (kindOf(format)) {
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

double oneNumber(ValueFormat format, uint32_t v)
{
    switch (kindOf(format)) {
    case ValueFormat::S16:
        return qint16(quint16(v));
    case ValueFormat::S32:
        return qint32(v);
    case ValueFormat::Float:
        return asFloat(v);
    default:
        return v;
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
    switch (kindOf(format)) {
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
    return QLatin1String(infoOf(format).name);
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
                                   "float; u32-hi, s32-hi, float-hi with the high word "
                                   "first)")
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

bool highWordFirst(ValueFormat format)
{
    return infoOf(format).highWordFirst;
}

QString checkWholeValues(const AreaSpec &area, ValueFormat format, qint64 units)
{
    if (units % unitsPerValue(area, format) == 0)
        return QString();
    return QString::fromLatin1("format %1 takes two words per value, %2 word first: %3 is an "
                               "odd count of words")
        .arg(formatName(format), QLatin1String(infoOf(format).highWordFirst ? "high" : "low"))
        .arg(units);
}

QStringList valueTexts(const AreaSpec &area, ValueFormat format, const std::vector<uint32_t> &units)
{
    QStringList out;
    for (uint32_t v : combine(area, format, units))
        out << oneText(area, format, v);
    return out;
}

std::vector<double> valueNumbers(const AreaSpec &area, ValueFormat format,
                                 const std::vector<uint32_t> &units)
{
    std::vector<double> out;
    for (uint32_t v : combine(area, format, units))
        out.push_back(oneNumber(format, v));
    return out;
}

QStringList valueJson(const AreaSpec &area, ValueFormat format, const std::vector<uint32_t> &units)
{
    QStringList out;
    for (uint32_t v : combine(area, format, units)) {
        if (format == ValueFormat::Hex)
            out << QLatin1Char('"') + hexText(area, v) + QLatin1Char('"');
        else if (kindOf(format) == ValueFormat::Float && !std::isfinite(asFloat(v)))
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
            const bool highFirst = infoOf(format).highWordFirst;
            units->push_back(highFirst ? bits >> 16 : bits & 0xFFFFu);
            units->push_back(highFirst ? bits & 0xFFFFu : bits >> 16);
        } else {
            units->push_back(bits);
        }
    }
    return QString();
}

} // namespace host
