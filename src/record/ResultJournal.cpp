#include "record/ResultJournal.h"

#include "record/RecordFields.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
// clang-format on
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace kestrel {
namespace {

// "K <length>\n<record>\n": a live entry; 'x' in place of the 'K': dead.
constexpr char LIVE = 'K';
constexpr char DEAD = 'x';

std::string SystemText(int error)
{
    return std::generic_category().message(error);
}

// The file, locked for as long as the object lives.
class CLockedFile {
public:
    CLockedFile(const std::filesystem::path& path, bool write) : m_fd(OpenFile(path, write))
    {
#ifdef _WIN32
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        OVERLAPPED whole{};
        const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(m_fd));
        if (LockFileEx(handle, write ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &whole) == 0) {
            m_error = EACCES;
        }
#else
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        while (::flock(m_fd, write ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                m_error = errno;
                return;
            }
        }
#endif
    }
    ~CLockedFile()
    {
        if (m_fd >= 0) {
#ifdef _WIN32
            ::_close(m_fd);  // the lock goes with the handle
#else
            ::close(m_fd);
#endif
        }
    }
    CLockedFile(const CLockedFile&) = delete;
    CLockedFile& operator=(const CLockedFile&) = delete;

    static int OpenFile(const std::filesystem::path& path, bool write)
    {
#ifdef _WIN32
        const int flags = (write ? _O_RDWR | _O_CREAT : _O_RDONLY) | _O_BINARY | _O_NOINHERIT;
        return ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
#else
        return ::open(path.c_str(), (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
#endif
    }

    // 0, or errno.
    int Error() const noexcept
    {
        return m_error;
    }
    bool Missing() const noexcept
    {
        return m_error == ENOENT;
    }

    // The whole file; errno in `error` when it cannot be read.
    std::string ReadAll(int& error) const
    {
        std::string bytes;
        char buffer[8192];
#ifdef _WIN32
        ::_lseeki64(m_fd, 0, SEEK_SET);
#else
        off_t at = 0;
#endif
        for (;;) {
#ifdef _WIN32
            const int n = ::_read(m_fd, buffer, sizeof buffer);
#else
            const ssize_t n = ::pread(m_fd, buffer, sizeof buffer, at);
#endif
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
#ifndef _WIN32
            at += n;
#endif
        }
        error = 0;
        return bytes;
    }

    // Writes `bytes` at `offset` and syncs; 0, or errno.
    int WriteAt(std::size_t offset, std::string_view bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
#ifdef _WIN32
            ::_lseeki64(m_fd, static_cast<long long>(offset + done), SEEK_SET);
            const int n = ::_write(m_fd, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
#else
            const ssize_t n =
                ::pwrite(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
#endif
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            done += static_cast<std::size_t>(n);
        }
#ifdef _WIN32
        return ::_commit(m_fd) == 0 ? 0 : errno;
#else
        return ::fdatasync(m_fd) == 0 ? 0 : errno;
#endif
    }

private:
    int m_fd = -1;
    int m_error = 0;
};

struct Entry {
    std::size_t offset;
    bool live;
    AttemptRecord record;
};

// The entries of the file's bytes, and where the next one goes. A torn
// entry ends the list: nothing after it was completely written either.
std::vector<Entry> Parse(std::string_view bytes, std::size_t& end)
{
    std::vector<Entry> entries;
    std::size_t at = 0;
    while (at < bytes.size() && (bytes[at] == LIVE || bytes[at] == DEAD)) {
        const std::size_t lineEnd = bytes.find('\n', at);
        if (lineEnd == std::string_view::npos || bytes.substr(at + 1, 1) != " ") {
            break;
        }
        std::size_t length = 0;
        const auto [ptr, ec] = std::from_chars(bytes.data() + at + 2, bytes.data() + lineEnd, length);
        if (ec != std::errc() || ptr != bytes.data() + lineEnd || lineEnd + 1 + length >= bytes.size() ||
            bytes[lineEnd + 1 + length] != '\n') {
            break;
        }
        const std::string_view text = bytes.substr(lineEnd + 1, length);
        Entry entry{at, bytes[at] == LIVE, {}};
        // An escaped record holds no NUL: one here is a sector never written.
        if (text.find('\0') != std::string_view::npos || !DecodeRecord(text, entry.record)) {
            break;
        }
        entries.push_back(std::move(entry));
        at = lineEnd + 1 + length + 1;
    }
    end = at;
    return entries;
}

void AppendEscaped(std::string& line, std::string_view text)
{
    constexpr const char* HEX = "0123456789ABCDEF";
    for (const char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '\0') {
            line += '%';
            line += HEX[static_cast<unsigned char>(c) >> 4];
            line += HEX[static_cast<unsigned char>(c) & 0x0f];
        } else {
            line += c;
        }
    }
}

std::optional<std::string> Unescape(std::string_view text)
{
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            plain += text[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size() ||
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr != text.data() + i + 3) {
            return std::nullopt;
        }
        plain += static_cast<char>(value);
        i += 2;
    }
    return plain;
}

}  // namespace

std::string EncodeRecord(const AttemptRecord& record)
{
    std::string line;
    ForEachRecordField([&](const auto& field, std::size_t index) {
        if (index > 0) {
            line += '\t';
        }
        AppendEscaped(line, ValueText(field.Of(record)).value_or(""));
    });
    return line;
}

bool DecodeRecord(std::string_view line, AttemptRecord& record)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', at);
        std::optional<std::string> field = Unescape(line.substr(at, tab - at));
        if (!field) {
            return false;
        }
        fields.push_back(std::move(*field));
        if (tab == std::string_view::npos) {
            break;
        }
        at = tab + 1;
    }
    if (fields.size() < FIRST_RECORD_FIELD_COUNT || fields.size() > RECORD_FIELD_COUNT) {
        return false;
    }
    bool parsed = true;
    ForEachRecordField([&](const auto& field, std::size_t index) {
        parsed = parsed && (index >= fields.size() || ParseValue(fields[index], field.Of(record)));
    });
    return parsed && !record.id.empty();
}

