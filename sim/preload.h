// Values the controller holds before the first frame: --preload AREA:ADDRESS=V,...
#ifndef BRENLOW_SIM_PRELOAD_H
#define BRENLOW_SIM_PRELOAD_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Controller;

struct Preload
{
    int areaType;
    unsigned index; // unit index within the area
    uint32_t value;
};

// Items separated by commas. AREA:ADDRESS=VALUE sets one unit, with the address in the
// area's own text (octal for X/Y, from 8000 for SM/SD, from 200 for CV32) and a decimal
// value that fits the unit (bits 0/1, words 0-65535, CV32 32 bits); a bare VALUE sets the
// unit after the one before it ("D:100=7,8,9" sets D 100 to 102). Appends one Preload
// per unit to *items; false, with *items as it was and *error saying what is wrong and
// what is allowed.
bool parsePreloads(const std::string &text, std::vector<Preload> *items, std::string *error);

void applyPreload(Controller &controller, const Preload &item);

} // namespace sim

#endif
