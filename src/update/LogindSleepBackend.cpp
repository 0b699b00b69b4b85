// The sleep lock on Linux: a "sleep:idle" inhibitor from logind on the system
// bus, held for as long as the file descriptor logind hands out stays open.

#include "update/SleepInhibitor.h"

#include "device/UniqueFd.h"
#include "update/SdBusHandles.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <memory>

namespace kestrel {
namespace {

constexpr const char* LOGIND_SERVICE = "org.freedesktop.login1";
constexpr const char* LOGIND_PATH = "/org/freedesktop/login1";
constexpr const char* LOGIND_MANAGER = "org.freedesktop.login1.Manager";
constexpr const char* INHIBIT_WHAT = "sleep:idle";
constexpr const char* INHIBIT_WHO = "Kestrel Update";
constexpr const char* INHIBIT_WHY = "Updating Kestrel firmware";
constexpr const char* INHIBIT_MODE = "block";

// The answer to the Inhibit call, filled in by the reply handler.
struct CInhibitCall {
    bool m_bAnswered = false;
    CUniqueFd m_fdLock;
    std::string m_strError;
};

int OnInhibitReply(sd_bus_message* pReply, void* pUserData, sd_bus_error* /*pError*/)
{
    auto& call = *static_cast<CInhibitCall*>(pUserData);
    call.m_bAnswered = true;
    if (const sd_bus_error* pError = sd_bus_message_get_error(pReply)) {
        call.m_strError = std::string("logind gave no lock: ") + (pError->name ? pError->name : "?") + ": " +
                          (pError->message ? pError->message : "");
        return 0;
    }
    int fd = -1;
    const int r = sd_bus_message_read(pReply, "h", &fd);
    if (r < 0) {
        call.m_strError = "logind's answer carries no file descriptor: " + ErrnoText(r);
        return 0;
    }
    // The reply owns the descriptor it carries and closes it with the reply.
    call.m_fdLock.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!call.m_fdLock.IsValid()) {
        call.m_strError = "cannot keep logind's file descriptor: " + ErrnoText(-errno);
    }
    return 0;
}

class CLogindSleepBackend final : public ISleepBackend {
public:
    bool Acquire(std::string& strWhy) override
    {
        // One short-lived connection per lock: nothing stays open on the bus
        // between updates, and no thread has to serve it.
        const auto deadline = std::chrono::steady_clock::now() + SLEEP_LOCK_TIMEOUT;
        CInhibitCall call;
        sd_bus* pRawBus = nullptr;
        int r = sd_bus_open_system(&pRawBus);
        if (r < 0) {
            strWhy = "no system bus: " + ErrnoText(r);
            return false;
        }
        const UniqueBus pBus(pRawBus);

        sd_bus_message* pRawMessage = nullptr;
        r = sd_bus_message_new_method_call(pBus.get(), &pRawMessage, LOGIND_SERVICE, LOGIND_PATH,
                                           LOGIND_MANAGER, "Inhibit");
        const UniqueMessage pMessage(pRawMessage);
        if (r >= 0) {
            r = sd_bus_message_append(pMessage.get(), "ssss", INHIBIT_WHAT, INHIBIT_WHO, INHIBIT_WHY,
                                      INHIBIT_MODE);
        }
        if (r >= 0) {
            // No timeout of sd-bus's own (0: its default, far longer): the
            // deadline below ends the wait, with one message for it.
            r = sd_bus_call_async(pBus.get(), nullptr, pMessage.get(), OnInhibitReply, &call, 0);
        }
        if (r < 0) {
            strWhy = "cannot ask logind: " + ErrnoText(r);
            return false;
        }

        // Our own loop rather than a blocking call, so that the whole exchange,
        // connecting and the bus's greeting included, ends by one deadline.
        while (!call.m_bAnswered) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                strWhy = "logind did not answer within " + std::to_string(SLEEP_LOCK_TIMEOUT.count()) + " ms";
                return false;
            }
            r = sd_bus_process(pBus.get(), nullptr);
            if (r == 0) {
                r = sd_bus_wait(pBus.get(), static_cast<std::uint64_t>(left.count()));
            }
            if (r < 0 && r != -EINTR) {
                strWhy = "system bus failed: " + ErrnoText(r);
                return false;
            }
        }
        if (!call.m_fdLock.IsValid()) {
            strWhy = call.m_strError;
            return false;
        }
        m_fdLock = std::move(call.m_fdLock);
        return true;
    }

    // Closing our end of the descriptor is what ends logind's inhibitor.
    void Release() noexcept override { m_fdLock.Reset(); }

private:
    CUniqueFd m_fdLock;
};

}  // namespace

std::unique_ptr<ISleepBackend> MakePlatformSleepBackend()
{
    return std::make_unique<CLogindSleepBackend>();
}

}  // namespace kestrel
