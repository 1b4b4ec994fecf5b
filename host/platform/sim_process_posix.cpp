/*
 * Runs the simulator as a child process and reads the pseudo-terminal path it prints first.
 * start() forks with the child's standard output on a pipe, takes one line from it, then hands the
 * read end to a thread that copies the rest to standard error. running() reaps the child without
 * blocking and keeps its status; stop() asks, waits, kills and finally joins that thread.
 */
#include "host/platform/sim_process.h"

#include "host/platform/library_loader.h"
#include "host/platform/steady_clock.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace host {

namespace {

const int StartTimeoutMs = 10000;

QString describeStatus(int status)
{
    if (WIFEXITED(status))
        return QString::fromLatin1("exited with status %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return QString::fromLatin1("ended by signal %1").arg(WTERMSIG(status));
    return QString::fromLatin1("ended");
}

// Owns fd and closes it on leaving. A read of 0 comes once no process holds the write end, which
// is what lets stop() join this thread after the child is gone.
void relayOutput(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            if (write(STDERR_FILENO, buffer, size_t(n)) < 0)
                break;
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
}

} // namespace

SimProcess::~SimProcess()
{
    stop();
}

QString SimProcess::start(const QString &program, bool forward, const QStringList &args)
{
    QList<QByteArray> argv8;
    argv8 << QFile::encodeName(program) << QByteArray("--pty") << QByteArray("--exit-on-hangup");
    if (forward)
        argv8 << QByteArray("--forward");
    for (const QString &arg : args)
        argv8 << arg.toLocal8Bit();
    // The pointers go into argv8's buffers, so argv8 must be complete before the first is taken
    // and stay unchanged until execv.
    std::vector<char *> argv;
    for (QByteArray &a : argv8)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return QString::fromLatin1("cannot make a pipe: %1")
            .arg(QString::fromLocal8Bit(strerror(errno)));
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        close(out[0]);
        close(out[1]);
        return QString::fromLatin1("cannot start %1: %2")
            .arg(program, QString::fromLocal8Bit(strerror(errno)));
    }
    if (pid_ == 0) {
        // Its own process group, so a Ctrl-C reaches the host, which then
        // stops it; and it goes when the host goes.
        setpgid(0, 0);
#if defined(__linux__)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that ends after prctl; a changed parent id means
        // it ended before, so the child leaves by itself.
        if (getppid() != parent)
            _exit(127);
#endif
        // The copy made by dup2 lacks the close-on-exec flag, so it outlives execv while both
        // original pipe ends close.
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        const char msg[] = "brenlow-host: cannot run the simulator\n";
        if (write(STDERR_FILENO, msg, sizeof(msg) - 1) < 0) {
            // Nothing more to tell.
        }
        _exit(127);
    }
    // The parent's copy of the write end must go, or the read end would never see the end of
    // output.
    close(out[1]);
    const QString line = readFirstLine(out[0]);
    if (!line.startsWith(QLatin1Char('/'))) {
        close(out[0]);
        // Its end, if it is ending, says why.
        QString status;
        // Up to 50 waits of 20 ms, one second, for an exit status to report.
        for (int i = 0; i < 50 && running(&status); ++i)
            usleep(20000);
        stop();
        return QString::fromLatin1("the simulator %1 gave no pseudo-terminal (%2)")
            .arg(program, status.isEmpty() ? QString::fromLatin1("no output in time") : status);
    }
    ptyPath_ = line;
    relay_ = std::thread(relayOutput, out[0]);
    return QString();
}

QString SimProcess::readFirstLine(int fd)
{
    QByteArray line;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(StartTimeoutMs);
    for (;;) {
        const int left = millisecondsUntil(deadline);
        if (left <= 0)
            return QString();
        pollfd p = {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above ends the
        // loop.
        if (poll(&p, 1, left) <= 0)
            continue;
        char c = 0;
        // One byte at a time, so that nothing after the line break is taken from relayOutput().
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return QString();
        if (c == '\n')
            return QFile::decodeName(line.trimmed());
        line.append(c);
    }
}

bool SimProcess::running(QString *status)
{
    if (pid_ < 0)
        return false;
    // A child can be reaped only once, so its status is kept for later calls.
    if (!exited_) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            exitStatus_ = st;
        }
    }
    if (exited_ && status)
        *status = describeStatus(exitStatus_);
    return !exited_;
}

void SimProcess::stop()
{
    if (pid_ > 0 && running(nullptr)) {
        kill(pid_, SIGTERM);
        // A moment to finish its dump, then no more waiting.
        for (int i = 0; i < 100 && running(nullptr); ++i)
            usleep(20000);
        if (running(nullptr)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
        }
    }
    pid_ = -1;
    if (relay_.joinable())
        relay_.join();
}

QStringList defaultSimPaths()
{
    QStringList paths;
    paths << programDirectory() + QLatin1String("/brenlow-sim");
    paths << QDir::cleanPath(programDirectory() + QLatin1String("/" BRENLOW_HOST_BUILD_SIM));
    return paths;
}

QString simulatorUnavailable()
{
    return QString();
}

} // namespace host
