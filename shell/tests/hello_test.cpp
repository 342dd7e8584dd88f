// The Windows Hello bodies over a scripted key credential service, and the prompt raiser over
// a scripted finder and clock.

#include "hello.hpp"
#include "scripted_key_credential.hpp"
#include "scripted_user_verifier.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace tessary {
namespace {

using platform::KeyCredentialFailure;
using platform::KeyCredentialStatus;
using testing::ScriptedAnswer;
using testing::ScriptedKeyCredentialManager;
using testing::ScriptedUserVerifier;

// The expected failure texts are spelled out here rather than taken from the program, so a change
// of wording there fails these tests. This one is the answer for statuses 1, 5 and 7 and for
// numbers outside the known range such as 99 and -1.
constexpr const char* kDidNotWork = "Windows Hello didn't work. Unlock with your Elvane password.";
constexpr const char* kLockedOut = "Windows Hello is locked after too many tries. Unlock with your Elvane password.";

// The entries as the scripted manager and verifier log them. Both write to the manager's one list,
// which is how a test can check that the person is asked after the open and before the key is made
// or used.
const std::string kOpen = "open Tessary";
const std::string kCreate = "create Tessary ReplaceExisting";
const std::string kSign = "sign " + std::string(kHelloChallenge);
const std::string kVerify = "verify";

// A view of the constant's own bytes, with no copy. The cast is needed because the constant holds
// char and signing takes unsigned bytes.
std::span<const std::uint8_t> challenge() {
    return {reinterpret_cast<const std::uint8_t*>(kHelloChallenge.data()), kHelloChallenge.size()};
}

// For answers that hold a signature: std::get throws std::bad_variant_access when the answer is a
// failure text. The bytes are copied out so that two signatures can be compared after their
// answers are gone.
std::vector<std::uint8_t> bytes_of(const HelloSignAnswer& answer) {
    const auto& signature = std::get<platform::SecretBytes>(answer).view();
    return {signature.begin(), signature.end()};
}

TEST(HelloChallenge, IsTheFixedFortyTwoAsciiBytes) {
    // Stored Windows Hello copies on every device depend on exactly this text.
    EXPECT_EQ(kHelloChallenge, "tessary/key-credential/challenge/v1:unlock");
    // Printable ASCII runs from 0x20 to 0x7e. A byte of 0x80 or more fails as well, whether char
    // is signed (it is negative, below 0x20) or unsigned (it is above 0x7f).
    for (const char c : kHelloChallenge) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
    EXPECT_EQ(kHelloCredentialName, "Tessary");
}

TEST(HelloStatusWord, MapsEveryStatus) {
    // No word means success, so the caller goes on. Statuses 3 and 4 share "canceled", and the
    // last two rows are numbers without a meaning of their own, which must still give a text.
    const std::vector<std::pair<std::int32_t, std::optional<std::string>>> cases = {
        {0, std::nullopt}, {1, kDidNotWork}, {2, "missing"},    {3, "canceled"},
        {4, "canceled"},   {5, kDidNotWork}, {6, kLockedOut}, {7, kDidNotWork},
        {99, kDidNotWork}, {-1, kDidNotWork},
    };
    for (const auto& [value, word] : cases) {
        EXPECT_EQ(hello_status_word(static_cast<KeyCredentialStatus>(value)), word) << "status " << value;
    }
}

TEST(HelloErrorText, OwnMessageElseTheCodeInHex) {
    // The message wins even though a code is present. With an empty message the code is written in
    // lowercase hex without padding, so 0x1F gives 0x1f, and a failure without a code reads as
    // 0x0.
    EXPECT_EQ(hello_error_text(KeyCredentialFailure("The name is not activatable", 2)), "The name is not activatable");
    EXPECT_EQ(hello_error_text(KeyCredentialFailure("", 0x80070490)), "Windows Hello failed (0x80070490).");
    EXPECT_EQ(hello_error_text(KeyCredentialFailure("", 0x1F)), "Windows Hello failed (0x1f).");
    EXPECT_EQ(hello_error_text(KeyCredentialFailure("")), "Windows Hello failed (0x0).");
}

// One row of the table below: what each step of the service answers, then what the caller must get
// and which calls may happen on the way.
struct SignCase {
    const char* name;
    // No value means that no key exists yet, which is the one state that leads to a create.
    std::optional<ScriptedAnswer> open;
    ScriptedAnswer create;
    ScriptedAnswer sign;
    bool create_flag;
    // Key 0 is the one the script has from the start, key 1 the first one made during the test.
    // The number shows whether the signature came from the existing key or from a new one.
    std::variant<int, std::string> answer;  // the key number that signed, or the failure text
    std::vector<std::string> calls;
    int raiser_starts;
    // Last and defaulted to success, so that just the rows about a refused or failed check need to
    // name it.
    ScriptedAnswer verify = {};  // the person's check before the key is made or used
};

TEST(HelloSign, AnswersAndCallsFollowTheScript) {
    const ScriptedAnswer success{};
    const auto status = [](std::int32_t value) { return ScriptedAnswer::with(static_cast<KeyCredentialStatus>(value)); };
    const auto failure = [](const char* message, std::optional<std::uint32_t> code) {
        return ScriptedAnswer{KeyCredentialStatus::Success, KeyCredentialFailure(message, code)};
    };
    // Success, yet without the object that should come with it: no credential from open, no bytes
    // from sign. Both must end as a failure text instead of a use of something absent.
    const ScriptedAnswer no_object{KeyCredentialStatus::Success, std::nullopt, true};
    const std::string bus_error = "Could not connect: No such file or directory";
    const std::string no_agent = "no authentication agent";

    // The raiser starts once before the create and once before the signature: 2 when a key is made
    // and used, 1 when an existing key signs or the create fails, 0 when the flow ends at the open
    // or at the person's check.
    const std::vector<SignCase> cases = {
        {"missing without create: nobody asked", std::nullopt, success, success, false, "missing", {kOpen}, 0},
        {"missing with create: asked, made, then signed", std::nullopt, success, success, true, 1,
         {kOpen, kVerify, kCreate, kSign}, 2},
        {"existing with create: asked, not made again", success, success, success, true, 0, {kOpen, kVerify, kSign}, 1},
        {"existing without create: asked", success, success, success, false, 0, {kOpen, kVerify, kSign}, 1},
        {"refused: the key is not used", success, success, success, false, "canceled", {kOpen, kVerify}, 0, status(3)},
        {"refused: no key is made", std::nullopt, success, success, true, "canceled", {kOpen, kVerify}, 0, status(3)},
        {"nobody to ask: its failure, never a pass", success, success, success, true, no_agent, {kOpen, kVerify}, 0,
         failure(no_agent.c_str(), std::nullopt)},
        {"create canceled", std::nullopt, status(3), success, true, "canceled", {kOpen, kVerify, kCreate}, 1},
        {"create fails", std::nullopt, failure(bus_error.c_str(), 4), success, true, bus_error, {kOpen, kVerify, kCreate}, 1},
        {"locked out: nobody asked, no create", status(6), success, success, true, kLockedOut, {kOpen}, 0},
        {"open fails", failure(bus_error.c_str(), 4), success, success, true, bus_error, {kOpen}, 0},
        {"open fails without message", failure("", 0x80070490), success, success, false,
         "Windows Hello failed (0x80070490).", {kOpen}, 0},
        {"open answers no credential", no_object, success, success, false, "Windows Hello failed (0x0).",
         {kOpen, kVerify}, 0},
        {"sign canceled", success, success, status(3), false, "canceled", {kOpen, kVerify, kSign}, 1},
        {"sign: password preferred", success, success, status(4), false, "canceled", {kOpen, kVerify, kSign}, 1},
        {"sign: unknown error", success, success, status(1), false, kDidNotWork, {kOpen, kVerify, kSign}, 1},
        {"sign: already exists", success, success, status(5), false, kDidNotWork, {kOpen, kVerify, kSign}, 1},
        {"sign: unknown status", success, success, status(99), false, kDidNotWork, {kOpen, kVerify, kSign}, 1},
        {"sign: missing", success, success, status(2), false, "missing", {kOpen, kVerify, kSign}, 1},
        {"sign fails", success, success, failure("Prompt dismissed by a crash", 9), true,
         "Prompt dismissed by a crash", {kOpen, kVerify, kSign}, 1},
        {"sign answers no bytes", success, success, no_object, false, "Windows Hello failed (0x0).",
         {kOpen, kVerify, kSign}, 1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager and verifier for each row, so neither logged calls nor made keys carry
        // over to the next.
        ScriptedKeyCredentialManager manager;
        manager.open_answer = c.open;
        manager.create_answer = c.create;
        manager.sign_answer = c.sign;
        ScriptedUserVerifier verifier(&manager);
        // The row's check is split in two: a status the verifier answers with, or a failure that
        // takes its place.
        verifier.answer = c.verify.status;
        verifier.failure = c.verify.failure;
        int starts = 0;
        const auto answer = hello_sign_blocking(manager, verifier, c.create_flag, [&] { ++starts; });

        // The held type picks the branch. The ASSERT in each comes before the std::get that would
        // throw on the wrong type; when it fails it leaves the whole test, so later rows do not
        // run.
        if (const auto* key = std::get_if<int>(&c.answer)) {
            ASSERT_TRUE(std::holds_alternative<platform::SecretBytes>(answer));
            EXPECT_EQ(bytes_of(answer), ScriptedKeyCredentialManager::signature_of(challenge(), *key));
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(answer));
            EXPECT_EQ(std::get<std::string>(answer), std::get<std::string>(c.answer));
        }
        // The whole list is compared, so an extra call, a missing one or a changed order fails,
        // even when the answer itself is right.
        EXPECT_EQ(manager.calls(), c.calls);
        EXPECT_EQ(starts, c.raiser_starts);
    }
}

TEST(HelloSign, ARaiserThatCannotStartFailsTheTask) {
    // Before the create: nothing is made. Before signing: the signature is not asked for.
    for (const bool exists : {false, true}) {
        // Left as it is, the manager has no key and the flow heads for the create; with an open
        // answer it heads for the signature. The same two calls are expected either way, since the
        // raiser starts before each of those steps.
        ScriptedKeyCredentialManager manager;
        ScriptedUserVerifier verifier(&manager);
        if (exists) manager.open_answer = ScriptedAnswer{};
        const auto spawn = [] { throw std::runtime_error("failed to spawn thread"); };
        try {
            (void)hello_sign_blocking(manager, verifier, true, spawn);
            ADD_FAILURE() << "the blocking body went on";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "failed to spawn thread");
        }
        EXPECT_EQ(manager.calls(), (std::vector<std::string>{kOpen, kVerify}));
    }
}

