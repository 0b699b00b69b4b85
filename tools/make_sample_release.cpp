// Makes the sample firmware release that the updater is built with until a
// real one is dropped in: image.bin, checksums.txt and release.txt in the
// given folder.
//
// The image stands for an enciphered one: pseudo-random bytes from a fixed
// seed, so the output is the same on every run. Blocks 117-127 and 135 are
// zero padding, as in the device's real releases, and so have checksum 0.
// Checksums are the virtual Kestrel's, so the virtual device verifies it.
//
// Usage: make_sample_release FOLDER [RELEASE]   (RELEASE defaults to 0x0130)

#include "device/DeviceGeometry.h"
#include "device/virtual/BlockChecksum.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

namespace {

bool IsPadding(unsigned block)
{
    return (block >= 117 && block <= 127) || block == 135;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace kestrel;
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: make_sample_release FOLDER [RELEASE]\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const unsigned long release = argc == 3 ? std::strtoul(argv[2], nullptr, 0) : 0x0130UL;
    if (release > 0xFFFFUL) {
        std::cerr << "release must fit in 16 bits\n";
        return 2;
    }
    std::filesystem::create_directories(folder);

    std::vector<std::uint8_t> image(IMAGE_SIZE, 0);
    std::uint32_t state = 0x4B455354U;  // fixed seed: the same release every time
    for (unsigned block = 0; block < BLOCK_COUNT; ++block) {
        if (IsPadding(block)) {
            continue;
        }
        for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
            state ^= state << 13U;
            state ^= state >> 17U;
            state ^= state << 5U;
            image[block * BLOCK_SIZE + i] = static_cast<std::uint8_t>(state >> 24U);
        }
    }

    std::ofstream imageFile(folder / "image.bin", std::ios::binary);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): streams take chars
    imageFile.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    std::ofstream table(folder / "checksums.txt");
    table << "# Expected checksum of each block after programming, block 0 first.\n";
    for (unsigned block = 0; block < BLOCK_COUNT; ++block) {
        const std::uint32_t checksum =
            VirtualBlockChecksum(std::span(image).subspan(block * BLOCK_SIZE, BLOCK_SIZE));
        if (checksum == 0 && !IsPadding(block)) {
            std::cerr << "block " << block << " sums to 0; change the seed\n";
            return 1;
        }
        char line[32];
        std::snprintf(line, sizeof line, "0x%08X  # %u\n", checksum, block);
        table << line;
    }

    char releaseText[16];
    std::snprintf(releaseText, sizeof releaseText, "0x%04lX\n", release);
    std::ofstream(folder / "release.txt") << releaseText;

    if (!imageFile || !table) {
        std::cerr << "could not write the release into " << folder << '\n';
        return 1;
    }
    return 0;
}
