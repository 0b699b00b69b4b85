#pragma once
// The programs the guest tests start, as the guest test program was told on
// its command line (--bridge=, --cli=), and that program's main.

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <string>

namespace kestrel {

inline std::string g_strBridgeProgram;
// Empty when the run has no command line to try.
inline std::string g_strCliProgram;

// Runs the tests after taking the programs from the command line; `bridge`
// names the bridge program this test program wants.
inline int RunGuestTests(int argc, char** argv, const char* bridge)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("--bridge=")) {
            g_strBridgeProgram = argument.substr(9);
        } else if (argument.starts_with("--cli=")) {
            g_strCliProgram = argument.substr(6);
        }
    }
    if (g_strBridgeProgram.empty()) {
        std::cerr << "usage: " << argv[0] << " --bridge=PATH_OF_" << bridge
                  << " [--cli=PATH_OF_kestrel-update-cli] [gtest options]\n";
        return 2;
    }
    // A bridge that dies shows as end of input on its pipe, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}

}  // namespace kestrel
