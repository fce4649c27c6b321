// The host every browser start loads names only the shared libraries its own code needs: none of
// Qt, the keychain, libzip, ICU or libpsl, which the agent's other floors bring.
#include "support/BuildLocations.h"

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace orvo::test
{
namespace
{

// The DT_NEEDED names of a 64-bit ELF file, read from its dynamic section; empty when it is none.
std::vector<std::string> neededLibraries(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> needed;
    Elf64_Ehdr header {};
    if (bytes.size() < sizeof header)
        return needed;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return needed;
    const auto section = [&](std::size_t index) {
        Elf64_Shdr found {};
        const std::size_t at = header.e_shoff + index * sizeof found;
        if (index < header.e_shnum && at + sizeof found <= bytes.size())
            std::memcpy(&found, bytes.data() + at, sizeof found);
        return found;
    };
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        const Elf64_Shdr dynamic = section(index);
        if (dynamic.sh_type != SHT_DYNAMIC)
            continue;
        const Elf64_Shdr strings = section(dynamic.sh_link);
        for (std::size_t at = dynamic.sh_offset;
             at + sizeof(Elf64_Dyn) <= dynamic.sh_offset + dynamic.sh_size && at + sizeof(Elf64_Dyn) <= bytes.size();
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry {};
            std::memcpy(&entry, bytes.data() + at, sizeof entry);
            if (entry.d_tag == DT_NEEDED && strings.sh_offset + entry.d_un.d_val < bytes.size())
                needed.emplace_back(bytes.c_str() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    return needed;
}

TEST(NativeHostLinks, LoadsNoneOfTheAgentsLibraries)
{
    const std::vector<std::string> needed = neededLibraries(ORVO_HOST_PATH);
    ASSERT_FALSE(needed.empty()) << "no dynamic section read from " << ORVO_HOST_PATH;
    EXPECT_TRUE(std::find(needed.begin(), needed.end(), "libc.so.6") != needed.end());
    for (const std::string& library : needed) {
        for (const char* forbidden : { "libQt6", "qt6keychain", "libzip", "libicu", "libpsl", "libz.", "libcrypto" })
            EXPECT_EQ(library.find(forbidden), std::string::npos) << library;
    }
}

} // namespace
} // namespace orvo::test
