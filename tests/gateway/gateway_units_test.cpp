// The gateway's rules of its own, in process: the client blocks it admits,
// the addresses it listens on and connects to, the driver writes that a
// Modbus write becomes, the requests it refuses by the protocol's bounds,
// how long a stop waits for a write on the line, its read pace, where an
// MQTT reply may go, and how often the log tells the link's changes.
#include "gateway/link_notes.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_link.h"
#include "gateway/net_address.h"
#include "gateway/options.h"
#include "gateway/write_desk.h"

#include <QtCore/QTemporaryFile>

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

using namespace gateway;

sockaddr_storage peer(const char *address)
{
    sockaddr_storage s = {};
    if (std::strchr(address, ':')) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(s);
        v6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(s);
        v4.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, address, &v4.sin_addr), 1) << address;
    }
    return s;
}

TEST(GatewayCidr, AdmitsExactlyTheBlock)
{
    const struct
    {
        const char *cidr;
        const char *peer;
        bool admitted;
    } cases[] = {
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true}, // an IPv4 client of a dual-stack socket
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"fd00::/8", "fd12::1", true},
        {"fd00::/8", "fe80::1", false},
        {"0.0.0.0/0", "::1", false},
    };
    for (const auto &c : cases) {
        Cidr cidr;
        ASSERT_EQ(parseCidr(QLatin1String(c.cidr), &cidr), QString()) << c.cidr;
        EXPECT_EQ(cidrContains(cidr, peer(c.peer)), c.admitted) << c.cidr << " " << c.peer;
    }
}

TEST(GatewayCidr, RefusesWhatIsNoBlock)
{
    for (const char *text : {"10.0.0.0/33", "::1/129", "1.2.3", "ten/8", "10.0.0.0/", "10.0.0.0/-1",
                             "", "10.0.0.0/8/8"}) {
        Cidr cidr;
        EXPECT_FALSE(parseCidr(QLatin1String(text), &cidr).isEmpty()) << text;
    }
}

TEST(GatewayAddresses, ListenAddress)
{
    const QString fallback = QLatin1String("127.0.0.1");
    const struct
    {
        const char *text;
        const char *host;
        int port;
    } good[] = {{"1502", "127.0.0.1", 1502},
                {":1502", "127.0.0.1", 1502},
                {"0.0.0.0:502", "0.0.0.0", 502},
                {"[::1]:1502", "::1", 1502}};
    for (const auto &c : good) {
        QString host;
        int port = 0;
        ASSERT_EQ(parseHostPort(QLatin1String(c.text), fallback, &host, &port), QString())
            << c.text;
        EXPECT_EQ(host, QLatin1String(c.host));
        EXPECT_EQ(port, c.port);
    }
    for (const char *text : {"host:0", "1.2.3.4:65536", "[::1]1502", "1.2.3.4:", "x"}) {
        QString host;
        int port = 0;
        EXPECT_FALSE(parseHostPort(QLatin1String(text), fallback, &host, &port).isEmpty()) << text;
    }
}

TEST(GatewayAddresses, BrokerUrl)
{
    MqttSettings s;
    ASSERT_EQ(parseMqttUrl(QLatin1String("mqtts://broker.example/plant/line1/"), &s), QString());
    EXPECT_TRUE(s.tls);
    EXPECT_EQ(s.port, 8883);
    EXPECT_EQ(s.host, QLatin1String("broker.example"));
    EXPECT_EQ(s.prefix, QLatin1String("plant/line1"));
    ASSERT_EQ(parseMqttUrl(QLatin1String("mqtt://127.0.0.1:1884/p"), &s), QString());
    EXPECT_FALSE(s.tls);
    EXPECT_EQ(s.port, 1884);
    for (const char *url : {"mqtt://127.0.0.1", "mqtt://127.0.0.1/", "mqtt://h/a/+/b",
                            "mqtt://h/a/#", "mqtt://h/a//b", "mqtt://h/a%23", "mqtt://h/a%2B/b",
                            "mqtt://h/p?x=1", "tcp://h/p", "mqtt:///p", "mqtt://u:pw@h/p"}) {
        MqttSettings bad;
        EXPECT_FALSE(parseMqttUrl(QLatin1String(url), &bad).isEmpty()) << url;
    }
}

