/*
 * Serves each line's points over OPC UA from cached values and passes client writes to the line's
 * queue. start() builds the configuration, the address space and a thread that drives the stack;
 * every 20 ms refresh() takes new snapshots, rebuilds the values that reads copy and answers
 * finished writes. An accepted write is answered later: its id waits in a map while the queue's
 * callback leaves the result in a mutex-guarded list for the next refresh. The values and that map
 * have no lock because the server's thread works on them, so stop() joins it before deleting the
 * server.
 */
#include "gateway/opcua_server.h"

#include "gateway/point_values.h"
#include "host/model/formats.h"
#include "host/output/messages.h"
#include "host/output/result_texts.h"
#include "host/platform/wall_clock.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/certificategroup_default.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace gateway {

namespace {

// This URI names the application, goes into the certificate created below and is namespace 1 of
// the address space. OPC UA clients compare the certificate's URI with the announced one, and a
// certificate already stored keeps the URI it was made with, so a change here needs a new
// certificate too.
const char *const ApplicationUri = "urn:brenlow:gateway";
const char *const EndpointPath = "/brenlow";
const char *const UnitsNamespace = "http://www.opcfoundation.org/UA/units/un/cefact";
// How often the values are taken from the host core and write results
// handed back.
const double RefreshMs = 20;
// The certificate the gateway creates for itself.
const int KeyBits = 2048;
// Ten years of 365 days. Like KeyBits it is handed over as a UInt16, so it has to stay below
// 65536.
const int CertificateDays = 3650;
// A time of day this far from where the steady clock puts it was set or
// stepped: source timestamps follow it.
const qint64 WallStepMs = 1000;
// A client's request larger than this many nodes is refused whole.
const UA_UInt32 MaxNodesPerRequest = 10000;

// write() compares a client's type with this one by pointer, and buildValue allocates by it, so
// the mapping has to agree with the casts in setElement and elementText. The return after the
// switch serves a value outside the enumerators.
const UA_DataType *dataTypeOf(OpcuaType t)
{
    switch (t) {
    case OpcuaType::Boolean:
        return &UA_TYPES[UA_TYPES_BOOLEAN];
    case OpcuaType::UInt16:
        return &UA_TYPES[UA_TYPES_UINT16];
    case OpcuaType::Int16:
        return &UA_TYPES[UA_TYPES_INT16];
    case OpcuaType::UInt32:
        return &UA_TYPES[UA_TYPES_UINT32];
    case OpcuaType::Int32:
        return &UA_TYPES[UA_TYPES_INT32];
    case OpcuaType::Float:
        return &UA_TYPES[UA_TYPES_FLOAT];
    case OpcuaType::Double:
        return &UA_TYPES[UA_TYPES_DOUBLE];
    }
    return &UA_TYPES[UA_TYPES_DOUBLE];
}

// Waiting is a Bad status and goes out without a value. The last usable value is Uncertain: the
// client still gets the number, marked as possibly out of date.
UA_StatusCode statusOf(OpcuaQuality q)
{
    switch (q) {
    case OpcuaQuality::Good:
        return UA_STATUSCODE_GOOD;
    case OpcuaQuality::WaitingForInitialData:
        return UA_STATUSCODE_BADWAITINGFORINITIALDATA;
    case OpcuaQuality::LastUsableValue:
        return UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE;
    }
    return UA_STATUSCODE_BADINTERNALERROR;
}

// A write's outcome as the client is answered: acknowledged, failed on the
// line, or never sent (the controller away too long, the gateway stopping).
UA_StatusCode writeStatusOf(const WriteResult &r)
{
    if (r.ok)
        return UA_STATUSCODE_GOOD;
    return r.status != 0 ? UA_STATUSCODE_BADCOMMUNICATIONERROR : UA_STATUSCODE_BADNOCOMMUNICATION;
}

QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

// Borrows the bytes instead of copying them. The QByteArray has to outlive the result and stay
// unchanged, and the result must not be given to UA_String_clear, which would free memory it does
// not own.
UA_String uaString(const QByteArray &bytes)
{
    UA_String s;
    s.length = size_t(bytes.size());
    s.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(bytes.constData()));
    return s;
}

// Copies by length, as a UA_String has no terminating zero.
QString qString(const UA_String &s)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(s.data), int(s.length));
}

// The anchor taken again only when the time of day moved against the
// steady clock (set or stepped): each new anchor's milliseconds would
// otherwise move a read's timestamp by one now and then.
void followWallClock(host::WallAnchor *wall)
{
    // With an anchor at 100000 ms and 5000 ms gone on the steady clock, 105000 is expected. A time
    // of day of 105400 is within WallStepMs and keeps the anchor; 107000 replaces it.
    const host::WallAnchor now = host::wallAnchorNow();
    const qint64 expected = wall->utcMs
        + std::chrono::duration_cast<std::chrono::milliseconds>(now.steady - wall->steady).count();
    if (std::llabs(now.utcMs - expected) > WallStepMs)
        *wall = now;
}

// Moves a steady-clock time to UTC by its distance from the anchor, then to OPC UA's count of 100
// ns steps since 1601. With the anchor at 100000 ms, a read made 250 ms before it becomes 99750
// ms.
UA_DateTime uaTime(host::Clock::time_point at, const host::WallAnchor &wall)
{
    const qint64 ms = wall.utcMs
        + std::chrono::duration_cast<std::chrono::milliseconds>(at - wall.steady).count();
    return UA_DATETIME_UNIX_EPOCH + ms * UA_DATETIME_MSEC;
}

// One value as the node's type holds it.
void setElement(OpcuaType t, double v, void *array, size_t i)
{
    // array has to be allocated for dataTypeOf(t) and be longer than i, as the casts check
    // neither. The integer cases drop a fraction, and any nonzero number is a true Boolean.
    switch (t) {
    case OpcuaType::Boolean:
        static_cast<UA_Boolean *>(array)[i] = v != 0;
        break;
    case OpcuaType::UInt16:
        static_cast<UA_UInt16 *>(array)[i] = UA_UInt16(v);
        break;
    case OpcuaType::Int16:
        static_cast<UA_Int16 *>(array)[i] = UA_Int16(v);
        break;
    case OpcuaType::UInt32:
        static_cast<UA_UInt32 *>(array)[i] = UA_UInt32(v);
        break;
    case OpcuaType::Int32:
        static_cast<UA_Int32 *>(array)[i] = UA_Int32(v);
        break;
    case OpcuaType::Float:
        static_cast<UA_Float *>(array)[i] = UA_Float(v);
        break;
    case OpcuaType::Double:
        static_cast<UA_Double *>(array)[i] = v;
        break;
    }
}

// A written value's text as a /set payload takes it.
QString elementText(const Point &point, OpcuaType t, const void *array, size_t i)
{
    // The text is parsed again by parseSet, so its digits have to lead back to the same number: 9
    // significant digits do so for a float, 17 for a double.
    switch (t) {
    case OpcuaType::Boolean:
        return QLatin1String(static_cast<const UA_Boolean *>(array)[i] ? "1" : "0");
    case OpcuaType::UInt16:
    case OpcuaType::UInt32: {
        const uint32_t v = t == OpcuaType::UInt16 ? static_cast<const UA_UInt16 *>(array)[i]
                                                  : static_cast<const UA_UInt32 *>(array)[i];
        // For 255 a Hex point gets 0xff, the other formats 255.
        return point.var.format == host::ValueFormat::Hex
            ? QLatin1String("0x") + QString::number(v, 16)
            : QString::number(v);
    }
    case OpcuaType::Int16:
        return QString::number(static_cast<const UA_Int16 *>(array)[i]);
    case OpcuaType::Int32:
        return QString::number(static_cast<const UA_Int32 *>(array)[i]);
    case OpcuaType::Float:
        return QString::number(double(static_cast<const UA_Float *>(array)[i]), 'g', 9);
    case OpcuaType::Double:
        return QString::number(static_cast<const UA_Double *>(array)[i], 'g', 17);
    }
    return QString();
}

