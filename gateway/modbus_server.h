// The Modbus TCP server: the screen's mappings served from the driver's
// register image, writes to writable mappings made driver writes, answered
// once the controller acknowledged them. One thread per client.
#ifndef BRENLOW_GATEWAY_MODBUS_SERVER_H
#define BRENLOW_GATEWAY_MODBUS_SERVER_H

#include "gateway/net_address.h"
#include "gateway/screen.h"
#include "gateway/served_view.h"
#include "gateway/write_queue.h"
#include "host/run/session.h"

#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gateway {

struct ModbusSettings
{
    QString host = QString::fromLatin1("127.0.0.1");
    int port = 502;
    int maxClients = 8;
    int idleS = 60;          // a client silent this long is disconnected
    int sendTimeoutS = 5;    // a client that takes no reply this long is too
    std::vector<Cidr> allow; // empty: every client that reaches the address
    int writeMaxAgeS = 10;
    int diagnosticsStart = -1; // the diagnostics block's first input register; -1: none
};

// The diagnostics block's length in input registers, for at most maxClients
// clients at once.
int diagnosticsLength(int maxClients);
// Why the diagnostics block cannot lie where the settings put it (past the
// table's end, over an input mapping), or empty.
QString diagnosticsClash(const ModbusSettings &settings, const std::vector<Mapping> &mappings);

// One connected client's counts, in the slot it holds while connected.
struct ClientCounts
{
    std::atomic<bool> used{false};
    std::atomic<uint32_t> ipv4{0}; // 0 for an IPv6 client
    std::atomic<int> port{0};
    std::atomic<uint32_t> requests{0};
    std::atomic<uint32_t> exceptions{0}; // requests answered with an exception
};

// Every client's requests since the start, those gone included.
struct ServedCounts
{
    std::atomic<uint32_t> requests{0};
    std::atomic<uint32_t> exceptions{0};
};

// The diagnostics block: the link's counters and state from the snapshot,
// the served counts and the slots' (n of them), 32-bit values high word first.
std::vector<uint16_t> diagnosticsRegisters(const host::Snapshot &s, const ServedCounts &served,
                                           const ClientCounts *clients, int n);

// The outcome code of the first value whose last read failed; 0: none.
int readErrorNow(const host::Snapshot &s);

// The served counts as JSON, "requests" and "exceptions" of every client
// since the start and "clients", those connected with their own; with
// counts false only the clients' addresses and ports, which change only as
// clients come and go.
QString servedCountsJson(const ServedCounts &served, const ClientCounts *clients, int n,
                         bool counts);

// The answer to a read device identification (function 0x2B, MEI type
// 0x0E): the basic objects (vendor, product code, revision), by stream from
// the object asked or one alone; else an exception PDU.
std::vector<uint8_t> deviceIdentification(const uint8_t *pdu, int length);

// A request's PDU checked against its function: 0, or the exception it is
// answered with (libmodbus's MODBUS_EXCEPTION_...): a function not served;
// a quantity out of the protocol's range, or a length or byte count that
// disagrees with it; entries past the table's end.
int requestException(const uint8_t *pdu, int length);

// The answer to one request, the tables' side of the server.
class ModbusTables
{
public:
    // The mappings' variables are the session's from firstVar on.
    ModbusTables(const std::vector<Mapping> &mappings, size_t firstVar);

    // Has the view keep each mapping's entries as its reads change them.
    void serveFrom(ServedView &view) const;
    // A read of count entries of the table from start, from the view's
    // entries: the entries in entries[0, count) (0/1 or register values),
    // else the exception.
    int read(Table table, int start, int count, const ServedView &view, uint16_t *entries) const;
    // The driver writes that the entries make, one per mapping touched; else
    // the exception.
    int writes(Table table, int start, const std::vector<uint16_t> &entries,
               std::vector<host::WriteSpec> *out) const;

private:
    // The mapping holding an entry, or null.
    const Mapping *find(Table table, int entry, size_t *index) const;

    const std::vector<Mapping> &mappings_;
    size_t firstVar_;
    // Per table, per entry up to the last mapped: the mapping's index, or -1.
    std::vector<int> owners_[4];
};

