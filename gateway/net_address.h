// Addresses of the gateway's listen socket and of the clients it admits.
#ifndef BRENLOW_GATEWAY_NET_ADDRESS_H
#define BRENLOW_GATEWAY_NET_ADDRESS_H

#include <QtCore/QString>

#include <sys/socket.h>

#include <cstdint>

namespace gateway {

// A block of addresses, IPv4 or IPv6, as ADDRESS/BITS (a bare address: all bits).
struct Cidr
{
    int family = AF_INET;
    uint8_t bytes[16] = {};
    int bits = 0;
};

// Empty on success, else what is wrong with the text.
QString parseCidr(const QString &text, Cidr *cidr);
// An IPv4-mapped IPv6 peer counts as its IPv4 address.
bool cidrContains(const Cidr &cidr, const sockaddr_storage &peer);

// "HOST:PORT" or "[V6]:PORT", HOST a numeric address; empty on success.
QString parseHostPort(const QString &text, const QString &defaultHost, QString *host, int *port);

// A peer's address as text.
QString peerText(const sockaddr_storage &peer);

// localhost, or a literal loopback address (a name that resolves to one is
// not taken).
bool isLoopbackHost(const QString &host);

} // namespace gateway

#endif
