// The access box's text against machines made in a folder of the test's
// own: which remedy each state of the machine gets, and that the commands
// it gives really write the rule that is installed.

#include "ChildProcess.h"
#include "TempFolder.h"

#include "frontend/DeviceAccess.h"

#include "device/BoardLock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel {
namespace {

// The tests use this path only as text: they hand it to the functions under test and look for it
// in what comes back.
constexpr const char* PATH = "/dev/hidraw91";

// A plain permission refusal, with the fourth member set as its flag. EACCES is 13 on Linux, which
// is where the "(error 13)" expected further down comes from.
HidFailure Denied()
{
    return {std::string("open ") + PATH, EACCES, "Permission denied", true};
}

// A file that cannot be opened gives an empty string, not an error, so a caller has to check that
// it got something.
std::string Read(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rule's one line in the installed file.
std::string RuleLine(const std::string& file)
{
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        // Only the first line that starts with SUBSYSTEM counts, so comments and blank lines in
        // either file do not affect a comparison.
        if (line.starts_with("SUBSYSTEM")) {
            return line;
        }
    }
    return {};
}

// The temporary folder stands in for the root directory of the machine: Text passes it on with the
// platform, so each state is made by creating files below it. Every test gets its own fixture and
// so starts with an empty machine.
class DeviceAccessTest : public ::testing::Test {
protected:
    // An empty file at `relative` under the machine's root.
    void Install(const std::string& relative)
    {
        // `relative` must not begin with a slash: joining an absolute path would drop the root and
        // create the file on the real machine.
        const std::filesystem::path path = root.Path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "";
    }
    std::string Text(const HidFailure& failure, AccessPlatform platform = AccessPlatform::Linux) const
    {
        return DeviceAccessText({PATH, failure}, {platform, root.Path().string()});
    }

