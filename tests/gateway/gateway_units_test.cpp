// The gateway's rules of its own, in process: the client blocks it admits,
// the addresses it listens on and connects to, the screen's Modbus word
// order, the driver writes that a Modbus write becomes, the requests it
// refuses by the protocol's bounds, how long a stop waits for a write on the
// line, its read pace, where an MQTT reply may go, the table of its MQTT
// topics as the guide shows it, and how often the log tells the link's
// changes.
#include "gateway/link_notes.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_link.h"
#include "gateway/net_address.h"
#include "gateway/gateway_options.h"
#include "gateway/point_values.h"
#include "gateway/screen.h"
#include "gateway/write_queue.h"
#include "host/cli/option_table.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryFile>

#include <gtest/gtest.h>
#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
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
        // An empty string means the block was accepted. The assertion ends the test on a failed
        // parse, so cidrContains is not asked about a half-filled Cidr.
        ASSERT_EQ(parseCidr(QLatin1String(c.cidr), &cidr), QString()) << c.cidr;
        EXPECT_EQ(cidrContains(cidr, peer(c.peer)), c.admitted) << c.cidr << " " << c.peer;
    }
}

// Lengths past the family's bits (32 for IPv4, 128 for IPv6), negative or missing lengths, a
// second slash, incomplete addresses and empty text each have to give an error. The texts go
// through the same parser as the accepted blocks, so a looser parse shows up here.
TEST(GatewayCidr, RefusesWhatIsNoBlock)
{
    for (const char *text : {"10.0.0.0/33", "::1/129", "1.2.3", "ten/8", "10.0.0.0/", "10.0.0.0/-1",
                             "", "10.0.0.0/8/8"}) {
        Cidr cidr;
        EXPECT_FALSE(parseCidr(QLatin1String(text), &cidr).isEmpty()) << text;
    }
}

// The fallback host fills in when the text has only a port, with or without its colon. An IPv6
// host needs brackets, because its own colons would hide where the port begins.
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
    // Ports run from 1 to 65535, so 0 and 65536 are both one step out. The others lack the colon
    // after the bracket, the digits after the colon, or a number where a lone port is expected.
    for (const char *text : {"host:0", "1.2.3.4:65536", "[::1]1502", "1.2.3.4:", "x"}) {
        QString host;
        int port = 0;
        EXPECT_FALSE(parseHostPort(QLatin1String(text), fallback, &host, &port).isEmpty()) << text;
    }
}

// Covers the broker URL's scheme, host, port and topic prefix. With no port in the URL, mqtts
// gives 8883; the slash at the end of the path is dropped, so the prefix can be joined to a topic
// without an empty level.
TEST(GatewayAddresses, BrokerUrl)
{
    MqttSettings s;
    ASSERT_EQ(parseMqttUrl(QLatin1String("mqtts://broker.example/plant/line1/"), &s), QString());
    EXPECT_TRUE(s.tls);
    EXPECT_EQ(s.port, 8883);
    EXPECT_EQ(s.host, QLatin1String("broker.example"));
    EXPECT_EQ(s.prefix, QLatin1String("plant/line1"));
    // Parses into the same settings on purpose: the TLS flag and the port left by the first URL
    // must be overwritten, not only set when they differ from a default.
    ASSERT_EQ(parseMqttUrl(QLatin1String("mqtt://127.0.0.1:1884/p"), &s), QString());
    EXPECT_FALSE(s.tls);
    EXPECT_EQ(s.port, 1884);
    // A prefix is required and may hold neither empty levels nor the MQTT wildcards + and #.
    // Percent-encoded ones are refused too: %23 decodes to # and %2B to +. A query, another
    // scheme, an empty host and credentials inside the URL are errors as well.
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
        // The function returns the reason for refusing, so an empty string means that the password
        // may be sent.
        EXPECT_EQ(!plainPasswordRefusal(s).isEmpty(), c.refused) << c.host;
    }
}

// Makes a mapping without going through a screen file. The item text goes through the host's own
// parser, so it has the syntax of a screen line; the register order keeps its default, and tests
// that need another one set it on the result.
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
    // The counts are in registers, so CV32:200:4 is two 32-bit counters: 200 on holding 4 and 5,
    // 201 on 6 and 7. The float takes 8 and 9, the read-only register 10, and the coils 0 to 7.
    // The mappings touch without gaps, which lets one request run from one into the next.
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

    // Two kinds of refusal are told apart. A request that touches an unmapped or read-only entry
    // gets an illegal address; one that lies on writable entries but cuts a 32-bit value in two
    // gets an illegal value. One bad entry refuses the whole request: in the write from 3,
    // register 3 alone would be fine, but register 4 is half a counter.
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

// A screen file's text loaded: empty, or the error without "FILE:LINE: ".
QString loadScreenText(const char *text, Screen *screen)
{
    // The file has a name only once it is open, and it is deleted when this function returns, so
    // the screen must be loaded before then. The flush puts the text on disk for the loader, which
    // opens the file by name.
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(text);
    file.flush();
    const QString error = loadScreen(file.fileName(), screen);
    // Only the part before the first ": " is cut off. Later ones stay in the text, as in "order is
    // for 32-bit values (...): D:100:1 takes one register per value".
    return error.isEmpty() ? error : error.section(QLatin1String(": "), 1);
}

// The whole usage error as the screen loader words it. Two tests compare against it for equality,
// so a new setting of the modbus line has to be added to this text as well.
const char ModbusUsage[] =
    "modbus takes TABLE START AREA:ADDRESS:COUNT[/FORMAT] [writable] [order hi|lo] [scaled float "
    "[scale S] [offset O] [raw RLOW RHIGH range LOW HIGH]]";

