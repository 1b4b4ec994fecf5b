#include "host/console.h"

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace host {

namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

volatile LONG interruptedFlag = 0;

BOOL WINAPI onControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        InterlockedExchange(&interruptedFlag, 1);
        return TRUE;
    default:
        return FALSE;
    }
}

bool isConsole(DWORD which)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

bool window(CONSOLE_SCREEN_BUFFER_INFO *info)
{
    return GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), info) != 0;
}

// Escape sequences, where the console takes them (Windows 10 and later).
bool virtualTerminal()
{
    static const bool on = [] {
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        return GetConsoleMode(out, &mode) != 0
            && ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0
                || SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
    }();
    return on;
}

// Without escape sequences: the cursor home, each line padded to the width,
// then the rest of the window blanked.
bool drawWithConsoleApi(const QStringList &lines, int width)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!window(&info))
        return false;
    COORD home = {info.srWindow.Left, info.srWindow.Top};
    if (!SetConsoleCursorPosition(out, home))
        return false;
    QByteArray screen;
    for (const QString &line : lines)
        screen += line.left(width).leftJustified(width).toLocal8Bit();
    if (!writeStdout(screen) || !window(&info))
        return false;
    const DWORD rest = DWORD(info.dwSize.X) * DWORD(info.srWindow.Bottom - info.dwCursorPosition.Y)
        + DWORD(info.dwSize.X - info.dwCursorPosition.X);
    DWORD done = 0;
    return FillConsoleOutputCharacterW(out, L' ', rest, info.dwCursorPosition, &done) != 0;
}

} // namespace

bool stdoutIsTerminal()
{
    return isConsole(STD_OUTPUT_HANDLE);
}

bool stderrIsTerminal()
{
    return isConsole(STD_ERROR_HANDLE);
}

int terminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    return window(&info) ? info.srWindow.Right - info.srWindow.Left + 1 : 80;
}

int terminalRows()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    return window(&info) ? info.srWindow.Bottom - info.srWindow.Top + 1 : 24;
}

void installSignalHandlers()
{
    SetConsoleCtrlHandler(onControl, TRUE);
}

bool interrupted()
{
    return InterlockedCompareExchange(&interruptedFlag, 0, 0) != 0;
}

bool writeStdout(const QByteArray &text)
{
    // The same bytes as on Linux: no line ends turned into CR LF.
    static const bool binary = _setmode(_fileno(stdout), _O_BINARY) != -1;
    (void)binary;
    if (text.isEmpty())
        return true;
    const bool written =
        fwrite(text.constData(), 1, size_t(text.size()), stdout) == size_t(text.size());
    return fflush(stdout) == 0 && written;
}

bool stdoutClosed()
{
    // Windows tells the writer of a pipe that its reader went only when it
    // writes: the next record ends the watch.
    return false;
}

bool drawInPlace(const QStringList &lines)
{
    const int width = terminalColumns();
    if (!virtualTerminal())
        return drawWithConsoleApi(lines, width);
    QByteArray screen = "\x1b[H";
    for (const QString &line : lines)
        screen += line.left(width).toLocal8Bit() + "\x1b[K\n";
    screen += "\x1b[J";
    return writeStdout(screen);
}

} // namespace host
