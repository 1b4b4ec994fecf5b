#include "host/platform/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// What a terminal that tells no size is taken to be.
const int DefaultColumns = 80;
const int DefaultRows = 24;

// The first failure to write stdout that was not its reader going.
QString outputFailure;

} // namespace

int terminalColumns()
{
    int columns = DefaultColumns;
    int rows = DefaultRows;
    terminalSize(&columns, &rows);
    return columns;
}

int terminalRows()
{
    int columns = DefaultColumns;
    int rows = DefaultRows;
    terminalSize(&columns, &rows);
    return rows;
}

bool writeStdout(const QByteArray &text)
{
    if (text.isEmpty())
        return true;
    errno = 0;
    const bool written =
        fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size());
    if (fflush(stdout) == 0 && written)
        return true;
    if (outputFailure.isEmpty() && errno != EPIPE && !stdoutClosed())
        outputFailure = QString::fromLatin1("cannot write the output: %1")
                            .arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
}

QString stdoutFailure()
{
    return outputFailure;
}

} // namespace host
