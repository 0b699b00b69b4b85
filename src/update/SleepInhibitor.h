#pragma once
// Keeps the machine awake while any update runs: a Kestrel that loses power
// to a suspend halfway through is left with its start block erased. Every
// running update takes a hold; the first hold takes the system's sleep lock
// and the last one to end drops it. When the system offers no lock the
// holds work all the same and the trace says why.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kestrel {

// The longest taking the lock may hold up the start of an update.
inline constexpr std::chrono::milliseconds SLEEP_LOCK_TIMEOUT{1500};

// The system's sleep lock. Called under the inhibitor's lock, so never twice
// at once; Release only after an Acquire that succeeded.
class ISleepBackend {
public:
    virtual ~ISleepBackend() = default;
    // True when the lock is taken; otherwise false with the reason in strWhy.
    // Returns within SLEEP_LOCK_TIMEOUT.
    virtual bool Acquire(std::string& strWhy) = 0;
    virtual void Release() noexcept = 0;
};

// Thread-safe. Holds may outlive the inhibitor that gave them.
class CSleepInhibitor {
    struct CShared;

public:
    explicit CSleepInhibitor(std::unique_ptr<ISleepBackend> pBackend);
    ~CSleepInhibitor();
    CSleepInhibitor(const CSleepInhibitor&) = delete;
    CSleepInhibitor& operator=(const CSleepInhibitor&) = delete;

    // One running update's share of the lock, dropped on destruction or
    // Release(). Move-only; an empty hold holds nothing.
    class CHold {
    public:
        CHold() noexcept;
        ~CHold();
        CHold(CHold&& other) noexcept;
        CHold& operator=(CHold&& other) noexcept;
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;

        void Release() noexcept;
        bool IsActive() const noexcept { return m_pShared != nullptr; }

    private:
        friend class CSleepInhibitor;
        explicit CHold(std::shared_ptr<CShared> pShared) noexcept;

        std::shared_ptr<CShared> m_pShared;
    };

    // Takes the system's lock unless it is already taken; a lock that could
    // not be taken is tried again by the next hold.
    [[nodiscard]] CHold Hold();

private:
    std::shared_ptr<CShared> m_pShared;
};

// logind's "sleep:idle" inhibitor on Linux, the thread execution state on
// Windows, nothing elsewhere.
std::unique_ptr<ISleepBackend> MakePlatformSleepBackend();

// The one inhibitor every update of this process shares, made on first use.
CSleepInhibitor& ProcessSleepInhibitor();

}  // namespace kestrel
