/*
 * Serves controllers' values over Modbus TCP: an accept thread admits clients, and a thread for
 * each client takes one request at a time through nextRequest(), answer() and replyTo(). Reads
 * copy entries that a line's view has had encoded by ModbusTables; writes become raw write specs,
 * go to the line's queue and hold the client's thread until they settle or are given up. The
 * counters and client slots are shared by the threads, while clientsMutex_ guards the client list
 * and the notice. The constructor hands the encoders to the views, start() opens the port, and
 * stop() joins the threads before it closes what they use.
 */
#include "gateway/modbus_server.h"

#include "gateway/point_values.h"
#include "gateway/served_view.h"
#include "host/model/formats.h"
#include "host/model/statuses.h"
#include "host/output/json_writer.h"
#include "host/output/messages.h"
#include "host/output/result_texts.h"

#include <modbus.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/QStringList>

#include <cerrno>
#include <condition_variable>
#include <cstring>

namespace gateway {

namespace {

const int HeaderLength = 7; // the MBAP header: transaction, protocol, length, unit
// The longest request any function served makes: function, address,
// quantity, byte count and 255 bytes; the unit byte counts in the header's
// length. libmodbus's own bound (MODBUS_TCP_MAX_ADU_LENGTH) is shorter, and
// a longer request is still answered.
const int LongestRequestPdu = 6 + 255;
// libmodbus names no encapsulated interface transport, nor its read device
// identification.
const int FunctionEncapsulated = 0x2B;
const int MeiDeviceIdentification = 0x0E;
// Basic device identification: conformity 0x81, the basic objects by stream
// and one at a time.
const int IdentificationConformity = 0x81;
// Indexed by the object id a client names, so IdentificationCount must equal the number of texts.
// putObject() writes a text's length as one byte, and all of them together must fit one answer.
const char *const IdentificationObjects[] = {"brenlow", "brenlow-gateway", BRENLOW_GATEWAY_VERSION};
const int IdentificationCount = 3;
// The diagnostics block: its fixed part, then one slot per client.
const int DiagnosticsHead = 16;
// An address and two counts of two registers each, and a port of one: 3 * 2 + 1 = 7.
// diagnosticsRegisters() must fill just as many, since diagnosticsRead() checks a request against
// this length before it copies.
const int DiagnosticsPerClient = 7;
const int DiagnosticsLayout = 1;
// A socket buffer of answers for a client: hundreds of the longest (260 bytes).
const int ClientSendBufferBytes = 64 * 1024;
const int ConfirmPollMs = 100;
// Beyond a routed write's deadline: the line's pump's turn that reports it.
const int PumpSlackMs = 100;
// How long the rest of a frame may take to come, byte after byte.
const int RestWaitMs = 500;

int word(const uint8_t *p)
{
    return (p[0] << 8) | p[1];
}

void putWord(std::vector<uint8_t> *out, int value)
{
    out->push_back(uint8_t(value >> 8));
    out->push_back(uint8_t(value));
}

// The entry of the register image, in the controller's address order, that
// a mapping serves at its k-th entry: a 32-bit value's two swapped when the
// mapping's order is not the memory's.
int imageEntry(const Mapping &m, int k)
{
    // A scaled value's float pair is the gateway's own: low word first
    // unless the order says high.
    const bool swapped = m.scaledFloat ? m.order == RegisterOrder::HighFirst
                                       : m.order != RegisterOrder::AsMemory
            && (m.order == RegisterOrder::HighFirst) != host::highWordFirst(m.var.format);
    // The exclusive or swaps within a pair: 0 with 1, 2 with 3. Doing it twice gives k back, so
    // reads and writes can share this function.
    return swapped && entriesPerValue(m) == 2 ? k ^ 1 : k;
}

uint32_t floatBits(double v)
{
    const float f = float(v);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Served entry k of a mapping, from its units or, when scaled, the float
// bits of the value the entry is half of.
uint16_t entryOf(const Mapping &m, const std::vector<uint32_t> &units, int served, uint32_t bits)
{
    const int k = imageEntry(m, served);
    if (m.scaledFloat)
        return uint16_t(k % 2 == 0 ? bits & 0xFFFF : bits >> 16);
    const host::AreaSpec &area = *m.var.location.area;
    // A unit of two words serves two entries: k 4 and 5 both come from unit 2. With one word a
    // unit, k is the unit's index itself.
    const uint32_t unit = units[size_t(k / area.wordsPerUnit)];
    if (area.wordsPerUnit == 1)
        return uint16_t(unit);
    return uint16_t(k % 2 == 0 ? unit & 0xFFFF : unit >> 16);
}

// The entries of the whole values that units [first, end) of a mapping's
// variable are part of.
void encodeEntries(const Mapping &m, const std::vector<uint32_t> &units, int first, int end,
                   std::vector<uint16_t> *entries)
{
    const int perValue = host::unitsPerValue(*m.var.location.area, m.var.format);
    const int each = entriesPerValue(m);
    // Rounded outwards to whole values: with two units a value, unit 3 alone (first 3, end 4)
    // gives v from 3 / 2 = 1 up to 5 / 2 = 2, so value 1 is encoded from units 2 and 3. A scaled
    // float cannot be made from half its units.
    for (int v = first / perValue; v < (end + perValue - 1) / perValue; ++v) {
        uint32_t bits = 0;
        if (m.scaledFloat) {
            const auto value = units.begin() + v * perValue;
            const std::vector<uint32_t> own(value, value + perValue);
            bits = floatBits(servedNumbers(m.scaling, own)[0]);
        }
        for (int k = v * each; k < (v + 1) * each; ++k)
            (*entries)[size_t(k)] = entryOf(m, units, k, bits);
    }
}

// A scaled mapping's float pairs from entry k0 to k1, given(k) the image's
// entry k, as the raw write of their values: false when one is no number
// or its raw value is out of the format's range.
template <typename Given>
bool scaledWrite(const Mapping &m, int k0, int k1, Given given, host::WriteSpec *w)
{
    const host::AreaSpec &area = *m.var.location.area;
    const int rawWords = area.wordsPerUnit * host::unitsPerValue(area, m.var.format);
    QStringList values;
    for (int k = k0; k < k1; k += 2) {
        // given() has already undone the client's word order, so the low word is at the even
        // entry. k0 and k1 must be even, which writes() has checked.
        const uint32_t bits = uint32_t(given(k)) | (uint32_t(given(k + 1)) << 16);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        // Nine significant digits are enough to tell any two floats apart, so nothing the client
        // sent is lost on the way through text to parseSet().
        values << QString::number(double(f), 'g', 9);
    }
    Point part = m.scaling;
    part.var.count = values.size() * rawWords;
    // Two entries make one float, so k0 / 2 is the first value's number: k0 = 4 with two units a
    // value starts 4 units into the variable.
    w->location.index = m.var.location.index + k0 / 2 * host::unitsPerValue(area, m.var.format);
    return parseSet(part, values.join(QLatin1String(",")), &w->values).isEmpty();
}

// What each function served asks for: the table, the most entries one
// request may name (0: one entry, no quantity), and whether it writes.
struct FunctionRule
{
    int function;
    Table table;
    int maxQuantity;
    bool writes;
};

// requestException() and tableReply() both go by this table. A function added here must carry its
// address, quantity and data where writtenEntries() and readReply() expect them.
const FunctionRule Functions[] = {
    {MODBUS_FC_READ_COILS, Table::Coils, MODBUS_MAX_READ_BITS, false},
    {MODBUS_FC_READ_DISCRETE_INPUTS, Table::Discrete, MODBUS_MAX_READ_BITS, false},
    {MODBUS_FC_READ_HOLDING_REGISTERS, Table::Holding, MODBUS_MAX_READ_REGISTERS, false},
    {MODBUS_FC_READ_INPUT_REGISTERS, Table::Input, MODBUS_MAX_READ_REGISTERS, false},
    {MODBUS_FC_WRITE_SINGLE_COIL, Table::Coils, 0, true},
    {MODBUS_FC_WRITE_SINGLE_REGISTER, Table::Holding, 0, true},
    {MODBUS_FC_WRITE_MULTIPLE_COILS, Table::Coils, MODBUS_MAX_WRITE_BITS, true},
    {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, Table::Holding, MODBUS_MAX_WRITE_REGISTERS, true},
};

const FunctionRule *ruleOf(int function)
{
    for (const FunctionRule &r : Functions) {
        if (r.function == function)
            return &r;
    }
    return nullptr;
}

bool isBits(Table table)
{
    return table == Table::Coils || table == Table::Discrete;
}

// The bytes a quantity of entries takes in a frame.
int bytesOf(Table table, int quantity)
{
    // Bits are packed eight to a byte and the last byte is padded: 10 coils take 17 / 8 = 2 bytes,
    // 10 registers 20.
    return isBits(table) ? (quantity + 7) / 8 : 2 * quantity;
}

// The entries a checked write request carries.
std::vector<uint16_t> writtenEntries(const FunctionRule &rule, const uint8_t *pdu)
{
    if (rule.maxQuantity == 0) {
        const int v = word(pdu + 3);
        return std::vector<uint16_t>(1, uint16_t(isBits(rule.table) ? v != 0 : v));
    }
    std::vector<uint16_t> entries;
    const int count = word(pdu + 3);
    // The data starts at byte 6, after function, address, quantity and byte count. Entry 9 of a
    // coil write is bit 1 of byte 7; entry 1 of a register write is the word at byte 8.
    for (int i = 0; i < count; ++i)
        entries.push_back(isBits(rule.table) ? uint16_t((pdu[6 + i / 8] >> (i % 8)) & 1)
                                             : uint16_t(word(pdu + 6 + 2 * i)));
    return entries;
}

// The answer to a read into *pdu: function, byte count, then the entries.
void readReply(int function, Table table, const uint16_t *entries, int n, std::vector<uint8_t> *pdu)
{
    pdu->assign(1, uint8_t(function));
    // One byte holds the count because requestException() has bounded n: 2000 bits and 125
    // registers both take 250 bytes.
    pdu->push_back(uint8_t(bytesOf(table, n)));
    if (isBits(table)) {
        pdu->resize(pdu->size() + size_t(bytesOf(table, n)), 0);
        for (int i = 0; i < n; ++i)
            (*pdu)[size_t(2 + i / 8)] |= uint8_t((entries[i] & 1) << (i % 8));
    } else {
        for (int i = 0; i < n; ++i)
            putWord(pdu, entries[i]);
    }
}

// The PDU framed into *frame for the client that sent request.
void framed(const uint8_t *request, const std::vector<uint8_t> &pdu, std::vector<uint8_t> *frame)
{
    frame->assign(request, request + 4); // transaction and protocol
    // The length counts the unit byte as well: a read of one register is answered by a PDU of 4
    // bytes and a length of 5.
    putWord(frame, int(pdu.size()) + 1);
    frame->push_back(request[6]); // the unit
    frame->insert(frame->end(), pdu.begin(), pdu.end());
}

std::vector<uint8_t> exceptionPdu(int function, int code)
{
    return std::vector<uint8_t>{uint8_t(function | 0x80), uint8_t(code)};
}

void setException(int function, int code, std::vector<uint8_t> *pdu)
{
    pdu->assign(1, uint8_t(function | 0x80));
    pdu->push_back(uint8_t(code));
}

} // namespace

// Two of the longest frames, 2 * (7 + 261) = 536 bytes: a client may send its next request before
// the answer, and one recv() may bring parts of both.
ClientInput::ClientInput() : bytes_(size_t(2 * (HeaderLength + LongestRequestPdu))) {}

// Reads until at least n bytes are held. Returns n then, fewer when the wait ran out, and -1 when
// the connection ended or failed. Bytes beyond n stay held, so the next call may need no recv() at
// all. n must not exceed the buffer.
int ClientInput::fill(int fd, int n, int firstMs)
{
    if (start_ > 0) {
        // What is held moves to the front: room for a whole frame after it.
        std::memmove(bytes_.data(), bytes_.data() + start_, size_t(end_ - start_));
        end_ -= start_;
        start_ = 0;
    }
    while (end_ < n) {
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, end_ == 0 ? firstMs : RestWaitMs);
        if (ready == 0)
            return end_;
        if (ready < 0 && errno == EINTR)
            continue;
        // The room left is above zero here, since end_ < n and nextRequest() asks for at most half
        // the buffer; a recv() into no room would return 0 and look like a closed connection.
        const ssize_t r = recv(fd, bytes_.data() + end_, bytes_.size() - size_t(end_), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        end_ += int(r);
    }
    return n;
}

namespace {

enum class Sending { Done, Stuck, Gone };

// Sends all of bytes within timeoutMs; Stuck when the client took too few
// of them in that time.
Sending sendAll(int fd, const std::vector<uint8_t> &bytes, int timeoutMs)
{
    // One deadline for the whole frame, so that a client taking a few bytes at a time wins no new
    // time with them.
    const host::Clock::time_point deadline =
        host::Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_DONTWAIT leaves the waiting to poll(), which keeps to the deadline; MSG_NOSIGNAL
        // makes a closed peer an error here rather than a SIGPIPE that could end the process.
        const ssize_t n =
            send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Sending::Gone;
        const int left = host::millisecondsUntil(deadline);
        if (left <= 0)
            return Sending::Stuck;
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, left);
    }
    return Sending::Done;
}

// High word first: 65538, which is 0x00010002, goes out as 1 and 2.
void putLong(std::vector<uint16_t> *out, uint32_t value)
{
    out->push_back(uint16_t(value >> 16));
    out->push_back(uint16_t(value));
}

// One object of the device identification: id, length, text.
void putObject(std::vector<uint8_t> *pdu, int id)
{
    const char *text = IdentificationObjects[id];
    pdu->push_back(uint8_t(id));
    pdu->push_back(uint8_t(std::strlen(text)));
    pdu->insert(pdu->end(), text, text + std::strlen(text));
}

QString unfinished(int got, int wanted)
{
    return QString::fromLatin1("left a frame unfinished (%1 of its %2 bytes came): disconnected")
        .arg(got)
        .arg(wanted);
}

QString closedText()
{
    return QString::fromLatin1("closed the connection");
}

} // namespace

