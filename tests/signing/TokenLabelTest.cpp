// Token labels in UTF-8 or Windows-1251; the code page checked byte for byte against iconv.
#include "signing/TokenLabel.h"

#include "core/Windows1251.h"
#include "support/Bytes.h"

#include <gtest/gtest.h>
#include <iconv.h>

using namespace orvo;
using Bytes = std::vector<std::uint8_t>;

namespace
{

// iconv's reading of one Windows-1251 byte; none when it refuses it.
std::optional<std::string> iconvFrom1251(std::uint8_t byte)
{
    // A converter is opened for each call; if CP1251 cannot be opened, every byte reads as
    // refused, so the test then expects our decoder to refuse it too.
    iconv_t converter = iconv_open("UTF-8", "CP1251");
    if (converter == iconv_t(-1))
        return std::nullopt;
    char in[1] = { char(byte) };
    char out[8] = {};
    char* inPointer = in;
    char* outPointer = out;
    std::size_t inLeft = 1;
    // Eight output bytes are enough for one character, whose UTF-8 form takes at most four.
    std::size_t outLeft = sizeof out;
    const std::size_t result = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
    iconv_close(converter);
    if (result == std::size_t(-1))
        return std::nullopt;
    // The length written is the buffer size less the room iconv left free.
    return std::string(out, sizeof out - outLeft);
}

} // namespace

TEST(TokenLabel, WindowsCodePageAgreesWithIconvOnEveryByte)
{
    // All 256 bytes are compared. Wherever our decoder gives text, encoding that text must give
    // back the same single byte, so the table has to work in both directions.
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const std::optional<std::string> ours = Windows1251::decode({ std::uint8_t(byte) });
        EXPECT_EQ(ours, iconvFrom1251(std::uint8_t(byte)));
        if (ours) {
            EXPECT_EQ(Windows1251::encode(*ours), Bytes { std::uint8_t(byte) });
        }
    }
}

TEST(TokenLabel, ReadAsUTF8ElseWindows1251)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        { "UTF-8 Cyrillic", { 0xD0, 0x9F, 0xD1, 0x80, 0xD0, 0xB8 }, "При" },
        { "Windows-1251 Cyrillic", { 0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2 }, "Привет" },
        { "Windows-1251 Ё and №", { 0xA8, 0xB9 }, "Ё№" },
        { "NUL padding and blanks of control characters", { 'a', 'b', 0x00, 0x00, '\n' }, "ab" },
        { "leading control characters", { 0x01, 'x' }, "x" },
        { "empty", {}, "" },
        { "neither: the one byte Windows-1251 leaves out", { 0x98 }, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes that form valid UTF-8 are read as UTF-8. Otherwise they are read as Windows-1251,
        // with NUL and control characters dropped at either end. A byte that neither reading
        // accepts gives none.
        EXPECT_EQ(TokenLabel::decode(c.bytes), c.text);
    }
}

TEST(TokenLabel, DataObjectLabelsInWindows1251WhenTheyFit)
{
    struct Case {
        const char* text;
        Bytes bytes;
    };
    const Case cases[] = {
        { "Signer", { 'S', 'i', 'g', 'n', 'e', 'r' } },
        { "Иван Ёлкин", { 0xC8, 0xE2, 0xE0, 0xED, 0x20, 0xA8, 0xEB, 0xEA, 0xE8, 0xED } },
        // Uzbek Қ and the rouble sign have no place in the code page: UTF-8 as given.
        { "Қ", { 0xD2, 0x9A } },
        { "₽", { 0xE2, 0x82, 0xBD } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // encodeForDataObject gives Windows-1251 bytes when every character has one, and otherwise
        // the UTF-8 text unchanged.
        EXPECT_EQ(TokenLabel::encodeForDataObject(c.text), c.bytes);
    }
    // encode refuses input that is not valid UTF-8 instead of passing its bytes through.
    EXPECT_EQ(Windows1251::encode("\xFF"), std::nullopt) << "not UTF-8";
}
