// The bridge between a test and the virtual Kestrel: the board behind its
// port (KestrelBridge.h), and the commands that plug, pull and swap it.
//
// Controlled line by line on standard input; every command gets one line of
// answer on standard output:
//   plug               -> "plugged"     plug the board in: the host sees a
//                                       HID device, USB, 2F24:0001
//   unplug             -> "unplugged"   pull it, as pulling the cable does
//   unplug-at 450      -> "ok"          pull it when the 450th report
//                                       since the start or the last clear
//                                       arrives, before the device takes it
//   unplug-at-read-version 2 -> "ok"  the same, as the 2nd read-version
//                                       request arrives
//   swap 10 KE-0002    -> "swapped"     pull it and, 10 ms later, plug in
//                                       a new board (erased flash, the
//                                       releases set below) with that serial
//                                       number; answered once it is plugged
//   swap-at 450 10 KE-0002 -> "ok"      the same, as the 450th report arrives
//   restart 1500       -> "restarted"   pull it and plug the same board
//                                       (serial number, flash) in again
//                                       1500 ms later, as a board rebooting
//                                       into new firmware does
//   release 0x012F     -> "ok"          the release the device reports (new
//                                       boards too)
//   release-after-update 0x0130 -> "ok" the release it reports once the
//                                       deferred block is programmed
//   stats              -> "stats key=value ..." about the board plugged now
//   arrivals           -> "arrivals 5023117:e1 5071950:e1 ..." when each of
//                                       the first reports since the start or
//                                       the last clear arrived (steady clock,
//                                       microseconds) and its command
//   boards             -> "boards KE-0001=image KE-0002=blank ..." every
//                                       board this bridge has had, in order,
//                                       with its flash: the image, erased
//                                       ("blank") or anything else ("other")
//   clear              -> "cleared"     forget the report log and the counters
//   quit, end of input                  pull the board and exit
// A command that cannot be carried out answers "error <reason>".

#include "KestrelBridge.h"

#include "FlashDifference.h"
#include "ReportDigest.h"

#include "update/FirmwarePackage.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t ERASED_BYTE = 0xFF;

// A whole number of `T` that is all of `text`.
template <class T> std::optional<T> ParseNumber(std::string_view text)
{
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The words of a command line, split at spaces.
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        if (space != 0) {
            words.push_back(line.substr(0, space));
        }
        line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    return words;
}

const char* FlashState(const CVirtualKestrel& device)
{
    const std::vector<std::uint8_t> flash = device.State().flash;
    if (!test::FlashDifference(flash, EmbeddedFirmware().image)) {
        return "image";
    }
    return std::ranges::all_of(flash, [](std::uint8_t byte) { return byte == ERASED_BYTE; }) ? "blank"
                                                                                             : "other";
}

void Answer(const std::string& line)
{
    const std::string text = line + '\n';
    // A short pipe write of one line is atomic; nothing to retry.
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

template <class Setter> void SetRelease(std::string_view text, Setter set)
{
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    std::uint16_t release = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), release, 16);
    if (error != std::errc{} || end != text.data() + text.size()) {
        Answer("error a release is hex, e.g. 0x012F");
        return;
    }
    set(release);
    Answer("ok");
}

}  // namespace

bool IsSerialWord(std::string_view serial)
{
    return !serial.empty() && serial.find_first_of(" =") == std::string_view::npos;
}

CKestrelBridge::CKestrelBridge(IBoardPort& port, std::string serial)
    : m_port(port), m_strSerial(std::move(serial))
{
    m_pDevice->Unplug();
}

int CKestrelBridge::Run()
{
    std::string pending;
    for (;;) {
        // While a command waits for its planned plug, its answer is still
        // to come: the next command waits too.
        const bool answerDue = m_pendingPlug && m_pendingPlug->answer != nullptr;
        std::array<pollfd, 2> fds{{{answerDue ? -1 : STDIN_FILENO, POLLIN, 0}, m_port.WaitFor()}};
        if (::poll(fds.data(), fds.size(), MillisUntilPlannedPlug()) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        if (fds[1].revents != 0) {
            m_port.Service(fds[1].revents, *this);
        }
        if (m_pendingPlug && std::chrono::steady_clock::now() >= m_pendingPlug->at) {
            PlugPlanned();
        }
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            std::array<char, 256> chunk{};
            const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
            if (got <= 0) {
                return 0;  // the controlling side is gone: so is the device
            }
            pending.append(chunk.data(), static_cast<std::size_t>(got));
            for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!HandleCommand(line)) {
                    return 0;
                }
            }
        }
    }
}

