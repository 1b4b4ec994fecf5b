/*
 * Has no simulator to run: start() returns the reason as its error, no default path is offered,
 * and running() is false throughout.
 */
#include "host/platform/sim_process.h"

namespace host {

SimProcess::~SimProcess()
{
    stop();
}

QString SimProcess::start(const QString &, bool, const QStringList &)
{
    return simulatorUnavailable();
}

void SimProcess::stop() {}

bool SimProcess::running(QString *)
{
    return false;
}

QStringList defaultSimPaths()
{
    return QStringList();
}

QString simulatorUnavailable()
{
    return QString::fromLatin1("the built-in simulator needs Linux; give the controller's port "
                               "with --port COMn");
}

} // namespace host
