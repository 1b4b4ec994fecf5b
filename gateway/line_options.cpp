/*
 * Turns the words given for each line into a GatewayLine ready to run, and refuses lines that
 * would collide. readLines takes the entries of lineWords in order; for each, readLine parses the
 * words, lays the line's host arguments over the common ones and lets the host read the result
 * into o->host, which is only scratch space until it is copied into the line. The line's screen is
 * loaded last and supplies the variables to poll. Errors travel back as text, empty for success,
 * and the first one ends the work. Lines are compared with each other only once all have been
 * read.
 */
#include "gateway/line_options.h"

#include "gateway/gateway_options.h"
#include "gateway/mqtt_link.h"
#include "host/cli/option_table.h"
#include "host/model/area_table.h"

#include <QtCore/QFile>

#include <algorithm>
#include <set>

namespace gateway {

namespace {

// The host option of an argument list's name, as the gateway takes it.
bool takesValue(const QByteArray &name)
{
    // A name the host doesn't know counts as taking no value, so callers stepping through a list
    // move on by one.
    const host::OptionEntry *entry = host::findOption(QString::fromLatin1(name));
    return entry && !entry->valueName.isEmpty();
}

// The names of a host argument list.
std::set<QByteArray> namesOf(const std::vector<QByteArray> &args)
{
    // Values are stepped over, so one that looks like an option is not taken for a name: "--baud",
    // "9600" yields just "--baud".
    std::set<QByteArray> names;
    for (size_t i = 0; i < args.size(); i += takesValue(args[i]) ? 2 : 1)
        names.insert(args[i]);
    return names;
}

bool under(const QString &topic, const QString &prefix)
{
    // The slash keeps whole topic levels apart: plant/line10 is not under plant/line1, but
    // plant/line1/x is.
    return topic == prefix || topic.startsWith(prefix + QLatin1Char('/'));
}

// The host's option a word names, taken as "--" + its key.
QString hostWord(const QString &key, const QString &value, bool hasValue, const QString &where,
                 LineWords *out)
{
    const QString name = QLatin1String("--") + key;
    const host::OptionEntry *entry = gatewayHostOption(name);
    // --lib is refused here even if the lookup finds it, so a line cannot name it for itself.
    if (!entry || name == QLatin1String("--lib"))
        return QString::fromLatin1("%1: '%2' is no setting of a line (port=, screen=, prefix=, "
                                   "unit= or a line option such as baud=)")
            .arg(where, key);
    // Equal means a mismatch either way: a flag given a value, or an option left without one.
    // hasValue then picks the message.
    if (entry->valueName.isEmpty() == hasValue)
        return QString::fromLatin1(hasValue ? "%1: %2 takes no value" : "%1: %2 needs =VALUE")
            .arg(where, key);
    // Name and value go in as separate elements, the layout that namesOf and lineHostArgs step
    // through.
    out->hostArgs.push_back(name.toLocal8Bit());
    if (hasValue)
        out->hostArgs.push_back(value.toLocal8Bit());
    return QString();
}

// One line of --line or --lines, the n-th (from 1): the common host options
// overridden by its own, its screen, its unit (default n) and its topic
// prefix (default the --mqtt prefix, then /line and n).
QString readLine(char *program, const std::vector<QByteArray> &common,
                 const QPair<QString, QString> &given, int n, GatewayOptions *o)
{
    const QString &where = given.first;
    LineWords words;
    QString error = parseLineWords(given.second, where, &words);
    if (error.isEmpty())
        error = readHostOptions(program, lineHostArgs(common, words.hostArgs), &o->host);
    GatewayLine line;
    line.host = o->host;
    line.screenPath = words.screenPath;
    // Testing for >= 0 keeps unit=none, which is 0, apart from the -1 of a unit not given; only
    // the latter falls back to n.
    line.unit = words.unit >= 0 ? words.unit : n;
    if (error.isEmpty() && line.host.portPath.isEmpty())
        error = QString::fromLatin1("%1: give the line's port=").arg(where);
    if (error.isEmpty() && line.screenPath.isEmpty())
        error = QString::fromLatin1("%1: give the line's screen=").arg(where);
    if (error.isEmpty() && n > LastLineUnit && words.unit < 0)
        error = QString::fromLatin1("%1: past unit %2, give each line its unit= (or unit=none)")
                    .arg(where)
                    .arg(LastLineUnit);
    // With --mqtt prefix plant, the second line defaults to plant/line2. Without --mqtt the prefix
    // stays empty, which clashingLines reads as having no topics.
    if (o->mqttGiven)
        line.mqttPrefix = words.prefix.isEmpty()
            ? QString::fromLatin1("%1/line%2").arg(o->mqtt.prefix).arg(n)
            : words.prefix;
    // Looks at the words, since line.mqttPrefix is still empty when --mqtt was not given.
    if (error.isEmpty() && !words.prefix.isEmpty() && !o->mqttGiven)
        error = QString::fromLatin1("%1: prefix= needs --mqtt").arg(where);
    if (error.isEmpty() && o->mqttGiven && !isTopicPrefix(line.mqttPrefix))
        error = QString::fromLatin1("%1: prefix=%2 needs a topic prefix without +, # or "
                                    "%-escapes, as in plant/line1")
                    .arg(where, line.mqttPrefix);
    if (error.isEmpty() && o->mqttGiven)
        error = replyPrefixOverlap(o->mqtt.replyPrefix, line.mqttPrefix);
    if (error.isEmpty())
        error = finishLine(*o, &line);
    // Errors from the parser already start with where; those from other helpers may not, so it is
    // added only when absent.
    if (!error.isEmpty())
        return error.startsWith(where) ? error : where + QLatin1String(": ") + error;
    o->lines.push_back(line);
    return QString();
}

} // namespace

QString parseLineWords(const QString &words, const QString &where, LineWords *out)
{
    std::set<QString> seen;
    // Splitting an empty string would give one empty word, reported as an unknown setting, hence
    // the separate empty list.
    const QString simple = words.simplified();
    const QStringList list = simple.isEmpty() ? QStringList() : simple.split(QLatin1Char(' '));
    for (const QString &word : list) {
        // Only the first = separates, so a value may itself contain one.
        const int eq = word.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? word : word.left(eq);
        const QString value = eq < 0 ? QString() : word.mid(eq + 1);
        // Covers the gateway's own keys and the host's alike: a second baud= is an error, not an
        // override.
        if (!seen.insert(key).second)
            return QString::fromLatin1("%1: %2 is given twice").arg(where, key);
        if (eq >= 0 && value.isEmpty())
            return QString::fromLatin1("%1: %2= needs a value").arg(where, key);
        QString error;
        if (key == QLatin1String("screen"))
            out->screenPath = value;
        else if (key == QLatin1String("prefix"))
            out->prefix = value;
        else if (key == QLatin1String("unit")) {
            // For "none" the number parser is skipped and this initial value stands.
            qint64 unit = NoUnit;
            if (value != QLatin1String("none")
                && !host::parseNumber(value, FirstLineUnit, LastLineUnit, &unit))
                return QString::fromLatin1("%1: unit=%2 is not a unit from %3 to %4, nor none")
                    .arg(where, value)
                    .arg(FirstLineUnit)
                    .arg(LastLineUnit);
            out->unit = int(unit);
        } else
            error = hostWord(key, value, eq >= 0, where, out);
        if (!error.isEmpty())
            return error;
        // A bare screen or prefix gets past the empty-value test above, which needs an =; host
        // options have their own check in hostWord.
        if ((key == QLatin1String("screen") || key == QLatin1String("prefix")) && eq < 0)
            return QString::fromLatin1("%1: %2 needs =VALUE").arg(where, key);
    }
    return QString();
}

QString readLinesFile(const QString &path, std::vector<QPair<QString, QString>> *lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString::fromLatin1("--lines: cannot read %1: %2").arg(path, file.errorString());
    int number = 0;
    while (!file.atEnd()) {
        // Trimming comes first, so an indented # also starts a comment. A # further along stays
        // part of the words.
        const QString text = QString::fromUtf8(file.readLine()).trimmed();
        ++number;
        if (!text.isEmpty() && !text.startsWith(QLatin1Char('#')))
            lines->push_back(qMakePair(QString::fromLatin1("%1:%2").arg(path).arg(number), text));
    }
    return QString();
}

std::vector<QByteArray> lineHostArgs(const std::vector<QByteArray> &common,
                                     const std::vector<QByteArray> &own)
{
    const std::set<QByteArray> given = namesOf(own);
    std::vector<QByteArray> args;
    for (size_t i = 0; i < common.size();) {
        // An option and its value are dropped or kept together. Common "--baud 9600 --port A" with
        // own "--baud 19200" gives "--port A --baud 19200".
        const size_t n = takesValue(common[i]) ? 2 : 1;
        if (!given.count(common[i]))
            args.insert(args.end(), common.begin() + long(i), common.begin() + long(i + n));
        i += n;
    }
    args.insert(args.end(), own.begin(), own.end());
    return args;
}

QString clashingLines(const std::vector<GatewayLine> &lines)
{
    // Each pair is compared once, the earlier line as a, and reported counting from 1.
    for (size_t i = 0; i < lines.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const GatewayLine &a = lines[j];
            const GatewayLine &b = lines[i];
            // Any number of lines may be NoUnit.
            if (a.unit != NoUnit && a.unit == b.unit)
                return QString::fromLatin1("line %1 and line %2 both take Modbus unit %3: give "
                                           "each its own unit=")
                    .arg(j + 1)
                    .arg(i + 1)
                    .arg(a.unit);
            if (a.host.portPath == b.host.portPath)
                return QString::fromLatin1("line %1 and line %2 are both on port %3")
                    .arg(j + 1)
                    .arg(i + 1)
                    .arg(a.host.portPath);
            // Checked both ways because either may be the outer one: plant clashes with
            // plant/line2 whichever comes first.
            if (!a.mqttPrefix.isEmpty()
                && (under(a.mqttPrefix, b.mqttPrefix) || under(b.mqttPrefix, a.mqttPrefix)))
                return QString::fromLatin1("line %1 (prefix %2) and line %3 (prefix %4) share "
                                           "topics: give each a prefix of its own")
                    .arg(j + 1)
                    .arg(a.mqttPrefix)
                    .arg(i + 1)
                    .arg(b.mqttPrefix);
        }
    }
    return QString();
}