TEST(HelloSign, ConcurrentFirstTimeCallsMakeOneKey) {
    ScriptedKeyCredentialManager manager;
    ScriptedUserVerifier verifier(&manager);
    // The delay holds the first create open long enough for the second call to arrive. If the
    // calls were not serialised, both would find no key and each would make one.
    manager.create_delay = std::chrono::milliseconds(50);
    const auto call = [&] { return bytes_of(hello_sign_blocking(manager, verifier, true, [] {})); };
    auto first = std::async(std::launch::async, call);
    auto second = std::async(std::launch::async, call);
    const auto a = first.get();
    const auto b = second.get();
    // One key made is not enough by itself: equal signatures show that the second call used that
    // key too.
    EXPECT_EQ(manager.keys_made(), 1);
    EXPECT_EQ(a, b);
}

TEST(HelloAvailable, OnlyWithTheKeyServiceAndTheCheckOfThePerson) {
    ScriptedKeyCredentialManager manager;
    ScriptedUserVerifier verifier(&manager);
    // Each condition below is switched off alone and then restored, so a false answer has a single
    // cause.
    EXPECT_TRUE(hello_available_blocking(manager, verifier));
    manager.supported = false;
    EXPECT_FALSE(hello_available_blocking(manager, verifier));
    manager.supported = true;
    // The service counts as supported here but the question itself fails. That must turn into
    // false and not leave the function as an exception.
    manager.supported_failure = KeyCredentialFailure("Could not connect", 1);
    EXPECT_FALSE(hello_available_blocking(manager, verifier));
    manager.supported_failure.reset();

    // The key alone is not enough: without the check (no polkit, or its action not installed)
    // Windows Hello is not offered.
    verifier.available = false;
    EXPECT_FALSE(hello_available_blocking(manager, verifier));
    verifier.available = true;
    verifier.available_failure = KeyCredentialFailure("The name org.freedesktop.PolicyKit1 was not provided", 2);
    EXPECT_FALSE(hello_available_blocking(manager, verifier));
    for (const auto& call : manager.calls()) EXPECT_NE(call, kVerify) << "finding out asks nobody";
}

