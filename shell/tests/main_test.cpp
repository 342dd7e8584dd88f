#include "fake_app.hpp"
#include "framework/hardening.hpp"
#include "main.hpp"
#include "sign_in_pages.hpp"
#include "scripted_key_credential.hpp"
#include "scripted_user_verifier.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tessary::CommandBodies;
using tessary::GuardAction;
using tessary::SignOutcome;
using tessary::framework::Invocation;
using tessary::framework::InvocationPtr;
using tessary::framework::LoadFailureKind;
using tessary::framework::NavigationRequest;
using tessary::testing::FakeApp;

struct Answer {
    bool ok = false;
    json value;
};

// An invocation whose single answer can be awaited.
struct Call {
    std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
    std::shared_future<Answer> future = promise->get_future().share();
    InvocationPtr invocation;

    Call(std::string command, json args) {
        invocation = std::make_shared<Invocation>(std::move(command), std::move(args),
                                                  [p = promise](bool ok, tessary::framework::AnswerValue value) {
                                                      p->set_value({ok, tessary::testing::answer_json(value)});
                                                  });
    }
    bool answered_now() const { return future.wait_for(0s) == std::future_status::ready; }
    Answer answer() const {
        if (future.wait_for(tessary::testing::kHangLimit) != std::future_status::ready) throw std::runtime_error("no answer");
        return future.get();
    }
};

