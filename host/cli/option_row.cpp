/*
 * Takes names and values from argv for a table-driven parser, checks number values and lays out
 * --help rows. A caller alternates ArgumentReader::next with at most one call of value, because
 * both move the same position and share the value split off at an equals sign. numberOption
 * answers with an empty string on success.
 */
#include "host/cli/option_row.h"

#include "host/model/area_table.h"

namespace host {

namespace {

QString unitWords(Unit unit)
{
    switch (unit) {
    case Unit::Milliseconds:
        return QLatin1String(" of milliseconds");
    case Unit::Seconds:
        return QLatin1String(" of seconds");
    case Unit::None:
        break;
    }
    return QString();
}

} // namespace

QString numberOption(const QString &option, const QString &text, qint64 minimum, qint64 maximum,
                     Unit unit, int *out)
{
    qint64 v = 0;
    // The five texts go into one arg call, which fills all places in a single pass, so a %1 typed
    // by the user is printed as it stands.
    if (!parseNumber(text, minimum, maximum, &v))
        return QString::fromLatin1("%1: '%2' is not a number%3 from %4 to %5")
            .arg(option, text, unitWords(unit), QString::number(minimum), QString::number(maximum));
    *out = int(v);
    return QString();
}

bool ArgumentReader::next(QString *name)
{
    if (pos_ >= argc_)
        return false;
    const QString arg = QString::fromLocal8Bit(argv_[pos_++]);
    // Only a long option is split, and at its first equals sign: --sim-arg=--preload=D:100=7 gives
    // the name --sim-arg and the value --preload=D:100=7, while -i=5 stays whole as a name.
    const int eq = arg.startsWith(QLatin1String("--")) ? arg.indexOf(QLatin1Char('=')) : -1;
    if (eq > 0) {
        *name = arg.left(eq);
        inlineValue_ = arg.mid(eq + 1);
        hasInline_ = true;
    } else {
        *name = arg;
        hasInline_ = false;
    }
    return true;
}

bool ArgumentReader::value(QString *out)
{
    if (hasInline_) {
        *out = inlineValue_;
        hasInline_ = false;
        return true;
    }
    if (pos_ >= argc_)
        return false;
    *out = QString::fromLocal8Bit(argv_[pos_++]);
    return true;
}

QString unknownArgument(const QString &name)
{
    return QString::fromLatin1(name.startsWith(QLatin1Char('-'))
                                   ? "unknown option '%1' (see --help)"
                                   : "unexpected argument '%1' (see --help)")
        .arg(name);
}

QString optionHelp(const QString &lead, const QString &help)
{
    const QString left = QLatin1String("  ") + lead;
    const QStringList lines = help.split(QLatin1Char('\n'));
    const QString indent(HelpColumn, QLatin1Char(' '));
    QString out;
    // A lead of exactly HelpColumn characters would touch the help, so padding needs a shorter
    // one: the 12 characters of "  --cycles N" are padded to 20.
    if (left.size() < HelpColumn)
        out = left.leftJustified(HelpColumn) + lines.first();
    else if (lines.size() == 1 && left.size() + 2 + lines.first().size() <= HelpWidth)
        out = left + QLatin1String("  ") + lines.first();
    else
        out = left + QLatin1Char('\n') + indent + lines.first();
    for (int i = 1; i < lines.size(); ++i)
        out += QLatin1Char('\n') + indent + lines.at(i);
    return out + QLatin1Char('\n');
}

} // namespace host
