// Whether brenlow.dll fits a QtCore4.dll, told by the runtime DLLs it
// imports: brenlow.dll calls QtCore's members as MinGW-w64's GCC 4.7 and
// later do (thiscall: this in a register), so it needs a Qt built by such a
// compiler, whose files import libgcc_s_*.dll or libstdc++-6.dll. An older
// MinGW's Qt (which imports mingwm10.dll) takes this on the stack; an MSVC
// Qt has other C++ names.
#ifndef BRENLOW_CHECK_QT_FIT_H
#define BRENLOW_CHECK_QT_FIT_H

#include "check/pe_imports.h"

#include <string>

namespace brenlow_check {

struct QtFit
{
    bool fits;
    std::string reason;
};

QtFit judgeQt(const PeImports &imports);

} // namespace brenlow_check

#endif