// *error is written only on failure. The caller passes in an empty string and tests that one,
// since an empty file gives empty bytes as well.
QByteArray readFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QString::fromLatin1("cannot read %1: %2").arg(path, file.errorString());
        return QByteArray();
    }
    return file.readAll();
}

QString writeFile(const QString &path, const UA_ByteString &bytes, QFile::Permissions mode)
{
    QFile file(path);
    // The mode is set while the file is still empty, so that a private key's bytes do not go into
    // a file with wider permissions. Writing fewer bytes than asked counts as a failure too.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.setPermissions(mode)
        || file.write(reinterpret_cast<const char *>(bytes.data), qint64(bytes.length))
            != qint64(bytes.length))
        return QString::fromLatin1("cannot write %1: %2").arg(path, file.errorString());
    return QString();
}

QString hostName()
{
    // gethostname need not terminate a name it has to cut, so the last zero byte of the buffer is
    // kept from it. A failure or an empty name gives localhost, which keeps the certificate's
    // subject and DNS name filled.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return QString::fromLatin1("localhost");
    return QString::fromLocal8Bit(name);
}

// A certificate's subject and SHA-1 thumbprint, as a log line names it.
QString certificateText(const UA_ByteString &der)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The digest is taken over the bytes as they came, so bytes that are no certificate have a
    // thumbprint as well. verifyClient names the file of a rejected certificate by the same
    // digest, which lets a log line be matched to its file.
    SHA1(der.data, der.length, digest);
    const QString thumbprint =
        QString::fromLatin1(QByteArray(reinterpret_cast<char *>(digest), sizeof digest).toHex());
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char *p = der.data;
    X509 *x = d2i_X509(nullptr, &p, long(der.length));
    QString subject = QString::fromLatin1("(not a certificate)");
    if (x) {
        char buffer[512] = {};
        X509_NAME_oneline(X509_get_subject_name(x), buffer, sizeof buffer - 1);
        subject = QString::fromUtf8(buffer);
        X509_free(x);
    }
    return QString::fromLatin1("subject %1, thumbprint %2").arg(subject, thumbprint);
}

// The stack's errors, on the gateway's log; its chatter left out.
void logFromStack(void *, UA_LogLevel level, UA_LogCategory, const char *msg, va_list args)
{
    // The test comes before the formatting, so dropped messages cost no allocation.
    if (level < UA_LOGLEVEL_ERROR)
        return;
    UA_String text = UA_STRING_NULL;
    // Starting from a null string makes the stack allocate the text, which is why it is cleared
    // after logging.
    if (UA_String_vformat(&text, msg, args) != UA_STATUSCODE_GOOD)
        return;
    host::logMessage(QLatin1String("OPC UA: ") + qString(text), host::LogLevel::Warning);
    UA_String_clear(&text);
}

// The configuration of a running server points here, so the logger has to outlive the server.
UA_Logger StackLogger = {logFromStack, nullptr, nullptr};

// A counter as its Variable holds it.
void setCount(qint64 count, UA_Variant *v)
{
    // The variant gets a copy it owns; a pointer to n would be left dangling on return.
    const UA_UInt64 n = UA_UInt64(count);
    UA_Variant_setScalarCopy(v, &n, &UA_TYPES[UA_TYPES_UINT64]);
}

// A Variable of a line's Diagnostics object: its name, description, type,
// and its value from the line's snapshot.
struct DiagnosticsItem
{
    const char *name;
    const char *description;
    int type; // in UA_TYPES
    // Has to fill v with a value of the type named in type, in memory that v owns. The node is
    // announced with that type, so a new entry must keep the two in step.
    void (*value)(const host::Snapshot &s, const ServedView &view, UA_Variant *v);
};

// Each entry becomes one Variable under each line. The lambdas capture nothing, which lets them
// convert to the plain function pointer. They read the snapshot passed in and take none of their
// own, so a line's counters read between two refreshes come from the same snapshot.
const DiagnosticsItem DiagnosticsItems[] = {
    {"Frames", "Frames sent to the controller, resends included", UA_TYPES_UINT64,
     [](const host::Snapshot &s, const ServedView &, UA_Variant *v) {
         setCount(s.counters.frames, v);
     }},
    {"Retries", "Frames sent again", UA_TYPES_UINT64,
     [](const host::Snapshot &s, const ServedView &, UA_Variant *v) {
         setCount(s.counters.retries, v);
     }},
    {"Failures", "Requests failed or dropped", UA_TYPES_UINT64,
     [](const host::Snapshot &s, const ServedView &, UA_Variant *v) {
         setCount(s.counters.failures, v);
     }},
    {"LateReplies", "Whole replies that came after their request was given up", UA_TYPES_UINT64,
     [](const host::Snapshot &s, const ServedView &, UA_Variant *v) {
         setCount(s.lateReplies, v);
     }},
    {"ReadCycles", "Full read cycles of the screen", UA_TYPES_UINT64,
     [](const host::Snapshot &s, const ServedView &, UA_Variant *v) { setCount(s.fullCycles, v); }},
    {"LinkState", "The link as the host names it", UA_TYPES_STRING,
     [](const host::Snapshot &s, const ServedView &, UA_Variant *v) {
         // t borrows from text, and the scalar copy is made while text still exists.
         const QByteArray text = host::linkText(s).toUtf8();
         const UA_String t = uaString(text);
         UA_Variant_setScalarCopy(v, &t, &UA_TYPES[UA_TYPES_STRING]);
     }},
    {"LinkUp", "The link is up and some value is live", UA_TYPES_BOOLEAN,
     [](const host::Snapshot &s, const ServedView &view, UA_Variant *v) {
         const UA_Boolean up = view.linkUp(s);
         UA_Variant_setScalarCopy(v, &up, &UA_TYPES[UA_TYPES_BOOLEAN]);
     }},
};

} // namespace

struct OpcuaServer::Impl
{
    // A point's Variable: its current DataValue, built at each refresh.
    struct PointNode
    {
        // The stack holds a bare pointer to this object as the node's context, and the static
        // callbacks get back to the server through impl. The object therefore sits behind a
        // unique_ptr: its address stays the same while the vector of points grows.
        Impl *impl = nullptr;
        size_t line = 0;
        const Point *point = nullptr;
        size_t var = 0; // in the line's snapshot
        OpcuaType type = OpcuaType::UInt16;
        int count = 1;
        // Owned by the node: reads hand out copies, and buildValue clears it before filling it
        // again.
        UA_DataValue value;

        PointNode() { UA_DataValue_init(&value); }
        ~PointNode() { UA_DataValue_clear(&value); }
    };
    // A Variable of a line's Diagnostics object.
    struct DiagnosticsNode
    {
        Impl *impl = nullptr;
        size_t line = 0;
        const DiagnosticsItem *item = nullptr;
    };
    // A write's outcome on its way from the queue's callback to the server's thread; id is its key
    // in waiting.
    struct Result
    {
        quint64 id;
        WriteResult result;
    };

