#include "host/platform/console.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace host {

namespace {

// What a terminal that tells no size is taken to be.
const int DefaultColumns = 80;
const int DefaultRows = 24;

// The first failure to write stdout that was not its reader going.
QString outputFailure;

// The interrupt wakes alive; a wake runs under the lock, so that none is
// called once its destructor returned. The platform's watch starts and ends
// under the other lock, with the first and the last of them.
std::mutex watchMutex;
std::mutex wakesMutex;
std::vector<InterruptWake *> wakes;

} // namespace

InterruptWake::InterruptWake(std::function<void()> wake) : wake_(std::move(wake))
{
    std::lock_guard<std::mutex> watching(watchMutex);
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(wakesMutex);
        wakes.push_back(this);
        first = wakes.size() == 1;
    }
    if (first)
        watchInterrupts(true);
}

InterruptWake::~InterruptWake()
{
    std::lock_guard<std::mutex> watching(watchMutex);
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(wakesMutex);
        wakes.erase(std::find(wakes.begin(), wakes.end(), this));
        last = wakes.empty();
    }
    // No thread of it outlives the last: the program ends with its own.
    if (last)
        watchInterrupts(false);
}

void InterruptWake::wakeAll()
{
    std::lock_guard<std::mutex> lock(wakesMutex);
    for (InterruptWake *w : wakes)
        w->wake_();
}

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
