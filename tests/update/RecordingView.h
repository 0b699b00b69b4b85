#pragma once
// The window side of an update, recorded: what the progress bar, the Device
// Version field, the busy cursor and the message boxes went through.

#include "update/UpdateView.h"

#include <string>
#include <vector>

namespace kestrel {

class CRecordingView final : public IUpdateView {
public:
    enum class Event { RANGE, STEP, POS, STEP_IT, VERSION_TEXT, BEGIN_WAIT, END_WAIT, MESSAGE };

    struct Box {
        std::string text;
        std::string caption;
    };

    // Where the progress bar stood before the run; a run that ends before
    // setting the range must leave it there.
    static constexpr int INITIAL_POS = 42;

    void SetProgressRange(int lower, int upper) override
    {
        m_events.push_back(Event::RANGE);
        m_nLower = lower;
        m_nUpper = upper;
    }
    void SetProgressStep(int step) override
    {
        m_events.push_back(Event::STEP);
        m_nStep = step;
    }
    void SetProgressPos(int position) override
    {
        m_events.push_back(Event::POS);
        m_nPos = position;
    }
    void StepProgress() override
    {
        m_events.push_back(Event::STEP_IT);
        m_nPos += m_nStep;
    }
    void SetDeviceVersionText(const std::string& text) override
    {
        m_events.push_back(Event::VERSION_TEXT);
        m_strVersion = text;
    }
    void BeginWaitCursor() override { m_events.push_back(Event::BEGIN_WAIT); }
    void EndWaitCursor() override { m_events.push_back(Event::END_WAIT); }
    bool IsShiftKeyDown() override { return m_bShift; }
    void ShowMessage(const std::string& text, const std::string& caption) override
    {
        m_events.push_back(Event::MESSAGE);
        m_boxes.push_back({text, caption});
    }

    // Back to the state before any run, for a view reused across runs.
    void Reset()
    {
        m_events.clear();
        m_boxes.clear();
        m_nLower = 0;
        m_nUpper = 100;
        m_nStep = 10;
        m_nPos = INITIAL_POS;
        m_strVersion.clear();
    }

    std::size_t Count(Event event) const
    {
        std::size_t n = 0;
        for (const Event e : m_events) {
            n += e == event ? 1 : 0;
        }
        return n;
    }

    bool m_bShift = false;
    std::vector<Event> m_events;
    std::vector<Box> m_boxes;
    int m_nLower = 0;
    int m_nUpper = 100;
    int m_nStep = 10;
    int m_nPos = INITIAL_POS;
    std::string m_strVersion;
};

}  // namespace kestrel
