// The simulator's serial line on a POSIX terminal device: the raw settings it
// gives a line and the port it opens.
#include "sim/serial_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

TEST(SimControllerLine, RawLineTakesTheCharacterFormat)
{
    const struct
    {
        sim::LineFormat format;
        tcflag_t flags; // of CSIZE | PARENB | PARODD | CSTOPB
    } cases[] = {
        {{7, 'E', 1}, CS7 | PARENB},
        {{8, 'N', 1}, CS8},
        {{8, 'O', 2}, CS8 | PARENB | PARODD | CSTOPB},
        {{5, 'N', 2}, CS5 | CSTOPB},
        {{6, 'E', 1}, CS6 | PARENB},
    };
    for (const auto &c : cases) {
        // Whatever the line held before: every flag set.
        termios tio;
        std::memset(&tio, 0xFF, sizeof tio);
        sim::makeRawLine(tio, c.format);
        const std::string what =
            std::to_string(c.format.dataBits) + c.format.parity + std::to_string(c.format.stopBits);
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), c.flags) << what;
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD)) << what;
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u) << what;
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << what;
        EXPECT_EQ(tio.c_iflag & (IXON | ICRNL | ISTRIP), 0u) << what;
        EXPECT_EQ(tio.c_oflag & OPOST, 0u) << what;
        EXPECT_EQ(tio.c_cc[VMIN], 1) << what;
        EXPECT_EQ(tio.c_cc[VTIME], 0) << what;
    }
}

// A pseudo-terminal keeps the speed and stop bits it is given (it reports every
// character as eight bits without parity, so those two show only in the flags above).
TEST(SimControllerLine, PortIsOpenedAtItsSpeed)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string device = ptsname(master);
    for (unsigned baud : {19200u, 1200u}) {
        sim::SerialLink link;
        std::string error;
        ASSERT_TRUE(link.openPort(device, baud, sim::LineFormat{8, 'N', 2}, &error)) << error;
        termios tio;
        ASSERT_EQ(tcgetattr(link.fd(), &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), sim::speedOf(baud));
        EXPECT_EQ(cfgetispeed(&tio), sim::speedOf(baud));
        EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
        EXPECT_FALSE(link.isPty());
    }
    close(master);

    const struct
    {
        std::string path;
        unsigned baud;
        std::string message;
    } bad[] = {
        {device, 12345,
         "baud rate 12345 is not one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, "
         "230400, 460800, 921600"},
        {"/dev/null", 9600, "/dev/null is not a serial port"},
        {"/dev/null/none", 9600, "cannot open /dev/null/none: Not a directory"},
    };
    for (const auto &c : bad) {
        sim::SerialLink link;
        std::string error;
        EXPECT_FALSE(link.openPort(c.path, c.baud, sim::LineFormat(), &error)) << c.path;
        EXPECT_EQ(error, c.message);
    }
}

} // namespace
