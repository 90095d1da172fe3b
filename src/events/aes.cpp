/*
 * Enciphers and deciphers buffers with AES-128 in CBC mode, working in place on the output.
 * aes_init must run first: it fills g_roundKeyTable, which AddRoundKey reads for both directions.
 * aes_encrypt and aes_decrypt copy the input to the output, then run EncryptBlock or DecryptBlock
 * on each whole block and do the chaining XOR around it. DecryptBlock undoes the steps of
 * EncryptBlock in reverse order, so a change to one needs its counterpart in the other.
 */
#include "events/aes.h"

#include <cstring>

namespace ov {
namespace {

constexpr int kRounds = 10;
constexpr int kBlock = 16;

// FIPS-197 S-box.
constexpr uint8_t sBox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca, 0x82, 0xc9,
    0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f,
    0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07,
    0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3,
    0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58,
    0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3,
    0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f,
    0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88,
    0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac,
    0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a,
    0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, 0x70,
    0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11,
    0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42,
    0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// The inverse S-box, derived once from sBox.
struct InverseBox {
    uint8_t table[256];
    // Works because sBox holds each byte value exactly once, so every entry gets written: sBox[0]
    // is 0x63, hence table[0x63] is 0.
    constexpr InverseBox() : table()
    {
        for (int i = 0; i < 256; ++i) {
            table[sBox[i]] = static_cast<uint8_t>(i);
        }
    }
};
constexpr InverseBox invSBox;

// The eleven round keys of the last aes_init.
uint8_t g_roundKeyTable[kBlock * (kRounds + 1)];

// Doubles a byte in the AES field; a bit shifted out at the top is folded back with 0x1b. 0x57
// gives 0xae, and 0xae gives 0x5c ^ 0x1b = 0x47.
uint8_t XTime(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0x00));
}

// Shift-and-add product in the same field: x is doubled once per bit of y and added by XOR where
// the bit is set. For 0x80 times 3 that is 0x80 ^ 0x1b = 0x9b.
uint8_t Multiply(uint8_t x, uint8_t y)
{
    uint8_t product = 0;
    while (y != 0) {
        if (y & 1) {
            product ^= x;
        }
        x = XTime(x);
        y >>= 1;
    }
    return product;
}

void AddRoundKey(uint8_t* state, int round)
{
    for (int i = 0; i < kBlock; ++i) {
        state[i] ^= g_roundKeyTable[round * kBlock + i];
    }
}

// The state is column-major: byte r + 4c is row r of column c.
void ShiftRows(uint8_t* s)
{
    uint8_t t[kBlock];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // Row r moves left by r columns, so column 0 collects bytes 0, 5, 10 and 15. The copy
            // in t keeps source bytes from being overwritten before they are read.
            t[r + 4 * c] = s[r + 4 * ((c + r) % 4)];
        }
    }
    std::memcpy(s, t, kBlock);
}

void InvShiftRows(uint8_t* s)
{
    uint8_t t[kBlock];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            // The same index pair with source and target exchanged: byte 1 goes back to position
            // 5.
            t[r + 4 * ((c + r) % 4)] = s[r + 4 * c];
        }
    }
    std::memcpy(s, t, kBlock);
}

void MixColumns(uint8_t* s)
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        // All four bytes are saved first, because every output byte depends on all of them. A
        // factor of 3 is written as XTime(a) ^ a.
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = static_cast<uint8_t>(XTime(a0) ^ (XTime(a1) ^ a1) ^ a2 ^ a3);
        col[1] = static_cast<uint8_t>(a0 ^ XTime(a1) ^ (XTime(a2) ^ a2) ^ a3);
        col[2] = static_cast<uint8_t>(a0 ^ a1 ^ XTime(a2) ^ (XTime(a3) ^ a3));
        col[3] = static_cast<uint8_t>((XTime(a0) ^ a0) ^ a1 ^ a2 ^ XTime(a3));
    }
}

