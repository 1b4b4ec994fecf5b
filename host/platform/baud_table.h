// The one baud table of the host: the rates the serial port can be set to,
// which the options check and each platform's port maps to its own constants.
#ifndef BRENLOW_HOST_BAUD_TABLE_H
#define BRENLOW_HOST_BAUD_TABLE_H

#include <QtCore/QString>

namespace host {

// The supported rates, each as X(rate): every rate termios names (134 is
// its 134.5), the table the options check and the platforms set.
#define BRENLOW_HOST_BAUD_RATES(X)                                                                 \
    X(50)                                                                                          \
    X(75)                                                                                          \
    X(110)                                                                                         \
    X(134)                                                                                         \
    X(150)                                                                                         \
    X(200)                                                                                         \
    X(300)                                                                                         \
    X(600)                                                                                         \
    X(1200)                                                                                        \
    X(1800)                                                                                        \
    X(2400)                                                                                        \
    X(4800)                                                                                        \
    X(9600)                                                                                        \
    X(19200)                                                                                       \
    X(38400)                                                                                       \
    X(57600)                                                                                       \
    X(115200)                                                                                      \
    X(230400)                                                                                      \
    X(460800)                                                                                      \
    X(500000)                                                                                      \
    X(576000)                                                                                      \
    X(921600)                                                                                      \
    X(1000000)                                                                                     \
    X(1152000)                                                                                     \
    X(1500000)                                                                                     \
    X(2000000)                                                                                     \
    X(2500000)                                                                                     \
    X(3000000)                                                                                     \
    X(3500000)                                                                                     \
    X(4000000)

// Matches exactly, without rounding to a near rate: 9600 gives true, while 9601, 0 and negative
// numbers give false. The argument is 64 bits wide so that a number too large for an int is
// compared whole: 4294976896, which is 9600 plus 2 to the 32nd, would turn into 9600 if cut to 32
// bits, but is refused here. True means only that the table holds the rate; the device behind a
// port may still not take it. A rate added to the list above is accepted here and printed by
// supportedBaudList with no further change.
bool isSupportedBaud(qint64 baud);
// "300, 600, ...": the supported rates for messages and --help.
QString supportedBaudList();

} // namespace host

#endif
