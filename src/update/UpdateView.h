#pragma once
// What an update reports while it runs. Front ends map it to their own
// means: a bar, a line of text, nothing.

#include <cstdint>

namespace kestrel {

enum class UpdateStage : std::uint8_t {
    CheckRelease,  // reading the device's release
    Erase,         // erasing a block
    Load,          // sending a block's data packets
    Program,       // programming a block
    Verify,        // reading back a block's checksum
    Finish,        // re-reading the release and finishing
};

// 135 blocks of the main pass, the deferred block, the release re-read.
inline constexpr unsigned PROGRESS_STEPS = 137;

class IUpdateView {
public:
    virtual ~IUpdateView() = default;

    // `block` is the block being worked on (Erase to Verify), else 0.
    virtual void OnStage(UpdateStage stage, unsigned block)
    {
        (void)stage;
        (void)block;
    }
    // Steps done of `total`; first (0, PROGRESS_STEPS) once the release
    // check has passed, then once per verified block and for the re-read.
    virtual void OnProgress(unsigned done, unsigned total) = 0;
    // The release the device reports after taking the image.
    virtual void OnDeviceRelease(std::uint16_t release) = 0;
    // The product code and release the device answered with before any
    // change (a lost answer: not called).
    virtual void OnReleaseRead(std::uint16_t productCode, std::uint16_t release)
    {
        (void)productCode;
        (void)release;
    }
};

}  // namespace kestrel