TEST(HelloForget, RemovesAndIgnoresFailures) {
    ScriptedKeyCredentialManager manager;
    ScriptedUserVerifier verifier(&manager);
    // No key to begin with, so the next call makes the one that is then forgotten.
    manager.open_answer.reset();
    (void)hello_sign_blocking(manager, verifier, true, [] {});
    hello_forget_blocking(manager, verifier);
    EXPECT_EQ(std::get<std::string>(hello_sign_blocking(manager, verifier, false, [] {})), "missing");

    manager.remove_failure = KeyCredentialFailure("Cannot delete a locked item", 0);
    EXPECT_NO_THROW(hello_forget_blocking(manager, verifier));
    // The failure is swallowed, so the log is what shows that the removal was really tried.
    EXPECT_EQ(manager.calls().back(), "remove Tessary");
}

// Forgetting beside a signature: a key exists, and a signature with it runs on a thread of its
// own.
class ForgetBesideASignature : public ::testing::Test {
protected:
    // Makes key 1 and leaves open, verify, create and sign in the log, which the counts in the
    // tests below build on. The members are declared further down but are already constructed when
    // this body runs.
    ForgetBesideASignature() { (void)hello_sign_blocking(manager, verifier, true, [] {}); }
    // Keep the returned future in a variable: the destructor of a std::async future waits for its
    // thread, so dropping it would block on the spot.
    std::future<HelloSignAnswer> sign() {
        return std::async(std::launch::async, [this] { return hello_sign_blocking(manager, verifier, false, [] {}); });
    }
    // Must stay declared before the verifier, which takes its address and is destroyed first.
    ScriptedKeyCredentialManager manager;
    ScriptedUserVerifier verifier{&manager};
};

