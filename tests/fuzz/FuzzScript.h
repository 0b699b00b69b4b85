#pragma once
// A fuzz input read as a script of what the device does. The host's I/O
// calls (writes and reads, in the order the host makes them) are events,
// numbered from 0. The input is
//
//   byte 0      setup: bit 0 Shift held; bits 1-2 the device's release
//               (0x0120, 0x0130, 0x0131, 0xFFFF); bit 3 a foreign product
//               code; bit 4 skip the monitor's identification
//   records     gap (2 bytes, little-endian): events that pass untouched,
//               then action (1 byte) for the next event:
//                 a write: action % 3   0 passes, 1 fails, 2 the device is
//                                       unplugged (this and all later I/O fail)
//                 a read:  action % 6   0 passes, 1 fails (answer lost),
//                                       2 silence (answer lost), 3 silence
//                                       (answer comes late, for a later
//                                       read), 4 the answer altered,
//                                       5 an unsolicited answer first
//               altering actions are followed by a mask: a length byte and
//               up to 65 bytes, XORed onto the answer from byte 0
//
// Events after the last record pass, so any prefix of a run is reachable
// and an empty script is a clean update.

#include "device/ReportFrames.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel::fuzz {

enum class WriteAction { PASS, FAIL, UNPLUG };
enum class ReadAction { PASS, FAIL, SILENCE, LATE, ALTERED, UNSOLICITED };

struct DeviceSetup {
    bool bShift = false;
    std::uint16_t release = 0x0120;
    bool bForeignProduct = false;
    bool bSkipIdentification = false;
};

class CFuzzScript {
public:
    explicit CFuzzScript(std::span<const std::uint8_t> input);

    const DeviceSetup& Setup() const noexcept { return m_setup; }

    WriteAction NextWrite();
    // For ALTERED and UNSOLICITED, `mask` receives the bytes to XOR on.
    ReadAction NextRead(Report& mask);

private:
    // The action byte for the next event, or none when it passes untouched.
    bool NextEventHasAction(std::uint8_t& action);
    std::uint8_t TakeByte();
    void ReadMask(Report& mask);

    std::span<const std::uint8_t> m_input;
    std::size_t m_nPos = 0;
    DeviceSetup m_setup;
    bool m_bGapRead = false;
    std::uint32_t m_nGap = 0;
};

}  // namespace kestrel::fuzz
