/*
 * Parses a comma-separated list of unit values into Preload records and writes such records into a
 * controller. An item with an equals sign names its area and address and starts a run; a bare
 * value extends that run by one unit, so the Run carried from item to item gives bare values their
 * place. Area names, address syntax and capacities come from the area map. Applying a record does
 * no checks of its own and relies on the ranges enforced while parsing.
 */
#include "sim/preload.h"

#include "sim/area_map.h"
#include "sim/controller.h"

namespace sim {

namespace {

uint32_t largestValue(int areaType)
{
    if (areaInfo(areaType)->bitArea)
        return 1;
    return areaType == AreaCV32 ? 0xFFFFFFFFu : 0xFFFFu;
}

// Accepts plain decimal digits only, so signs, spaces and hex are refused. *value is written only
// on success.
bool parseValue(const std::string &text, uint32_t largest, uint32_t *value)
{
    // Ten digits are enough for 4294967295, and even 9999999999 fits the 64-bit sum, so v cannot
    // overflow before it is compared with largest. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > largest)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The item that bare values continue: where it began and how many units it has so far.
struct Run
{
    int areaType = -1;
    std::string address;
    unsigned first = 0;
    unsigned units = 0;
};

std::string valueError(const std::string &text, int areaType)
{
    return "invalid value '" + text + "' for area " + areaInfo(areaType)->name + " (0 to "
        + std::to_string(largestValue(areaType)) + ")";
}

// "AREA:ADDRESS=VALUE": starts a new run.
bool parseItem(const std::string &item, size_t equals, Run *run, Preload *preload,
               std::string *error)
{
    const size_t colon = item.find(':');
    // A colon after the equals sign belongs to the value, as in "5=D:1". Refusing it also keeps
    // the length equals - colon - 1 below from wrapping around.
    if (colon == std::string::npos || colon > equals) {
        *error = "'" + item + "' is not AREA:ADDRESS=VALUE";
        return false;
    }
    const std::string name = item.substr(0, colon);
    const int areaType = areaCodeOfName(name);
    if (areaType < 0) {
        *error = "unknown area '" + name + "' (areas: " + areaNames() + ")";
        return false;
    }
    const std::string address = item.substr(colon + 1, equals - colon - 1);
    unsigned index = 0;
    if (!parseAddress(areaType, address, &index)) {
        *error = "invalid address '" + address + "' for area " + name + " (addresses "
            + addressRange(areaType) + ")";
        return false;
    }
    const std::string value = item.substr(equals + 1);
    if (!parseValue(value, largestValue(areaType), &preload->value)) {
        *error = valueError(value, areaType);
        return false;
    }
    *run = Run{areaType, address, index, 1};
    preload->areaType = areaType;
    preload->index = index;
    return true;
}

// A bare VALUE: the unit after the run's last one.
bool continueRun(const std::string &item, Run *run, Preload *preload, std::string *error)
{
    // A fresh Run has areaType -1, so a list that opens with a bare value, or an empty text, ends
    // here before areaInfo() is asked about a missing area.
    if (run->areaType < 0) {
        *error = "value '" + item + "' follows no AREA:ADDRESS=VALUE";
        return false;
    }
    if (!parseValue(item, largestValue(run->areaType), &preload->value)) {
        *error = valueError(item, run->areaType);
        return false;
    }
    const AreaInfo *area = areaInfo(run->areaType);
    // Counted before the check so that the message includes the unit that does not fit. With first
    // 10 and capacity 12, the second unit gets index 11 and passes; the third makes 13 and is
    // refused.
    ++run->units;
    if (run->first + run->units > area->capacity) {
        *error = std::string(area->name) + ":" + run->address + " with "
            + std::to_string(run->units) + " unit(s) runs past the end of area " + area->name
            + " (addresses " + addressRange(run->areaType) + ")";
        return false;
    }
    preload->areaType = run->areaType;
    preload->index = run->first + run->units - 1;
    return true;
}

} // namespace

bool parsePreloads(const std::string &text, std::vector<Preload> *items, std::string *error)
{
    // Collected apart from *items, so a bad item late in the list leaves the caller's vector
    // untouched.
    std::vector<Preload> parsed;
    Run run;
    size_t begin = 0;
    for (;;) {
        // An empty item, from a doubled or trailing comma, is not skipped: it goes to
        // continueRun() and fails there as an invalid value.
        const size_t comma = text.find(',', begin);
        const std::string item =
            text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        const size_t equals = item.find('=');
        Preload preload{};
        const bool ok = equals == std::string::npos
            ? continueRun(item, &run, &preload, error)
            : parseItem(item, equals, &run, &preload, error);
        if (!ok)
            return false;
        parsed.push_back(preload);
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    items->insert(items->end(), parsed.begin(), parsed.end());
    return true;
}

void applyPreload(Controller &controller, const Preload &item)
{
    const int index = static_cast<int>(item.index);
    // The area decides which setter takes the value. For a word area the cast to 16 bits loses
    // nothing, because parsing has already limited the value to 65535.
    if (areaInfo(item.areaType)->bitArea)
        controller.setBit(item.areaType, index, item.value != 0);
    else if (item.areaType == AreaCV32)
        controller.setCounter(index, item.value);
    else
        controller.setWord(item.areaType, index, static_cast<uint16_t>(item.value));
}

} // namespace sim
