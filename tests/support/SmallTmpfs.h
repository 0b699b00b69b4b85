#pragma once
// A small filesystem of the test's own (tmpfs, mounted on a temporary
// folder), so that a test can fill it to the last byte: a real full disk.
// Mounting needs root (CAP_SYS_ADMIN); where it is refused, Error() says
// why and the test skips. Linux only.

#include "TempFolder.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kestrel::test {

class CSmallTmpfs {
public:
    explicit CSmallTmpfs(const std::string& size = "4m")
    {
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("kestrel-test", m_folder.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0) {
            m_strError =
                std::string("cannot mount a tmpfs of ") + size + " (needs root): " + std::strerror(errno);
            return;
        }
        m_bMounted = true;
    }
    ~CSmallTmpfs()
    {
        if (m_bMounted) {
            ::umount2(m_folder.Path().c_str(), MNT_DETACH);
        }
    }
    CSmallTmpfs(const CSmallTmpfs&) = delete;
    CSmallTmpfs& operator=(const CSmallTmpfs&) = delete;

    const std::string& Error() const noexcept { return m_strError; }
    const std::filesystem::path& Path() const noexcept { return m_folder.Path(); }

    // Fills what is left with one file, until the filesystem says it is
    // full; true when it did.
    bool Fill()
    {
        std::ofstream filler(FillerPath(), std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1 << 20 && filler; ++i) {
            filler.write(block.data(), static_cast<std::streamsize>(block.size()));
            filler.flush();
        }
        return !filler;
    }
    // Frees what Fill took.
    void Free()
    {
        std::error_code ignored;
        std::filesystem::remove(FillerPath(), ignored);
    }

private:
    std::filesystem::path FillerPath() const { return m_folder.Path() / "filler"; }

    CTempFolder m_folder;
    bool m_bMounted = false;
    std::string m_strError;
};

}  // namespace kestrel::test