QString readHostOptions(char *program, std::vector<QByteArray> args, host::Options *options)
{
    // The pointers lead into args, this function's own copy, so they hold only until it returns.
    std::vector<char *> argv(1, program);
    for (QByteArray &a : args)
        argv.push_back(a.data());
    return host::readOptions(int(argv.size()), argv.data(), options);
}

QString finishLine(const GatewayOptions &o, GatewayLine *line)
{
    QString error = loadScreen(line->screenPath, &line->screen);
    if (error.isEmpty())
        error = diagnosticsClash(o.modbus, line->screen.mappings);
    if (!error.isEmpty())
        return error;
    host::Options &h = line->host;
    // Must follow loadScreen, which fills the screen, and precede unreadableVar, which is handed
    // these options.
    h.vars = polledVars(line->screen);
    h.watch = true;
    h.cycles = 0;
    // A poll interval that was given is kept, even 0; only an unset one takes the default.
    h.pollMs = h.pollMs.value_or(DefaultPollMs);
    return host::unreadableVar(h);
}

QString readLines(char *program, const std::vector<QByteArray> &common, GatewayOptions *o)
{
    for (size_t i = 0; i < o->lineWords.size(); ++i) {
        // Starts afresh, so nothing set by the previous line carries over into this one.
        o->host = host::Options();
        const QString error = readLine(program, common, o->lineWords[i], int(i) + 1, o);
        if (!error.isEmpty())
            return error;
    }
    // Needs at least one entry in lineWords, as front() of an empty vector is undefined. The first
    // line's options then stand for the gateway as a whole.
    o->host = o->lines.front().host;
    const bool onModbus = std::any_of(o->lines.begin(), o->lines.end(),
                                      [](const GatewayLine &l) { return l.unit != NoUnit; });
    // A single line with a unit is enough; the others may stay off Modbus.
    if (o->modbusGiven && !onModbus)
        return QString::fromLatin1("--modbus-listen: every line is unit=none");
    return clashingLines(o->lines);
}

} // namespace gateway
