// The lines of a gateway that serves many: each given by --line or a line
// of a --lines file as KEY=VALUE words (port=, screen=, prefix=, unit= and
// the host's line and driver options by their names without the dashes),
// and what must differ between them.
#ifndef BRENLOW_GATEWAY_LINE_OPTIONS_H
#define BRENLOW_GATEWAY_LINE_OPTIONS_H

#include "gateway/screen.h"
#include "host/cli/options.h"

#include <QtCore/QByteArray>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

namespace gateway {

struct GatewayOptions;

// The Modbus units a line may take; 0 and 255 are the gateway's own. A
// line given unit=none is not on Modbus TCP.
const int FirstLineUnit = 1;
const int LastLineUnit = 247;
const int NoUnit = 0;

// One line as the gateway runs it.
struct GatewayLine
{
    host::Options host; // its port, line and driver settings; vars from the screen
    QString screenPath;
    Screen screen;
    QString mqttPrefix; // its topics; empty without --mqtt
    int unit = 1;       // its Modbus unit identifier, or NoUnit
};

// One line's words taken apart: its own settings, and the host's options
// as arguments ("--baud", "9600", ...). unit is -1 when not given.
struct LineWords
{
    QString screenPath;
    QString prefix;
    int unit = -1;
    std::vector<QByteArray> hostArgs;
};

// The words of one line (where: "--line 2" or "FILE:LINE", for errors).
QString parseLineWords(const QString &words, const QString &where, LineWords *out);

// A lines file: one line's words per line; blank lines and lines starting
// with # are skipped. Each as (where, words) into *lines.
QString readLinesFile(const QString &path, std::vector<QPair<QString, QString>> *lines);

// The common host arguments, less the options the line gives itself, then
// the line's: a line's own setting wins.
std::vector<QByteArray> lineHostArgs(const std::vector<QByteArray> &common,
                                     const std::vector<QByteArray> &own);

// Two lines on one port, one unit or one topic prefix (or one under the
// other's): why, or empty.
QString clashingLines(const std::vector<GatewayLine> &lines);

// The host's options of args (a command line's, program left out).
QString readHostOptions(char *program, std::vector<QByteArray> args, host::Options *options);

// A line's screen read and checked against the Modbus settings, its
// variables polled for good: as fast as the line allows unless --poll-ms
// paces it, the port awaited for as long as it takes.
QString finishLine(const GatewayOptions &o, GatewayLine *line);

// The lines of o's --line and --lines into o->lines, each with the common
// host arguments overridden by its own: empty, or the usage error.
QString readLines(char *program, const std::vector<QByteArray> &common, GatewayOptions *o);

} // namespace gateway

#endif
