/*
 * Writes the host's log lines to stderr and routes Qt's messages into them. The handler passes on
 * only fatal ones and drops the rest.
 */
#include "host/output/messages.h"

#include "host/platform/console.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <cstdio>

namespace host {

namespace {

// Only the pointer is kept, so a string given to setLogName must live as long as lines are logged.
const char *logName = "brenlow-host";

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

void setLogName(const char *program)
{
    logName = program;
}

void silenceQtMessages()
{
#if QT_VERSION >= 0x050000
    qInstallMessageHandler(onQtMessage);
#else
    qInstallMsgHandler(onQtMessage);
#endif
}

void logMessage(const QString &text, LogLevel level)
{
    // Asked once, at the first line logged, and kept for the rest of the run.
    static const bool journal = stderrIsJournal();
    // One line, whatever the text carries from outside: control characters
    // (a NUL, a line break, an escape code) become '?'.
    QString safe = text;
    for (QChar &c : safe) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('?');
    }
    // In the journal a Warning line starts with "<4>"; elsewhere this stays empty.
    const QByteArray priority = journal ? '<' + QByteArray::number(int(level)) + '>' : QByteArray();
    const QByteArray line = priority + logName + ": " + safe.toLocal8Bit() + '\n';
    fwrite(line.constData(), 1, size_t(line.size()), stderr);
    fflush(stderr);
}

QString counted(qint64 n, const char *singular, const char *plural)
{
    return QString::fromLatin1("%1 %2").arg(n).arg(QLatin1String(n == 1 ? singular : plural));
}

QString cutForLog(const QString &text, int maxChars)
{
    if (text.size() <= maxChars)
        return text;
    // The note comes on top of maxChars, so the result can be longer than that limit.
    return text.left(maxChars) + QString::fromLatin1("... (%1 characters)").arg(text.size());
}

} // namespace host
