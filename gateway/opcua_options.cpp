/*
 * Checks the OPC UA options against each other, then completes them with the users read from their
 * file and a default PKI folder. The first rule broken is the one reported, and the steps after it
 * are not reached.
 */
#include "gateway/opcua_options.h"

namespace gateway {

QString checkOpcua(bool given, OpcuaSettings *s)
{
    // A limit given with its default value compares equal here and does not count as changed.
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
    // Passes when both are given or both are missing.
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
        // With STATE_DIRECTORY=/var/lib/a:/var/lib/b the folder becomes /var/lib/a/opcua.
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