// Without an order setting the mapping follows the memory's order; hi and lo override that. The
// accepted lines put writable before and after order, so the two may come in either sequence. An
// order on single registers or bits has its own message, while a missing, unknown or repeated word
// gives the usage text.
TEST(GatewayScreen, ModbusWordOrderPerMapping)
{
    const char *const usage = ModbusUsage;
    Screen screen;
    ASSERT_EQ(loadScreenText("modbus holding 0 CV32:200:2\n"
                             "modbus holding 2 CV32:202:2 order hi writable\n"
                             "modbus holding 4 D:300:2/float writable order lo\n"
                             "modbus input 0 D:310:4/s32 order hi\n",
                             &screen),
              QString());
    ASSERT_EQ(screen.mappings.size(), 4u);
    // One entry per line of the screen text above, in the same sequence; a line added there needs
    // its entry in both arrays and in the loop's bound.
    const RegisterOrder order[] = {RegisterOrder::AsMemory, RegisterOrder::HighFirst,
                                   RegisterOrder::LowFirst, RegisterOrder::HighFirst};
    const bool writable[] = {false, true, true, false};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(screen.mappings[i].order, order[i]) << i;
        EXPECT_EQ(screen.mappings[i].writable, writable[i]) << i;
    }
    const struct
    {
        const char *line;
        const char *error;
    } refused[] = {
        {"modbus holding 0 D:100:1 order hi\n",
         "order is for 32-bit values (CV32, /u32, /s32, /float): D:100:1 takes one register per "
         "value"},
        {"modbus coils 0 M:0:8 order lo\n",
         "order is for 32-bit values (CV32, /u32, /s32, /float): M:0:8 takes one register per "
         "value"},
        {"modbus holding 0 CV32:200:2 order\n", usage},
        {"modbus holding 0 CV32:200:2 order big\n", usage},
        {"modbus holding 0 CV32:200:2 order hi order lo\n", usage},
        {"modbus holding 0 CV32:200:2 writable writable\n", usage},
    };
    for (const auto &c : refused) {
        Screen other;
        EXPECT_EQ(loadScreenText(c.line, &other), QLatin1String(c.error)) << c.line;
    }
}

// A scaled mapping serves each value as a float pair of its engineering
// value: two registers a value, whatever the raw value takes.
TEST(GatewayScreen, ScaledModbusMappings)
{
    Screen screen;
    ASSERT_EQ(
        loadScreenText("modbus holding 0 D:100:1 writable scaled float scale 0.01 offset -40\n"
                       "modbus input 10 D:110:4/s32 order hi scaled float raw 0 27648 range "
                       "0 100\n"
                       "modbus input 20 CV32:200:4 scaled float\n"
                       "modbus input 30 D:120:3\n",
                       &screen),
        QString());
    ASSERT_EQ(screen.mappings.size(), 4u);
    // Entries are registers served, two for each value once scaled. D:100:1 is one value, so 2;
    // D:110:4/s32 and CV32:200:4 are two 32-bit values each, so 4. The unscaled D:120:3 keeps its
    // own 3.
    const int entries[] = {2, 4, 4, 3};
    const bool scaled[] = {true, true, true, false};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(screen.mappings[i].entries(), entries[i]) << i;
        EXPECT_EQ(screen.mappings[i].scaledFloat, scaled[i]) << i;
    }
    EXPECT_DOUBLE_EQ(screen.mappings[0].scaling.offset, -40);
    // The raw range 0 to 27648 mapped onto 0 to 100 leaves a factor of 100/27648 per raw step.
    EXPECT_DOUBLE_EQ(screen.mappings[1].scaling.scale, 100.0 / 27648);
    // The scaling settings end the line, so writable after them is a usage error. In the last case
    // the doubled size matters: D:100:2 scaled takes holding 0 to 3, not 0 to 1, and the mapping
    // at 3 collides with it.
    const struct
    {
        const char *text;
        const char *error;
    } refused[] = {
        {"modbus holding 0 D:100:1 scaled int\n", ModbusUsage},
        {"modbus holding 0 D:100:1 scaled\n", ModbusUsage},
        {"modbus holding 0 D:100:1 scaled float unit C\n", ModbusUsage},
        {"modbus holding 0 D:100:1 scaled float writable\n", ModbusUsage},
        {"modbus coils 0 M:0:8 scaled float\n", "scaled takes a numeric value: not bits or hex"},
        {"modbus holding 0 D:100:1/hex scaled float\n",
         "scaled takes a numeric value: not bits or hex"},
        {"modbus holding 0 D:100:1 scaled float raw 0 10\n",
         "raw needs the point's engineering range: give range LOW HIGH"},
        {"modbus holding 0 D:100:1 scaled float scale 0\n",
         "a scale of 0 leaves no value to write back"},
        {"modbus holding 0 D:100:2 scaled float\nmodbus holding 3 D:200:1\n",
         "holding 3 to 3 overlaps the mapping of D:100:2 at 0 to 3"},
    };
    for (const auto &c : refused) {
        Screen other;
        EXPECT_EQ(loadScreenText(c.text, &other).toStdString(), c.error) << c.text;
    }
}

// A float pair, low word first: the registers a client writes.
std::vector<uint16_t> floatPair(float f)
{
    // Copying the bytes gives the float's bit pattern, where a cast would convert its value. 1.0f
    // is 0x3F800000 and comes back as {0x0000, 0x3F80}.
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return {uint16_t(bits & 0xFFFF), uint16_t(bits >> 16)};
}

