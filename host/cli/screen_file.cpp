#include "host/cli/screen_file.h"

#include <QtCore/QFile>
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

namespace {

QString addItem(const ScreenLine &line, Options *o)
{
    const bool isVar = line.keyword == QLatin1String("var");
    const bool isWrite = line.keyword == QLatin1String("write");
    const bool isOnce = line.keyword == QLatin1String("read-once");
    if (!isVar && !isWrite && !isOnce)
        return QString::fromLatin1("'%1' is no item: give var, write or read-once")
            .arg(line.keyword);
    if (line.argument.isEmpty())
        return QString::fromLatin1("%1 needs %2")
            .arg(line.keyword,
                 QLatin1String(isWrite ? "AREA:ADDRESS[/FORMAT]=V1,V2,..."
                                       : "AREA:ADDRESS:COUNT[/FORMAT]"));
    if (!isVar && !line.rest.isEmpty())
        return QString::fromLatin1("%1 takes no name, only var does: '%2'")
            .arg(line.keyword, line.rest);
    if (isWrite) {
        o->writes.push_back(WriteSpec());
        return parseWrite(line.keyword, line.argument, &o->writes.back());
    }
    std::vector<VarSpec> &list = isVar ? o->vars : o->onceReads;
    list.push_back(VarSpec());
    list.back().name = line.rest;
    return parseVar(line.keyword, line.argument, &list.back());
}

} // namespace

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
        const ScreenLine line = splitScreenLine(text);
        if (line.keyword.isEmpty())
            continue;
        const QString error = addItem(line);
        if (!error.isEmpty())
            return QString::fromLatin1("%1:%2: %3").arg(path).arg(number).arg(error);
    }
    return QString();
}

QString loadScreen(const QString &path, Options *o)
{
    return readScreenFile(path, [o](const ScreenLine &line) { return addItem(line, o); });
}

} // namespace host
