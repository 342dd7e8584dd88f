// How the program decides on the web engine's sandbox, and how it reads what its web processes
// got. The real engine under each of these conditions is tested by e2e/shell.test.js.

#include "framework/engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using tessary::framework::Confinement;
using tessary::framework::confinement_gap;
using tessary::framework::sandbox_refusal;
using tessary::framework::SandboxTrial;

// No refusal text means the sandbox is used. The rows fix the order of the checks: first the
// trial, then whether the bus can be reached, then where its socket lies.
TEST(Sandbox, IsUsedOnlyWhereTheTrialPassedAndASessionBusIsThereForItsProxy) {
    // Left open on purpose of the rows, which add how the trial ended and the closing bracket.
    const std::string refused = "this system does not allow the web engine's sandbox (bubblewrap ";
    const std::string no_bus = "the web engine's sandbox needs a session bus, and none can be reached";
    const SandboxTrial passed{true, 0, ""};
    // A trial holds whether bubblewrap started, its exit status and its error text. With text the
    // reason ends in a colon and that text; with none, as for status 137, it stops after the
    // number. A null address is no obstacle while the bus is reachable. In the root-folder rows a
    // doubled slash counts as the root too, and the message repeats the whole address, guid
    // included.
    const struct {
        SandboxTrial trial;
        bool reachable;
        const char* address;
        std::optional<std::string> refusal;
    } cases[] = {
        {passed, true, "unix:path=/run/user/1000/bus", std::nullopt},
        {passed, true, "unix:abstract=/tmp/dbus-x,guid=1", std::nullopt},
        {passed, true, "tcp:host=127.0.0.1,port=4000", std::nullopt},
        {passed, true, nullptr, std::nullopt},
        {{true, 1, "bwrap: Creating new namespace failed: Operation not permitted"}, true, nullptr,
         refused + "ended with status 1: bwrap: Creating new namespace failed: Operation not permitted)"},
        {{true, 137, ""}, true, nullptr, refused + "ended with status 137)"},
        {{false, 0, "Failed to execute child process “/usr/bin/bwrap” (No such file or directory)"}, true, nullptr,
         refused + "could not be started: Failed to execute child process “/usr/bin/bwrap” (No such file or directory))"},
        // The trial says the most: a system without namespaces has no sandbox, bus or not.
        {{true, 1, "bwrap: No permissions"}, false, "unix:path=/nonexistent", refused + "ended with status 1: bwrap: No permissions)"},
        {passed, false, "unix:path=/nonexistent", no_bus},
        {passed, false, "unix:path=/tmp/test/no-bus", no_bus},
        {passed, false, nullptr, no_bus},
        // Reachable, but the proxy's sandbox would bind the machine's root folder.
        {passed, true, "unix:path=/bus", std::string("the web engine's sandbox cannot use a session bus whose socket lies "
                                                     "directly in the root folder (unix:path=/bus)")},
        {passed, true, "unix:path=//bus,guid=1", std::string("the web engine's sandbox cannot use a session bus whose "
                                                             "socket lies directly in the root folder (unix:path=//bus,guid=1)")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sandbox_refusal(c.trial, c.reachable, c.address), c.refusal) << (c.address ? c.address : "(none)");
    }
}

TEST(Sandbox, WebProcessesNeedANamespaceAndAFilterOfTheirOwn) {
    // The first number is the process-id namespace depth; the other two describe the system-call
    // filter, the last being the number of filters, absent where the kernel does not count them.
    const Confinement machine{1, 0, 0};
    const Confinement sandboxed{2, 2, 1};
    // The same numbers as a sandboxed web process, yet no proof of a sandbox here: web processes
    // are measured against the program itself. One started inside this container has to show more,
    // depth 3 against 2 and 2 filters against 1.
    const Confinement container{2, 2, 1};            // a program already in a container's
    const Confinement in_container_sandbox{3, 2, 2};
    const std::string both = "no process-id namespace of its own, no system-call filter";
    // One unconfined web process is enough for a gap, and an empty list reports both gaps instead
    // of passing. Without a filter count, the middle number going from 0 to 2 is what shows the
    // filter.
    const struct {
        const char* name;
        Confinement program;
        std::vector<Confinement> web;
        std::optional<std::string> gap;
    } cases[] = {
        {"sandboxed", machine, {sandboxed, sandboxed}, std::nullopt},
        {"not sandboxed", machine, {machine}, both},
        {"one of two not sandboxed", machine, {sandboxed, machine}, both},
        {"no filter", machine, {{2, 0, 0}}, std::string("no system-call filter")},
        {"no namespace", machine, {{1, 2, 1}}, std::string("no process-id namespace of its own")},
        {"no web process", machine, {}, both},
        {"sandboxed inside a container", container, {in_container_sandbox}, std::nullopt},
        {"the container's confinement only", container, {container}, both},
        {"a kernel that does not count filters", {1, 0, std::nullopt}, {{2, 2, std::nullopt}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(confinement_gap(c.program, c.web), c.gap) << c.name;
}

TEST(Sandbox, ConfinementIsReadFromTheProcessesOwnStatus) {
    const auto own = tessary::framework::read_confinement(::getpid());
    // Ends the test if nothing could be read, because the lines below dereference the result.
    ASSERT_TRUE(own.has_value());
    // Only a lower bound, since the tests may themselves run inside a container and so at a
    // greater depth.
    EXPECT_GE(own->pid_namespace_depth, 1);
    // Confined by nothing more than the test process itself is.
    EXPECT_EQ(confinement_gap(*own, {*own}), "no process-id namespace of its own, no system-call filter");
    // An id that belongs to no process gives an empty result, not a record of zeros that could
    // pass for an unconfined process.
    EXPECT_EQ(tessary::framework::read_confinement(-1), std::nullopt);
}

}  // namespace
