/*
 * Keeps a block of progress bars below the printed text, or writes plain progress lines in Lines
 * mode. Callers take a slot, report stage and progress against it and remove it at the end; in
 * Bars mode those calls only change state and mark it dirty, and Tick or Print brings it to the
 * screen. A redraw erases as many lines as the last draw counted, so nothing else may write to the
 * stream while bars are up. One mutex guards both state and output, and methods ending in Locked
 * expect it to be held.
 */
#include "cli/ProgressDisplay.h"

#include "device/Text.h"

#include "update/UpdateResult.h"

#include <algorithm>
#include <cstdio>

namespace kestrel::cli {
namespace {

// Cursor to the start of the line `lines` up, and clear from there to the
// end of the screen.
void MoveUpAndClear(std::ostream& out, std::size_t lines)
{
    // Terminals take a count of 0 in this sequence as 1 and would move up a line, so it needs its
    // own case.
    if (lines > 0) {
        out << "\x1b[" << lines << 'F';
    } else {
        out << '\r';
    }
    out << "\x1b[J";
}

std::string StageText(UpdateStage stage, unsigned block)
{
    switch (stage) {
    case UpdateStage::CheckRelease:
        return "checking release";
    case UpdateStage::Finish:
        return "finishing";
    case UpdateStage::Erase:
    case UpdateStage::Load:
    case UpdateStage::Program:
    case UpdateStage::Verify:
        break;
    }
    return std::string(StageWord(stage)) + " block " + std::to_string(block);
}

constexpr std::size_t BAR_CELLS = 30;
constexpr std::size_t MIN_BAR_CELLS = 10;
constexpr std::size_t MAX_LABEL = 28;
constexpr std::size_t STAGE_WIDTH = 17;  // "program block 135"

}  // namespace

// A width below 20, 0 included, is raised to 20, so width - 1 cannot wrap. The stream is only
// referenced and must outlive the display, whose destructor may still write to it.
CProgressDisplay::CProgressDisplay(std::ostream& out, Mode mode, unsigned width,
                                   std::chrono::milliseconds redrawInterval)
    : m_out(out), m_mode(mode), m_nWidth(std::max(width, 20U)), m_redrawInterval(redrawInterval)
{
}

CProgressDisplay::~CProgressDisplay()
{
    const std::lock_guard lock(m_mutex);
    if (m_mode == Mode::Bars && m_nDrawnLines > 0) {
        EraseBarsLocked();
        m_out << std::flush;
    }
}

void CProgressDisplay::SetHeight(unsigned rows)
{
    const std::lock_guard lock(m_mutex);
    m_nHeight = rows;
}

CProgressDisplay::Slot CProgressDisplay::Add(std::string_view label)
{
    const std::lock_guard lock(m_mutex);
    Bar bar;
    // Numbers are not reused, so a late report for a removed slot finds no bar and is ignored
    // instead of moving another device's bar.
    bar.slot = m_nextSlot++;
    bar.label = DisplayText(label);
    m_bars.push_back(std::move(bar));
    m_bDirty = true;
    return m_bars.back().slot;
}

// The pointer is good only while the mutex is held: Add and Remove can move the bars in memory.
CProgressDisplay::Bar* CProgressDisplay::FindLocked(Slot slot)
{
    const auto found =
        std::find_if(m_bars.begin(), m_bars.end(), [slot](const Bar& bar) { return bar.slot == slot; });
    return found == m_bars.end() ? nullptr : &*found;
}

void CProgressDisplay::SetStage(Slot slot, UpdateStage stage, unsigned block)
{
    const std::lock_guard lock(m_mutex);
    Bar* bar = FindLocked(slot);
    if (bar == nullptr) {
        return;
    }
    if (m_mode == Mode::Lines && stage == UpdateStage::CheckRelease && !bar->checking) {
        bar->checking = true;
        m_out << bar->label << ": checking release\n" << std::flush;
    }
    bar->stage = stage;
    bar->block = block;
    m_bDirty = true;
}

void CProgressDisplay::SetProgress(Slot slot, unsigned done, unsigned total)
{
    const std::lock_guard lock(m_mutex);
    Bar* bar = FindLocked(slot);
    // A total of 0 is refused because the percentage and the bar are worked out by dividing by it.
    if (bar == nullptr || total == 0) {
        return;
    }
    bar->done = std::min(done, total);
    bar->total = total;
    bar->writing = true;
    m_bDirty = true;
    if (m_mode == Mode::Lines) {
        const int decile = static_cast<int>(bar->done * 10 / total);
        // 45 of 100 gives 4 and prints 40%; a jump to 72 then prints only 70%, and a lower figure
        // prints nothing. The start value of -1 lets 0% through once.
        if (decile > bar->lineDecile) {
            bar->lineDecile = decile;
            m_out << bar->label << ": writing " << decile * 10 << "%\n" << std::flush;
        }
    }
}

void CProgressDisplay::Remove(Slot slot)
{
    const std::lock_guard lock(m_mutex);
    std::erase_if(m_bars, [slot](const Bar& bar) { return bar.slot == slot; });
    m_bDirty = true;
}

void CProgressDisplay::Print(std::string_view text)
{
    const std::lock_guard lock(m_mutex);
    if (m_mode == Mode::Bars) {
        EraseBarsLocked();
    }
    // Whatever a line quotes was shown as text where it was made; no control
    // character reaches the terminal whatever the caller forgot.
    m_out << DisplayText(text, true);
    if (text.empty() || text.back() != '\n') {
        m_out << '\n';
    }
    if (m_mode == Mode::Bars) {
        DrawBarsLocked();
    }
    m_out << std::flush;
}

void CProgressDisplay::Tick()
{
    const std::lock_guard lock(m_mutex);
    if (m_mode != Mode::Bars || !m_bDirty) {
        return;
    }
    // The first draw does not wait. A change that comes too soon stays dirty until a later Tick,
    // as no timer runs here.
    if (m_nRedraws > 0 && std::chrono::steady_clock::now() - m_lastDraw < m_redrawInterval) {
        return;
    }
    EraseBarsLocked();
    DrawBarsLocked();
    m_out << std::flush;
}

std::size_t CProgressDisplay::Redraws() const
{
    const std::lock_guard lock(m_mutex);
    return m_nRedraws;
}

void CProgressDisplay::EraseBarsLocked()
{
    if (m_nDrawnLines > 0) {
        MoveUpAndClear(m_out, m_nDrawnLines);
        m_nDrawnLines = 0;
    }
}

void CProgressDisplay::DrawBarsLocked()
{
    std::size_t labelWidth = 0;
    for (const Bar& bar : m_bars) {
        labelWidth = std::max(labelWidth, std::min(CharacterCount(bar.label), MAX_LABEL));
    }
    // One row stays free for the cursor below the last line.
    const std::size_t room = m_nHeight == 0 ? m_bars.size() : std::max(m_nHeight, 2U) - 1;
    // Height 5 with 10 bars: room is 4, so 3 bars are drawn and the summary stands for 7. At
    // height 2 room is 1, no bar is drawn and the summary stands for all 10.
    const std::size_t shown = m_bars.size() <= room ? m_bars.size() : room - 1;
    for (std::size_t i = 0; i < shown; ++i) {
        m_out << BarLineLocked(m_bars[i], labelWidth) << '\n';
    }
    m_nDrawnLines = shown;
    if (shown < m_bars.size()) {
        std::size_t writing = 0;
        for (std::size_t i = shown; i < m_bars.size(); ++i) {
            writing += m_bars[i].writing ? 1U : 0U;
        }
        const std::size_t left = m_bars.size() - shown;
        std::string line = (shown == 0 ? std::string() : "+ ") + std::to_string(left) +
                           (shown == 0 ? " updates running: " : " more: ") + std::to_string(writing) +
                           " writing, " + std::to_string(left - writing) + " checking release";
        line.resize(std::min<std::size_t>(line.size(), m_nWidth - 1));
        m_out << line << '\n';
        ++m_nDrawnLines;
    }
    m_bDirty = false;
    m_lastDraw = std::chrono::steady_clock::now();
    ++m_nRedraws;
}

std::string CProgressDisplay::BarLineLocked(const Bar& bar, std::size_t labelWidth) const
{
    // "<label>  [#####-----] 100%  verify block 135", never wider than the
    // terminal: a wrapped line would throw off the cursor movement.
    // Cut by characters, never inside one; a column each.
    std::string line(CutAtCharacter(bar.label, labelWidth));
    line.append(labelWidth - CharacterCount(line), ' ');
    const std::string stage = StageText(bar.stage, bar.block);
    // "  [" "] " "100%" "  " and the longest stage text: the bar keeps its
    // width whatever the stage.
    const std::size_t fixed = labelWidth + 3 + 2 + 4 + 2 + STAGE_WIDTH;
    const std::size_t room = m_nWidth - 1 > fixed ? m_nWidth - 1 - fixed : 0;
    // At width 80 a 28-character label makes fixed 56 and room 23, so the bar has 23 cells; a
    // 10-character label leaves 41, capped at 30. With room below 10 the bar keeps 10 cells and
    // the final cut drops the end of the line.
    const std::size_t cells = std::clamp(room, MIN_BAR_CELLS, BAR_CELLS);
    // SetProgress keeps done within total, so filled stays within cells and the subtraction below
    // cannot wrap. Rounding down leaves the bar short of full until done equals total.
    const std::size_t filled = bar.writing ? cells * bar.done / bar.total : 0;
    const unsigned percent = bar.writing ? bar.done * 100 / bar.total : 0;

    char number[8];
    std::snprintf(number, sizeof number, "%3u%%", percent);
    line += "  [";
    line.append(filled, '#');
    line.append(cells - filled, '-');
    line += "] ";
    line += number;
    line += "  ";
    line += stage;
    return std::string(CutAtCharacter(line, m_nWidth - 1));
}

}  // namespace kestrel::cli