// Writes go through the scaling backwards: raw = (value - offset) / scale, rounded and put into
// the raw format. The client's two registers per value are first joined into a float, so the
// positions in the request count in pairs while the driver's addresses count in raw units.
TEST(GatewayModbusWrites, AScaledMappingTakesEngineeringFloatsAndWritesRawValues)
{
    Screen screen;
    ASSERT_EQ(loadScreenText("modbus holding 0 D:100:2/s16 writable scaled float scale 0.01 "
                             "offset -40\n"
                             "modbus holding 4 CV32:200:2 writable order hi scaled float scale 2\n",
                             &screen),
              QString());
    const ModbusTables tables(screen.mappings, 0);
    std::vector<host::WriteSpec> writes;
    std::vector<uint16_t> both = floatPair(27.34f);
    const std::vector<uint16_t> second = floatPair(-40.5f);
    // Both pairs go into one request of four registers, which should come out as one driver write
    // of two raw values.
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_EQ(tables.writes(Table::Holding, 0, both, &writes), 0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].location.address, QLatin1String("100"));
    // (27.34 + 40) / 0.01 is 6734. (-40.5 + 40) / 0.01 is -50, which as 16 bits is 0xFFCE.
    EXPECT_EQ(writes[0].values, (std::vector<uint32_t>{6734, 0xFFCE}));
    // The second value alone, at its own word.
    ASSERT_EQ(tables.writes(Table::Holding, 2, floatPair(0.01f), &writes), 0);
    EXPECT_EQ(writes[0].location.address, QLatin1String("101"));
    EXPECT_EQ(writes[0].values, (std::vector<uint32_t>{4001}));
    // order hi: the pair's high word first.
    const std::vector<uint16_t> low = floatPair(140000.0f);
    ASSERT_EQ(tables.writes(Table::Holding, 4, {low[1], low[0]}, &writes), 0);
    EXPECT_EQ(writes[0].values, (std::vector<uint32_t>{70000}));

    const struct
    {
        int start;
        std::vector<uint16_t> entries;
    } refused[] = {
        {0, floatPair(300.0f)},        // raw 34000, past an s16
        {0, floatPair(std::nanf(""))}, // no number
        {1, {0}},                      // half a pair
        {0, {floatPair(1.0f)[0]}},     // the other half
    };
    // An unfit value and a cut pair share one exception. The first is (300 + 40) / 0.01 = 34000,
    // where an s16 ends at 32767.
    for (const auto &c : refused) {
        EXPECT_EQ(tables.writes(Table::Holding, c.start, c.entries, &writes),
                  MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE)
            << c.start;
    }
}

