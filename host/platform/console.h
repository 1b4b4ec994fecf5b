// The host's terminal and standard output in one place: whether they are a
// terminal, its size, the live table drawn in place, the signals that end a
// run, and a closed stdout.
#ifndef BRENLOW_HOST_CONSOLE_H
#define BRENLOW_HOST_CONSOLE_H

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <functional>

namespace host {

bool stdoutIsTerminal();
bool stderrIsTerminal();
bool stdinIsTerminal();
// stderr is systemd's journal: JOURNAL_STREAM names its device and inode.
bool stderrIsJournal();

// The terminal's size, or 80 by 24 when it tells none.
int terminalColumns();
int terminalRows();

// Whether the terminal shows block characters (U+2581 to U+2588): on POSIX
// the locale (LC_ALL, else LC_CTYPE, else LANG) names UTF-8; on Windows the
// console's output code page is 65001.
bool terminalShowsBlocks();

// SIGINT, SIGTERM and SIGHUP end the run; a closed pipe is seen on writing.
void installSignalHandlers();
bool interrupted();

// While one lives, its wake is called (from a thread of the platform's)
// after each signal that ends the run, so that a wait for something else
// ends with it and sees interrupted().
class InterruptWake
{
public:
    explicit InterruptWake(std::function<void()> wake);
    ~InterruptWake();

    // Calls the wake of every one alive.
    static void wakeAll();

private:
    InterruptWake(const InterruptWake &) = delete;
    InterruptWake &operator=(const InterruptWake &) = delete;

    std::function<void()> wake_;
};

// Writes all of text to stdout; false once stdout is closed or fails.
bool writeStdout(const QByteArray &text);
// Why stdout could not be written ("cannot write the output: No space left
// on device"), once a write failed for another reason than its reader
// going; empty while none did.
QString stdoutFailure();
// The reader of stdout has gone (a pipe whose other end closed).
bool stdoutClosed();

// Draws the lines over the previous drawing from the top left, each cut to
// the terminal's width, clearing what is left of the old one. With
// keepInputLine the terminal's last line is left alone, and the cursor on
// it, for what is being typed there.
bool drawInPlace(const QStringList &lines, bool keepInputLine = false);

// The platform's half of the terminal's size; false, and both left as they
// are, when it tells none.
bool terminalSize(int *columns, int *rows);

// The platform's half of InterruptWake: from the first one's start (on) to
// the last one's end (off), each signal that ends the run calls
// InterruptWake::wakeAll.
void watchInterrupts(bool on);

} // namespace host

#endif
