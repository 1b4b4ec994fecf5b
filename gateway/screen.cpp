/*
 * Reads a screen file into the points and Modbus mappings the gateway serves. The file reader
 * hands each item line to addItem, which builds a point or a mapping, checks it against those
 * already in the screen and appends it only when everything about it holds. Errors travel up as
 * text, and an empty string means success. The scaling of a mapping goes through the same settings
 * parser as a point's. Afterwards the screen yields the list of variables to poll, points first.
 */
#include "gateway/screen.h"

#include "gateway/mqtt_link.h"
#include "host/cli/screen_file.h"
#include "host/model/formats.h"
#include "host/output/result_texts.h"

#include <QtCore/QRegExp>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace gateway {

namespace {

// Indexed by Table's numeric value: parseTable casts an index to Table and tableName casts back,
// so the order here must stay that of the enum.
const char *const TableNames[] = {"coils", "discrete", "holding", "input"};
// Table addresses are 16 bits, 0 to 65535.
const int TableSize = 65536;

// Topic names travel in MQTT topics: no level separator, no wildcard.
bool isTopicName(const QString &name)
{
    return QRegExp(QLatin1String("[A-Za-z0-9_-]+")).exactMatch(name);
}

bool parseTable(const QString &text, Table *table)
{
    for (int t = 0; t < 4; ++t) {
        if (text == QLatin1String(TableNames[t])) {
            *table = Table(t);
            return true;
        }
    }
    return false;
}

bool bitTable(Table table)
{
    return table == Table::Coils || table == Table::Discrete;
}

bool writableTable(Table table)
{
    return table == Table::Coils || table == Table::Holding;
}

// Shared by points and mappings, so both refuse a writable item on an area the device takes no
// writes for.
QString refuseWritable(const host::VarSpec &var)
{
    if (host::takesDeviceWrite(*var.location.area))
        return QString();
    return QString::fromLatin1("%1 holds the controller's inputs: it cannot be writable")
        .arg(QLatin1String(var.location.area->name));
}

// The words of a trimmed text.
QStringList wordsOf(const QString &text)
{
    // Splitting an empty text would give one empty word instead of none, and the callers count
    // words.
    return text.isEmpty() ? QStringList() : text.split(QRegExp(QLatin1String("\\s+")));
}

// The words of a point's settings: a double-quoted text is one word, its
// quotes taken off.
QStringList settingWordsOf(const QString &text)
{
    QStringList words;
    // For unit "m / s" the words are unit and m / s. Group 2 is empty for a quoted text, so group
    // 1 is taken, and a pair of quotes with nothing between them still counts as a word.
    QRegExp word(QLatin1String("\"([^\"]*)\"|(\\S+)"));
    for (int at = word.indexIn(text); at >= 0; at = word.indexIn(text, at + word.matchedLength()))
        words << (word.cap(2).isEmpty() ? word.cap(1) : word.cap(2));
    return words;
}

// A point's settings and the number of values each takes.
const struct
{
    // The value count drives the grouping of words in setPointSettings, so it must be at least 1:
    // settingValues uses 0 for a word that is no setting.
    const char *name;
    int values;
} PointSettings[] = {{"scale", 1}, {"offset", 1},      {"raw", 2},      {"range", 2},
                     {"unit", 1},  {"description", 1}, {"deadband", 1}, {"publish-ms", 1}};

// The values a setting takes, or 0 for a word that is none.
int settingValues(const QString &word)
{
    for (const auto &setting : PointSettings) {
        if (word == QLatin1String(setting.name))
            return setting.values;
    }
    return 0;
}

bool isPointSetting(const QString &word)
{
    return settingValues(word) > 0;
}

// A finite decimal number.
bool parseReal(const QString &text, double *value)
{
    bool ok = false;
    *value = text.toDouble(&ok);
    return ok && std::isfinite(*value);
}

// Scaling, a range and a deadband take numbers: no bits, no hex patterns.
QString refuseNumeric(const QString &setting, const host::VarSpec &var)
{
    if (var.location.area->bitArea || var.format == host::ValueFormat::Hex)
        return QString::fromLatin1("%1 takes a numeric value: not bits or hex").arg(setting);
    return QString();
}

// What the settings say that only all of them together make a point of: a
// raw range, a deadband in percent of the engineering range.
struct PointDraft
{
    // Kept apart from the point until all settings are read, because the range they depend on may
    // come after them, as in "deadband 2% range 0 100".
    bool raw = false;
    double rawLow = 0, rawHigh = 0;
    // 0% is a valid deadband, so the mark for none has to be negative; setDeadband refuses
    // negative input.
    double deadbandPercent = -1; // -1: none
};

// A setting's numbers, each finite.
QString settingNumbers(const QString &setting, const QStringList &values, double *numbers)
{
    // The caller's array must have room for each value; two is the largest count in PointSettings.
    for (int i = 0; i < values.size(); ++i) {
        if (!parseReal(values[i], &numbers[i]))
            return QString::fromLatin1("%1 takes a number such as 0.01 or -40: '%2'")
                .arg(setting, values[i]);
    }
    return QString();
}

// A plain number goes straight to the point in engineering units; a percentage waits in the draft
// until finishPoint knows the range.
QString setDeadband(const QString &value, Point *p, PointDraft *draft)
{
    const bool percent = value.endsWith(QLatin1Char('%'));
    double number = 0;
    if (!parseReal(percent ? value.left(value.size() - 1) : value, &number))
        return QString::fromLatin1("deadband takes a number such as 0.5, or a percent of the "
                                   "range such as 2%: '%1'")
            .arg(value);
    if (number < 0)
        return QString::fromLatin1("a deadband is 0 or more: '%1'").arg(value);
    (percent ? draft->deadbandPercent : p->deadband) = number;
    return QString();
}

QString setPointSetting(const QString &setting, const QStringList &values, Point *p,
                        PointDraft *draft)
{
    const QString &value = values.front();
    // Unit, description and publish-ms are handled before the numeric check, so bit and hex points
    // may have them too.
    if (setting == QLatin1String("unit") || setting == QLatin1String("description")) {
        (setting == QLatin1String("unit") ? p->unit : p->description) = value;
        return QString();
    }
    if (setting == QLatin1String("publish-ms")) {
        qint64 ms = 0;
        // The upper limit is one day, which also fits the int it is stored in.
        if (!host::parseNumber(value, 0, 86400000, &ms))
            return QString::fromLatin1("publish-ms takes 0 to 86400000 milliseconds: '%1'")
                .arg(value);
        p->minIntervalMs = int(ms);
        return QString();
    }
    const QString wrong = refuseNumeric(setting, p->var);
    if (!wrong.isEmpty())
        return wrong;
    if (setting == QLatin1String("deadband"))
        return setDeadband(value, p, draft);
    double numbers[2] = {0, 0};
    const QString error = settingNumbers(setting, values, numbers);
    if (!error.isEmpty())
        return error;
    if (setting == QLatin1String("range")) {
        // LOW strictly below HIGH keeps the span positive, so a deadband in percent never turns
        // negative.
        if (numbers[0] >= numbers[1])
            return QString::fromLatin1("range takes LOW HIGH, LOW below HIGH: '%1 %2'")
                .arg(values[0], values[1]);
        p->ranged = true;
        p->rangeLow = numbers[0];
        p->rangeHigh = numbers[1];
        return QString();
    }
    if (setting == QLatin1String("raw")) {
        // Equal values would make finishPoint divide by zero. A falling pair such as 20000 4000 is
        // allowed and gives a negative scale.
        if (numbers[0] == numbers[1])
            return QString::fromLatin1("raw takes two different values: '%1 %2'")
                .arg(values[0], values[1]);
        draft->raw = true;
        draft->rawLow = numbers[0];
        draft->rawHigh = numbers[1];
        return QString();
    }
    // A written value is turned back into raw by dividing by the scale.
    if (setting == QLatin1String("scale") && numbers[0] == 0)
        return QString::fromLatin1("a scale of 0 leaves no value to write back");
    (setting == QLatin1String("scale") ? p->scale : p->offset) = numbers[0];
    // Either scale or offset alone marks the point as scaled; finishPoint relies on this to notice
    // a raw setting given beside them.
    p->scaled = true;
    return QString();
}

// The raw range mapped onto the engineering range, and a deadband in
// percent of that range made engineering units.
QString finishPoint(const PointDraft &draft, Point *p)
{
    // Has to come before the raw branch below, which sets scaled itself.
    if (draft.raw && p->scaled)
        return QString::fromLatin1("raw replaces scale and offset: give one or the other");
    if ((draft.raw || draft.deadbandPercent >= 0) && !p->ranged)
        return QString::fromLatin1("%1 needs the point's engineering range: give range LOW HIGH")
            .arg(QLatin1String(draft.raw ? "raw" : "a deadband in %"));
    const double span = p->rangeHigh - p->rangeLow;
    // With raw 4000 20000 and range 0 100 the scale is 100 / 16000 = 0.00625 and the offset 0 -
    // 4000 * 0.00625 = -25, so raw 12000 is served as 50.
    if (draft.raw) {
        p->scaled = true;
        p->scale = span / (draft.rawHigh - draft.rawLow);
        p->offset = p->rangeLow - draft.rawLow * p->scale;
    }
    // 2% of a range from 0 to 100 becomes a deadband of 2 engineering units.
    if (draft.deadbandPercent >= 0)
        p->deadband = draft.deadbandPercent / 100 * span;
    return QString();
}

// SETTING VALUE... groups, each setting at most once.
QString setPointSettings(const QStringList &words, Point *point)
{
    QStringList seen;
    PointDraft draft;
    // Steps from setting to setting over the values between them, so a value is never looked up as
    // a setting name: a description may well be "scale".
    for (int i = 0; i < words.size();) {
        const int n = settingValues(words[i]);
        if (n == 0)
            return QString::fromLatin1("'%1' is no setting of a point: give scale, offset, raw, "
                                       "range, unit, description, deadband or publish-ms")
                .arg(words[i]);
        // The last value sits at i + n, which must be a valid index: "raw 0" has two words and
        // needs index 2, so it is refused.
        if (i + n >= words.size())
            return QString::fromLatin1("%1 needs %2 value(s)").arg(words[i]).arg(n);
        if (seen.contains(words[i]))
            return QString::fromLatin1("%1 is given twice").arg(words[i]);
        seen << words[i];
        const QString error = setPointSetting(words[i], words.mid(i + 1, n), point, &draft);
        if (!error.isEmpty())
            return error;
        i += n + 1;
    }
    return finishPoint(draft, point);
}

// After the variable come an optional writable, an optional name and then the settings, in that
// order. The point is built in a local, so a refused line leaves the screen unchanged.
QString addPoint(const host::ScreenLine &line, Screen *screen)
{
    Point point;
    const QString error = host::parseVar(QLatin1String("var"), line.argument, &point.var);
    if (!error.isEmpty())
        return error;
    QStringList words = settingWordsOf(line.rest);
    if (!words.isEmpty() && words.front() == QLatin1String("writable")) {
        point.writable = true;
        words.pop_front();
        const QString refused = refuseWritable(point.var);
        if (!refused.isEmpty())
            return refused;
    }
    // A first word that is a setting means the point has no name of its own, and the area's name
    // with the address becomes the topic. So a setting's name cannot serve as a point's name.
    const bool named = !words.isEmpty() && !isPointSetting(words.front());
    const host::Location &at = point.var.location;
    point.topic = named ? words.takeFirst() : QLatin1String(at.area->name) + at.address;
    const QString wrong = setPointSettings(words, &point);
    if (!wrong.isEmpty())
        return wrong;
    // Checks the default name as well as a given one, since both end up in the topic.
    if (!isTopicName(point.topic))
        return QString::fromLatin1("'%1' cannot name a topic: use only A-Z a-z 0-9 _ -")
            .arg(point.topic);
    if (MqttLink::isGatewayTopic(point.topic))
        return QString::fromLatin1("'%1' is the gateway's own topic: choose another name")
            .arg(point.topic);
    for (const Point &other : screen->points) {
        if (other.topic == point.topic)
            return QString::fromLatin1("the name '%1' is given twice").arg(point.topic);
    }
    // The polled variable carries the topic as its name, whichever way the topic was chosen.
    point.var.name = point.topic;
    screen->points.push_back(point);
    return QString();
}

// Expects a mapping with its variable, start and scaling already set, because the number of
// entries depends on them.
QString checkMapping(const Mapping &m, const std::vector<Mapping> &others)
{
    const host::AreaSpec &area = *m.var.location.area;
    if (bitTable(m.table) != area.bitArea)
        return QString::fromLatin1("%1 is a %2 area; the %3 table takes %4 areas")
            .arg(QLatin1String(area.name), QLatin1String(area.bitArea ? "bit" : "word"),
                 QLatin1String(tableName(m.table)),
                 QLatin1String(bitTable(m.table) ? "bit" : "word"));
    // end() is one past the last entry, so a mapping may end exactly at 65536 and still have 65535
    // as its last address.
    if (m.end() > TableSize)
        return QString::fromLatin1("%1 entries from %2 run past the table's end (65535)")
            .arg(m.entries())
            .arg(m.start);
    if (m.writable && !writableTable(m.table))
        return QString::fromLatin1("the %1 table is read-only for a client: give coils or "
                                   "holding for a writable mapping")
            .arg(QLatin1String(tableName(m.table)));
    if (m.writable) {
        const QString refused = refuseWritable(m.var);
        if (!refused.isEmpty())
            return refused;
    }
    // Half-open ranges: one ending at 110 and one starting at 110 only touch and are accepted.
    // Equal addresses in different tables do not conflict, nor does mapping one variable twice.
    for (const Mapping &other : others) {
        if (other.table == m.table && m.start < other.end() && other.start < m.end())
            return QString::fromLatin1("%1 %2 to %3 overlaps the mapping of %4 at %5 to %6")
                .arg(QLatin1String(tableName(m.table)))
                .arg(m.start)
                .arg(m.end() - 1)
                .arg(host::varLabel(other.var))
                .arg(other.start)
                .arg(other.end() - 1);
    }
    return QString();
}

QString mappingUsage()
{
    return QString::fromLatin1("modbus takes TABLE START AREA:ADDRESS:COUNT[/FORMAT] [writable] "
                               "[order hi|lo] [scaled float [scale S] [offset O] "
                               "[raw RLOW RHIGH range LOW HIGH]]");
}

// "scaled float" and the scaling settings after it, as a point takes them.
QString scaledWords(const QStringList &words, Mapping *m)
{
    // words[0] is "scaled" itself, where addMapping cut the line.
    if (words.size() < 2 || words[1] != QLatin1String("float"))
        return mappingUsage();
    const QString wrong = refuseNumeric(QLatin1String("scaled"), m->var);
    if (!wrong.isEmpty())
        return wrong;
    const QStringList settings = words.mid(2);
    const char *const taken[] = {"scale", "offset", "raw", "range"};
    // Visits the setting names only, skipping their values. This refuses settings a point would
    // take but a mapping does not, such as unit or deadband; missing or repeated values are left
    // to setPointSettings.
    for (int i = 0; i < settings.size(); i += 1 + settingValues(settings[i])) {
        if (std::find_if(std::begin(taken), std::end(taken),
                         [&](const char *t) { return settings[i] == QLatin1String(t); })
            == std::end(taken))
            return mappingUsage();
    }
    m->scaledFloat = true;
    // Must be set before the settings are parsed: the numeric check looks at the variable's area
    // and format.
    m->scaling.var = m->var;
    return setPointSettings(settings, &m->scaling);
}

// The words after ARG: writable, order hi|lo, in any order, each once.
QString mappingWords(QStringList words, Mapping *m)
{
    // A repeated word fails its own condition, because writable is already true or the order is no
    // longer AsMemory, and so ends in the usage text.
    while (!words.isEmpty()) {
        const QString word = words.takeFirst();
        if (word == QLatin1String("writable") && !m->writable) {
            m->writable = true;
        } else if (word == QLatin1String("order") && m->order == RegisterOrder::AsMemory
                   && !words.isEmpty()
                   && (words.front() == QLatin1String("hi")
                       || words.front() == QLatin1String("lo"))) {
            m->order = words.takeFirst() == QLatin1String("hi") ? RegisterOrder::HighFirst
                                                                : RegisterOrder::LowFirst;
        } else {
            return mappingUsage();
        }
    }
    return QString();
}

// A word order means something only for the two registers of a 32-bit value.
QString checkOrder(const Mapping &m)
{
    // A scaled float takes two registers even when its raw value is 16 bits wide, so it may have
    // an order. Hence this check runs after the scaling is parsed.
    if (m.order == RegisterOrder::AsMemory || entriesPerValue(m) == 2)
        return QString();
    return QString::fromLatin1("order is for 32-bit values (CV32, /u32, /s32, /float): %1 "
                               "takes one register per value")
        .arg(host::varLabel(m.var));
}

QString addMapping(const host::ScreenLine &line, Screen *screen)
{
    // modbus TABLE START ARG [writable] [order hi|lo]: the splitter's
    // argument is TABLE.
    Mapping m;
    if (!parseTable(line.argument, &m.table))
        return QString::fromLatin1("'%1' is no Modbus table: give coils, discrete, holding or "
                                   "input")
            .arg(line.argument);
    const QStringList words = wordsOf(line.rest);
    if (words.size() < 2)
        return mappingUsage();
    QStringList rest = words.mid(2);
    // Everything from "scaled" on is cut off first, so writable and order must stand before it;
    // behind it they are refused as unknown scaling settings.
    const int scaledAt = rest.indexOf(QLatin1String("scaled"));
    const QStringList scaled = scaledAt < 0 ? QStringList() : rest.mid(scaledAt);
    if (scaledAt >= 0)
        rest = rest.mid(0, scaledAt);
    QString error = mappingWords(rest, &m);
    if (!error.isEmpty())
        return error;
    qint64 start = 0;
    if (!host::parseNumber(words[0], 0, TableSize - 1, &start))
        return QString::fromLatin1("'%1' is no table address from 0 to 65535").arg(words[0]);
    m.start = int(start);
    // The variable is parsed before the scaling and the checks, which all read its area. Each
    // later step runs only while there is no error, so the first one found is reported.
    error = host::parseVar(QLatin1String("modbus"), words[1], &m.var);
    if (error.isEmpty() && !scaled.isEmpty())
        error = scaledWords(scaled, &m);
    if (error.isEmpty())
        error = checkOrder(m);
    if (error.isEmpty())
        error = checkMapping(m, screen->mappings);
    if (!error.isEmpty())
        return error;
    // Appended only after all checks, so later mappings are compared with accepted ones alone.
    screen->mappings.push_back(m);
    return QString();
}

QString addItem(const host::ScreenLine &line, Screen *screen)
{
    if (line.keyword == QLatin1String("var"))
        return line.argument.isEmpty()
            ? QString::fromLatin1("var needs AREA:ADDRESS:COUNT[/FORMAT]")
            : addPoint(line, screen);
    if (line.keyword == QLatin1String("modbus"))
        return addMapping(line, screen);
    return QString::fromLatin1("'%1' is no item of the gateway: give var or modbus")
        .arg(line.keyword);
}

} // namespace

