#include "gateway/modbus_server.h"

#include "gateway/served_state.h"
#include "host/model/formats.h"
#include "host/output/messages.h"

#include <modbus/modbus.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>

namespace gateway {

namespace {

const int HeaderLength = 7; // the MBAP header: transaction, protocol, length, unit
const int AcceptPollMs = 200;
const int ConfirmPollMs = 100;
// How long the rest of a frame may take to come.
const int RestWaitMs = 500;

// Quantities a request may ask for, by the protocol.
const int MaxReadBits = 2000;
const int MaxReadRegisters = 125;
const int MaxWriteBits = 1968;
const int MaxWriteRegisters = 123;

int word(const uint8_t *p)
{
    return (p[0] << 8) | p[1];
}

// Entries of a register mapping per value that must be written whole: two
// for a "CV32" counter or a pair of words, else one.
int entriesPerValue(const Mapping &m)
{
    const host::AreaSpec &area = *m.var.location.area;
    return area.wordsPerUnit * host::unitsPerValue(area, m.var.format);
}

uint16_t entryOf(const Mapping &m, const std::vector<uint32_t> &units, int k)
{
    const host::AreaSpec &area = *m.var.location.area;
    const uint32_t unit = units[size_t(k / area.wordsPerUnit)];
    if (area.wordsPerUnit == 1)
        return uint16_t(unit);
    return uint16_t(k % 2 == 0 ? unit & 0xFFFF : unit >> 16);
}

// A fresh map holding the entries of one table from start, for libmodbus to
// answer from.
modbus_mapping_t *entryMap(Table table, int start, const std::vector<uint16_t> &entries)
{
    const int n = int(entries.size());
    modbus_mapping_t *map = modbus_mapping_new_start_address(
        table == Table::Coils ? start : 0, table == Table::Coils ? n : 0,
        table == Table::Discrete ? start : 0, table == Table::Discrete ? n : 0,
        table == Table::Holding ? start : 0, table == Table::Holding ? n : 0,
        table == Table::Input ? start : 0, table == Table::Input ? n : 0);
    if (!map)
        return nullptr;
    for (int i = 0; i < n; ++i) {
        switch (table) {
        case Table::Coils:
            map->tab_bits[i] = uint8_t(entries[size_t(i)]);
            break;
        case Table::Discrete:
            map->tab_input_bits[i] = uint8_t(entries[size_t(i)]);
            break;
        case Table::Holding:
            map->tab_registers[i] = entries[size_t(i)];
            break;
        case Table::Input:
            map->tab_input_registers[i] = entries[size_t(i)];
            break;
        }
    }
    return map;
}

bool replyFrom(modbus_t *ctx, const uint8_t *request, int length, Table table, int start,
               const std::vector<uint16_t> &entries)
{
    modbus_mapping_t *map = entryMap(table, start, entries);
    if (!map)
        return false;
    const int sent = modbus_reply(ctx, request, length, map);
    modbus_mapping_free(map);
    return sent > 0;
}

bool except(modbus_t *ctx, const uint8_t *request, int code)
{
    return modbus_reply_exception(ctx, request, unsigned(code)) > 0;
}

Table readTable(int function)
{
    switch (function) {
    case 1:
        return Table::Coils;
    case 2:
        return Table::Discrete;
    case 3:
        return Table::Holding;
    default:
        return Table::Input;
    }
}

// The entries a write request carries, or false when its counts disagree.
bool writtenEntries(const uint8_t *pdu, int pduLength, std::vector<uint16_t> *entries)
{
    const int function = pdu[0];
    if (function == 5) {
        const int v = word(pdu + 3);
        if (v != 0xFF00 && v != 0)
            return false;
        entries->assign(1, v ? 1 : 0);
        return true;
    }
    if (function == 6) {
        entries->assign(1, uint16_t(word(pdu + 3)));
        return true;
    }
    const int count = word(pdu + 3);
    const int bytes = pduLength >= 6 ? pdu[5] : -1;
    const bool bits = function == 15;
    if (count < 1 || count > (bits ? MaxWriteBits : MaxWriteRegisters)
        || bytes != (bits ? (count + 7) / 8 : count * 2) || pduLength != 6 + bytes)
        return false;
    entries->clear();
    for (int i = 0; i < count; ++i)
        entries->push_back(bits ? uint16_t((pdu[6 + i / 8] >> (i % 8)) & 1)
                                : uint16_t(word(pdu + 6 + 2 * i)));
    return true;
}

// Reads and drops the rest of a frame; false when it does not come whole.
bool discard(int fd, int bytes)
{
    if (bytes < 0 || bytes > MODBUS_TCP_MAX_ADU_LENGTH)
        return false;
    uint8_t rest[MODBUS_TCP_MAX_ADU_LENGTH];
    int got = 0;
    while (got < bytes) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, RestWaitMs) <= 0)
            return false;
        const ssize_t n = recv(fd, rest + got, size_t(bytes - got), 0);
        if (n <= 0)
            return false;
        got += int(n);
    }
    return true;
}

} // namespace

