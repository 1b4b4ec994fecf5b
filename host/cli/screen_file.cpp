#include "host/cli/screen_file.h"

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QRegExp>
#include <QtCore/QTextStream>

namespace host {

ScreenLine splitScreenLine(const QString &text)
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

QString readScreenFile(const QString &path,
                       const std::function<QString(const ScreenLine &)> &addItem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString::fromLatin1("--screen: cannot read %1: %2").arg(path, file.errorString());
    QTextStream in(&file);
    in.setCodec("UTF-8");
    int number = 0;
    while (!in.atEnd()) {
        const QString text = in.readLine();
        ++number;
        ScreenLine line = splitScreenLine(text);
        line.number = number;
        if (line.keyword.isEmpty())
            continue;
        const QString error = addItem(line);
        if (!error.isEmpty())
            return QString::fromLatin1("%1:%2: %3").arg(path, QString::number(number), error);
    }
    return QString();
}

namespace {

ItemKind kindOf(const QString &keyword)
{
    const QString word = keyword.toLower();
    if (word == QLatin1String("var"))
        return ItemKind::Var;
    if (word == QLatin1String("write"))
        return ItemKind::Write;
    return word == QLatin1String("read-once") ? ItemKind::OnceRead : ItemKind::None;
}

QString parseItem(const ScreenLine &line, ScreenItem *item)
{
    *item = ScreenItem();
    if (line.keyword.isEmpty())
        return QString();
    const ItemKind kind = kindOf(line.keyword);
    if (kind == ItemKind::None)
        return QString::fromLatin1("'%1' is no item: give var, write or read-once")
            .arg(line.keyword);
    const QString keyword = line.keyword.toLower();
    if (line.argument.isEmpty())
        return QString::fromLatin1("%1 needs %2")
            .arg(keyword,
                 QLatin1String(kind == ItemKind::Write ? "AREA:ADDRESS[/FORMAT]=V1,V2,..."
                                                       : "AREA:ADDRESS:COUNT[/FORMAT]"));
    item->kind = kind;
    item->write.name = line.rest;
    item->var.name = line.rest;
    return kind == ItemKind::Write ? parseWrite(keyword, line.argument, &item->write)
                                   : parseVar(keyword, line.argument, &item->var);
}

// The labels given so far, by kind of item, with their lines.
class Labels
{
public:
    // An empty string, or why the label cannot be taken for one more item of its kind.
    QString take(const ScreenItem &item, int number)
    {
        const QString &label = item.kind == ItemKind::Write ? item.write.name : item.var.name;
        if (label.isEmpty())
            return QString();
        QMap<QString, int> &taken = lines_[int(item.kind)];
        if (taken.contains(label))
            return QString::fromLatin1("the name '%1' is taken by line %2")
                .arg(label, QString::number(taken[label]));
        taken.insert(label, number);
        return QString();
    }

private:
    QMap<QString, int> lines_[4];
};

// Writes and one-shot reads take their place in the order given, as on the
// command line.
void addItem(const ScreenItem &item, Options *o)
{
    if (item.kind == ItemKind::Write) {
        o->writes.push_back(item.write);
        o->writes.back().order = requestsGiven(*o);
    } else if (item.kind == ItemKind::OnceRead) {
        o->onceReads.push_back(item.var);
        o->onceReads.back().order = requestsGiven(*o);
    } else {
        o->vars.push_back(item.var);
    }
}

} // namespace

QString parseItemLine(const QString &text, ScreenItem *item)
{
    return parseItem(splitScreenLine(text), item);
}

QString loadScreen(const QString &path, Options *o)
{
    int items = 0;
    Labels labels;
    const QString error = readScreenFile(path, [&](const ScreenLine &line) {
        ++items;
        ScreenItem item;
        QString why = parseItem(line, &item);
        if (why.isEmpty())
            why = labels.take(item, line.number);
        if (why.isEmpty())
            addItem(item, o);
        return why;
    });
    if (error.isEmpty() && items == 0)
        return QString::fromLatin1("%1: no items; give lines of var, write or read-once").arg(path);
    return error;
}

} // namespace host
