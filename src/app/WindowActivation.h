// Brings the application's window to the front: shown, not minimised, raised and active.
#pragma once

namespace orvo
{

class WindowActivation
{
public:
    virtual ~WindowActivation() = default;
    // Does nothing when there is no window to bring forward.
    virtual void activate() = 0;
};

} // namespace orvo
