/*
 * Turns the gateway's command line into a checked GatewayOptions and builds the help text from the
 * same option table. The table joins the gateway's own rows with the host's line options. Own rows
 * write straight into the options, while rows made by toHost only collect names and values, which
 * readHostOptions turns into the host's settings afterwards. parseGatewayOptions drives this in
 * order: read the arguments, read the host part, check the options against each other, then fill
 * the list of lines. Errors travel as text, and an empty string means success, so each step runs
 * only while the text is still empty.
 */
#include "gateway/gateway_options.h"

#include "gateway/mqtt_tls.h"
#include "gateway/opcua_options.h"
#include "host/cli/option_table.h"
#include "host/model/area_table.h"
#include "host/output/messages.h"

#include <QtCore/QFile>

#include <cstdlib>

namespace gateway {

namespace {

// What the gateway's options fill: its own settings, and the host's line
// options as given, which the host's table reads afterwards.
struct GatewayParse
{
    // The caller's object, not owned here; the rows write into it through this pointer.
    GatewayOptions *options;
    // Names and values as separate entries in the order given, as they would stand in argv:
    // --poll-ms 50 becomes the two entries "--poll-ms" and "50".
    std::vector<QByteArray> hostArgs;
};

// Where --help lists an option.
enum class GatewayGroup { Line, HostLine, Serve, Lines, Mqtt, Modbus, Opcua, Other };

using GatewayRow = host::OptionRow<GatewayParse, GatewayGroup>;

// Checks the value of --mqtt-reply-prefix and stores it without trailing slashes. It returns the
// error text, or an empty string on success, and leaves *out untouched on an error.
QString replyPrefix(const QString &value, QString *out)
{
    // Work on a copy, so that the message below can quote the value as the user typed it.
    QString prefix = value;
    // "replies/line1//" becomes "replies/line1". replyPrefixOverlap adds one slash of its own
    // before it compares, so a slash left here would be doubled and the comparison would miss an
    // overlap.
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (!isTopicPrefix(prefix))
        return QString::fromLatin1("--mqtt-reply-prefix: '%1' needs a topic prefix without +, # "
                                   "or %-escapes, as in replies/line1")
            .arg(value);
    *out = prefix;
    return QString();
}

// The password: from its file (the first line) or the environment, never
// from the command line.
QString readPassword(GatewayOptions *o)
{
    // Used only when no password file is named: the file wins even when both are given.
    const QByteArray fromEnvironment = qgetenv("BRENLOW_MQTT_PASSWORD");
    if (!o->passwordFile.isEmpty()) {
        QFile file(o->passwordFile);
        if (!file.open(QIODevice::ReadOnly))
            return QString::fromLatin1("--mqtt-password-file: cannot read %1: %2")
                .arg(o->passwordFile, file.errorString());
        // This only warns: the password is still read and the start goes on.
        if (file.permissions() & QFile::ReadOther)
            host::logMessage(QString::fromLatin1("--mqtt-password-file: %1 is readable by every "
                                                 "user; make it readable by this one only")
                                 .arg(o->passwordFile),
                             host::LogLevel::Warning);
        // At most 4096 bytes of the first line are read; later lines are ignored.
        QByteArray line = file.readLine(4096);
        // Takes off the line end in either form, "\n" or "\r\n". Spaces at the end stay, as they
        // may belong to the password.
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        // havePassword is set even when the first line is empty, so a named file counts as a
        // password given. An empty environment variable, in contrast, counts as none.
        o->mqtt.password = line;
        o->mqtt.havePassword = true;
    } else if (!fromEnvironment.isEmpty()) {
        o->mqtt.password = fromEnvironment;
        o->mqtt.havePassword = true;
    }
    // Having neither source is no error: havePassword then keeps the value it had.
    return QString();
}

// Checks the MQTT options against each other once all arguments are read, since they may come in
// any order on the command line. It also loads the password, so it changes the options as well as
// judging them. The first failing step decides the message.
QString checkMqtt(GatewayOptions *o)
{
    // A reference, not a copy: it shows the settings as they stand, including what readPassword
    // stores further down.
    const MqttSettings &m = o->mqtt;
    // Without --mqtt, an option that only makes sense with it is an error rather than silently
    // ignored. --mqtt-qos and --publish-s are not in this test, nor is --write-max-age-s, whose
    // value Modbus and OPC UA use too.
    if (!o->mqttGiven) {
        if (!m.ca.isEmpty() || !m.cert.isEmpty() || !m.key.isEmpty() || !m.user.isEmpty()
            || !o->passwordFile.isEmpty() || m.allowPlain || !m.replyPrefix.isEmpty()
            || m.plainValues)
            return QString::fromLatin1("the --mqtt-... options need --mqtt");
        // Returns before readPassword, so BRENLOW_MQTT_PASSWORD set in the environment has no
        // effect on a gateway without MQTT.
        return QString();
    }
    if (!m.tls && (!m.ca.isEmpty() || !m.cert.isEmpty() || !m.key.isEmpty()))
        return QString::fromLatin1("--mqtt-ca, --mqtt-cert and --mqtt-key need mqtts://");
    // True when exactly one of the two is given: a certificate without its key, or a key without
    // its certificate. Both or neither pass.
    if (m.cert.isEmpty() != m.key.isEmpty())
        return QString::fromLatin1("--mqtt-cert and --mqtt-key go together");
    // An empty reply prefix comes back as no overlap, so this needs no test of its own for the
    // option being absent.
    QString error = replyPrefixOverlap(m.replyPrefix, m.prefix);
    // Every file's trouble at once, on one line.
    if (error.isEmpty())
        error = tlsFileProblems(m.ca, m.cert, m.key).join(QLatin1String("; "));
    if (error.isEmpty())
        error = readPassword(o);
    // Must come after readPassword, because the settings hold the password and havePassword only
    // from then on.
    if (error.isEmpty())
        error = plainPasswordRefusal(o->mqtt);
    return error;
}

// The apply of an option the host's table reads: kept, with its value, for
// host::readOptions.
GatewayRow::Apply toHost(bool takesValue)
{
    // The flag is captured by value because the row that holds this function lives on in the
    // static table, long after toHost has returned.
    return [takesValue](const QString &name, const QString &value, GatewayParse &s) {
        s.hostArgs.push_back(name.toLocal8Bit());
        // An option without a value adds its name alone; an extra empty entry would be taken for
        // an argument of its own when the list is read again.
        if (takesValue)
            s.hostArgs.push_back(value.toLocal8Bit());
        // The value is not judged here; readHostOptions reads the collected list later and gives
        // the error text for it.
        return QString();
    };
}

// The field of the gateway's settings an option sets.
template <typename Field>
auto into(Field field)
{
    // Gives the address of the member within the options of the current parse. The table therefore
    // holds no pointer to any one GatewayOptions and can serve every call. The accessor is copied
    // in, as the row outlives the call that made it.
    return [=](GatewayParse &s) { return field(*s.options); };
}

// The gateway's own options. --port and --poll-ms are the host's, read by
// its table, with what they mean here.
std::vector<GatewayRow> ownRows()
{
    // A default-built set of options: the numbers the help shows as defaults are taken from it, so
    // help and behaviour cannot drift apart. Change a default in GatewayOptions, not in the help
    // texts.
    const GatewayOptions d;
    const QString none;
    return {
        {GatewayGroup::Line,
         {QLatin1String("-p"), QLatin1String("--port")},
         QLatin1String("PATH"),
         none,
         QLatin1String("the controller's serial port (needed)"),
         toHost(true)},
        {GatewayGroup::Line,
         {QLatin1String("--poll-ms")},
         QLatin1String("MS"),
         QString::number(DefaultPollMs),
         QLatin1String("at most one read cycle every MS ms (default %1: as fast as\n"
                       "the line allows)"),
         toHost(true)},

        {GatewayGroup::Serve,
         {QLatin1String("--screen")},
         QLatin1String("FILE"),
         none,
         QLatin1String("what to serve (needed): var ARG [writable] [NAME]\n"
                       "[SETTING VALUE]... lines (settings scale, offset, unit,\n"
                       "deadband, publish-ms) and modbus TABLE START ARG [writable]\n"
                       "[order hi|lo] lines"),
         host::textInto(into([](GatewayOptions &o) { return &o.screenPath; }))},

        {GatewayGroup::Lines,
         {QLatin1String("--line")},
         QLatin1String("WORDS"),
         none,
         QLatin1String("one line: port=PATH screen=FILE [unit=N] [prefix=P] and\n"
                       "the line options above as NAME=VALUE (baud=19200);\n"
                       "repeatable; unit N 1-247 picks it on Modbus TCP\n"
                       "(default: its position N; none: not on Modbus), P its\n"
                       "MQTT topics (default: the --mqtt prefix/lineN); options\n"
                       "given outside apply to every line"),
         [](const QString &, const QString &value, GatewayParse &s) {
             std::vector<QPair<QString, QString>> &words = s.options->lineWords;
             words.push_back(
                 qMakePair(QString::fromLatin1("--line %1").arg(words.size() + 1), value));
             return QString();
         },
         host::Repeatable},
        {GatewayGroup::Lines,
         {QLatin1String("--lines")},
         QLatin1String("FILE"),
         none,
         QLatin1String("one line's words per line of FILE (# comments)"),
         [](const QString &, const QString &value, GatewayParse &s) {
             // Hands over the list that --line also fills; parseGatewayOptions only looks at
             // whether that list is empty, not at which option was used.
             return readLinesFile(value, &s.options->lineWords);
         }},

        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt")},
         QLatin1String("URL"),
         none,
         QLatin1String("mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX"),
         [](const QString &, const QString &value, GatewayParse &s) {
             // Records that the option was seen, apart from what the URL holds; checkMqtt and
             // parseGatewayOptions go by this flag.
             s.options->mqttGiven = true;
             return parseMqttUrl(value, &s.options->mqtt);
         }},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-ca")},
         QLatin1String("FILE"),
         none,
         QLatin1String("TLS: the broker's CA (default: the system's; mqtts:// only)"),
         host::textInto(into([](GatewayOptions &o) { return &o.mqtt.ca; }))},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-cert")},
         QLatin1String("FILE"),
         none,
         QLatin1String("TLS: a client certificate, with --mqtt-key (mqtts:// only)"),
         host::textInto(into([](GatewayOptions &o) { return &o.mqtt.cert; }))},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-key")},
         QLatin1String("FILE"),
         none,
         QLatin1String("TLS: the key of --mqtt-cert (mqtts:// only)"),
         host::textInto(into([](GatewayOptions &o) { return &o.mqtt.key; }))},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-user")},
         QLatin1String("NAME"),
         none,
         QLatin1String("the user; the password comes from --mqtt-password-file or\n"
                       "BRENLOW_MQTT_PASSWORD, never from the command line"),
         host::textInto(into([](GatewayOptions &o) { return &o.mqtt.user; }))},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-password-file")},
         QLatin1String("FILE"),
         none,
         QLatin1String("the password, the file's first line"),
         host::textInto(into([](GatewayOptions &o) { return &o.passwordFile; }))},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-password")},
         QLatin1String("P"),
         none,
         QLatin1String("refused: a password there is seen by every user"),
         [](const QString &, const QString &, GatewayParse &) {
             // Fails whatever the value is. The value is neither stored nor repeated in the
             // message, so the password does not end up in the error output too.
             return QString::fromLatin1("--mqtt-password: a password on the command line is "
                                        "seen by every user: give --mqtt-password-file or "
                                        "BRENLOW_MQTT_PASSWORD");
         }},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-allow-plain")},
         none,
         none,
         QLatin1String("allow a password over mqtt:// to a broker off this machine"),
         host::flag(into([](GatewayOptions &o) { return &o.mqtt.allowPlain; }))},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-reply-prefix")},
         QLatin1String("P"),
         none,
         QLatin1String("MQTT 5 response topics under P/ are answered as well"),
         [](const QString &, const QString &value, GatewayParse &s) {
             // Only the form of the prefix is checked here. Whether it overlaps the gateway's own
             // topics has to wait for checkMqtt, because --mqtt may come later on the command
             // line.
             return replyPrefix(value, &s.options->mqtt.replyPrefix);
         }},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-plain")},
         none,
         none,
         QLatin1String("publish PREFIX/NAME/value, the values alone, beside each\n"
                       "state"),
         host::flag(into([](GatewayOptions &o) { return &o.mqtt.plainValues; }))},
        {GatewayGroup::Mqtt,
         {QLatin1String("--mqtt-qos")},
         QLatin1String("N"),
         QString::number(d.mqtt.qos),
         QLatin1String("the QoS of every publish and subscription, 0-2 (default %1)"),
         host::number(0, 2, into([](GatewayOptions &o) { return &o.mqtt.qos; }))},
        {GatewayGroup::Mqtt,
         {QLatin1String("--publish-s")},
         QLatin1String("N"),
         QString::number(d.mqtt.publishS),
         QLatin1String("publish every state at least every N s (default %1)"),
         host::number(1, 86400, into([](GatewayOptions &o) { return &o.mqtt.publishS; }))},
        {GatewayGroup::Mqtt,
         {QLatin1String("--write-max-age-s")},
         QLatin1String("N"),
         QString::number(d.mqtt.writeMaxAgeS),
         QLatin1String("refuse, unsent, a write held longer than N s while the\n"
                       "controller is away (default %1)"),
         host::number(1, 3600, into([](GatewayOptions &o) { return &o.mqtt.writeMaxAgeS; }))},

        {GatewayGroup::Modbus,
         {QLatin1String("--modbus-listen")},
         QLatin1String("ADDR:PORT"),
         none,
         QLatin1String("listen there (address default 127.0.0.1)"),
         [](const QString &, const QString &value, GatewayParse &s) {
             // Marks Modbus as one of the services asked for. parseGatewayOptions needs at least
             // one such mark and refuses --modbus-allow and --modbus-diagnostics without this one.
             s.options->modbusGiven = true;
             return parseHostPort(value, QString::fromLatin1("127.0.0.1"), &s.options->modbus.host,
                                  &s.options->modbus.port);
         }},
        {GatewayGroup::Modbus,
         {QLatin1String("--modbus-max-clients")},
         QLatin1String("N"),
         QString::number(d.modbus.maxClients),
         QLatin1String("clients at once (default %1)"),
         host::number(1, 256, into([](GatewayOptions &o) { return &o.modbus.maxClients; }))},
        {GatewayGroup::Modbus,
         {QLatin1String("--modbus-idle-s")},
         QLatin1String("N"),
         QString::number(d.modbus.idleS),
         QLatin1String("disconnect a client silent for N s (default %1)"),
         host::number(1, 86400, into([](GatewayOptions &o) { return &o.modbus.idleS; }))},
        {GatewayGroup::Modbus,
         {QLatin1String("--modbus-send-timeout-s")},
         QLatin1String("N"),
         QString::number(d.modbus.sendTimeoutS),
         QLatin1String("disconnect a client that takes no reply for N s\n"
                       "(default %1)"),
         host::number(1, 3600, into([](GatewayOptions &o) { return &o.modbus.sendTimeoutS; }))},
        {GatewayGroup::Modbus,
         {QLatin1String("--modbus-allow")},
         QLatin1String("CIDR"),
         none,
         QLatin1String("admit only clients in CIDR (repeatable)"),
         [](const QString &, const QString &value, GatewayParse &s) {
             // Each use of the option adds one entry, which is then parsed in place, so several
             // ranges add up instead of replacing each other.
             s.options->modbus.allow.push_back(Cidr());
             return parseCidr(value, &s.options->modbus.allow.back());
         },
         host::Repeatable},
        {GatewayGroup::Modbus,
         {QLatin1String("--modbus-diagnostics")},
         QLatin1String("START"),
         none,
         QLatin1String("the gateway's diagnostics as input registers from START"),
         host::number(0, 65535,
                      into([](GatewayOptions &o) { return &o.modbus.diagnosticsStart; }))},

        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-listen")},
         QLatin1String("ADDR:PORT"),
         none,
         QLatin1String("serve opc.tcp://ADDR:PORT/brenlow (address default\n"
                       "127.0.0.1)"),
         [](const QString &, const QString &value, GatewayParse &s) {
             // Counts as a service to run, as with Modbus, and is passed to checkOpcua, which gets
             // it along with the other OPC UA settings.
             s.options->opcuaGiven = true;
             return parseHostPort(value, QString::fromLatin1("127.0.0.1"), &s.options->opcua.host,
                                  &s.options->opcua.port);
         }},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-pki")},
         QLatin1String("DIR"),
         none,
         QLatin1String("the state folder: the server's certificate, created\n"
                       "there at first, trusted/ and rejected/ clients'\n"
                       "(default under systemd: $STATE_DIRECTORY/opcua)"),
         host::textInto(into([](GatewayOptions &o) { return &o.opcua.pki; }))},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-cert")},
         QLatin1String("FILE"),
         none,
         QLatin1String("the server's own certificate, with --opcua-key"),
         host::textInto(into([](GatewayOptions &o) { return &o.opcua.cert; }))},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-key")},
         QLatin1String("FILE"),
         none,
         QLatin1String("the key of --opcua-cert"),
         host::textInto(into([](GatewayOptions &o) { return &o.opcua.key; }))},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-users")},
         QLatin1String("FILE"),
         none,
         QLatin1String("NAME:PASSWORD lines of the users let in"),
         host::textInto(into([](GatewayOptions &o) { return &o.opcua.usersFile; }))},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-anonymous")},
         none,
         none,
         QLatin1String("let anonymous sessions in as well"),
         host::flag(into([](GatewayOptions &o) { return &o.opcua.anonymous; }))},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-allow-insecure")},
         none,
         none,
         QLatin1String("offer security None off loopback too"),
         host::flag(into([](GatewayOptions &o) { return &o.opcua.allowInsecure; }))},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-max-sessions")},
         QLatin1String("N"),
         QString::number(d.opcua.maxSessions),
         QLatin1String("sessions at once (default %1)"),
         host::number(1, 1000, into([](GatewayOptions &o) { return &o.opcua.maxSessions; }))},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-max-subscriptions")},
         QLatin1String("N"),
         QString::number(d.opcua.maxSubscriptions),
         QLatin1String("subscriptions at once (default %1)"),
         host::number(1, 10000, into([](GatewayOptions &o) { return &o.opcua.maxSubscriptions; }))},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-max-monitored-items")},
         QLatin1String("N"),
         QString::number(d.opcua.maxMonitoredItems),
         QLatin1String("monitored items at once (default %1)"),
         host::number(1, 1000000,
                      into([](GatewayOptions &o) { return &o.opcua.maxMonitoredItems; }))},
        {GatewayGroup::Opcua,
         {QLatin1String("--opcua-max-message-bytes")},
         QLatin1String("N"),
         QString::number(d.opcua.maxMessageBytes),
         QLatin1String("the largest message taken (default %1)"),
         host::number(8192, 256 * 1024 * 1024,
                      into([](GatewayOptions &o) { return &o.opcua.maxMessageBytes; }))},

        {GatewayGroup::Other,
         {QLatin1String("--wait-port-s")},
         QLatin1String("N"),
         none,
         QLatin1String("end (exit 3) when the port is not there N s after the\n"
                       "start (default: wait for it for ever)"),
         host::number(1, 31536000, into([](GatewayOptions &o) { return &o.waitPortS; }))},
        {GatewayGroup::Other,
         {QLatin1String("--check")},
         none,
         none,
         QLatin1String("check the screen file and settings, then exit"),
         host::flag(into([](GatewayOptions &o) { return &o.check; }))},
        {GatewayGroup::Other,
         {QLatin1String("--version")},
         none,
         none,
         QLatin1String("the gateway's version"),
         host::flag(into([](GatewayOptions &o) { return &o.version; }))},
        {GatewayGroup::Other,
         {QLatin1String("-h"), QLatin1String("--help")},
         none,
         none,
         QLatin1String("this text"),
         host::flag(into([](GatewayOptions &o) { return &o.help; }))},
    };
}

