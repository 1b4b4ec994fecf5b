// The embedded default: brenlow-sim started on a pseudo-terminal of its own,
// so the host runs with no hardware. Linux only.
#ifndef BRENLOW_HOST_SIM_PROCESS_H
#define BRENLOW_HOST_SIM_PROCESS_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <sys/types.h>
#include <thread>

namespace host {

class SimProcess
{
public:
    SimProcess() = default;
    ~SimProcess(); // stops the simulator

    // Starts `program --pty [--forward] args...` and reads the pseudo-terminal's
    // path from its first line of output. Empty on success, else why not.
    QString start(const QString &program, bool forward, const QStringList &args);
    void stop();

    QString ptyPath() const { return ptyPath_; }
    // False once the simulator has ended; *status then describes how.
    bool running(QString *status);

private:
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    QString readFirstLine(int fd);

    pid_t pid_ = -1;
    bool exited_ = false;
    int exitStatus_ = 0;
    QString ptyPath_;
    std::thread relay_; // copies the simulator's later output to stderr
};

// brenlow-sim beside the program first, then the one of the build tree.
QStringList defaultSimPaths();

// Empty where the simulator can be started, else why not (it runs on a
// pseudo-terminal, which only Linux has).
QString simulatorUnavailable();

} // namespace host

#endif
