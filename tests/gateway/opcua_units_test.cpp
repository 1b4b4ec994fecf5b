// The OPC UA server's rules before any stack: node names with one line and
// several, each format's data type and count of values, the UNECE codes of
// units, the users file, and which --opcua-... options go together.
#include "gateway/gateway_options.h"
#include "gateway/opcua_space.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using namespace gateway;

// The comparisons use std::string so that a failed check prints readable text. The conversion
// gives UTF-8.
std::string text(const QString &s)
{
    return s.toStdString();
}

// Sends one screen line through the real loader by way of a temporary file and returns the first
// point it yields. A failed load is reported but does not stop the function, so an empty list
// gives a default Point rather than front() of an empty vector.
Point pointOf(const char *line)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(line);
    file.write("\n");
    // Closing flushes the buffered text to disk, where the loader opens it by name. The file
    // itself stays until the QTemporaryFile is destroyed.
    file.close();
    Screen screen;
    EXPECT_EQ(text(loadScreen(file.fileName(), &screen)), "") << line;
    return screen.points.empty() ? Point() : screen.points.front();
}

// The usage error of the gateway's command line with --port, a one-point
// screen and the arguments given.
std::string optionsError(std::vector<QByteArray> extra, GatewayOptions *options)
{
    // The screen file is removed when this function returns, so its path in the options is good
    // during the parse and not afterwards.
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write("var D:0:1\n");
    file.flush();
    // The first entry stands for the program's name, as in main's argv. The arguments under test
    // come after a base that is complete apart from a server to run.
    std::vector<QByteArray> args = {"brenlow-gateway", "--port", "/dev/null", "--screen",
                                    file.fileName().toLocal8Bit()};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers lead into the buffers of args, so args has to outlive the parse, and the loop
    // has to take its elements by reference: a copy's buffer would be gone after each turn.
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    return text(parseGatewayOptions(int(argv.size()), argv.data(), options));
}

// The error of reading a users file of the text given.
std::string usersError(const char *contents, std::vector<OpcuaUser> *users)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    file.write(contents);
    file.close();
    const QString error = readOpcuaUsers(file.fileName(), users);
    return text(error);
}

} // namespace

TEST(OpcuaSpace, NodeNamesCarryTheLineOnlyWithSeveral)
{
    // The two calls differ only in the last argument, the number of lines: 1 gives the bare name,
    // 2 puts the line's name and a slash before it.
    EXPECT_EQ(text(opcuaNodeName(QString::fromLatin1("line1"), QString::fromLatin1("oil"), 1)),
              "oil");
    EXPECT_EQ(text(opcuaNodeName(QString::fromLatin1("line1"), QString::fromLatin1("oil"), 2)),
              "line1/oil");
}

// Count is in the area's words: a pair-of-words format is one value per two.
TEST(OpcuaSpace, DataTypeAndValuesFromTheFormat)
{
    // Four words as u32-hi make 4 / 2 = 2 values, and two words as hex stay 2. A scale, an offset
    // or a range with raw limits turns the type into Double without changing the count, while a
    // range alone leaves the format's own type.
    const struct
    {
        const char *line;
        OpcuaType type;
        int values;
    } cases[] = {
        {"var X:0:8", OpcuaType::Boolean, 8},
        {"var M:0:1", OpcuaType::Boolean, 1},
        {"var D:0:3", OpcuaType::UInt16, 3},
        {"var D:0:1/s16", OpcuaType::Int16, 1},
        {"var D:0:2/hex", OpcuaType::UInt16, 2},
        {"var D:0:2/u32", OpcuaType::UInt32, 1},
        {"var D:0:4/u32-hi", OpcuaType::UInt32, 2},
        {"var D:0:2/s32", OpcuaType::Int32, 1},
        {"var D:0:2/s32-hi", OpcuaType::Int32, 1},
        {"var D:100:2/float", OpcuaType::Float, 1},
        {"var D:100:6/float-hi", OpcuaType::Float, 3},
        {"var CV32:200:2", OpcuaType::UInt32, 1},
        {"var CV32:200:4/s32", OpcuaType::Int32, 2},
        {"var CV32:200:2/hex", OpcuaType::UInt32, 1},
        {"var D:0:1/s16 scale 0.1", OpcuaType::Double, 1},
        {"var D:0:2/float offset 3", OpcuaType::Double, 1},
        {"var D:0:2 range 0 10 raw 0 100", OpcuaType::Double, 2},
        {"var D:0:1 range 0 10", OpcuaType::UInt16, 1},
    };
    for (const auto &c : cases) {
        const Point p = pointOf(c.line);
        // Both sides are cast to int so that a mismatch prints as numbers.
        EXPECT_EQ(int(opcuaType(p)), int(c.type)) << c.line;
        EXPECT_EQ(opcuaValueCount(p), c.values) << c.line;
    }
}

