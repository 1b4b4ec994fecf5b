// What the gateway serves, from a screen file of the host's family:
//   var ARG [writable] [NAME]          a value published on MQTT as NAME
//   modbus TABLE START ARG [writable] [order hi|lo]
//                                      a value on a Modbus table from START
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
};

// A value on a Modbus table: one entry per bit, per word, two per "CV32"
// counter, from start on. The two registers of a 32-bit value (a counter or
// a pair-of-words format) come low word first, or high first when asked.
struct Mapping
{
    Table table = Table::Holding;
    int start = 0;
    host::VarSpec var;
    bool writable = false;
    bool highFirst = false;

    int entries() const { return var.count; }
    int end() const { return start + var.count; }
};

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
