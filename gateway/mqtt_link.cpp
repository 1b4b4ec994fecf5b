#include "gateway/mqtt_link.h"

#include "gateway/net_address.h"
#include "gateway/point_values.h"
#include "gateway/served_view.h"
#include "host/output/json_writer.h"
#include "host/model/statuses.h"
#include "host/output/messages.h"
#include "host/output/result_texts.h"
#include "host/platform/wall_clock.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>

#include <poll.h>

#include <QtCore/QUrl>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

namespace gateway {

namespace {

// One turn of the client as mosquitto_loop takes it, waiting with poll():
// mosquitto_loop's select() refuses a socket numbered past FD_SETSIZE (1024),
// where a gateway of hundreds of lines puts most of its clients. The client's
// thread alone publishes, so no other thread needs to wake the wait.
int loopClient(mosquitto *client, int timeoutMs)
{
    const int fd = mosquitto_socket(client);
    if (fd < 0)
        return MOSQ_ERR_NO_CONN;
    pollfd p = {fd, short(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno != EINTR)
        return MOSQ_ERR_ERRNO;
    int rc = MOSQ_ERR_SUCCESS;
    if (ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)))
        rc = mosquitto_loop_read(client, 1);
    if (rc == MOSQ_ERR_SUCCESS && ready > 0 && (p.revents & POLLOUT)
        && mosquitto_socket(client) >= 0)
        rc = mosquitto_loop_write(client, 1);
    return rc == MOSQ_ERR_SUCCESS ? mosquitto_loop_misc(client) : rc;
}

const int KeepAliveS = 30;
const int LoopMs = 50;
// The longest the client's thread waits with nothing due: its keep-alive
// is seen to within it.
const int IdleMs = 1000;
// A point's state goes out at most once in this while: on a line that
// flips fast, each change after the first waits out the rest of it and
// goes out as the point then stands.
const int MinChangeGapMs = 50;
const int MaxBackOffS = 60;
const int StopWaitMs = 2000;
// A /set payload longer than this is refused unread.
const int MaxSetPayload = 4096;
// A topic from a client is logged cut to this many characters.
const int LoggedTopicChars = 80;
// A retained state outlives its last publish by this many --publish-s.
const int StateExpiryPeriods = 3;

const char OnlineText[] = "online";
const char OfflineText[] = "offline";

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

QString resultJson(const WriteResult &r)
{
    const host::WallAnchor now = host::wallAnchorNow();
    return QString::fromLatin1("{\"ok\":%1,\"status\":%2,\"statusText\":%3,\"time\":%4}")
        .arg(QLatin1String(r.ok ? "true" : "false"),
             r.status ? QString::number(r.status) : QString::fromLatin1("null"),
             host::jsonString(r.text), host::jsonString(host::utcText(now.steady, now)));
}

// A property's string or binary value, freed once copied.
QByteArray binaryProperty(const mosquitto_property *props, int id)
{
    void *value = nullptr;
    uint16_t length = 0;
    if (!mosquitto_property_read_binary(props, id, &value, &length, false))
        return QByteArray();
    const QByteArray copy(static_cast<const char *>(value), length);
    std::free(value);
    return copy;
}

QString stringProperty(const mosquitto_property *props, int id)
{
    char *value = nullptr;
    if (!mosquitto_property_read_string(props, id, &value, false))
        return QString();
    const QString copy = QString::fromUtf8(value);
    std::free(value);
    return copy;
}

// Sixteen random hex digits: two runs never share one.
QString newSessionId()
{
    std::random_device random;
    QByteArray bytes;
    for (int i = 0; i < 8; ++i)
        bytes.append(char(random() & 0xFF));
    return QString::fromLatin1(bytes.toHex());
}

QString nowText()
{
    const host::WallAnchor now = host::wallAnchorNow();
    return host::utcText(now.steady, now);
}

QString lastErrorJson(int status)
{
    if (!status)
        return QString::fromLatin1("null");
    return QString::fromLatin1("{\"status\":%1,\"statusText\":%2}")
        .arg(status)
        .arg(host::jsonString(host::statusMeaning(status)));
}

bool isUnder(const QString &topic, const QString &prefix)
{
    return topic.size() > prefix.size() + 1 && topic.startsWith(prefix + QLatin1Char('/'));
}

} // namespace

