/*
 * Renders the controller's memory as JSON text and puts text on disk through a temporary file and
 * a rename. memoryJson reads each unit through unitValue, which picks the controller call that
 * fits the area. writeFileAtomically knows nothing of JSON: the caller passes it the finished
 * text.
 */
#include "sim/dump.h"

#include "sim/area_map.h"
#include "sim/controller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <system_error>
#include <windows.h>
#endif

namespace sim {

namespace {

uint32_t unitValue(const Controller &controller, int areaType, unsigned index)
{
    const int i = static_cast<int>(index);
    if (areaInfo(areaType)->bitArea)
        return controller.bit(areaType, i) ? 1 : 0;
    // Must come before word(), which on CV32 reaches 16-bit halves: a counter at 70000 would be
    // split into 4464 and 1.
    if (areaType == AreaCV32)
        return controller.counter(i);
    return controller.word(areaType, i);
}

// Puts from in place of to, replacing it if it exists; rename does not replace
// on Windows. An empty result on success, else the reason.
std::string replaceFile(const std::string &from, const std::string &to)
{
#if defined(_WIN32)
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return std::string();
    return std::system_category().message(static_cast<int>(GetLastError()));
#else
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return std::string();
    return std::strerror(errno);
#endif
}

} // namespace

std::string memoryJson(const Controller &controller)
{
    std::string json = "{";
    for (int code = 0; code < AreaCount; ++code) {
        const AreaInfo *area = areaInfo(code);
        std::string units;
        for (unsigned index = 0; index < area->capacity; ++index) {
            const uint32_t value = unitValue(controller, code, index);
            if (value == 0)
                continue;
            if (!units.empty())
                units += ',';
            units += '"' + addressText(code, index) + "\":" + std::to_string(value);
        }
        if (units.empty())
            continue;
        // The opening brace is there before the first area, so only a longer text needs a comma.
        if (json.size() > 1)
            json += ',';
        json += '"' + std::string(area->name) + "\":{" + units + '}';
    }
    return json + '}';
}

// Failures name the file asked for; the temporary beside it is this function's own.
bool writeFileAtomically(const std::string &path, const std::string &text, std::string *error)
{
    // Beside path, the rename stays within one directory; the process id keeps two running
    // simulators off each other's temporary.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    auto fail = [&](int code) {
        *error = "cannot write " + path + ": " + std::strerror(code);
        std::remove(temporary.c_str());
        return false;
    };
    FILE *file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return fail(errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Saved now because fclose may change errno before a short write is reported.
    const int writeErrno = errno;
    // fclose runs whatever fwrite returned, and its own failure counts, since buffered text may be
    // written out only here.
    if (std::fclose(file) != 0 || !written)
        return fail(written ? errno : writeErrno);
    const std::string failure = replaceFile(temporary, path);
    if (!failure.empty()) {
        *error = "cannot write " + path + ": " + failure;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace sim
