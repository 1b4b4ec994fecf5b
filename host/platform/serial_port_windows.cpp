#include "host/platform/serial_port.h"
#include "host/platform/port_lock.h"
#include "host/platform/windows_error.h"

#include <windows.h>

namespace host {

namespace {

// COM3 is opened as \\.\COM3, which also reaches COM10 and above; a name
// given in that form already is taken as it is.
QString devicePath(const QString &name)
{
    if (name.startsWith(QLatin1String("\\\\")))
        return name;
    return QLatin1String("\\\\.\\") + name;
}

HANDLE openHandle(const QString &name, DWORD access)
{
    return CreateFileW(reinterpret_cast<const wchar_t *>(devicePath(name).utf16()), access, 0,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

QString systemError(const QString &what, const QString &path)
{
    return QString::fromLatin1("%1 %2: %3").arg(what, path, lastErrorText());
}

BYTE parityOf(char parity)
{
    switch (parity) {
    case 'E':
        return EVENPARITY;
    case 'O':
        return ODDPARITY;
    default:
        return NOPARITY;
    }
}

// A pseudo-terminal behind a COM port (Wine) keeps eight data bits and no
// parity whatever it is asked, and the port refuses the settings when
// nothing else changed. The port is usable when everything but the framing
// is as asked.
bool rawModeInPlace(HANDLE handle, const DCB &wanted)
{
    const DWORD error = GetLastError();
    DCB now = {};
    now.DCBlength = sizeof(now);
    if (error != ERROR_INVALID_PARAMETER || !GetCommState(handle, &now)) {
        SetLastError(error);
        return false;
    }
    const bool same = now.BaudRate == wanted.BaudRate && now.StopBits == wanted.StopBits
        && now.fOutxCtsFlow == wanted.fOutxCtsFlow && now.fOutxDsrFlow == wanted.fOutxDsrFlow
        && now.fOutX == wanted.fOutX && now.fInX == wanted.fInX
        && now.fRtsControl != RTS_CONTROL_HANDSHAKE && now.fDtrControl != DTR_CONTROL_HANDSHAKE;
    SetLastError(error);
    return same;
}

} // namespace

struct SerialPort::Device
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD readWaitMs = 0; // the read timeout set last
    bool readWaitSet = false;
    PortLock lock;

    // A read returns once anything has arrived, or with nothing after waitMs
    // (at once for 0).
    bool setReadWait(DWORD waitMs, DWORD writeTimeoutMs)
    {
        if (readWaitSet && readWaitMs == waitMs)
            return true;
        COMMTIMEOUTS timeouts = {};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = waitMs == 0 ? 0 : MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = waitMs;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = writeTimeoutMs;
        readWaitSet = SetCommTimeouts(handle, &timeouts) != 0;
        readWaitMs = waitMs;
        return readWaitSet;
    }

    // One read of what is there or arrives within waitMs; false on an error.
    bool readSome(char *buffer, DWORD room, DWORD waitMs, DWORD writeTimeoutMs, DWORD *got)
    {
        *got = 0;
        return setReadWait(waitMs, writeTimeoutMs) && ReadFile(handle, buffer, room, got, nullptr);
    }
};

void SerialPort::DeviceCloser::operator()(Device *device) const
{
    if (device->handle != INVALID_HANDLE_VALUE)
        CloseHandle(device->handle);
    delete device;
}

QString SerialPort::openDevice(DevicePtr *out) const
{
    DevicePtr device(new Device);
    // Taken first: another program of ours may have the port open where the
    // system lets two programs share it (Wine's COM ports).
    QString error = device->lock.take(path_, 0);
    if (!error.isEmpty())
        return error;
    device->handle = openHandle(path_, GENERIC_READ | GENERIC_WRITE);
    if (device->handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED)
            return PortLock::inUse(path_);
        return QString::fromLatin1("cannot open %1: %2").arg(path_, errorText(code));
    }
    error = configure(*device);
    if (error.isEmpty())
        *out = std::move(device);
    return error;
}

QString SerialPort::configure(Device &device) const
{
    DCB dcb = {};
    dcb.DCBlength = sizeof(dcb);
    if (GetFileType(device.handle) != FILE_TYPE_CHAR || !GetCommState(device.handle, &dcb))
        return QString::fromLatin1("%1 is not a serial port").arg(path_);
    dcb.BaudRate = DWORD(line_.baud);
    dcb.ByteSize = BYTE(line_.dataBits);
    dcb.Parity = parityOf(line_.parity);
    dcb.StopBits = line_.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    // Raw bytes: no flow control, no character replaced or dropped.
    dcb.fBinary = TRUE;
    dcb.fParity = line_.parity != 'N';
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(device.handle, &dcb) && !rawModeInPlace(device.handle, dcb))
        return systemError(QLatin1String("cannot set up"), path_);
    if (!device.setReadWait(0, DWORD(line_.timeoutMs)))
        return systemError(QLatin1String("cannot set the timeouts of"), path_);
    PurgeComm(device.handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    return QString();
}

bool SerialPort::exists() const
{
    // Opening for no access tells a port that is there but busy from one
    // that is not there at all.
    const HANDLE probe = openHandle(path_, 0);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return true;
    }
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool SerialPort::stillPresent() const
{
    // Fails once the device behind the handle has gone (the adapter pulled).
    DWORD errors = 0;
    COMSTAT status;
    return device_ && ClearCommError(device_->handle, &errors, &status);
}

bool SerialPort::send(const QByteArray &bytes)
{
    if (!device_)
        return false;
    // A late reply to an earlier frame must not be taken for this one's.
    PurgeComm(device_->handle, PURGE_RXCLEAR);
    // The write timeout bounds the wait for room in the output.
    DWORD written = 0;
    if (!WriteFile(device_->handle, bytes.constData(), DWORD(bytes.size()), &written, nullptr)
        || written != DWORD(bytes.size()))
        return false;
    wrote(bytes.size());
    return true;
}

bool SerialPort::readSome(char *buffer, int room, int waitMs, int *got)
{
    DWORD n = 0;
    const bool read =
        device_->readSome(buffer, DWORD(room), DWORD(waitMs), DWORD(line_.timeoutMs), &n);
    *got = int(n);
    return read;
}

} // namespace host
