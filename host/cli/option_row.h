// One option of a program's table of options: its names, the name of its
// value, its default, its help text and what it does with its value; the
// helpers rows are written with, the reading of argv against a table and
// the --help lines of its rows. brenlow-host and brenlow-gateway each keep
// one table of these rows, over the state their options fill.
#ifndef BRENLOW_HOST_OPTION_ROW_H
#define BRENLOW_HOST_OPTION_ROW_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <algorithm>
#include <functional>
#include <vector>

namespace host {

// The column where an option's help begins in --help, and the width of its
// lines.
const int HelpColumn = 20;
const int HelpWidth = 80;

// What holds for an option beside its texts; a row's marks are an or of these.
enum OptionMark : unsigned {
    Repeatable = 1, // may be given more than once; else a second time is refused
    LineOption = 2, // a setting of the line and its driver, which the gateway takes too
    // A flag applied even past a usage error: it says how errors are reported.
    ReadPastErrors = 4,
};

template <typename State, typename Group>
struct OptionRow
{
    Group group;                // where --help lists it
    std::vector<QString> names; // as typed: "-h", "--help"
    QString valueName;          // empty: a flag, which takes no value
    QString defaultValue;       // put in for %1 in the help; empty when none
    QString help;               // the lines of its help column
    // Applies the value (empty for a flag) given under name; empty on
    // success, else the usage error.
    using Apply = std::function<QString(const QString &name, const QString &value, State &state)>;
    Apply apply;
    unsigned marks = 0;

    bool has(OptionMark mark) const { return (marks & mark) != 0; }
    bool takesValue() const { return !valueName.isEmpty(); }
};

// The unit of a number option, named when a value is refused.
enum class Unit { None, Milliseconds, Seconds };

// The whole number text from minimum to maximum into *out; empty on
// success, else the error, naming option and unit.
QString numberOption(const QString &option, const QString &text, qint64 minimum, qint64 maximum,
                     Unit unit, int *out);

// The apply of a whole number from minimum to maximum, in unit, into the
// setting field(state) points to: an int or an optional one.
template <typename Field>
auto number(qint64 minimum, qint64 maximum, Unit unit, Field field)
{
    return [=](const QString &name, const QString &value, auto &state) {
        int v = 0;
        const QString error = numberOption(name, value, minimum, maximum, unit, &v);
        if (error.isEmpty())
            *field(state) = v;
        return error;
    };
}

template <typename Field>
auto number(qint64 minimum, qint64 maximum, Field field)
{
    return number(minimum, maximum, Unit::None, field);
}

// The apply of a flag that sets field(state).
template <typename Field>
auto flag(Field field)
{
    return [=](const QString &, const QString &, auto &state) {
        *field(state) = true;
        return QString();
    };
}

// The apply of a text taken as it is into field(state).
template <typename Field>
auto textInto(Field field)
{
    return [=](const QString &, const QString &value, auto &state) {
        *field(state) = value;
        return QString();
    };
}

// The row one of whose names is name, or null.
template <typename Row>
const Row *findRow(const std::vector<Row> &table, const QString &name)
{
    for (const Row &row : table) {
        if (std::find(row.names.begin(), row.names.end(), name) != row.names.end())
            return &row;
    }
    return nullptr;
}

// Reads the arguments one by one; an option's value is the next argument or
// follows "=" in the same one.
class ArgumentReader
{
public:
    ArgumentReader(int argc, char **argv) : argc_(argc), argv_(argv) {}

    bool next(QString *name);
    bool value(QString *out);
    bool hasInlineValue() const { return hasInline_; }

private:
    int argc_;
    char **argv_;
    int pos_ = 1;
    QString inlineValue_;
    bool hasInline_ = false;
};

// The usage error of an argument no row names.
QString unknownArgument(const QString &name);

// The next argument's row, with its value, applied to state; empty when it
// was, else its usage error.
template <typename Row, typename State>
QString readArgument(ArgumentReader &reader, const QString &name, const std::vector<Row> &table,
                     std::vector<const Row *> &given, State &state)
{
    const Row *row = findRow(table, name);
    if (!row)
        return unknownArgument(name);
    if (!row->has(Repeatable) && row->takesValue()
        && std::find(given.begin(), given.end(), row) != given.end())
        return QString::fromLatin1("%1 is given twice: give it once").arg(name);
    given.push_back(row);
    QString value;
    if (!row->takesValue() && reader.hasInlineValue())
        return QString::fromLatin1("%1 takes no value").arg(name);
    if (row->takesValue() && !reader.value(&value))
        return QString::fromLatin1("%1 needs a value (see --help)").arg(name);
    return row->apply(name, value, state);
}

// Past a usage error: the flags that say how it is reported applied, the
// values of the other options skipped.
template <typename Row, typename State>
void readPastError(ArgumentReader &reader, const QString &name, const std::vector<Row> &table,
                   State &state)
{
    const Row *row = findRow(table, name);
    QString value;
    if (row && row->takesValue())
        reader.value(&value);
    else if (row && row->has(ReadPastErrors) && !reader.hasInlineValue())
        row->apply(name, value, state);
}

// Applies each argument of argv to state by the table's rows; empty when all
// were applied, else the first usage error.
template <typename Row, typename State>
QString readArguments(int argc, char **argv, const std::vector<Row> &table, State &state)
{
    ArgumentReader reader(argc, argv);
    std::vector<const Row *> given;
    QString error;
    QString name;
    while (reader.next(&name)) {
        if (error.isEmpty())
            error = readArgument(reader, name, table, given, state);
        else
            readPastError(reader, name, table, state);
    }
    return error;
}

// "  -i, --interval MS": the row's names and the name of its value.
template <typename Row>
QString optionLead(const Row &row)
{
    QStringList names;
    for (const QString &name : row.names)
        names << name;
    QString lead = names.join(QLatin1String(", "));
    if (row.takesValue())
        lead += QLatin1Char(' ') + row.valueName;
    return lead;
}

// "  --cycles N        full read cycles ...": the lead, then the help at
// its column; a long lead with the help on the same line when it fits after
// two spaces, else on the lines below.
QString optionHelp(const QString &lead, const QString &help);

template <typename Row>
QString optionHelp(const Row &row)
{
    return optionHelp(optionLead(row),
                      row.defaultValue.isEmpty() ? row.help : row.help.arg(row.defaultValue));
}

// The group's heading and its rows' help, as the table orders them.
template <typename Row, typename Group>
QString groupHelp(const std::vector<Row> &table, Group group, const char *heading)
{
    QString out = QLatin1String(heading);
    for (const Row &row : table) {
        if (row.group == group)
            out += optionHelp(row);
    }
    return out;
}

} // namespace host

#endif
