#pragma once
// What the update sequence needs from the window. The window implements it
// with widgets; tests implement it with a recorder.

#include <string>

namespace kestrel {

class IUpdateView {
public:
    virtual ~IUpdateView() = default;

    virtual void SetProgressRange(int lower, int upper) = 0;
    virtual void SetProgressStep(int step) = 0;
    virtual void SetProgressPos(int position) = 0;
    virtual void StepProgress() = 0;
    virtual void SetDeviceVersionText(const std::string& text) = 0;
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
    // Either Shift key held while the Update click is handled.
    virtual bool IsShiftKeyDown() = 0;
    // One modal box with an OK button; returns when the user has closed it.
    virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
};

}  // namespace kestrel