// High word first swaps the registers within each value; the sequence of the values themselves
// stays. The two mappings differ in what the driver is given: one whole number per counter, but
// single words for a register pair.
TEST(GatewayModbusWrites, HighWordFirstMappingsSwapEachValuesRegisters)
{
    const std::vector<Mapping> mappings = {mapping(Table::Holding, 0, "CV32:200:4", true),
                                           mapping(Table::Holding, 4, "D:300:4/u32", true)};
    // The helper leaves the order at its default, so a copy of the mappings is changed before the
    // tables are built from it.
    std::vector<Mapping> high = mappings;
    for (Mapping &m : high)
        m.order = RegisterOrder::HighFirst;
    const ModbusTables tables(high, 0);
    std::vector<host::WriteSpec> writes;
    ASSERT_EQ(
        tables.writes(Table::Holding, 0, {0x1234, 0x5678, 0x9ABC, 0xDEF0, 1, 2, 3, 4}, &writes), 0);
    ASSERT_EQ(writes.size(), 2u);
    // Registers 0x1234, 0x5678 join to 0x12345678 with the first as the high word, and 0x9ABC,
    // 0xDEF0 to 0x9ABCDEF0.
    EXPECT_EQ(writes[0].values, (std::vector<uint32_t>{0x12345678u, 0x9ABCDEF0u}));
    // A pair format's words as the register image keeps them: low first.
    EXPECT_EQ(writes[1].values, (std::vector<uint32_t>{2, 1, 4, 3}));
    // The second counter alone: its high word comes first.
    ASSERT_EQ(tables.writes(Table::Holding, 2, {0x0002, 0x0001}, &writes), 0);
    EXPECT_EQ(writes[0].location.address, QLatin1String("201"));
    EXPECT_EQ(writes[0].values, (std::vector<uint32_t>{0x20001u}));
    // Holding 3 is the second half of that counter. The order changes which word it is, not the
    // rule that a value is written whole.
    EXPECT_EQ(tables.writes(Table::Holding, 3, {1}, &writes), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
}

TEST(GatewayModbusWrites, TheOrderIsTheRegistersWhateverTheMemorysOrder)
{
    // A -hi format keeps the high word at the lower address: order hi, and
    // no order, serve the memory's order; order lo swaps it.
    std::vector<Mapping> mappings = {mapping(Table::Holding, 0, "D:300:2/u32-hi", true),
                                     mapping(Table::Holding, 2, "D:310:2/u32-hi", true),
                                     mapping(Table::Holding, 4, "D:320:2/u32-hi", true)};
    // The third mapping is left as it is, so that the default is checked beside the two explicit
    // orders.
    mappings[0].order = RegisterOrder::HighFirst;
    mappings[1].order = RegisterOrder::LowFirst;
    const ModbusTables tables(mappings, 0);
    std::vector<host::WriteSpec> writes;
    // Three times the value 0x12345678, each in the order its mapping asks for: high first, low
    // first, and as the memory has it. The middle pair is sent as 0x5678, 0x1234 and must be
    // swapped, so that each write ends up as {0x1234, 0x5678}.
    ASSERT_EQ(
        tables.writes(Table::Holding, 0, {0x1234, 0x5678, 0x5678, 0x1234, 0x1234, 0x5678}, &writes),
        0);
    ASSERT_EQ(writes.size(), 3u);
    for (const host::WriteSpec &w : writes)
        EXPECT_EQ(w.values, (std::vector<uint32_t>{0x1234, 0x5678}))
            << w.location.address.toStdString();
}

// A request's PDU: function, address, then a quantity or value and, for the
// writes of several entries, the byte count and that many data bytes.
std::vector<uint8_t> pdu(int function, int address, int quantity, int dataBytes = -1)
{
    // Modbus sends the high byte first, and the casts keep the low eight bits: address 65534
    // becomes FF FE. The fourth and fifth bytes are a quantity for the reads and multiple writes,
    // and the value itself for the single writes.
    std::vector<uint8_t> p = {uint8_t(function), uint8_t(address >> 8), uint8_t(address),
                              uint8_t(quantity >> 8), uint8_t(quantity)};
    // The default of -1 leaves the byte count out, while 0 still adds one zero byte. That is how a
    // read gets one byte too many in the cases below. The count is a single byte, so it can state
    // at most 255; the data bytes are zeros.
    if (dataBytes >= 0) {
        p.push_back(uint8_t(dataBytes));
        p.resize(p.size() + size_t(dataBytes), 0);
    }
    return p;
}

// Checks each limit at its last accepted quantity and one past it, and wants the refusal from the
// request's bytes alone, with no tables set up. An exception of 0 means the request may go on.
TEST(GatewayModbusRequests, QuantitiesOutOfTheProtocolsRangeAreRefused)
{
    const int value = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    const int address = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    // The byte counts match the quantities except where the name says otherwise: 1968 coils are
    // 246 bytes, 123 registers are 246 too, and "byte count short" gives 2 bytes for two registers
    // that need 4. So "write registers: 127" is refused for its quantity, not for its 254 bytes.
    // Reading 2 from 65534 ends on 65535, the last address; from 65535 it runs past. A single coil
    // takes 0xFF00 for on, and 0x1234 is neither state.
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

// The diagnostics block beside the input mappings, its length by the clients
// it has slots for.
TEST(GatewayModbusDiagnostics, TheBlockFitsBesideTheInputMappings)
{
    // Input 100 to 103 is the only stretch the block can collide with; the holding mapping is
    // there to show that another table does not count.
    const std::vector<Mapping> mappings = {mapping(Table::Input, 100, "D:0:4", false),
                                           mapping(Table::Holding, 0, "D:10:4", false)};
    // The block is 16 registers and 7 more per client, going by the expected texts: 23 for one
    // client, 30 for two, 72 for eight. From 77 with one client it ends at 99, just before the
    // mapping; from 78 it reaches 100. From 65464 with eight it ends exactly at 65535. A start of
    // -1 gives no clash.
    const struct
    {
        int start;
        int maxClients;
        const char *clash;
    } cases[] = {
        {-1, 8, ""},
        {0, 8, ""}, // holding 0 is another table
        {104, 8, ""},
        {65536 - 72, 8, ""},
        {65536 - 71, 8,
         "--modbus-diagnostics: its 72 input registers from 65465 run past the table's end "
         "(65535)"},
        {100 - 23, 1, ""}, // ends right before the mapping
        {100 - 22, 1,
         "--modbus-diagnostics: input 78 to 100 overlaps the mapping of D:0:4 at 100 "
         "to 103"},
        {103, 2,
         "--modbus-diagnostics: input 103 to 132 overlaps the mapping of D:0:4 at 100 "
         "to 103"},
    };
    for (const auto &c : cases) {
        ModbusSettings settings;
        settings.diagnosticsStart = c.start;
        settings.maxClients = c.maxClients;
        EXPECT_EQ(diagnosticsClash(settings, mappings), QLatin1String(c.clash)) << c.start;
    }
}

} // namespace

namespace {

// The gateway's reading of --port, --screen (a one-variable screen),
// --modbus-listen and the given arguments after them: the usage error, or
// empty.
QString parseAfterNeeded(std::vector<QByteArray> extra, GatewayOptions *options)
{
    // The screen file exists only until this function returns, so tests may look at what the parse
    // stored in the options, but must not have the screen read again from its path.
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write("modbus holding 0 D:0:1\n");
    file.flush();
    const QString screen = file.fileName();
    std::vector<QByteArray> args = {
        "brenlow-gateway",    "--port",          "/dev/null",     "--screen",
        screen.toLocal8Bit(), "--modbus-listen", "127.0.0.1:1502"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers are collected only after the last argument is in place, since they point into
    // the byte arrays. Taking data() also gives each array a writable buffer of its own, as argv
    // entries are plain char pointers. Both vectors outlive the parse call.
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    return parseGatewayOptions(int(argv.size()), argv.data(), options);
}

// The read cycle's period the gateway polls at for the given arguments.
int pollPeriodFor(std::vector<QByteArray> extra)
{
    // An argument that is refused fails the test here with its message, so a wrong period is not
    // mistaken for a parsed one.
    GatewayOptions options;
    const QString error = parseAfterNeeded(extra, &options);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return options.host.pollPeriodMs();
}

} // namespace

// A gateway serves values as fresh as the line makes them unless told to
// pace its reads.
TEST(GatewayOptions, PollsAsFastAsTheLineAllowsUnlessPaced)
{
    // A period of 0 stands for no pacing; a value from --poll-ms comes through in milliseconds,
    // unchanged.
    EXPECT_EQ(pollPeriodFor({}), 0);
    EXPECT_EQ(pollPeriodFor({"--poll-ms", "250"}), 250);
}

// Every line option of the host's table reaches the host's reading of it,
// under each of its names; the host's other options are none of the
// gateway's.
TEST(GatewayOptions, TakesTheHostsLineOptionsAndNoOther)
{
    for (const host::OptionEntry &row : host::optionTable()) {
        if (!row.has(host::LineOption))
            continue;
        // Each spelling is tried by itself with fresh options, so that what one name leaves behind
        // cannot affect the next.
        for (const QString &name : row.names) {
            GatewayOptions options;
            std::vector<QByteArray> args = {name.toLocal8Bit()};
            // The value "x" is a filler that many options may reject. It is added only where the
            // row takes a value, because after a plain switch it would be a stray argument.
            if (row.takesValue())
                args.push_back("x");
            const std::string error = parseAfterNeeded(args, &options).toStdString();
            // Other errors are let through on purpose: "x" may be no valid value, and the port has
            // already been given by the helper. Only "unknown option" would show that the gateway
            // failed to recognise the name.
            EXPECT_EQ(error.find("unknown option"), std::string::npos) << error;
        }
    }
    // The opposite check: these must be refused as unknown with the exact text, spelled as they
    // were typed.
    for (const char *name : {"--var", "--watch", "--json", "--cycles", "--sim", "-V"}) {
        GatewayOptions options;
        EXPECT_EQ(parseAfterNeeded({name}, &options).toStdString(),
                  std::string("unknown option '") + name + "' (see --help)");
    }
}

// --help names each of the host's line options with its value, from the
// host's table: a line option added there is in the gateway's help too.
TEST(GatewayOptions, HelpNamesTheHostsLineOptions)
{
    const QString help = gatewayUsage();
    // A remaining %1 would be a placeholder of the help text that did not get its list of options
    // filled in.
    EXPECT_FALSE(help.contains(QLatin1String("%1")));
    for (const host::OptionEntry &row : host::optionTable()) {
        if (row.has(host::LineOption)) {
            EXPECT_TRUE(help.contains(host::optionLead(row)))
                << host::optionLead(row).toStdString();
        }
    }
}

// Each mistake is reported with the option as the user typed it. The helper already passes --port,
// so -p alone is enough to be "given twice": both spellings count as one option. --modbus-allow
// may be repeated, which its second use shows by being refused for its value and not for the
// repetition.
TEST(GatewayOptions, MistakesAreRefusedByName)
{
    const struct
    {
        std::vector<QByteArray> args;
        const char *message;
    } cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
        {{"stray"}, "unexpected argument 'stray' (see --help)"},
        {{"--check=yes"}, "--check takes no value"},
        {{"--mqtt-qos"}, "--mqtt-qos needs a value (see --help)"},
        {{"--mqtt-qos", "3"}, "--mqtt-qos: '3' is not a number from 0 to 2"},
        {{"--mqtt-qos", "1", "--mqtt-qos", "2"}, "--mqtt-qos is given twice: give it once"},
        {{"--baud", "12345"}, "--baud: '12345' is not a supported rate"},
        {{"-p", "/dev/ttyS0"}, "-p is given twice: give it once"},
        {{"--mqtt-password", "secret"}, "--mqtt-password: a password on the command line"},
        {{"--modbus-allow", "10.0.0.0/8", "--modbus-allow", "x"}, "--modbus-allow: "},
    };
    for (const auto &c : cases) {
        GatewayOptions options;
        const std::string error = parseAfterNeeded(c.args, &options).toStdString();
        // Position 0 means that the error begins with the expected text; what follows may vary, as
        // the reason after "--modbus-allow: " does.
        EXPECT_EQ(error.find(c.message), 0u) << error;
    }
}

// A /set's reply goes under its own point's result or under the reply
// prefix, and nowhere else: never to another point's or the gateway's
// topics, nor to a sibling of the prefix.
TEST(GatewayReplies, OnlyUnderTheResultOrTheReplyPrefix)
{
    const char set[] = "plant/line1/level/set";
    // An empty prefix stands for no reply prefix, so "replies/me" is refused until "replies" is
    // given. Under either root at least one more level has to follow: "result/" and "replies"
    // alone are refused. The match ends at a slash, which keeps out "resultx" and "repliesx".
    // Wildcards are refused even under an allowed root, since MQTT does not let a message be
    // published to them.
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
    // With no retries and no late watch, the first result is the time of a single sending, which
    // the later expectations use as their unit. The quiet time is already set to 500 ms here but
    // is not part of it, as it comes only before a repeated sending.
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
    // The late watch is added once for the whole request, not per sending.
    EXPECT_EQ(stopWaitMs(o), 3 * once + 2 * 500 + 700);
    o.line.baud = o.line.baud / 4; // a slower line: longer frames
    // At a quarter of the rate the same bytes take longer, so the sum must grow; how much depends
    // on the frame length, hence the looser comparison.
    EXPECT_GT(stopWaitMs(o), 3 * once + 2 * 500 + 700);
    // Three reply timeouts of 20 s alone make 60 s, and the result is held to the cap.
    o.line.timeoutMs = 20000;
    EXPECT_EQ(stopWaitMs(o), StopWaitCapMs);
}

namespace {

// As a std::string the text is compared by content with the literals in the tables and printed
// readably when a test fails.
std::string text(const QString &s)
{
    return s.toStdString();
}

// A screen of the one line given; why it was refused, or empty.
QString loadLine(const char *line, Screen *screen)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(line);
    file.write("\n");
    // Closing writes the text out but keeps the file: it is removed when the object goes at the
    // end of the function, after the screen has been loaded.
    file.close();
    const QString error = loadScreen(file.fileName(), screen);
    return error.isEmpty() ? error : error.section(QLatin1String(": "), 1);
}

// Returns a copy, because the screen it comes from ends with this function. A refused line fails
// the test and yields a default point: taking front() of an empty list would be undefined, and the
// caller's other cases can still run.
Point pointOf(const char *line)
{
    Screen screen;
    EXPECT_EQ(text(loadLine(line, &screen)), "") << line;
    return screen.points.empty() ? Point() : screen.points.front();
}

} // namespace

