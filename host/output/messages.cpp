#include "host/output/messages.h"

#include <QtCore/QByteArray>

#include <cstdio>

namespace host {

void logMessage(const QString &text)
{
    const QByteArray line = "brenlow-host: " + text.toLocal8Bit() + '\n';
    fputs(line.constData(), stderr);
    fflush(stderr);
}

QString counted(qint64 n, const char *singular, const char *plural)
{
    return QString::fromLatin1("%1 %2").arg(n).arg(QLatin1String(n == 1 ? singular : plural));
}

} // namespace host