    OpcuaSettings settings;
    std::vector<OpcuaLine> lines;
    std::vector<host::Snapshot> snapshots; // per line, as the last refresh took them
    // How read times become source timestamps: kept from turn to turn, so
    // that one read has one timestamp in every notification.
    host::WallAnchor wall = host::wallAnchorNow();
    // These own the contexts that the stack's nodes point to, so they have to outlast the server.
    // stop() deletes the server while they still exist.
    std::vector<std::unique_ptr<PointNode>> points;
    std::vector<std::unique_ptr<DiagnosticsNode>> diagnostics;
    UA_Server *server = nullptr;
    std::thread thread;
    // Set by stop() and read by the server's thread before each turn of its loop.
    std::atomic<bool> stopping{false};
    // The certificate group's own check, kept when configure puts verifyClient in its place, so
    // that verifyClient can still call it.
    UA_StatusCode (*verifyChannel)(UA_CertificateGroup *, const UA_ByteString *) = nullptr;
    // Set by trustList, which configure runs before it installs verifyClient, the user of this
    // path.
    QString rejectedDir;
    // Writes waiting for the controller, by id: the stack's pointer to answer.
    std::map<quint64, const UA_DataValue *> waiting;
    // Counts up and does not reuse an id, so a late result of a cancelled write cannot be taken
    // for the result of another one.
    quint64 nextId = 1;
    // Guards results alone, the one member the queue's callback touches. It is held just long
    // enough to append or swap, so neither side waits for the other's real work.
    std::mutex resultsMutex;
    std::vector<Result> results;

    QString configure(UA_ServerConfig *config);
    QString ownCertificate(UA_ByteString *cert, UA_ByteString *key);
    QString trustList(UA_TrustListDataType *list);
    QString addressSpace();
    QString addLine(size_t line);
    QString addPoint(size_t line, const UA_NodeId &parent, size_t index);
    QString addDiagnostics(size_t line, const UA_NodeId &parent);
    void addProperties(const Point &point, const UA_NodeId &node);
    void refresh();
    void buildValue(PointNode &n, const host::WallAnchor &wall);
    void answerWrites();
    UA_StatusCode write(PointNode &n, const UA_NodeId *sessionId, const UA_NumericRange *range,
                        const UA_DataValue *data);
    QString who(const UA_NodeId *sessionId);
    QString nodeId(size_t line, const QString &name) const;

    static UA_StatusCode readPoint(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *,
                                   void *context, UA_Boolean, const UA_NumericRange *range,
                                   UA_DataValue *value);
    static UA_StatusCode writePoint(UA_Server *, const UA_NodeId *sessionId, void *,
                                    const UA_NodeId *, void *context, const UA_NumericRange *range,
                                    const UA_DataValue *data);
    static UA_StatusCode readDiagnostics(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *,
                                         void *context, UA_Boolean, const UA_NumericRange *,
                                         UA_DataValue *value);
    static void onRefresh(UA_Server *, void *self) { static_cast<Impl *>(self)->refresh(); }
    static void onCancel(UA_Server *server, const void *out);
    static UA_StatusCode verifyClient(UA_CertificateGroup *group, const UA_ByteString *cert);
    static UA_StatusCode login(const UA_String *user, const UA_ByteString *password, size_t count,
                               const UA_UsernamePasswordLogin *logins, void **sessionContext,
                               void *self);
    static UA_Byte userAccessLevel(UA_Server *, UA_AccessControl *, const UA_NodeId *,
                                   void *sessionContext, const UA_NodeId *, void *);
    // The server whose client certificates are checked: one per process.
    static Impl *checkingServer;
};

OpcuaServer::Impl *OpcuaServer::Impl::checkingServer = nullptr;

QString OpcuaServer::Impl::nodeId(size_t line, const QString &name) const
{
    return opcuaNodeName(lines[line].name, name, lines.size());
}

namespace {

// A certificate and its key from their files into *cert and *key; empty,
// or why not (named by option).
QString readPair(const QString &option, const QString &certPath, const QString &keyPath,
                 UA_ByteString *cert, UA_ByteString *key)
{
    QString error;
    const QByteArray c = readFile(certPath, &error);
    // The key is read only once the certificate was, so that the message names the first file that
    // failed.
    const QByteArray k = error.isEmpty() ? readFile(keyPath, &error) : QByteArray();
    if (!error.isEmpty())
        return option + QLatin1String(": ") + error;
    // The stack's buffers get copies because c and k end with this function. The caller clears
    // both.
    UA_ByteString_allocBuffer(cert, size_t(c.size()));
    memcpy(cert->data, c.constData(), size_t(c.size()));
    UA_ByteString_allocBuffer(key, size_t(k.size()));
    memcpy(key->data, k.constData(), size_t(k.size()));
    return QString();
}

} // namespace

