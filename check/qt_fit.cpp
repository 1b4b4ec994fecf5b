#include "check/qt_fit.h"

#include <algorithm>
#include <cctype>

namespace brenlow_check {
namespace {

struct Verdict
{
    bool fits;
    const char *text;
};

const Verdict oldMinGw = {false,
                          "built by a MinGW GCC before 4.7, which passes a C++ member's "
                          "this on the stack where brenlow.dll passes it in a register"};
const Verdict minGw47 = {true, "built by MinGW-w64 GCC 4.7 or later, as brenlow.dll is"};
const Verdict msvc = {false, "built by MSVC, whose C++ names brenlow.dll does not import"};

// The runtime DLLs that tell which compiler built a Qt (lower-case name
// prefixes; digitNext: a digit must follow, so msvcrt.dll, Windows' own, is
// no MSVC sign). The first row an import matches decides: a Qt of the old
// MinGW imports libgcc_s_dw2-1.dll too.
struct Sign
{
    const char *prefix;
    bool digitNext;
    const Verdict &verdict;
};

const Sign signs[] = {
    {"mingwm10.dll", false, oldMinGw},
    {"libgcc_s_", false, minGw47},
    {"libstdc++-6.dll", false, minGw47},
    {"msvcr", true, msvc},
    {"msvcp", true, msvc},
    {"vcruntime", true, msvc},
};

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
            if (matches(sign, lower(dll)))
                return {sign.verdict.fits,
                        std::string(sign.verdict.text) + " (it imports " + dll + ")"};
        }
    }
    return {false, "imports no MinGW or MSVC runtime DLL: which compiler built it is unknown"};
}

} // namespace brenlow_check