// What a client sent, read as it comes (a read takes what is there, more
// than one request when so sent) and taken a frame at a time.
class ClientInput
{
public:
    ClientInput();
    // Until n bytes are held (n at most one frame): the first within
    // firstMs, each after within a while of the one before. The bytes held
    // up to n, or -1 when the connection ended.
    int fill(int fd, int n, int firstMs);
    const uint8_t *data() const { return bytes_.data() + start_; }
    void consume(int n) { start_ += n; }

private:
    std::vector<uint8_t> bytes_;
    int start_ = 0;
    int end_ = 0;
};

// A line the server answers for: its unit, its screen's tables, its values,
// its writes, and the longest a write to it is waited for (ms) when the
// server routes by unit.
struct ServedLine
{
    int unit;
    const Screen *screen;
    ServedView *view;
    WriteQueue *queue;
    int writeWaitMs;
};

// The MBAP units of the gateway itself, whatever its lines.
bool isGatewayUnit(int unit);

class ModbusServer
{
public:
    // Routed by unit, the request's unit picks the line (an unknown one
    // answered "gateway path unavailable"); else the one line answers at
    // every unit. Each line's view serves its tables' entries from then on.
    ModbusServer(const ModbusSettings &settings, const std::vector<ServedLine> &lines, bool byUnit);
    ~ModbusServer();

    // Binds and starts accepting; empty on success, else why not.
    QString start();
    void stop();
    // The served counts as servedCountsJson gives them.
    QString countsJson(bool counts) const;
    // Called, from then on, when a client comes or goes, under the clients'
    // lock: it only signals another thread. Empty: none.
    void setClientsNotice(const std::function<void()> &notice);

private:
    struct Client
    {
        int fd = -1;
        QString peer;
        ClientCounts *counts = nullptr;
        std::thread thread;
        std::atomic<bool> done{false};
        // The thread's own buffers, sized once: a read's entries, the
        // answer's PDU and its frame.
        std::vector<uint16_t> entries;
        std::vector<uint8_t> pdu;
        std::vector<uint8_t> frame;
        ClientInput input;
    };

    struct Target
    {
        Target(const ServedLine &line)
            : line(line), tables(line.screen->mappings, line.screen->points.size())
        {}
        ServedLine line;
        ModbusTables tables;
    };

    // The line a request's unit names, or null.
    const Target *targetOf(int unit) const;
    // The line whose link is in the worst state, whose link the gateway's
    // own diagnostics carry.
    const Target &worstLine() const;

    void acceptLoop();
    // Joins a client's thread and closes its descriptor.
    void release(Client &c);
    void admit(int fd, const sockaddr_storage &peer);
    bool allowed(const sockaddr_storage &peer) const;
    void reapClients();
    // Ends the accept loop's wait: a client ended, or the server stops.
    void wakeAcceptLoop();
    void serve(Client *client);
    // The next request, framed by its header's length: empty, or why the
    // connection ends.
    QString nextRequest(Client &client, std::vector<uint8_t> *request) const;
    // One request answered and counted: empty, or why the connection ends.
    QString answer(Client &client, const std::vector<uint8_t> &request);
    // The reply's PDU to the unit into client.pdu; a function not served is
    // said once.
    void replyTo(int unit, const uint8_t *pdu, int length, Client &client);
    // The reply to a function of a line's tables, a write confirmed for the
    // client.
    void tableReply(const Target &target, const uint8_t *pdu, int length, Client &client);
    // The gateway's own unit: its identification and diagnostics alone.
    void gatewayReply(const uint8_t *pdu, int length, Client &client);
    // A free slot for a client's counts, its peer's address and port set.
    ClientCounts *takeSlot(const sockaddr_storage &peer);
    // The diagnostics block's entries of a read of the input table, or
    // false when the read is not wholly inside it.
    bool diagnosticsRead(const Target &target, int start, int count, uint16_t *entries) const;
    // Waits for the line's write queue's results of the writes, asked by
    // who: 0 when all were confirmed, else the exception.
    int confirm(const Target &target, const std::vector<host::WriteSpec> &writes,
                const QString &who);

    ModbusSettings settings_;
    std::vector<Target> targets_;
    bool routed_; // the unit picks the line
    int listenFd_ = -1;
    int wakeFd_ = -1; // an eventfd: the accept loop's wake-up
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex clientsMutex_;
    std::list<std::unique_ptr<Client>> clients_;
    std::function<void()> clientsNotice_; // under clientsMutex_
    // Written by the clients' threads, read by any for the diagnostics.
    std::unique_ptr<ClientCounts[]> slots_;
    ServedCounts served_;
};

} // namespace gateway

#endif
