#include "host/platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace host {

namespace {

volatile sig_atomic_t interruptedFlag = 0;

void onSignal(int)
{
    interruptedFlag = 1;
}

bool terminalSize(winsize *size)
{
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, size) == 0 && size->ws_col > 0 && size->ws_row > 0;
}

} // namespace

bool stdoutIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool stderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

int terminalColumns()
{
    winsize size;
    return terminalSize(&size) ? size.ws_col : 80;
}

int terminalRows()
{
    winsize size;
    return terminalSize(&size) ? size.ws_row : 24;
}

void installSignalHandlers()
{
    struct sigaction sa;
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted()
{
    return interruptedFlag != 0;
}

bool writeStdout(const QByteArray &text)
{
    if (text.isEmpty())
        return true;
    const bool written =
        fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size());
    return fflush(stdout) == 0 && written;
}

bool stdoutClosed()
{
    pollfd p;
    p.fd = STDOUT_FILENO;
    p.events = 0;
    p.revents = 0;
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool drawInPlace(const QStringList &lines)
{
    const int width = terminalColumns();
    QByteArray screen = "\x1b[H";
    for (const QString &line : lines)
        screen += line.left(width).toLocal8Bit() + "\x1b[K\n";
    screen += "\x1b[J";
    return writeStdout(screen);
}

} // namespace host