TEST(OpcuaSpace, UnitIdsOfKnownUnitsAndNoneForOthers)
{
    // Packs a code's characters into one integer, eight bits apiece with the first character
    // highest: "P1" is 0x50 then 0x31, which gives 0x5031 or 20529. The codes are ASCII, so no
    // result is negative and none can be taken for the -1 of an unknown unit.
    const auto id = [](const char *code) {
        int v = 0;
        for (const char *c = code; *c; ++c)
            v = (v << 8) | *c;
        return v;
    };
    // The degree sign is two bytes in UTF-8, so fromLatin1 would make two wrong characters of it.
    EXPECT_EQ(uneceUnitId(QString::fromUtf8("°C")), id("CEL"));
    EXPECT_EQ(uneceUnitId(QString::fromLatin1("bar")), id("BAR"));
    EXPECT_EQ(uneceUnitId(QString::fromLatin1("%")), id("P1"));
    EXPECT_EQ(uneceUnitId(QString::fromLatin1("mm")), id("MMT"));
    EXPECT_EQ(uneceUnitId(QString::fromLatin1("m")), id("MTR"));
    EXPECT_EQ(uneceUnitId(QString::fromLatin1("m3/h")), id("MQH"));
    // The match is on the exact symbol: a spelled-out word, a "C" without its degree sign and a
    // null string all give -1.
    EXPECT_EQ(uneceUnitId(QString::fromLatin1("degrees")), -1);
    EXPECT_EQ(uneceUnitId(QString::fromLatin1("C")), -1);
    EXPECT_EQ(uneceUnitId(QString()), -1);
}

// A line splits at its first colon, so "bob:with:colons" leaves "with:colons" as the password.
// Comment lines and blank lines yield no user, and the carriage return of a CRLF ending must not
// end up in the password.
TEST(OpcuaUsers, NamePasswordLines)
{
    std::vector<OpcuaUser> users;
    EXPECT_EQ(usersError("# operators\nalice:s3cret\n\nbob:with:colons\r\n", &users), "");
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(text(users[0].name), "alice");
    EXPECT_EQ(std::string(users[0].password.constData()), "s3cret");
    EXPECT_EQ(text(users[1].name), "bob");
    EXPECT_EQ(std::string(users[1].password.constData()), "with:colons");
}

TEST(OpcuaUsers, RefusesWhatIsNoUser)
{
    // The messages count lines from 1, and a repeated name is reported at its second line. A file
    // of comments alone fails as a whole, so its message is matched without a line number.
    const struct
    {
        const char *contents;
        const char *error;
    } cases[] = {
        {"alice\n", ":1: give NAME:PASSWORD"},
        {":secret\n", ":1: give NAME:PASSWORD"},
        {"alice:\n", ":1: give NAME:PASSWORD"},
        {"alice:a\nalice:b\n", ":2: the user 'alice' is given twice"},
        {"# nobody\n", "names no user"},
    };
    for (const auto &c : cases) {
        // A fresh list for each case keeps the users of one file out of the next.
        std::vector<OpcuaUser> users;
        const std::string error = usersError(c.contents, &users);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.contents << ": " << error;
    }
}

