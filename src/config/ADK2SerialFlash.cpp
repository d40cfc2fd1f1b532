#include "config/ADK2SerialFlash.h"

#include <array>
#include <cstdint>

namespace {

// Reciprocal of the CRC-32 polynomial 0x04C11DB7.
constexpr uint32_t kPolynomial = 0xDB710641u;

// Most-significant-bit-first table: entry i is i in the top byte, shifted
// left eight times with the polynomial XORed in after each set bit leaves.
constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ kPolynomial : reg << 1;
        table[i] = reg;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0xDB710641u && kTable[2] == 0x6D930AC3u, "checksum table");

inline uint32_t Step(uint32_t reg, uint8_t byte) {
    return ((reg << 8) | byte) ^ kTable[reg >> 24];
}

}  // namespace

ADK2SerialFlash::ADK2SerialFlash() : m_lock(UsbApiCreateLock("ADK2SerialFlash::ADK2SerialFlash()")) {}

ADK2SerialFlash::~ADK2SerialFlash() { UsbApiFreeLock(m_lock); }

unsigned int ADK2SerialFlash::ComputeCRC(const unsigned char* data, unsigned int numBytes) {
    uint32_t reg = 0;
    if (data != nullptr) {
        for (unsigned int i = numBytes; i > 0; --i)
            reg = Step(reg, data[i - 1]);
    }
    for (int i = 0; i < 4; ++i)
        reg = Step(reg, 0xFF);
    return reg;
}
