// The controller's device areas as its memory holds them: where each area starts in the
// flat byte memory, how many units it has, and how its address texts are written.
#ifndef BRENLOW_SIM_AREA_MAP_H
#define BRENLOW_SIM_AREA_MAP_H

#include <cstdint>
#include <string>

namespace sim {

enum AreaCode {
    AreaX = 0,
    AreaY,
    AreaM,
    AreaSM,
    AreaS,
    AreaT,
    AreaC,
    AreaD,
    AreaSD,
    AreaTV,
    AreaCV,
    AreaCV32,
    AreaCount
};

struct AreaInfo
{
    const char *name;
    bool bitArea;
    unsigned byteBase;   // byte address of bit 0 / of unit 0
    unsigned unitBytes;  // bytes per unit of a word area (2, or 4 for CV32); 0 for bit areas
    unsigned capacity;   // units: bits, words or counters
    unsigned textOffset; // address text of unit 0 (8000 for SM/SD, 200 for CV32)
    int radix;           // 8 for X/Y, 10 otherwise
};

const AreaInfo *areaInfo(int areaType);      // null outside 0..11
int areaCodeOfName(const std::string &name); // -1 when unknown (case-sensitive)

// Parses an address text strictly (digits of the area's radix only, at or above the
// area's offset, inside its capacity) into a unit index. False when it is none.
bool parseAddress(int areaType, const std::string &text, unsigned *index);
// The address text of unit index of an area, the inverse of parseAddress.
std::string addressText(int areaType, unsigned index);
// The address texts an area takes, for messages: "0 to 407 (octal)", "8000 to 8255".
std::string addressRange(int areaType);
// Every area name, for messages: "X, Y, M, ..., CV32".
std::string areaNames();

} // namespace sim

#endif
