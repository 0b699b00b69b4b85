#pragma once
// Where the command line shows the progress of running updates and the lines
// it prints meanwhile. On a terminal: one bar per device, kept below the
// printed lines and redrawn at most every `redrawInterval`. Elsewhere (a
// file, a pipe): a plain line per device when it starts writing and per 10%.
// Quiet: printed lines only. Every member may be called from any thread.

#include "update/UpdateView.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::cli {

inline constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};

class CProgressDisplay {
public:
    enum class Mode : unsigned char { Bars, Lines, Quiet };
    using Slot = std::size_t;

    CProgressDisplay(std::ostream& out, Mode mode, unsigned width = 80,
                     std::chrono::milliseconds redrawInterval = REDRAW_INTERVAL);
    ~CProgressDisplay();
    CProgressDisplay(const CProgressDisplay&) = delete;
    CProgressDisplay& operator=(const CProgressDisplay&) = delete;

    // Rows of the terminal (0: not known). The bars then take at most one
    // row less, the last of them a summary of the bars left out: a taller
    // area would scroll its top off the screen, out of the cursor's reach,
    // and leave stale bars in the scrollback.
    void SetHeight(unsigned rows);

    // A device's bar, labelled by what tells it from the others.
    Slot Add(std::string_view label);
    void SetStage(Slot slot, UpdateStage stage, unsigned block);
    void SetProgress(Slot slot, unsigned done, unsigned total);
    // The device's bar leaves the display.
    void Remove(Slot slot);

    // A line of text (newlines allowed) above the bars, in every mode.
    void Print(std::string_view text);
    // Redraws the bars if anything changed and the interval has passed.
    void Tick();

    // Times the bars were drawn.
    std::size_t Redraws() const;

private:
    struct Bar {
        Slot slot = 0;
        std::string label;
        UpdateStage stage = UpdateStage::CheckRelease;
        unsigned block = 0;
        unsigned done = 0;
        unsigned total = PROGRESS_STEPS;
        bool checking = false;  // the release check has been announced (Lines mode)
        bool writing = false;   // progress has started
        int lineDecile = -1;    // last 10% printed in Lines mode
    };

    Bar* FindLocked(Slot slot);
    void EraseBarsLocked();
    void DrawBarsLocked();
    std::string BarLineLocked(const Bar& bar, std::size_t labelWidth) const;

    mutable std::mutex m_mutex;
    std::ostream& m_out;
    const Mode m_mode;
    const unsigned m_nWidth;
    unsigned m_nHeight = 0;
    const std::chrono::milliseconds m_redrawInterval;
    std::vector<Bar> m_bars;
    Slot m_nextSlot = 0;
    std::size_t m_nDrawnLines = 0;  // bar lines on screen below the printed text
    bool m_bDirty = false;
    std::chrono::steady_clock::time_point m_lastDraw{};
    std::size_t m_nRedraws = 0;
};

}  // namespace kestrel::cli
