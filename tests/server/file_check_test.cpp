// Checksums of stored files: the value is the same however the bytes are fed
// in, and a sealed metadata text is refused after any one flipped bit or any
// cut, while a text written before sealing is read as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/files/file_check.h"

namespace {

std::string bytes_of(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    return s;
}

TEST(FileCheck, StreamedAndWholeAgreeAcrossPieceBoundaries) {
    // One piece: the checksum is the CRC-32C of the piece's CRC-32C (as 4
    // little-endian bytes), here computed bit by bit.
    auto crc32c = [](const unsigned char* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; i++) {
            c ^= p[i];
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    const unsigned char digits[] = "123456789";
    ASSERT_EQ(crc32c(digits, 9), 0xE3069283u);  // the polynomial's published check value
    const unsigned char one_crc[4] = {0x83, 0x92, 0x06, 0xE3};
    EXPECT_EQ(file_check_of(digits, 9), crc32c(one_crc, 4));
    const size_t piece = 1u << 20;
    for (size_t n : {size_t(0), size_t(1), piece - 1, piece, piece + 1, 3 * piece + 5}) {
        const std::string data = bytes_of(n);
        const uint32_t whole = file_check_of(data.data(), data.size());
        for (size_t step : {size_t(1) << 16, size_t(4093), piece}) {
            FileCheck c;
            file_check_init(&c);
            for (size_t at = 0; at < n; at += step)
                file_check_add(&c, data.data() + at, std::min(step, n - at));
            EXPECT_EQ(file_check_value(c), whole) << n << " in steps of " << step;
            EXPECT_EQ(c.bytes, n);
        }
        if (n > 0) {
            std::string other = data;
            other[n / 2] ^= 0x10;
            EXPECT_NE(file_check_of(other.data(), other.size()), whole) << n;
        }
    }
}

TEST(FileCheck, SealedTextRefusesEveryFlipAndCut) {
    const std::string body = "TABLE t PK id\nCOL id int 0 1\nEND\n";
    const std::string sealed = meta_text_sealed(body);
    std::string got;
    char err[256];
    ASSERT_EQ(meta_text_open("f", sealed, true, &got, err, sizeof err), 0) << err;
    EXPECT_EQ(got, body);
    for (size_t i = 0; i < sealed.size(); i++) {
        for (int bit = 0; bit < 8; bit++) {
            std::string t = sealed;
            t[i] = (char)(t[i] ^ (1 << bit));
            // Also a flip in the keyword: the text is not taken for one
            // written before sealing.
            EXPECT_TRUE(meta_text_is_sealed(t)) << "flip " << i << "." << bit;
            EXPECT_EQ(meta_text_open("f", t, true, &got, err, sizeof err), -1)
                << "flip " << i << "." << bit;
        }
    }
    for (size_t n = 0; n < sealed.size(); n++) {
        EXPECT_EQ(meta_text_open("f", sealed.substr(0, n), true, &got, err, sizeof err), -1) << n;
        EXPECT_NE(std::string(err).find(n == 0 ? "is empty" : "cut short"), std::string::npos)
            << n << ": " << err;
    }
}

TEST(FileCheck, UnsealedTextsAreReadAsTheyStand) {
    std::string got;
    char err[256];
    for (const std::string text : {"default\nconfig_db\n", "checksums\nshop\n", "12\n", ""}) {
        EXPECT_FALSE(meta_text_is_sealed(text)) << text;
        ASSERT_EQ(meta_text_open("f", text, false, &got, err, sizeof err), 0) << err;
        EXPECT_EQ(got, text);
    }
    EXPECT_EQ(meta_text_open("f", "", true, &got, err, sizeof err), -1);
    EXPECT_STREQ(err, "f: is empty (0 bytes)");
}

}  // namespace
