#include "host/platform/console.h"

#include <cstdio>

namespace host {

namespace {

// What a terminal that tells no size is taken to be.
const int DefaultColumns = 80;
const int DefaultRows = 24;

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
    const bool written =
        fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size());
    return fflush(stdout) == 0 && written;
}

} // namespace host
