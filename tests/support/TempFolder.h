#pragma once
// A folder of the test's own under the system's temporary folder, removed
// with everything in it when the test ends.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kestrel::test {

class CTempFolder {
public:
    CTempFolder()
    {
#ifdef _WIN32
        // No mkdtemp: a random name, taken only if nobody has it yet.
        std::random_device device;
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            auto candidate =
                std::filesystem::temp_directory_path() / ("kestrel-test-" + std::to_string(device()));
            if (std::filesystem::create_directory(candidate)) {
                m_path = candidate;
            }
        }
        if (m_path.empty()) {
            throw std::system_error(EEXIST, std::generic_category(), "no temporary folder");
        }
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        m_path = pattern;
#endif
    }
    ~CTempFolder()
    {
        // A test may have taken its own write access away.
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    const std::filesystem::path& Path() const noexcept
    {
        return m_path;
    }

private:
    std::filesystem::path m_path;
};

}  // namespace kestrel::test