// Whether the broker keeps a topic's last message; a topic the gateway takes
// from clients refuses retained ones.
enum class Retain { Yes, No, Refused };
// Every topic goes at --mqtt-qos.
enum class Qos { Setting };

struct MqttLink::TopicRow
{
    Topic topic;
    const char *name; // after PREFIX/; NAME stands for a point's name
    Retain retain;
    Qos qos;
    // A topic taken from clients: what takes its messages.
    void (MqttLink::*take)(const mosquitto_message *, const mosquitto_property *);
};

const MqttLink::TopicRow MqttLink::Topics[] = {
    {Topic::Status, "status", Retain::Yes, Qos::Setting, nullptr},
    {Topic::Session, "session", Retain::Yes, Qos::Setting, nullptr},
    {Topic::Link, "link", Retain::Yes, Qos::Setting, nullptr},
    {Topic::Diagnostics, "diagnostics", Retain::Yes, Qos::Setting, nullptr},
    {Topic::State, "NAME", Retain::Yes, Qos::Setting, nullptr},
    {Topic::Value, "NAME/value", Retain::Yes, Qos::Setting, nullptr},
    {Topic::Set, "NAME/set", Retain::Refused, Qos::Setting, &MqttLink::takeSet},
    {Topic::SetResult, "NAME/set/result", Retain::No, Qos::Setting, nullptr},
};

namespace {

const char PointName[] = "NAME";

bool perPoint(const char *name)
{
    return QString::fromLatin1(name).contains(QLatin1String(PointName));
}

} // namespace

std::vector<TopicDoc> MqttLink::topicDocs()
{
    const char *const retained[] = {"yes", "no", "(refused)"};
    const char *const qos[] = {"`--mqtt-qos`"};
    std::vector<TopicDoc> docs;
    for (const TopicRow &r : Topics)
        docs.push_back({QLatin1String("PREFIX/") + QLatin1String(r.name),
                        QLatin1String(retained[int(r.retain)]), QLatin1String(qos[int(r.qos)])});
    return docs;
}

bool MqttLink::isGatewayTopic(const QString &name)
{
    for (const TopicRow &r : Topics) {
        if (!perPoint(r.name) && name == QLatin1String(r.name))
            return true;
    }
    return false;
}

const MqttLink::TopicRow &MqttLink::row(Topic topic)
{
    return *std::find_if(std::begin(Topics), std::end(Topics),
                         [topic](const TopicRow &r) { return r.topic == topic; });
}

int MqttLink::qosOf(const TopicRow &r) const
{
    const int qos[] = {settings_.qos};
    return qos[int(r.qos)];
}

QString MqttLink::topicName(Topic topic, const QString &point) const
{
    const QString name = QLatin1String(row(topic).name);
    return settings_.prefix + QLatin1Char('/')
        + (perPoint(row(topic).name) ? QString(name).replace(
               QLatin1String(PointName), point.isEmpty() ? QString::fromLatin1("+") : point)
                                     : name);
}

bool isTopicPrefix(const QString &p)
{
    return !p.isEmpty() && !p.startsWith(QLatin1Char('/')) && !p.startsWith(QLatin1Char('$'))
        && !p.contains(QLatin1Char('+')) && !p.contains(QLatin1Char('#'))
        && !p.contains(QLatin1Char('%')) && !p.contains(QLatin1String("//"));
}

