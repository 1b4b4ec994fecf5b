#include "check/qt_fit.h"

#include <algorithm>
#include <cctype>

namespace brenlow_check {
namespace {

enum class Builder { OldMinGw, MinGwGcc47, Msvc };

// The runtime DLLs that tell which compiler built a Qt (lower-case name
// prefixes; digitNext: a digit must follow, so msvcrt.dll, Windows' own, is
// no MSVC sign). The first row an import matches decides: a Qt of the old
// MinGW imports libgcc_s_dw2-1.dll too.
struct Sign
{
    const char *prefix;
    bool digitNext;
    Builder builder;
};

const Sign signs[] = {
    {"mingwm10.dll", false, Builder::OldMinGw},
    {"libgcc_s_", false, Builder::MinGwGcc47},
    {"libstdc++-6.dll", false, Builder::MinGwGcc47},
    {"msvcr", true, Builder::Msvc},
    {"msvcp", true, Builder::Msvc},
    {"vcruntime", true, Builder::Msvc},
};

struct Verdict
{
    bool fits;
    const char *text;
};

Verdict verdict(Builder builder)
{
    switch (builder) {
    case Builder::OldMinGw:
        return {false,
                "built by a MinGW GCC before 4.7, which passes a C++ member's this on the "
                "stack where brenlow.dll passes it in a register"};
    case Builder::MinGwGcc47:
        return {true, "built by MinGW-w64 GCC 4.7 or later, as brenlow.dll is"};
    case Builder::Msvc:
        return {false, "built by MSVC, whose C++ names brenlow.dll does not import"};
    }
    return {false, ""};
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool matches(const Sign &sign, const std::string &dll)
{
    std::string prefix = sign.prefix;
    if (dll.compare(0, prefix.size(), prefix) != 0)
        return false;
    return !sign.digitNext
        || (dll.size() > prefix.size() && std::isdigit((unsigned char)dll[prefix.size()]));
}

} // namespace

QtFit judgeQt(const PeImports &imports)
{
    if (imports.machine != MachineI386)
        return {false, "not a 32-bit x86 file; brenlow.dll is one"};
    for (const Sign &sign : signs) {
        for (const std::string &dll : imports.dlls) {
            if (matches(sign, lower(dll))) {
                Verdict v = verdict(sign.builder);
                return {v.fits, std::string(v.text) + " (it imports " + dll + ")"};
            }
        }
    }
    return {false, "imports no MinGW or MSVC runtime DLL: which compiler built it is unknown"};
}

} // namespace brenlow_check
