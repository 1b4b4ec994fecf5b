#include "host/run/command_feed.h"

#include "host/cli/screen_file.h"
#include "host/run/driver_api.h"

#include <QtCore/QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

struct CommandLines
{
    std::mutex mutex;
    std::vector<QString> read;
};

namespace {

// Reads lines until the end of the file; the thread is left to end with the
// file, or with the program when that never ends (a terminal).
void readLines(FILE *file, std::shared_ptr<CommandLines> lines)
{
    QByteArray line;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, file)) {
        line += buffer;
        if (!line.endsWith('\n') && !std::feof(file))
            continue;
        std::lock_guard<std::mutex> lock(lines->mutex);
        lines->read.push_back(QString::fromUtf8(line).trimmed());
        line.clear();
    }
    if (file != stdin)
        std::fclose(file);
}

} // namespace

CommandFeed::CommandFeed(DriverApi &driver, const Options &options)
    : driver_(driver), lines_(std::make_shared<CommandLines>()), order_(requestsGiven(options))
{}

QString CommandFeed::start(const QString &path)
{
    FILE *file =
        path == QLatin1String("-") ? stdin : std::fopen(QFile::encodeName(path).constData(), "r");
    if (!file)
        return QString::fromLatin1("--commands: cannot read %1: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    std::thread(readLines, file, lines_).detach();
    return QString();
}

QStringList CommandFeed::apply(Session &session)
{
    std::vector<QString> taken;
    {
        std::lock_guard<std::mutex> lock(lines_->mutex);
        taken.swap(lines_->read);
    }
    QStringList refused;
    for (const QString &text : taken) {
        ++number_;
        const QString error = applyLine(text, session);
        if (!error.isEmpty())
            refused << QString::fromLatin1("--commands line %1: %2").arg(number_).arg(error);
    }
    return refused;
}

QString CommandFeed::applyLine(const QString &text, Session &session)
{
    ScreenItem item;
    QString error = parseItemLine(text, &item);
    if (!error.isEmpty() || item.kind == ItemKind::None)
        return error;
    if (item.kind == ItemKind::Var)
        return QString::fromLatin1("a screen variable cannot be added while watching; give "
                                   "write or read-once");
    const Location &location =
        item.kind == ItemKind::Write ? item.write.location : item.var.location;
    error = crossCheck(driver_, location);
    if (!error.isEmpty())
        return error;
    ++order_;
    if (item.kind == ItemKind::Write) {
        item.write.order = order_;
        return session.queueWrite(item.write);
    }
    item.var.order = order_;
    return session.queueOnceRead(item.var);
}

} // namespace host