ModbusTables::ModbusTables(const std::vector<Mapping> &mappings, size_t firstVar)
    : mappings_(mappings), firstVar_(firstVar)
{}

const Mapping *ModbusTables::find(Table table, int entry, size_t *index) const
{
    for (size_t i = 0; i < mappings_.size(); ++i) {
        const Mapping &m = mappings_[i];
        if (m.table == table && entry >= m.start && entry < m.end()) {
            *index = i;
            return &m;
        }
    }
    return nullptr;
}

int ModbusTables::read(Table table, int start, int count, const ServedView &view,
                       std::vector<uint16_t> *entries) const
{
    const host::Snapshot s = view.snapshot();
    entries->clear();
    int entry = start;
    bool stale = false;
    while (entry < start + count) {
        size_t index = 0;
        const Mapping *m = find(table, entry, &index);
        if (!m)
            return IllegalAddress;
        const host::ScreenVarState &var = s.vars[firstVar_ + index];
        const size_t units = size_t(host::unitsOfCount(*m->var.location.area, m->var.count));
        stale = stale || view.stale(var, s) || var.values.size() != units;
        const int end = std::min(m->end(), start + count);
        for (; entry < end; ++entry)
            entries->push_back(stale ? 0 : entryOf(*m, var.values, entry - m->start));
    }
    // Every address is checked first: an unmapped one outranks a stale value.
    return stale ? TargetFailed : 0;
}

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
            return IllegalAddress;
        const int k0 = entry - m->start;
        const int k1 = std::min(m->end(), end) - m->start;
        const int whole = entriesPerValue(*m);
        if (k0 % whole != 0 || k1 % whole != 0)
            return IllegalValue;
        const host::AreaSpec &area = *m->var.location.area;
        host::WriteSpec w;
        w.format = m->var.format;
        w.location.area = &area;
        w.location.index = m->var.location.index + k0 / area.wordsPerUnit;
        w.location.address = host::addressText(area, w.location.index);
        for (int k = k0; k < k1; k += area.wordsPerUnit) {
            const uint32_t low = entries[size_t(m->start + k - start)];
            const uint32_t high =
                area.wordsPerUnit == 2 ? entries[size_t(m->start + k + 1 - start)] : 0;
            w.values.push_back(low | (high << 16));
        }
        out->push_back(w);
        entry = m->start + k1;
    }
    return 0;
}

ModbusServer::ModbusServer(const ModbusSettings &settings, const Screen &screen,
                           const ServedView &view, WriteDesk &desk)
    : settings_(settings), tables_(screen.mappings, screen.points.size()), view_(view), desk_(desk)
{}

ModbusServer::~ModbusServer()
{
    stop();
}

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
    acceptThread_ = std::thread(&ModbusServer::acceptLoop, this);
    return QString();
}

void ModbusServer::stop()
{
    stopping_ = true;
    if (acceptThread_.joinable())
        acceptThread_.join();
    if (listenFd_ >= 0)
        close(listenFd_);
    listenFd_ = -1;
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (std::unique_ptr<Client> &c : clients_)
        shutdown(c->fd, SHUT_RDWR);
    for (std::unique_ptr<Client> &c : clients_)
        release(*c);
    clients_.clear();
}

void ModbusServer::acceptLoop()
{
    while (!stopping_) {
        pollfd p = {listenFd_, POLLIN, 0};
        reapClients();
        if (poll(&p, 1, AcceptPollMs) <= 0)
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
            QString::fromLatin1("Modbus TCP: refused %1: not in --modbus-allow").arg(who));
        close(fd);
        return;
    }
    reapClients(); // those that went count no more
    std::lock_guard<std::mutex> lock(clientsMutex_);
    if (int(clients_.size()) >= settings_.maxClients) {
        host::logMessage(QString::fromLatin1("Modbus TCP: refused %1: %2 clients connected "
                                             "already (--modbus-max-clients)")
                             .arg(who)
                             .arg(settings_.maxClients));
        close(fd);
        return;
    }
    host::logMessage(QString::fromLatin1("Modbus TCP: client %1 connected").arg(who));
    clients_.push_back(std::unique_ptr<Client>(new Client));
    Client *c = clients_.back().get();
    c->fd = fd;
    c->peer = who;
    c->thread = std::thread(&ModbusServer::serve, this, c);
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

void ModbusServer::release(Client &c)
{
    if (c.thread.joinable())
        c.thread.join();
    close(c.fd);
}

