#include "host/platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

volatile sig_atomic_t interruptedFlag = 0;
// A byte a signal: the handler's way to the thread that calls the wakes;
// a zero byte ends that thread.
int signalPipe[2] = {-1, -1};
const char SignalByte = 1;
const char QuitByte = 0;

void onSignal(int)
{
    interruptedFlag = 1;
    const int error = errno;
    if (write(signalPipe[1], &SignalByte, 1) < 0) {
        // Full: a wake is on its way already.
    }
    errno = error;
}

std::thread wakeThread;

void callWakes()
{
    char bytes[16];
    for (;;) {
        const ssize_t n = read(signalPipe[0], bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || std::memchr(bytes, QuitByte, size_t(n)))
            return;
        InterruptWake::wakeAll();
    }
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

bool stdinIsTerminal()
{
    return isatty(STDIN_FILENO) == 1;
}

bool terminalShowsBlocks()
{
    // The first of these set decides, as it does for the C library.
    const char *const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *name : names) {
        const QByteArray locale = qgetenv(name).toLower();
        if (!locale.isEmpty())
            return locale.contains("utf-8") || locale.contains("utf8");
    }
    return false;
}

bool stderrIsJournal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat st = {};
    unsigned long long device = 0;
    unsigned long long inode = 0;
    return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2
        && fstat(STDERR_FILENO, &st) == 0 && device == st.st_dev && inode == st.st_ino;
}

bool terminalSize(int *columns, int *rows)
{
    winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return false;
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
}

void installSignalHandlers()
{
    if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC) == 0)
        fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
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

void watchInterrupts(bool on)
{
    // Without the handlers no signal is watched.
    if (signalPipe[0] < 0)
        return;
    // The thread is blocked in read until a signal: no wake-up of its own.
    if (on) {
        wakeThread = std::thread(callWakes);
        return;
    }
    // Blocking: the quit byte waits for room behind any signal's.
    pollfd p = {signalPipe[1], POLLOUT, 0};
    while (write(signalPipe[1], &QuitByte, 1) < 0 && (errno == EINTR || errno == EAGAIN))
        poll(&p, 1, -1);
    wakeThread.join();
}

bool stdoutClosed()
{
    pollfd p;
    p.fd = STDOUT_FILENO;
    p.events = 0;
    p.revents = 0;
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool drawInPlace(const QStringList &lines, bool keepInputLine)
{
    const int width = terminalColumns();
    const int rows = terminalRows();
    static bool onInputLine = false;
    // The cursor is saved and put back where the typing is; the first time
    // it goes to the last line.
    QByteArray screen = keepInputLine ? "\x1b"
                                        "7\x1b[H"
                                      : "\x1b[H";
    // Qt 4 encodes for the C library's locale, which this program never
    // sets: a terminal that shows UTF-8 is written UTF-8 itself.
    static const bool utf8 = terminalShowsBlocks();
    for (const QString &line : lines)
        screen += (utf8 ? line.left(width).toUtf8() : line.left(width).toLocal8Bit()) + "\x1b[K\n";
    if (!keepInputLine)
        return writeStdout(screen + "\x1b[J");
    for (int row = lines.size(); row < rows - 1; ++row)
        screen += "\x1b[K\n";
    screen += onInputLine ? QByteArray("\x1b"
                                       "8")
                          : "\x1b[" + QByteArray::number(rows) + ";1H";
    onInputLine = true;
    return writeStdout(screen);
}

} // namespace host