void InvMixColumns(uint8_t* s)
{
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        // The factors 14, 11, 13 and 9 form the inverse of the matrix in MixColumns, rotated by
        // one place per row.
        col[0] = Multiply(a0, 14) ^ Multiply(a1, 11) ^ Multiply(a2, 13) ^ Multiply(a3, 9);
        col[1] = Multiply(a0, 9) ^ Multiply(a1, 14) ^ Multiply(a2, 11) ^ Multiply(a3, 13);
        col[2] = Multiply(a0, 13) ^ Multiply(a1, 9) ^ Multiply(a2, 14) ^ Multiply(a3, 11);
        col[3] = Multiply(a0, 11) ^ Multiply(a1, 13) ^ Multiply(a2, 9) ^ Multiply(a3, 14);
    }
}

void EncryptBlock(uint8_t* state)
{
    AddRoundKey(state, 0);
    for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < kBlock; ++i) {
            state[i] = sBox[state[i]];
        }
        ShiftRows(state);
        // The last round has no column mixing, and DecryptBlock relies on that.
        if (round != kRounds) {
            MixColumns(state);
        }
        AddRoundKey(state, round);
    }
}

void DecryptBlock(uint8_t* state)
{
    AddRoundKey(state, kRounds);
    for (int round = kRounds - 1; round >= 0; --round) {
        InvShiftRows(state);
        for (int i = 0; i < kBlock; ++i) {
            state[i] = invSBox.table[state[i]];
        }
        AddRoundKey(state, round);
        // The round key is removed before the columns are unmixed, as encryption mixed first and
        // added the key afterwards. Round 0 had no mixing to undo.
        if (round != 0) {
            InvMixColumns(state);
        }
    }
}

void CopyInput(const uint8_t* in, uint8_t* out, uint32_t length)
{
    // Copies the full length, including a partial last block. memmove allows the two buffers to
    // overlap.
    if (in != out && length != 0) {
        std::memmove(out, in, length);
    }
}

}  // namespace

void aes_init(const uint8_t* key)
{
    std::memcpy(g_roundKeyTable, key, kBlock);
    uint8_t rcon = 1;
    // Builds words 4 to 43 of four bytes each, the key itself being words 0 to 3. Each is the word
    // four places back XOR the previous one, which is transformed first at every fourth word.
    for (int word = 4; word < 4 * (kRounds + 1); ++word) {
        uint8_t t[4];
        std::memcpy(t, g_roundKeyTable + 4 * (word - 1), 4);
        if (word % 4 == 0) {
            // t[0] is overwritten next, but the rotation still needs its old value for t[3].
            const uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(sBox[t[1]] ^ rcon);
            t[1] = sBox[t[2]];
            t[2] = sBox[t[3]];
            t[3] = sBox[first];
            // Doubling in the field carries the constant past 0x80: the ninth is 0x1b and the
            // tenth 0x36.
            rcon = XTime(rcon);
        }
        for (int i = 0; i < 4; ++i) {
            g_roundKeyTable[4 * word + i] = g_roundKeyTable[4 * (word - 4) + i] ^ t[i];
        }
    }
}

void aes_encrypt(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* iv)
{
    CopyInput(in, out, length);
    const uint8_t* previous = iv;
    // With length 40, the blocks at 0 and 16 are enciphered and bytes 32 to 39 stay as copied.
    for (uint32_t offset = 0; offset + kBlock <= length; offset += kBlock) {
        uint8_t* block = out + offset;
        for (int i = 0; i < kBlock; ++i) {
            block[i] ^= previous[i];
        }
        EncryptBlock(block);
        // Points into the output, so the next block is chained to ciphertext; iv serves the first
        // block only.
        previous = block;
    }
}

void aes_decrypt(const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t* iv)
{
    CopyInput(in, out, length);
    const uint32_t blocks = length / kBlock;
    // Backwards, so the preceding ciphertext block is still intact.
    for (uint32_t b = blocks; b-- > 0;) {
        uint8_t* block = out + b * kBlock;
        DecryptBlock(block);
        // The first block has no predecessor and takes iv, which is therefore read last and must
        // not lie inside the output.
        const uint8_t* previous = b == 0 ? iv : block - kBlock;
        for (int i = 0; i < kBlock; ++i) {
            block[i] ^= previous[i];
        }
    }
}

}  // namespace ov
