#include "host/platform/serial_port.h"

#include "host/platform/port_lock.h"
#include "host/platform/steady_clock.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace host {

namespace {

// The termios speed of a rate of the baud table; false for any other.
bool speedOf(int baud, speed_t *speed)
{
    switch (baud) {
#define BRENLOW_HOST_SPEED_CASE(rate)                                                              \
    case rate:                                                                                     \
        *speed = B##rate;                                                                          \
        return true;
        BRENLOW_HOST_BAUD_RATES(BRENLOW_HOST_SPEED_CASE)
#undef BRENLOW_HOST_SPEED_CASE
    default:
        return false;
    }
}

tcflag_t sizeOf(int dataBits)
{
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

QString systemError(const QString &what, const QString &path)
{
    return QString::fromLatin1("%1 %2: %3")
        .arg(what, path, QString::fromLocal8Bit(strerror(errno)));
}

// A pseudo-terminal keeps eight data bits and no parity whatever it is
// asked, and tcsetattr reports that as a failure when nothing else changed.
// The port is usable when everything but the framing is as asked.
bool rawModeInPlace(int fd, const termios &wanted)
{
    const int error = errno;
    termios now;
    if (error != EINVAL || tcgetattr(fd, &now) != 0) {
        errno = error;
        return false;
    }
    const bool same = now.c_iflag == wanted.c_iflag && now.c_oflag == wanted.c_oflag
        && now.c_lflag == wanted.c_lflag && now.c_cc[VMIN] == wanted.c_cc[VMIN]
        && now.c_cc[VTIME] == wanted.c_cc[VTIME];
    errno = error;
    return same;
}

} // namespace

struct SerialPort::Device
{
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    PortLock lock;
};

void SerialPort::DeviceCloser::operator()(Device *device) const
{
    device->lock.release();
    if (device->fd >= 0)
        ::close(device->fd);
    delete device;
}

QString SerialPort::openDevice(DevicePtr *out) const
{
    DevicePtr device(new Device);
    device->fd =
        ::open(QFile::encodeName(path_).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device->fd < 0) {
        // Another program holds the device in exclusive mode.
        return errno == EBUSY ? PortLock::inUse(path_)
                              : systemError(QLatin1String("cannot open"), path_);
    }
    // Locked before it is set up: the settings and the input are the holder's.
    QString error = device->lock.take(path_, device->fd);
    if (error.isEmpty())
        error = configure(*device);
    if (error.isEmpty())
        *out = std::move(device);
    return error;
}

QString SerialPort::configure(Device &device) const
{
    const int fd = device.fd;
    if (!isatty(fd))
        return QString::fromLatin1("%1 is not a serial port or pseudo-terminal").arg(path_);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return systemError(QLatin1String("cannot stat"), path_);
    device.device = st.st_rdev;
    device.inode = st.st_ino;

    speed_t speed = B0;
    if (!speedOf(line_.baud, &speed))
        return QString::fromLatin1("%1: %2 baud is not a supported rate (rates: %3)")
            .arg(path_, QString::number(line_.baud), supportedBaudList());
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return systemError(QLatin1String("cannot read the settings of"), path_);
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= sizeOf(line_.dataBits) | CLOCAL | CREAD;
    if (line_.parity != 'N')
        tio.c_cflag |= PARENB;
    if (line_.parity == 'O')
        tio.c_cflag |= PARODD;
    if (line_.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0 && !rawModeInPlace(fd, tio))
        return systemError(QLatin1String("cannot set up"), path_);
    tcflush(fd, TCIOFLUSH);
    return QString();
}

bool SerialPort::exists() const
{
    return QFileInfo(path_).exists();
}

bool SerialPort::stillPresent() const
{
    struct stat st;
    if (!device_ || stat(QFile::encodeName(path_).constData(), &st) != 0)
        return false;
    return S_ISCHR(st.st_mode) && st.st_rdev == device_->device && st.st_ino == device_->inode;
}

bool SerialPort::send(const QByteArray &bytes)
{
    if (!device_)
        return false;
    const int fd = device_->fd;
    // A late reply to an earlier frame must not be taken for this one's.
    tcflush(fd, TCIFLUSH);
    const auto deadline = Clock::now() + std::chrono::milliseconds(line_.timeoutMs);
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        // Output is full: wait for room, but not for ever.
        pollfd p = {fd, POLLOUT, 0};
        const int waitMs = millisecondsUntil(deadline);
        if (waitMs == 0 || (poll(&p, 1, waitMs) < 0 && errno != EINTR))
            return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
    }
    wrote(bytes.size());
    return true;
}

bool SerialPort::readSome(char *buffer, int room, int waitMs, int *got)
{
    *got = 0;
    // What is there already takes one call; nothing (or a hang-up, which
    // reads as nothing too) is told apart by the poll below.
    if (waitMs == 0) {
        const ssize_t n = ::read(device_->fd, buffer, size_t(room));
        if (n > 0) {
            *got = int(n);
            return true;
        }
    }
    pollfd p = {device_->fd, POLLIN, 0};
    int ready = -1;
    do
        ready = poll(&p, 1, waitMs);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return false;
    if (ready == 0)
        return true;
    if (!(p.revents & POLLIN))
        return false; // hang-up or error without data
    const ssize_t n = ::read(device_->fd, buffer, size_t(room));
    if (n > 0)
        *got = int(n);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

} // namespace host
