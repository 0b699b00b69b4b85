/*
 * Sends one-line commands down one pipe and hands back the lines that arrive on another. A
 * blocking read has no deadline, so a separate thread does the reading and queues whole lines in a
 * shared inbox, where Request and Quit wait on its condition variable with a time limit. Both
 * threads touch the inbox only under its mutex. Quit ends the channel, and the destructor calls it
 * too.
 */
#include "BridgeChannel.h"

#include "BridgeCommands.h"

#include <array>
#include <cstdio>
#include <utility>

namespace kestrel {

namespace {

constexpr std::chrono::milliseconds QUIT_TIMEOUT{5000};

HANDLE OpenPipe(const std::string& path, DWORD dwAccess)
{
    const HANDLE hFile = ::CreateFileA(path.c_str(), dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    // The failure value becomes null because UniqueHandle tests for null: left as it is, it would
    // pass for an open pipe.
    if (hFile == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open %s (error %lu)\n", path.c_str(), ::GetLastError());
        return nullptr;
    }
    return hFile;
}

}  // namespace

CBridgeChannel::CBridgeChannel(const std::string& toBridge, const std::string& fromBridge)
{
    // The bridge opens its input before its output, and opening one end of a
    // FIFO waits for the other: the same order here.
    m_hToBridge.reset(OpenPipe(toBridge, GENERIC_WRITE));
    if (!m_hToBridge) {
        return;
    }
    UniqueHandle hFromBridge(OpenPipe(fromBridge, GENERIC_READ));
    if (!hFromBridge) {
        // Without an answer pipe the channel counts as closed, and with no inbox made Quit returns
        // false at once.
        m_hToBridge.reset();
        return;
    }
    m_pInbox = std::make_shared<Inbox>();
    m_reader = std::thread(&CBridgeChannel::ReadLines, std::move(hFromBridge), m_pInbox);
}

CBridgeChannel::~CBridgeChannel()
{
    if (!m_reader.joinable()) {
        return;
    }
    if (Quit()) {
        m_reader.join();
    } else {
        // Blocked in a read the bridge never ends; it owns what it uses.
        m_reader.detach();
    }
}

void CBridgeChannel::ReadLines(UniqueHandle hFromBridge, std::shared_ptr<Inbox> inbox)
{
    std::string pending;
    std::array<char, 512> chunk{};
    DWORD dwGot = 0;
    while (::ReadFile(hFromBridge.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &dwGot, nullptr) &&
           dwGot > 0) {
        // A read may end anywhere in a line, so the rest waits here for the next chunk: "plug" and
        // then "ged" with its newline queue the single line "plugged".
        pending.append(chunk.data(), dwGot);
        const std::scoped_lock lock(inbox->mutex);
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            inbox->lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        inbox->changed.notify_all();
    }
    const std::scoped_lock lock(inbox->mutex);
    inbox->bClosed = true;
    inbox->changed.notify_all();
}

std::optional<std::string> CBridgeChannel::Request(const std::string& command,
                                                   std::chrono::milliseconds timeout)
{
    if (!IsOpen()) {
        return std::nullopt;
    }
    const std::string line = command + '\n';
    DWORD dwWritten = 0;
    if (!::WriteFile(m_hToBridge.get(), line.data(), static_cast<DWORD>(line.size()), &dwWritten, nullptr) ||
        dwWritten != line.size()) {
        return std::nullopt;
    }
    std::unique_lock lock(m_pInbox->mutex);
    // The wait also ends when the bridge closes its output. Lines queued before that are still
    // handed out; an empty queue then means no answer.
    if (!m_pInbox->changed.wait_for(lock, timeout,
                                    [this] { return !m_pInbox->lines.empty() || m_pInbox->bClosed; }) ||
        m_pInbox->lines.empty()) {
        return std::nullopt;
    }
    std::string answer = std::move(m_pInbox->lines.front());
    m_pInbox->lines.pop_front();
    return answer;
}

bool CBridgeChannel::SetRelease(std::uint16_t release)
{
    // No answer compares unequal to any string, so it gives false just as a wrong answer does.
    return Request(BridgeReleaseCommand("release", release)) == "ok";
}

bool CBridgeChannel::SetReleaseAfterUpdate(std::uint16_t release)
{
    return Request(BridgeReleaseCommand("release-after-update", release)) == "ok";
}

std::map<std::string, std::uint64_t> CBridgeChannel::Stats()
{
    return ParseBridgeStats(Request("stats"));
}

bool CBridgeChannel::Quit()
{
    if (m_pInbox == nullptr) {
        return false;
    }
    if (m_hToBridge) {
        // "quit" has no answer: the bridge's output closes as it exits.
        static constexpr char QUIT[] = "quit\n";
        DWORD dwWritten = 0;
        ::WriteFile(m_hToBridge.get(), QUIT, sizeof QUIT - 1, &dwWritten, nullptr);
        // Closing the pipe makes IsOpen false and keeps a second call from writing again: that
        // call only waits for bClosed, which stays set.
        m_hToBridge.reset();
    }
    std::unique_lock lock(m_pInbox->mutex);
    return m_pInbox->changed.wait_for(lock, QUIT_TIMEOUT, [this] { return m_pInbox->bClosed; });
}

}  // namespace kestrel
