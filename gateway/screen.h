// What the gateway serves, from a screen file of the host's family:
//   var ARG [writable] [NAME] [SETTING VALUE]...
//                                      a value published on MQTT as NAME;
//                                      settings scale, offset, raw,
//                                      range, unit, description,
//                                      deadband, publish-ms
//   modbus TABLE START ARG [writable] [order hi|lo] [scaled float [SETTING VALUE]...]
//                                      a value on a Modbus table from START;
//                                      settings scale, offset, raw, range
// ARG as the host's --var takes it. Only these are polled.
#ifndef BRENLOW_GATEWAY_SCREEN_H
#define BRENLOW_GATEWAY_SCREEN_H

#include "host/cli/options.h"

#include <QtCore/QString>

#include <vector>

namespace gateway {

enum class Table { Coils, Discrete, Holding, Input };

const char *tableName(Table table);

// A value on MQTT: its state topic is PREFIX/topic.
struct Point
{
    host::VarSpec var;
    bool writable = false;
    QString topic;
    // Served as raw * scale + offset, and written back the other way, when
    // scaled (either given).
    bool scaled = false;
    double scale = 1;
    double offset = 0;
    QString unit;
    QString description;
    // The engineering range, when given: a raw range maps onto it, a
    // deadband in percent is of it.
    bool ranged = false;
    double rangeLow = 0, rangeHigh = 0;
    // A change of the values alone is published only once some value moved
    // by deadband (engineering units) or more from the last published, and
    // no sooner than minIntervalMs after the point's last publish.
    double deadband = 0;
    int minIntervalMs = 0;
};

// The order of the two registers of a 32-bit value (a counter or a
// pair-of-words format): as the controller's memory holds the words (low
// first but for the -hi formats), or as the mapping's "order" says.
enum class RegisterOrder { AsMemory, LowFirst, HighFirst };

// A value on a Modbus table: one entry per bit, per word, two per "CV32"
// counter, from start on.
struct Mapping
{
    Table table = Table::Holding;
    int start = 0;
    host::VarSpec var;
    bool writable = false;
    RegisterOrder order = RegisterOrder::AsMemory;
    // "scaled float": each value served as a float pair of its engineering
    // value, scaled as scaling's point (its var the mapping's); else raw.
    bool scaledFloat = false;
    Point scaling;

    // The registers or bits served: two per value when scaled, else as read.
    int entries() const;
    int end() const { return start + entries(); }
};

// The entries of one value of a register mapping, written whole: two for a
// scaled value, a "CV32" counter or a pair of words, else one.
int entriesPerValue(const Mapping &m);

struct Screen
{
    std::vector<Point> points;
    std::vector<Mapping> mappings;
};

// Adds the file's items to *screen; empty on success, else "FILE:LINE: why".
QString loadScreen(const QString &path, Screen *screen);

// The variables the session polls: the points, then the mappings.
std::vector<host::VarSpec> polledVars(const Screen &screen);

} // namespace gateway

#endif