QString replyRefusal(const QString &responseTopic, const QString &setTopic,
                     const QString &replyPrefix)
{
    // The reply prefix is kept apart from the gateway's own topics, and
    // nothing the gateway publishes or takes lies under a point's
    // set/result/: a topic under either is none of its own.
    if (responseTopic.contains(QLatin1Char('+')) || responseTopic.contains(QLatin1Char('#')))
        return QString::fromLatin1("a response topic takes no wildcard");
    if (isUnder(responseTopic, setTopic + QLatin1String("/result"))
        || (!replyPrefix.isEmpty() && isUnder(responseTopic, replyPrefix)))
        return QString();
    return QString::fromLatin1(replyPrefix.isEmpty() ? "replies go under %1/result/"
                                                     : "replies go under %1/result/ or %2/")
        .arg(setTopic, replyPrefix);
}

QString parseMqttUrl(const QString &url, MqttSettings *s)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))
        || parsed.host().isEmpty() || url.contains(QLatin1Char('?')))
        return QString::fromLatin1("--mqtt: '%1' is not mqtt://HOST[:PORT]/PREFIX or mqtts://")
            .arg(url);
    if (!parsed.userName().isEmpty() || !parsed.password().isEmpty())
        return QString::fromLatin1("--mqtt: give no user or password in the address: use "
                                   "--mqtt-user and --mqtt-password-file");
    s->tls = scheme == QLatin1String("mqtts");
    s->host = parsed.host();
    s->port = parsed.port(s->tls ? 8883 : 1883);
    s->prefix = parsed.path().mid(1);
    while (s->prefix.endsWith(QLatin1Char('/')))
        s->prefix.chop(1);
    // Escapes refused as well: %23 comes out of the path as # where it is
    // decoded, and as itself where it is not.
    if (!isTopicPrefix(s->prefix) || url.contains(QLatin1Char('+'))
        || url.contains(QLatin1Char('#')))
        return QString::fromLatin1("--mqtt: '%1' needs a topic prefix without +, # or "
                                   "%-escapes, as in mqtt://broker/plant/line1")
            .arg(url);
    return QString();
}

QString plainPasswordRefusal(const MqttSettings &s)
{
    if (s.tls || !s.havePassword || s.allowPlain || isLoopbackHost(s.host))
        return QString();
    return QString::fromLatin1("--mqtt: a password would travel in clear to %1: use mqtts://, "
                               "or give --mqtt-allow-plain on a network you trust")
        .arg(s.host);
}

MqttLink::MqttLink(const MqttSettings &settings, const Screen &screen, const QString &port,
                   const ServedView &view, WriteQueue &queue, const ModbusServer *modbus)
    : settings_(settings),
      screen_(screen),
      port_(port),
      view_(view),
      queue_(queue),
      lastSent_(screen.points.size()),
      modbus_(modbus)
{}

