#include "gateway/mqtt_tls.h"

#include <QtCore/QFile>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace gateway {

namespace {

// What a failed check of the broker's certificate means; {ca} stands for
// the CA it was checked against, {host} for the broker's name.
const struct
{
    int code;
    const char *text;
} VerifyTexts[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
     "unknown CA: its certificate is not signed by {ca}"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "unknown CA: its certificate is not signed by {ca}"},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "unknown CA: its certificate is self-signed"},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "unknown CA: its certificate is not signed by {ca}"},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
     "unknown CA: its certificate is not signed by {ca}"},
    {X509_V_ERR_HOSTNAME_MISMATCH, "name mismatch: its certificate is not for {host}"},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, "name mismatch: its certificate is not for {host}"},
    {X509_V_ERR_CERT_HAS_EXPIRED, "expired: its certificate (or its CA's) has expired"},
    {X509_V_ERR_CERT_NOT_YET_VALID, "its certificate is not valid yet (is the clock right?)"},
};

// The handshake's errors when what came back was no TLS.
const int NotTlsReasons[] = {SSL_R_WRONG_VERSION_NUMBER, SSL_R_UNEXPECTED_EOF_WHILE_READING,
                             SSL_R_PACKET_LENGTH_TOO_LONG, SSL_R_HTTP_REQUEST};

// TLS 1.3's alert for a missing client certificate, which OpenSSL 3.0
// leaves unnamed.
const int CertificateRequiredAlert = 116;

struct FreeX509
{
    void operator()(X509 *x) const { X509_free(x); }
};
struct FreeKey
{
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct FreeBio
{
    void operator()(BIO *b) const { BIO_free(b); }
};
typedef std::unique_ptr<X509, FreeX509> Certificate;
typedef std::unique_ptr<EVP_PKEY, FreeKey> Key;
typedef std::unique_ptr<BIO, FreeBio> Bio;

// A key with a passphrase is refused rather than asked for on a terminal.
int noPassphrase(char *, int, int, void *)
{
    return 0;
}

TlsWatch &watchOf(const SSL *ssl)
{
    return *static_cast<TlsWatch *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

QString openSslReason()
{
    const char *reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return QLatin1String(reason ? reason : "unknown error");
}

QString timeText(const ASN1_TIME *t)
{
    Bio bio(BIO_new(BIO_s_mem()));
    ASN1_TIME_print(bio.get(), t);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QString::fromLatin1(data, int(size));
}

// Why a certificate cannot serve now, empty when it can.
QString validity(const X509 *x)
{
    if (X509_cmp_current_time(X509_get0_notAfter(x)) < 0)
        return QString::fromLatin1("expired on %1").arg(timeText(X509_get0_notAfter(x)));
    if (X509_cmp_current_time(X509_get0_notBefore(x)) > 0)
        return QString::fromLatin1("not valid before %1").arg(timeText(X509_get0_notBefore(x)));
    return QString();
}

// The file's bytes, or why there are none.
QString readFile(const QString &option, const QString &path, QByteArray *bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString::fromLatin1("%1: cannot read %2: %3").arg(option, path, file.errorString());
    *bytes = file.readAll();
    return QString();
}

// Every certificate in a PEM file, in its order; a problem when it holds
// none.
std::vector<Certificate> readCertificates(const QString &option, const QString &path,
                                          QStringList *problems)
{
    std::vector<Certificate> certs;
    QByteArray bytes;
    const QString unread = readFile(option, path, &bytes);
    if (!unread.isEmpty()) {
        problems->append(unread);
        return certs;
    }
    Bio bio(BIO_new_mem_buf(bytes.constData(), bytes.size()));
    while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr))
        certs.push_back(Certificate(x));
    ERR_clear_error();
    if (certs.empty())
        problems->append(QString::fromLatin1("%1: %2 holds no PEM certificate").arg(option, path));
    return certs;
}

// A problem when the file cannot serve now: a client's file when its first
// certificate (its own) cannot, a CA file when none of its can (a system's
// bundle may hold an expired one among many).
void checkValidity(const QString &option, const QString &path,
                   const std::vector<Certificate> &certs, bool caFile, QStringList *problems)
{
    const auto serves = [](const Certificate &c) { return validity(c.get()).isEmpty(); };
    if (certs.empty()
        || (caFile ? std::any_of(certs.begin(), certs.end(), serves) : serves(certs.front())))
        return;
    problems->append(QString::fromLatin1("%1: the certificate in %2 %3")
                         .arg(option, path, validity(certs.front().get())));
}