// Whether one of the row's names is among the table's.
bool named(const std::vector<GatewayRow> &table, const host::OptionEntry &row)
{
    // One shared name is enough. A host row with two names is left out as a whole when the gateway
    // has taken either of them, so an option such as --port is not listed or read twice.
    for (const QString &name : row.names) {
        if (host::findRow(table, name))
            return true;
    }
    return false;
}

// The gateway's own options, then every line option of the host's table it
// does not give a meaning of its own, as the host reads them.
std::vector<GatewayRow> buildTable()
{
    // The own rows have to come first, since named() compares each host row with what the table
    // already holds.
    std::vector<GatewayRow> table = ownRows();
    for (const host::OptionEntry &row : host::optionTable()) {
        // Host options without the LineOption mark are passed over, so the gateway does not know
        // them. Those taken over keep their names, help and marks, but their apply is replaced by
        // toHost, which puts the value aside for the host's own reader.
        if (row.has(host::LineOption) && !named(table, row))
            table.push_back({GatewayGroup::HostLine, row.names, row.valueName, row.defaultValue,
                             row.help, toHost(row.takesValue()), row.marks});
    }
    return table;
}

// The one table behind both parsing and help, so an option cannot be accepted under one name and
// described under another.
const std::vector<GatewayRow> &gatewayTable()
{
    // Built at the first call and kept for the life of the program. Building it inside the
    // function also means that host::optionTable() is not called during the start-up of static
    // objects.
    static const std::vector<GatewayRow> table = buildTable();
    return table;
}

