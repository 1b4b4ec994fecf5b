// The gateway on an MQTT broker: a retained state topic per point, the
// gateway's availability, its session and the link's state, and writes
// through PREFIX/NAME/set answered on PREFIX/NAME/set/result (and on an
// MQTT 5 response topic where replies belong). One thread owns the client
// and does all its work.
#ifndef BRENLOW_GATEWAY_MQTT_LINK_H
#define BRENLOW_GATEWAY_MQTT_LINK_H

#include "gateway/modbus_server.h"
#include "gateway/mqtt_tls.h"
#include "gateway/screen.h"
#include "gateway/served_view.h"
#include "gateway/write_queue.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace gateway {

struct MqttSettings
{
    bool tls = false;
    QString host;
    int port = 1883;
    QString prefix;
    QString ca, cert, key;
    QString user;
    QByteArray password; // from a file or the environment only
    bool havePassword = false;
    bool allowPlain = false;
    bool plainValues = false; // PREFIX/NAME/value beside each state
    int qos = 1;
    int publishS = 60;
    int writeMaxAgeS = 10;
    QString replyPrefix; // MQTT 5 response topics allowed under it as well
};

// mqtt://HOST[:PORT]/PREFIX or mqtts://; empty on success.
QString parseMqttUrl(const QString &url, MqttSettings *settings);
// A password sent in clear off this machine, unless allowed; empty when fine.
QString plainPasswordRefusal(const MqttSettings &settings);
// A topic prefix as the gateway takes one: no empty level, no +, # or
// %-escapes, not under $ (the broker's own).
bool isTopicPrefix(const QString &prefix);
// Why an MQTT 5 response topic on setTopic is not answered (empty when it
// is): only under setTopic/result/ or under the reply prefix.
QString replyRefusal(const QString &responseTopic, const QString &setTopic,
                     const QString &replyPrefix);

// The gateway's topics, each PREFIX/ and its row's name.
enum class Topic { Status, Session, Link, Diagnostics, State, Value, Set, SetResult };

// A topic as the guide's table names it: "PREFIX/NAME/set", "yes", "`--mqtt-qos`".
struct TopicDoc
{
    QString topic;
    QString retained;
    QString qos;
};

class MqttLink
{
public:
    // The rows of the table of topics, in its order.
    static std::vector<TopicDoc> topicDocs();
    // Whether a point's name is one of the gateway's own topics.
    static bool isGatewayTopic(const QString &name);

    // modbus, when given, is the server whose counts the diagnostics carry.
    MqttLink(const MqttSettings &settings, const Screen &screen, const QString &port,
             const ServedView &view, WriteQueue &queue, const ModbusServer *modbus);
    ~MqttLink();

    // Sets the client up and starts its thread; empty on success.
    QString start();
    // Publishes offline, disconnects and ends the thread.
    void stop();
    // Something changed: the client's thread looks at the states at once.
    // Any thread may call it, the session's loop under its lock among them.
    void wake();

private:
    struct TopicRow;
    static const TopicRow Topics[];
    static const TopicRow &row(Topic topic);
    int qosOf(const TopicRow &row) const;

    struct PendingResult
    {
        QString point;
        QString responseTopic;
        QByteArray correlation;
        QByteArray payload;
    };
    // What a point's state shows as the session holds it (its values, their
    // statuses, stale and pending): what a read that changes it changes.
    struct Shown
    {
        std::vector<uint32_t> values;
        std::vector<int> statuses;
        bool stale = false;
        bool pending = false;
        bool operator==(const Shown &o) const;
    };
    struct LastSent
    {
        QString state;
        std::vector<uint32_t> units;
        host::Clock::time_point at;
        Shown seen;                    // at the last look
        host::Clock::time_point dueAt; // when it goes out, as that look found
    };