    test::CTempFolder root;
};

TEST_F(DeviceAccessTest, FieldTextStartsWithTheFindingAndNamesTheReason)
{
    struct Case {
        HidFailure failure;
        const char* text;
    };
    // The second failure carries the fifth member, and its field text says "held" without the
    // system's words. The third has neither flag set, so the system's words appear in parentheses
    // instead. The last also names the holder.
    const std::vector<Case> cases{
        {Denied(), "Kestrel found: no permission to open /dev/hidraw91"},
        {{"open X", 32, "The process cannot access the file because it is being used by another process",
          false, true},
         "Kestrel found: held by another program: /dev/hidraw91"},
        {{"open X", ENODEV, "No such device", false},
         "Kestrel found: cannot open /dev/hidraw91 (No such device)"},
        {HeldElsewhere(PATH, "kestrel-update-cli, pid 1234"),
         "Kestrel found: held by another program (kestrel-update-cli, pid 1234): /dev/hidraw91"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NoAccessText(PATH, c.failure), c.text);
    }
}

// Each state of the machine gets its own remedy, after the reason in the
// system's words.
TEST_F(DeviceAccessTest, RemedyFitsTheMachine)
{
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        std::vector<std::string> expected;  // each somewhere in the text
        std::vector<std::string> absent;
    };
    // The installed files are empty, so a remedy can depend only on which of them exist. A rule
    // under usr/local/lib counts as no rule at all, and the package list without a rule file leads
    // to the package, not to the commands.
    const std::vector<Case> cases{
        {"source build, no rule",
         {},
         {"three commands", "sudo tee /etc/udev/rules.d/70-kestrel-update.rules",
          "sudo udevadm control --reload", "sudo udevadm trigger --subsystem-match=hidraw --action=change"},
         {"apt install", "replug the device"}},
        {"rule where udev does not read it",
         {"usr/local/lib/udev/rules.d/70-kestrel-update.rules"},
         {"three commands"},
         {"replug the device"}},
        {"packages, rule removed",
         {"var/lib/dpkg/info/kestrel-update.list"},
         {"install the package kestrel-update-common",
          "    sudo apt install ./kestrel-update-common_0.1.0_all.deb"},
         {"udevadm", "replug the device"}},
        {"rule installed by the package",
         {"usr/lib/udev/rules.d/70-kestrel-update.rules", "var/lib/dpkg/info/kestrel-update-common.list"},
         {"is installed (/usr/lib/udev/rules.d/70-kestrel-update.rules)", "replug the device"},
         {"udevadm", "apt install"}},
        {"rule installed by hand",
         {"etc/udev/rules.d/70-kestrel-update.rules"},
         {"is installed (/etc/udev/rules.d/70-kestrel-update.rules)", "replug the device"},
         {"udevadm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so each needs a clean root. Otherwise the rule file of the
        // fourth case would still be there in the fifth, and the text could name the wrong one.
        // The root itself goes too and is made again.
        std::filesystem::remove_all(root.Path());
        std::filesystem::create_directories(root.Path());
        for (const std::string& file : c.installed) {
            Install(file);
        }
        const std::string text = Text(Denied());
        EXPECT_TRUE(
            text.starts_with("A Kestrel is plugged in, but this program cannot open it: no permission "
                             "to open /dev/hidraw91."))
            << text;
        EXPECT_NE(text.find("The system says: open /dev/hidraw91: Permission denied (error 13)"),
                  std::string::npos)
            << text;
        for (const std::string& part : c.expected) {
            EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
        }
        // The remedies exclude each other: someone whose rule is already installed must not be
        // told to write it again.
        for (const std::string& part : c.absent) {
            EXPECT_EQ(text.find(part), std::string::npos) << part << " in\n" << text;
        }
    }
}

// The first of the three commands, run by a shell with the rule's target
// moved into the test's folder, writes the rule that the package installs.
TEST_F(DeviceAccessTest, CommandsWriteTheInstalledRule)
{
    // Nothing is installed under the root here, so the text is the one with the three commands.
    const std::string text = Text(Denied());
    const std::string start = "    echo '";
    const std::size_t begin = text.find(start);
    ASSERT_NE(begin, std::string::npos) << text;
    // The 4 skips the indent, and the length stops before the line break. With `begin` at 100 and
    // the break at 180, this takes the 76 characters from 104 to 179.
    std::string command = text.substr(begin + 4, text.find('\n', begin) - begin - 4);
    const std::string sudoTee = std::string("sudo tee ") + ACCESS_RULE_TARGET;
    const std::size_t tee = command.find(sudoTee);
    ASSERT_NE(tee, std::string::npos) << command;
    const std::filesystem::path written = root.Path() / ACCESS_RULE_NAME;
    // Only the privileged write is swapped out; the echo and its quoting run exactly as the user
    // would paste them. The quotes keep a folder name with spaces in one piece.
    command.replace(tee, sudoTee.size(), "tee '" + written.string() + "'");

    test::CChildProcess shell("/bin/sh", {"-c", command});
    ASSERT_TRUE(shell.Started());
    // Waiting for the shell to end comes before reading, so the rule file is complete by then.
    ASSERT_EQ(shell.Finish(), 0) << shell.Err();

    const std::string rule = RuleLine(Read(written));
    // Without this check, two files lacking the rule would both give an empty line and compare
    // equal.
    EXPECT_FALSE(rule.empty());
    EXPECT_EQ(rule, RuleLine(Read(KESTREL_SOURCE_RULE)));
}

TEST_F(DeviceAccessTest, OtherFailuresAndWindowsGetTheirOwnRemedy)
{
    const std::string gone = Text({std::string("open ") + PATH, ENODEV, "No such device", false});
    EXPECT_NE(gone.find("The system says: open /dev/hidraw91: No such device (error 19)"), std::string::npos);
    EXPECT_NE(gone.find("replug the device"), std::string::npos) << gone;
    // The root holds no rule here either, yet the commands must not appear: they are for a refused
    // permission, not for a device that has gone.
    EXPECT_EQ(gone.find("udevadm"), std::string::npos) << gone;

    // On Windows a sharing violation and an access denial alike mean that
    // another program holds the Kestrel.
    for (const bool bDenied : {false, true}) {
        // Error 5 comes with the permission flag and 32 without it, while the held flag is set in
        // both. The same text is expected each time, so being held has to win over the denial.
        const HidFailure held{R"(open \\?\hid#vid_2f24&pid_0001)", bDenied ? 5 : 32, "in use", bDenied, true};
        // The platform is an argument, so the Windows wording is checked on whichever system runs
        // the test.
        const std::string text = Text(held, AccessPlatform::Windows);
        EXPECT_TRUE(
            text.starts_with("A Kestrel is plugged in, but this program cannot open it: held by another "
                             "program: /dev/hidraw91."))
            << text;
        EXPECT_NE(text.find("close the other program that uses the Kestrel"), std::string::npos) << text;
        EXPECT_NE(text.find("replug the device"), std::string::npos) << text;
        EXPECT_EQ(text.find("udev"), std::string::npos) << text;
    }

    // One of our own programs has it: wait for it, no replug, on either
    // system.
    for (const AccessPlatform platform : {AccessPlatform::Linux, AccessPlatform::Windows}) {
        const std::string text = Text(HeldElsewhere(PATH, "kestrel-update-cli, pid 1234"), platform);
        // This one comparison covers the finding, the system's line and the start of the remedy,
        // blank lines included. Unlike the other failures, this one shows no error number after
        // the system's words.
        EXPECT_TRUE(
            text.starts_with("A Kestrel is plugged in, but this program cannot open it: held by another "
                             "program (kestrel-update-cli, pid 1234): /dev/hidraw91.\n\nThe system "
                             "says: open /dev/hidraw91: held by another program (kestrel-update-cli, "
                             "pid 1234)\n\nTo fix it, let that program (kestrel-update-cli, pid 1234) "
                             "finish"))
            << text;
        EXPECT_EQ(text.find("replug"), std::string::npos) << text;
        EXPECT_EQ(text.find("udev"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace kestrel