// The host's line options the gateway takes, by name and value alone, in
// lines of at most the help's width: brenlow-host --help describes them.
QString hostLineHelp()
{
    // Starts with one line holding just the two-space indent, so lines.last() is valid from the
    // first item on. A size above 2 therefore means that the line already has an item.
    QStringList lines(QString::fromLatin1("  "));
    for (const GatewayRow &row : gatewayTable()) {
        if (row.group != GatewayGroup::HostLine)
            continue;
        const QString item = host::optionLead(row) + QLatin1Char(',');
        // The 1 is the space between items: a line of 60 characters and an item of 12 make 73,
        // which is compared with HelpWidth. The first test lets an item wider than the limit stand
        // on a line alone instead of leaving an empty line before it.
        if (lines.last().size() > 2 && lines.last().size() + 1 + item.size() > host::HelpWidth)
            lines << QString::fromLatin1("  ");
        lines.last() += (lines.last().size() > 2 ? QLatin1String(" ") : QLatin1String("")) + item;
    }
    // Each item was added with a comma after it; this removes the one after the last.
    lines.last().chop(1);
    return lines.join(QLatin1String("\n")) + QLatin1Char('\n');
}

} // namespace

// Says whether the two prefixes share topics, in either direction: one may lie under the other, or
// they may be equal. It returns the error text, or an empty string when they are apart or no reply
// prefix is given.
QString replyPrefixOverlap(const QString &replyPrefix, const QString &prefix)
{
    // The slash makes the comparison go by whole topic levels. "plant" and "plant2" become
    // "plant/" and "plant2/", neither of which starts with the other, while "plant/a/" does start
    // with "plant/" and so overlaps.
    const QString p = replyPrefix + QLatin1Char('/');
    const QString own = prefix + QLatin1Char('/');
    if (replyPrefix.isEmpty() || (!p.startsWith(own) && !own.startsWith(p)))
        return QString();
    return QString::fromLatin1("--mqtt-reply-prefix: '%1' overlaps the gateway's own topics "
                               "under %2: replies for a point go under PREFIX/NAME/set/result/")
        .arg(replyPrefix, prefix);
}

