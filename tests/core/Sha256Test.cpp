// SHA-256 and HMAC-SHA-256 against published vectors (FIPS 180-4's examples,
// RFC 4231's HMAC cases), and pieces fed in any split give the one digest.
#include <gtest/gtest.h>

#include <string>

#include "core/Sha256.h"

namespace {

std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text)); }

std::string HexOf(const Sha256Digest& digest) {
    std::string text;
    for (std::uint8_t b : digest) {
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 15];
    }
    return text;
}

struct HashCase {
    std::string message;
    const char* digest;
};

TEST(Sha256, PublishedVectors) {
    const HashCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the block it ends in.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const HashCase& c : cases) {
        EXPECT_EQ(HexOf(Sha256Of(Bytes(c.message))), c.digest) << c.message.size() << " bytes";
        // Fed in uneven pieces, across block boundaries.
        Sha256 pieces;
        for (std::size_t at = 0, step = 1; at < c.message.size(); at += step, step = step * 2 % 97 + 1)
            pieces.Add(Bytes(c.message).subspan(at, std::min(step, c.message.size() - at)));
        EXPECT_EQ(HexOf(pieces.Finish()), c.digest) << c.message.size() << " bytes in pieces";
    }
}

struct HmacCase {
    std::string key, message;
    const char* mac;
};

TEST(HmacSha256, PublishedVectors) {
    const HmacCase cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than a block is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // A key of exactly a block is used as it is.
        {std::string(64, '\xaa'), std::string(55, 'x'),
         "7206e0fe0d0ccb643a80cfba75adc95418d84735b11166f0dcbf4af25f3f4384"},
    };
    for (const HmacCase& c : cases) EXPECT_EQ(HexOf(HmacSha256(Bytes(c.key), Bytes(c.message))), c.mac) << c.message;
}

}  // namespace
