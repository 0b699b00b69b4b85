// What the user sees while updates run: bars that stay below the printed
// lines and fit the terminal, and short plain output off a terminal.
#include "cli/ProgressDisplay.h"

#include "TerminalScreen.h"

#include "device/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::cli {
namespace {

using namespace std::chrono_literals;
using test::CTerminalScreen;

// Drives a slot through a complete run as an update reports it.
void CompleteRun(CProgressDisplay& display, CProgressDisplay::Slot slot)
{
    display.SetStage(slot, UpdateStage::CheckRelease, 0);
    display.SetProgress(slot, 0, PROGRESS_STEPS);
    for (unsigned step = 1; step <= PROGRESS_STEPS; ++step) {
        display.SetStage(slot, step < PROGRESS_STEPS ? UpdateStage::Verify : UpdateStage::Finish, step);
        display.SetProgress(slot, step, PROGRESS_STEPS);
    }
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A label and a line that carry a terminal's commands (a carriage return,
// erase-line, clear-screen, an 8-bit CSI) are drawn as text: the only
// commands the terminal gets are the bars' own cursor movements, and a long
// label of wide characters is cut between characters.
TEST(ProgressDisplayTest, LabelsAndLinesFromOutsideReachTheTerminalAsText)
{
    const std::string hostile = "x\r/dev/hidraw91: OK: Update and Verify OK!\x1b[2K\x1b[2J\xC2\x9B"
                                "1A";
    const std::string wide = "\xE6\x9D\xBF";  // one character, three bytes
    std::string longLabel;
    for (int i = 0; i < 40; ++i) {
        longLabel += wide;
    }
    std::ostringstream out;
    {
        CProgressDisplay display(out, CProgressDisplay::Mode::Bars, 60, 0ms);
        const auto slot = display.Add(hostile);
        display.Add(longLabel);
        display.SetProgress(slot, 50, 137);
        display.Tick();
        display.Print("/dev/hidraw0: Error: Checksum error!  serial " + hostile);
        display.Tick();
    }
    // The bars' own commands: up N lines, and clear to the end.
    const std::string text = std::regex_replace(out.str(), std::regex("\x1b\\[[0-9]*F|\x1b\\[J"), "");
    EXPECT_EQ(ValidUtf8(text), text);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 || byte == '\n') << "a command from outside: " << DisplayText(text);
    }
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos);
    EXPECT_NE(text.find(DisplayText(hostile)), std::string::npos) << text;
}

TEST(ProgressDisplayTest, BarsStayBelowPrintedLinesAndLeaveWhenRemoved)
{
    std::ostringstream out;
    CTerminalScreen screen;
    {
        CProgressDisplay display(out, CProgressDisplay::Mode::Bars, 80, 0ms);
        const auto first = display.Add("/dev/hidraw1");
        const auto second = display.Add("/dev/hidraw22");
        display.Tick();
        display.SetProgress(first, 137, 137);
        display.SetProgress(second, 69, 137);
        display.SetStage(second, UpdateStage::Load, 70);
        display.Print("result one\n  second line");
        display.Tick();

        screen.Play(out.str());
        std::vector<std::string> lines = screen.Lines();
        ASSERT_EQ(lines.size(), 4U);
        EXPECT_EQ(lines[0], "result one");
        EXPECT_EQ(lines[1], "  second line");
        EXPECT_EQ(lines[2].rfind("/dev/hidraw1 ", 0), 0U) << lines[2];
        EXPECT_NE(lines[2].find("[" + std::string(30, '#') + "] 100%"), std::string::npos) << lines[2];
        EXPECT_NE(lines[3].find(std::string(15, '#') + std::string(15, '-') + "]  50%  load block 70"),
                  std::string::npos)
            << lines[3];

        out.str("");
        display.Remove(first);
        display.Print("result two");
        display.Tick();
        screen.Play(out.str());
        lines = screen.Lines();
        ASSERT_EQ(lines.size(), 4U);
        EXPECT_EQ(lines[2], "result two");
        EXPECT_EQ(lines[3].rfind("/dev/hidraw22 ", 0), 0U) << lines[3];
        out.str("");
    }
    // The display takes its bars with it.
    screen.Play(out.str());
    EXPECT_EQ(screen.Lines(), (std::vector<std::string>{"result one", "  second line", "result two"}));
    EXPECT_FALSE(screen.Failed());
}