// The close request comes from a task that posts to the loop: wait until it has arrived.
void wait_for_requests(FakeApp& app, std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + tessary::testing::kHangLimit;
    while (app.request_count() < count && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
}

// Runs the dispatcher and lets go of the dispatcher's own reference.
Answer dispatch(FakeApp& app, const std::string& command, json args, bool* handled = nullptr) {
    Call call(command, std::move(args));
    const bool was_handled = tessary::dispatch_command(app, call.invocation);
    if (handled != nullptr) *handled = was_handled;
    call.invocation.reset();
    return call.answer();
}

struct BodyLog {
    std::mutex mutex;
    int runs = 0;
    bool on_blocking = false;
    void note() {
        std::lock_guard lock(mutex);
        ++runs;
        on_blocking = tessary::framework::Runtime::on_blocking_thread();
    }
};

void install_bodies(FakeApp& app, BodyLog& log, bool fail) {
    CommandBodies bodies;
    bodies.hello_available = [&log, fail] {
        log.note();
        if (fail) throw std::runtime_error("no credential service");
        return true;
    };
    bodies.hello_sign = [&log, fail](bool create) -> SignOutcome {
        log.note();
        if (fail) throw std::runtime_error("the blocking task failed");
        if (!create) return std::string("missing");
        return tessary::platform::SecretBytes(std::vector<std::uint8_t>{0, 7, 255});
    };
    bodies.hello_forget = [&log, fail] {
        log.note();
        if (fail) throw std::runtime_error("cannot forget");
    };
    bodies.check_for_updates = [&log, fail] {
        log.note();
        if (fail) throw std::runtime_error("offline");
    };
    app.manage(std::make_shared<CommandBodies>(std::move(bodies)));
    app.manage(std::make_shared<tessary::Links>());
}

TEST(Dispatcher, RoutesExactlyTheSixNamesAndRunsKeyCredentialBodiesOnTheBlockingPool) {
    FakeApp app;
    BodyLog log;
    install_bodies(app, log, false);

    bool handled = false;
    EXPECT_EQ(dispatch(app, "hello_available", json::object(), &handled).value, true);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(log.on_blocking);
    const Answer signature = dispatch(app, "hello_sign", {{"create", true}});
    EXPECT_TRUE(signature.ok);
    EXPECT_EQ(signature.value, json::array({0, 7, 255}));
    EXPECT_TRUE(log.on_blocking);
    const Answer missing = dispatch(app, "hello_sign", {{"create", false}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "missing");
    EXPECT_EQ(dispatch(app, "hello_forget", json::object()).value, nullptr);
    EXPECT_TRUE(log.on_blocking);
    EXPECT_EQ(dispatch(app, "check_for_updates", json::object()).value, nullptr);
    EXPECT_EQ(log.runs, 5);

    // Names are exact: a case variant is left to the channel, which refuses it.
    for (const char* name : {"Hello_Available", "OPEN_EXTERNAL", "link-start", "plugin:app|version", ""}) {
        Call call(name, json::object());
        EXPECT_FALSE(tessary::dispatch_command(app, call.invocation)) << name;
        EXPECT_FALSE(call.answered_now()) << name;
    }
    EXPECT_EQ(log.runs, 5);
}

TEST(Dispatcher, FailedBlockingTasksAnswerFalseNullOrTheirText) {
    FakeApp app;
    BodyLog log;
    install_bodies(app, log, true);
    EXPECT_EQ(dispatch(app, "hello_available", json::object()).value, false);
    const Answer sign = dispatch(app, "hello_sign", {{"create", true}});
    EXPECT_FALSE(sign.ok);
    EXPECT_EQ(sign.value, "the blocking task failed");
    const Answer forget = dispatch(app, "hello_forget", json::object());
    EXPECT_TRUE(forget.ok);
    EXPECT_EQ(forget.value, nullptr);
    const Answer check = dispatch(app, "check_for_updates", json::object());
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.value, nullptr);
}

TEST(Dispatcher, MissingOrMistypedArgumentsAreRefusedAndTheBodyDoesNotRun) {
    FakeApp app;
    BodyLog log;
    install_bodies(app, log, false);
    const struct {
        const char* command;
        json args;
        const char* key;
    } cases[] = {
        {"hello_sign", json::object(), "create"},
        {"hello_sign", {{"create", "true"}}, "create"},
        {"hello_sign", {{"create", 1}}, "create"},
        {"link_start", json::object(), "url"},
        {"link_start", {{"url", 42}}, "url"},
        {"link_start", {{"URL", "https://example.com/account/link/"}}, "url"},
        {"open_external", {{"url", nullptr}}, "url"},
        {"open_external", {{"url", json::array({"https://example.com/"})}}, "url"},
    };
    for (const auto& c : cases) {
        const Answer answer = dispatch(app, c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
        EXPECT_NE(answer.value.get<std::string>().find(c.key), std::string::npos) << answer.value.dump();
    }
    app.drain();
    EXPECT_EQ(log.runs, 0);
    EXPECT_TRUE(app.built.empty());
    EXPECT_TRUE(app.opened.empty());
    EXPECT_EQ(app.state<tessary::Links>().counter.load(), 0u);
}

TEST(Dispatcher, KeyCredentialCommandsAnswerFromTheKeyCredentialService) {
    const auto credentials = std::make_shared<tessary::testing::ScriptedKeyCredentialManager>();
    const auto verifier = std::make_shared<tessary::testing::ScriptedUserVerifier>(credentials.get());
    FakeApp app;
    app.manage(std::make_shared<CommandBodies>(tessary::default_command_bodies(credentials, verifier)));

    // The channel refuses a missing or mistyped `create` before anything asks the service.
    for (const json& args : {json::object(), json{{"create", "yes"}}, json{{"create", nullptr}}}) {
        const Answer refused = dispatch(app, "hello_sign", args);
        EXPECT_FALSE(refused.ok) << args.dump();
        EXPECT_NE(refused.value.get<std::string>().find("create"), std::string::npos) << refused.value.dump();
    }
    app.drain();
    EXPECT_TRUE(credentials->calls().empty());

    EXPECT_EQ(dispatch(app, "hello_available", json::object()).value, true);
    const Answer missing = dispatch(app, "hello_sign", {{"create", false}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "missing");
    const Answer signature = dispatch(app, "hello_sign", {{"create", true}});
    ASSERT_TRUE(signature.ok) << signature.value.dump();
    const auto expected = tessary::testing::ScriptedKeyCredentialManager::signature_of(
        {reinterpret_cast<const std::uint8_t*>(tessary::kHelloChallenge.data()), tessary::kHelloChallenge.size()}, 1);
    EXPECT_EQ(signature.value, json(expected));
    EXPECT_EQ(dispatch(app, "hello_forget", json::object()).value, nullptr);
    EXPECT_EQ(credentials->calls(),
              (std::vector<std::string>{"is_supported", "verifier available", "open Tessary", "open Tessary", "verify",
                                        "create Tessary ReplaceExisting", "sign " + std::string(tessary::kHelloChallenge),
                                        "cancel", "remove Tessary"}));

    // Failures of the service: not available, and forgetting still answers null.
    credentials->supported_failure = tessary::platform::KeyCredentialFailure("no bus", 1);
    credentials->remove_failure = tessary::platform::KeyCredentialFailure("Cannot delete a locked item", 0);
    EXPECT_EQ(dispatch(app, "hello_available", json::object()).value, false);
    const Answer forget = dispatch(app, "hello_forget", json::object());
    EXPECT_TRUE(forget.ok);
    EXPECT_EQ(forget.value, nullptr);
    // Updates are not part of the program yet: the check ends at once.
    EXPECT_EQ(dispatch(app, "check_for_updates", json::object()).value, nullptr);
}

// A door that bodies wait at until the test opens it, counting who arrived.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void set_open(bool open) {
        std::lock_guard lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    bool wait_for_arrivals(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, tessary::testing::kHangLimit, [&] { return arrived_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = true;
};

// Opens the gate when the test ends, however it ends, so no body is left waiting.
struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.set_open(true); }
};

// The page asks on every status, and a check may wait seconds for polkit: every ask that comes
// while one check runs takes that check's answer, holding no thread meanwhile; the next ask
// after it checks afresh.
TEST(Dispatcher, AvailabilityAskedWhileACheckRunsTakesThatChecksAnswer) {
    FakeApp app;
    BodyLog log;
    install_bodies(app, log, false);
    Gate gate;
    gate.set_open(false);
    std::atomic<int> runs{0};
    app.state<CommandBodies>().hello_available = [&] {
        ++runs;
        gate.pass();
        return true;
    };
    OpenAtEnd opener{gate};
    std::vector<Call> calls;
    for (int i = 0; i < 8; ++i) calls.emplace_back("hello_available", json::object());
    for (auto& call : calls) tessary::dispatch_command(app, call.invocation);
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    // Each command reaches the check from a task of its own: wait until all eight wait for it.
    const auto check = app.state<CommandBodies>().availability;
    const auto limit = std::chrono::steady_clock::now() + tessary::testing::kHangLimit;
    while (std::chrono::steady_clock::now() < limit) {
        {
            const std::lock_guard lock(check->mutex);
            if (check->waiting.size() == calls.size()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A short command still finds a thread of its own.
    EXPECT_EQ(dispatch(app, "link_start", json{{"url", "https://vault.example/account/link/"}}).ok, true);
    for (auto& call : calls) EXPECT_FALSE(call.answered_now());
    gate.set_open(true);
    for (auto& call : calls) EXPECT_EQ(call.answer().value, true);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(dispatch(app, "hello_available", json::object()).value, true);
    EXPECT_EQ(runs, 2);
}

TEST(Dispatcher, TwoUpdateChecksAtOnceTheSecondAnswersWhileTheFirstRuns) {
    FakeApp app;
    BodyLog log;
    install_bodies(app, log, false);
    Gate gate;
    std::atomic<bool> checking{false};
    auto& bodies = app.state<CommandBodies>();
    bodies.check_for_updates = [&] {
        if (checking.exchange(true)) return;  // single flight, as the real check
        gate.pass();
        checking = false;
    };
    OpenAtEnd opener{gate};
    int arrivals = 0;
    for (int round = 0; round < 5; ++round) {
        // Every pool involved has a thread that has just finished and waits for work.
        EXPECT_EQ(dispatch(app, "check_for_updates", json::object()).value, nullptr);
        ++arrivals;
        gate.set_open(false);
        Call first("check_for_updates", json::object());
        Call second("check_for_updates", json::object());
        tessary::dispatch_command(app, first.invocation);
        tessary::dispatch_command(app, second.invocation);
        ASSERT_TRUE(gate.wait_for_arrivals(++arrivals)) << "round " << round;
        // Whichever began first holds the check; the other answers null at once meanwhile.
        const auto one_answered = [&] { return first.answered_now() || second.answered_now(); };
        const auto limit = std::chrono::steady_clock::now() + tessary::testing::kHangLimit;
        while (!one_answered() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(one_answered()) << "round " << round;
        EXPECT_FALSE(first.answered_now() && second.answered_now()) << "round " << round;
        gate.set_open(true);
        EXPECT_EQ(first.answer().value, nullptr);
        EXPECT_EQ(second.answer().value, nullptr);
    }
}

TEST(Dispatcher, APromptAndADownloadHoldUpNoShortCommand) {
    FakeApp app;
    BodyLog log;
    install_bodies(app, log, false);
    Gate gate;
    gate.set_open(false);
    auto& bodies = app.state<CommandBodies>();
    bodies.hello_sign = [&](bool) -> SignOutcome {
        gate.pass();  // a person takes their time with the keyring's prompt
        return std::string("canceled");
    };
    bodies.check_for_updates = [&] { gate.pass(); };  // a download that goes on
    bodies.hello_forget = [&] { gate.pass(); };       // a locked keyring asks first
    std::vector<Call> waiting;
    waiting.emplace_back("hello_sign", json{{"create", true}});
    waiting.emplace_back("check_for_updates", json::object());
    waiting.emplace_back("hello_sign", json{{"create", false}});
    waiting.emplace_back("hello_forget", json::object());
    OpenAtEnd opener{gate};
    for (auto& call : waiting) tessary::dispatch_command(app, call.invocation);
    ASSERT_TRUE(gate.wait_for_arrivals(2));

    const Answer available = dispatch(app, "hello_available", json::object());
    EXPECT_EQ(available.value, true);
    const Answer link = dispatch(app, "link_start", json{{"url", "https://vault.example/account/link/"}});
    EXPECT_TRUE(link.ok) << link.value.dump();
    EXPECT_EQ(dispatch(app, "open_external", json{{"url", "https://example.com/"}}).value, nullptr);
    for (auto& call : waiting) EXPECT_FALSE(call.answered_now()) << call.invocation->command();
    gate.set_open(true);
    for (auto& call : waiting) call.answer();
}

TEST(OpenExternal, AnswersBeforeTheDispatcherReturnsAndOpensOnlyWebAddressesInCanonicalForm) {
    const struct {
        const char* url;
        std::optional<std::string> failure;
        const char* opened;
    } cases[] = {
        {"https://example.com/a b?q=1#x", std::nullopt, "https://example.com/a%20b?q=1#x"},
        {"HTTP://Example.COM:8080", std::nullopt, "http://example.com:8080/"},
        {"http://evil.example\\@localhost/", std::nullopt, "http://evil.example/@localhost/"},
        {"example.com", std::string(tessary::kAddressInvalid), nullptr},
        {"", std::string(tessary::kAddressInvalid), nullptr},
        {"https://bank.example@evil.example/", std::string(tessary::kAddressInvalid), nullptr},
        {"mailto:someone@example.com", std::string(tessary::kOnlyWebAddresses), nullptr},
        {"file:///etc/passwd", std::string(tessary::kOnlyWebAddresses), nullptr},
        {"javascript:alert(1)", std::string(tessary::kOnlyWebAddresses), nullptr},
        // Text is UTF-8: a host becomes its IDNA form, the rest is percent-encoded once.
        {"https://bücher.example/", std::nullopt, "https://xn--bcher-kva.example/"},
        {"https://example.com/ü?q=ü#ü", std::nullopt, "https://example.com/%C3%BC?q=%C3%BC#%C3%BC"},
        // What the engine cannot parse is not an address, whatever another parser makes of it.
        {"http:", std::string(tessary::kAddressInvalid), nullptr},
        {"http:/:.¦/", std::string(tessary::kAddressInvalid), nullptr},
        {"https://example.com:99999/", std::string(tessary::kAddressInvalid), nullptr},
        {"https://example.com/\xff", std::string(tessary::kAddressInvalid), nullptr},
    };
    for (const auto& c : cases) {
        FakeApp app;
        Call call("open_external", {{"url", c.url}});
        EXPECT_TRUE(tessary::dispatch_command(app, call.invocation));
        ASSERT_TRUE(call.answered_now()) << c.url;
        const Answer answer = call.answer();
        EXPECT_EQ(answer.ok, !c.failure) << c.url;
        if (c.failure) { EXPECT_EQ(answer.value, *c.failure) << c.url; }
        ASSERT_EQ(app.opened.size(), c.opened ? 1u : 0u) << c.url;
        if (c.opened) { EXPECT_EQ(app.opened[0], c.opened); }
    }
    FakeApp app;
    app.opener_failure = "No default browser is set up.";
    const Answer failed = dispatch(app, "open_external", {{"url", "https://example.com/"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "No default browser is set up.");
}

TEST(SignInAddress, AcceptsHttpsAnywhereAndHttpOnlyOnThisComputerWithTheExactPath) {
    const struct {
        const char* url;
        const char* loads;  // nullptr: refused
    } cases[] = {
        {"https://vault.example/account/link/?state=1#key", "https://vault.example/account/link/?state=1#key"},
        {"HTTPS://Vault.EXAMPLE:8443/account/link/", "https://vault.example:8443/account/link/"},
        {"http://localhost:5173/account/link/?x", "http://localhost:5173/account/link/?x"},
        {"http://127.0.0.1/account/link/", "http://127.0.0.1/account/link/"},
        {"  https://vault.example/account/link/\n", "https://vault.example/account/link/"},
        {"https://vault.example/account/./link/", "https://vault.example/account/link/"},
        {"https://vault.example/account/link", nullptr},
        {"https://vault.example/Account/link/", nullptr},
        {"https://vault.example/x/account/link/", nullptr},
        {"https://vault.example/account/link/more", nullptr},
        {"http://vault.example/account/link/", nullptr},
        {"http://localhost.evil.example/account/link/", nullptr},
        {"http://127.0.0.2/account/link/", nullptr},
        {"http://evil.example\\@localhost/account/link/", nullptr},
        {"https://user:pass@vault.example/account/link/", nullptr},
        {"http://user@localhost/account/link/", nullptr},
        {"ftp://vault.example/account/link/", nullptr},
        {"tessary://link/account/link/", nullptr},
        {"vault.example/account/link/", nullptr},
        {"https://vault example/account/link/", nullptr},
        {"https://bücher.example/account/link/", "https://xn--bcher-kva.example/account/link/"},
        {"https://vault.example:99999/account/link/", nullptr},
    };
    for (const auto& c : cases) {
        const auto address = tessary::sign_in_address(c.url);
        EXPECT_EQ(address.has_value(), c.loads != nullptr) << c.url;
        if (address && c.loads) { EXPECT_EQ(address->text, c.loads); }
    }
}

TEST(NavigationGuard, DecidesByTargetAndByWhereTheMainFrameIs) {
    const std::string origin = "https://vault.example";
    const std::string sign_in = "https://vault.example/account/link/";
    const struct {
        const char* view_uri;
        const char* target;
        bool new_window;
        bool main_frame;
        bool answered;
        GuardAction expected;
    } cases[] = {
        {sign_in.c_str(), "tessary://link?state=s#key=k", false, true, false, GuardAction::ForwardAndClose},
        {"https://vault.example/other", "tessary://link#k", false, true, false, GuardAction::ForwardAndClose},
        {"https://idp.example/login", "tessary://link?state=s#k", false, true, false, GuardAction::Close},
        {"https://vault.example:8443/x", "tessary://link#k", false, true, false, GuardAction::Close},
        {sign_in.c_str(), "tessary://link?state=s#k", false, false, false, GuardAction::Close},  // a frame's
        {sign_in.c_str(), "tessary://link?state=s#k", true, false, false, GuardAction::Close},   // a new window
        {sign_in.c_str(), "tessary://LINK#k", false, true, false, GuardAction::Close},
        {sign_in.c_str(), "tessary://other#k", false, true, false, GuardAction::Close},
        {sign_in.c_str(), "tessary://%6Cink?state=s#k", false, true, false, GuardAction::Close},
        {sign_in.c_str(), "tessary://user@link?state=s#k", false, true, false, GuardAction::Close},
        {sign_in.c_str(), "tessary://:pw@link?state=s#k", false, true, false, GuardAction::Close},
        {sign_in.c_str(), "tessary://link:1234?state=s#k", false, true, false, GuardAction::Close},
        {sign_in.c_str(), "tessary://link:0#k", false, true, false, GuardAction::Close},
        {sign_in.c_str(), "tessary://link#k", false, true, true, GuardAction::Refuse},
        {sign_in.c_str(), "https://vault.example/next", false, false, true, GuardAction::Refuse},
        {sign_in.c_str(), "https://idp.example/login", false, false, false, GuardAction::Allow},
        {"https://idp.example/login", "http://anything.example:81/", false, false, false, GuardAction::Allow},
        {sign_in.c_str(), "https://help.example/", true, false, false, GuardAction::Opener},
        {sign_in.c_str(), "ftp://files.example/", false, false, false, GuardAction::Refuse},
        {sign_in.c_str(), "file:///etc/passwd", false, false, false, GuardAction::Refuse},
        {sign_in.c_str(), "javascript:alert(1)", false, false, false, GuardAction::Refuse},
        {sign_in.c_str(), "not an address", false, false, false, GuardAction::Refuse},
        // The program's own page for a sign-in page that did not load: it may try again, and
        // it cannot answer.
        {"about:blank", sign_in.c_str(), false, true, false, GuardAction::Allow},
        {"about:blank", "tessary://link?state=s#k", false, true, false, GuardAction::Close},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tessary::guard_action(origin, NavigationRequest{c.view_uri, c.target, c.new_window, c.main_frame},
                                        c.answered),
                  c.expected)
            << c.view_uri << " -> " << c.target << (c.main_frame ? " (main frame)" : "");
    }
}

TEST(NavigationGuard, ForwardsOneAnswerWithItsFragmentThenRefusesEverything) {
    FakeApp app;
    auto guard = tessary::navigation_guard(app, "link-3", "https://vault.example");
    const std::string view = "https://vault.example/account/link/";
    using tessary::framework::NavigationDecision;
    EXPECT_EQ(guard({view, "https://vault.example/step", false}), NavigationDecision::Allow);
    EXPECT_EQ(guard({view, "tessary://link?state=s#vaultKey=abc", false, true}), NavigationDecision::Refuse);
    EXPECT_EQ(guard({view, "tessary://link?state=t#vaultKey=other", false, true}), NavigationDecision::Refuse);
    EXPECT_EQ(guard({view, "https://vault.example/step", false}), NavigationDecision::Refuse);
    wait_for_requests(app, 1);
    ASSERT_EQ(app.emitted.size(), 1u);
    EXPECT_EQ(app.emitted[0].label, "main");
    EXPECT_EQ(app.emitted[0].event, "link");
    EXPECT_EQ(app.emitted[0].payload, "tessary://link?state=s#vaultKey=abc");
    EXPECT_EQ(app.requests, std::vector<std::string>{"close link-3"});

    FakeApp other;
    auto foreign = tessary::navigation_guard(other, "link-1", "https://vault.example");
    EXPECT_EQ(foreign({"https://idp.example/", "tessary://link#k", false, true}), NavigationDecision::Refuse);
    EXPECT_EQ(foreign({"https://vault.example/", "https://help.example/", true}), NavigationDecision::Refuse);
    wait_for_requests(other, 1);
    EXPECT_TRUE(other.emitted.empty());
    EXPECT_EQ(other.requests, std::vector<std::string>{"close link-1"});
    EXPECT_TRUE(other.opened.empty());  // answered: not even the opener
}

TEST(SignInFailurePage, NamesTheHostAndWhatWentWrongAndTriesTheSameAddressAgain) {
    const std::string url = "https://vault.example:8443/account/link/?state=a&vault_pk=b#k";
    const struct {
        LoadFailureKind kind;
        const char* words;
    } cases[] = {
        {LoadFailureKind::UnknownHost, "No server by that name could be found."},
        {LoadFailureKind::Refused, "The server refused the connection."},
        {LoadFailureKind::Unreachable, "This computer can't reach the network."},
        {LoadFailureKind::TimedOut, "The server didn't answer in time."},
        {LoadFailureKind::Tls, "The server's identity couldn't be checked"},
        {LoadFailureKind::Other, "The sign-in page couldn't be loaded."},
    };
    for (const auto& c : cases) {
        const std::string page = tessary::sign_in_failure_page({url, c.kind, "engine words"});
        EXPECT_NE(page.find("It tried <span class=\"host\">vault.example:8443</span>."), std::string::npos) << c.words;
        std::string words = c.words;  // as the page writes it
        for (std::size_t at = words.find('\''); at != std::string::npos; at = words.find('\'', at)) {
            words.replace(at, 1, "&#39;");
        }
        EXPECT_NE(page.find(words), std::string::npos) << c.words;
        EXPECT_NE(page.find("<a class=\"button\" href=\"https://vault.example:8443/account/link/?state=a&amp;vault_pk=b#k\">"
                            "Try again</a>"),
                  std::string::npos);
        // Nothing runs and nothing is fetched on it; the engine's words stay in the log.
        EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_EQ(page.find("engine words"), std::string::npos);
    }
    // Whatever the address holds stays text.
    const std::string hostile = tessary::sign_in_failure_page(
        {"https://x.example/account/link/?a=\"><script>alert(1)</script>'", LoadFailureKind::Other, ""});
    EXPECT_EQ(hostile.find("<script"), std::string::npos);
    EXPECT_NE(hostile.find("?a=&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#39;\">Try again"), std::string::npos);
}

TEST(SignInLoadingPage, NamesTheHostItWaitsForAndNothingElseOfTheAddress) {
    const std::string page = tessary::sign_in_loading_page("https://vault.example:8443/account/link/?state=secret-state#k");
    EXPECT_NE(page.find("Waiting for <span class=\"host\">vault.example:8443</span> to answer."), std::string::npos);
    EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("secret-state"), std::string::npos);
    EXPECT_EQ(page.find("href"), std::string::npos);  // nothing to follow, nothing to answer with
    // The host as the web view reads it stays text, whatever it holds.
    EXPECT_EQ(tessary::sign_in_loading_page("https://a<b>.example/account/link/").find("<b>"), std::string::npos);
}

TEST(LinkStart, NumbersWindowsClosesThePreviousAndKeepsTheCountOnFailure) {
    FakeApp app;
    tessary::Links links;
    const std::string url = "https://vault.example/account/link/?state=1";
    EXPECT_EQ(tessary::link_start(app, links, url), std::nullopt);
    EXPECT_EQ(app.requests, std::vector<std::string>{"build link-1"});
    ASSERT_EQ(app.built.size(), 1u);
    const auto& spec = app.built[0];
    EXPECT_EQ(spec.title, "Sign in to Tessary");
    EXPECT_EQ(spec.answer_scheme, "tessary");
    EXPECT_EQ(spec.uri, url);
    EXPECT_EQ(std::tie(spec.width, spec.height, spec.min_width, spec.min_height), std::make_tuple(480, 720, 380, 520));
    ASSERT_TRUE(spec.on_load_failed);
    EXPECT_NE(spec.on_load_failed({url, LoadFailureKind::Refused, "refused"}).find("Try again"), std::string::npos);
    ASSERT_TRUE(spec.loading_page);
    EXPECT_NE(spec.loading_page(url).find("Waiting for"), std::string::npos);
    // A server that takes the connection and stays silent is given up on, but only well after a
    // slow page (25 seconds has been seen) has come in.
    EXPECT_EQ(spec.reply_limit, std::chrono::seconds(45));

    // The person closed link-1 already: link-2 still asks, finds nothing, and opens.
    app.open.clear();
    app.requests.clear();
    EXPECT_EQ(tessary::link_start(app, links, url), std::nullopt);
    EXPECT_EQ(app.requests, (std::vector<std::string>{"close link-1", "build link-2"}));

    app.requests.clear();
    app.build_failure = "The window could not be made.";
    EXPECT_EQ(tessary::link_start(app, links, url), "The window could not be made.");
    EXPECT_EQ(app.requests, (std::vector<std::string>{"close link-2", "build link-3"}));
    EXPECT_EQ(links.counter.load(), 3u);

    app.requests.clear();
    EXPECT_EQ(tessary::link_start(app, links, "http://vault.example/account/link/"), std::string(tessary::kSignInInvalid));
    EXPECT_TRUE(app.requests.empty());
    EXPECT_EQ(links.counter.load(), 3u);
}

// The page's server changed under a sign-in window: only a window still open moves to it.
TEST(LinkStart, ReplacingMovesOnlyASignInWindowThatIsStillOpen) {
    FakeApp app;
    BodyLog log;
    install_bodies(app, log, false);
    auto& links = app.state<tessary::Links>();
    const auto replace = [&](json replace_arg) {
        Call call("link_start", {{"url", "https://moved.example/account/link/?state=2"}, {"replace", std::move(replace_arg)}});
        EXPECT_TRUE(tessary::dispatch_command(app, call.invocation));
        return call.answer();
    };

    EXPECT_TRUE(replace(true).ok);  // no sign-in yet: nothing opens
    EXPECT_TRUE(app.requests.empty());
    EXPECT_EQ(links.counter.load(), 0u);

    EXPECT_EQ(tessary::link_start(app, links, "https://vault.example/account/link/?state=1"), std::nullopt);
    app.requests.clear();
    EXPECT_TRUE(replace(true).ok);
    EXPECT_EQ(app.requests, (std::vector<std::string>{"exists link-1", "close link-1", "build link-2"}));
    EXPECT_EQ(app.built.back().uri, "https://moved.example/account/link/?state=2");

    app.open.erase("link-2");  // the person closed it
    app.requests.clear();
    EXPECT_TRUE(replace(true).ok);
    EXPECT_EQ(app.requests, std::vector<std::string>{"exists link-2"});
    EXPECT_EQ(links.counter.load(), 2u);

    const Answer wrong = replace("yes");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value, tessary::framework::missing_argument_text("link_start", "replace", "true or false"));
}

TEST(LinkStart, ConcurrentCallsLeaveOnlyTheNewestWindowOpen) {
    FakeApp app;
    BodyLog log;
    install_bodies(app, log, false);
    std::vector<Call> calls;
    for (int i = 0; i < 8; ++i) calls.emplace_back("link_start", json{{"url", "https://vault.example/account/link/"}});
    for (auto& call : calls) EXPECT_TRUE(tessary::dispatch_command(app, call.invocation));
    for (auto& call : calls) EXPECT_TRUE(call.answer().ok);
    app.drain();
    EXPECT_EQ(app.open, std::set<std::string>{"link-8"});
    EXPECT_EQ(app.state<tessary::Links>().counter.load(), 8u);
}

TEST(MainWindow, ShowAsksInOrderWhateverEachAnswersAndCloseHidesOnlyMain) {
    FakeApp app;
    tessary::show_main_window(app);
    EXPECT_EQ(app.requests, std::vector<std::string>{"exists main"});

    app.open.insert("main");
    app.fail_requests = true;
    app.requests.clear();
    tessary::on_second_instance(app, {"--help", "/etc/passwd"}, "/tmp");
    EXPECT_EQ(app.requests, (std::vector<std::string>{"exists main", "unminimize main", "show main", "focus main"}));

    using tessary::framework::WindowEvent;
    using tessary::framework::WindowEventKind;
    const struct {
        const char* label;
        WindowEventKind kind;
        bool prevented;
    } cases[] = {
        {"main", WindowEventKind::CloseRequested, true},
        {"link-1", WindowEventKind::CloseRequested, false},
        {"main2", WindowEventKind::CloseRequested, false},
        {"Main", WindowEventKind::CloseRequested, false},
        {"main", WindowEventKind::Destroyed, false},
    };
    for (const auto& c : cases) {
        app.requests.clear();
        WindowEvent event{c.kind, false};
        tessary::close_to_tray(app, c.label, event);
        EXPECT_EQ(event.prevent_close, c.prevented) << c.label;
        EXPECT_EQ(app.requests, c.prevented ? std::vector<std::string>{"hide main"} : std::vector<std::string>{})
            << c.label;
    }
}

TEST(Process, IsKeptPrivate) {
    // In a child of its own: the test process itself stays as it was.
    const pid_t child = ::fork();
    if (child == 0) {
        tessary::framework::keep_process_private();
        rlimit core{};
        const bool ok = ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 &&
                        ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Configuration, IsBuiltOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    tessary::build_configuration([&stack] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        return tessary::config::create_context(tessary::config::page_files());
    });
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ConfigurationDeathTest, AFailingBuildEndsTheProcessWithCode101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(tessary::build_configuration([]() -> tessary::config::Context {
                    throw tessary::config::ConfigError("version \"x\" is not a semantic version");
                }),
                ::testing::ExitedWithCode(101), "configuration failed during creation: version");
}

}  // namespace