TEST(OpcuaOptions, WhatGoesTogether)
{
    // The first row is a complete set, and the others mostly leave out or spoil one part of it.
    // The row without --opcua-pki expects an error only while STATE_DIRECTORY is unset, because
    // that variable can supply the folder.
    const struct
    {
        std::vector<QByteArray> args;
        const char *error; // empty: taken
    } cases[] = {
        {{"--opcua-listen", "4840", "--opcua-pki", "/tmp/pki", "--opcua-anonymous"}, ""},
        {{"--opcua-listen", "4840", "--opcua-pki", "/tmp/pki"}, "give --opcua-users FILE"},
        {{"--opcua-listen", "4840", "--opcua-anonymous"}, "--opcua-pki: give the folder"},
        {{"--modbus-listen", "1502", "--opcua-anonymous"}, "need --opcua-listen"},
        {{"--modbus-listen", "1502", "--opcua-max-sessions", "5"}, "need --opcua-listen"},
        {{"--opcua-listen", "4840", "--opcua-pki", "/tmp/pki", "--opcua-anonymous", "--opcua-cert",
          "c.der"},
         "--opcua-cert and --opcua-key go together"},
        {{"--opcua-listen", "4840", "--opcua-pki", "/tmp/pki", "--opcua-anonymous",
          "--opcua-max-sessions", "0"},
         "--opcua-max-sessions: '0' is not a number from 1"},
        {{"--opcua-listen", "4840", "--opcua-pki", "/tmp/pki", "--opcua-anonymous=yes"},
         "--opcua-anonymous takes no value"},
        // The users file is read with the options, so that --check finds its trouble.
        {{"--opcua-listen", "4840", "--opcua-pki", "/tmp/pki", "--opcua-users",
          "/nonexistent/users"},
         "--opcua-users: cannot read /nonexistent/users"},
    };
    for (const auto &c : cases) {
        GatewayOptions o;
        const std::string error = optionsError(c.args, &o);
        // An accepted command line needs an exact comparison: searching for an empty string
        // succeeds in any text, so find() would let every error pass.
        if (!*c.error)
            EXPECT_EQ(error, "") << c.args.front().constData();
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(OpcuaOptions, UsersReadWithTheOptions)
{
    // This object has to live past the parse, since the file is deleted with it.
    QTemporaryFile users;
    ASSERT_TRUE(users.open());
    users.write("alice:s3cret\n");
    users.close();
    GatewayOptions o;
    EXPECT_EQ(optionsError({"--opcua-listen", "4840", "--opcua-pki", "/tmp/pki", "--opcua-users",
                            users.fileName().toLocal8Bit()},
                           &o),
              "");
    // The check has to stop the test here, as the next line indexes the list.
    ASSERT_EQ(o.opcua.users.size(), 1u);
    EXPECT_EQ(text(o.opcua.users[0].name), "alice");
    EXPECT_FALSE(o.opcua.anonymous);
}

TEST(OpcuaOptions, ListenAddressLimitsAndTheStateFolderOfSystemd)
{
    GatewayOptions o;
    // Without STATE_DIRECTORY the missing folder is the error, even though the other options are
    // good. The same arguments are then parsed again with the variable set.
    ASSERT_EQ(optionsError({"--opcua-listen", "4841", "--opcua-anonymous", "--opcua-max-sessions",
                            "7", "--opcua-max-message-bytes", "65536"},
                           &o),
              "--opcua-pki: give the folder of the server's certificate and the trusted "
              "clients' (trusted/)");
    // The value is a colon-separated list. The first entry is used, with "/opcua" added, as the
    // check of pki below shows.
    setenv("STATE_DIRECTORY", "/var/lib/brenlow-gateway:/var/lib/other", 1);
    GatewayOptions s;
    EXPECT_EQ(optionsError({"--opcua-listen", "4841", "--opcua-anonymous", "--opcua-max-sessions",
                            "7", "--opcua-max-message-bytes", "65536"},
                           &s),
              "");
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run. The check above is an EXPECT, which lets a failure still reach this line.
    unsetenv("STATE_DIRECTORY");
    EXPECT_TRUE(s.opcuaGiven);
    // A port given without an address means loopback.
    EXPECT_EQ(text(s.opcua.host), "127.0.0.1");
    EXPECT_EQ(s.opcua.port, 4841);
    EXPECT_EQ(s.opcua.maxSessions, 7);
    EXPECT_EQ(s.opcua.maxMessageBytes, 65536);
    EXPECT_EQ(text(s.opcua.pki), "/var/lib/brenlow-gateway/opcua");
    // None only where nobody else listens in.
    EXPECT_TRUE(opcuaOffersNone(s.opcua));
    // Listening on all interfaces withdraws None, and allowInsecure alone brings it back with the
    // same host.
    s.opcua.host = QString::fromLatin1("0.0.0.0");
    EXPECT_FALSE(opcuaOffersNone(s.opcua));
    s.opcua.allowInsecure = true;
    EXPECT_TRUE(opcuaOffersNone(s.opcua));
}