int CKestrelBridge::MillisUntilPlannedPlug() const
{
    if (!m_pendingPlug) {
        return 1000;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(m_pendingPlug->at - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

bool CKestrelBridge::HandleCommand(std::string_view line)
{
    if (line == "quit") {
        return false;
    }
    const std::vector<std::string_view> words = Words(line);
    if (line == "plug") {
        if (m_port.IsPlugged() || m_pendingPlug) {
            Answer("error already plugged");
        } else {
            Answer(PlugBoard() ? "plugged" : m_port.PlugFailure());
        }
    } else if (line == "unplug") {
        Answer(Pull() ? "unplugged" : "error not plugged");
    } else if (!words.empty() && (words[0] == "swap" || words[0] == "restart")) {
        const bool swap = words[0] == "swap";
        const std::optional<unsigned> delay =
            words.size() == (swap ? 3U : 2U) ? ParseNumber<unsigned>(words[1]) : std::nullopt;
        if (!delay || (swap && !IsSerialWord(words[2]))) {
            Answer(swap ? "error swap takes a delay in ms and a serial number"
                        : "error restart takes a delay in ms");
        } else if (!m_port.IsPlugged()) {
            Answer("error not plugged");
        } else {
            Pull();
            m_pendingPlug = PlannedPlug{std::chrono::steady_clock::now() + std::chrono::milliseconds(*delay),
                                        swap ? std::optional<std::string>(words[2]) : std::nullopt,
                                        swap ? "swapped" : "restarted"};
        }
    } else if (!words.empty() && words[0] == "swap-at") {
        const std::optional<std::size_t> report =
            words.size() == 4 ? ParseNumber<std::size_t>(words[1]) : std::nullopt;
        const std::optional<unsigned> delay =
            words.size() == 4 ? ParseNumber<unsigned>(words[2]) : std::nullopt;
        if (!report || *report <= m_nOutputs || !delay || !IsSerialWord(words[3])) {
            Answer("error swap-at takes a report number still to come, a delay in ms and a serial number");
        } else {
            m_nUnplugAt = *report;
            m_swapAfterPull = std::pair(std::chrono::milliseconds(*delay), std::string(words[3]));
            Answer("ok");
        }
    } else if (line.starts_with("unplug-at ")) {
        const std::string_view text = line.substr(10);
        std::size_t report = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), report);
        if (error != std::errc{} || end != text.data() + text.size() || report <= m_nOutputs) {
            Answer("error unplug-at takes a report number still to come");
        } else {
            m_nUnplugAt = report;
            m_swapAfterPull.reset();
            Answer("ok");
        }
    } else if (!words.empty() && words[0] == "unplug-at-read-version") {
        const std::optional<std::size_t> request =
            words.size() == 2 ? ParseNumber<std::size_t>(words[1]) : std::nullopt;
        if (!request || *request <= m_nReadVersions) {
            Answer("error unplug-at-read-version takes a read-version request still to come");
        } else {
            m_nUnplugAtReadVersion = *request;
            m_swapAfterPull.reset();
            Answer("ok");
        }
    } else if (line.starts_with("release ")) {
        SetRelease(line.substr(8), [this](std::uint16_t release) {
            m_release = release;
            m_pDevice->SetRelease(release);
        });
    } else if (line.starts_with("release-after-update ")) {
        SetRelease(line.substr(21), [this](std::uint16_t release) {
            m_releaseAfterUpdate = release;
            m_pDevice->SetReleaseAfterUpdate(release);
        });
    } else if (line == "stats") {
        Answer(Stats());
    } else if (line == "arrivals") {
        std::string text = "arrivals";
        for (const Arrival& arrival : m_arrivals) {
            std::array<char, 48> word{};
            std::snprintf(word.data(), word.size(), " %lld:%02x",
                          static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     arrival.at.time_since_epoch())
                                                     .count()),
                          arrival.command);
            text += word.data();
        }
        Answer(text);
    } else if (line == "boards") {
        Answer(Boards());
    } else if (line == "clear") {
        m_pDevice->ClearLog();
        ClearCounters();
        Answer("cleared");
    } else {
        Answer("error unknown command");
    }
    return true;
}

void CKestrelBridge::ClearCounters()
{
    m_nOutputs = m_nBadSize = m_nBadReportId = m_nBadType = m_nInputFailures = m_nUnplugAt = 0;
    m_nReadVersions = m_nUnplugAtReadVersion = 0;
    m_arrivals.clear();
    m_swapAfterPull.reset();
}

bool CKestrelBridge::PlugBoard()
{
    m_pDevice->Plug();
    m_nGeneration = m_pDevice->Generation();
    return m_port.Plug(m_strSerial);
}

