#include "host/platform/serial_port.h"

#include "host/platform/steady_clock.h"

#include <chrono>

namespace host {

namespace {

// What one read takes at most.
const int ReadChunk = 512;

} // namespace

SerialPort::SerialPort(const QString &path, const LineSettings &line) : path_(path), line_(line) {}

SerialPort::~SerialPort() = default;

QString SerialPort::open()
{
    close();
    DevicePtr device;
    const QString error = openDevice(&device);
    if (error.isEmpty())
        device_ = std::move(device);
    return error;
}

void SerialPort::close()
{
    device_.reset();
}

bool SerialPort::receive(int wanted, int timeoutMs, QByteArray *reply)
{
    reply->clear();
    if (!device_)
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[ReadChunk];
    while (wanted < 0 || reply->size() < wanted) {
        const int waitMs = millisecondsUntil(deadline);
        if (waitMs == 0)
            return true;
        int room = ReadChunk;
        if (wanted >= 0 && wanted - reply->size() < room)
            room = wanted - reply->size();
        int got = 0;
        if (!readSome(buffer, room, waitMs, &got))
            return false;
        reply->append(buffer, got);
    }
    return true;
}

bool SerialPort::receiveSome(int timeoutMs, QByteArray *got)
{
    got->clear();
    if (!device_)
        return false;
    char buffer[ReadChunk];
    int n = 0;
    if (!readSome(buffer, ReadChunk, timeoutMs, &n))
        return false;
    got->append(buffer, n);
    return true;
}

} // namespace host