QString OpcuaServer::Impl::ownCertificate(UA_ByteString *cert, UA_ByteString *key)
{
    // Takes the first pair there is: the files given as options, then the pair stored under own/,
    // and else a new one created and stored there. Clients that trust the stored certificate can
    // go on trusting it after a restart. cert and key are allocated here and cleared by configure.
    if (!settings.cert.isEmpty())
        return readPair(QString::fromLatin1("--opcua-cert/--opcua-key"), settings.cert,
                        settings.key, cert, key);
    const QString certPath = settings.pki + QLatin1String("/own/cert.der");
    const QString keyPath = settings.pki + QLatin1String("/own/private/key.der");
    // Both files have to be there. With one of them missing a new pair is made and the other file
    // is overwritten, as a key and a certificate from two different pairs would not fit together.
    if (QFileInfo(certPath).exists() && QFileInfo(keyPath).exists())
        return readPair(QString::fromLatin1("--opcua-pki"), certPath, keyPath, cert, key);
    if (!QDir().mkpath(settings.pki + QLatin1String("/own/private")))
        return QString::fromLatin1("--opcua-pki: cannot create %1/own/private").arg(settings.pki);
    // Mode 0700, set before the key is written into the folder.
    QFile::setPermissions(settings.pki + QLatin1String("/own/private"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString host = hostName();
    const QByteArray subject = utf8(QLatin1String("CN=brenlow-gateway@") + host);
    const QByteArray organisation("O=brenlow");
    const QByteArray dns = utf8(QLatin1String("DNS:") + host);
    const QByteArray localhost("DNS:localhost");
    const QByteArray uri = QByteArray("URI:") + ApplicationUri;
    // These strings borrow from the byte arrays above, and the variants below from bits and days.
    // All of them have to exist until UA_CreateCertificate returns, and none is cleared
    // afterwards.
    UA_String subjects[] = {uaString(subject), uaString(organisation)};
    UA_String names[] = {uaString(dns), uaString(localhost), uaString(uri)};
    UA_UInt16 bits = KeyBits;
    UA_UInt16 days = CertificateDays;
    UA_KeyValuePair pairs[2];
    pairs[0].key = UA_QUALIFIEDNAME(0, const_cast<char *>("key-size-bits"));
    UA_Variant_setScalar(&pairs[0].value, &bits, &UA_TYPES[UA_TYPES_UINT16]);
    pairs[1].key = UA_QUALIFIEDNAME(0, const_cast<char *>("expires-in-days"));
    UA_Variant_setScalar(&pairs[1].value, &days, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap params = {2, pairs};
    if (UA_CreateCertificate(&StackLogger, subjects, 2, names, 3, UA_CERTIFICATEFORMAT_DER, &params,
                             key, cert)
        != UA_STATUSCODE_GOOD)
        return QString::fromLatin1("--opcua-pki: the server's certificate could not be created");
    // The key goes first. When writing the certificate fails on a first start, the key stands
    // alone, so the next start finds no complete pair and creates a new one.
    QString error = writeFile(keyPath, *key, QFile::ReadOwner | QFile::WriteOwner);
    if (error.isEmpty())
        error =
            writeFile(certPath, *cert,
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (!error.isEmpty())
        return QLatin1String("--opcua-pki: ") + error;
    host::logMessage(QString::fromLatin1("OPC UA: created the server's certificate %1 (%2)")
                         .arg(certPath, certificateText(*cert)));
    return QString();
}

QString OpcuaServer::Impl::trustList(UA_TrustListDataType *list)
{
    // Reads the trusted folder once, while the server is being configured. A certificate copied
    // into it later counts from the next start. Both folders are created here, so there is a place
    // to copy to and one for verifyClient to save into.
    const QString trusted = settings.pki + QLatin1String("/trusted");
    rejectedDir = settings.pki + QLatin1String("/rejected");
    if (!QDir().mkpath(trusted) || !QDir().mkpath(rejectedDir))
        return QString::fromLatin1("--opcua-pki: cannot create %1/trusted and %1/rejected")
            .arg(settings.pki);
    const QStringList files = QDir(trusted).entryList(QDir::Files, QDir::Name);
    list->specifiedLists = UA_TRUSTLISTMASKS_TRUSTEDCERTIFICATES;
    list->trustedCertificates = static_cast<UA_ByteString *>(
        UA_Array_new(size_t(files.size()), &UA_TYPES[UA_TYPES_BYTESTRING]));
    // The size is set before the entries are filled. UA_Array_new zeroes them, so when a file
    // cannot be read the caller can clear the whole list, entries not reached included.
    list->trustedCertificatesSize = size_t(files.size());
    for (int i = 0; i < files.size(); ++i) {
        QString error;
        const QByteArray bytes = readFile(trusted + QLatin1Char('/') + files[i], &error);
        if (!error.isEmpty())
            return QLatin1String("--opcua-pki: ") + error;
        UA_ByteString_allocBuffer(&list->trustedCertificates[i], size_t(bytes.size()));
        memcpy(list->trustedCertificates[i].data, bytes.constData(), size_t(bytes.size()));
    }
    return QString();
}

UA_StatusCode OpcuaServer::Impl::verifyClient(UA_CertificateGroup *group, const UA_ByteString *cert)
{
    // The stack calls this as a plain function with the group alone, so the server is found
    // through checkingServer. The group's own check decides; this wrapper adds the log line and
    // the saved copy, and passes its status on unchanged.
    Impl *self = checkingServer;
    const UA_StatusCode rc = self->verifyChannel(group, cert);
    if (rc == UA_STATUSCODE_GOOD)
        return rc;
    const QString text = certificateText(*cert);
    host::logMessage(
        QString::fromLatin1("OPC UA: client certificate rejected (%1): %2; trust it "
                            "by copying it into %3/trusted")
            .arg(QString::fromLatin1(UA_StatusCode_name(rc)), text, self->settings.pki),
        host::LogLevel::Warning);
    // The digest as a file name makes a client that keeps trying overwrite its one file instead of
    // adding a new one each time.
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(cert->data, cert->length, digest);
    const QString path = self->rejectedDir + QLatin1Char('/')
        + QString::fromLatin1(QByteArray(reinterpret_cast<char *>(digest), sizeof digest).toHex())
        + QLatin1String(".der");
    writeFile(path, *cert, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    return rc;
}

namespace {

// The session context of a user who logged in with a name: anonymous
// sessions have none.
char namedUser;

} // namespace

UA_StatusCode OpcuaServer::Impl::login(const UA_String *user, const UA_ByteString *password,
                                       size_t count, const UA_UsernamePasswordLogin *logins,
                                       void **sessionContext, void *self)
{
    *sessionContext = nullptr;
    // Anonymous, or a name-less user token: in only when anonymous sessions are.
    if (user->length == 0)
        return static_cast<Impl *>(self)->settings.anonymous ? UA_STATUSCODE_GOOD
                                                             : UA_STATUSCODE_BADUSERACCESSDENIED;
    // The lengths are compared first because the constant-time comparison reads password->length
    // bytes from both sides. A match marks the session with the address of namedUser, which
    // userAccessLevel looks for.
    for (size_t i = 0; i < count; ++i) {
        if (UA_String_equal(user, &logins[i].username)
            && password->length == logins[i].password.length
            && UA_constantTimeEqual(password->data, logins[i].password.data, password->length)) {
            *sessionContext = &namedUser;
            return UA_STATUSCODE_GOOD;
        }
    }
    // The name comes from the client, so it is cut to 64 for the log. An unknown user and a wrong
    // password end here alike, with the same message and the same status.
    host::logMessage(QString::fromLatin1("OPC UA: login refused for user %1")
                         .arg(host::cutForLog(qString(*user), 64)),
                     host::LogLevel::Notice);
    return UA_STATUSCODE_BADUSERACCESSDENIED;
}

// Anonymous sessions read, browse and subscribe; writing takes a user.
UA_Byte OpcuaServer::Impl::userAccessLevel(UA_Server *, UA_AccessControl *, const UA_NodeId *,
                                           void *sessionContext, const UA_NodeId *, void *)
{
    // For an anonymous session 0xFF loses the write bit 0x02 and becomes 0xFD. This is the user's
    // side alone: a point that is not writable has no write bit in its node's own access level,
    // whoever is logged in.
    return sessionContext == &namedUser ? 0xFF : UA_Byte(0xFF & ~UA_ACCESSLEVELMASK_WRITE);
}

QString OpcuaServer::Impl::configure(UA_ServerConfig *config)
{
    // Set before the first call on the configuration, so that errors from the basic setup reach
    // the gateway's log as well.
    config->logging = &StackLogger;
    if (UA_ServerConfig_setBasics_withPort(config, UA_UInt16(settings.port)) != UA_STATUSCODE_GOOD)
        return QString::fromLatin1("OPC UA: the server could not be set up");
    // onCancel is given just the server and finds this object again through the context.
    config->context = this;
    UA_ByteString cert = UA_BYTESTRING_NULL, key = UA_BYTESTRING_NULL;
    UA_TrustListDataType list;
    UA_TrustListDataType_init(&list);
    // From here to the clearing of cert, key and list a failure is kept in error and the later
    // steps are skipped, so that the three are released in one place whatever went wrong.
    QString error = ownCertificate(&cert, &key);
    if (error.isEmpty())
        error = trustList(&list);
    UA_NodeId appGroup = UA_NS0ID(SERVERCONFIGURATION_CERTIFICATEGROUPS_DEFAULTAPPLICATIONGROUP);
    UA_NodeId userGroup = UA_NS0ID(SERVERCONFIGURATION_CERTIFICATEGROUPS_DEFAULTUSERTOKENGROUP);
    if (error.isEmpty()) {
        // The basic setup has filled both groups already. They are cleared first, or their memory
        // would be lost when the new ones are written over them. Channels and sessions take the
        // same list.
        config->secureChannelPKI.clear(&config->secureChannelPKI);
        config->sessionPKI.clear(&config->sessionPKI);
        if (UA_CertificateGroup_Memorystore(&config->secureChannelPKI, &appGroup, &list,
                                            config->logging, nullptr)
                != UA_STATUSCODE_GOOD
            || UA_CertificateGroup_Memorystore(&config->sessionPKI, &userGroup, &list,
                                               config->logging, nullptr)
                != UA_STATUSCODE_GOOD)
            error = QString::fromLatin1("OPC UA: the trust list could not be set up");
    }
    if (error.isEmpty()) {
        // The pointer has to be saved before it is replaced; the other way round verifyClient
        // would call itself without end.
        verifyChannel = config->secureChannelPKI.verifyCertificate;
        config->secureChannelPKI.verifyCertificate = verifyClient;
        checkingServer = this;
    }
    const UA_String basic256 =
        UA_STRING(const_cast<char *>("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"));
    const UA_String none =
        UA_STRING(const_cast<char *>("http://opcfoundation.org/UA/SecurityPolicy#None"));
    // The policy None is always there for discovery (a client asks for the
    // endpoints and the server's certificate over it); sessions take it only
    // where it is offered.
    if (error.isEmpty()
        && (UA_ServerConfig_addSecurityPolicyNone(config, &cert) != UA_STATUSCODE_GOOD
            || UA_ServerConfig_addSecurityPolicyBasic256Sha256(config, &cert, &key)
                != UA_STATUSCODE_GOOD))
        error = QString::fromLatin1("OPC UA: the server's certificate or key is not usable");
    UA_ByteString_clear(&cert);
    UA_ByteString_clear(&key);
    UA_TrustListDataType_clear(&list);
    if (!error.isEmpty())
        return error;
    if (opcuaOffersNone(settings))
        UA_ServerConfig_addEndpoint(config, none, UA_MESSAGESECURITYMODE_NONE);
    // When None is not offered, the policy added above answers discovery and no session can be
    // opened on it.
    config->securityPolicyNoneDiscoveryOnly = !opcuaOffersNone(settings);
    UA_ServerConfig_addEndpoint(config, basic256, UA_MESSAGESECURITYMODE_SIGN);
    UA_ServerConfig_addEndpoint(config, basic256, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT);

    std::vector<OpcuaUser> &users = settings.users;
    std::vector<UA_UsernamePasswordLogin> logins;
    std::vector<QByteArray> names;
    // The logins borrow their bytes from names and from users, so both have to stay untouched
    // until the access control call below has returned.
    names.reserve(users.size());
    for (const OpcuaUser &u : users) {
        names.push_back(utf8(u.name));
        UA_UsernamePasswordLogin login;
        login.username = uaString(names.back());
        login.password = uaString(u.password);
        logins.push_back(login);
    }
    // A password always travels encrypted, on the None endpoint as well.
    config->allowNonePolicyPassword = false;
    if (UA_AccessControl_defaultWithLoginCallback(
            config, settings.anonymous, &basic256, logins.size(),
            logins.empty() ? nullptr : logins.data(), login, this)
        != UA_STATUSCODE_GOOD)
        return QString::fromLatin1("OPC UA: the users could not be set up");
    // Comes after the call above, which fills accessControl with the stack's default callbacks and
    // would overwrite this one.
    config->accessControl.getUserAccessLevel = userAccessLevel;
    // The stack holds its own copies: the passwords go from here.
    for (OpcuaUser &u : users)
        u.password.fill('\0');
    // With the list emptied, configure can set up the users just once for each object.
    users.clear();

    // The configuration owns these strings: the old ones are freed before they are replaced, and
    // the new ones are allocated, since UA_ServerConfig_clear will free them.
    UA_String_clear(&config->applicationDescription.applicationUri);
    config->applicationDescription.applicationUri = UA_STRING_ALLOC(ApplicationUri);
    UA_LocalizedText_clear(&config->applicationDescription.applicationName);
    config->applicationDescription.applicationName =
        UA_LOCALIZEDTEXT_ALLOC("en", "brenlow-gateway");
    UA_String_clear(&config->applicationDescription.productUri);
    config->applicationDescription.productUri = UA_STRING_ALLOC(ApplicationUri);
    // The endpoints were added while the description still had its default names, so each gets a
    // fresh copy of the finished one. A client then sees the same application URI in the endpoint
    // as in the certificate created here.
    for (size_t i = 0; i < config->endpointsSize; ++i) {
        UA_ApplicationDescription &server = config->endpoints[i].server;
        UA_ApplicationDescription_clear(&server);
        UA_ApplicationDescription_copy(&config->applicationDescription, &server);
    }
    UA_Array_delete(config->serverUrls, config->serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    const QByteArray url = utf8(QString::fromLatin1("opc.tcp://%1:%2%3")
                                    .arg(settings.host.contains(QLatin1Char(':'))
                                             ? QLatin1Char('[') + settings.host + QLatin1Char(']')
                                             : settings.host)
                                    .arg(settings.port)
                                    .arg(QLatin1String(EndpointPath)));
    config->serverUrls = static_cast<UA_String *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
    config->serverUrls[0] = UA_STRING_ALLOC(url.constData());
    config->serverUrlsSize = 1;

    config->maxSessions = UA_UInt16(settings.maxSessions);
    // A quarter more channels than sessions, and one: 100 sessions get 126 channels, a single
    // session gets 2. That leaves room for connections without a session, such as a client asking
    // for the endpoints.
    config->maxSecureChannels = UA_UInt16(settings.maxSessions + settings.maxSessions / 4 + 1);
    config->maxSessionTimeout = 10 * 60 * 1000.0;
    config->maxSubscriptions = UA_UInt32(settings.maxSubscriptions);
    // The limit per session equals the limit for the whole server, so one client may use all of
    // it. The monitored items per subscription below follow the same rule.
    config->maxSubscriptionsPerSession = UA_UInt32(settings.maxSubscriptions);
    config->maxMonitoredItems = UA_UInt32(settings.maxMonitoredItems);
    config->maxMonitoredItemsPerSubscription = UA_UInt32(settings.maxMonitoredItems);
    config->maxMonitoredItemsPerCall = MaxNodesPerRequest;
    config->maxNodesPerRead = MaxNodesPerRequest;
    config->maxNodesPerWrite = MaxNodesPerRequest;
    config->maxNodesPerBrowse = MaxNodesPerRequest;
    config->maxReferencesPerNode = MaxNodesPerRequest;
    config->tcpMaxMsgSize = UA_UInt32(settings.maxMessageBytes);
    // A write waits at most as long as the queue holds it, and then its time
    // on the line.
    config->asyncOperationTimeout = (settings.writeMaxAgeS * 1000.0) + StopWaitCapMs;
    // Sixteen outstanding operations for each allowed session: 100 sessions give 1600.
    config->maxAsyncOperationQueueSize = size_t(settings.maxSessions) * 16;
    config->asyncOperationCancelCallback = onCancel;
    return QString();
}

void OpcuaServer::Impl::addProperties(const Point &point, const UA_NodeId &node)
{
    const UA_NodeId property = UA_NS0ID(PROPERTYTYPE);
    const UA_NodeId hasProperty = UA_NS0ID(HASPROPERTY);
    if (!point.unit.isEmpty()) {
        const QByteArray unit = utf8(point.unit);
        UA_EUInformation eu;
        UA_EUInformation_init(&eu);
        const int id = uneceUnitId(point.unit);
        // A unit with a known code goes out with the UNECE namespace and its number. For another
        // one the id is -1 and the namespace stays empty, so a client has just the text to show.
        if (id >= 0) {
            eu.namespaceUri = UA_STRING(const_cast<char *>(UnitsNamespace));
            eu.unitId = id;
        } else {
            eu.unitId = -1;
        }
        // The unit is borrowed, as are eu and a below; the stack copies the attributes while it
        // adds the node.
        eu.displayName.text = uaString(unit);
        eu.description.text = uaString(unit);
        UA_VariableAttributes a = UA_VariableAttributes_default;
        a.displayName =
            UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>("EngineeringUnits"));
        a.dataType = UA_TYPES[UA_TYPES_EUINFORMATION].typeId;
        a.valueRank = UA_VALUERANK_SCALAR;
        UA_Variant_setScalar(&a.value, &eu, &UA_TYPES[UA_TYPES_EUINFORMATION]);
        // The numeric id 0 asks the server to choose a free node id itself.
        UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(1, 0), node, hasProperty,
                                  UA_QUALIFIEDNAME(0, const_cast<char *>("EngineeringUnits")),
                                  property, a, nullptr, nullptr);
    }
    // EURange is added only for a point that has a range, since zeros in its place would read as a
    // real range from 0 to 0.
    if (point.ranged) {
        UA_Range range;
        range.low = point.rangeLow;
        range.high = point.rangeHigh;
        UA_VariableAttributes a = UA_VariableAttributes_default;
        a.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>("EURange"));
        a.dataType = UA_TYPES[UA_TYPES_RANGE].typeId;
        a.valueRank = UA_VALUERANK_SCALAR;
        UA_Variant_setScalar(&a.value, &range, &UA_TYPES[UA_TYPES_RANGE]);
        UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(1, 0), node, hasProperty,
                                  UA_QUALIFIEDNAME(0, const_cast<char *>("EURange")), property, a,
                                  nullptr, nullptr);
    }
}

QString OpcuaServer::Impl::addPoint(size_t line, const UA_NodeId &parent, size_t index)
{
    const Point &point = lines[line].screen->points[index];
    std::unique_ptr<PointNode> n(new PointNode);
    n->impl = this;
    n->line = line;
    n->point = &point;
    // A line's points lie one after another in its snapshot from firstVar on: with firstVar 10,
    // the point at index 3 is variable 13.
    n->var = lines[line].firstVar + index;
    n->type = opcuaType(point);
    n->count = opcuaValueCount(point);
    // Zeros of the node's shape while it is added, which checks them against
    // its type; the first refresh gives it its state.
    const UA_DataType *type = dataTypeOf(n->type);
    // The variant takes over this memory, and the node's destructor or the next buildValue frees
    // it with the rest of the value.
    void *zeros = UA_Array_new(size_t(n->count), type);
    if (n->count > 1)
        UA_Variant_setArray(&n->value.value, zeros, size_t(n->count), type);
    else
        UA_Variant_setScalar(&n->value.value, zeros, type);
    n->value.hasValue = true;

    const QByteArray name = utf8(point.topic);
    const QByteArray id = utf8(nodeId(line, point.topic));
    const QByteArray description = utf8(point.description);
    UA_VariableAttributes a = UA_VariableAttributes_default;
    a.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(name.constData()));
    a.description =
        UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(description.constData()));
    a.dataType = type->typeId;
    // A local is enough here, as the attributes that point to it are copied when the node is
    // added.
    UA_UInt32 dimension = UA_UInt32(n->count);
    if (n->count > 1) {
        a.valueRank = UA_VALUERANK_ONE_DIMENSION;
        a.arrayDimensions = &dimension;
        a.arrayDimensionsSize = 1;
    } else {
        a.valueRank = UA_VALUERANK_SCALAR;
    }
    // Read is 1 and write is 2, so a writable point has 3 and the others 1. The user's own level
    // further limits this for each session.
    a.accessLevel = UA_ACCESSLEVELMASK_READ | (point.writable ? UA_ACCESSLEVELMASK_WRITE : 0);
    a.userAccessLevel = a.accessLevel;
    a.minimumSamplingInterval = 0;
    UA_CallbackValueSource source;
    source.read = readPoint;
    source.write = point.writable ? writePoint : nullptr;
    UA_NodeId node = UA_NODEID_STRING(1, const_cast<char *>(id.constData()));
    // n.get() becomes the node's context, which readPoint and writePoint cast back to PointNode.
    // From this call on the stack may read through it, so all its fields have to be set before.
    const UA_StatusCode rc = UA_Server_addCallbackValueSourceVariableNode(
        server, node, parent, UA_NS0ID(HASCOMPONENT),
        UA_QUALIFIEDNAME(1, const_cast<char *>(name.constData())), UA_NS0ID(BASEDATAVARIABLETYPE),
        a, source, n.get(), nullptr);
    if (rc != UA_STATUSCODE_GOOD)
        return QString::fromLatin1("OPC UA: the node of %1 could not be added: %2")
            .arg(point.topic, QString::fromLatin1(UA_StatusCode_name(rc)));
    // The properties hang from the Variable, so it has to exist first.
    addProperties(point, node);
    points.push_back(std::move(n));
    return QString();
}

