// The simulator's end of the wire: a pseudo-terminal it creates, or a serial device (or
// pty) that already exists, both in raw mode.
#ifndef BRENLOW_SIM_SERIAL_LINK_H
#define BRENLOW_SIM_SERIAL_LINK_H

#include "sim/pacing.h"

#include <string>
#include <termios.h>

namespace sim {

// A raw line: bytes as they are, no echo, no flow control, a read takes what has
// arrived; characters of the given format.
void makeRawLine(termios &tio, const LineFormat &format);

// The speed constant of a baud rate, B0 for a rate the simulator does not offer.
speed_t speedOf(unsigned baud);
// The rates it offers, for messages: "1200, 2400, ..., 921600".
std::string supportedBauds();

class SerialLink
{
public:
    SerialLink() = default;
    SerialLink(const SerialLink &) = delete;
    SerialLink &operator=(const SerialLink &) = delete;
    ~SerialLink(); // closes the line and removes the symlink made by openPty

    // A new pty whose other side (path()) is raw; with linkPath non-empty also a symlink
    // to it there (a stale symlink in its place is replaced, any other file is an error).
    bool openPty(const std::string &linkPath, std::string *error);
    // An existing terminal device in raw mode at baud (one speedOf() knows), characters
    // of the given format, locked for this program alone: a device another program has
    // locked, or holds in exclusive mode, is refused.
    bool openPort(const std::string &devicePath, unsigned baud, const LineFormat &format,
                  std::string *error);

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    bool isPty() const { return pty_; }

private:
    int fd_ = -1;
    bool pty_ = false;
    bool exclusive_ = false; // TIOCEXCL set on a device, cleared before closing
    std::string path_;
    std::string link_;
};

} // namespace sim

#endif
