// The DLLs a 32- or 64-bit Windows file (PE) imports, read from its import
// table, with its machine type.
#ifndef BRENLOW_CHECK_PE_IMPORTS_H
#define BRENLOW_CHECK_PE_IMPORTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace brenlow_check {

constexpr std::uint16_t MachineI386 = 0x14c;

struct PeImports
{
    std::uint16_t machine = 0;
    std::vector<std::string> dlls; // as the table names them
};

// False, with the reason in error, when bytes are not a PE file or its
// import table lies outside the file.
bool readPeImports(const std::vector<unsigned char> &bytes, PeImports &imports, std::string &error);

} // namespace brenlow_check

#endif
