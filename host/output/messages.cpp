#include "host/output/messages.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <cstdio>

namespace host {

namespace {

void fatalOnly(QtMsgType type, const QString &text)
{
    if (type == QtFatalMsg)
        logMessage(QLatin1String("internal error: ") + text);
}

#if QT_VERSION >= 0x050000
void onQtMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    fatalOnly(type, text);
}
#else
void onQtMessage(QtMsgType type, const char *text)
{
    fatalOnly(type, QString::fromLocal8Bit(text));
}
#endif

} // namespace

void silenceQtMessages()
{
#if QT_VERSION >= 0x050000
    qInstallMessageHandler(onQtMessage);
#else
    qInstallMsgHandler(onQtMessage);
#endif
}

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
