// The command line of brenlow-host.
#ifndef BRENLOW_HOST_OPTIONS_H
#define BRENLOW_HOST_OPTIONS_H

#include "host/model/areas.h"
#include "host/model/formats.h"
#include "host/platform/serial_port.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <vector>

namespace host {

struct VarSpec
{
    Location location;
    int count = 0; // as the driver counts: bits, words, "CV32" words
    ValueFormat format = ValueFormat::Bits;
    QString name; // the screen's label, or empty
};

struct WriteSpec
{
    Location location;
    std::vector<uint32_t> values;           // one per unit: bit, word or counter
    ValueFormat format = ValueFormat::Bits; // how the values were typed
};

// Where --watch and --log put their records.
enum class RecordFormat { Plain, Csv, Ndjson };

struct Options
{
    QString libraryPath; // empty: search beside the program
    QString portPath;    // not given: start the simulator on a pseudo-terminal
    bool portGiven = false;
    QString simPath; // empty: search beside the program
    QStringList simArgs;
    LineSettings line;
    int station = 0;
    int retries = 2;
    int maxUnits = 32;
    bool forward = false;
    std::vector<VarSpec> vars;
    std::vector<WriteSpec> writes;
    std::vector<VarSpec> onceReads;
    int cycles = 1; // with --watch: records or redraws, 0 for no end
    bool cyclesGiven = false;
    int intervalMs = 1000; // --watch: at most one redraw or record per interval
    bool intervalGiven = false;
    QString logPath;
    RecordFormat logFormat = RecordFormat::Plain;
    int reconnectS = 10; // without --watch: how long a lost port may stay away
    bool watch = false;
    bool json = false;
    bool csv = false;
    bool trace = false;
    QString traceFile;  // --trace-file: the trace with the time of day
    QString decodePath; // --decode: a capture to read back, and nothing else
    bool stats = false;
    bool help = false;
    bool version = false;
};

// One item as its option takes it (option names it in the error): a
// variable or one-shot read, AREA:ADDRESS:COUNT[/FORMAT]; a write,
// AREA:ADDRESS[/FORMAT]=V1,V2,... Empty on success, else what is wrong.
QString parseVar(const QString &option, const QString &text, VarSpec *var);
QString parseWrite(const QString &option, const QString &text, WriteSpec *write);

// Fills *options from argv; returns an empty string, or the usage error.
QString parseOptions(int argc, char **argv, Options *options);
// The same without the checks of what a run of the host must be given:
// each option read, the framing of --forward applied.
QString readOptions(int argc, char **argv, Options *options);

QString usageText();

// Options that cannot go together, once it is known where the output goes;
// empty when none.
QString conflict(const Options &options, bool stdoutIsTerminal, bool stderrIsTerminal);

// The record format of stdout while watching it off a terminal.
RecordFormat pipeFormat(const Options &options);

} // namespace host

#endif
