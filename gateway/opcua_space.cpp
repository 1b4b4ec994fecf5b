/*
 * Derives what an address space needs from settings, points and snapshot states: users, node
 * names, data types, value counts, qualities and unit ids. The functions keep no state between
 * calls and work from their arguments and one constant unit table. A point's type and its value
 * count both follow from its area and format, so both are known before a value is read. The users
 * file is read line by line, and the first bad line ends the reading.
 */
#include "gateway/opcua_space.h"

#include "gateway/net_address.h"
#include "host/model/formats.h"
#include "host/output/messages.h"

#include <QtCore/QFile>

namespace gateway {

namespace {

struct UnitCode
{
    const char *text; // UTF-8, as a screen file gives the unit
    const char *code; // UNECE Recommendation 20 common code
};

// The degree texts are split after \xB0 because a hex escape takes in every hex digit that follows
// it, and C and F are hex digits.
const UnitCode UnitCodes[] = {
    {"\xC2\xB0"
     "C",
     "CEL"},
    {"K", "KEL"},
    {"\xC2\xB0"
     "F",
     "FAH"},
    {"%", "P1"},
    {"bar", "BAR"},
    {"mbar", "MBR"},
    {"Pa", "PAL"},
    {"kPa", "KPA"},
    {"MPa", "MPA"},
    {"V", "VLT"},
    {"mV", "2Z"},
    {"kV", "KVT"},
    {"A", "AMP"},
    {"mA", "4K"},
    {"W", "WTT"},
    {"kW", "KWT"},
    {"kWh", "KWH"},
    {"Hz", "HTZ"},
    {"mm", "MMT"},
    {"cm", "CMT"},
    {"m", "MTR"},
    {"m/s", "MTS"},
    {"s", "SEC"},
    {"ms", "C26"},
    {"min", "MIN"},
    {"h", "HUR"},
    {"l", "LTR"},
    {"m3", "MTQ"},
    {"m3/h", "MQH"},
    {"kg", "KGM"},
    {"g", "GRM"},
    {"N", "NEW"},
};

bool isFloat(host::ValueFormat f)
{
    return f == host::ValueFormat::Float || f == host::ValueFormat::FloatHighFirst;
}

} // namespace

bool opcuaOffersNone(const OpcuaSettings &settings)
{
    return settings.allowInsecure || isLoopbackHost(settings.host);
}

QString readOpcuaUsers(const QString &path, std::vector<OpcuaUser> *users)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString::fromLatin1("--opcua-users: cannot read %1: %2")
            .arg(path, file.errorString());
    if (file.permissions() & QFile::ReadOther)
        host::logMessage(QString::fromLatin1("--opcua-users: %1 is readable by every user; make it "
                                             "readable by this one only")
                             .arg(path),
                         host::LogLevel::Warning);
    int number = 0;
    while (!file.atEnd()) {
        QByteArray line = file.readLine(4096);
        ++number;
        // Both line ends go, so a file with CR LF leaves no CR in the password; spaces stay and
        // count as part of it.
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.trimmed().startsWith('#'))
            continue;
        // The first colon splits, so a password may hold colons: op:a:b is user op with password
        // a:b.
        const int colon = line.indexOf(':');
        // Refuses a line without a colon (-1), with an empty name (0) or with an empty password.
        if (colon <= 0 || colon == line.size() - 1)
            return QString::fromLatin1("%1:%2: give NAME:PASSWORD").arg(path).arg(number);
        OpcuaUser user;
        user.name = QString::fromUtf8(line.left(colon));
        user.password = line.mid(colon + 1);
        for (const OpcuaUser &other : *users) {
            if (other.name == user.name)
                return QString::fromLatin1("%1:%2: the user '%3' is given twice")
                    .arg(path)
                    .arg(number)
                    .arg(user.name);
        }
        users->push_back(user);
    }
    // A file of comments and blank lines alone is an error, not an empty list of users.
    if (users->empty())
        return QString::fromLatin1("--opcua-users: %1 names no user").arg(path);
    return QString();
}

QString opcuaNodeName(const QString &line, const QString &point, size_t lineCount)
{
    return lineCount > 1 ? line + QLatin1Char('/') + point : point;
}

OpcuaType opcuaType(const Point &point)
{
    // Asked before the format: raw * scale + offset can be a fraction even when the raw value is
    // an integer.
    if (point.scaled)
        return OpcuaType::Double;
    // With two words per unit a single unit is 32 bits, so U16 and Hex need the wider type there.
    const bool wide = point.var.location.area->wordsPerUnit == 2;
    switch (point.var.format) {
    case host::ValueFormat::Bits:
        return OpcuaType::Boolean;
    case host::ValueFormat::S16:
        return OpcuaType::Int16;
    case host::ValueFormat::U16:
    case host::ValueFormat::Hex:
        return wide ? OpcuaType::UInt32 : OpcuaType::UInt16;
    case host::ValueFormat::S32:
    case host::ValueFormat::S32HighFirst:
        return OpcuaType::Int32;
    case host::ValueFormat::U32:
    case host::ValueFormat::U32HighFirst:
        return OpcuaType::UInt32;
    default:
        return isFloat(point.var.format) ? OpcuaType::Float : OpcuaType::UInt32;
    }
}

int opcuaValueCount(const Point &point)
{
    const host::AreaSpec &area = *point.var.location.area;
    return host::unitsOfCount(area, point.var.count) / host::unitsPerValue(area, point.var.format);
}

OpcuaQuality opcuaQuality(const ServedView &view, const host::ScreenVarState &var,
                          const host::Snapshot &s)
{
    // Asked before staleness, so a variable that has no value yet is not reported as having a last
    // usable one.
    if (host::neverRead(var))
        return OpcuaQuality::WaitingForInitialData;
    return view.stale(var, s) ? OpcuaQuality::LastUsableValue : OpcuaQuality::Good;
}

int uneceUnitId(const QString &unit)
{
    const QByteArray text = unit.toUtf8();
    for (const UnitCode &u : UnitCodes) {
        if (text == u.text) {
            // CEL becomes 0x43454C, that is 4408652; the two characters of P1 give 0x5031, that is
            // 20529.
            int id = 0;
            for (const char *c = u.code; *c; ++c)
                id = (id << 8) | *c;
            return id;
        }
    }
    return -1;
}

} // namespace gateway
