#pragma once
// Helpers shared by the tests: the limit that only stops a hung run, and running independent
// command-line tools to check results against.

#include "hang_limit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace tessary::testing {

// Runs a shell command and returns what it printed; a failing command fails the test.
inline std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return output;
    }
    std::array<char, 4096> buffer{};
    std::size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), read);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << "command failed: " << command;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

// Quotes a path for the shell.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace tessary::testing
