/*
 * Provides the simulator's end of a serial line, as a new pseudo-terminal or an existing device,
 * with a chosen character format. An existing device is first opened, then locked, then made
 * exclusive where that is suitable, and only then configured, so a port held by another program
 * keeps its settings. The pseudo-terminal path configures the other side and may publish it
 * through a symlink. Errors come back as text with a false result, and the destructor undoes
 * whatever had been set up by then.
 */
#include "sim/serial_link.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// Bauds and Speeds are parallel: 9600 and B9600 both sit at index 3. A rate added to one needs its
// constant at the same position in the other, since the loop in speedOf() is bounded by Bauds
// alone.
const unsigned Bauds[] = {1200,  2400,   4800,   9600,   19200, 38400,
                          57600, 115200, 230400, 460800, 921600};
const speed_t Speeds[] = {B1200,  B2400,   B4800,   B9600,   B19200, B38400,
                          B57600, B115200, B230400, B460800, B921600};

// speed B0 keeps the line's speed.
bool setRaw(int fd, speed_t speed, const LineFormat &format, const std::string &name,
            std::string *error)
{
    termios tio;
    // ENOTTY means that the path opened but is not a terminal, such as a regular file, which
    // deserves a clearer message than the system's text.
    if (tcgetattr(fd, &tio) != 0) {
        *error = errno == ENOTTY ? name + " is not a serial port" : failure(name);
        return false;
    }
    makeRawLine(tio, format);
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

// The other side of a pseudo-terminal: exclusive mode there would outlast this program,
// refusing other users for as long as the far end stays open.
bool isPtySlave(dev_t device)
{
    // Linux gives the other sides of Unix 98 pseudo-terminals the major numbers 136 to 143.
    return major(device) >= 136 && major(device) <= 143;
}

std::string inUse(const std::string &path)
{
    return path + " is in use by another program";
}

} // namespace

void makeRawLine(termios &tio, const LineFormat &format)
{
    cfmakeraw(&tio);
    // cfmakeraw() has already chosen eight data bits and no parity, and it leaves the stop bits
    // and hardware flow control as they were. Clearing all of these first lets the flags below be
    // simply added; CS7 added to a leftover CS8, for instance, would still read as CS8.
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag |= format.dataBits == 5 ? CS5
        : format.dataBits == 6          ? CS6
        : format.dataBits == 7          ? CS7
                                        : CS8;
    // PARENB alone means even parity and PARODD turns it to odd, so 7E1 ends up as CS7 with
    // PARENB, and 7O1 adds PARODD.
    if (format.parity != 'N')
        tio.c_cflag |= PARENB;
    if (format.parity == 'O')
        tio.c_cflag |= PARODD;
    if (format.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

speed_t speedOf(unsigned baud)
{
    for (size_t i = 0; i < sizeof Bauds / sizeof Bauds[0]; ++i) {
        if (Bauds[i] == baud)
            return Speeds[i];
    }
    return B0;
}

std::string supportedBauds()
{
    std::string list;
    for (unsigned baud : Bauds)
        list += (list.empty() ? "" : ", ") + std::to_string(baud);
    return list;
}

SerialLink::~SerialLink()
{
    // Has to come before close(), while fd_ still refers to the device. exclusive_ is set only
    // when TIOCEXCL succeeded, so a mode this object did not set is not cleared.
    if (exclusive_)
        ioctl(fd_, TIOCNXCL);
    if (fd_ >= 0)
        close(fd_);
    if (link_.empty())
        return;
    // Remove the symlink only while it still leads to this pty.
    char target[256];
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
    // Eight bits without parity carry every byte value unchanged, and B0 leaves the speed of the
    // pseudo-terminal as it is.
    const bool raw = setRaw(other, B0, LineFormat{8, 'N', 1}, path_, error);
    close(other);
    if (!raw || linkPath.empty())
        return raw;

    if (symlink(path_.c_str(), linkPath.c_str()) != 0) {
        struct stat st;
        // Only an existing symlink is replaced, dangling or not, because lstat() does not follow
        // it. Any other kind of file stays and becomes the error.
        if (errno != EEXIST || lstat(linkPath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)
            || unlink(linkPath.c_str()) != 0 || symlink(path_.c_str(), linkPath.c_str()) != 0) {
            *error = failure(linkPath);
            return false;
        }
    }
    // Set last, so the destructor considers only a symlink that this object created.
    link_ = linkPath;
    return true;
}

bool SerialLink::openPort(const std::string &devicePath, unsigned baud, const LineFormat &format,
                          std::string *error)
{
    const speed_t speed = speedOf(baud);
    // Refused before the device is touched; further down, setRaw() would read B0 as "keep the
    // speed".
    if (speed == B0) {
        *error = "baud rate " + std::to_string(baud) + " is not one of " + supportedBauds();
        return false;
    }
    fd_ = open(devicePath.c_str(), O_RDWR | O_NOCTTY);
    // EBUSY is what open() gives when another program holds the terminal in exclusive mode.
    if (fd_ < 0) {
        *error = errno == EBUSY ? inUse(devicePath) : failure("cannot open " + devicePath);
        return false;
    }
    path_ = devicePath;
    // Locked before it is set up: the settings are the holder's.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? inUse(devicePath) : failure("cannot lock " + devicePath);
        return false;
    }
    struct stat st;
    // flock() is advisory and stops only programs that also ask for the lock; TIOCEXCL makes later
    // opens by ordinary users fail as well. If it cannot be set, opening continues with the lock
    // alone.
    if (fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) && !isPtySlave(st.st_rdev))
        exclusive_ = ioctl(fd_, TIOCEXCL) == 0;
    return setRaw(fd_, speed, format, devicePath, error);
}

} // namespace sim
