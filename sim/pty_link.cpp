/*
 * Opens the simulator's end of a serial line, either as a new pseudo-terminal with an optional
 * symlink to its other side or as an existing device at a given baud rate, and puts the line in
 * raw mode. Both ways leave the descriptor in fd_ and the device name in path_. A failed open may
 * leave fd_ set; the destructor closes it and removes the symlink if one was made.
 */
#include "sim/pty_link.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool makeRaw(int fd, speed_t speed, std::string *error, const std::string &name)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        *error = failure(name);
        return false;
    }
    cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect still works; CREAD
    // enables the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    // With VMIN 1 and VTIME 0 a blocking read waits for the first byte, then returns what is there
    // without waiting for more.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // B0 stands for "leave the speed alone", as openPty() asks for; a real baud rate never maps to
    // it.
    if (speed != B0 && (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)) {
        *error = failure(name);
        return false;
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *error = failure(name);
        return false;
    }
    return true;
}

speed_t speedOf(unsigned baud)
{
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B0;
    }
}

} // namespace

SerialLink::~SerialLink()
{
    if (fd_ >= 0)
        close(fd_);
    if (link_.empty())
        return;
    // Remove the symlink only while it still leads to this pty.
    char target[256];
    // readlink() adds no terminating zero, so the string is built from the returned length. If
    // another process has since pointed the link elsewhere, the targets differ and the link stays.
    const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == path_)
        unlink(link_.c_str());
}

bool SerialLink::openPty(const std::string &linkPath, std::string *error)
{
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
        *error = failure("pseudo-terminal");
        return false;
    }
    const char *name = ptsname(fd_);
    if (!name) {
        *error = failure("pseudo-terminal");
        return false;
    }
    path_ = name;
    pty_ = true;
    // The line discipline of the other side keeps its settings between opens, so a host
    // that never sets raw mode still sees the bytes as they are.
    const int other = open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (other < 0) {
        *error = failure(path_);
        return false;
    }
    const bool raw = makeRaw(other, B0, error, path_);
    close(other);
    if (!raw || linkPath.empty())
        return raw;

    if (symlink(path_.c_str(), linkPath.c_str()) != 0) {
        struct stat st;
        // lstat() looks at the link itself, so a dangling symlink left by an earlier run is
        // recognised and replaced, while a regular file or directory at that path is kept and
        // reported.
        if (errno != EEXIST || lstat(linkPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)
            || unlink(linkPath.c_str()) != 0 || symlink(path_.c_str(), linkPath.c_str()) != 0) {
            *error = failure(linkPath);
            return false;
        }
    }
    // Recorded only once the symlink exists, so after a failure the destructor leaves that path
    // alone.
    link_ = linkPath;
    return true;
}

bool SerialLink::openPort(const std::string &devicePath, unsigned baud, std::string *error)
{
    const speed_t speed = speedOf(baud);
    // Checked before the device is opened, because makeRaw() would take B0 as a request to keep
    // the current speed.
    if (speed == B0) {
        *error = "unsupported baud rate " + std::to_string(baud);
        return false;
    }
    fd_ = open(devicePath.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) {
        *error = failure(devicePath);
        return false;
    }
    path_ = devicePath;
    return makeRaw(fd_, speed, error, devicePath);
}

} // namespace sim
