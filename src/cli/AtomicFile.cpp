/*
 * Puts the text in a sibling file, forces it to the disk and only then renames it over the target;
 * a step that fails returns a message and ends the attempt there.
 */
#include "cli/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestrel::cli {
namespace {

std::string SystemWords(int error)
{
    return std::generic_category().message(error);
}

// Flushes the file's data to the disk.
bool Sync(std::FILE* file)
{
    // The stdio buffer must reach the system first; a sync before it would miss the bytes still
    // held there.
    if (std::fflush(file) != 0) {
        return false;
    }
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return ::fsync(::fileno(file)) == 0;
#endif
}

}  // namespace

std::string WriteFileAtomically(const std::filesystem::path& path, std::string_view text)
{
    std::filesystem::path temporary = path;
    // Appended to the name, "a.html" becoming "a.html.part" in the same directory, so the rename
    // need not cross file systems.
    temporary += ".part";
    errno = 0;
    {
        const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
#ifdef _WIN32
            _wfopen(temporary.c_str(), L"wb"),
#else
            std::fopen(temporary.c_str(), "wb"),
#endif
            &std::fclose);
        if (!file) {
            return "cannot create " + temporary.string() + ": " + SystemWords(errno);
        }
        const bool written =
            std::fwrite(text.data(), 1, text.size(), file.get()) == text.size() && Sync(file.get());
        // Saved at once, since the removal below may change errno.
        const int error = errno;
        if (!written) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return "cannot write " + temporary.string() + ": " + SystemWords(error);
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return "cannot put it in place: " + error.message();
    }
    return {};
}

}  // namespace kestrel::cli