// Looks a name up in the host's table and returns its entry only if it is a line option. Both an
// unknown name and a host option of another kind give null, so callers must test the result.
const host::OptionEntry *gatewayHostOption(const QString &name)
{
    const host::OptionEntry *entry = host::findOption(name);
    return entry && entry->has(host::LineOption) ? entry : nullptr;
}

// Fills *o from the command line and returns the error text, or an empty string. After an empty
// result the caller must look at help and version first: with either set, the host settings and
// the lines have not been filled in. On an error *o may be partly filled.
QString parseGatewayOptions(int argc, char **argv, GatewayOptions *o)
{
    GatewayParse state{o, {}};
    QString error = host::readArguments(argc, argv, gatewayTable(), state);
    // --help and --version end the work here, so they need no port, screen file or service on the
    // command line.
    if (!error.isEmpty() || o->help || o->version)
        return error;
    // Has to run before the checks below: --port is a host option here, so portPath is empty until
    // the collected arguments are read.
    error = readHostOptions(argv[0], state.hostArgs, &o->host);
    if (!error.isEmpty())
        return error;
    // There are two ways to name what is served. Without --line or --lines, both --port and
    // --screen are needed; with them, neither may be given, as each line names its own.
    if (o->lineWords.empty()) {
        if (o->host.portPath.isEmpty())
            return QString::fromLatin1("--port: give the controller's port");
        if (o->screenPath.isEmpty())
            return QString::fromLatin1("--screen: give the screen file of what to serve");
    } else if (!o->host.portPath.isEmpty() || !o->screenPath.isEmpty())
        return QString::fromLatin1("--port and --screen name the one line: with --line or "
                                   "--lines, give each line its port= and screen=");
    // One service is enough, and they can be combined freely.
    if (!o->mqttGiven && !o->modbusGiven && !o->opcuaGiven)
        return QString::fromLatin1(
            "nothing to serve on: give --mqtt, --modbus-listen, --opcua-listen or more");
    if (!o->modbusGiven && !o->modbus.allow.empty())
        return QString::fromLatin1("--modbus-allow needs --modbus-listen");
    // Register 0 is a valid START, so the test is for 0 and above; a negative value stands for the
    // option not being given.
    if (!o->modbusGiven && o->modbus.diagnosticsStart >= 0)
        return QString::fromLatin1("--modbus-diagnostics needs --modbus-listen");
    // MQTT comes first, so when both it and OPC UA have errors only the MQTT one is reported.
    error = checkMqtt(o);
    if (error.isEmpty())
        error = checkOpcua(o->opcuaGiven, &o->opcua);
    if (!error.isEmpty())
        return error;
    // --write-max-age-s is one option for all three services but is stored with the MQTT settings,
    // even when --mqtt is absent. It is copied before the lines are prepared, on both paths below.
    o->modbus.writeMaxAgeS = o->mqtt.writeMaxAgeS;
    o->opcua.writeMaxAgeS = o->mqtt.writeMaxAgeS;
    // The collected host arguments are handed on as well as the options, since those given outside
    // the lines apply to every line.
    if (!o->lineWords.empty())
        return readLines(argv[0], state.hostArgs, o);
    // A single line is stored as a list of one, so that code using the options finds its lines in
    // the same place in both cases.
    GatewayLine line;
    line.host = o->host;
    line.screenPath = o->screenPath;
    line.mqttPrefix = o->mqttGiven ? o->mqtt.prefix : QString();
    o->lines.push_back(line);
    // Works on the entry in the list, not on the local copy, which was already copied in and is
    // not used again.
    error = finishLine(*o, &o->lines.back());
    if (error.isEmpty()) {
        // Copied back so that the top-level host and screen match the finished line. On an error
        // they keep what they held before.
        o->host = o->lines.back().host;
        o->screen = o->lines.back().screen;
    }
    return error;
}

