// A point's values between the controller and MQTT: engineering values
// (raw * scale + offset) for a scaled point, the plain value payload, the
// payloads a /set takes and the raw units they become, and when a change of
// the values alone is published (deadband, shortest interval).
#ifndef BRENLOW_GATEWAY_POINT_VALUES_H
#define BRENLOW_GATEWAY_POINT_VALUES_H

#include "gateway/screen.h"
#include "gateway/served_view.h"
#include "host/platform/steady_clock.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <vector>

namespace gateway {

// One number per value from the point's units, as the point serves them
// (scaled when it is); NaN for a float that is no number.
std::vector<double> servedNumbers(const Point &point, const std::vector<uint32_t> &units);

// A scaled point's values, raw values and unit in its state; a point with
// a unit or a description alone adds them; else nothing (the values as
// read).
ServedValues servedValues(const Point &point, const std::vector<uint32_t> &units);

// The payload of PREFIX/NAME/value: the values as served, separated by
// commas, or "null" when there is none to serve live.
QByteArray plainValue(const Point &point, const std::vector<uint32_t> &units, bool live);

// The value texts of a /set payload: "V1,V2" (spaces around the commas
// allowed), a JSON array "[V1,V2]" or {"values":[V1,V2]}; empty on success.
QString setItems(const QString &payload, QStringList *items);

// A /set payload as the point's units: engineering values of a scaled
// point made raw (integers rounded to the nearest, halves away from zero),
// in the point's format and count; empty on success, else why not.
QString parseSet(const Point &point, const QString &payload, std::vector<uint32_t> *units);

// Whether a change of the values alone, from the units last published
// (sinceLast ago) to now, is published now: its shortest interval has
// passed and some value moved, by the point's deadband or more when it has
// one.
bool valuesDue(const Point &point, const std::vector<uint32_t> &last,
               const std::vector<uint32_t> &now, host::Clock::duration sinceLast);

} // namespace gateway

#endif
