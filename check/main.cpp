// brenlow-check: says whether brenlow.dll fits a QtCore4.dll, from the
// runtime DLLs that QtCore4.dll imports. Exit status 0 it fits, 1 it does
// not, 2 the file cannot be read as a Windows DLL.
#include "check/pe_imports.h"
#include "check/qt_fit.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

const char usage[] = "usage: brenlow-check QTCORE4.DLL\n"
                     "Says whether brenlow.dll fits the QtCore4.dll: it needs a Qt 4.8 built by\n"
                     "MinGW-w64 GCC 4.7 or later (one that imports libgcc_s_*.dll or\n"
                     "libstdc++-6.dll, not mingwm10.dll). Exit status: 0 it fits, 1 it does not,\n"
                     "2 the file is no readable Windows DLL.\n";

bool readFile(const char *path, std::vector<unsigned char> &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc != 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::vector<unsigned char> bytes;
    if (!readFile(argv[1], bytes)) {
        std::fprintf(stderr, "brenlow-check: cannot read %s\n", argv[1]);
        return 2;
    }
    brenlow_check::PeImports imports;
    std::string error;
    if (!brenlow_check::readPeImports(bytes, imports, error)) {
        std::fprintf(stderr, "brenlow-check: %s: %s\n", argv[1], error.c_str());
        return 2;
    }
    brenlow_check::QtFit fit = brenlow_check::judgeQt(imports);
    std::printf("%s: %s: %s\n", argv[1], fit.fits ? "fits" : "does not fit", fit.reason.c_str());
    return fit.fits ? 0 : 1;
}
