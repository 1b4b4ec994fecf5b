#include "host/run/command_feed.h"

#include "host/cli/screen_file.h"
#include "host/run/driver_api.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
    std::atomic<bool> stop{false};
};

namespace {

// How often a followed file is looked at again once its end is reached.
const int FollowPollMs = 100;

struct FollowedFile
{
    QByteArray name;
    FILE *file = nullptr;
};

void take(CommandLines &lines, const QByteArray &line)
{
    std::lock_guard<std::mutex> lock(lines.mutex);
    lines.read.push_back(QString::fromUtf8(line).trimmed());
}

// Takes the whole lines up to the end of the file; an unfinished last line
// stays in line for the rest to come.
void takeWholeLines(FILE *file, QByteArray &line, CommandLines &lines)
{
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, file)) {
        line += buffer;
        if (line.endsWith('\n')) {
            take(lines, line);
            line.clear();
        }
    }
    std::clearerr(file);
}

// Reads a pipe, a terminal or standard input until its end; the thread is
// left to end with the program when that never comes (a terminal).
void readToEnd(FILE *file, std::shared_ptr<CommandLines> lines)
{
    QByteArray line;
    takeWholeLines(file, line, *lines);
    if (!line.isEmpty())
        take(*lines, line);
    if (file != stdin)
        std::fclose(file);
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// After the end of a followed file: a file of another identity under its
// name (replaced) is read from its start, and so is the file itself once it
// is shorter than what was read (truncated). A name with no file behind it
// keeps the old one until a new one comes.
void lookAgain(FollowedFile &followed, QByteArray &line)
{
    struct stat byName, byFile;
    if (::stat(followed.name.constData(), &byName) != 0
        || ::fstat(fileno(followed.file), &byFile) != 0)
        return;
    if (!sameFile(byName, byFile)) {
        FILE *replacement = std::fopen(followed.name.constData(), "r");
        if (!replacement)
            return;
        std::fclose(followed.file);
        followed.file = replacement;
        line.clear();
    } else if (byFile.st_size < std::ftell(followed.file)) {
        std::fseek(followed.file, 0, SEEK_SET);
        line.clear();
    }
}

// Follows a regular file as it grows until the feed ends.
void follow(FollowedFile followed, std::shared_ptr<CommandLines> lines)
{
    QByteArray line;
    while (!lines->stop) {
        takeWholeLines(followed.file, line, *lines);
        std::this_thread::sleep_for(std::chrono::milliseconds(FollowPollMs));
        takeWholeLines(followed.file, line, *lines);
        lookAgain(followed, line);
    }
    std::fclose(followed.file);
}

bool isRegularFile(FILE *file)
{
    struct stat info;
    return ::fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

CommandFeed::CommandFeed(DriverApi &driver, const Options &options)
    : driver_(driver), lines_(std::make_shared<CommandLines>()), order_(requestsGiven(options))
{}

CommandFeed::~CommandFeed()
{
    lines_->stop = true;
}

QString CommandFeed::start(const QString &path)
{
    if (path == QLatin1String("-")) {
        std::thread(readToEnd, stdin, lines_).detach();
        return QString();
    }
    if (QFileInfo(path).isDir())
        return QString::fromLatin1("--commands: %1 is a directory: give a file, or - for "
                                   "standard input")
            .arg(path);
    const QByteArray name = QFile::encodeName(path);
    FILE *file = std::fopen(name.constData(), "r");
    if (!file)
        return QString::fromLatin1("--commands: cannot read %1: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (isRegularFile(file))
        std::thread(follow, FollowedFile{name, file}, lines_).detach();
    else
        std::thread(readToEnd, file, lines_).detach();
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
    refusedCount_ += refused.size();
    return refused;
}

int CommandFeed::refusedCount() const
{
    return refusedCount_;
}

QString CommandFeed::refusedSummary() const
{
    if (refusedCount_ == 0)
        return QString();
    return QString::fromLatin1("--commands: %1 %2 refused")
        .arg(refusedCount_)
        .arg(QLatin1String(refusedCount_ == 1 ? "line" : "lines"));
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