const char *tableName(Table table)
{
    return TableNames[int(table)];
}

QString loadScreen(const QString &path, Screen *screen)
{
    const QString error = host::readScreenFile(
        path, [screen](const host::ScreenLine &line) { return addItem(line, screen); });
    // Points alone or mappings alone are enough to serve. A read error takes precedence over the
    // empty screen.
    if (error.isEmpty() && screen->points.empty() && screen->mappings.empty())
        return QString::fromLatin1("%1: nothing to serve: give var or modbus items").arg(path);
    return error;
}

// A 32-bit value takes two registers either way: one word per unit times two units, or two words
// per unit times one unit. A scaled float takes two whatever its raw format.
int entriesPerValue(const Mapping &m)
{
    const host::AreaSpec &area = *m.var.location.area;
    return m.scaledFloat ? 2 : area.wordsPerUnit * host::unitsPerValue(area, m.var.format);
}

int Mapping::entries() const
{
    if (!scaledFloat)
        return var.count;
    // The number of values is the units divided by the units per value, and each becomes a
    // two-register float: 10 one-unit values fill 20 registers.
    const host::AreaSpec &area = *var.location.area;
    return 2 * host::unitsOfCount(area, var.count) / host::unitsPerValue(area, var.format);
}

// The order matters to whoever indexes the result: point i is at i, mapping j at points.size() +
// j. Nothing is merged, so a variable used by both a point and a mapping is listed twice.
std::vector<host::VarSpec> polledVars(const Screen &screen)
{
    std::vector<host::VarSpec> vars;
    for (const Point &point : screen.points)
        vars.push_back(point.var);
    for (const Mapping &m : screen.mappings)
        vars.push_back(m.var);
    return vars;
}

} // namespace gateway
