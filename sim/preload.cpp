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

bool parseValue(const std::string &text, uint32_t largest, uint32_t *value)
{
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

bool parseItem(const std::string &item, Preload *preload)
{
    const size_t colon = item.find(':');
    const size_t equals = item.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || equals == std::string::npos)
        return false;
    const int areaType = areaCodeOfName(item.substr(0, colon));
    if (areaType < 0)
        return false;
    preload->areaType = areaType;
    return parseAddress(areaType, item.substr(colon + 1, equals - colon - 1), &preload->index)
        && parseValue(item.substr(equals + 1), largestValue(areaType), &preload->value);
}

} // namespace

bool parsePreloads(const std::string &text, std::vector<Preload> *items, std::string *error)
{
    size_t begin = 0;
    for (;;) {
        const size_t comma = text.find(',', begin);
        const std::string item =
            text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        Preload preload{};
        if (!parseItem(item, &preload)) {
            *error = "bad preload item '" + item + "'";
            return false;
        }
        items->push_back(preload);
        if (comma == std::string::npos)
            return true;
        begin = comma + 1;
    }
}

void applyPreload(Controller &controller, const Preload &item)
{
    const int index = static_cast<int>(item.index);
    if (areaInfo(item.areaType)->bitArea)
        controller.setBit(item.areaType, index, item.value != 0);
    else if (item.areaType == AreaCV32)
        controller.setCounter(index, item.value);
    else
        controller.setWord(item.areaType, index, static_cast<uint16_t>(item.value));
}

} // namespace sim