QString OpcuaServer::Impl::addDiagnostics(size_t line, const UA_NodeId &parent)
{
    // The ids are built from the line's name: for a line L1 the object is line.L1.Diagnostics and
    // its first Variable line.L1.Diagnostics.Frames. Clients store such ids, so a changed pattern
    // breaks their configuration.
    const QByteArray objectId =
        utf8(QLatin1String("line.") + lines[line].name + QLatin1String(".Diagnostics"));
    UA_ObjectAttributes o = UA_ObjectAttributes_default;
    o.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>("Diagnostics"));
    o.description = UA_LOCALIZEDTEXT(const_cast<char *>(""),
                                     const_cast<char *>("The line's counters and state"));
    const UA_NodeId object = UA_NODEID_STRING(1, const_cast<char *>(objectId.constData()));
    if (UA_Server_addObjectNode(server, object, parent, UA_NS0ID(HASCOMPONENT),
                                UA_QUALIFIEDNAME(1, const_cast<char *>("Diagnostics")),
                                UA_NS0ID(BASEOBJECTTYPE), o, nullptr, nullptr)
        != UA_STATUSCODE_GOOD)
        return QString::fromLatin1("OPC UA: the Diagnostics object could not be added");
    for (const DiagnosticsItem &item : DiagnosticsItems) {
        std::unique_ptr<DiagnosticsNode> d(new DiagnosticsNode);
        d->impl = this;
        d->line = line;
        d->item = &item;
        const char *name = item.name;
        const QByteArray id = objectId + '.' + name;
        UA_VariableAttributes a = UA_VariableAttributes_default;
        a.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(name));
        a.description =
            UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(item.description));
        a.dataType = UA_TYPES[item.type].typeId;
        a.valueRank = UA_VALUERANK_SCALAR;
        a.accessLevel = UA_ACCESSLEVELMASK_READ;
        a.userAccessLevel = a.accessLevel;
        UA_CallbackValueSource source;
        // There is no write callback, and the access level has just the read bit. The values are
        // made at each read from the last snapshot instead of being kept in the node.
        source.read = readDiagnostics;
        source.write = nullptr;
        if (UA_Server_addCallbackValueSourceVariableNode(
                server, UA_NODEID_STRING(1, const_cast<char *>(id.constData())), object,
                UA_NS0ID(HASCOMPONENT), UA_QUALIFIEDNAME(1, const_cast<char *>(name)),
                UA_NS0ID(BASEDATAVARIABLETYPE), a, source, d.get(), nullptr)
            != UA_STATUSCODE_GOOD)
            return QString::fromLatin1("OPC UA: the diagnostics variable %1 could not be added")
                .arg(QLatin1String(name));
        // The list takes the context over once the node stands; moving the unique_ptr does not
        // move the object the stack points to.
        diagnostics.push_back(std::move(d));
    }
    return QString();
}

