#include "host/cli/screen_file.h"

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QRegExp>
#include <QtCore/QTextStream>

namespace host {

namespace {

// One line without its comment: the item's keyword, its argument, and the rest.
struct ScreenLine
{
    QString keyword;
    QString argument;
    QString rest;
};

ScreenLine splitLine(const QString &text)
{
    ScreenLine line;
    const int hash = text.indexOf(QLatin1Char('#'));
    const QString body = (hash < 0 ? text : text.left(hash)).trimmed();
    const QRegExp space(QLatin1String("\\s+"));
    const int first = body.indexOf(space);
    line.keyword = first < 0 ? body : body.left(first);
    const QString after = first < 0 ? QString() : body.mid(first).trimmed();
    const int second = after.indexOf(space);
    line.argument = second < 0 ? after : after.left(second);
    line.rest = second < 0 ? QString() : after.mid(second).trimmed();
    return line;
}

// The labels given so far, by kind of item, with their lines.
struct Labels
{
    QMap<QString, int> lines[3];
};

enum ItemKind { VarItem, WriteItem, OnceItem, NoItem };

ItemKind kindOf(const QString &keyword)
{
    const QString word = keyword.toLower();
    if (word == QLatin1String("var"))
        return VarItem;
    if (word == QLatin1String("write"))
        return WriteItem;
    return word == QLatin1String("read-once") ? OnceItem : NoItem;
}

// An empty string, or why the label cannot be taken for one more item of its kind.
QString takeLabel(ItemKind kind, const QString &label, int number, Labels *labels)
{
    if (label.isEmpty())
        return QString();
    QMap<QString, int> &taken = labels->lines[kind];
    if (taken.contains(label))
        return QString::fromLatin1("the name '%1' is taken by line %2").arg(label).arg(taken[label]);
    taken.insert(label, number);
    return QString();
}

QString addItem(const ScreenLine &line, int number, Options *o, Labels *labels)
{
    const ItemKind kind = kindOf(line.keyword);
    if (kind == NoItem)
        return QString::fromLatin1("'%1' is no item: give var, write or read-once")
            .arg(line.keyword);
    const QString keyword = line.keyword.toLower();
    if (line.argument.isEmpty())
        return QString::fromLatin1("%1 needs %2")
            .arg(keyword, QLatin1String(kind == WriteItem ? "AREA:ADDRESS[/FORMAT]=V1,V2,..."
                                                          : "AREA:ADDRESS:COUNT[/FORMAT]"));
    const QString error = takeLabel(kind, line.rest, number, labels);
    if (!error.isEmpty())
        return error;
    if (kind == WriteItem) {
        o->writes.push_back(WriteSpec());
        o->writes.back().name = line.rest;
        return parseWrite(keyword, line.argument, &o->writes.back());
    }
    std::vector<VarSpec> &list = kind == VarItem ? o->vars : o->onceReads;
    list.push_back(VarSpec());
    list.back().name = line.rest;
    return parseVar(keyword, line.argument, &list.back());
}

} // namespace

QString loadScreen(const QString &path, Options *o)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString::fromLatin1("--screen: cannot read %1: %2").arg(path, file.errorString());
    QTextStream in(&file);
    in.setCodec("UTF-8");
    int number = 0;
    int items = 0;
    Labels labels;
    while (!in.atEnd()) {
        const QString text = in.readLine();
        ++number;
        const ScreenLine line = splitLine(text);
        if (line.keyword.isEmpty())
            continue;
        ++items;
        const QString error = addItem(line, number, o, &labels);
        if (!error.isEmpty())
            return QString::fromLatin1("%1:%2: %3").arg(path).arg(number).arg(error);
    }
    if (items == 0)
        return QString::fromLatin1("%1: no items; give lines of var, write or read-once")
            .arg(path);
    return QString();
}

} // namespace host