// A point's settings follow its name, each a word and its value, in any order.
TEST(GatewayPointSettings, TakenAfterTheName)
{
    // Without a name the topic is made from area and address, as D100. The name may stand after
    // writable. Scale or offset alone makes the point scaled, the other one staying at 1 or 0,
    // whereas a unit or a deadband does not. Quotes hold together a unit with spaces; a bare %
    // works without them.
    const struct
    {
        const char *line;
        const char *topic;
        bool scaled;
        double scale, offset;
        const char *unit;
        double deadband;
        int minIntervalMs;
    } cases[] = {
        {"var D:100:1/s16 temp scale 0.01 offset -40 unit \"°C\" deadband 0.5 publish-ms 2000",
         "temp", true, 0.01, -40, "°C", 0.5, 2000},
        {"var D:100:1 writable publish-ms 500 scale 0.1", "D100", true, 0.1, 0, "", 0, 500},
        {"var D:100:1 offset 5", "D100", true, 1, 5, "", 0, 0},
        {"var D:100:1 flow unit \"m3 per h\"", "flow", false, 1, 0, "m3 per h", 0, 0},
        {"var D:100:1 flow unit %", "flow", false, 1, 0, "%", 0, 0},
        {"var D:300:2/float deadband 0.25", "D300", false, 1, 0, "", 0.25, 0},
        {"var D:100:2 writable level", "level", false, 1, 0, "", 0, 0},
    };
    for (const auto &c : cases) {
        const Point p = pointOf(c.line);
        EXPECT_EQ(text(p.topic), c.topic) << c.line;
        EXPECT_EQ(p.scaled, c.scaled) << c.line;
        EXPECT_DOUBLE_EQ(p.scale, c.scale) << c.line;
        EXPECT_DOUBLE_EQ(p.offset, c.offset) << c.line;
        // The source holds the degree sign as UTF-8, so the expected unit is decoded as such
        // before the comparison.
        EXPECT_EQ(p.unit, QString::fromUtf8(c.unit)) << c.line;
        EXPECT_DOUBLE_EQ(p.deadband, c.deadband) << c.line;
        EXPECT_EQ(p.minIntervalMs, c.minIntervalMs) << c.line;
    }
}

