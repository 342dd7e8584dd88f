// The Windows Hello bodies against a real keyring and a real check of the person: gnome-keyring's
// Secret Service on a session bus of the test's own, and polkit on the system bus with the
// program's policy. Run as polkit-session's throwaway user, through keyring-session, which
// provides the session bus, a fresh unlocked login keyring and the daemon's restart. polkit's
// text agent (polkit-agent) answers for this process with the user's password every time, and
// for each probe process as a case says.

#include "hello.hpp"
#include "hello_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace tessary {
namespace {

using testing::outcome;
using testing::quoted;
using testing::run_command;
using testing::stored_items;

class Keyring : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("TESSARY_KEYRING_SESSION"), nullptr) << "run this suite through keyring-session";
        testing::attach_answering_agent();
    }
    // Every case starts from a keyring without the credential.
    void SetUp() override { hello_forget_blocking(*manager, *verifier); }

    std::string sign(bool create) { return outcome(hello_sign_blocking(*manager, *verifier, create, [] {})); }

    const std::unique_ptr<platform::KeyCredentialManager> manager = platform::make_key_credential_manager();
    const std::unique_ptr<platform::UserVerifier> verifier = platform::make_user_verifier();
};

TEST_F(Keyring, AvailableOnTheSessionBusWithPolkit) { EXPECT_TRUE(hello_available_blocking(*manager, *verifier)); }

TEST_F(Keyring, MissingUntilMadeThenTheSameSignatureEveryTime) {
    EXPECT_EQ(sign(false), "failed: missing");
    EXPECT_TRUE(stored_items().empty()) << "asking without create must not make a key";

    const std::string first = sign(true);
    ASSERT_EQ(first.size(), 128u) << first;
    EXPECT_EQ(sign(true), first);
    EXPECT_EQ(sign(false), first);
    const auto items = stored_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].rfind("/org/freedesktop/secrets/collection/login/", 0), 0u)
        << items[0] << ": kept in the persistent login keyring";
    EXPECT_EQ(run_command("gdbus call --session --dest org.freedesktop.secrets --object-path " + items[0] +
                          " --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Item Label"),
              "(<'Tessary'>,)");
}

TEST_F(Keyring, SignatureIsEd25519OverTheChallengeWithTheStoredSeed) {
    const std::string signature = sign(true);
    // The reference: OpenSSL's command-line tool, with the seed as the keyring hands it out,
    // wrapped in the fixed PKCS#8 header of an Ed25519 private key.
    const auto dir = std::filesystem::temp_directory_path() / ("hello-reference-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto key = dir / "key.der", data = dir / "challenge", out = dir / "signature";
    std::ofstream(data, std::ios::binary) << kHelloChallenge;
    run_command("{ printf '\\060\\056\\002\\001\\000\\060\\005\\006\\003\\053\\145\\160\\004\\042\\004\\040'; "
                "secret-tool lookup credential Tessary; } > " + quoted(key.string()));
    ASSERT_EQ(std::filesystem::file_size(key), 48u);
    run_command("openssl pkeyutl -sign -rawin -keyform DER -inkey " + quoted(key.string()) + " -in " +
                quoted(data.string()) + " -out " + quoted(out.string()));
    const std::string reference = run_command("od -An -tx1 -v " + quoted(out.string()) + " | tr -d ' \\n'");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(signature, reference);
}

TEST_F(Keyring, SameSignatureFromAFreshProcessAfterTheDaemonRestarts) {
    const std::string signature = sign(true);
    run_command(quoted(std::getenv("TESSARY_KEYRING_SESSION")) + " restart");
    EXPECT_EQ(run_command("polkit-agent exec --answer-always hello_probe sign false"), signature);
    // This process reaches the restarted daemon as well.
    EXPECT_EQ(sign(false), signature);
}

TEST_F(Keyring, ForgetThenMakeAgainSignsDifferently) {
    const std::string old_signature = sign(true);
    hello_forget_blocking(*manager, *verifier);
    EXPECT_TRUE(stored_items().empty());
    EXPECT_EQ(sign(false), "failed: missing");
    EXPECT_NO_THROW(hello_forget_blocking(*manager, *verifier));  // nothing left to forget

    const std::string new_signature = sign(true);
    ASSERT_EQ(new_signature.size(), 128u) << new_signature;
    EXPECT_NE(new_signature, old_signature);
}

TEST_F(Keyring, ConcurrentFirstCallsKeepOneKey) {
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return sign(true); }));
    const std::string first = calls[0].get();
    ASSERT_EQ(first.size(), 128u) << first;
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
    EXPECT_EQ(stored_items().size(), 1u);
}