// The signature uses the key: the key goes only once the signature is done. (Deleted halfway,
// the keyring answers the signature with its own raw words.)
TEST_F(ForgetBesideASignature, WaitsForTheSignatureThatUsesTheKey) {
    // Set before the thread starts, so that its signature stops inside the sign call until
    // release_signing.
    manager.hold_signing = true;
    auto signing = sign();
    // The second sign entry: the first is from the constructor. From here on the signature is
    // using the key.
    ASSERT_TRUE(manager.wait_for_call(kSign, 2));
    // On its own thread because it has to wait for the held signature, which is released further
    // down. Called directly, it would block this thread before the release.
    auto forget = std::async(std::launch::async, [&] { hello_forget_blocking(manager, verifier); });
    // Forgetting has begun: it has canceled the checks that wait (none) or, unserialised, already
    // deleted the key under the signature.
    ASSERT_TRUE(manager.wait_until([](const auto& calls) {
        return std::find(calls.begin(), calls.end(), "cancel") != calls.end() ||
               std::find(calls.begin(), calls.end(), "remove Tessary") != calls.end();
    }));
    manager.release_signing();
    const auto answer = signing.get();
    forget.get();
    // The text after << is evaluated just when the assertion fails, so std::get does not throw for
    // a signature.
    ASSERT_TRUE(std::holds_alternative<platform::SecretBytes>(answer)) << std::get<std::string>(answer);
    EXPECT_EQ(bytes_of(answer), ScriptedKeyCredentialManager::signature_of(challenge(), 1));
    // Read before the next call adds to the log: the removal came after everything the signature
    // did.
    EXPECT_EQ(manager.calls().back(), "remove Tessary");
    EXPECT_EQ(std::get<std::string>(hello_sign_blocking(manager, verifier, false, [] {})), "missing");
}

