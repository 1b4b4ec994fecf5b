// The host's own lines on stderr, and the small texts every output shares.
#ifndef BRENLOW_HOST_MESSAGES_H
#define BRENLOW_HOST_MESSAGES_H

#include <QtCore/QString>

namespace host {

// How much a line matters, numbered as the journal's priorities are.
enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// "brenlow-host: text" on a line of its own, control characters shown as
// '?'; when stderr is the journal, "<N>" of its level before it, so that
// journalctl -p filters the lines.
void logMessage(const QString &text, LogLevel level = LogLevel::Info);
// Outside text for a log line: whole up to maxChars, else its start and its
// size, "abc... (60000 characters)".
QString cutForLog(const QString &text, int maxChars);
// The program that logMessage names, "brenlow-host" unless set at start.
void setLogName(const char *program);

// Qt's own warnings stay off the terminal: the host says what went wrong in
// its own lines. A fatal one is said as the host's before Qt ends the program.
void silenceQtMessages();

// n and the noun, plural unless n is 1: "1 frame", "2 frames".
QString counted(qint64 n, const char *singular, const char *plural);

} // namespace host

#endif