TEST(ProgressDisplayTest, BarLinesNeverWrapOnANarrowTerminal)
{
    for (const unsigned width : {20U, 40U, 60U, 200U}) {
        std::ostringstream out;
        CProgressDisplay display(out, CProgressDisplay::Mode::Bars, width, 0ms);
        const auto slot = display.Add("/dev/a-very-long-device-path-that-goes-on-and-on-and-on");
        display.SetStage(slot, UpdateStage::Program, 135);
        display.SetProgress(slot, 100, 137);
        display.Tick();
        CTerminalScreen screen;
        screen.Play(out.str());
        ASSERT_EQ(screen.Lines().size(), 1U);
        EXPECT_LT(screen.Lines().front().size(), width) << screen.Lines().front();
        EXPECT_EQ(screen.Row(), 1U);
    }
}

TEST(ProgressDisplayTest, RedrawsAtMostOncePerInterval)
{
    std::ostringstream out;
    CProgressDisplay display(out, CProgressDisplay::Mode::Bars, 80, 1h);
    const auto slot = display.Add("/dev/hidraw0");
    display.Tick();
    EXPECT_EQ(display.Redraws(), 1U);
    for (unsigned step = 0; step <= PROGRESS_STEPS; ++step) {
        display.SetProgress(slot, step, PROGRESS_STEPS);
        display.Tick();
    }
    EXPECT_EQ(display.Redraws(), 1U);
    // Nothing changed: nothing to draw even when the interval allows it.
    CProgressDisplay idle(out, CProgressDisplay::Mode::Bars, 80, 0ms);
    idle.Tick();
    EXPECT_EQ(idle.Redraws(), 0U);
}

TEST(ProgressDisplayTest, PlainLinesPerTenPercent)
{
    std::ostringstream out;
    CProgressDisplay display(out, CProgressDisplay::Mode::Lines);
    const auto slot = display.Add("/dev/hidraw3");
    CompleteRun(display, slot);
    display.Tick();
    display.Print("/dev/hidraw3: OK");
    std::vector<std::string> expected{"/dev/hidraw3: checking release"};
    for (int percent = 0; percent <= 100; percent += 10) {
        expected.push_back("/dev/hidraw3: writing " + std::to_string(percent) + "%");
    }
    expected.emplace_back("/dev/hidraw3: OK");
    EXPECT_EQ(SplitLines(out.str()), expected);
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST(ProgressDisplayTest, QuietShowsOnlyPrintedLines)
{
    std::ostringstream out;
    CProgressDisplay display(out, CProgressDisplay::Mode::Quiet);
    CompleteRun(display, display.Add("/dev/hidraw3"));
    display.Tick();
    display.Print("Stopping");
    EXPECT_EQ(out.str(), "Stopping\n");
}

}  // namespace
}  // namespace kestrel::cli

namespace kestrel::cli {
namespace {

// The bar area against the terminal's height: all bars while they fit
// with a row to spare, else as many as fit less one and a summary line.
TEST(ProgressDisplayTest, BarAreaNeverTallerThanTheTerminal)
{
    struct Case {
        unsigned rows;
        std::size_t bars;
        std::vector<std::string> expected;  // the starts of the lines on screen
    };
    for (const Case& tested : std::vector<Case>{
             {0, 3, {"a ", "b ", "c "}},
             {4, 3, {"a ", "b ", "c "}},
             {3, 3, {"a ", "+ 2 more: 1 writing, 1 checking release"}},
             {2, 3, {"3 updates running: 2 writing, 1 checking release"}},
             {1, 3, {"3 updates running: 2 writing, 1 checking release"}},
         }) {
        SCOPED_TRACE(testing::Message() << tested.rows << " rows");
        std::ostringstream out;
        CTerminalScreen screen(tested.rows == 0 ? 0 : std::max(tested.rows, 2U));
        {
            CProgressDisplay display(out, CProgressDisplay::Mode::Bars, 80, 0ms);
            display.SetHeight(tested.rows);
            for (std::size_t i = 0; i < tested.bars; ++i) {
                const auto slot = display.Add(std::string(1, static_cast<char>('a' + i)));
                if (i < 2) {
                    display.SetProgress(slot, 10, 137);
                }
            }
            display.Tick();
            screen.Play(out.str());
            const std::vector<std::string> lines = screen.AllLines();
            ASSERT_EQ(lines.size(), tested.expected.size()) << out.str();
            for (std::size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(lines[i].rfind(tested.expected[i], 0), 0U) << lines[i];
            }
            out.str("");
        }
        screen.Play(out.str());
        EXPECT_TRUE(screen.AllLines().empty()) << "the display takes its lines with it";
        EXPECT_FALSE(screen.Failed());
    }
}

}  // namespace
}  // namespace kestrel::cli
