/*
 * Turns address options into values that can be matched against a socket's peer, and a peer back
 * into text. parseCidr fills the Cidr that cidrContains later compares with each peer; peerBytes
 * stands under both the comparison and the text, so an IPv4 client on an IPv6 socket looks the
 * same in either place. The two parsers return an empty string on success, and what they write
 * through their pointers counts only then. isLoopbackHost is a separate check on a host text.
 */
#include "gateway/net_address.h"

#include "host/model/area_table.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace gateway {

namespace {

// The peer's family and address bytes, an IPv4-mapped IPv6 one as IPv4.
int peerBytes(const sockaddr_storage &peer, uint8_t *bytes)
{
    // bytes must hold 16, as any family but IPv4 is read as IPv6.
    if (peer.ss_family == AF_INET) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, 4);
        return AF_INET;
    }
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        // A mapped address is ten zero bytes, two of 0xFF, then the four IPv4 bytes from offset
        // 12.
        std::memcpy(bytes, a.s6_addr + 12, 4);
        return AF_INET;
    }
    std::memcpy(bytes, a.s6_addr, 16);
    return AF_INET6;
}

} // namespace

QString parseCidr(const QString &text, Cidr *cidr)
{
    const int slash = text.indexOf(QLatin1Char('/'));
    const QByteArray address = (slash < 0 ? text : text.left(slash)).toLatin1();
    if (inet_pton(AF_INET, address.constData(), cidr->bytes) == 1)
        cidr->family = AF_INET;
    else if (inet_pton(AF_INET6, address.constData(), cidr->bytes) == 1)
        cidr->family = AF_INET6;
    else
        return QString::fromLatin1("--modbus-allow: '%1' is no IPv4 or IPv6 address").arg(text);
    const int maximum = cidr->family == AF_INET ? 32 : 128;
    // Without a slash the whole address has to match: 32 bits or 128.
    qint64 bits = maximum;
    if (slash >= 0 && !host::parseNumber(text.mid(slash + 1), 0, maximum, &bits))
        return QString::fromLatin1("--modbus-allow: '%1' has no prefix length from 0 to %2")
            .arg(text, QString::number(maximum));
    cidr->bits = int(bits);
    return QString();
}

bool cidrContains(const Cidr &cidr, const sockaddr_storage &peer)
{
    uint8_t bytes[16] = {};
    if (peerBytes(peer, bytes) != cidr.family)
        return false;
    const int whole = cidr.bits / 8;
    if (std::memcmp(bytes, cidr.bytes, size_t(whole)) != 0)
        return false;
    const int rest = cidr.bits % 8;
    // This return also keeps /128 from reading bytes[16], one past the end.
    if (rest == 0)
        return true;
    const uint8_t mask = uint8_t(0xFF << (8 - rest));
    return (bytes[whole] & mask) == (cidr.bytes[whole] & mask);
}

QString parseHostPort(const QString &text, const QString &defaultHost, QString *host, int *port)
{
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        // In [::1]:502 the mark is found at 4, which gives the host ::1 and the port text 502.
        const int close = text.indexOf(QLatin1String("]:"));
        if (close < 0)
            return QString::fromLatin1("'%1' is not [ADDRESS]:PORT").arg(text);
        *host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
    } else {
        // A bare 502 and :502 both take the default host.
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        *host = colon < 0 ? defaultHost : text.left(colon);
        portText = colon < 0 ? text : text.mid(colon + 1);
        if (host->isEmpty())
            *host = defaultHost;
    }
    qint64 value = 0;
    if (!host::parseNumber(portText, 1, 65535, &value))
        return QString::fromLatin1("'%1' has no port from 1 to 65535").arg(text);
    *port = int(value);
    return QString();
}

QString peerText(const sockaddr_storage &peer)
{
    char text[INET6_ADDRSTRLEN] = {};
    uint8_t bytes[16] = {};
    const int family = peerBytes(peer, bytes);
    inet_ntop(family, bytes, text, sizeof text);
    // The port is read by the peer's own family, since peerBytes calls a mapped IPv6 peer AF_INET.
    const in_port_t port = peer.ss_family == AF_INET
        ? reinterpret_cast<const sockaddr_in &>(peer).sin_port
        : reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port;
    return QString::fromLatin1("%1:%2").arg(QLatin1String(text)).arg(ntohs(port));
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Literal addresses only: the MQTT client resolves a name again when it
    // connects, and the name may lead elsewhere by then.
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.toLatin1().constData(), nullptr, &hints, &found) != 0)
        return false;
    // One address outside loopback is enough for a no.
    bool loopback = found != nullptr;
    for (addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const uint32_t v4 = ntohl(reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr);
            loopback = loopback && (v4 >> 24) == 127;
        } else {
            loopback = loopback
                && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr);
        }
    }
    freeaddrinfo(found);
    return loopback;
}

} // namespace gateway
