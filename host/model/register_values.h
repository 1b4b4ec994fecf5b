// Values between the user's numbers and the driver's host value format: one
// byte per bit, two bytes per word and four per "CV32" counter, low byte first.
#ifndef BRENLOW_HOST_REGISTER_VALUES_H
#define BRENLOW_HOST_REGISTER_VALUES_H

#include "host/model/area_table.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <vector>

namespace host {

class DriverApi;

QByteArray encodeValues(const AreaSpec &area, const std::vector<uint32_t> &values);

// The driver's count for that many units: bits, words, or two words per counter.
int driverCount(const AreaSpec &area, int units);

// Reads the driver's image with GetRegisterData: count as the driver counts,
// one value per unit back. Empty when the driver refuses the address.
std::vector<uint32_t> readValues(DriverApi &driver, const Location &location, int count);

} // namespace host

#endif
