// The options of brenlow-host, each once: its names, the name of its value,
// its default, its help text and what it does with its value. Parsing and
// --help both read this table, and the gateway takes its line options.
#ifndef BRENLOW_HOST_OPTION_TABLE_H
#define BRENLOW_HOST_OPTION_TABLE_H

#include "host/cli/option_row.h"
#include "host/cli/options.h"

#include <QtCore/QString>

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

// Where --help lists an option.
enum class OptionGroup { Screen, Run, Driver, Line, Simulator, Program };

using OptionEntry = OptionRow<ParseState, OptionGroup>;

const std::vector<OptionEntry> &optionTable();
// The entry one of whose names is name, or null.
const OptionEntry *findOption(const QString &name);

} // namespace host

#endif