// Puts the help together group by group from the table. A new row in an existing group appears by
// itself, but a new GatewayGroup must also be added here to be shown. The host's line options go
// through hostLineHelp instead of groupHelp, as they are listed without their descriptions.
QString gatewayUsage()
{
    const std::vector<GatewayRow> &table = gatewayTable();
    return QString::fromLatin1("Usage: brenlow-gateway --port PATH --screen FILE [--mqtt URL] "
                               "[--modbus-listen ADDR:PORT] [--opcua-listen ADDR:PORT] "
                               "[options]\n"
                               "Serves a controller's values on MQTT, Modbus TCP and OPC UA, "
                               "polled through the driver.\n\n")
        + host::groupHelp(table, GatewayGroup::Line,
                          "Line and driver (as brenlow-host takes them):\n")
        + hostLineHelp() + host::groupHelp(table, GatewayGroup::Serve, "What to serve:\n")
        + host::groupHelp(table, GatewayGroup::Lines,
                          "Many lines (in place of --port and --screen):\n")
        + host::groupHelp(table, GatewayGroup::Mqtt, "MQTT:\n")
        + host::groupHelp(table, GatewayGroup::Modbus, "Modbus TCP:\n")
        + host::groupHelp(table, GatewayGroup::Opcua, "OPC UA:\n")
        + host::groupHelp(table, GatewayGroup::Other, "Other:\n");
}

} // namespace gateway