// A raw range maps linearly onto the engineering range, in place of scale
// and offset; a deadband in percent is of the engineering range.
TEST(GatewayPointSettings, RawRangeAndPercentDeadband)
{
    // Scale is the engineering span over the raw span, and offset is what raw 0 maps to. For 4000
    // to 20000 onto -50 to 150: 200 / 16000 = 0.0125, and -50 - 4000 * 0.0125 = -100; 1% of the
    // span of 200 is a deadband of 2. Raw values may run downwards, which gives a negative scale.
    // A range without raw leaves the point unscaled. A percentage may come before its range, so it
    // can be worked out only once the whole line is read.
    const struct
    {
        const char *line;
        bool scaled;
        double scale, offset, deadband;
        const char *description;
    } cases[] = {
        {"var D:100:1 raw 0 27648 range 0 100", true, 100.0 / 27648, 0, 0, ""},
        {"var D:100:1 raw 4000 20000 range -50 150 deadband 1%", true, 200.0 / 16000, -100, 2, ""},
        {"var D:100:1 range 0 100 raw 27648 0", true, -100.0 / 27648, 100, 0, ""},
        {"var D:100:1 range -20 80 deadband 2.5% scale 0.1", true, 0.1, 0, 2.5, ""},
        {"var D:100:1 tank range 0 50 description \"Tank 1 level\"", false, 1, 0, 0,
         "Tank 1 level"},
        {"var D:100:1 deadband 0% range 0 100", false, 1, 0, 0, ""},
    };
    for (const auto &c : cases) {
        const Point p = pointOf(c.line);
        EXPECT_EQ(p.scaled, c.scaled) << c.line;
        EXPECT_DOUBLE_EQ(p.scale, c.scale) << c.line;
        // The offset is the result of a subtraction and may miss 0 or -100 by a rounding error.
        // Near zero, EXPECT_DOUBLE_EQ would allow next to no difference, so this one has a fixed
        // tolerance.
        EXPECT_NEAR(p.offset, c.offset, 1e-12) << c.line;
        EXPECT_DOUBLE_EQ(p.deadband, c.deadband) << c.line;
        EXPECT_EQ(p.description, QString::fromUtf8(c.description)) << c.line;
    }
}

// These lines would leave a point that cannot be computed or undone: a scale of 0 loses the value,
// two equal raw ends would divide by zero, and a percentage has no meaning without a range.
// Settings that replace each other may not be mixed, in either sequence, and bits or hex values
// take no arithmetic. A second bare word is refused as a setting, since the name is already taken.
TEST(GatewayPointSettings, RefusesWhatCannotServe)
{
    const struct
    {
        const char *line;
        const char *why;
    } cases[] = {
        {"var D:100:1 scale 0", "a scale of 0"},
        {"var D:100:1 scale x", "scale takes a number"},
        {"var D:100:1 scale inf", "scale takes a number"},
        {"var D:100:1 deadband -1", "a deadband is 0 or more"},
        {"var D:100:1 publish-ms -5", "publish-ms takes 0 to 86400000"},
        {"var D:100:1 scale 2 scale 3", "scale is given twice"},
        {"var D:100:1 temp scale", "scale needs 1 value(s)"},
        {"var D:100:1 temp range 0", "range needs 2 value(s)"},
        {"var D:100:1 deadband 2%", "a deadband in % needs the point's engineering range"},
        {"var D:100:1 deadband -2% range 0 100", "a deadband is 0 or more"},
        {"var D:100:1 deadband x% range 0 100", "deadband takes a number"},
        {"var D:100:1 raw 0 27648", "raw needs the point's engineering range"},
        {"var D:100:1 raw 0 27648 range 0 100 scale 2", "raw replaces scale and offset"},
        {"var D:100:1 offset 1 raw 0 27648 range 0 100", "raw replaces scale and offset"},
        {"var D:100:1 raw 5 5 range 0 100", "raw takes two different values"},
        {"var D:100:1 range 100 0", "LOW below HIGH"},
        {"var D:100:1 range 0 x", "range takes a number"},
        {"var M:0:4 range 0 1", "range takes a numeric value"},
        {"var M:0:4 scale 2", "scale takes a numeric value"},
        {"var D:100:1/hex deadband 1", "deadband takes a numeric value"},
        {"var D:100:1 temp extra", "'extra' is no setting of a point"},
        {"var D:100:1 temp level", "'level' is no setting of a point"},
    };
    for (const auto &c : cases) {
        Screen screen;
        const std::string why = text(loadLine(c.line, &screen));
        // Only a part of the message is looked for, since the full text says more. A line accepted
        // by mistake gives an empty reason, in which none of these parts is found, so it fails
        // too.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
    }
}

