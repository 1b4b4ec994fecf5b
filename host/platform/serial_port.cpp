#include "host/platform/serial_port.h"

#include "host/platform/steady_clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace host {

namespace {

// What one read takes at most.
const int ReadChunk = 512;

} // namespace

Clock::duration SerialPort::wireTime(int characters) const
{
    const qint64 bits = qint64(characters) * line_.bitsPerCharacter();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::microseconds((bits * 1000000 + line_.baud - 1) / line_.baud));
}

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
    paced_ = false;
}

void SerialPort::wrote(int characters)
{
    sentAt_ = Clock::now();
    sentChars_ = characters;
}

bool SerialPort::receive(int wanted, int timeoutMs, QByteArray *reply)
{
    reply->clear();
    if (!device_)
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[ReadChunk];
    // On a line that keeps its pace, a reply is whole no sooner than the
    // frame's wire time and its own after the frame went; once a reply has
    // begun, the rest is due by its wire time. Both are slept through, not
    // woken for at every character.
    bool asleep = paced_ && wanted > 0;
    Clock::time_point due = sentAt_ + wireTime(sentChars_ + wanted);
    while (wanted < 0 || reply->size() < wanted) {
        if (millisecondsUntil(deadline) == 0)
            return true;
        int waitMs = 0;
        if (asleep)
            std::this_thread::sleep_until(std::min(deadline, due));
        else
            waitMs = millisecondsUntil(deadline);
        // Whatever is there beyond the reply comes with it: an over-long one.
        int got = 0;
        if (!readSome(buffer, ReadChunk, waitMs, &got))
            return false;
        // A first character seen as it came tells the line's pace.
        if (got > 0 && reply->isEmpty() && !asleep)
            paced_ = Clock::now() - sentAt_ >= wireTime(sentChars_);
        reply->append(buffer, got);
        // Nothing yet where it was due: wait for the next character.
        asleep = got > 0 && wanted > 0;
        due = Clock::now() + wireTime(wanted - reply->size());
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
