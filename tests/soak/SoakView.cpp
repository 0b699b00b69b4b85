/*
 * Calls posted from any thread queue under a mutex and run one at a time on the thread inside
 * RunUntil. That thread alone then changes the window state, which therefore has no lock.
 */
#include "SoakView.h"

#include <utility>

namespace kestrel::soak {
namespace {

constexpr std::chrono::seconds DEADLINE{20};

class CSoakIndicator final : public IDesktopProgress {
public:
    explicit CSoakIndicator(WindowState& state) : m_state(state) {}

    void Start() override
    {
        ++m_state.nIndicatorStarts;
        m_state.bIndicatorShown = true;
    }
    void Progress(double /*fraction*/) override {}
    void Failed() override {}
    void Clear() override { m_state.bIndicatorShown = false; }

private:
    // Refers to the view's own state, so the view must outlive the indicator.
    WindowState& m_state;
};

}  // namespace

std::unique_ptr<IDesktopProgress> CSoakView::MakeIndicator()
{
    return std::make_unique<CSoakIndicator>(m_state);
}

void CSoakView::PostToUiThread(std::function<void()> call)
{
    {
        const std::scoped_lock lock(m_mutex);
        m_calls.push_back(std::move(call));
    }
    m_posted.notify_all();
}

void CSoakView::SetFieldText(WindowField field, const std::string& text)
{
    if (field == WindowField::Device) {
        m_state.device = text;
    } else if (field == WindowField::DeviceVersion) {
        m_state.deviceVersion = text;
    }
}

bool CSoakView::RunUntil(const std::function<bool(const WindowState&)>& done)
{
    // Set once, so arriving calls do not restart the 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // Tested before each call: if the second of three queued calls satisfies it, the third stays
    // queued for the next RunUntil.
    while (!done(m_state)) {
        std::function<void()> call;
        {
            std::unique_lock lock(m_mutex);
            if (!m_posted.wait_until(lock, deadline, [this] { return !m_calls.empty(); })) {
                return false;
            }
            call = std::move(m_calls.front());
            m_calls.pop_front();
        }
        // Runs with the mutex released, since a call that posts another would otherwise deadlock
        // in PostToUiThread.
        call();
    }
    return true;
}

}  // namespace kestrel::soak