QString OpcuaServer::Impl::addLine(size_t line)
{
    const QByteArray name = utf8(lines[line].name);
    const QByteArray id = utf8(QLatin1String("line.") + lines[line].name);
    UA_ObjectAttributes o = UA_ObjectAttributes_default;
    o.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>(name.constData()));
    const UA_NodeId object = UA_NODEID_STRING(1, const_cast<char *>(id.constData()));
    // The line's object hangs from the Objects folder and comes before its points and its
    // Diagnostics, which name it as their parent.
    if (UA_Server_addObjectNode(server, object, UA_NS0ID(OBJECTSFOLDER), UA_NS0ID(ORGANIZES),
                                UA_QUALIFIEDNAME(1, const_cast<char *>(name.constData())),
                                UA_NS0ID(BASEOBJECTTYPE), o, nullptr, nullptr)
        != UA_STATUSCODE_GOOD)
        return QString::fromLatin1("OPC UA: the object of line %1 could not be added")
            .arg(lines[line].name);
    for (size_t i = 0; i < lines[line].screen->points.size(); ++i) {
        const QString error = addPoint(line, object, i);
        if (!error.isEmpty())
            return error;
    }
    return addDiagnostics(line, object);
}

QString OpcuaServer::Impl::addressSpace()
{
    // The node ids are written with the fixed namespace index 1. The stack reserves that index for
    // the application's own URI, which configure has set to the same text, so asking for it again
    // returns 1. With another index the nodes would land in a foreign namespace.
    const UA_UInt16 ns = UA_Server_addNamespace(server, ApplicationUri);
    if (ns != 1)
        return QString::fromLatin1("OPC UA: the namespace %1 is not index 1")
            .arg(QLatin1String(ApplicationUri));
    // Sized before the first node is added: the stack may read a Variable while adding it, and
    // readDiagnostics indexes this vector.
    snapshots.resize(lines.size());
    for (size_t line = 0; line < lines.size(); ++line) {
        const QString error = addLine(line);
        if (!error.isEmpty())
            return error;
    }
    // Gives each point its real status before the server listens, in place of the zeros from
    // addPoint. This call runs on the thread of start(), before the server's own thread exists.
    refresh();
    return QString();
}

