/*
 * Translates between the address texts people write and the unit indexes the simulator works with,
 * for each device area. One constant table drives it all: lookups by code or name yield a row, and
 * parsing and printing apply that row's radix and text offset in opposite directions.
 */
#include "sim/area_map.h"

namespace sim {

namespace {

// The rows are indexed by AreaCode, so their order must match the enum.
const AreaInfo Areas[AreaCount] = {
    {"X", true, 0x0080, 0, 264, 0, 8},       {"Y", true, 0x00A0, 0, 264, 0, 8},
    {"M", true, 0x0100, 0, 8000, 0, 10},     {"SM", true, 0x01E0, 0, 320, 8000, 10},
    {"S", true, 0x0000, 0, 1200, 0, 10},     {"T", true, 0x00C0, 0, 320, 0, 10},
    {"C", true, 0x01C0, 0, 320, 0, 10},      {"D", false, 0x1000, 2, 8000, 0, 10},
    {"SD", false, 0x0E00, 2, 256, 8000, 10}, {"TV", false, 0x0800, 2, 256, 0, 10},
    {"CV", false, 0x0A00, 2, 200, 0, 10},    {"CV32", false, 0x0C00, 4, 56, 200, 10},
};

} // namespace

const AreaInfo *areaInfo(int areaType)
{
    if (areaType < 0 || areaType >= AreaCount)
        return nullptr;
    return &Areas[areaType];
}

int areaCodeOfName(const std::string &name)
{
    for (int code = 0; code < AreaCount; ++code) {
        if (name == Areas[code].name)
            return code;
    }
    return -1;
}

bool parseAddress(int areaType, const std::string &text, unsigned *index)
{
    const AreaInfo *area = areaInfo(areaType);
    // Nine digits at most keep value below 2^32, so the sum cannot overflow even a 32-bit unsigned
    // long.
    if (!area || text.empty() || text.size() > 9)
        return false;
    unsigned long value = 0;
    for (char c : text) {
        const int digit = c - '0';
        if (digit < 0 || digit >= area->radix)
            return false;
        value = value * area->radix + digit;
    }
    // The offset is compared first because the unsigned subtraction would wrap below it. For SM,
    // "8005" gives index 5 and "8320" is refused; for X, octal "17" gives 15.
    if (value < area->textOffset || value - area->textOffset >= area->capacity)
        return false;
    *index = static_cast<unsigned>(value - area->textOffset);
    return true;
}

std::string addressText(int areaType, unsigned index)
{
    const AreaInfo *area = areaInfo(areaType);
    if (!area)
        return std::string();
    unsigned long value = static_cast<unsigned long>(index) + area->textOffset;
    std::string digits;
    // The body runs once even for zero, which gives "0" and not an empty text.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + value % area->radix));
        value /= area->radix;
    } while (value != 0);
    return digits;
}

std::string addressRange(int areaType)
{
    const AreaInfo *area = areaInfo(areaType);
    if (!area)
        return std::string();
    return addressText(areaType, 0) + " to " + addressText(areaType, area->capacity - 1)
        + (area->radix == 8 ? " (octal)" : "");
}

std::string areaNames()
{
    std::string names;
    for (const AreaInfo &area : Areas)
        names += (names.empty() ? "" : ", ") + std::string(area.name);
    return names;
}

} // namespace sim