bool CKestrelBridge::Pull()
{
    m_pDevice->Unplug();
    return m_port.Pull();
}

// The board that was here is put aside with its flash as it was; the
// new one starts as one from the factory: erased, at the release set
// for the bridge, with counters and log of its own.
void CKestrelBridge::ReplaceBoard(std::string serial)
{
    m_boards.emplace_back(m_strSerial, FlashState(*m_pDevice));
    m_pDevice = std::make_unique<CVirtualKestrel>();
    m_pDevice->Unplug();
    if (m_release) {
        m_pDevice->SetRelease(*m_release);
    }
    if (m_releaseAfterUpdate) {
        m_pDevice->SetReleaseAfterUpdate(*m_releaseAfterUpdate);
    }
    m_strSerial = std::move(serial);
    ClearCounters();
    m_nOpens = 0;
}

void CKestrelBridge::PlugPlanned()
{
    PlannedPlug plan = std::move(*m_pendingPlug);
    m_pendingPlug.reset();
    if (plan.newSerial) {
        ReplaceBoard(std::move(*plan.newSerial));
    }
    const bool plugged = PlugBoard();
    if (plan.answer != nullptr) {
        Answer(plugged ? plan.answer : m_port.PlugFailure());
    }
}

std::string CKestrelBridge::Boards() const
{
    std::string text = "boards";
    const auto add = [&text](const std::string& serial, const char* flash) {
        text += ' ';
        text += serial.empty() ? std::string("-") : serial;
        text += '=';
        text += flash;
    };
    for (const auto& [serial, flash] : m_boards) {
        add(serial, flash);
    }
    add(m_strSerial, FlashState(*m_pDevice));
    return text;
}

std::string CKestrelBridge::Stats() const
{
    const CVirtualKestrel::Snapshot state = m_pDevice->State();
    const bool flashIsImage = !test::FlashDifference(state.flash, EmbeddedFirmware().image);
    std::string text = "stats";
    const auto add = [&text](const char* key, std::uint64_t value) {
        text += ' ';
        text += key;
        text += '=';
        text += std::to_string(value);
    };
    add("outputs", m_nOutputs);
    add("output_bad_size", m_nBadSize);
    add("output_bad_report_id", m_nBadReportId);
    add("output_bad_type", m_nBadType);
    add("writes", state.written.size());
    add("written_digest", DigestReports(state.written));
    add("inputs", state.answered.size());
    add("input_failures", m_nInputFailures);
    add("keep_alives", state.keepAlives);
    add("finishes", state.finishes);
    add("protocol_errors", state.protocolErrors);
    add("flash_is_image", flashIsImage ? 1 : 0);
    add("opens", m_nOpens);
    return text;
}

// A planned pull happens as a report arrives: the host's write of it has
// succeeded, its wait for the answer fails.
void CKestrelBridge::OnOutput(std::span<const std::uint8_t> wire, bool isOutput)
{
    ++m_nOutputs;
    Arrival arrival{std::chrono::steady_clock::now()};
    if (wire.size() == REPORT_SIZE) {
        Report report{};
        std::ranges::copy(wire, report.begin());
        arrival.command = static_cast<unsigned>(ParseFrame(report).value_or(Command{}));
    }
    if (m_arrivals.size() < MAX_ARRIVALS) {
        m_arrivals.push_back(arrival);
    }
    if (arrival.command == static_cast<unsigned>(CMD_READ_VERSION) &&
        ++m_nReadVersions == m_nUnplugAtReadVersion) {
        m_nUnplugAt = m_nOutputs;
    }
    if (m_nOutputs == m_nUnplugAt) {
        m_nUnplugAt = m_nUnplugAtReadVersion = 0;
        Pull();
        if (m_swapAfterPull) {
            auto [delay, serial] = *std::exchange(m_swapAfterPull, std::nullopt);
            m_pendingPlug = PlannedPlug{std::chrono::steady_clock::now() + delay, std::move(serial)};
        }
        return;
    }
    if (!isOutput) {
        ++m_nBadType;
    }
    if (wire.size() != REPORT_SIZE) {
        ++m_nBadSize;
        return;
    }
    if (wire[0] != 0) {
        ++m_nBadReportId;
    }
    m_pDevice->HostWrite(m_nGeneration, wire.first<REPORT_SIZE>());
    Report answer{};
    while (m_pDevice->HostRead(m_nGeneration, answer, 0ms)) {
        if (!m_port.SendInput(std::span(answer).subspan(1))) {
            ++m_nInputFailures;
        }
    }
}

}  // namespace kestrel
