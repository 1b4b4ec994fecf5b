// The command line of brenlow-host: what it asks for, read by the option
// table (option_table.h), and the checks of options that cannot go together.
#ifndef BRENLOW_HOST_OPTIONS_H
#define BRENLOW_HOST_OPTIONS_H

#include "host/cli/item_syntax.h"
#include "host/platform/serial_port.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <vector>

namespace host {

// Where --watch and --log put their records.
enum class RecordFormat { Plain, Csv, Ndjson };

// What the run prints on stdout: the table (plain records when watching
// off a terminal), --json or --csv.
enum class OutputFormat { Table, Json, Csv };

// Without --cycles: one full read cycle, or with --watch no end (0).
const int DefaultCycles = 1;
// Without --interval: one redraw or record a second.
const int DefaultIntervalMs = 1000;
// --forward's framing where --data-bits and --parity are not given:
// forwarding frames are binary.
const int ForwardDataBits = 8;
const char ForwardParity = 'N';

// What the command line asks for; option_table.cpp has each option's text.
struct Options
{
    QString libraryPath; // empty: search beside the program
    QString portPath;    // empty: start the simulator on a pseudo-terminal
    QString simPath;     // empty: search beside the program
    QStringList simArgs;
    LineSettings line;
    int station = 0;
    int retries = 2;
    int maxUnits = 32;
    bool forward = false;
    std::vector<VarSpec> vars;
    std::vector<WriteSpec> writes;
    std::vector<VarSpec> onceReads;
    int cycles = DefaultCycles;    // with --watch: read cycles shown (no variables:
                                   // records), 0 for no end
    std::optional<int> intervalMs; // --watch: at most one redraw or record per interval
    std::optional<int> pollMs;     // --watch: at most one read cycle per period; 0: no pause
    QString logPath;
    RecordFormat logFormat = RecordFormat::Plain;
    QString eventsLogPath; // --log-events: a CSV row per write and one-shot read
    int reconnectS = 10;   // without --watch: how long a lost port may stay away
    bool watch = false;
    OutputFormat output = OutputFormat::Table;
    bool trace = false;
    QString traceFile;    // --trace-file: the trace with the time of day
    QString decodePath;   // --decode: a capture to read back, and nothing else
    QString commandsPath; // --commands: writes and one-shot reads while watching; "-": stdin
    bool stats = false;
    bool help = false;
    bool version = false;
    bool listPorts = false;

    int watchIntervalMs() const { return intervalMs.value_or(DefaultIntervalMs); }
    // The least time from one read cycle's start to the next; 0 for none.
    int pollPeriodMs() const { return watch ? pollMs.value_or(watchIntervalMs()) : 0; }
};

// Writes and one-shot reads given so far: the order of the last one given.
inline int requestsGiven(const Options &options)
{
    return int(options.writes.size() + options.onceReads.size());
}

// Fills *options from argv; returns an empty string, or the usage error.
QString parseOptions(int argc, char **argv, Options *options);
// The same without the checks of what a run of the host must be given:
// each option read, the framing of --forward applied.
QString readOptions(int argc, char **argv, Options *options);
// A screen variable the driver would make no read request of: a unit larger
// than --max-units words. Empty when there is none.
QString unreadableVar(const Options &options);

QString usageText();

// Options that cannot go together, once it is known where the output goes;
// empty when none.
QString conflict(const Options &options, bool stdoutIsTerminal, bool stderrIsTerminal);

// The record format of stdout while watching it off a terminal.
RecordFormat pipeFormat(const Options &options);

} // namespace host

#endif