    void run();
    bool connectOnce();
    void backOff();
    // text with the broker's host, port and why the client's call failed.
    QString failureText(const char *text, int rc) const;
    // After a CONNACK: the /set subscription, the session, online, then
    // every state.
    void announce();
    // Once connected: waits for the socket, a wake or timeoutMs, and does
    // the client's reading, writing and keep-alive; the client's code.
    int turn(int timeoutMs);
    // TLS holds records it read that the client has not taken.
    bool tlsPending() const;
    // How long the thread may wait: until the soonest point or the
    // diagnostics are due, at most IdleMs.
    int waitMs() const;
    // The points that changed since the last look or are due, and the link
    // and diagnostics when they changed; all of them when forced.
    void publishStates(const host::Snapshot &s, bool force);
    // The link's state and since when, followed at every turn of the
    // client's thread, the broker there or not.
    void followLink(const host::Snapshot &s);
    // PREFIX/diagnostics, when forced, changed or due.
    void publishDiagnostics(const host::Snapshot &s, bool force, const mqtt5__property *props);
    Shown shownOf(const host::ScreenVarState &var, const host::Snapshot &s) const;
    // When point i's state goes out, last published as last: a change of
    // stale, status or pending at once, of the values by the point's
    // deadband after its shortest interval, each no sooner than
    // MinChangeGapMs after the last; else at --publish-s.
    host::Clock::time_point dueAt(size_t i, const host::Snapshot &s, const LastSent &last) const;
    // Point i's state and, with plain values, its value topic.
    bool publishPoint(size_t i, const host::Snapshot &s, bool stopping,
                      const mqtt5__property *props);
    // On a clean stop: the link down and every state stale, kept.
    void publishStopped();
    void publishResults();
    // PREFIX/ and the row's name, NAME being point (the pattern + for none).
    QString topicName(Topic topic, const QString &point = QString()) const;
    bool publish(Topic topic, const QString &point, const QByteArray &payload,
                 const mqtt5__property *props = nullptr);
    bool publishTo(const QString &topic, const TopicRow &row, const QByteArray &payload,
                   const mqtt5__property *props);
    void finish();
    void noteError(const QString &text);

    static void onConnect(mosquitto *m, void *self, int rc, int flags,
                          const mqtt5__property *props);
    static void onMessage(mosquitto *m, void *self, const mosquitto_message *message,
                          const mqtt5__property *props);
    static void onPublish(mosquitto *m, void *self, int mid, int rc, const mqtt5__property *props);
    static void onSubscribe(mosquitto *m, void *self, int mid, int count, const int *granted,
                            const mqtt5__property *props);
    void takeSet(const mosquitto_message *message, const mqtt5__property *props);
    void answer(const PendingResult &request, const WriteResult &result);

    MqttSettings settings_;
    const Screen &screen_;
    QString port_;
    const ServedView &view_;
    WriteQueue &queue_;
    mosquitto *client_ = nullptr;
    TlsWatch tls_; // the client's thread only, after start
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    bool socketUp_ = false;            // the client's thread only
    bool sessionUp_ = false;           // CONNACK accepted
    bool refused_ = false;             // CONNACK refused
    bool republish_ = false;           // connected: announce and publish everything
    int wakeFd_ = -1;                  // an eventfd: wake() counts, the thread takes
    host::Clock::time_point lookedAt_; // the last look at the states
    int backOffS_ = 1;
    QString lastError_;
    QString session_;                       // this run's id, new at each start
    QString sessionJson_;                   // PREFIX/session's payload
    mqtt5__property *stateProps_ = nullptr; // the states' message expiry
    int offlineMid_ = -1;
    bool offlineSent_ = false;
    std::vector<LastSent> lastSent_;
    QString lastLink_;
    const ModbusServer *modbus_;
    QString linkState_;      // as the diagnostics last saw it
    QString linkSince_;      // since when, UTC
    QString diagnosticsKey_; // what a change of the diagnostics is
    host::Clock::time_point diagnosticsAt_;
    std::mutex resultsMutex_;
    std::vector<PendingResult> results_;
};

} // namespace gateway

#endif