Key readKey(const QString &path, QStringList *problems)
{
    const QString option = QLatin1String("--mqtt-key");
    QByteArray bytes;
    const QString unread = readFile(option, path, &bytes);
    if (!unread.isEmpty()) {
        problems->append(unread);
        return Key();
    }
    Bio bio(BIO_new_mem_buf(bytes.constData(), bytes.size()));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
    if (!key)
        problems->append(QString::fromLatin1("%1: %2 holds no PEM private key without a passphrase")
                             .arg(option, path));
    return key;
}

} // namespace

QStringList tlsFileProblems(const QString &ca, const QString &cert, const QString &key)
{
    QStringList problems;
    if (!ca.isEmpty())
        checkValidity(QLatin1String("--mqtt-ca"), ca,
                      readCertificates(QLatin1String("--mqtt-ca"), ca, &problems), true, &problems);
    std::vector<Certificate> certs;
    if (!cert.isEmpty()) {
        certs = readCertificates(QLatin1String("--mqtt-cert"), cert, &problems);
        checkValidity(QLatin1String("--mqtt-cert"), cert, certs, false, &problems);
    }
    if (key.isEmpty())
        return problems;
    const Key k = readKey(key, &problems);
    if (k && !certs.empty() && X509_check_private_key(certs.front().get(), k.get()) != 1)
        problems.append(
            QString::fromLatin1("--mqtt-key: %1 is not the key of the certificate in %2")
                .arg(key, cert));
    ERR_clear_error();
    return problems;
}

QString TlsWatch::setUp(mosquitto *client, const QString &host, const QString &ca,
                        const QString &cert, const QString &key)
{
    ca_ = ca.isEmpty() ? QString::fromLatin1("a CA of the system's")
                       : QLatin1String("--mqtt-ca ") + ca;
    host_ = host;
    ownCertificate_ = !cert.isEmpty();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return QString::fromLatin1("TLS: %1").arg(openSslReason());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &TlsWatch::onVerify);
    SSL_CTX_set_info_callback(ctx, &TlsWatch::onInfo);
    SSL_CTX_set_msg_callback(ctx, &TlsWatch::onMessage);
    // The broker's name is checked by the chain's own verification.
    const QByteArray name = host.toUtf8();
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()))
        X509_VERIFY_PARAM_set1_host(param, name.constData(), 0);
    const QByteArray caPath = ca.toLocal8Bit();
    const QByteArray certPath = cert.toLocal8Bit();
    const QByteArray keyPath = key.toLocal8Bit();
    QString error;
    if (ca.isEmpty() ? SSL_CTX_set_default_verify_paths(ctx) != 1
                     : SSL_CTX_load_verify_locations(ctx, caPath.constData(), nullptr) != 1)
        error = QString::fromLatin1("--mqtt-ca: cannot load %1: %2").arg(ca, openSslReason());
    else if (!cert.isEmpty()
             && (SSL_CTX_use_certificate_chain_file(ctx, certPath.constData()) != 1
                 || SSL_CTX_use_PrivateKey_file(ctx, keyPath.constData(), SSL_FILETYPE_PEM) != 1
                 || SSL_CTX_check_private_key(ctx) != 1))
        error = QString::fromLatin1("--mqtt-cert, --mqtt-key: cannot load %1 and %2: %3")
                    .arg(cert, key, openSslReason());
    // The client takes a reference of its own, and verifies with this
    // context alone.
    if (error.isEmpty()
        && (mosquitto_int_option(client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS
            || mosquitto_void_option(client, MOSQ_OPT_SSL_CTX, ctx) != MOSQ_ERR_SUCCESS))
        error = QString::fromLatin1("TLS: the MQTT client takes no TLS context");
    SSL_CTX_free(ctx);
    return error;
}

void TlsWatch::reset()
{
    verifyError_ = 0;
    alert_.clear();
    reason_ = 0;
    brokerSpoke_ = false;
    certificateAsked_ = false;
    socketFailed_ = false;
    socketErrno_ = 0;
}

