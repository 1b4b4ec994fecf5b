// TLS to the broker on a context of the gateway's own, so that a failed
// handshake is told by what went wrong (an unknown CA, another name, an
// expired certificate, no TLS on the port, the broker's refusal), and the
// checks of the CA, certificate and key files before anything starts.
#ifndef BRENLOW_GATEWAY_MQTT_TLS_H
#define BRENLOW_GATEWAY_MQTT_TLS_H

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstddef>

struct mosquitto;
typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace gateway {

// What is wrong with each file given (an empty path is not checked): one
// line per file, naming its option; empty when all are fine.
QStringList tlsFileProblems(const QString &ca, const QString &cert, const QString &key);

// What one connection's handshake saw, for the client's thread.
class TlsWatch
{
public:
    // Gives client a context that checks the broker's certificate against
    // ca (the system's CAs when empty) and the name host, with the client's
    // cert and key when given; empty on success.
    QString setUp(mosquitto *client, const QString &host, const QString &ca, const QString &cert,
                  const QString &key);
    // Before each connection.
    void reset();
    // Why the last connection's TLS failed, empty when it saw no failure.
    QString failure() const;
    // The socket failed in the handshake: the connection is over, though
    // the client's loop does not say so.
    bool socketFailed() const;

private:
    static int onVerify(int ok, X509_STORE_CTX *store);
    static void onInfo(const SSL *ssl, int where, int ret);
    static void onMessage(int written, int version, int type, const void *data, size_t size,
                          SSL *ssl, void *);

    QString ca_;
    QString host_;
    bool ownCertificate_ = false; // --mqtt-cert given
    int verifyError_ = 0;
    QString alert_;
    unsigned long reason_ = 0;
    bool brokerSpoke_ = false;      // a TLS handshake message came back
    bool certificateAsked_ = false; // the broker asked for a client certificate
    bool socketFailed_ = false;
    int socketErrno_ = 0;
};

} // namespace gateway

#endif
