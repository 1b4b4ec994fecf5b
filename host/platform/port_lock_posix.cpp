#include "host/platform/port_lock.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <termios.h>
#include <unistd.h>

namespace host {

namespace {

// A pseudo-terminal's other side refuses later opens by other users for as
// long as its exclusive mode lasts, which outlives this program while the
// far end stays open: it takes the lock alone.
bool isPtySlave(dev_t device)
{
#if defined(__linux__)
    const unsigned m = major(device);
    return m >= 136 && m <= 143;
#else
    (void)device;
    return true;
#endif
}

bool isNumber(const char *text)
{
    if (*text == '\0')
        return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

QString processName(const QByteArray &pid)
{
    QFile comm(QLatin1String("/proc/") + QLatin1String(pid) + QLatin1String("/comm"));
    if (!comm.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(comm.readAll().trimmed());
}

// Whether the process has the character device open; its descriptors are
// seen only where this program may look at them.
bool holds(const QByteArray &pid, dev_t device)
{
    const QByteArray dir = "/proc/" + pid + "/fd";
    DIR *fds = opendir(dir.constData());
    if (!fds)
        return false;
    bool found = false;
    while (!found) {
        const dirent *entry = readdir(fds);
        if (!entry)
            break;
        struct stat st;
        found = isNumber(entry->d_name) && stat((dir + '/' + entry->d_name).constData(), &st) == 0
            && S_ISCHR(st.st_mode) && st.st_rdev == device;
    }
    closedir(fds);
    return found;
}

// "NAME (pid N)" of another process that has the device open, or empty.
QString holderOf(dev_t device)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return QString();
    const QByteArray self = QByteArray::number(qint64(getpid()));
    QString holder;
    while (holder.isEmpty()) {
        const dirent *entry = readdir(proc);
        if (!entry)
            break;
        const QByteArray pid(entry->d_name);
        if (isNumber(entry->d_name) && pid != self && holds(pid, device))
            holder = QString::fromLatin1("%1 (pid %2)").arg(processName(pid), QLatin1String(pid));
    }
    closedir(proc);
    return holder;
}

} // namespace

struct PortLock::Held
{
    int fd = -1;
    bool exclusive = false; // TIOCEXCL set, to be cleared
};

PortLock::PortLock() = default;

PortLock::~PortLock()
{
    release();
}

QString PortLock::take(const QString &path, std::intptr_t port)
{
    release();
    const int fd = int(port);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return inUse(path);
        return QString::fromLatin1("cannot lock %1: %2")
            .arg(path, QString::fromLocal8Bit(strerror(errno)));
    }
    std::unique_ptr<Held> held(new Held);
    held->fd = fd;
    // A device is also kept from programs that do not lock it.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && !isPtySlave(st.st_rdev))
        held->exclusive = ioctl(fd, TIOCEXCL) == 0;
    held_ = std::move(held);
    return QString();
}

void PortLock::release()
{
    if (!held_)
        return;
    if (held_->exclusive)
        ioctl(held_->fd, TIOCNXCL);
    flock(held_->fd, LOCK_UN);
    held_.reset();
}

QString PortLock::inUse(const QString &path)
{
    struct stat st;
    const QString holder =
        stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode)
        ? holderOf(st.st_rdev)
        : QString();
    return QString::fromLatin1("port %1 is in use by %2")
        .arg(path, holder.isEmpty() ? QString::fromLatin1("another program") : holder);
}

} // namespace host