// The key is deleted between finding it and signing with it (a forgetting elsewhere, or the
// person with a keyring tool): the signature finds no key, which is "missing", never the
// keyring's own words.
TEST_F(Keyring, AKeyDeletedUnderASignatureIsMissing) {
    ASSERT_EQ(sign(true).size(), 128u);
    const std::span<const std::uint8_t> challenge(reinterpret_cast<const std::uint8_t*>(kHelloChallenge.data()),
                                                  kHelloChallenge.size());
    auto found = manager->open(kHelloCredentialName);
    ASSERT_EQ(found.status, platform::KeyCredentialStatus::Success);
    run_command("secret-tool clear credential Tessary");
    EXPECT_EQ(found.credential->request_sign(challenge).status, platform::KeyCredentialStatus::NotFound);
    EXPECT_EQ(sign(false), "failed: missing");
}

TEST_F(Keyring, AStoredSecretThatIsNoSeedDoesNotWork) {
    run_command("printf 'not a seed' | secret-tool store --label=Tessary "
                "xdg:schema app.tessary.desktop.KeyCredential credential Tessary");
    EXPECT_EQ(sign(true), "failed: Windows Hello didn't work. Unlock with your Elvane password.");
    EXPECT_EQ(stored_items().size(), 1u) << "an existing item is never replaced behind the user's back";
}

// Without a display the keyring cannot show its unlock prompt: the prompt ends dismissed, which
// is "canceled". It must never read as "missing", which makes the page drop its stored copy.
TEST_F(Keyring, LockedWithNoPromptPossibleIsCanceledNeverMissing) {
    const auto lock = testing::lock_login_keyring;
    // The daemon unlocks the login keyring with its password when it starts.
    const auto unlock = [] { run_command(quoted(std::getenv("TESSARY_KEYRING_SESSION")) + " restart"); };

    const std::string signature = sign(true);
    lock();
    EXPECT_EQ(sign(false), "failed: canceled");
    EXPECT_EQ(sign(true), "failed: canceled");
    hello_forget_blocking(*manager, *verifier);  // the keyring refuses to delete a locked item
    EXPECT_EQ(stored_items().size(), 1u) << "the key stays";
    unlock();
    EXPECT_EQ(sign(false), signature);

    hello_forget_blocking(*manager, *verifier);
    lock();
    EXPECT_EQ(sign(true), "failed: canceled");
    EXPECT_TRUE(stored_items().empty());
    unlock();
}

TEST(KeyringUnreachable, NoSessionBusIsAnErrorNeverMissing) {
    const std::string without_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus hello_probe";
    EXPECT_EQ(run_command(without_bus + " available"), "false");
    const std::string answer = run_command(without_bus + " sign false");
    EXPECT_EQ(answer.rfind("failed: ", 0), 0u) << answer;
    EXPECT_NE(answer, "failed: missing");
    EXPECT_NE(answer, "failed: canceled");
    EXPECT_GT(answer.size(), std::string("failed: ").size());
}

// The check of the person itself. Each signature here comes from a probe process with an agent
// of its own that the case answers: with the password, a wrong one, or by closing the prompt.
class Authentication : public Keyring {
protected:
    // The action of every question any agent has asked so far.
    static std::vector<std::string> requests() {
        std::vector<std::string> actions;
        std::istringstream lines(run_command("polkit-agent requests"));
        for (std::string line; std::getline(lines, line);) actions.push_back(line);
        return actions;
    }

    // `hello_probe sign` under an agent of its own; `respond` runs once that agent asks.
    static std::string sign_answered(bool create, const std::string& respond) {
        auto signing = std::async(std::launch::async, [create] {
            return run_command(std::string("polkit-agent exec hello_probe sign ") + (create ? "true" : "false"));
        });
        run_command(respond);
        return signing.get();
    }

    static inline const std::string kPassword = "printf '%s' \"$TESSARY_POLKIT_PASSWORD\" | polkit-agent answer";
    static inline const std::string kWrongPassword = "printf 'not the password' | polkit-agent answer";
    static inline const std::string kDismiss = "polkit-agent dismiss";
    static inline const std::string kAction = "app.tessary.desktop.unlock";
};

