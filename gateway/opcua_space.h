// What the gateway's OPC UA server serves, before any OPC UA stack: its
// settings and users, the lines it serves (a name, the screen's points, the view of the values, the
// queue of writes), each point's node name and data type, the quality of its
// value from the host core's rules, and the UNECE code of a unit's text.
#ifndef BRENLOW_GATEWAY_OPCUA_SPACE_H
#define BRENLOW_GATEWAY_OPCUA_SPACE_H

#include "gateway/screen.h"
#include "gateway/served_view.h"
#include "gateway/write_queue.h"

#include <QtCore/QString>

#include <vector>

namespace gateway {

struct OpcuaUser
{
    QString name;
    QByteArray password;
};

struct OpcuaSettings
{
    QString host = QString::fromLatin1("127.0.0.1");
    int port = 4840;
    QString pki;                  // the state folder: own certificate, trusted/, rejected/
    QString cert, key;            // the server's own, else created into pki
    QString usersFile;            // NAME:PASSWORD per line
    std::vector<OpcuaUser> users; // as read from it; the server wipes them once it holds its own
    bool anonymous = false;
    bool allowInsecure = false; // security policy None off loopback
    int maxSessions = 32;
    int maxSubscriptions = 64;
    int maxMonitoredItems = 4096;
    int maxMessageBytes = 4 * 1024 * 1024;
    int writeMaxAgeS = 10;
};

// The policy None is offered: on a loopback address, or when allowed.
bool opcuaOffersNone(const OpcuaSettings &settings);

// Reads a users file: NAME:PASSWORD per line, # comments and blank lines
// skipped; empty on success, else "FILE:LINE: why".
QString readOpcuaUsers(const QString &path, std::vector<OpcuaUser> *users);

// One line as the address space holds it: an object named name, a Variable
// per point of screen, whose values are the view's snapshot's from firstVar.
struct OpcuaLine
{
    QString name;
    const Screen *screen = nullptr;
    const ServedView *view = nullptr;
    WriteQueue *queue = nullptr;
    size_t firstVar = 0;
};

// A point's string NodeId in namespace 1: NAME with one line, LINE/NAME
// with several.
QString opcuaNodeName(const QString &line, const QString &point, size_t lineCount);

// The data types the points take.
enum class OpcuaType { Boolean, UInt16, Int16, UInt32, Int32, Float, Double };

// A point's data type: from its format, Double for a scaled point.
OpcuaType opcuaType(const Point &point);
// How many values a point has (its count is in the area's units).
int opcuaValueCount(const Point &point);

// A value's truth as OPC UA names it: Good while it was read well in the
// last cycle; never read, WaitingForInitialData; stale by the host's rule
// (the last read failed, no link, the controller not answering or not read
// since it answered again), LastUsableValue, the last value with its own
// time.
enum class OpcuaQuality { Good, WaitingForInitialData, LastUsableValue };

OpcuaQuality opcuaQuality(const ServedView &view, const host::ScreenVarState &var,
                          const host::Snapshot &s);

// The UNECE common code of a unit's text as the OPC UA unit id encodes it
// (its letters, one byte each, high first); -1 for a text not known.
int uneceUnitId(const QString &unit);

} // namespace gateway

#endif
