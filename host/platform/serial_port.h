// A serial port opened raw: on POSIX a device, pseudo-terminal or a link to
// either, set up with termios; on Windows a COM port (COM3 or \\.\COM3).
// The rates it can be set to are the one baud table of the host, in
// baud_table.h.
#ifndef BRENLOW_HOST_SERIAL_PORT_H
#define BRENLOW_HOST_SERIAL_PORT_H

#include "host/platform/baud_table.h"
#include "host/platform/steady_clock.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace host {

struct LineSettings
{
    int baud = 9600;
    int dataBits = 7;
    char parity = 'E'; // 'N', 'E' or 'O'
    int stopBits = 1;
    int timeoutMs = 1000;
    int settleMs = -1;    // quiet time after a bad reply; -1: the reply timeout
    int lateWatchMs = -1; // after a reply timeout, watch for a late reply; -1: three timeouts

    // Start bit, data bits, parity bit, stop bits.
    int bitsPerCharacter() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
};

class SerialPort
{
public:
    SerialPort(const QString &path, const LineSettings &line);
    ~SerialPort();

    // Opens and configures the port; empty on success, else why not.
    QString open();
    void close();
    bool isOpen() const { return device_ != nullptr; }
    QString path() const { return path_; }

    // Whether the path names a port at all: one that is absent is awaited
    // without a message at every attempt to open it.
    bool exists() const;

    // False once the path no longer names the device that is open: the
    // adapter was unplugged, or the link was removed or now points elsewhere.
    bool stillPresent() const;

    // Discards stale input, then writes all of bytes. False when the port is gone.
    bool send(const QByteArray &bytes);

    // Collects wanted bytes (any number when wanted is negative) until they
    // are all in or timeoutMs has passed, with whatever else the read that
    // completes them finds (an over-long reply). After a reply's first
    // characters the rest is awaited asleep until due by its wire time, so
    // that a reply takes a few reads, not one a character. False when the
    // port is gone.
    bool receive(int wanted, int timeoutMs, QByteArray *reply);

    // Whatever arrives within timeoutMs (0: only what is there already),
    // as one read gives it. False when the port is gone.
    bool receiveSome(int timeoutMs, QByteArray *got);

private:
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    // The open port as the platform holds it, closed by the platform.
    struct Device;
    struct DeviceCloser
    {
        void operator()(Device *device) const;
    };
    using DevicePtr = std::unique_ptr<Device, DeviceCloser>;

    // The platform's half: opening and setting up the device, and one read
    // of up to room bytes of what is there or arrives within waitMs (*got 0
    // when nothing came); false when the port is gone.
    QString openDevice(DevicePtr *device) const;
    QString configure(Device &device) const;
    bool readSome(char *buffer, int room, int waitMs, int *got);
    // How long characters take on the line, rounded up to a microsecond.
    Clock::duration wireTime(int characters) const;
    // The platform's send wrote a frame of that many characters just now.
    void wrote(int characters);

    QString path_;
    LineSettings line_;
    DevicePtr device_; // null while closed
    // The last frame sent, and whether replies came no sooner than its wire
    // time after it (a line, or a simulator paced as one), until closed.
    Clock::time_point sentAt_;
    int sentChars_ = 0;
    bool paced_ = false;
};

} // namespace host

#endif