// The signature waits for the person: that check ends canceled (the page stays silent) and the
// key is not used; forgetting does not wait for the person.
TEST_F(ForgetBesideASignature, CancelsTheSignatureThatWaitsForThePerson) {
    verifier.waits_for_cancel = true;
    auto signing = sign();
    // Without this wait, forgetting could run before the check had begun and find nothing to
    // cancel.
    ASSERT_TRUE(verifier.wait_for_waiting(1, testing::kHangLimit));
    // Called directly this time: nobody answers the check, so returning at all shows that
    // forgetting does not wait for the person.
    hello_forget_blocking(manager, verifier);
    EXPECT_EQ(std::get<std::string>(signing.get()), "canceled");
    const auto calls = manager.calls();
    // The last four entries leave out the constructor's own four. There is no sign between verify
    // and cancel, so the key stayed unused. Both iterators come from the one copy taken above.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{kOpen, kVerify, "cancel", "remove Tessary"}));
}

// Time moves only when the raiser sleeps.
class FakeClock final : public RaiserClock {
public:
    // Reading the time does not advance it, so a loop that is limited by time must sleep to reach
    // its end. In return, the tests spend no real time waiting.
    std::chrono::steady_clock::time_point now() override { return now_; }
    void sleep_for(std::chrono::milliseconds duration) override {
        now_ += duration;
        ++sleeps;
    }
    int sleeps = 0;

private:
    std::chrono::steady_clock::time_point now_{};
};

class ScriptedFinder final : public platform::PromptWindowFinder {
public:
    // Counts from 1: with 3, the first two looks find nothing, and the third and any later one
    // find the window.
    int found_on_look = 0;  // 0: never
    bool raise_succeeds = true;
    int looks = 0;
    std::vector<platform::PromptWindowId> raised;

    std::optional<platform::PromptWindowId> find() override {
        ++looks;
        if (found_on_look != 0 && looks >= found_on_look) return 0x2a00007;
        return std::nullopt;
    }
    bool raise(platform::PromptWindowId window) override {
        // Noted before the answer, so a refused raise is recorded as well.
        raised.push_back(window);
        return raise_succeeds;
    }
};

TEST(PromptRaiser, RaisesTheFirstPromptFoundAndEnds) {
    ScriptedFinder finder;
    finder.found_on_look = 3;
    FakeClock clock;
    raise_hello_prompt(finder, clock);
    EXPECT_EQ(finder.looks, 3);
    EXPECT_EQ(finder.raised, std::vector<platform::PromptWindowId>{0x2a00007});
    // Looks 1 and 2 are each followed by a sleep, and look 3 finds the window: no sleep before the
    // first look and none after the find.
    EXPECT_EQ(clock.sleeps, 2);
}

TEST(PromptRaiser, LooksFiftyTimesInFiveSecondsThenGivesUp) {
    ScriptedFinder finder;
    FakeClock clock;
    raise_hello_prompt(finder, clock);
    // The finder is left at "never". Fifty looks in five seconds come to one per 100 ms on
    // average.
    EXPECT_EQ(finder.looks, 50);
    EXPECT_TRUE(finder.raised.empty());
}

TEST(PromptRaiser, ARefusedRaiseIsSilent) {
    ScriptedFinder finder;
    finder.found_on_look = 1;
    finder.raise_succeeds = false;
    FakeClock clock;
    EXPECT_NO_THROW(raise_hello_prompt(finder, clock));
    // A refusal ends the raiser just as a success does: it neither looks again nor tries the same
    // window twice.
    EXPECT_EQ(finder.looks, 1);
    EXPECT_EQ(finder.raised.size(), 1u);
}

}  // namespace
}  // namespace tessary
