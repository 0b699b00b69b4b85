// What both windows show on the desktop's indicator for a run's reports:
// progress paced to visible changes, a failure as an error until the box
// has gone, nothing left shown at the end.

#include "frontend/DesktopProgress.h"
#include "update/UpdateView.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kestrel {
namespace {

// Every call the indicator received, in order ("start", "0.500", "failed",
// "clear").
class CRecordingIndicator final : public IDesktopProgress {
public:
    explicit CRecordingIndicator(std::vector<std::string>& calls) : m_calls(calls) {}
    void Start() override { m_calls.emplace_back("start"); }
    void Progress(double fraction) override
    {
        char text[16]{};
        std::snprintf(text, sizeof text, "%.3f", fraction);
        m_calls.emplace_back(text);
    }
    void Failed() override { m_calls.emplace_back("failed"); }
    void Clear() override { m_calls.emplace_back("clear"); }

private:
    std::vector<std::string>& m_calls;
};

UpdateResult ResultOf(UpdateOutcome outcome)
{
    UpdateResult result;
    result.outcome = outcome;
    return result;
}

struct Feed {
    std::vector<std::string> calls;
    CDesktopProgressFeed feed{std::make_unique<CRecordingIndicator>(calls)};
};

TEST(DesktopProgressFeed, EveryStepOfARunIsShownOnlyWhenItMovesTheIndicator)
{
    Feed f;
    f.feed.RunStarted();
    // Every step of the runner's count, as a run with no pacing delivers it.
    for (unsigned done = 0; done <= PROGRESS_STEPS; ++done) {
        f.feed.RunProgress(done, PROGRESS_STEPS);
    }
    f.feed.RunOutcome(ResultOf(UpdateOutcome::Success));
    f.feed.Ended();

    ASSERT_GE(f.calls.size(), 4U);
    EXPECT_EQ(f.calls.front(), "start");
    EXPECT_EQ(f.calls[f.calls.size() - 2], "1.000");
    EXPECT_EQ(f.calls.back(), "clear");
    // 137 steps of 0.73 % become ~69 calls of at least DESKTOP_PROGRESS_STEP.
    const std::size_t progressCalls = f.calls.size() - 2;
    EXPECT_LT(progressCalls, PROGRESS_STEPS);
    EXPECT_LE(progressCalls, static_cast<std::size_t>(1.0 / DESKTOP_PROGRESS_STEP) + 1);
    // Each a visible step up; only the step to the end may be smaller.
    double previous = 0.0;
    for (std::size_t i = 1; i + 2 < f.calls.size(); ++i) {
        const double value = std::stod(f.calls[i]);
        EXPECT_GE(value - previous, DESKTOP_PROGRESS_STEP - 1e-9) << "call " << i;
        previous = value;
    }
    EXPECT_GT(1.0, previous);
}

TEST(DesktopProgressFeed, TheEndShowsHoweverSmallTheLastStep)
{
    Feed f;
    f.feed.RunStarted();
    f.feed.RunProgress(995, 1000);
    f.feed.RunProgress(1000, 1000);
    f.feed.RunProgress(1000, 1000);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"start", "0.995", "1.000"}));
}

struct OutcomeCase {
    const char* name;
    UpdateOutcome outcome;
    std::vector<std::string> calls;  // after start and 0.50
};

void PrintTo(const OutcomeCase& outcomeCase, std::ostream* out)
{
    *out << outcomeCase.name;
}

class DesktopProgressOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(DesktopProgressOutcome, FailureShowsUntilTheBoxHasGoneThenAllIsCleared)
{
    Feed f;
    f.feed.RunStarted();
    f.feed.RunProgress(1, 2);
    f.feed.RunOutcome(ResultOf(GetParam().outcome));
    f.calls.emplace_back("(box closed)");
    f.feed.Ended();
    std::vector<std::string> expected{"start", "0.500"};
    expected.insert(expected.end(), GetParam().calls.begin(), GetParam().calls.end());
    EXPECT_EQ(f.calls, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DesktopProgressOutcome,
    testing::Values(
        OutcomeCase{"Success", UpdateOutcome::Success, {"(box closed)", "clear"}},
        OutcomeCase{"ChecksumError", UpdateOutcome::ChecksumError, {"failed", "(box closed)", "clear"}},
        OutcomeCase{"DowngradeRefused", UpdateOutcome::DowngradeRefused, {"failed", "(box closed)", "clear"}},
        // No box: the window's fields show the loss.
        OutcomeCase{"NoDevice", UpdateOutcome::NoDevice, {"(box closed)", "clear"}}),
    [](const testing::TestParamInfo<OutcomeCase>& param) { return std::string(param.param.name); });

TEST(DesktopProgressFeed, AWindowThatGoesMidRunLeavesNothingShown)
{
    std::vector<std::string> calls;
    {
        CDesktopProgressFeed feed(std::make_unique<CRecordingIndicator>(calls));
        feed.RunStarted();
        feed.RunProgress(10, 20);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "0.500", "clear"}));

    // Without an indicator every call is nothing.
    CDesktopProgressFeed none(nullptr);
    none.RunStarted();
    none.RunProgress(1, 2);
    none.RunOutcome(ResultOf(UpdateOutcome::ChecksumError));
    none.Ended();
}

}  // namespace
}  // namespace kestrel