std::string CResultJournal::Prepare() const
{
    const CLockedFile file(m_path, true);
    if (file.Error() != 0) {
        return SystemText(file.Error());
    }
    int error = 0;
    const std::string bytes = file.ReadAll(error);
    if (bytes.size() >= SIZE) {
        return {};
    }
    // Zeros written, not only reserved: later writes into them need no block.
    const int written = file.WriteAt(bytes.size(), std::string(SIZE - bytes.size(), '\0'));
    return written == 0 ? std::string() : SystemText(written);
}

std::string CResultJournal::Keep(const AttemptRecord& record) const
{
    const CLockedFile file(m_path, true);
    if (file.Error() != 0) {
        return SystemText(file.Error());
    }
    int error = 0;
    const std::string bytes = file.ReadAll(error);
    std::size_t end = 0;
    const std::vector<Entry> entries = Parse(bytes, end);
    const std::string text = EncodeRecord(record);
    const std::string entry = std::string(1, LIVE) + " " + std::to_string(text.size()) + "\n" + text + "\n";
    if (end + entry.size() > std::max(bytes.size(), SIZE)) {
        return "the journal " + m_path.string() + " is full";
    }
    const int written = file.WriteAt(end, entry);
    return written == 0 ? std::string() : SystemText(written);
}

std::vector<AttemptRecord> CResultJournal::Read() const
{
    std::vector<AttemptRecord> records;
    const CLockedFile file(m_path, false);
    if (file.Error() != 0) {
        return records;
    }
    int error = 0;
    std::size_t end = 0;
    for (Entry& entry : Parse(file.ReadAll(error), end)) {
        if (entry.live) {
            records.push_back(std::move(entry.record));
        }
    }
    return records;
}

std::string CResultJournal::Settle(
    const std::function<std::vector<std::string>(const std::vector<AttemptRecord>&)>& apply) const
{
    std::error_code absent;
    if (!std::filesystem::exists(m_path, absent)) {
        return {};
    }
    const CLockedFile file(m_path, true);
    if (file.Error() != 0) {
        return SystemText(file.Error());
    }
    int error = 0;
    std::size_t end = 0;
    const std::vector<Entry> entries = Parse(file.ReadAll(error), end);
    std::vector<AttemptRecord> live;
    for (const Entry& entry : entries) {
        if (entry.live) {
            live.push_back(entry.record);
        }
    }
    if (live.empty()) {
        // Dead entries only, or a torn one: the space is free again.
        const int written = end == 0 ? 0 : file.WriteAt(0, std::string(end, '\0'));
        return written == 0 ? std::string() : SystemText(written);
    }
    const std::vector<std::string> landed = apply(live);
    std::size_t stillLive = 0;
    for (const Entry& entry : entries) {
        if (!entry.live) {
            continue;
        }
        if (std::find(landed.begin(), landed.end(), entry.record.id) == landed.end()) {
            ++stillLive;
        } else if (const int written = file.WriteAt(entry.offset, std::string(1, DEAD)); written != 0) {
            return SystemText(written);
        }
    }
    if (stillLive == 0) {
        const int written = file.WriteAt(0, std::string(end, '\0'));
        return written == 0 ? std::string() : SystemText(written);
    }
    return {};
}

}  // namespace kestrel
