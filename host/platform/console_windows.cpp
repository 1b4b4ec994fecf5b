#include "host/platform/console.h"

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace host {

namespace {

volatile LONG interruptedFlag = 0;

// The same bytes on stdout as on Linux: no line ends turned into CR LF, from
// before the first write.
const bool stdoutBinary = _setmode(_fileno(stdout), _O_BINARY) != -1;

BOOL WINAPI onControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        InterlockedExchange(&interruptedFlag, 1);
        // The handler runs on a thread of its own.
        InterruptWake::wakeAll();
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

// Each line written at its row of the window, padded to the width, the rows
// below blanked, and the cursor put after the last line: the console API
// draws in place on every Windows console, where escape sequences are not
// understood by all.
bool drawAtTop(const QStringList &lines, bool keepInputLine)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!window(&info))
        return false;
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    for (int row = 0; row < rows - (keepInputLine ? 1 : 0); ++row) {
        const QString text =
            (row < lines.size() ? lines[row].left(width) : QString()).leftJustified(width);
        const COORD at = {info.srWindow.Left, SHORT(info.srWindow.Top + row)};
        DWORD written = 0;
        if (!WriteConsoleOutputCharacterW(out, reinterpret_cast<const wchar_t *>(text.utf16()),
                                          DWORD(width), at, &written))
            return false;
    }
    // What is being typed on the last line stays, the cursor with it.
    if (keepInputLine && info.dwCursorPosition.Y == info.srWindow.Bottom)
        return true;
    const int below = keepInputLine ? rows - 1 : lines.size() < rows ? lines.size() : rows - 1;
    const COORD cursor = {info.srWindow.Left, SHORT(info.srWindow.Top + below)};
    return SetConsoleCursorPosition(out, cursor) != 0;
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

bool stdinIsTerminal()
{
    return isConsole(STD_INPUT_HANDLE);
}

bool terminalShowsBlocks()
{
    return GetConsoleOutputCP() == CP_UTF8;
}

bool stderrIsJournal()
{
    return false;
}

bool terminalSize(int *columns, int *rows)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!window(&info))
        return false;
    *columns = info.srWindow.Right - info.srWindow.Left + 1;
    *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return true;
}

void installSignalHandlers()
{
    SetConsoleCtrlHandler(onControl, TRUE);
}

bool interrupted()
{
    return InterlockedCompareExchange(&interruptedFlag, 0, 0) != 0;
}

void watchInterrupts(bool)
{
    // The control handler runs on a thread of the system's and calls the
    // wakes itself.
}

bool stdoutClosed()
{
    // Windows tells the writer of a pipe that its reader went only when it
    // writes: the next record ends the watch.
    return false;
}

bool drawInPlace(const QStringList &lines, bool keepInputLine)
{
    return drawAtTop(lines, keepInputLine);
}

} // namespace host
