#include "gateway/opcua_options.h"

#include "gateway/net_address.h"
#include "host/model/area_spec.h"

namespace gateway {

namespace {

const char *const Flags[] = {"--opcua-anonymous", "--opcua-allow-insecure"};

// A limit: its option, its range, where it goes.
struct Limit
{
    const char *name;
    qint64 minimum, maximum;
    int OpcuaSettings::*field;
};

const Limit Limits[] = {
    {"--opcua-max-sessions", 1, 1000, &OpcuaSettings::maxSessions},
    {"--opcua-max-subscriptions", 1, 10000, &OpcuaSettings::maxSubscriptions},
    {"--opcua-max-monitored-items", 1, 1000000, &OpcuaSettings::maxMonitoredItems},
    {"--opcua-max-message-bytes", 8192, 256 * 1024 * 1024, &OpcuaSettings::maxMessageBytes},
};

const char *const Paths[] = {"--opcua-listen", "--opcua-pki", "--opcua-cert", "--opcua-key",
                             "--opcua-users"};

} // namespace

bool isOpcuaFlag(const QString &name)
{
    for (const char *n : Flags) {
        if (name == QLatin1String(n))
            return true;
    }
    return false;
}

bool isOpcuaValue(const QString &name)
{
    for (const char *n : Paths) {
        if (name == QLatin1String(n))
            return true;
    }
    for (const Limit &l : Limits) {
        if (name == QLatin1String(l.name))
            return true;
    }
    return false;
}

void setOpcuaFlag(const QString &name, OpcuaSettings *s)
{
    if (name == QLatin1String("--opcua-anonymous"))
        s->anonymous = true;
    else
        s->allowInsecure = true;
}

QString opcuaOption(const QString &name, const QString &value, OpcuaSettings *s, bool *given)
{
    for (const Limit &l : Limits) {
        if (name != QLatin1String(l.name))
            continue;
        qint64 v = 0;
        if (!host::parseNumber(value, l.minimum, l.maximum, &v))
            return QString::fromLatin1("%1: '%2' is not a number from %3 to %4")
                .arg(name, value, QString::number(l.minimum), QString::number(l.maximum));
        s->*l.field = int(v);
        return QString();
    }
    if (name == QLatin1String("--opcua-listen")) {
        *given = true;
        return parseHostPort(value, QString::fromLatin1("127.0.0.1"), &s->host, &s->port);
    }
    if (name == QLatin1String("--opcua-pki"))
        s->pki = value;
    else if (name == QLatin1String("--opcua-cert"))
        s->cert = value;
    else if (name == QLatin1String("--opcua-key"))
        s->key = value;
    else
        s->usersFile = value;
    return QString();
}

QString checkOpcua(bool given, OpcuaSettings *s)
{
    const OpcuaSettings defaults;
    const bool changed = !s->pki.isEmpty() || !s->cert.isEmpty() || !s->key.isEmpty()
        || !s->usersFile.isEmpty() || s->anonymous || s->allowInsecure
        || s->maxSessions != defaults.maxSessions
        || s->maxSubscriptions != defaults.maxSubscriptions
        || s->maxMonitoredItems != defaults.maxMonitoredItems
        || s->maxMessageBytes != defaults.maxMessageBytes;
    if (!given)
        return changed ? QString::fromLatin1("the --opcua-... options need --opcua-listen")
                       : QString();
    if (s->cert.isEmpty() != s->key.isEmpty())
        return QString::fromLatin1("--opcua-cert and --opcua-key go together");
    if (s->usersFile.isEmpty() && !s->anonymous)
        return QString::fromLatin1("--opcua-listen: give --opcua-users FILE, or --opcua-anonymous "
                                   "to let anyone in");
    if (!s->usersFile.isEmpty()) {
        const QString error = readOpcuaUsers(s->usersFile, &s->users);
        if (!error.isEmpty())
            return error;
    }
    if (s->pki.isEmpty()) {
        const QByteArray state = qgetenv("STATE_DIRECTORY");
        if (state.isEmpty())
            return QString::fromLatin1("--opcua-pki: give the folder of the server's certificate "
                                       "and the trusted clients' (trusted/)");
        // systemd's StateDirectory=: the first of its folders.
        s->pki =
            QString::fromLocal8Bit(state).section(QLatin1Char(':'), 0, 0) + QLatin1String("/opcua");
    }
    return QString();
}

} // namespace gateway
