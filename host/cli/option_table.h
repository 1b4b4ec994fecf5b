// The options of brenlow-host, each once: its names, the name of its value,
// its default, its help text and what it does with its value. Parsing and
// --help both read this table.
#ifndef BRENLOW_HOST_OPTION_TABLE_H
#define BRENLOW_HOST_OPTION_TABLE_H

#include "host/cli/options.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace host {

// The options being parsed, and the settings whose default depends on other
// options, known once all are read.
struct ParseState
{
    Options *options;
    std::optional<int> cycles;
    std::optional<int> dataBits;
    std::optional<char> parity;
};

// The column where an option's help begins in --help, and the width of its
// lines.
const int HelpColumn = 20;
const int HelpWidth = 80;

// Where --help lists an option.
enum class OptionGroup { Screen, Run, Driver, Line, Simulator, Program };

struct OptionEntry
{
    OptionGroup group;
    std::vector<QString> names; // as typed: "-h", "--help"
    QString valueName;          // empty: a flag, which takes no value
    QString defaultValue;       // put in for %1 in the help; empty when none
    QString help;               // the lines of its help column
    // Applies the value (empty for a flag) given under name; empty on
    // success, else the usage error.
    std::function<QString(const QString &name, const QString &value, ParseState &state)> apply;
};

const std::vector<OptionEntry> &optionTable();
// The entry one of whose names is name, or null.
const OptionEntry *findOption(const QString &name);

} // namespace host

#endif
