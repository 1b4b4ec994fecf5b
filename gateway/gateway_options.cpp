#include "gateway/gateway_options.h"

#include "gateway/mqtt_tls.h"
#include "gateway/opcua_options.h"
#include "host/cli/option_table.h"
#include "host/model/area_spec.h"
#include "host/output/messages.h"

#include <QtCore/QFile>

#include <cstdlib>

namespace gateway {

namespace {

// Of the host's run options, those the gateway takes as well; it takes
// every driver and line option of the host's table as the host does.
const char *const HostRunOptions[] = {"--trace", "--trace-file", "--poll-ms"};

const char *const Flags[] = {"--check",     "--help", "-h", "--version", "--mqtt-allow-plain",
                             "--mqtt-plain"};
const char *const Values[] = {"--screen",
                              "--mqtt",
                              "--mqtt-ca",
                              "--mqtt-cert",
                              "--mqtt-key",
                              "--mqtt-user",
                              "--mqtt-password-file",
                              "--mqtt-reply-prefix",
                              "--publish-s",
                              "--mqtt-qos",
                              "--write-max-age-s",
                              "--modbus-listen",
                              "--modbus-max-clients",
                              "--modbus-idle-s",
                              "--modbus-send-timeout-s",
                              "--modbus-allow",
                              "--modbus-diagnostics",
                              "--wait-port-s"};

template <size_t N>
bool isOneOf(const QString &name, const char *const (&names)[N])
{
    for (const char *n : names) {
        if (name == QLatin1String(n))
            return true;
    }
    return false;
}

// The host's entry for an option the gateway takes as the host does, or null.
const host::OptionEntry *hostOption(const QString &name)
{
    const host::OptionEntry *entry = host::findOption(name);
    if (!entry)
        return nullptr;
    const bool taken = entry->group == host::OptionGroup::Driver
        || entry->group == host::OptionGroup::Line || isOneOf(name, HostRunOptions);
    return taken ? entry : nullptr;
}

QString numberOption(const QString &option, const QString &text, qint64 minimum, qint64 maximum,
                     int *out)
{
    qint64 v = 0;
    if (!host::parseNumber(text, minimum, maximum, &v))
        return QString::fromLatin1("%1: '%2' is not a number from %3 to %4")
            .arg(option, text, QString::number(minimum), QString::number(maximum));
    *out = int(v);
    return QString();
}

QString replyPrefix(const QString &value, QString *out)
{
    QString prefix = value;
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (!isTopicPrefix(prefix))
        return QString::fromLatin1("--mqtt-reply-prefix: '%1' needs a topic prefix without +, # "
                                   "or %-escapes, as in replies/line1")
            .arg(value);
    *out = prefix;
    return QString();
}

// Replies never go to the gateway's own topics: the reply prefix is kept
// apart from the topic prefix.
QString replyPrefixOverlap(const MqttSettings &m)
{
    const QString p = m.replyPrefix + QLatin1Char('/');
    const QString own = m.prefix + QLatin1Char('/');
    if (m.replyPrefix.isEmpty() || (!p.startsWith(own) && !own.startsWith(p)))
        return QString();
    return QString::fromLatin1("--mqtt-reply-prefix: '%1' overlaps the gateway's own topics "
                               "under %2: replies for a point go under PREFIX/NAME/set/result/")
        .arg(m.replyPrefix, m.prefix);
}

void setFlag(const QString &name, GatewayOptions *o)
{
    if (name == QLatin1String("--check"))
        o->check = true;
    else if (name == QLatin1String("--version"))
        o->version = true;
    else if (name == QLatin1String("--mqtt-allow-plain"))
        o->mqtt.allowPlain = true;
    else if (name == QLatin1String("--mqtt-plain"))
        o->mqtt.plainValues = true;
    else
        o->help = true;
}

QString valueOption(const QString &name, const QString &value, GatewayOptions *o)
{
    if (name == QLatin1String("--screen"))
        o->screenPath = value;
    else if (name == QLatin1String("--mqtt")) {
        o->mqttGiven = true;
        return parseMqttUrl(value, &o->mqtt);
    } else if (name == QLatin1String("--mqtt-ca"))
        o->mqtt.ca = value;
    else if (name == QLatin1String("--mqtt-cert"))
        o->mqtt.cert = value;
    else if (name == QLatin1String("--mqtt-key"))
        o->mqtt.key = value;
    else if (name == QLatin1String("--mqtt-user"))
        o->mqtt.user = value;
    else if (name == QLatin1String("--mqtt-password-file"))
        o->passwordFile = value;
    else if (name == QLatin1String("--mqtt-reply-prefix"))
        return replyPrefix(value, &o->mqtt.replyPrefix);
    else if (name == QLatin1String("--mqtt-qos"))
        return numberOption(name, value, 0, 2, &o->mqtt.qos);
    else if (name == QLatin1String("--publish-s"))
        return numberOption(name, value, 1, 86400, &o->mqtt.publishS);
    else if (name == QLatin1String("--write-max-age-s"))
        return numberOption(name, value, 1, 3600, &o->mqtt.writeMaxAgeS);
    else if (name == QLatin1String("--modbus-listen")) {
        o->modbusGiven = true;
        return parseHostPort(value, QString::fromLatin1("127.0.0.1"), &o->modbus.host,
                             &o->modbus.port);
    } else if (name == QLatin1String("--modbus-max-clients"))
        return numberOption(name, value, 1, 256, &o->modbus.maxClients);
    else if (name == QLatin1String("--modbus-idle-s"))
        return numberOption(name, value, 1, 86400, &o->modbus.idleS);
    else if (name == QLatin1String("--modbus-send-timeout-s"))
        return numberOption(name, value, 1, 3600, &o->modbus.sendTimeoutS);
    else if (name == QLatin1String("--wait-port-s"))
        return numberOption(name, value, 1, 31536000, &o->waitPortS);
    else if (name == QLatin1String("--modbus-diagnostics"))
        return numberOption(name, value, 0, 65535, &o->modbus.diagnosticsStart);
    else if (name == QLatin1String("--modbus-allow")) {
        o->modbus.allow.push_back(Cidr());
        return parseCidr(value, &o->modbus.allow.back());
    }
    return QString();
}

// The password: from its file (the first line) or the environment, never
// from the command line.
QString readPassword(GatewayOptions *o)
{
    const QByteArray fromEnvironment = qgetenv("BRENLOW_MQTT_PASSWORD");
    if (!o->passwordFile.isEmpty()) {
        QFile file(o->passwordFile);
        if (!file.open(QIODevice::ReadOnly))
            return QString::fromLatin1("--mqtt-password-file: cannot read %1: %2")
                .arg(o->passwordFile, file.errorString());
        if (file.permissions() & QFile::ReadOther)
            host::logMessage(QString::fromLatin1("--mqtt-password-file: %1 is readable by every "
                                                 "user; make it readable by this one only")
                                 .arg(o->passwordFile),
                             host::LogLevel::Warning);
        QByteArray line = file.readLine(4096);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        o->mqtt.password = line;
        o->mqtt.havePassword = true;
    } else if (!fromEnvironment.isEmpty()) {
        o->mqtt.password = fromEnvironment;
        o->mqtt.havePassword = true;
    }
    return QString();
}

QString checkMqtt(GatewayOptions *o)
{
    const MqttSettings &m = o->mqtt;
    if (!o->mqttGiven) {
        if (!m.ca.isEmpty() || !m.cert.isEmpty() || !m.key.isEmpty() || !m.user.isEmpty()
            || !o->passwordFile.isEmpty() || m.allowPlain || !m.replyPrefix.isEmpty()
            || m.plainValues)
            return QString::fromLatin1("the --mqtt-... options need --mqtt");
        return QString();
    }
    if (!m.tls && (!m.ca.isEmpty() || !m.cert.isEmpty() || !m.key.isEmpty()))
        return QString::fromLatin1("--mqtt-ca, --mqtt-cert and --mqtt-key need mqtts://");
    if (m.cert.isEmpty() != m.key.isEmpty())
        return QString::fromLatin1("--mqtt-cert and --mqtt-key go together");
    QString error = replyPrefixOverlap(m);
    // Every file's trouble at once, on one line.
    if (error.isEmpty())
        error = tlsFileProblems(m.ca, m.cert, m.key).join(QLatin1String("; "));
    if (error.isEmpty())
        error = readPassword(o);
    if (error.isEmpty())
        error = plainPasswordRefusal(o->mqtt);
    return error;
}

// Splits argv: the gateway's own options here, the host's into hostArgs.
QString splitArguments(int argc, char **argv, GatewayOptions *o, std::vector<QByteArray> *hostArgs)
{
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const int eq = arg.startsWith(QLatin1String("--")) ? arg.indexOf(QLatin1Char('=')) : -1;
        const QString name = eq > 0 ? arg.left(eq) : arg;
        if (name == QLatin1String("--mqtt-password"))
            return QString::fromLatin1("--mqtt-password: a password on the command line is seen "
                                       "by every user: give --mqtt-password-file or "
                                       "BRENLOW_MQTT_PASSWORD");
        const bool opcuaFlag = isOpcuaFlag(name);
        const bool opcuaValue = isOpcuaValue(name);
        const bool own = isOneOf(name, Flags) || isOneOf(name, Values) || opcuaFlag || opcuaValue;
        const host::OptionEntry *hostEntry = own ? nullptr : hostOption(name);
        const bool hosts = hostEntry != nullptr;
        if (!own && !hosts)
            return QString::fromLatin1(name.startsWith(QLatin1Char('-'))
                                           ? "unknown option '%1' (see --help)"
                                           : "unexpected argument '%1' (see --help)")
                .arg(name);
        const bool flag =
            isOneOf(name, Flags) || opcuaFlag || (hosts && hostEntry->valueName.isEmpty());
        if (flag && eq > 0)
            return QString::fromLatin1("%1 takes no value").arg(name);
        QString value;
        if (!flag) {
            if (eq > 0)
                value = arg.mid(eq + 1);
            else if (i + 1 < argc)
                value = QString::fromLocal8Bit(argv[++i]);
            else
                return QString::fromLatin1("%1 needs a value (see --help)").arg(name);
        }
        if (hosts) {
            hostArgs->push_back(name.toLocal8Bit());
            if (!flag)
                hostArgs->push_back(value.toLocal8Bit());
            continue;
        }
        QString error;
        if (opcuaFlag)
            setOpcuaFlag(name, &o->opcua);
        else if (opcuaValue)
            error = opcuaOption(name, value, &o->opcua, &o->opcuaGiven);
        else if (flag)
            setFlag(name, o);
        else
            error = valueOption(name, value, o);
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

} // namespace

QString parseGatewayOptions(int argc, char **argv, GatewayOptions *o)
{
    std::vector<QByteArray> hostArgs;
    QString error = splitArguments(argc, argv, o, &hostArgs);
    if (!error.isEmpty() || o->help || o->version)
        return error;
    std::vector<char *> hostArgv(1, argv[0]);
    for (QByteArray &a : hostArgs)
        hostArgv.push_back(a.data());
    error = host::readOptions(int(hostArgv.size()), hostArgv.data(), &o->host);
    if (!error.isEmpty())
        return error;
    if (o->host.portPath.isEmpty())
        return QString::fromLatin1("--port: give the controller's port");
    if (o->screenPath.isEmpty())
        return QString::fromLatin1("--screen: give the screen file of what to serve");
    if (!o->mqttGiven && !o->modbusGiven && !o->opcuaGiven)
        return QString::fromLatin1(
            "nothing to serve on: give --mqtt, --modbus-listen, --opcua-listen or more");
    if (!o->modbusGiven && !o->modbus.allow.empty())
        return QString::fromLatin1("--modbus-allow needs --modbus-listen");
    if (!o->modbusGiven && o->modbus.diagnosticsStart >= 0)
        return QString::fromLatin1("--modbus-diagnostics needs --modbus-listen");
    error = checkMqtt(o);
    if (error.isEmpty())
        error = checkOpcua(o->opcuaGiven, &o->opcua);
    if (!error.isEmpty())
        return error;
    error = loadScreen(o->screenPath, &o->screen);
    if (!error.isEmpty())
        return error;
    error = diagnosticsClash(o->modbus, o->screen.mappings);
    if (!error.isEmpty())
        return error;
    o->modbus.writeMaxAgeS = o->mqtt.writeMaxAgeS;
    o->opcua.writeMaxAgeS = o->mqtt.writeMaxAgeS;
    o->host.vars = polledVars(o->screen);
    error = host::unreadableVar(o->host);
    if (!error.isEmpty())
        return error;
    // Polled for good, as fast as the line allows unless --poll-ms paces it,
    // the port awaited for as long as it takes.
    o->host.watch = true;
    o->host.cycles = 0;
    o->host.pollMs = o->host.pollMs.value_or(0);
    return QString();
}

QString gatewayUsage()
{
    return QString::fromLatin1(
        "Usage: brenlow-gateway --port PATH --screen FILE [--mqtt URL] [--modbus-listen "
        "ADDR:PORT] [--opcua-listen ADDR:PORT] [options]\n"
        "Serves a controller's values on MQTT, Modbus TCP and OPC UA, polled through the\n"
        "driver.\n"
        "\n"
        "Line and driver (as brenlow-host takes them):\n"
        "  --port PATH           the controller's serial port (needed)\n"
        "  --lib PATH            the driver library (default: beside the program)\n"
        "  --baud N, --data-bits N, --parity P, --stop-bits N, --timeout-ms N,\n"
        "  --settle-ms N, --late-watch-ms N, --reconnect-s N, --station N, --retries N,\n"
        "  --max-units N, --forward, --trace, --trace-file FILE\n"
        "  --poll-ms MS          at most one read cycle every MS (default 0: as fast as\n"
        "                        the line allows)\n"
        "What to serve:\n"
        "  --screen FILE         var ARG [writable] [NAME] [SETTING VALUE]... lines\n"
        "                        (settings scale, offset, unit, deadband, publish-ms)\n"
        "                        and modbus TABLE START ARG [writable] [order hi|lo] lines\n"
        "MQTT:\n"
        "  --mqtt URL            mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX\n"
        "  --mqtt-ca FILE, --mqtt-cert FILE, --mqtt-key FILE   TLS (mqtts:// only)\n"
        "  --mqtt-user NAME      the user; the password comes from --mqtt-password-file FILE\n"
        "                        or BRENLOW_MQTT_PASSWORD, never from the command line\n"
        "  --mqtt-allow-plain    allow a password over mqtt:// to a broker off this machine\n"
        "  --mqtt-reply-prefix P MQTT 5 response topics under P/ are answered as well\n"
        "  --mqtt-plain          publish PREFIX/NAME/value, the values alone, beside each\n"
        "                        state\n"
        "  --mqtt-qos N          the QoS of every publish and subscription, 0-2 (default 1)\n"
        "  --publish-s N         publish every state at least every N s (default 60)\n"
        "  --write-max-age-s N   refuse, unsent, a write held longer than N s while the\n"
        "                        controller is away (default 10)\n"
        "Modbus TCP:\n"
        "  --modbus-listen ADDR:PORT   listen there (address default 127.0.0.1)\n"
        "  --modbus-max-clients N      clients at once (default 8)\n"
        "  --modbus-idle-s N           disconnect a client silent for N s (default 60)\n"
        "  --modbus-send-timeout-s N   disconnect a client that takes no reply for N s\n"
        "                              (default 5)\n"
        "  --modbus-allow CIDR         admit only clients in CIDR (repeatable)\n"
        "  --modbus-diagnostics START  the gateway's diagnostics as input registers from\n"
        "                              START\n"
        "OPC UA:\n"
        "  --opcua-listen ADDR:PORT    serve opc.tcp://ADDR:PORT/brenlow (address default\n"
        "                              127.0.0.1)\n"
        "  --opcua-pki DIR             the state folder: the server's certificate, created\n"
        "                              there at first, trusted/ and rejected/ clients'\n"
        "                              (default under systemd: $STATE_DIRECTORY/opcua)\n"
        "  --opcua-cert FILE, --opcua-key FILE   the server's own certificate and key\n"
        "  --opcua-users FILE          NAME:PASSWORD lines of the users let in\n"
        "  --opcua-anonymous           let anonymous sessions in as well\n"
        "  --opcua-allow-insecure      offer security None off loopback too\n"
        "  --opcua-max-sessions N      sessions at once (default 32)\n"
        "  --opcua-max-subscriptions N subscriptions at once (default 64)\n"
        "  --opcua-max-monitored-items N   monitored items at once (default 4096)\n"
        "  --opcua-max-message-bytes N the largest message taken (default 4194304)\n"
        "Other:\n"
        "  --wait-port-s N       end (exit 3) when the port is not there N s after the\n"
        "                        start (default: wait for it for ever)\n"
        "  --check               check the screen file and settings, then exit\n"
        "  --help, --version\n");
}

} // namespace gateway