MqttLink::~MqttLink()
{
    stop();
    if (client_)
        mosquitto_destroy(client_);
    mosquitto_property_free_all(&stateProps_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool MqttLink::Shown::operator==(const Shown &o) const
{
    return values == o.values && statuses == o.statuses && stale == o.stale && pending == o.pending;
}

void MqttLink::wake()
{
    // Fails only when the count is full: the thread has a wake to take.
    const uint64_t one = 1;
    const ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

QString MqttLink::start()
{
    mosquitto_lib_init();
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        return QString::fromLatin1("--mqtt: cannot create the client's wake-up");
    session_ = newSessionId();
    const host::WallAnchor now = host::wallAnchorNow();
    sessionJson_ =
        QString::fromLatin1("{\"id\":%1,\"since\":%2}")
            .arg(host::jsonString(session_), host::jsonString(host::utcText(now.steady, now)));
    // Gone from the broker a few intervals after a gateway that died last
    // published them; a live one publishes each well within that.
    mosquitto_property_add_int32(&stateProps_, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                 uint32_t(StateExpiryPeriods * settings_.publishS));
    const QByteArray id = utf8(QLatin1String("brenlow-gateway/") + settings_.prefix);
    client_ = mosquitto_new(id.constData(), true, this);
    if (!client_)
        return QString::fromLatin1("--mqtt: cannot create the client");
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(client_, &MqttLink::onConnect);
    mosquitto_message_v5_callback_set(client_, &MqttLink::onMessage);
    mosquitto_publish_v5_callback_set(client_, &MqttLink::onPublish);
    mosquitto_subscribe_v5_callback_set(client_, &MqttLink::onSubscribe);
    const QByteArray status = utf8(topicName(Topic::Status));
    int rc = mosquitto_will_set_v5(client_, status.constData(), int(sizeof OfflineText - 1),
                                   OfflineText, qosOf(row(Topic::Status)),
                                   row(Topic::Status).retain == Retain::Yes, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && (!settings_.user.isEmpty() || settings_.havePassword)) {
        const QByteArray user = utf8(settings_.user);
        rc = mosquitto_username_pw_set(client_, user.isEmpty() ? nullptr : user.constData(),
                                       settings_.havePassword ? settings_.password.constData()
                                                              : nullptr);
        // The client keeps its own copy.
        settings_.password.fill('\0');
    }
    if (rc != MOSQ_ERR_SUCCESS)
        return QString::fromLatin1("--mqtt: %1").arg(QLatin1String(mosquitto_strerror(rc)));
    if (settings_.tls) {
        const QString error =
            tls_.setUp(client_, settings_.host, settings_.ca, settings_.cert, settings_.key);
        if (!error.isEmpty())
            return error;
    }
    thread_ = std::thread(&MqttLink::run, this);
    return QString();
}

void MqttLink::stop()
{
    stopping_ = true;
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
}

int MqttLink::turn(int timeoutMs)
{
    const int socket = mosquitto_socket(client_);
    if (socket < 0)
        return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {{socket, short(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) < 0)
        return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    // The wakes taken all at once: the look below is for all of them.
    uint64_t wakes = 0;
    if (fds[1].revents & POLLIN) {
        const ssize_t ignored = read(wakeFd_, &wakes, sizeof wakes);
        (void)ignored;
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
        rc = mosquitto_loop_read(client_, 1);
    // What TLS read off the socket already wakes no poll.
    while (rc == MOSQ_ERR_SUCCESS && tlsPending())
        rc = mosquitto_loop_read(client_, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client_) >= 0
        && ((fds[0].revents & POLLOUT) || mosquitto_want_write(client_)))
        rc = mosquitto_loop_write(client_, 1);
    return rc == MOSQ_ERR_SUCCESS ? mosquitto_loop_misc(client_) : rc;
}

bool MqttLink::tlsPending() const
{
    const SSL *ssl = settings_.tls ? static_cast<const SSL *>(mosquitto_ssl_get(client_)) : nullptr;
    return ssl && SSL_pending(ssl) > 0;
}

int MqttLink::waitMs() const
{
    const host::Clock::time_point now = host::Clock::now();
    host::Clock::time_point until = now + std::chrono::milliseconds(IdleMs);
    // A time the last look should have met and did not (its publish
    // failed) is tried again a gap later.
    const auto afterLook = [this](host::Clock::time_point due) {
        return due > lookedAt_ ? due : lookedAt_ + std::chrono::milliseconds(MinChangeGapMs);
    };
    if (sessionUp_) {
        for (const LastSent &last : lastSent_)
            until = std::min(until, afterLook(last.dueAt));
        until =
            std::min(until, afterLook(diagnosticsAt_ + std::chrono::seconds(settings_.publishS)));
    }
    // Rounded up: a wake a little early finds nothing due and waits again.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    return left <= 0 ? 0 : int((left + 999) / 1000);
}

void MqttLink::run()
{
    while (!stopping_) {
        if (!socketUp_ && !connectOnce()) {
            backOff();
            continue;
        }
        // Until the CONNACK the whole loop: it completes the connection
        // and the TLS handshake, which reads alone do not.
        const int rc = sessionUp_ ? turn(waitMs()) : loopClient(client_, LoopMs);
        const host::Snapshot s = view_.snapshot();
        followLink(s);
        if (rc != MOSQ_ERR_SUCCESS || tls_.socketFailed()) {
            socketUp_ = false;
            // A refused CONNACK was told already.
            if (!refused_)
                noteError(failureText(sessionUp_ ? "connection to %1:%2 lost (%3); reconnecting"
                                                 : "cannot connect to %1:%2: %3",
                                      rc));
            sessionUp_ = false;
            backOff();
            continue;
        }
        if (!sessionUp_)
            continue;
        if (republish_)
            announce();
        publishStates(s, republish_);
        republish_ = false;
        publishResults();
    }
    finish();
}

bool MqttLink::connectOnce()
{
    const QByteArray host = utf8(settings_.host);
    // Without waiting for the connection: the loop completes it, so a stop
    // is seen even while the broker's host does not answer.
    tls_.reset();
    const int rc = mosquitto_connect_bind_async(client_, host.constData(), settings_.port,
                                                KeepAliveS, nullptr);
    socketUp_ = rc == MOSQ_ERR_SUCCESS;
    refused_ = false;
    if (!socketUp_)
        noteError(failureText("cannot connect to %1:%2: %3", rc));
    return socketUp_;
}

QString MqttLink::failureText(const char *text, int rc) const
{
    // What TLS saw, when it failed, says more than the client's code.
    const QString tls = tls_.failure();
    return QString::fromLatin1(text)
        .arg(settings_.host)
        .arg(settings_.port)
        .arg(tls.isEmpty() ? QString::fromLatin1(mosquitto_strerror(rc)) : tls);
}

void MqttLink::backOff()
{
    // Waits, seeing a stop, and doubles the next wait up to the longest.
    const host::Clock::time_point until = host::Clock::now() + std::chrono::seconds(backOffS_);
    while (!stopping_ && host::Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(LoopMs));
        followLink(view_.snapshot());
    }
    backOffS_ = std::min(backOffS_ * 2, MaxBackOffS);
}

void MqttLink::noteError(const QString &text)
{
    // Said once per kind of trouble, not at every attempt.
    if (text != lastError_)
        host::logMessage(QLatin1String("MQTT: ") + text, host::LogLevel::Warning);
    lastError_ = text;
}

void MqttLink::onConnect(mosquitto *, void *self, int rc, int, const mosquitto_property *)
{
    MqttLink &link = *static_cast<MqttLink *>(self);
    link.refused_ = rc != 0;
    if (rc != 0) {
        link.noteError(QString::fromLatin1("broker %1:%2 refused the connection: %3")
                           .arg(link.settings_.host)
                           .arg(link.settings_.port)
                           .arg(QLatin1String(mosquitto_reason_string(rc))));
        return;
    }
    host::logMessage(QString::fromLatin1("MQTT: connected to %1:%2 as %3")
                         .arg(link.settings_.host)
                         .arg(link.settings_.port)
                         .arg(link.settings_.prefix));
    link.lastError_.clear();
    link.backOffS_ = 1;
    link.sessionUp_ = true;
    // What the handshake saw is past: a loss later is told by its own.
    link.tls_.reset();
    // Subscribed and announced once the loop has returned, outside the
    // client's own locks.
    link.republish_ = true;
}

void MqttLink::announce()
{
    for (const TopicRow &r : Topics) {
        if (!r.take)
            continue;
        const QByteArray topic = utf8(topicName(r.topic));
        const int rc = mosquitto_subscribe_v5(
            client_, nullptr, topic.constData(), qosOf(r),
            MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            noteError(QString::fromLatin1("cannot subscribe to %1: writes are not taken: %2")
                          .arg(QString::fromUtf8(topic), QLatin1String(mosquitto_strerror(rc))));
    }
    publish(Topic::Session, QString(), utf8(sessionJson_));
    publish(Topic::Status, QString(), OnlineText);
}

void MqttLink::onPublish(mosquitto *, void *self, int mid, int, const mosquitto_property *)
{
    MqttLink &link = *static_cast<MqttLink *>(self);
    if (mid == link.offlineMid_)
        link.offlineSent_ = true;
}

void MqttLink::onSubscribe(mosquitto *, void *self, int, int count, const int *granted,
                           const mosquitto_property *)
{
    MqttLink &link = *static_cast<MqttLink *>(self);
    // A granted code of 0x80 or above is the broker's refusal.
    for (int i = 0; i < count; ++i) {
        if (granted[i] >= 0x80)
            link.noteError(QString::fromLatin1("the broker refused the subscription to "
                                               "%1: writes are not taken")
                               .arg(link.topicName(Topic::Set)));
    }
}

bool MqttLink::publish(Topic topic, const QString &point, const QByteArray &payload,
                       const mosquitto_property *props)
{
    return publishTo(topicName(topic, point), row(topic), payload, props);
}

bool MqttLink::publishTo(const QString &topic, const TopicRow &r, const QByteArray &payload,
                         const mosquitto_property *props)
{
    const QByteArray t = utf8(topic);
    return mosquitto_publish_v5(client_, nullptr, t.constData(), payload.size(),
                                payload.constData(), qosOf(r), r.retain == Retain::Yes, props)
        == MOSQ_ERR_SUCCESS;
}

MqttLink::Shown MqttLink::shownOf(const host::ScreenVarState &var, const host::Snapshot &s) const
{
    Shown shown;
    shown.values = var.values;
    shown.statuses = var.lastStatus;
    shown.stale = view_.stale(var, s);
    shown.pending = host::isPending(var);
    return shown;
}

host::Clock::time_point MqttLink::dueAt(size_t i, const host::Snapshot &s,
                                        const LastSent &last) const
{
    const host::ScreenVarState &var = s.vars[i];
    const host::Clock::time_point periodic = last.at + std::chrono::seconds(settings_.publishS);
    const host::Clock::time_point gap = last.at + std::chrono::milliseconds(MinChangeGapMs);
    // A change is one of what the values say; the read's time alone is none.
    if (view_.stateKey(var, s) == last.state)
        return periodic;
    // Stale, status or pending changed: at once.
    host::ScreenVarState before = var;
    before.values = last.units;
    if (view_.stateKey(before, s) != last.state)
        return gap;
    const Point &point = screen_.points[i];
    if (!valuesDue(point, last.units, var.values, host::Clock::duration::max()))
        return periodic;
    return std::min(periodic,
                    std::max(gap, last.at + std::chrono::milliseconds(point.minIntervalMs)));
}

bool MqttLink::publishPoint(size_t i, const host::Snapshot &s, bool stopping,
                            const mosquitto_property *props)
{
    const Point &point = screen_.points[i];
    const host::ScreenVarState &var = s.vars[i];
    const QString state =
        view_.stateJson(var, s, session_, stopping, servedValues(point, var.values));
    if (!publish(Topic::State, point.topic, utf8(state), props))
        return false;
    if (settings_.plainValues)
        publish(Topic::Value, point.topic,
                plainValue(point, var.values, !stopping && !view_.stale(var, s)), props);
    return true;
}

void MqttLink::publishStates(const host::Snapshot &s, bool force)
{
    lookedAt_ = s.at;
    const QString link = view_.linkJson(s, port_, session_, false);
    if ((force || link != lastLink_) && publish(Topic::Link, QString(), utf8(link), stateProps_))
        lastLink_ = link;
    publishDiagnostics(s, force, stateProps_);
    for (size_t i = 0; i < screen_.points.size(); ++i) {
        LastSent &last = lastSent_[i];
        // Only a point whose state moved, or whose time came, is looked at
        // closer.
        Shown shown = shownOf(s.vars[i], s);
        if (force || !(shown == last.seen) || s.at >= last.dueAt) {
            last.seen = std::move(shown);
            last.dueAt = dueAt(i, s, last);
        }
        if ((force || s.at >= last.dueAt) && publishPoint(i, s, false, stateProps_)) {
            last.state = view_.stateKey(s.vars[i], s);
            last.units = s.vars[i].values;
            last.at = s.at;
            last.dueAt = s.at + std::chrono::seconds(settings_.publishS);
        }
    }
}

void MqttLink::followLink(const host::Snapshot &s)
{
    const QString link = host::linkText(s);
    if (link != linkState_) {
        linkState_ = link;
        linkSince_ = nowText();
    }
}

void MqttLink::publishDiagnostics(const host::Snapshot &s, bool force,
                                  const mosquitto_property *props)
{
    followLink(s);
    const QString &link = linkState_;
    const int error = readErrorNow(s);
    const QString modbusKey = modbus_ ? modbus_->countsJson(false) : QString();
    // The counters move at every frame, and on a flaky line the error comes
    // and goes as often: they go out with the rest at least every
    // --publish-s; the link (whose changes the host core damps) and the
    // clients at once.
    const QString key = link + QLatin1Char('/') + modbusKey;
    if (!force && key == diagnosticsKey_
        && s.at - diagnosticsAt_ < std::chrono::seconds(settings_.publishS))
        return;
    const QString json =
        QString::fromLatin1("{\"frames\":%1,\"retries\":%2,\"failures\":%3,"
                            "\"lateReplies\":%4,\"link\":%5,\"linkSince\":%6,"
                            "\"lastError\":%7,\"modbus\":%8,\"time\":%9,\"session\":%10}")
            .arg(s.counters.frames)
            .arg(s.counters.retries)
            .arg(s.counters.failures)
            .arg(s.lateReplies)
            .arg(host::jsonString(link), host::jsonString(linkSince_), lastErrorJson(error),
                 modbus_ ? modbus_->countsJson(true) : QString::fromLatin1("null"),
                 host::jsonString(nowText()), host::jsonString(session_));
    if (publish(Topic::Diagnostics, QString(), utf8(json), props)) {
        diagnosticsKey_ = key;
        diagnosticsAt_ = s.at;
    }
}

void MqttLink::publishStopped()
{
    // Without expiry: the last word of a gateway that stopped stays.
    const host::Snapshot s = view_.snapshot();
    publish(Topic::Link, QString(), utf8(view_.linkJson(s, port_, session_, true)));
    publishDiagnostics(s, true, nullptr);
    for (size_t i = 0; i < screen_.points.size(); ++i)
        publishPoint(i, s, true, nullptr);
}

void MqttLink::publishResults()
{
    std::vector<PendingResult> results;
    {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        results.swap(results_);
    }
    for (const PendingResult &r : results) {
        publish(Topic::SetResult, r.point, r.payload);
        if (r.responseTopic.isEmpty())
            continue;
        mosquitto_property *props = nullptr;
        if (!r.correlation.isNull())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                          r.correlation.constData(),
                                          uint16_t(r.correlation.size()));
        // Answered as the result topic is.
        publishTo(r.responseTopic, row(Topic::SetResult), r.payload, props);
        mosquitto_property_free_all(&props);
    }
}

void MqttLink::onMessage(mosquitto *, void *self, const mosquitto_message *message,
                         const mosquitto_property *props)
{
    MqttLink &link = *static_cast<MqttLink *>(self);
    for (const TopicRow &r : Topics) {
        bool matches = false;
        if (r.take
            && mosquitto_topic_matches_sub(utf8(link.topicName(r.topic)).constData(),
                                           message->topic, &matches)
                == MOSQ_ERR_SUCCESS
            && matches) {
            (link.*r.take)(message, props);
            return;
        }
    }
}

void MqttLink::takeSet(const mosquitto_message *message, const mosquitto_property *props)
{
    const host::Clock::time_point arrived = host::Clock::now();
    const QString topic = QString::fromUtf8(message->topic);
    const QString name = topic.mid(settings_.prefix.size() + 1).section(QLatin1Char('/'), 0, 0);
    PendingResult request;
    request.point = name;
    request.responseTopic = stringProperty(props, MQTT_PROP_RESPONSE_TOPIC);
    request.correlation = binaryProperty(props, MQTT_PROP_CORRELATION_DATA);
    const QString replyRefused = request.responseTopic.isEmpty()
        ? QString()
        : replyRefusal(request.responseTopic, topic, settings_.replyPrefix);
    if (!replyRefused.isEmpty()) {
        const QString shown = request.responseTopic.left(LoggedTopicChars);
        host::logMessage(
            QString::fromLatin1("MQTT: response topic %1%2 of %3 refused: %4")
                .arg(host::jsonString(shown),
                     QLatin1String(shown.size() < request.responseTopic.size() ? "..." : ""), topic,
                     replyRefused),
            host::LogLevel::Notice);
        request.responseTopic.clear();
    }
    const Point *point = nullptr;
    for (const Point &p : screen_.points) {
        if (p.topic == name)
            point = &p;
    }
    QString refused;
    std::vector<uint32_t> units;
    if (!point)
        refused = QString::fromLatin1("no point named '%1'").arg(name);
    else if (!point->writable)
        refused = QString::fromLatin1("%1 is not writable").arg(name);
    else if (message->retain)
        refused = QString::fromLatin1("a retained write is refused: it would be sent again");
    else if (message->payloadlen > MaxSetPayload)
        refused = QString::fromLatin1("the payload of %1 bytes is longer than %2")
                      .arg(message->payloadlen)
                      .arg(MaxSetPayload);
    else
        refused = parseSet(
            *point,
            QString::fromUtf8(static_cast<const char *>(message->payload), message->payloadlen),
            &units);
    if (!refused.isEmpty()) {
        // The topic and the name in the reason come from the client: cut.
        host::logMessage(QString::fromLatin1("MQTT: write to %1 refused: %2")
                             .arg(host::cutForLog(topic, LoggedTopicChars),
                                  host::cutForLog(refused, 2 * LoggedTopicChars)),
                         host::LogLevel::Notice);
        answer(request, refusedWrite(refused));
        return;
    }
    host::WriteSpec write;
    write.location = point->var.location;
    write.format = point->var.format;
    write.values = units;
    // The oldest a write may be when it goes out: the gateway's age, or the
    // message's own expiry when that is sooner.
    int maxAgeS = settings_.writeMaxAgeS;
    uint32_t expiry = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
        maxAgeS = int(std::min<uint32_t>(expiry, uint32_t(maxAgeS)));
    queue_.submit(write, arrived + std::chrono::seconds(maxAgeS),
                  [this, request](const WriteResult &r) { answer(request, r); });
}

void MqttLink::answer(const PendingResult &request, const WriteResult &result)
{
    PendingResult r = request;
    r.payload = utf8(resultJson(result));
    if (!result.ok && result.status != 0)
        host::logMessage(QString::fromLatin1("MQTT: write failed, on %1: %2")
                             .arg(topicName(Topic::SetResult, request.point), result.text),
                         host::LogLevel::Warning);
    {
        std::lock_guard<std::mutex> lock(resultsMutex_);
        results_.push_back(r);
    }
    wake();
}

void MqttLink::finish()
{
    // A clean stop: offline told, the results that came sent, then gone.
    if (sessionUp_) {
        publishResults();
        publishStopped();
        const QByteArray status = utf8(topicName(Topic::Status));
        mosquitto_publish_v5(client_, &offlineMid_, status.constData(), int(sizeof OfflineText - 1),
                             OfflineText, qosOf(row(Topic::Status)),
                             row(Topic::Status).retain == Retain::Yes, nullptr);
        const host::Clock::time_point until =
            host::Clock::now() + std::chrono::milliseconds(StopWaitMs);
        while (!offlineSent_ && host::Clock::now() < until
               && loopClient(client_, LoopMs) == MOSQ_ERR_SUCCESS) {
        }
    }
    if (socketUp_) {
        mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        loopClient(client_, LoopMs);
    }
}

} // namespace gateway