// Judges a request by its own bytes, before any mapping is looked at: 0 when well formed, else the
// exception code. The function comes first, then lengths and values, then the address range.
// tableReply(), gatewayReply() and writtenEntries() rely on these checks when they read the PDU's
// fields.
int requestException(const uint8_t *pdu, int length)
{
    const FunctionRule *rule = length >= 1 ? ruleOf(pdu[0]) : nullptr;
    if (!rule)
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    // A length that disagrees with what the function carries is a value out
    // of place, as a quantity out of range is.
    if (length < 5)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    const int value = word(pdu + 3);
    int quantity = 1;
    if (rule->maxQuantity == 0) {
        if (length != 5 || (isBits(rule->table) && value != 0xFF00 && value != 0))
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    } else {
        quantity = value;
        if (quantity < 1 || quantity > rule->maxQuantity)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        const int data = rule->writes ? bytesOf(rule->table, quantity) : -1;
        // The length is tested before pdu[5] is read. Two registers written need a byte count of 4
        // and 10 bytes in all.
        if (rule->writes ? length < 6 || pdu[5] != data || length != 6 + data : length != 5)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    // The last entry may be 65535: start 65535 with quantity 1 makes 65536 and passes, with
    // quantity 2 it does not.
    if (word(pdu + 1) + quantity > 65536)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    return 0;
}

int readErrorNow(const host::Snapshot &s)
{
    for (const host::ScreenVarState &var : s.vars) {
        for (int status : var.lastStatus) {
            if (host::isFailureStatus(status))
                return status;
        }
    }
    return 0;
}

QString servedCountsJson(const ServedCounts &served, const ClientCounts *counted, int n,
                         bool counts)
{
    QStringList clients;
    for (int i = 0; i < n; ++i) {
        const ClientCounts &c = counted[i];
        if (!c.used)
            continue;
        // takeSlot() stores 0 for a peer that is not IPv4, which is told as null.
        const uint32_t a = c.ipv4;
        const QString address = a ? host::jsonString(QString::fromLatin1("%1.%2.%3.%4")
                                                         .arg(a >> 24)
                                                         .arg((a >> 16) & 0xFF)
                                                         .arg((a >> 8) & 0xFF)
                                                         .arg(a & 0xFF))
                                  : QString::fromLatin1("null");
        QString client =
            QString::fromLatin1("{\"address\":%1,\"port\":%2").arg(address).arg(c.port);
        if (counts)
            client += QString::fromLatin1(",\"requests\":%1,\"exceptions\":%2")
                          .arg(c.requests.load())
                          .arg(c.exceptions.load());
        clients << client + QLatin1Char('}');
    }
    const QString list = QLatin1Char('[') + clients.join(QLatin1String(",")) + QLatin1Char(']');
    if (!counts)
        return list;
    return QString::fromLatin1("{\"requests\":%1,\"exceptions\":%2,\"clients\":%3}")
        .arg(served.requests.load())
        .arg(served.exceptions.load())
        .arg(list);
}

// With 8 clients allowed it is 16 + 7 * 8 = 72 registers, however many are connected, so that the
// block's size stays fixed.
int diagnosticsLength(int maxClients)
{
    return DiagnosticsHead + DiagnosticsPerClient * maxClients;
}

// Empty when the block is off (a negative start) or fits; otherwise the text for the user. Only
// input registers can clash: the block is served from that table alone, where tableReply() tries
// it before the mappings and would hide them.
QString diagnosticsClash(const ModbusSettings &settings, const std::vector<Mapping> &mappings)
{
    const int start = settings.diagnosticsStart;
    if (start < 0)
        return QString();
    const int end = start + diagnosticsLength(settings.maxClients);
    if (end > 65536)
        return QString::fromLatin1("--modbus-diagnostics: its %1 input registers from %2 run "
                                   "past the table's end (65535)")
            .arg(end - start)
            .arg(start);
    for (const Mapping &m : mappings) {
        // Both ranges exclude their end, so touching is no overlap: a block from 100 with one
        // client is 23 long and ends at 123, where a mapping may start.
        if (m.table == Table::Input && start < m.end() && m.start < end)
            return QString::fromLatin1("--modbus-diagnostics: input %1 to %2 overlaps the "
                                       "mapping of %3 at %4 to %5")
                .arg(start)
                .arg(end - 1)
                .arg(host::varLabel(m.var))
                .arg(m.start)
                .arg(m.end() - 1);
    }
    return QString();
}

// Builds the whole block afresh: four single registers and six counts of two each make the 16 of
// DiagnosticsHead, then come the slots. Whoever changes what is pushed here must change those
// lengths too.
std::vector<uint16_t> diagnosticsRegisters(const host::Snapshot &s, const ServedCounts &served,
                                           const ClientCounts *clients, int n)
{
    int connected = 0;
    for (int i = 0; i < n; ++i)
        connected += clients[i].used ? 1 : 0;
    // The link's state by the number of its kind: open, late, not
    // answering, noisy, port gone.
    std::vector<uint16_t> r = {uint16_t(DiagnosticsLayout), uint16_t(host::linkStateOf(s)),
                               uint16_t(readErrorNow(s)), uint16_t(connected)};
    putLong(&r, uint32_t(s.counters.frames));
    putLong(&r, uint32_t(s.counters.retries));
    putLong(&r, uint32_t(s.counters.failures));
    putLong(&r, uint32_t(s.lateReplies));
    putLong(&r, served.requests);
    putLong(&r, served.exceptions);
    // A free slot is sent as zeros rather than left out, so the next one still starts seven
    // registers on.
    for (int i = 0; i < n; ++i) {
        const ClientCounts &c = clients[i];
        const bool used = c.used;
        putLong(&r, used ? c.ipv4.load() : 0);
        r.push_back(uint16_t(used ? c.port.load() : 0));
        putLong(&r, used ? c.requests.load() : 0);
        putLong(&r, used ? c.exceptions.load() : 0);
    }
    return r;
}

// Answers from the fixed texts, with no line asked. Codes 1 to 3 stream the objects from the one
// named, 4 gives just that one: code 1 from object 1 sends objects 1 and 2, code 4 only object 1.
std::vector<uint8_t> deviceIdentification(const uint8_t *pdu, int length)
{
    if (length >= 2 && pdu[1] != MeiDeviceIdentification)
        return exceptionPdu(FunctionEncapsulated, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    // A wrong length gives code 0, refused below, so pdu[3] is read only when it is there.
    const int code = length == 4 ? pdu[2] : 0;
    if (code < 1 || code > 4)
        return exceptionPdu(FunctionEncapsulated, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    int object = pdu[3];
    if (code == 4 && object >= IdentificationCount)
        return exceptionPdu(FunctionEncapsulated, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    // A stream from an object not there starts again at the first; every
    // stream holds the basic objects only, which always fit one answer.
    if (object >= IdentificationCount)
        object = 0;
    const int last = code == 4 ? object + 1 : IdentificationCount;
    std::vector<uint8_t> reply = {uint8_t(FunctionEncapsulated),
                                  uint8_t(MeiDeviceIdentification),
                                  uint8_t(code),
                                  uint8_t(IdentificationConformity),
                                  0, // no more follows
                                  0, // next object
                                  uint8_t(last - object)};
    for (int id = object; id < last; ++id)
        putObject(&reply, id);
    return reply;
}

// Gives each table an array from entry to mapping index, -1 where no mapping is, as long as the
// highest end of its mappings. A lookup is then one step, however many mappings there are. Mapping
// i is variable firstVar + i of the view.
ModbusTables::ModbusTables(const std::vector<Mapping> &mappings, size_t firstVar)
    : mappings_(mappings), firstVar_(firstVar)
{
    // Backwards, so that the first mapping holding an entry owns it.
    for (size_t i = mappings.size(); i-- > 0;) {
        const Mapping &m = mappings[i];
        std::vector<int> &owners = owners_[size_t(m.table)];
        if (owners.size() < size_t(m.end()))
            owners.resize(size_t(m.end()), -1);
        std::fill(owners.begin() + m.start, owners.begin() + m.end(), int(i));
    }
}

void ModbusTables::serveFrom(ServedView &view) const
{
    for (size_t i = 0; i < mappings_.size(); ++i) {
        // The encoder keeps this pointer, so the mappings must stay in place for as long as the
        // view can call it.
        const Mapping *m = &mappings_[i];
        view.serveEntries(
            firstVar_ + i, m->entries(),
            [m](const std::vector<uint32_t> &units, int first, int end,
                std::vector<uint16_t> *entries) { encodeEntries(*m, units, first, end, entries); });
    }
}

const Mapping *ModbusTables::find(Table table, int entry, size_t *index) const
{
    const std::vector<int> &owners = owners_[size_t(table)];
    if (entry < 0 || size_t(entry) >= owners.size() || owners[size_t(entry)] < 0)
        return nullptr;
    *index = size_t(owners[size_t(entry)]);
    return &mappings_[*index];
}

// Goes mapping by mapping rather than entry by entry: a read of 10 to 15 over mappings at 10 to 12
// and 13 to 20 copies three entries from each. On failure the entries may be partly filled and
// must not be sent.
int ModbusTables::read(Table table, int start, int count, const ServedView &view,
                       uint16_t *entries) const
{
    bool stale = false;
    for (int entry = start; entry < start + count;) {
        size_t index = 0;
        const Mapping *m = find(table, entry, &index);
        if (!m)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        const int end = std::min(m->end(), start + count);
        // Once one mapping is stale nothing more is copied, but the loop goes on for the address
        // check.
        stale = stale
            || !view.copyEntries(firstVar_ + index, entry - m->start, end - m->start,
                                 entries + (entry - start));
        entry = end;
    }
    // Every address is checked first: an unmapped one outranks a stale value.
    return stale ? MODBUS_EXCEPTION_GATEWAY_TARGET : 0;
}

// Turns a client's entries into one write spec per mapping touched. Nothing is submitted here: on
// an exception *out may hold the specs of earlier mappings, and the caller must drop them, so that
// a refused request writes nothing.
int ModbusTables::writes(Table table, int start, const std::vector<uint16_t> &entries,
                         std::vector<host::WriteSpec> *out) const
{
    out->clear();
    const int end = start + int(entries.size());
    int entry = start;
    while (entry < end) {
        size_t index = 0;
        const Mapping *m = find(table, entry, &index);
        if (!m || !m->writable)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
        const int k0 = entry - m->start;
        const int k1 = std::min(m->end(), end) - m->start;
        const int whole = entriesPerValue(*m);
        // A write must cover whole values. With two entries a value and a mapping at 100, a write
        // from 101 gives k0 = 1 and is refused.
        if (k0 % whole != 0 || k1 % whole != 0)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        const host::AreaSpec &area = *m->var.location.area;
        host::WriteSpec w;
        w.format = m->var.format;
        w.location.area = &area;
        // Entry k of the image is the client's imageEntry(k): the order is
        // its own inverse.
        const auto given = [&](int k) {
            // A swap stays within a pair, and k0 and k1 fall between pairs, so the index does not
            // leave the client's entries.
            return entries[size_t(m->start + imageEntry(*m, k) - start)];
        };
        if (m->scaledFloat) {
            if (!scaledWrite(*m, k0, k1, given, &w))
                return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        } else {
            w.location.index = m->var.location.index + k0 / area.wordsPerUnit;
            for (int k = k0; k < k1; k += area.wordsPerUnit) {
                const uint32_t low = given(k);
                const uint32_t high = area.wordsPerUnit == 2 ? given(k + 1) : 0;
                w.values.push_back(low | (high << 16));
            }
        }
        w.location.address = host::addressText(area, w.location.index);
        out->push_back(w);
        entry = m->start + k1;
    }
    return 0;
}

// These units mean the gateway itself only when no line has them: replyTo() looks for a line
// first.
bool isGatewayUnit(int unit)
{
    return unit == 0 || unit == 255;
}

// slots_ has one slot for every client allowed, which takeSlot() counts on. Without byUnit the
// first line answers whatever unit is asked, so lines must not be empty.
ModbusServer::ModbusServer(const ModbusSettings &settings, const std::vector<ServedLine> &lines,
                           bool byUnit)
    : settings_(settings),
      targets_(lines.begin(), lines.end()),
      routed_(byUnit),
      slots_(new ClientCounts[size_t(settings.maxClients)])
{
    for (const Target &t : targets_)
        t.tables.serveFrom(*t.line.view);
}

const ModbusServer::Target *ModbusServer::targetOf(int unit) const
{
    if (!routed_)
        return &targets_.front();
    for (const Target &t : targets_) {
        if (t.line.unit == unit)
            return &t;
    }
    return nullptr;
}

// The line with the highest link state number, the first of equals: states 1, 3 and 3 give the
// second line. gatewayReply() shows it for the gateway as a whole.
const ModbusServer::Target &ModbusServer::worstLine() const
{
    const Target *worst = &targets_.front();
    int worstState = -1;
    for (const Target &t : targets_) {
        const int state = int(host::linkStateOf(t.line.view->snapshot()));
        if (state > worstState) {
            worst = &t;
            worstState = state;
        }
    }
    return *worst;
}

ModbusServer::~ModbusServer()
{
    stop();
}

QString ModbusServer::countsJson(bool counts) const
{
    return servedCountsJson(served_, slots_.get(), settings_.maxClients, counts);
}

// The notice is called under this same mutex, so once this returns the former one is neither
// running nor called again. main() sets an empty one before it stops the lines' clients.
void ModbusServer::setClientsNotice(const std::function<void()> &notice)
{
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clientsNotice_ = notice;
}

// Empty when listening, else the reason. The accept thread starts last, since it uses both
// descriptors from its first turn.
QString ModbusServer::start()
{
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *found = nullptr;
    const QByteArray port = QByteArray::number(settings_.port);
    const int rc =
        getaddrinfo(settings_.host.toLatin1().constData(), port.constData(), &hints, &found);
    if (rc != 0)
        return QString::fromLatin1("--modbus-listen: %1: %2")
            .arg(settings_.host, QLatin1String(gai_strerror(rc)));
    listenFd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const bool bound = listenFd_ >= 0
        && setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0
        && bind(listenFd_, found->ai_addr, found->ai_addrlen) == 0 && listen(listenFd_, 16) == 0;
    const int error = errno;
    freeaddrinfo(found);
    if (!bound) {
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
        return QString::fromLatin1("--modbus-listen: cannot listen on %1:%2: %3")
            .arg(settings_.host, QString::number(settings_.port),
                 QLatin1String(std::strerror(error)));
    }
    host::logMessage(QString::fromLatin1("Modbus TCP: listening on %1:%2 (at most %3 clients)")
                         .arg(settings_.host)
                         .arg(settings_.port)
                         .arg(settings_.maxClients));
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0)
        return QString::fromLatin1("Modbus TCP: cannot make an event descriptor: %1")
            .arg(QLatin1String(std::strerror(errno)));
    acceptThread_ = std::thread(&ModbusServer::acceptLoop, this);
    return QString();
}

// Called by client threads at their end and by stop(). The loop's poll() has no timeout, so
// without this neither would be noticed until a client came.
void ModbusServer::wakeAcceptLoop()
{
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
        // The count is up already: the loop is woken.
    }
}

// The order matters. The accept thread ends first, so that no client is added and nobody polls
// listenFd_ when it is closed. wakeFd_ closes last, because serve() writes to it on its way out.
// Descriptors set to -1 and an emptied list let the destructor call this again.
void ModbusServer::stop()
{
    stopping_ = true;
    if (acceptThread_.joinable()) {
        wakeAcceptLoop();
        acceptThread_.join();
    }
    if (listenFd_ >= 0)
        close(listenFd_);
    listenFd_ = -1;
    std::lock_guard<std::mutex> lock(clientsMutex_);
    // All connections are shut down before the first join, so the threads end side by side and the
    // waits do not add up.
    for (std::unique_ptr<Client> &c : clients_)
        shutdown(c->fd, SHUT_RDWR);
    for (std::unique_ptr<Client> &c : clients_)
        release(*c);
    clients_.clear();
    if (wakeFd_ >= 0)
        close(wakeFd_);
    wakeFd_ = -1;
}

void ModbusServer::acceptLoop()
{
    // Woken by a client coming, a client's end (reaped then) or the stop.
    while (!stopping_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(p, 2, -1) <= 0)
            continue;
        uint64_t ends = 0;
        if ((p[1].revents & POLLIN) && read(wakeFd_, &ends, sizeof ends) > 0)
            reapClients();
        if (!(p[0].revents & POLLIN))
            continue;
        sockaddr_storage peer = {};
        socklen_t size = sizeof peer;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
        if (fd >= 0)
            admit(fd, peer);
    }
}

bool ModbusServer::allowed(const sockaddr_storage &peer) const
{
    if (settings_.allow.empty())
        return true;
    for (const Cidr &cidr : settings_.allow) {
        if (cidrContains(cidr, peer))
            return true;
    }
    return false;
}

void ModbusServer::admit(int fd, const sockaddr_storage &peer)
{
    const QString who = peerText(peer);
    if (!allowed(peer)) {
        host::logMessage(
            QString::fromLatin1("Modbus TCP: refused %1: not in --modbus-allow").arg(who),
            host::LogLevel::Warning);
        close(fd);
        return;
    }
    reapClients(); // those that went count no more
    // Taken only after reapClients() has returned: that locks the same mutex, and locking it twice
    // on one thread would hang.
    std::lock_guard<std::mutex> lock(clientsMutex_);
    if (int(clients_.size()) >= settings_.maxClients) {
        host::logMessage(QString::fromLatin1("Modbus TCP: refused %1: %2 clients connected "
                                             "already (--modbus-max-clients)")
                             .arg(who)
                             .arg(settings_.maxClients),
                         host::LogLevel::Warning);
        close(fd);
        return;
    }
    host::logMessage(QString::fromLatin1("Modbus TCP: client %1 connected").arg(who));
    // A client that reads none of its answers holds no more of the gateway's
    // memory than this, and finds its send timeout soon.
    const int sendBuffer = ClientSendBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    clients_.push_back(std::unique_ptr<Client>(new Client));
    Client *c = clients_.back().get();
    c->fd = fd;
    c->peer = who;
    c->counts = takeSlot(peer);
    // The longest read's entries, so that no request allocates.
    c->entries.resize(MODBUS_MAX_READ_BITS);
    c->pdu.reserve(LongestRequestPdu);
    c->frame.reserve(HeaderLength + LongestRequestPdu);
    // Started last: serve() uses the fields set above without a lock.
    c->thread = std::thread(&ModbusServer::serve, this, c);
    // Called with clientsMutex_ held, here and in release(), so a notice must not call
    // setClientsNotice() or stop().
    if (clientsNotice_)
        clientsNotice_();
}

void ModbusServer::reapClients()
{
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (!(*it)->done) {
            ++it;
            continue;
        }
        release(**it);
        it = clients_.erase(it);
    }
}