bool TlsWatch::socketFailed() const
{
    return socketFailed_;
}

QString TlsWatch::failure() const
{
    if (verifyError_) {
        for (const auto &v : VerifyTexts) {
            if (v.code == verifyError_)
                return QString::fromLatin1(v.text)
                    .replace(QLatin1String("{ca}"), ca_)
                    .replace(QLatin1String("{host}"), host_);
        }
        return QString::fromLatin1("its certificate is refused: %1")
            .arg(QLatin1String(X509_verify_cert_error_string(verifyError_)));
    }
    if (!alert_.isEmpty())
        return QString::fromLatin1("the broker refused the TLS connection: %1").arg(alert_);
    // Its alert may be lost when it closes at once (a reset drops what was
    // still unread); that it asked for a certificate and got none says it.
    if (certificateAsked_ && !ownCertificate_)
        return QString::fromLatin1("the broker refused the TLS connection: certificate required "
                                   "(it asked for a client certificate: give --mqtt-cert and "
                                   "--mqtt-key)");
    // The port took the hello, then closed, reset or answered without any
    // TLS handshake of its own.
    const bool closed = socketFailed_ && (socketErrno_ == 0 || socketErrno_ == ECONNRESET);
    const bool notTls =
        std::find(std::begin(NotTlsReasons), std::end(NotTlsReasons), int(ERR_GET_REASON(reason_)))
        != std::end(NotTlsReasons);
    if (!brokerSpoke_ && (closed || (reason_ && notTls)))
        return QString::fromLatin1("not TLS: the port answers no TLS handshake (a plain MQTT "
                                   "port?)");
    // The hello could not go out: the connection never came up (its own
    // error is gone by then).
    if (socketFailed_ && (socketErrno_ == EPIPE || socketErrno_ == ENOTCONN))
        return QString::fromLatin1("no connection: nothing listens on the port, or the way "
                                   "there is blocked");
    if (socketFailed_)
        return socketErrno_ ? QString::fromLocal8Bit(std::strerror(socketErrno_))
                            : QString::fromLatin1("the broker closed the connection");
    if (!reason_)
        return QString();
    return QString::fromLatin1("TLS failed: %1")
        .arg(QLatin1String(ERR_reason_error_string(reason_)));
}

int TlsWatch::onVerify(int ok, X509_STORE_CTX *store)
{
    const SSL *ssl = static_cast<const SSL *>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TlsWatch &watch = watchOf(ssl);
    if (!ok && !watch.verifyError_)
        watch.verifyError_ = X509_STORE_CTX_get_error(store);
    return ok;
}

void TlsWatch::onInfo(const SSL *ssl, int where, int ret)
{
    TlsWatch &watch = watchOf(ssl);
    // A fatal alert from the broker is its refusal.
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (ret >> 8) == SSL3_AL_FATAL)
        watch.alert_ = QLatin1String((ret & 0xFF) == CertificateRequiredAlert
                                         ? "certificate required"
                                         : SSL_alert_desc_string_long(ret));
    if (!(where & SSL_CB_EXIT) || ret > 0)
        return;
    // The handshake ended in error: the reason, left in the queue for the
    // client to log and clear; or the socket's, which the client takes for
    // a wait and retries at once, for ever: the link ends the attempt.
    const int error = SSL_get_error(ssl, ret);
    if (error == SSL_ERROR_SYSCALL) {
        watch.socketFailed_ = true;
        watch.socketErrno_ = errno;
    } else if (error == SSL_ERROR_SSL && !watch.reason_)
        watch.reason_ = ERR_peek_last_error();
}

void TlsWatch::onMessage(int written, int, int type, const void *data, size_t size, SSL *ssl,
                         void *)
{
    if (written || type != SSL3_RT_HANDSHAKE)
        return;
    // A handshake message from the broker: it speaks TLS.
    TlsWatch &watch = watchOf(ssl);
    watch.brokerSpoke_ = true;
    if (size > 0 && static_cast<const unsigned char *>(data)[0] == SSL3_MT_CERTIFICATE_REQUEST)
        watch.certificateAsked_ = true;
}

} // namespace gateway
