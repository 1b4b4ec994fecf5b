#include "check/pe_imports.h"

namespace brenlow_check {
namespace {

// Offsets of the PE format, as Microsoft's "PE Format" document gives them.
constexpr std::size_t DosNewHeaderOffset = 0x3c;
constexpr std::size_t CoffHeaderSize = 20;
constexpr std::size_t SectionHeaderSize = 40;
constexpr std::size_t ImportDescriptorSize = 20;
constexpr std::uint16_t OptionalMagicPe32 = 0x10b;
constexpr std::uint16_t OptionalMagicPe32Plus = 0x20b;
constexpr std::size_t ImportDirectory = 1;

class Reader
{
public:
    explicit Reader(const std::vector<unsigned char> &bytes) : bytes_(bytes) {}

    bool has(std::size_t offset, std::size_t size) const
    {
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }

    std::uint32_t u16(std::size_t offset) const { return bytes_[offset] | bytes_[offset + 1] << 8; }

    std::uint32_t u32(std::size_t offset) const { return u16(offset) | u16(offset + 2) << 16; }

    // The NUL-terminated text at offset; false when it runs past the end.
    bool text(std::size_t offset, std::string &out) const
    {
        for (std::size_t i = offset; i < bytes_.size(); ++i) {
            if (bytes_[i] == 0) {
                out.assign(bytes_.begin() + offset, bytes_.begin() + i);
                return true;
            }
        }
        return false;
    }

private:
    const std::vector<unsigned char> &bytes_;
};

struct Section
{
    std::uint32_t address, size, fileOffset, fileSize;
};

// The file offset of a relative virtual address, through the section holding it.
bool fileOffset(const std::vector<Section> &sections, std::uint32_t rva, std::size_t &offset)
{
    for (const Section &s : sections) {
        std::uint32_t span = s.size > s.fileSize ? s.size : s.fileSize;
        if (rva >= s.address && rva - s.address < span && rva - s.address < s.fileSize) {
            offset = std::size_t(s.fileOffset) + (rva - s.address);
            return true;
        }
    }
    return false;
}

} // namespace

bool readPeImports(const std::vector<unsigned char> &bytes, PeImports &imports, std::string &error)
{
    Reader r(bytes);
    if (!r.has(0, DosNewHeaderOffset + 4) || bytes[0] != 'M' || bytes[1] != 'Z') {
        error = "not a Windows program or DLL (no MZ header)";
        return false;
    }
    std::size_t pe = r.u32(DosNewHeaderOffset);
    if (!r.has(pe, 4 + CoffHeaderSize) || r.u32(pe) != 0x00004550) {
        error = "not a PE file (no PE signature)";
        return false;
    }
    std::size_t coff = pe + 4;
    imports.machine = std::uint16_t(r.u16(coff));
    std::size_t sectionCount = r.u16(coff + 2);
    std::size_t optional = coff + CoffHeaderSize;
    std::size_t optionalSize = r.u16(coff + 16);
    if (!r.has(optional, optionalSize) || optionalSize < 2) {
        error = "truncated optional header";
        return false;
    }
    std::uint32_t magic = r.u16(optional);
    std::size_t directories;
    if (magic == OptionalMagicPe32)
        directories = 96;
    else if (magic == OptionalMagicPe32Plus)
        directories = 112;
    else {
        error = "unknown optional header";
        return false;
    }
    std::size_t entry = optional + directories + ImportDirectory * 8;
    std::size_t table = optional + optionalSize;
    if (entry + 8 > table || !r.has(table, sectionCount * SectionHeaderSize)) {
        error = "truncated headers";
        return false;
    }
    imports.dlls.clear();
    if (r.u32(optional + directories - 4) <= ImportDirectory)
        return true; // no import directory
    std::vector<Section> sections;
    for (std::size_t i = 0; i < sectionCount; ++i) {
        std::size_t s = table + i * SectionHeaderSize;
        sections.push_back({r.u32(s + 12), r.u32(s + 8), r.u32(s + 20), r.u32(s + 16)});
    }
    std::uint32_t importRva = r.u32(entry);
    if (importRva == 0)
        return true;
    std::size_t descriptor;
    if (!fileOffset(sections, importRva, descriptor)) {
        error = "import table outside the file";
        return false;
    }
    for (;; descriptor += ImportDescriptorSize) {
        if (!r.has(descriptor, ImportDescriptorSize)) {
            error = "import table runs past the end of the file";
            return false;
        }
        std::uint32_t nameRva = r.u32(descriptor + 12);
        if (nameRva == 0 && r.u32(descriptor + 16) == 0)
            return true;
        std::size_t nameOffset;
        std::string name;
        if (!fileOffset(sections, nameRva, nameOffset) || !r.text(nameOffset, name)) {
            error = "an imported DLL's name lies outside the file";
            return false;
        }
        imports.dlls.push_back(name);
    }
}

} // namespace brenlow_check