ClientCounts *ModbusServer::takeSlot(const sockaddr_storage &peer)
{
    // Called with fewer clients than slots: one is free.
    ClientCounts *slot = slots_.get();
    while (slot->used)
        ++slot;
    const bool v4 = peer.ss_family == AF_INET;
    const sockaddr_in &in4 = reinterpret_cast<const sockaddr_in &>(peer);
    slot->ipv4 = v4 ? ntohl(in4.sin_addr.s_addr) : 0;
    slot->port = ntohs(v4 ? in4.sin_port : reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
    slot->requests = 0;
    slot->exceptions = 0;
    slot->used = true;
    return slot;
}

// The join comes first: until it returns, the thread may still use the descriptor and count in its
// slot. The caller holds clientsMutex_ and takes the client off the list.
void ModbusServer::release(Client &c)
{
    if (c.thread.joinable())
        c.thread.join();
    close(c.fd);
    c.counts->used = false;
    if (clientsNotice_)
        clientsNotice_();
}

// Runs a client from start to end: request and answer in turn until either returns a reason to end
// the connection. A request is answered before the next is taken, so answers go out in the order
// asked.
void ModbusServer::serve(Client *client)
{
    std::vector<uint8_t> request;
    QString ended;
    while (!stopping_ && ended.isEmpty()) {
        ended = nextRequest(*client, &request);
        if (ended.isEmpty())
            ended = answer(*client, request);
    }
    // The connection ends now; the descriptor is closed once the thread is
    // joined, so that stop() never shuts down a number reused elsewhere.
    shutdown(client->fd, SHUT_RDWR);
    if (!stopping_)
        host::logMessage(QString::fromLatin1("Modbus TCP: client %1 %2").arg(client->peer, ended));
    // Set before the wake: the other way round the accept thread could look, find the client still
    // running and leave it until another wake.
    client->done = true;
    wakeAcceptLoop();
}

// Fills *request with one whole frame, header included, and returns an empty text, or else the
// reason to disconnect. The header is awaited first, as it tells how much more must come.
QString ModbusServer::nextRequest(Client &client, std::vector<uint8_t> *request) const
{
    ClientInput &input = client.input;
    const int got = input.fill(client.fd, HeaderLength, 1000 * settings_.idleS);
    if (got < 0)
        return closedText();
    if (got == 0)
        return QString::fromLatin1("sent nothing whole within %1 s (--modbus-idle-s): "
                                   "disconnected")
            .arg(settings_.idleS);
    if (got < HeaderLength)
        return unfinished(got, HeaderLength);
    const uint8_t *header = input.data();
    if (word(header + 2) != 0)
        return QString::fromLatin1("sent a malformed frame (protocol %1, not Modbus): "
                                   "disconnected")
            .arg(word(header + 2));
    // The header's length counts the unit byte, then the PDU.
    const int pduLength = word(header + 4) - 1;
    // A read request says 6 in its header: 5 bytes of PDU, 12 for the whole frame. A length
    // outside these bounds leaves no function to answer or a frame longer than fill() is made for,
    // so the connection ends without an exception reply.
    if (pduLength < 1 || pduLength > LongestRequestPdu)
        return QString::fromLatin1("sent a malformed frame (a length of %1 in its header): "
                                   "disconnected")
            .arg(pduLength + 1);
    const int whole = HeaderLength + pduLength;
    const int held = input.fill(client.fd, whole, RestWaitMs);
    if (held < 0)
        return closedText();
    if (held < whole)
        return unfinished(held, whole);
    request->assign(input.data(), input.data() + whole);
    input.consume(whole);
    return QString();
}

QString ModbusServer::answer(Client &client, const std::vector<uint8_t> &request)
{
    replyTo(request[6], request.data() + HeaderLength, int(request.size()) - HeaderLength, client);
    const bool exception = (client.pdu[0] & 0x80) != 0;
    // Counted once the reply is made but before it is sent: a read of the diagnostics block does
    // not count itself, and a reply that could not be sent is still counted.
    ++client.counts->requests;
    ++served_.requests;
    if (exception) {
        ++client.counts->exceptions;
        ++served_.exceptions;
    }
    framed(request.data(), client.pdu, &client.frame);
    switch (sendAll(client.fd, client.frame, 1000 * settings_.sendTimeoutS)) {
    case Sending::Done:
        return QString();
    case Sending::Stuck:
        return QString::fromLatin1("not reading its answers: a reply could not be sent within "
                                   "%1 s (--modbus-send-timeout-s): disconnected")
            .arg(settings_.sendTimeoutS);
    case Sending::Gone:
        break;
    }
    return closedText();
}

// Leaves an answer in client.pdu in every case. A unit that is neither a line's nor the gateway's
// gets a gateway path exception; at the others device identification is the gateway's own. The PDU
// must have at least one byte, which nextRequest() ensures.
void ModbusServer::replyTo(int unit, const uint8_t *pdu, int length, Client &client)
{
    const int function = pdu[0];
    const Target *target = targetOf(unit);
    if (!target && !isGatewayUnit(unit))
        setException(function, MODBUS_EXCEPTION_GATEWAY_PATH, &client.pdu);
    else if (function == FunctionEncapsulated)
        client.pdu = deviceIdentification(pdu, length);
    else if (target)
        tableReply(*target, pdu, length, client);
    else
        gatewayReply(pdu, length, client);
    // Both bytes are needed: the second may be 1 in a good answer too, as the byte count of a read
    // of 8 coils.
    if (client.pdu[0] == (function | 0x80) && client.pdu[1] == MODBUS_EXCEPTION_ILLEGAL_FUNCTION)
        host::logMessage(QString::fromLatin1("Modbus TCP: client %1 asked for function %2: "
                                             "illegal function")
                             .arg(client.peer)
                             .arg(function),
                         host::LogLevel::Notice);
}

void ModbusServer::tableReply(const Target &target, const uint8_t *pdu, int length, Client &client)
{
    const int function = pdu[0];
    const int exception = requestException(pdu, length);
    if (exception)
        return setException(function, exception, &client.pdu);
    const FunctionRule &rule = *ruleOf(function);
    const int start = word(pdu + 1);
    if (!rule.writes) {
        const int count = word(pdu + 3);
        uint16_t *entries = client.entries.data();
        // A read wholly inside the diagnostics block is answered from it even while the line's
        // values are stale; others go to the mappings.
        const int failed =
            rule.table == Table::Input && diagnosticsRead(target, start, count, entries)
            ? 0
            : target.tables.read(rule.table, start, count, *target.line.view, entries);
        if (failed)
            return setException(function, failed, &client.pdu);
        return readReply(function, rule.table, entries, count, &client.pdu);
    }
    std::vector<host::WriteSpec> writes;
    const int refused = target.tables.writes(rule.table, start, writtenEntries(rule, pdu), &writes);
    if (refused)
        return setException(function, refused, &client.pdu);
    const int failed =
        confirm(target, writes, QString::fromLatin1("Modbus client %1").arg(client.peer));
    if (failed)
        return setException(function, failed, &client.pdu);
    // A write's answer repeats its function, address and value or quantity.
    client.pdu.assign(pdu, pdu + 5);
}

void ModbusServer::gatewayReply(const uint8_t *pdu, int length, Client &client)
{
    const int function = pdu[0];
    const int exception = requestException(pdu, length);
    if (exception)
        return setException(function, exception, &client.pdu);
    const int start = word(pdu + 1);
    const int count = word(pdu + 3);
    uint16_t *entries = client.entries.data();
    if (function == MODBUS_FC_READ_INPUT_REGISTERS
        && diagnosticsRead(worstLine(), start, count, entries))
        return readReply(function, Table::Input, entries, count, &client.pdu);
    setException(function, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, &client.pdu);
}

// False when the block is off or does not hold all of the request; a read partly inside is left to
// the caller. With a block from 100 to 122, start 120 and count 4 reach 124, past its end of 123.
bool ModbusServer::diagnosticsRead(const Target &target, int start, int count,
                                   uint16_t *entries) const
{
    const int first = settings_.diagnosticsStart;
    if (first < 0 || start < first
        || start + count > first + diagnosticsLength(settings_.maxClients))
        return false;
    // Built from one snapshot per request, so the line's counts read together belong together;
    // those of separate requests may not.
    const std::vector<uint16_t> all = diagnosticsRegisters(target.line.view->snapshot(), served_,
                                                           slots_.get(), settings_.maxClients);
    std::copy(all.begin() + (start - first), all.begin() + (start - first + count), entries);
    return true;
}

// Submits the writes and waits for their results: 0 when all succeeded, else one exception code
// for the whole request. They settle one by one, so after a failure some of them may still have
// been done.
int ModbusServer::confirm(const Target &target, const std::vector<host::WriteSpec> &writes,
                          const QString &who)
{
    // Routed, a line not answering takes no write, and a connection waits
    // for one line no longer than one request may keep it.
    if (routed_ && !target.line.view->linkUp())
        return MODBUS_EXCEPTION_GATEWAY_TARGET;
    const std::chrono::milliseconds wait = routed_
        ? std::chrono::milliseconds(target.line.writeWaitMs)
        : std::chrono::milliseconds(1000 * settings_.writeMaxAgeS);
    struct Results
    {
        std::mutex mutex;
        std::condition_variable settled;
        size_t left = 0;
        bool allOk = true;
    };
    // Shared with the callbacks, which may run after this method has stopped waiting and returned.
    std::shared_ptr<Results> results = std::make_shared<Results>();
    // The full count is set before the first submit: a callback may come while others are still
    // being submitted, and a count built up on the way could reach 0 too early.
    results->left = writes.size();
    const host::Clock::time_point deadline = host::Clock::now() + wait;
    for (const host::WriteSpec &w : writes) {
        target.line.queue->submit(
            w, deadline,
            [results](const WriteResult &r) {
                std::lock_guard<std::mutex> lock(results->mutex);
                results->allOk = results->allOk && r.ok;
                --results->left;
                results->settled.notify_all();
            },
            who);
    }
    std::unique_lock<std::mutex> lock(results->mutex);
    // stop() does not notify settled, so the wait goes in slices that look at stopping_. Not
    // routed, only the results or a stop end it.
    while (results->left > 0 && !stopping_
           && (!routed_ || host::Clock::now() < deadline + std::chrono::milliseconds(PumpSlackMs)))
        results->settled.wait_for(lock, std::chrono::milliseconds(ConfirmPollMs));
    if (results->left == 0)
        return results->allOk ? 0 : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    return routed_ ? MODBUS_EXCEPTION_GATEWAY_TARGET : MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
}

} // namespace gateway
