// The host's own lines on stderr, and the small texts every output shares.
#ifndef BRENLOW_HOST_MESSAGES_H
#define BRENLOW_HOST_MESSAGES_H

#include <QtCore/QString>

namespace host {

// "brenlow-host: text" on a line of its own, control characters shown as '?'.
void logMessage(const QString &text);
// The program that logMessage names, "brenlow-host" unless set at start.
void setLogName(const char *program);

// Qt's own warnings stay off the terminal: the host says what went wrong in
// its own lines. A fatal one is said as the host's before Qt ends the program.
void silenceQtMessages();

// n and the noun, plural unless n is 1: "1 frame", "2 frames".
QString counted(qint64 n, const char *singular, const char *plural);

} // namespace host

#endif
