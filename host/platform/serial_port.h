// A serial port opened raw: on POSIX a device, pseudo-terminal or a link to
// either, set up with termios; on Windows a COM port (COM3 or \\.\COM3).
#ifndef BRENLOW_HOST_SERIAL_PORT_H
#define BRENLOW_HOST_SERIAL_PORT_H

#include "host/cli/options.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

namespace host {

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

    // Collects up to wanted bytes (any number when wanted is negative) until
    // they are all in or timeoutMs has passed. False when the port is gone.
    bool receive(int wanted, int timeoutMs, QByteArray *reply);

    // Whatever arrives within timeoutMs (0: only what is there already),
    // as one read gives it. False when the port is gone.
    bool receiveSome(int timeoutMs, QByteArray *got);

private:
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    struct Device; // the open port as the platform holds it
    QString configure(Device &device);

    QString path_;
    LineSettings line_;
    std::unique_ptr<Device> device_; // null while closed
};

} // namespace host

#endif
