#include "host/model/register_values.h"

#include "host/run/driver_api.h"

namespace host {

namespace {

int bytesPerUnit(const AreaSpec &area)
{
    return area.bitArea ? 1 : 2 * area.wordsPerUnit;
}

} // namespace

QByteArray encodeValues(const AreaSpec &area, const std::vector<uint32_t> &values)
{
    const int width = bytesPerUnit(area);
    QByteArray bytes;
    for (uint32_t v : values) {
        for (int b = 0; b < width; ++b)
            bytes.append(char((v >> (8 * b)) & 0xFF));
    }
    return bytes;
}

int driverCount(const AreaSpec &area, int units)
{
    return units * area.wordsPerUnit;
}

std::vector<uint32_t> readValues(DriverApi &driver, const Location &location, int count)
{
    const AreaSpec &area = *location.area;
    const int units = unitsOfCount(area, count);
    const int width = bytesPerUnit(area);
    QByteArray bytes(units * width, '\0');
    std::vector<uint32_t> values;
    if (driver.GetRegisterData(QLatin1String(area.name), area.areaType, location.address, 0, bytes,
                               count)
        != 1)
        return values;
    for (int u = 0; u < units && (u + 1) * width <= bytes.size(); ++u) {
        uint32_t v = 0;
        for (int b = 0; b < width; ++b)
            v |= uint32_t(quint8(bytes.at(u * width + b))) << (8 * b);
        values.push_back(v);
    }
    return values;
}

} // namespace host