TEST(GatewayAddresses, PlainPasswordOnlyToThisMachine)
{
    MqttSettings s;
    s.havePassword = true;
    const struct
    {
        const char *host;
        bool tls;
        bool allowPlain;
        bool refused;
    } cases[] = {{"127.0.0.1", false, false, false},
                 {"127.1.2.3", false, false, false},
                 {"::1", false, false, false},
                 {"LocalHost", false, false, false},
                 {"localhost.example", false, false, true},
                 {"192.0.2.1", false, false, true},
                 {"192.0.2.1", true, false, false},
                 {"192.0.2.1", false, true, false}};
    for (const auto &c : cases) {
        s.host = QLatin1String(c.host);
        s.tls = c.tls;
        s.allowPlain = c.allowPlain;
        EXPECT_EQ(!plainPasswordRefusal(s).isEmpty(), c.refused) << c.host;
    }
}

Mapping mapping(Table table, int start, const char *item, bool writable)
{
    Mapping m;
    m.table = table;
    m.start = start;
    m.writable = writable;
    EXPECT_EQ(host::parseVar(QLatin1String("modbus"), QLatin1String(item), &m.var), QString());
    return m;
}

TEST(GatewayModbusWrites, EntriesBecomeDriverWritesPerMapping)
{
    const std::vector<Mapping> mappings = {
        mapping(Table::Holding, 0, "D:100:4", true), mapping(Table::Holding, 4, "CV32:200:4", true),
        mapping(Table::Holding, 8, "D:300:2/float", true),
        mapping(Table::Holding, 10, "D:400:1", false), mapping(Table::Coils, 0, "Y:10:8", true)};
    const ModbusTables tables(mappings, 0);
    std::vector<host::WriteSpec> writes;
    // Across two mappings: two writes, the counter's words low first.
    ASSERT_EQ(tables.writes(Table::Holding, 2, {7, 8, 0x5678, 0x1234}, &writes), 0);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].location.address, QLatin1String("102"));
    EXPECT_EQ(writes[0].values, (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(writes[1].location.address, QLatin1String("200"));
    EXPECT_EQ(writes[1].values, (std::vector<uint32_t>{0x12345678u}));
    // The second counter alone.
    ASSERT_EQ(tables.writes(Table::Holding, 6, {1, 2}, &writes), 0);
    EXPECT_EQ(writes[0].location.address, QLatin1String("201"));
    EXPECT_EQ(writes[0].values, (std::vector<uint32_t>{0x20001u}));
    // Bits of "Y", octal addresses.
    ASSERT_EQ(tables.writes(Table::Coils, 6, {1, 0}, &writes), 0);
    EXPECT_EQ(writes[0].location.address, QLatin1String("16"));
    EXPECT_EQ(writes[0].values, (std::vector<uint32_t>{1, 0}));

    const struct
    {
        Table table;
        int start;
        std::vector<uint16_t> entries;
        int exception;
    } refused[] = {
        {Table::Holding,
         5,
         {1},
         MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE}, // the high word of a counter alone
        {Table::Holding, 4, {1}, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},    // its low word alone
        {Table::Holding, 9, {1}, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},    // half a float
        {Table::Holding, 10, {1}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS}, // not writable
        {Table::Holding,
         3,
         {1, 2},
         MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE}, // runs into half a counter
        {Table::Holding, 11, {1}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS}, // unmapped
        {Table::Input, 0, {1}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},    // another table
        {Table::Coils, 7, {1, 1}, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS}, // past the coils' end
    };
    for (const auto &c : refused) {
        EXPECT_EQ(tables.writes(c.table, c.start, c.entries, &writes), c.exception)
            << tableName(c.table) << " " << c.start;
    }
}

// A request's PDU: function, address, then a quantity or value and, for the
// writes of several entries, the byte count and that many data bytes.
std::vector<uint8_t> pdu(int function, int address, int quantity, int dataBytes = -1)
{
    std::vector<uint8_t> p = {uint8_t(function), uint8_t(address >> 8), uint8_t(address),
                              uint8_t(quantity >> 8), uint8_t(quantity)};
    if (dataBytes >= 0) {
        p.push_back(uint8_t(dataBytes));
        p.resize(p.size() + size_t(dataBytes), 0);
    }
    return p;
}

TEST(GatewayModbusRequests, QuantitiesOutOfTheProtocolsRangeAreRefused)
{
    const int value = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    const int address = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    const struct
    {
        const char *what;
        std::vector<uint8_t> request;
        int exception;
    } cases[] = {
        {"coils: 2000", pdu(MODBUS_FC_READ_COILS, 0, 2000), 0},
        {"coils: 2001", pdu(MODBUS_FC_READ_COILS, 0, 2001), value},
        {"coils: none", pdu(MODBUS_FC_READ_COILS, 0, 0), value},
        {"inputs: 2001", pdu(MODBUS_FC_READ_DISCRETE_INPUTS, 0, 2001), value},
        {"holding: 125", pdu(MODBUS_FC_READ_HOLDING_REGISTERS, 0, 125), 0},
        {"holding: 126", pdu(MODBUS_FC_READ_HOLDING_REGISTERS, 0, 126), value},
        {"input: 126", pdu(MODBUS_FC_READ_INPUT_REGISTERS, 0, 126), value},
        {"input: none", pdu(MODBUS_FC_READ_INPUT_REGISTERS, 0, 0), value},
        {"write coils: 1968", pdu(MODBUS_FC_WRITE_MULTIPLE_COILS, 0, 1968, 246), 0},
        {"write coils: 1969", pdu(MODBUS_FC_WRITE_MULTIPLE_COILS, 0, 1969, 247), value},
        {"write coils: none", pdu(MODBUS_FC_WRITE_MULTIPLE_COILS, 0, 0, 0), value},
        {"write registers: 123", pdu(MODBUS_FC_WRITE_MULTIPLE_REGISTERS, 0, 123, 246), 0},
        {"write registers: 124", pdu(MODBUS_FC_WRITE_MULTIPLE_REGISTERS, 0, 124, 248), value},
        {"write registers: 127", pdu(MODBUS_FC_WRITE_MULTIPLE_REGISTERS, 0, 127, 254), value},
        {"byte count short", pdu(MODBUS_FC_WRITE_MULTIPLE_REGISTERS, 0, 2, 2), value},
        {"a read too long", pdu(MODBUS_FC_READ_COILS, 0, 1, 0), value},
        {"a read too short", {MODBUS_FC_READ_COILS, 0, 0}, value},
        {"coil neither on nor off", pdu(MODBUS_FC_WRITE_SINGLE_COIL, 0, 0x1234), value},
        {"coil on", pdu(MODBUS_FC_WRITE_SINGLE_COIL, 0, 0xFF00), 0},
        {"any register value", pdu(MODBUS_FC_WRITE_SINGLE_REGISTER, 0, 0x1234), 0},
        {"past the table's end", pdu(MODBUS_FC_READ_HOLDING_REGISTERS, 65535, 2), address},
        {"up to the table's end", pdu(MODBUS_FC_READ_HOLDING_REGISTERS, 65534, 2), 0},
        {"function 8", pdu(8, 0, 0), MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
        {"function 23", pdu(MODBUS_FC_WRITE_AND_READ_REGISTERS, 0, 1),
         MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(requestException(c.request.data(), int(c.request.size())), c.exception) << c.what;
    }
}

} // namespace

namespace {

// The read cycle's period the gateway polls at for the given arguments after
// --port and --screen (a one-variable screen) and --modbus-listen.
int pollPeriodFor(std::vector<QByteArray> extra)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write("modbus holding 0 D:0:1\n");
    file.flush();
    const QString screen = file.fileName();
    std::vector<QByteArray> args = {
        "brenlow-gateway",    "--port",          "/dev/null",     "--screen",
        screen.toLocal8Bit(), "--modbus-listen", "127.0.0.1:1502"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    GatewayOptions options;
    const QString error = parseGatewayOptions(int(argv.size()), argv.data(), &options);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return options.host.pollPeriodMs();
}

} // namespace

// A gateway serves values as fresh as the line makes them unless told to
// pace its reads.
TEST(GatewayOptions, PollsAsFastAsTheLineAllowsUnlessPaced)
{
    EXPECT_EQ(pollPeriodFor({}), 0);
    EXPECT_EQ(pollPeriodFor({"--poll-ms", "250"}), 250);
}

// A /set's reply goes under its own point's result or under the reply
// prefix, and nowhere else: never to another point's or the gateway's
// topics, nor to a sibling of the prefix.
TEST(GatewayReplies, OnlyUnderTheResultOrTheReplyPrefix)
{
    const char set[] = "plant/line1/level/set";
    const struct
    {
        const char *topic;
        const char *prefix;
        bool allowed;
    } cases[] = {
        {"plant/line1/level/set/result/me", "", true},
        {"plant/line1/level/set/result/a/b", "", true},
        {"plant/line1/level/set/result", "", false},
        {"plant/line1/level/set/result/", "", false},
        {"plant/line1/level/set/resultx/me", "", false},
        {"plant/line1/M0/set/result/me", "", false},
        {"plant/line1/status", "", false},
        {"plant/line1/level/set/result/#", "", false},
        {"replies/me", "", false},
        {"replies/me", "replies", true},
        {"replies", "replies", false},
        {"repliesx/me", "replies", false},
        {"replies/+/me", "replies", false},
        {"plant/line1/status", "replies", false},
    };
    for (const auto &c : cases) {
        const QString why =
            replyRefusal(QLatin1String(c.topic), QLatin1String(set), QLatin1String(c.prefix));
        EXPECT_EQ(why.isEmpty(), c.allowed) << c.topic << " under '" << c.prefix << "'";
    }
}

// A stop waits for every sending a request may take, never more than its cap.
TEST(GatewayStop, WaitsForOneRequestsTimeOnTheLine)
{
    host::Options o;
    o.line.timeoutMs = 1000;
    o.line.settleMs = 500;
    o.line.lateWatchMs = 0;
    o.retries = 0;
    const int once = stopWaitMs(o);
    EXPECT_GT(once, 1000); // the reply timeout and the wire time
    o.retries = 2;
    // Two more sendings, each with its quiet time before it.
    EXPECT_EQ(stopWaitMs(o), 3 * once + 2 * 500);
    o.line.lateWatchMs = 700;
    EXPECT_EQ(stopWaitMs(o), 3 * once + 2 * 500 + 700);
    o.line.baud = o.line.baud / 4; // a slower line: longer frames
    EXPECT_GT(stopWaitMs(o), 3 * once + 2 * 500 + 700);
    o.line.timeoutMs = 20000;
    EXPECT_EQ(stopWaitMs(o), StopWaitCapMs);
}

// The link's lines on a flaky line: a change alone is told at once, changes
// within 10 s of a line are held and told as one line with their count.
TEST(GatewayLinkNotes, OneLinePerChangeAtMostOneEveryIntervalWithWhatWasHeld)
{
    using std::chrono::milliseconds;
    const host::Clock::time_point t0 = host::Clock::time_point() + std::chrono::hours(1);
    const QString up = QLatin1String("controller answering: values live");
    const QString down = QLatin1String("controller not answering: values stale");
    struct Step
    {
        int atMs;
        bool up;
        QString line; // empty: none due
    };
    const Step steps[] = {
        {0, false, QString()}, // down from the start: no news
        {500, true, up},       // the first change, at once
        {1000, false, QString()},
        {2000, true, QString()},
        {3000, false, QString()},
        {9999, false, QString()}, // held until 10 s after the last line
        {10500, false, down + QLatin1String(" (link changed 3 times in the last 10 s)")},
        {30000, false, QString()}, // no change, no line
        {40000, true, up},         // long after the last line: at once, no count
        {41000, false, QString()},
        {42000, true, QString()},
        {52000, true, up + QLatin1String(" (link changed 2 times in the last 12 s)")},
        {53000, true, QString()},
    };
    gateway::LinkNotes notes(milliseconds(10000));
    for (const Step &step : steps)
        EXPECT_EQ(notes.note(step.up, t0 + milliseconds(step.atMs)), step.line)
            << "at " << step.atMs << " ms";
}
