// A serial port, pseudo-terminal, or a link to either, opened raw with termios.
#ifndef BRENLOW_HOST_SERIAL_PORT_H
#define BRENLOW_HOST_SERIAL_PORT_H

#include "host/options.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/types.h>

namespace host {

class SerialPort
{
public:
    SerialPort(const QString &path, const LineSettings &line);
    ~SerialPort();

    // Opens and configures the port; empty on success, else why not.
    QString open();
    void close();
    bool isOpen() const { return fd_ >= 0; }
    QString path() const { return path_; }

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

    QString configure();

    QString path_;
    LineSettings line_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace host

#endif