TEST_F(Authentication, EveryUseAsksOnceForTheProgramsAction) {
    auto asked = requests();
    const std::size_t before = asked.size();
    const std::string first = sign_answered(true, kPassword);
    ASSERT_EQ(first.size(), 128u) << first;
    asked = requests();
    ASSERT_EQ(asked.size(), before + 1) << "one question covers making the key and signing";
    EXPECT_EQ(asked.back(), kAction);

    EXPECT_EQ(sign_answered(false, kPassword), first);
    asked = requests();
    ASSERT_EQ(asked.size(), before + 2);
    EXPECT_EQ(asked.back(), kAction);

    // Within one process too: an answer is never kept for the next use.
    EXPECT_EQ(sign(false), first);
    EXPECT_EQ(sign(false), first);
    asked = requests();
    ASSERT_EQ(asked.size(), before + 4);
    for (std::size_t i = before; i < asked.size(); ++i) EXPECT_EQ(asked[i], kAction);
}

TEST_F(Authentication, AWrongPasswordOrAClosedPromptIsCanceledAndChangesNothing) {
    const std::string signature = sign(true);
    ASSERT_EQ(signature.size(), 128u) << signature;
    EXPECT_EQ(sign_answered(false, kWrongPassword), "failed: canceled");
    EXPECT_EQ(sign_answered(true, kDismiss), "failed: canceled");
    EXPECT_EQ(stored_items().size(), 1u) << "the key stays";
    EXPECT_EQ(sign(false), signature);

    hello_forget_blocking(*manager, *verifier);
    EXPECT_EQ(sign_answered(true, kDismiss), "failed: canceled");
    EXPECT_TRUE(stored_items().empty()) << "no key is made for someone who did not prove who they are";
}

TEST_F(Authentication, NobodyToAskIsAnErrorNeverAPass) {
    // The probe runs without an agent: polkit has nobody to put the question to.
    const std::string no_agent = "failed: Windows Hello can't ask for your password: no authentication agent is "
                                 "running. Unlock with your Elvane password.";
    EXPECT_EQ(run_command("hello_probe sign true"), no_agent);
    EXPECT_TRUE(stored_items().empty());
    const std::string signature = sign(true);
    EXPECT_EQ(run_command("hello_probe sign false"), no_agent);
    EXPECT_EQ(sign(false), signature) << "the key stays";

    // Nothing to use: "missing" without asking anybody.
    hello_forget_blocking(*manager, *verifier);
    const std::size_t before = requests().size();
    EXPECT_EQ(run_command("hello_probe sign false"), "failed: missing");
    EXPECT_EQ(requests().size(), before);
}

TEST_F(Authentication, OfferedOnlyWithPolkitAndTheProgramsAction) {
    EXPECT_EQ(run_command("hello_probe available"), "true");
    // As without the policy file: polkit does not know the action.
    EXPECT_EQ(run_command("hello_probe available app.tessary.desktop.not-installed"), "false");
    // A system bus without polkit on it.
    EXPECT_EQ(run_command("outer=\"$DBUS_SESSION_BUS_ADDRESS\" dbus-run-session -- sh -c "
                          "'DBUS_SYSTEM_BUS_ADDRESS=\"$DBUS_SESSION_BUS_ADDRESS\" DBUS_SESSION_BUS_ADDRESS=\"$outer\" "
                          "exec hello_probe available'"),
              "false");
    // No system bus at all: not offered, and a use is an error, never a pass.
    const std::string without_bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system_bus_socket hello_probe";
    EXPECT_EQ(run_command(without_bus + " available"), "false");
    const std::string answer = run_command(without_bus + " sign true");
    EXPECT_EQ(answer.rfind("failed: ", 0), 0u) << answer;
    EXPECT_NE(answer, "failed: canceled");
    EXPECT_GT(answer.size(), std::string("failed: ").size());
    EXPECT_TRUE(stored_items().empty());
}

TEST(AuthenticationPolicy, AsksForTheUsersOwnPasswordEverywhereAndKeepsNothing) {
    const std::string policy = run_command("pkaction --verbose --action-id app.tessary.desktop.unlock");
    for (const char* line : {"implicit any:      auth_self\n", "implicit inactive: auth_self\n",
                             "implicit active:   auth_self"})
        EXPECT_NE(policy.find(line), std::string::npos) << line << " in:\n" << policy;
    EXPECT_EQ(policy.find("_keep"), std::string::npos) << policy;
}

}  // namespace
}  // namespace tessary
