// --commands: writes and one-shot reads typed or piped in while a watch
// runs, one a line in the screen file's item syntax (write ARG [NAME],
// read-once ARG [NAME]). The lines are read on a thread of their own and
// handed to the session by the watch as they come; a regular file is
// followed as it grows, truncated or replaced, until the feed ends.
#ifndef BRENLOW_HOST_COMMAND_FEED_H
#define BRENLOW_HOST_COMMAND_FEED_H

#include "host/cli/options.h"
#include "host/run/session.h"

#include <QtCore/QStringList>

#include <memory>

namespace host {

class DriverApi;
// The lines read, shared with the reading thread, which may outlive the feed.
struct CommandLines;

class CommandFeed
{
public:
    CommandFeed(DriverApi &driver, const Options &options);
    // Ends the following of a file.
    ~CommandFeed();
    CommandFeed(const CommandFeed &) = delete;
    CommandFeed &operator=(const CommandFeed &) = delete;

    // Starts reading path, "-" for standard input; empty, or why it cannot
    // be read (a directory, a file that does not open).
    QString start(const QString &path);

    // Queues on the session each line read since the last call, in order;
    // returns one line for each refused ("--commands line N: why"), which
    // changed nothing.
    QStringList apply(Session &session);

    // The lines refused so far.
    int refusedCount() const;
    // The run's last word on them: "--commands: N lines refused", or empty.
    QString refusedSummary() const;

private:
    QString applyLine(const QString &text, Session &session);

    DriverApi &driver_;
    std::shared_ptr<CommandLines> lines_;
    int number_ = 0; // lines taken so far
    int order_;      // the order of the last write or one-shot read queued
    int refusedCount_ = 0;
};

} // namespace host

#endif
