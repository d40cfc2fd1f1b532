// Firmware images for the update tests: a payload and its DFU file, with the
// suffix added by dfu-util's dfu-suffix.
#ifndef PROTOCOL_SIM_DFU_FILES_H
#define PROTOCOL_SIM_DFU_FILES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes firmwarePayload(size_t size, unsigned seed = 1)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 17) >> 3);
    return bytes;
}

// The payload with a DFU suffix added by dfu-util's dfu-suffix.
inline Bytes dfuFile(const Bytes &payload, const char *ids = "-v 1f6f -p ffff -d ffff")
{
    char path[] = "/tmp/dfu-sim-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(payload.data()), static_cast<std::streamsize>(payload.size()));
    }
    std::string command = std::string(DFU_SUFFIX_PROGRAM) + " -a " + path + " " + ids + " >/dev/null 2>&1";
    EXPECT_EQ(0, std::system(command.c_str()));
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), {});
    unlink(path);
    return file;
}

#endif