// A scaled point serves engineering values, its raw ones beside them, and
// its unit; the value topic carries the same numbers alone.
TEST(GatewayPointValues, ScaledValuesRawAndUnit)
{
    // The raw value is read in its format before scaling: 0xFFFF as s16 is -1, and -1 * 0.1 - 40
    // is -40.1. The float's words come low first, so 0x0000, 0x3FC0 is 1.5, served as 3. A raw 0
    // with a scale of -1 must read 0, not -0. The extra fields start with a comma because they are
    // appended to others, in the sequence raw, unit, description.
    const struct
    {
        const char *line;
        std::vector<uint32_t> units;
        const char *values; // "" for the values as read
        const char *fields;
        const char *plain;
    } cases[] = {
        {"var D:100:1/s16 scale 0.01", {2734}, "[27.34]", ",\"raw\":[2734]", "27.34"},
        {"var D:100:1/s16 scale 0.1 offset -40 unit C",
         {0xFFFF},
         "[-40.1]",
         ",\"raw\":[-1],\"unit\":\"C\"",
         "-40.1"},
        {"var D:100:2 scale 0.5 offset 1", {3, 0}, "[2.5,1]", ",\"raw\":[3,0]", "2.5,1"},
        {"var CV32:200:2 scale 0.001", {70000}, "[70]", ",\"raw\":[70000]", "70"},
        {"var D:300:2/float scale 2", {0x0000, 0x3FC0}, "[3]", ",\"raw\":[1.5]", "3"},
        {"var D:100:2 scale -1", {0, 2}, "[0,-2]", ",\"raw\":[0,2]", "0,-2"},
        {"var D:100:1 unit kPa", {7}, "", ",\"unit\":\"kPa\"", "7"},
        {"var D:100:1 raw 0 27648 range 0 100 unit % description \"Valve A, inlet\"",
         {13824},
         "[50]",
         ",\"raw\":[13824],\"unit\":\"%\",\"description\":\"Valve A, inlet\"",
         "50"},
        {"var D:100:1 description pump", {7}, "", ",\"description\":\"pump\"", "7"},
        {"var D:100:2/hex", {0xFF, 1}, "", "", "0x00FF,0x0001"},
        {"var D:100:2", {31, 32}, "", "", "31,32"},
    };
    for (const auto &c : cases) {
        const Point p = pointOf(c.line);
        const ServedValues served = servedValues(p, c.units);
        // An unscaled point gives an empty text here, which tells the caller to serve the values
        // as they were read.
        EXPECT_EQ(text(served.values), c.values) << c.line;
        EXPECT_EQ(text(served.fields), c.fields) << c.line;
        EXPECT_EQ(std::string(plainValue(p, c.units, true).constData()), c.plain) << c.line;
        // With the last argument false the result is "null" for each of these points, whatever
        // units are passed, so old numbers do not appear as values.
        EXPECT_EQ(std::string(plainValue(p, c.units, false).constData()), "null") << c.line;
    }
}

// A /set takes the engineering value of a scaled point and writes the raw
// one, rounded to the nearest (halves away from zero), refused outside the
// raw format's range; lists with spaces and JSON arrays are taken as well.
TEST(GatewayPointValues, SetPayloadsBecomeRawUnits)
{
    // The first point is signed with a scale of 0.01, so its limits are -327.68 and 327.67; the
    // second takes two plain values and is used for the list and JSON forms.
    const char *const temp = "var D:100:1/s16 writable temp scale 0.01";
    const char *const level = "var D:100:2 writable level";
    // Rounding comes before the range check. 27.345 is raw 2734.5 and goes to 2735; -0.005 is raw
    // -0.5 and goes to -1, or 0xFFFF. With raw 0 to 27648 over 0 to 100, -0.001 is raw -0.28 and
    // is taken as 0, while -0.002 is raw -0.55, rounds to -1 and is refused by the unsigned
    // format. JSON may be an array or an object with the key "values"; the number of values has to
    // match the point.
    const struct
    {
        const char *line;
        const char *payload;
        std::vector<uint32_t> units; // empty: refused
        const char *why;
    } cases[] = {
        {temp, "27.34", {2734}, ""},
        {temp, "27.345", {2735}, ""},
        {temp, "-0.005", {0xFFFF}, ""},
        {temp, "-327.68", {0x8000}, ""},
        {temp, "327.67", {32767}, ""},
        {temp, "327.68", {}, "327.68 is raw 32768: invalid value '32768'"},
        {temp, "warm", {}, "invalid value 'warm' for temp"},
        {"var D:100:1 writable scale 0.1 offset -40", "-40", {0}, ""},
        {"var D:100:1 writable scale 0.1 offset -40", "-40.1", {}, "-40.1 is raw -1"},
        {"var D:100:1 writable scale 0.1 offset -40", "6513.5", {65535}, ""},
        {"var D:300:2/float writable scale 2", "3", {0x0000, 0x3FC0}, ""},
        {"var D:100:1 writable raw 0 27648 range 0 100", "50", {13824}, ""},
        {"var D:100:1 writable raw 0 27648 range 0 100", "100", {27648}, ""},
        {"var D:100:1 writable raw 0 27648 range 0 100", "-0.001", {0}, ""},
        {"var D:100:1 writable raw 0 27648 range 0 100", "-0.002", {}, "-0.002 is raw -1"},
        {level, "31,32", {31, 32}, ""},
        {level, " 31, 32 ", {31, 32}, ""},
        {level, "[33,34]", {33, 34}, ""},
        {level, "[ 33 , 34 ]", {33, 34}, ""},
        {level, "{\"values\":[35,36]}", {35, 36}, ""},
        {level, " { \"values\" : [ 1, 2 ] } ", {1, 2}, ""},
        {"var D:100:2/hex writable", "[\"0x00FF\",\"0x0001\"]", {0xFF, 1}, ""},
        {level, "[33,34", {}, "a JSON payload is"},
        {level, "{\"value\":[1,2]}", {}, "a JSON payload is"},
        {level, "1,2,3", {}, "level takes 2 value(s)"},
        {level, "[33]", {}, "level takes 2 value(s)"},
        {level, "", {}, "invalid value ''"},
    };
    for (const auto &c : cases) {
        const Point p = pointOf(c.line);
        std::vector<uint32_t> units;
        const std::string why = text(parseSet(p, QString::fromUtf8(c.payload), &units));
        // Refused rows have a reason in the table, so a payload accepted by mistake fails here:
        // its empty reason does not contain the expected text.
        if (c.units.empty()) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.payload << ": " << why;
        } else {
            EXPECT_EQ(why, "") << c.line << " <- " << c.payload;
            EXPECT_EQ(units, c.units) << c.line << " <- " << c.payload;
        }
    }
}

