// The controller's side of the serial link: one flat byte memory and the frames that read
// and change it, in the controller's ASCII protocol or as binary forwarding frames.
#ifndef BRENLOW_SIM_CONTROLLER_H
#define BRENLOW_SIM_CONTROLLER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// Counted over every reply the controller makes (data replies, ACK and NAK alike). Of a
// reply that is both the Nth to drop and the Nth to corrupt, the drop wins.
struct Faults
{
    unsigned dropEvery = 0;    // leave every Nth reply unsent
    unsigned corruptEvery = 0; // spoil every Nth reply: its last checksum digit, or the
                               // single byte of an ACK/NAK (complemented)
    unsigned delayMs = 0;      // receive() sleeps this long before returning a reply
};

class Controller
{
public:
    static constexpr unsigned MemorySize = 0x10000;
    // A serial frame that has not seen its ETX by this length is dropped.
    static constexpr unsigned MaxSerialFrame = 4 * 255 + 11;
    static constexpr unsigned MinForwardFrame = 22;

    Controller();

    void setForwarding(bool on); // expect binary forwarding frames instead of ASCII ones
    void setFaults(const Faults &faults);

    // Bytes from the wire in; the reply bytes of every frame completed by them out
    // (empty when no frame is complete yet, or the reply was dropped by a fault).
    Bytes receive(const Bytes &wire);

    // Memory by area code (0 "X" .. 11 "CV32") and unit index, the same units as the
    // driver's register image (bit n of a bit area, word n, counter n of "CV32"). Units
    // outside an area's capacity read as 0 and ignore writes. word() and setWord() on
    // "CV32" reach its 16-bit halves (word 2n is the low half of counter n).
    bool bit(int areaType, int index) const;
    void setBit(int areaType, int index, bool on);
    uint16_t word(int areaType, int index) const;
    void setWord(int areaType, int index, uint16_t value);
    uint32_t counter(int index) const;
    void setCounter(int index, uint32_t value);
    uint8_t byteAt(unsigned address) const; // flat byte memory as read/write frames address it

    unsigned framesHandled() const; // complete frames answered (or whose reply a fault took)
    unsigned writesHandled() const; // accepted write and force frames

    // Bytes that started no frame (outside STX..ETX; a forwarding length below the
    // smallest frame), in order, since the last call.
    Bytes takeIgnored();
    // The bytes held of a frame not yet complete, and giving them up: a sender that
    // stopped inside a frame must not leave them in front of the next one.
    size_t pendingBytes() const;
    Bytes discardPending();

private:
    void receiveSerial(uint8_t byte, Bytes &out);
    void receiveForward(Bytes &out);
    Bytes answerSerial(const Bytes &frame);
    Bytes answerForward(const Bytes &frame);
    void send(Bytes reply, Bytes &out);

    Bytes dataReply(unsigned address, unsigned length) const;
    void storeBit(uint64_t bitAddress, bool on);
    long wordAddress(int areaType, int index) const;

    Bytes memory_;
    bool forwarding_ = false;
    Faults faults_;
    Bytes frame_;     // the frame being collected
    Bytes ignored_;   // until takeIgnored()
    long etxAt_ = -1; // position of ETX in a serial frame_, -1 before it arrived
    unsigned frames_ = 0;
    unsigned writes_ = 0;
    unsigned replies_ = 0;
};

} // namespace sim

#endif