void OpcuaServer::Impl::buildValue(PointNode &n, const host::WallAnchor &wall)
{
    const OpcuaLine &line = lines[n.line];
    const host::Snapshot &s = snapshots[n.line];
    const host::ScreenVarState &var = s.vars[n.var];
    // Frees the last turn's value and resets the flags, so that a point that falls back to waiting
    // does not keep an old value or timestamp.
    UA_DataValue_clear(&n.value);
    n.value.hasStatus = true;
    const OpcuaQuality q = opcuaQuality(*line.view, var, s);
    n.value.status = statusOf(q);
    // Leaves with a status alone. The values and the read time are not touched, as there has been
    // no read to take them from.
    if (q == OpcuaQuality::WaitingForInitialData)
        return;
    n.value.hasSourceTimestamp = true;
    // The time is that of the read from the controller, not of this refresh. The same read
    // therefore keeps its timestamp over many turns, and the value does not seem to change.
    n.value.sourceTimestamp = uaTime(host::readAt(var), wall);
    const Point &point = *n.point;
    std::vector<double> numbers = point.scaled
        ? servedNumbers(point, var.values)
        : host::valueNumbers(*point.var.location.area, point.var.format, var.values);
    // An engineering value as the gateway's other outputs show it, to 15
    // digits: 25, not 25.000000000000004, on every architecture.
    if (point.scaled) {
        // The number goes to text with 15 significant digits and back. Infinities and NaN are
        // passed through without that detour.
        for (double &v : numbers)
            v = std::isfinite(v) ? QString::number(v, 'g', 15).toDouble() : v;
    }
    const UA_DataType *type = dataTypeOf(n.type);
    void *array = UA_Array_new(numbers.size(), type);
    for (size_t i = 0; i < numbers.size(); ++i)
        setElement(n.type, numbers[i], array, i);
    // The array belongs to the variant from here on, and so do the dimensions, which are allocated
    // because UA_DataValue_clear frees them too. A point with one value is a scalar, matching the
    // value rank addPoint gave the node.
    if (n.count > 1) {
        UA_Variant_setArray(&n.value.value, array, numbers.size(), type);
        n.value.value.arrayDimensions =
            static_cast<UA_UInt32 *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_UINT32]));
        n.value.value.arrayDimensions[0] = UA_UInt32(numbers.size());
        n.value.value.arrayDimensionsSize = 1;
    } else {
        UA_Variant_setScalar(&n.value.value, array, type);
    }
    n.value.hasValue = true;
}

void OpcuaServer::Impl::refresh()
{
    // All snapshots are taken first and the values built from them, so points and diagnostics of a
    // line show the same state until the next turn.
    for (size_t line = 0; line < lines.size(); ++line)
        snapshots[line] = lines[line].view->snapshot();
    followWallClock(&wall);
    for (std::unique_ptr<PointNode> &n : points)
        buildValue(*n, wall);
    // Comes last, so that a client that reads right after its write was answered gets values from
    // this turn or a later one.
    answerWrites();
}

void OpcuaServer::Impl::answerWrites()
{
    std::vector<Result> done;
    {
        // The swap empties the shared list in one step, and the answers are given outside the
        // lock, so the queue's callback does not wait for the stack.
        std::lock_guard<std::mutex> lock(resultsMutex);
        done.swap(results);
    }
    for (const Result &r : done) {
        const auto it = waiting.find(r.id);
        if (it == waiting.end())
            continue; // the client's request was cancelled meanwhile
        // The stack knows an open write by the address of its DataValue, so the stored pointer is
        // what is answered. The entry goes at once, as the pointer is of no use after the answer.
        UA_Server_setAsyncWriteResult(server, it->second, writeStatusOf(r.result));
        waiting.erase(it);
    }
}

void OpcuaServer::Impl::onCancel(UA_Server *server, const void *out)
{
    Impl *self = static_cast<Impl *>(UA_Server_getConfig(server)->context);
    // The stack names the operation by its pointer alone while the map is keyed by id, hence the
    // search. Only the answer is dropped: the queue is not told, so the write may still reach the
    // controller, and answerWrites then finds no entry for its result.
    for (auto it = self->waiting.begin(); it != self->waiting.end(); ++it) {
        if (it->second == out) {
            self->waiting.erase(it);
            return;
        }
    }
}

QString OpcuaServer::Impl::who(const UA_NodeId *sessionId)
{
    // Each attribute is used only when the call succeeded and the type fits; otherwise the preset
    // text stays. An empty user name counts as anonymous.
    UA_Variant user, client;
    QString userText = QString::fromLatin1("anonymous");
    QString clientText = QString::fromLatin1("?");
    if (UA_Server_getSessionAttribute(
            server, sessionId, UA_QUALIFIEDNAME(0, const_cast<char *>("clientUserId")), &user)
            == UA_STATUSCODE_GOOD
        && UA_Variant_hasScalarType(&user, &UA_TYPES[UA_TYPES_STRING])) {
        const QString u = qString(*static_cast<UA_String *>(user.data));
        if (!u.isEmpty())
            userText = u;
    }
    if (UA_Server_getSessionAttribute(server, sessionId,
                                      UA_QUALIFIEDNAME(0, const_cast<char *>("clientDescription")),
                                      &client)
            == UA_STATUSCODE_GOOD
        && UA_Variant_hasScalarType(&client, &UA_TYPES[UA_TYPES_APPLICATIONDESCRIPTION]))
        clientText = qString(static_cast<UA_ApplicationDescription *>(client.data)->applicationUri);
    // Both texts come from the client, so they are cut before they go into the queue with the
    // write.
    return QString::fromLatin1("OPC UA user %1, client %2")
        .arg(host::cutForLog(userText, 64), host::cutForLog(clientText, 128));
}

