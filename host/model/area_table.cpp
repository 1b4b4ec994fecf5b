#include "host/model/area_table.h"

#include "driver/brenlow.h"

namespace host {

namespace {

const AreaSpec areaTable[] = {
    {"X", AreaX, true, 8, 0, 264, 1},        {"Y", AreaY, true, 8, 0, 264, 1},
    {"M", AreaM, true, 10, 0, 8000, 1},      {"SM", AreaSM, true, 10, 8000, 320, 1},
    {"S", AreaS, true, 10, 0, 1200, 1},      {"T", AreaT, true, 10, 0, 320, 1},
    {"C", AreaC, true, 10, 0, 320, 1},       {"D", AreaD, false, 10, 0, 8000, 1},
    {"SD", AreaSD, false, 10, 8000, 256, 1}, {"TV", AreaTV, false, 10, 0, 256, 1},
    {"CV", AreaCV, false, 10, 0, 200, 1},    {"CV32", AreaCV32, false, 10, 200, 56, 2},
};

const int AreaCount = int(sizeof(areaTable) / sizeof(areaTable[0]));

// Digits of the radix only, no sign or space; at most ten of them so the
// value stays far inside 64 bits.
bool parseDigits(const QString &text, int radix, qint64 *value)
{
    if (text.isEmpty() || text.size() > 10)
        return false;
    qint64 v = 0;
    for (int i = 0; i < text.size(); ++i) {
        const int digit = text.at(i).unicode() - '0';
        if (digit < 0 || digit >= radix)
            return false;
        v = v * radix + digit;
    }
    *value = v;
    return true;
}

QString areaNames()
{
    QString names;
    for (int i = 0; i < AreaCount; ++i) {
        if (i > 0)
            names += QLatin1String(", ");
        names += QLatin1String(areaTable[i].name);
    }
    return names;
}

QString addressRange(const AreaSpec &area)
{
    const int last = area.textOffset + area.capacity - 1;
    const int base = area.radix;
    return QString::fromLatin1("%1 to %2%3")
        .arg(QString::number(area.textOffset, base), QString::number(last, base),
             base == 8 ? QLatin1String(" (octal)") : QLatin1String(""));
}

} // namespace

const AreaSpec *areaByName(const QString &name)
{
    for (int i = 0; i < AreaCount; ++i) {
        if (name.toUpper() == QLatin1String(areaTable[i].name))
            return &areaTable[i];
    }
    return nullptr;
}

const AreaSpec *areaByType(int areaType)
{
    return areaType >= 0 && areaType < AreaCount ? &areaTable[areaType] : nullptr;
}

QString addressText(const AreaSpec &area, int index)
{
    return QString::number(qint64(index) + area.textOffset, area.radix);
}

bool takesDeviceWrite(const AreaSpec &area)
{
    return area.areaType != areaTable[0].areaType;
}

uint32_t unitMaximum(const AreaSpec &area)
{
    if (area.bitArea)
        return 1;
    return area.wordsPerUnit == 2 ? 0xFFFFFFFFu : 0xFFFFu;
}

bool parseNumber(const QString &text, qint64 minimum, qint64 maximum, qint64 *value)
{
    qint64 v = 0;
    if (!parseDigits(text, 10, &v) || v < minimum || v > maximum)
        return false;
    *value = v;
    return true;
}

QString parseLocation(const QString &text, Location *location)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return QString::fromLatin1("'%1' is not AREA:ADDRESS").arg(text);
    const QString name = text.left(colon);
    const AreaSpec *area = areaByName(name);
    if (!area)
        return QString::fromLatin1("unknown area '%1' (areas: %2)").arg(name, areaNames());
    const QString address = text.mid(colon + 1);
    qint64 value = 0;
    if (!parseDigits(address, area->radix, &value) || value < area->textOffset
        || value >= qint64(area->textOffset) + area->capacity)
        return QString::fromLatin1("invalid address '%1' for area %2 (addresses %3)")
            .arg(address, QLatin1String(area->name), addressRange(*area));
    location->area = area;
    location->address = address;
    location->index = int(value - area->textOffset);
    return QString();
}

QString checkFits(const Location &location, qint64 units, const QString &amount)
{
    const AreaSpec &area = *location.area;
    if (qint64(location.index) + units <= area.capacity)
        return QString();
    return QString::fromLatin1("%1:%2 with %3 runs past the end of area %1 (addresses %4)")
        .arg(QLatin1String(area.name), location.address, amount, addressRange(area));
}

QString countText(const AreaSpec &area, int count)
{
    if (area.bitArea)
        return QString::fromLatin1(count == 1 ? "%1 bit" : "%1 bits").arg(count);
    QString text = QString::fromLatin1(count == 1 ? "%1 word" : "%1 words").arg(count);
    if (area.wordsPerUnit > 1)
        text += QString::fromLatin1(" (%1 counter%2)")
                    .arg(count / area.wordsPerUnit)
                    .arg(QLatin1String(count / area.wordsPerUnit == 1 ? "" : "s"));
    return text;
}

QString parseCount(const AreaSpec &area, const QString &text, int *count)
{
    qint64 v = 0;
    if (!parseNumber(text, 1, qint64(area.capacity) * area.wordsPerUnit, &v))
        return QString::fromLatin1("invalid count '%1' for area %2 (1 to %3 %4)")
            .arg(text, QLatin1String(area.name), QString::number(area.capacity * area.wordsPerUnit),
                 QLatin1String(area.bitArea ? "bits" : "words"));
    if (v % area.wordsPerUnit != 0)
        return QString::fromLatin1("count %1 for area %2 is odd: it counts 16-bit words, "
                                   "two per counter")
            .arg(text, QLatin1String(area.name));
    *count = int(v);
    return QString();
}

} // namespace host