// A change of the values alone waits for the deadband (engineering units,
// from the last published value) and the shortest interval.
TEST(GatewayPointValues, DeadbandAndShortestInterval)
{
    using ms = std::chrono::milliseconds;
    // One point has only a deadband and the other only an interval, so each rule is tested without
    // the other.
    const char *const band = "var D:100:1/s16 scale 0.01 deadband 0.5";
    const char *const paced = "var D:100:1 publish-ms 1000";
    // A change equal to the deadband counts: 2700 to 2750 is exactly 0.5, 2749 is 0.49. One value
    // of a list is enough, as in 10 to 15, while two changes of 4 do not add up. The 2% of 0 to
    // 100 is 2 units or 552.96 raw steps, so 13824 to 14376 (552) waits and 14377 (553) is due.
    // The interval is met at exactly 1000 ms, but time alone does not make an unchanged value due.
    // With neither setting, any change is due at once.
    const struct
    {
        const char *line;
        std::vector<uint32_t> last, now;
        int sinceMs;
        bool due;
    } cases[] = {
        {band, {2700}, {2749}, 0, false},
        {band, {2700}, {2750}, 0, true},
        {band, {2700}, {2651}, 0, false},
        {band, {2700}, {2650}, 0, true},
        {band, {2700}, {2700}, 0, false},
        {"var D:100:2 deadband 5", {10, 10}, {14, 15}, 0, true},
        {"var D:100:2 deadband 5", {10, 10}, {14, 6}, 0, false},
        {paced, {1}, {2}, 999, false},
        {paced, {1}, {2}, 1000, true},
        {paced, {1}, {1}, 5000, false},
        {"var D:100:1 raw 0 27648 range 0 100 deadband 2%", {13824}, {14376}, 0, false},
        {"var D:100:1 raw 0 27648 range 0 100 deadband 2%", {13824}, {14377}, 0, true},
        {"var D:100:1 range 0 500 deadband 1%", {100}, {104}, 0, false},
        {"var D:100:1 range 0 500 deadband 1%", {100}, {95}, 0, true},
        {"var D:100:2/hex", {1, 2}, {1, 3}, 0, true},
        {"var D:100:1", {1}, {2}, 0, true},
    };
    for (const auto &c : cases) {
        const Point p = pointOf(c.line);
        EXPECT_EQ(valuesDue(p, c.last, c.now, ms(c.sinceMs)), c.due)
            << c.line << ": " << c.last[0] << " -> " << c.now[0] << " after " << c.sinceMs;
    }
}

// The link's lines on a flaky line: a change alone is told at once, changes
// within 10 s of a line are held and told as one line with their count.
// The first three cells of each row of the guide's table of topics.
std::vector<TopicDoc> guideTopics()
{
    // The directory is a string literal given to the build, joined to the file name at compile
    // time.
    QFile guide(QLatin1String(BRENLOW_DOCS_DIR "/gateway.md"));
    EXPECT_TRUE(guide.open(QIODevice::ReadOnly)) << BRENLOW_DOCS_DIR;
    const QString text = QString::fromUtf8(guide.readAll());
    // Finds the table by its exact header text. If the heading cells are reworded, this gives -1,
    // the check below fails, and the loop adds no rows.
    const int from = text.indexOf(QLatin1String("| Topic | Retained | QoS |"));
    EXPECT_GE(from, 0);
    std::vector<TopicDoc> rows;
    // Takes the text from the header up to the first blank line, which ends a Markdown table, and
    // splits it into rows.
    const QStringList lines =
        text.mid(from).section(QLatin1String("\n\n"), 0, 0).split(QLatin1Char('\n'));
    // The first two lines are the header and the dashes below it, so the data starts at index 2.
    for (int i = 2; from >= 0 && i < lines.size(); ++i) {
        const QStringList cells = lines[i].split(QLatin1String(" | "));
        // Four cells mean that the three wanted ones are followed by another, so none of them
        // carries the row's closing bar.
        if (cells.size() < 4)
            continue;
        // Splitting at " | " leaves the row's opening "| " on the first cell; its two characters
        // are cut off, and then the backticks around the topic.
        QString topic = cells[0].mid(2);
        topic.remove(QLatin1Char('`'));
        rows.push_back({topic, cells[1], cells[2]});
    }
    return rows;
}

// Compares the guide with the table the gateway itself gives out, row by row, so a topic added,
// changed or moved in one has to be changed in the other. The sizes are asserted first because the
// loop indexes both lists by the same number.
TEST(GatewayTopics, TheGuidesTableIsTheGatewaysOwn)
{
    const std::vector<TopicDoc> table = MqttLink::topicDocs();
    const std::vector<TopicDoc> guide = guideTopics();
    ASSERT_EQ(guide.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const std::string topic = table[i].topic.toStdString();
        EXPECT_EQ(guide[i].topic.toStdString(), topic) << i;
        EXPECT_EQ(guide[i].retained.toStdString(), table[i].retained.toStdString()) << topic;
        EXPECT_EQ(guide[i].qos.toStdString(), table[i].qos.toStdString()) << topic;
    }
}

// The names are compared with their case, as MQTT topics are: "Status" is free for a point while
// "status" is not. "value" and "set" are not among the gateway's own names either.
TEST(GatewayTopics, APointMayNotTakeTheGatewaysOwnName)
{
    for (const char *name : {"status", "session", "link", "diagnostics"})
        EXPECT_TRUE(MqttLink::isGatewayTopic(QLatin1String(name))) << name;
    for (const char *name : {"value", "set", "level", "Status"})
        EXPECT_FALSE(MqttLink::isGatewayTopic(QLatin1String(name))) << name;
}

TEST(GatewayLinkNotes, OneLinePerChangeAtMostOneEveryIntervalWithWhatWasHeld)
{
    using std::chrono::milliseconds;
    // The times are made up from a fixed base and handed in, so the test covers nearly a minute of
    // link changes without sleeping.
    const host::Clock::time_point t0 = host::Clock::time_point() + std::chrono::hours(1);
    const QString up = QLatin1String("controller answering: values live");
    const QString down = QLatin1String("controller not answering: values stale");
    struct Step
    {
        int atMs;
        bool up;
        QString line; // empty: none due
    };
    // The line at 500 opens the 10 s window. The changes at 1000, 2000 and 3000 are held, 9999 is
    // still too early, and 10500 tells them as 3 changes. The next line at 40000 starts a new
    // window with two changes, held until the call at 52000, which therefore says 12 s. That line
    // is due even though the link is up again, as last told: what counts is that it changed in
    // between.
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
    // One object goes through all the steps, since it carries the last state, the time of the last
    // line and the held count from call to call. The steps only make sense in this sequence.
    gateway::LinkNotes notes(milliseconds(10000));
    for (const Step &step : steps)
        EXPECT_EQ(notes.note(step.up, t0 + milliseconds(step.atMs)), step.line)
            << "at " << step.atMs << " ms";
}