UA_StatusCode OpcuaServer::Impl::write(PointNode &n, const UA_NodeId *sessionId,
                                       const UA_NumericRange *range, const UA_DataValue *data)
{
    // Part of an array cannot be written: the value below has to give all of the point's elements.
    if (range)
        return UA_STATUSCODE_BADWRITENOTSUPPORTED;
    const UA_DataType *type = dataTypeOf(n.type);
    const UA_Variant &v = data->value;
    const bool scalar = UA_Variant_isScalar(&v);
    // The type has to be the node's own, without conversion: an Int32 for a UInt16 point is
    // refused. A point with one value takes a scalar and not an array of one; a point with three
    // takes an array of exactly three.
    if (!data->hasValue || v.type != type || (n.count == 1) != scalar
        || (!scalar && v.arrayLength != size_t(n.count)))
        return UA_STATUSCODE_BADTYPEMISMATCH;
    // The elements are joined to the text of a /set payload, such as 1,2,3, so that parseSet
    // applies the same limits here as there and gives the units to write. Whatever it refuses is
    // answered as out of range.
    QStringList items;
    for (int i = 0; i < n.count; ++i)
        items << elementText(*n.point, n.type, v.data, size_t(i));
    std::vector<uint32_t> units;
    if (!parseSet(*n.point, items.join(QLatin1String(",")), &units).isEmpty())
        return UA_STATUSCODE_BADOUTOFRANGE;
    host::WriteSpec asked;
    asked.location = n.point->var.location;
    asked.format = n.point->var.format;
    asked.values = units;
    asked.name = n.point->topic;
    const quint64 id = nextId++;
    waiting[id] = data;
    // The queue gets a deadline of writeMaxAgeS seconds from now. Its callback touches neither the
    // stack nor waiting, just the list under the lock; the answer itself is given by the server's
    // thread in answerWrites.
    lines[n.line].queue->submit(
        asked, host::Clock::now() + std::chrono::seconds(settings.writeMaxAgeS),
        [this, id](const WriteResult &r) {
            std::lock_guard<std::mutex> lock(resultsMutex);
            results.push_back(Result{id, r});
        },
        who(sessionId));
    // Tells the stack to keep the request open. It has to answer by itself when the gateway does
    // not, which is what asyncOperationTimeout is set for.
    return UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY;
}

UA_StatusCode OpcuaServer::Impl::readPoint(UA_Server *, const UA_NodeId *, void *,
                                           const UA_NodeId *, void *context, UA_Boolean,
                                           const UA_NumericRange *range, UA_DataValue *value)
{
    const PointNode &n = *static_cast<PointNode *>(context);
    // Without a range the whole value is copied deeply, status and timestamp included, because the
    // stack frees what it is given.
    if (!range)
        return UA_DataValue_copy(&n.value, value);
    *value = n.value;
    // The assignment above copied the pointer to the node's data as well. It is dropped here
    // before anything can fail, or the stack would free the node's own memory. The status and the
    // timestamp are plain numbers and may stay.
    UA_Variant_init(&value->value);
    value->hasValue = false;
    if (!n.value.hasValue)
        return UA_STATUSCODE_GOOD;
    const UA_StatusCode rc = UA_Variant_copyRange(&n.value.value, &value->value, *range);
    // A range that does not fit is reported in the value's status. The call itself returns Good,
    // as the DataValue holds the answer.
    if (rc != UA_STATUSCODE_GOOD) {
        value->hasStatus = true;
        value->status = rc;
        return UA_STATUSCODE_GOOD;
    }
    value->hasValue = true;
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode OpcuaServer::Impl::writePoint(UA_Server *, const UA_NodeId *sessionId, void *,
                                            const UA_NodeId *, void *context,
                                            const UA_NumericRange *range, const UA_DataValue *data)
{
    PointNode &n = *static_cast<PointNode *>(context);
    return n.impl->write(n, sessionId, range, data);
}

UA_StatusCode OpcuaServer::Impl::readDiagnostics(UA_Server *, const UA_NodeId *, void *,
                                                 const UA_NodeId *, void *context, UA_Boolean,
                                                 const UA_NumericRange *, UA_DataValue *value)
{
    const DiagnosticsNode &d = *static_cast<DiagnosticsNode *>(context);
    // Works on the snapshot of the last refresh, on the server's thread like refresh() itself, so
    // it needs no lock.
    d.item->value(d.impl->snapshots[d.line], *d.impl->lines[d.line].view, &value->value);
    value->hasValue = true;
    return UA_STATUSCODE_GOOD;
}

OpcuaServer::OpcuaServer(const OpcuaSettings &settings, const std::vector<OpcuaLine> &lines)
    : impl_(new Impl)
{
    // Just stores its own copies of the settings and lines; files, port and thread are left to
    // start(), which can report a failure.
    impl_->settings = settings;
    impl_->lines = lines;
}

OpcuaServer::~OpcuaServer()
{
    stop();
}

QString OpcuaServer::start()
{
    Impl &m = *impl_;
    UA_ServerConfig config;
    // All fields start from zero, so UA_ServerConfig_clear can be called after a failure at any
    // step of configure.
    memset(&config, 0, sizeof config);
    QString error = m.configure(&config);
    if (!error.isEmpty()) {
        UA_ServerConfig_clear(&config);
        return error;
    }
    // The server takes over the contents of config, so after this the error path deletes the
    // server and no longer clears config.
    m.server = UA_Server_newWithConfig(&config);
    if (!m.server)
        return QString::fromLatin1("OPC UA: the server could not be created");
    // The nodes and the first values come before UA_Server_run_startup opens the port, so no
    // client can see a half-built address space.
    error = m.addressSpace();
    UA_UInt64 callback = 0;
    if (error.isEmpty()
        && UA_Server_addRepeatedCallback(m.server, Impl::onRefresh, &m, RefreshMs, &callback)
            != UA_STATUSCODE_GOOD)
        error = QString::fromLatin1("OPC UA: the refresh could not be set up");
    if (error.isEmpty() && UA_Server_run_startup(m.server) != UA_STATUSCODE_GOOD)
        error = QString::fromLatin1("OPC UA: cannot listen on %1:%2")
                    .arg(m.settings.host)
                    .arg(m.settings.port);
    if (!error.isEmpty()) {
        // No thread runs yet at this point, so the server can be deleted here directly. The null
        // pointer makes a later stop(), also the one from the destructor, do nothing.
        UA_Server_delete(m.server);
        m.server = nullptr;
        return error;
    }
    host::logMessage(
        QString::fromLatin1("OPC UA: serving on opc.tcp://%1:%2%3 (%4)")
            .arg(m.settings.host)
            .arg(m.settings.port)
            .arg(QLatin1String(EndpointPath))
            .arg(QLatin1String(opcuaOffersNone(m.settings) ? "security None, Basic256Sha256"
                                                           : "security Basic256Sha256")));
    m.thread = std::thread([&m]() {
        // Each turn waits for the network or the next timed callback. As the refresh is due every
        // 20 ms, the wait is short and the flag is soon noticed. The shutdown runs on this same
        // thread once the loop has ended.
        while (!m.stopping.load())
            UA_Server_run_iterate(m.server, true);
        UA_Server_run_shutdown(m.server);
    });
    return QString();
}

void OpcuaServer::stop()
{
    Impl &m = *impl_;
    // Covers a server that was not started, one that failed to start and a second call.
    if (!m.server)
        return;
    // The order matters: the flag ends the loop, the join waits until the shutdown is through, and
    // only then is the server deleted, when no thread uses it.
    m.stopping = true;
    if (m.thread.joinable())
        m.thread.join();
    UA_Server_delete(m.server);
    m.server = nullptr;
    // Cleared after the delete, when no certificate check can come any more.
    Impl::checkingServer = nullptr;
}

} // namespace gateway
