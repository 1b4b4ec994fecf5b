// One program per port: a lock held from the port's opening to its closing,
// so that a second program on the same line is refused at once instead of
// taking the first one's replies for its own.
#ifndef BRENLOW_HOST_PORT_LOCK_H
#define BRENLOW_HOST_PORT_LOCK_H

#include <QtCore/QString>

#include <cstdint>
#include <memory>

namespace host {

class PortLock
{
public:
    PortLock();
    ~PortLock();

    // Claims the port at path for this program. On POSIX port is its open
    // descriptor, not yet set up; on Windows the lock is named after the port
    // and taken before it opens (port unused). Empty on success, else the
    // line inUse() gives or why the lock could not be taken.
    QString take(const QString &path, std::intptr_t port);
    // Gives the port back; on POSIX before its descriptor closes.
    void release();

    // "port PATH is in use by NAME (pid N)", or "... by another program"
    // where the holder cannot be found.
    static QString inUse(const QString &path);

private:
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

    struct Held; // the lock as the platform holds it
    std::unique_ptr<Held> held_;
};

} // namespace host

#endif
