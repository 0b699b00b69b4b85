#pragma once
// Another user of a device link, which stands aside while an update has it:
// the window's monitor, or the watcher that holds a board. An update tells
// it when it takes the link and when it is done, and tells it a loss that
// its own discovery found.

namespace kestrel {

class ILinkKeeper {
public:
    virtual ~ILinkKeeper() = default;
    virtual void SetBusy(bool busy) noexcept = 0;
    // The run's discovery found no Kestrel: show the loss. Called with the
    // link's session held, so that it cannot overtake a later arrival.
    virtual void ShowDeviceLost() = 0;
};

}  // namespace kestrel
