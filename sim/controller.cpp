/*
 * Plays the controller's side of the link: wire bytes go into receive and the reply bytes come
 * out. Depending on the forwarding mode, bytes are gathered in frame_ as serial frames (STX, hex
 * text, ETX, checksum) or as length-prefixed binary ones. A complete frame is checked, carried out
 * on one flat byte memory and answered with data, ACK or NAK. Replies pass through send, which can
 * drop, corrupt or delay them. The bit, word and counter accessors work on the same memory, so
 * what they set is what later frames read.
 */
#include "sim/controller.h"

#include "sim/area_map.h"

#include <chrono>
#include <thread>

namespace sim {

namespace {

const uint8_t STX = 0x02;
const uint8_t ETX = 0x03;
const uint8_t ACK = 0x06;
const uint8_t NAK = 0x15;

uint8_t hexDigit(unsigned v)
{
    return static_cast<uint8_t>(v < 10 ? '0' + v : 'A' + (v - 10));
}

// Upper-case hex digits only, as the protocol writes them; -1 for anything else.
int hexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Leaves *value untouched on failure.
bool readHex(const uint8_t *p, int digits, unsigned *value)
{
    unsigned v = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = hexValue(p[i]);
        if (d < 0)
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *value = v;
    return true;
}

void appendHexByte(Bytes &out, uint8_t byte)
{
    out.push_back(hexDigit(byte >> 4));
    out.push_back(hexDigit(byte & 0x0F));
}

// The sum modulo 256, which both frame formats use as their checksum.
uint8_t byteSum(Bytes::const_iterator first, Bytes::const_iterator last)
{
    unsigned sum = 0;
    for (; first != last; ++first)
        sum += *first;
    return static_cast<uint8_t>(sum);
}

// Wraps an address into the memory, negative ones included, so that addresses taken from a frame
// cannot index outside it. The mask needs MemorySize to be a power of two.
unsigned byteAddress(int64_t address)
{
    return static_cast<unsigned>(address & (Controller::MemorySize - 1));
}

uint32_t bigEndian(const uint8_t *p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

Controller::Controller() : memory_(MemorySize, 0) {}

// A partial frame of one format means nothing in the other, so it is discarded along with its ETX
// position.
void Controller::setForwarding(bool on)
{
    forwarding_ = on;
    frame_.clear();
    etxAt_ = -1;
}

// The reply count is not restarted, so new intervals are measured against all replies so far.
void Controller::setFaults(const Faults &faults)
{
    faults_ = faults;
}

Bytes Controller::receive(const Bytes &wire)
{
    Bytes out;
    if (forwarding_) {
        frame_.insert(frame_.end(), wire.begin(), wire.end());
        receiveForward(out);
    } else {
        for (uint8_t byte : wire)
            receiveSerial(byte, out);
    }
    return out;
}

// An STX always opens a new frame, dropping any unfinished one; bytes outside a frame are
// skipped. The frame ends two checksum characters after its ETX.
void Controller::receiveSerial(uint8_t byte, Bytes &out)
{
    if (byte == STX) {
        frame_.assign(1, STX);
        etxAt_ = -1;
        return;
    }
    if (frame_.empty()) {
        ignored_.push_back(byte);
        return;
    }
    frame_.push_back(byte);
    if (etxAt_ < 0) {
        if (byte == ETX) {
            // From here on etxAt_ is the index of the ETX, and the next two bytes are taken as
            // checksum characters.
            etxAt_ = static_cast<long>(frame_.size()) - 1;
        } else if (frame_.size() >= MaxSerialFrame) {
            frame_.clear();
        }
        return;
    }
    if (static_cast<long>(frame_.size()) == etxAt_ + 3) {
        ++frames_;
        Bytes reply = answerSerial(frame_);
        frame_.clear();
        etxAt_ = -1;
        send(reply, out);
    }
}

// The checksum covers the command up to and including the ETX, but not the STX. A read of two
// bytes at 1000 is '0', "1000", "02", ETX, which sums to 0x156 and is followed by "56".
Bytes Controller::answerSerial(const Bytes &frame)
{
    const uint8_t sum = byteSum(frame.begin() + 1, frame.begin() + etxAt_ + 1);
    if (frame[etxAt_ + 1] != hexDigit(sum >> 4) || frame[etxAt_ + 2] != hexDigit(sum & 0x0F))
        return Bytes(1, NAK);

    const uint8_t command = frame[1];
    const uint8_t *fields = frame.data() + 2;
    // The fields lie between the command at index 1 and the ETX: a read with etxAt_ 8 has 6 field
    // characters.
    const long fieldChars = etxAt_ - 2;
    unsigned address = 0;
    unsigned length = 0;
    switch (command) {
    case '0':
        if (fieldChars != 6 || !readHex(fields, 4, &address) || !readHex(fields + 4, 2, &length))
            break;
        return dataReply(address, length);
    case '1': {
        if (fieldChars < 6 || !readHex(fields, 4, &address) || !readHex(fields + 4, 2, &length)
            || fieldChars != 6 + 2 * static_cast<long>(length))
            break;
        Bytes data(length);
        // All digits are decoded before the first byte is stored, so a bad digit gives NAK and
        // leaves memory unchanged.
        for (unsigned i = 0; i < length; ++i) {
            unsigned value = 0;
            if (!readHex(fields + 6 + 2 * i, 2, &value))
                return Bytes(1, NAK);
            data[i] = static_cast<uint8_t>(value);
        }
        for (unsigned i = 0; i < length; ++i)
            memory_[byteAddress(int64_t(address) + i)] = data[i];
        ++writes_;
        return Bytes(1, ACK);
    }
    case '7':
    case '8': {
        unsigned low = 0;
        unsigned high = 0;
        if (fieldChars != 4 || !readHex(fields, 2, &low) || !readHex(fields + 2, 2, &high))
            break;
        // The bit address comes low byte first: "0108" is 0x0801, bit 1 of byte 0x0100, which is
        // M1. Command '7' sets the bit and '8' clears it.
        storeBit(low | (high << 8), command == '7');
        ++writes_;
        return Bytes(1, ACK);
    }
    default:
        break;
    }
    return Bytes(1, NAK);
}

// The length byte carries a frame's length modulo 256. A write longer than 255
// bytes is told by its header: its data is what `count` units take in the host
// value format, so a header whose data length agrees with the length byte
// gives the whole length.
namespace {

unsigned forwardLength(const uint8_t *frame, size_t available)
{
    const unsigned byteLength = frame[0];
    // Checking the size first keeps the header reads inside the received bytes. Reads, and headers
    // that have not fully arrived, go by the length byte alone; the length is worked out again
    // when more bytes come.
    if (available < 13 || frame[2] == 0)
        return byteLength;
    const AreaInfo *area = areaInfo(static_cast<int>(bigEndian(&frame[5], 2)));
    if (!area)
        return byteLength;
    const unsigned count = bigEndian(&frame[11], 2);
    // A counter counts as two units, so count 6 in CV32 is three counters or 12 bytes. Bit areas
    // take one byte per bit.
    const unsigned data = area->bitArea ? count
        : area->unitBytes == 4          ? 4 * (count / 2)
                                        : 2 * count;
    const unsigned whole = Controller::MinForwardFrame + data;
    return whole % 256 == byteLength ? whole : byteLength;
}

} // namespace

// Frames are taken by their length: a length below the smallest frame, or a
// checksum that does not match, discards one byte and looks again from the next.
void Controller::receiveForward(Bytes &out)
{
    size_t pos = 0;
    while (pos < frame_.size()) {
        const unsigned length = forwardLength(&frame_[pos], frame_.size() - pos);
        if (length < MinForwardFrame) {
            ignored_.push_back(frame_[pos]);
            ++pos;
            continue;
        }
        // An incomplete frame stays in frame_ for the next call.
        if (frame_.size() - pos < length)
            break;
        const Bytes frame(frame_.begin() + pos, frame_.begin() + pos + length);
        ++frames_;
        if (byteSum(frame.begin(), frame.end() - 1) != frame.back()) {
            // Moves on by one byte, not by length, since the length itself may be wrong and a real
            // frame may start inside these bytes.
            ++pos;
            send(Bytes(1, NAK), out);
            continue;
        }
        pos += length;
        send(answerForward(frame), out);
    }
    frame_.erase(frame_.begin(), frame_.begin() + pos);
}

Bytes Controller::answerForward(const Bytes &frame)
{
    const bool isWrite = frame[2] != 0;
    const AreaInfo *area = areaInfo(static_cast<int>(bigEndian(&frame[5], 2)));
    if (!area)
        return Bytes(1, NAK);
    // The start is signed; a negative one reaches below the area's base.
    const int64_t start = static_cast<int32_t>(bigEndian(&frame[7], 4));
    const unsigned count = bigEndian(&frame[11], 2);
    const uint8_t *data = frame.data() + 21;
    const size_t dataBytes = frame.size() - MinForwardFrame;

    if (!isWrite) {
        // A bit read starts at the byte holding the first bit and returns count bytes: M20 starts
        // at 0x0102, where it is bit 4. For word areas count is in words, so D10 starts at 0x1014
        // and gives 2 * count bytes.
        if (area->bitArea)
            return dataReply(byteAddress(area->byteBase + start / 8), count);
        return dataReply(byteAddress(area->byteBase + start * area->unitBytes), 2 * count);
    }

    if (area->bitArea) {
        // Bounded by the data actually in the frame as well as by count. A data byte of 1 sets the
        // bit, any other value clears it.
        for (size_t i = 0; i < count && i < dataBytes; ++i)
            storeBit(int64_t(area->byteBase) * 8 + start + int64_t(i), data[i] == 1);
    } else {
        // Words take two data bytes each, counters four (count / 2 of them).
        const size_t unitBytes = area->unitBytes;
        const size_t units = unitBytes == 4 ? count / 2 : count;
        for (size_t k = 0; k < units && (k + 1) * unitBytes <= dataBytes; ++k) {
            const int64_t address = area->byteBase + (start + int64_t(k)) * int64_t(unitBytes);
            for (size_t b = 0; b < unitBytes; ++b)
                memory_[byteAddress(address + int64_t(b))] = data[k * unitBytes + b];
        }
    }
    ++writes_;
    return Bytes(1, ACK);
}

// Each memory byte becomes two hex characters; STX, ETX and the two checksum characters make up
// the other four, so two bytes give a reply of 8. The checksum leaves out the STX but includes the
// ETX.
Bytes Controller::dataReply(unsigned address, unsigned length) const
{
    Bytes reply;
    reply.reserve(2 * size_t(length) + 4);
    reply.push_back(STX);
    for (unsigned i = 0; i < length; ++i)
        appendHexByte(reply, memory_[byteAddress(int64_t(address) + i)]);
    reply.push_back(ETX);
    appendHexByte(reply, byteSum(reply.begin() + 1, reply.end()));
    return reply;
}

// Runs after the frame has been carried out, so a write whose ACK is dropped has still changed
// memory. With dropEvery 3, replies 3, 6 and 9 are lost. Dropping is tested first: a reply due for
// both faults is dropped, and without the delay.
void Controller::send(Bytes reply, Bytes &out)
{
    ++replies_;
    if (faults_.dropEvery != 0 && replies_ % faults_.dropEvery == 0)
        return;
    if (faults_.corruptEvery != 0 && replies_ % faults_.corruptEvery == 0) {
        uint8_t &last = reply.back();
        // A single ACK or NAK is inverted, 06 becoming F9. A data reply has its last checksum
        // digit raised by one, F wrapping to 0, so it keeps its form but fails the checksum.
        if (reply.size() == 1) {
            last = static_cast<uint8_t>(~last);
        } else {
            const int digit = hexValue(last);
            last = hexDigit((static_cast<unsigned>(digit < 0 ? 0 : digit) + 1) & 0x0F);
        }
    }
    if (faults_.delayMs != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(faults_.delayMs));
    out.insert(out.end(), reply.begin(), reply.end());
}

// A force's bit address b is bit b mod 8 of byte b div 8.
void Controller::storeBit(uint64_t bitAddress, bool on)
{
    const unsigned address = byteAddress(int64_t(bitAddress / 8));
    const uint8_t mask = static_cast<uint8_t>(1u << (bitAddress % 8));
    if (on)
        memory_[address] |= mask;
    else
        memory_[address] &= static_cast<uint8_t>(~mask);
}

bool Controller::bit(int areaType, int index) const
{
    const AreaInfo *area = areaInfo(areaType);
    if (!area || !area->bitArea || index < 0 || unsigned(index) >= area->capacity)
        return false;
    return (memory_[area->byteBase + unsigned(index) / 8] >> (index % 8)) & 1;
}

void Controller::setBit(int areaType, int index, bool on)
{
    const AreaInfo *area = areaInfo(areaType);
    if (!area || !area->bitArea || index < 0 || unsigned(index) >= area->capacity)
        return;
    storeBit(uint64_t(area->byteBase) * 8 + unsigned(index), on);
}

// The index counts 16-bit words even in CV32, whose 56 counters give words 0 to 111. Returns -1
// for bit areas and for an index out of range.
long Controller::wordAddress(int areaType, int index) const
{
    const AreaInfo *area = areaInfo(areaType);
    if (!area || area->bitArea || index < 0)
        return -1;
    const unsigned words = area->capacity * area->unitBytes / 2;
    if (unsigned(index) >= words)
        return -1;
    return long(area->byteBase) + 2 * long(index);
}

uint16_t Controller::word(int areaType, int index) const
{
    const long address = wordAddress(areaType, index);
    if (address < 0)
        return 0;
    // Words are held low byte first.
    return static_cast<uint16_t>(memory_[address] | (memory_[address + 1] << 8));
}

void Controller::setWord(int areaType, int index, uint16_t value)
{
    const long address = wordAddress(areaType, index);
    if (address < 0)
        return;
    memory_[address] = static_cast<uint8_t>(value);
    memory_[address + 1] = static_cast<uint8_t>(value >> 8);
}

uint32_t Controller::counter(int index) const
{
    if (index < 0 || index >= int(areaInfo(AreaCV32)->capacity))
        return 0;
    // The low word comes first: counter 3 is words 6 and 7 of CV32.
    return uint32_t(word(AreaCV32, 2 * index)) | (uint32_t(word(AreaCV32, 2 * index + 1)) << 16);
}

void Controller::setCounter(int index, uint32_t value)
{
    if (index < 0 || index >= int(areaInfo(AreaCV32)->capacity))
        return;
    setWord(AreaCV32, 2 * index, static_cast<uint16_t>(value));
    setWord(AreaCV32, 2 * index + 1, static_cast<uint16_t>(value >> 16));
}

uint8_t Controller::byteAt(unsigned address) const
{
    return address < MemorySize ? memory_[address] : 0;
}

unsigned Controller::framesHandled() const
{
    return frames_;
}

unsigned Controller::writesHandled() const
{
    return writes_;
}

// Hands over the bytes skipped outside frames and empties the store, so each is reported once.
Bytes Controller::takeIgnored()
{
    Bytes taken;
    taken.swap(ignored_);
    return taken;
}

size_t Controller::pendingBytes() const
{
    return frame_.size();
}

Bytes Controller::discardPending()
{
    Bytes discarded;
    discarded.swap(frame_);
    // etxAt_ is an index into frame_, so it must not outlive the bytes just taken out.
    etxAt_ = -1;
    return discarded;
}

} // namespace sim