void ModbusServer::serve(Client *client)
{
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", settings_.port);
    QString ended = QString::fromLatin1("closed the connection");
    if (ctx) {
        modbus_set_socket(ctx, client->fd);
        modbus_set_indication_timeout(ctx, uint32_t(settings_.idleS), 0);
        uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopping_) {
            const int length = modbus_receive(ctx, request);
            if (length == 0)
                continue;
            if (length < 0) {
                if (errno == ETIMEDOUT)
                    ended = QString::fromLatin1("sent nothing whole within %1 s (--modbus-idle-s) "
                                                "or left a frame unfinished: disconnected")
                                .arg(settings_.idleS);
                else if (errno != ECONNRESET && errno != 0 && !stopping_)
                    ended = QString::fromLatin1("sent a malformed frame (%1): disconnected")
                                .arg(QLatin1String(modbus_strerror(errno)));
                break;
            }
            if (!answer(ctx, client->fd, request, length, client->peer)) {
                ended = QString::fromLatin1("sent a malformed frame: disconnected");
                break;
            }
        }
        modbus_free(ctx); // closes nothing: the socket was set, not opened
    }
    // The connection ends now; the descriptor is closed once the thread is
    // joined, so that stop() never shuts down a number reused elsewhere.
    shutdown(client->fd, SHUT_RDWR);
    if (!stopping_)
        host::logMessage(QString::fromLatin1("Modbus TCP: client %1 %2").arg(client->peer, ended));
    client->done = true;
}

bool ModbusServer::answer(void *context, int fd, const uint8_t *request, int length,
                          const QString &peer)
{
    modbus_t *ctx = static_cast<modbus_t *>(context);
    // The header's protocol must be Modbus.
    if (length < HeaderLength + 1 || word(request + 2) != 0)
        return false;
    const uint8_t *pdu = request + HeaderLength;
    const int pduLength = length - HeaderLength;
    const int function = pdu[0];
    if (function < 1 || (function > 6 && function != 15 && function != 16)) {
        // The frame of a function the server does not know ends where its
        // header says.
        if (!discard(fd, 6 + word(request + 4) - length))
            return false;
        host::logMessage(QString::fromLatin1("Modbus TCP: client %1 asked for function %2: "
                                             "illegal function")
                             .arg(peer)
                             .arg(function));
        return except(ctx, request, IllegalFunction);
    }
    // A frame of a known function is as long as its header says.
    if (word(request + 4) != length - 6 || pduLength < 5)
        return false;
    const int start = word(pdu + 1);
    if (function <= 4) {
        const int count = word(pdu + 3);
        if (count < 1 || count > (function <= 2 ? MaxReadBits : MaxReadRegisters))
            return except(ctx, request, IllegalValue);
        if (start + count > 65536)
            return except(ctx, request, IllegalAddress);
        std::vector<uint16_t> entries;
        const Table table = readTable(function);
        const int exception = tables_.read(table, start, count, view_, &entries);
        if (exception)
            return except(ctx, request, exception);
        return replyFrom(ctx, request, length, table, start, entries);
    }
    std::vector<uint16_t> entries;
    if (!writtenEntries(pdu, pduLength, &entries))
        return except(ctx, request, IllegalValue);
    if (start + int(entries.size()) > 65536)
        return except(ctx, request, IllegalAddress);
    const Table table = function == 5 || function == 15 ? Table::Coils : Table::Holding;
    return answerWrite(ctx, request, length, table, start, entries);
}

bool ModbusServer::answerWrite(void *context, const uint8_t *request, int length, Table table,
                               int start, const std::vector<uint16_t> &entries)
{
    modbus_t *ctx = static_cast<modbus_t *>(context);
    std::vector<host::WriteSpec> writes;
    const int exception = tables_.writes(table, start, entries, &writes);
    if (exception)
        return except(ctx, request, exception);
    if (!confirm(writes))
        return except(ctx, request, ServerFailure);
    return replyFrom(ctx, request, length, table, start, entries);
}

bool ModbusServer::confirm(const std::vector<host::WriteSpec> &writes)
{
    struct Results
    {
        std::mutex mutex;
        std::condition_variable settled;
        size_t left = 0;
        bool allOk = true;
    };
    std::shared_ptr<Results> results = std::make_shared<Results>();
    results->left = writes.size();
    const host::Clock::time_point deadline =
        host::Clock::now() + std::chrono::seconds(settings_.writeMaxAgeS);
    for (const host::WriteSpec &w : writes) {
        desk_.submit(w, deadline, [results](const WriteResult &r) {
            std::lock_guard<std::mutex> lock(results->mutex);
            results->allOk = results->allOk && r.ok;
            --results->left;
            results->settled.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(results->mutex);
    while (results->left > 0 && !stopping_)
        results->settled.wait_for(lock, std::chrono::milliseconds(ConfirmPollMs));
    return results->left == 0 && results->allOk;
}

} // namespace gateway
