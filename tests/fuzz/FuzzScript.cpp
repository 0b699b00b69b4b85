/*
 * Turns the input bytes into one decision per host write or read, consuming them strictly front to
 * back. The constructor takes the setup byte; after that writes and reads share one gap counter,
 * so the order of calls decides which event a record hits.
 */
#include "FuzzScript.h"

#include <algorithm>
#include <array>

namespace kestrel::fuzz {
namespace {

// Indexed by two setup bits, so the order is part of the input format: setup 0x05 means Shift held
// and index 2, 0x0131.
constexpr std::array<std::uint16_t, 4> RELEASES{0x0120, 0x0130, 0x0131, 0xFFFF};

}  // namespace

CFuzzScript::CFuzzScript(std::span<const std::uint8_t> input) : m_input(input)
{
    const std::uint8_t setup = TakeByte();
    m_setup.bShift = (setup & 0x01U) != 0;
    m_setup.release = RELEASES[(setup >> 1U) & 0x03U];
    m_setup.bForeignProduct = (setup & 0x08U) != 0;
    m_setup.bSkipIdentification = (setup & 0x10U) != 0;
}

std::uint8_t CFuzzScript::TakeByte()
{
    // Past the end it yields 0, so a truncated record still decodes, its missing action as a pass.
    return m_nPos < m_input.size() ? m_input[m_nPos++] : 0;
}

bool CFuzzScript::NextEventHasAction(std::uint8_t& action)
{
    if (!m_bGapRead) {
        if (m_nPos >= m_input.size()) {
            return false;
        }
        m_nGap = TakeByte();
        m_nGap |= static_cast<std::uint32_t>(TakeByte()) << 8U;
        m_bGapRead = true;
    }
    // Bytes 02 00 01 let two events pass and give the third action 1.
    if (m_nGap > 0) {
        --m_nGap;
        return false;
    }
    m_bGapRead = false;
    action = TakeByte();
    return true;
}

void CFuzzScript::ReadMask(Report& mask)
{
    mask.fill(0);
    // A length byte of 200 is cut to REPORT_SIZE; bytes not supplied stay 0 and alter nothing.
    const std::size_t length = std::min<std::size_t>(TakeByte(), REPORT_SIZE);
    for (std::size_t i = 0; i < length && m_nPos < m_input.size(); ++i) {
        mask[i] = TakeByte();
    }
}

WriteAction CFuzzScript::NextWrite()
{
    std::uint8_t action = 0;
    if (!NextEventHasAction(action)) {
        return WriteAction::PASS;
    }
    return static_cast<WriteAction>(action % 3);
}

ReadAction CFuzzScript::NextRead(Report& mask)
{
    std::uint8_t action = 0;
    if (!NextEventHasAction(action)) {
        return ReadAction::PASS;
    }
    const auto read = static_cast<ReadAction>(action % 6);
    if (read == ReadAction::ALTERED || read == ReadAction::UNSOLICITED) {
        ReadMask(mask);
    }
    return read;
}

}  // namespace kestrel::fuzz
