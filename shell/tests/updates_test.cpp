// The update check flow against a local HTTPS update service: versions, the manifest, the
// download and its signature, the endpoint, dialogs and log lines, single flight, the pending
// update, the restart prompt and installation.

#include "updates.hpp"
#include "update_service.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tessary;
using tessary::testing::LoggedRequest;
using tessary::testing::answer;
using tessary::testing::Route;
using tessary::testing::TempDir;
using tessary::testing::TestPki;
using tessary::testing::UpdateService;
using tessary::testing::write_file;
using nlohmann::json;

const std::string kCheckPath = "/api/updates/tessary/linux/x86_64/1.0.0-build.33";
const std::string kFailedPrefix = "Tessary couldn't check for updates. Check your connection and try again.\n\n";

using tessary::framework::DialogButtons;
using tessary::framework::DialogKind;

struct Shown {
    framework::MessageDialog dialog;
    framework::DialogAnswer answer;
};

class UpdatesTest : public ::testing::Test {
protected:
    TempDir dir;
    TestPki pki{dir.path()};
    UpdateService service{pki.cert_file, pki.key_file};
    UpdateHandle app = std::make_shared<UpdateApp>();

    std::mutex mutex;
    std::vector<Shown> dialogs;
    std::vector<std::string> log;
    std::vector<std::thread> threads;
    std::vector<std::vector<std::uint8_t>> installed;
    std::optional<std::string> install_error;
    int restarts = 0;
    int packages = 0;

    void SetUp() override {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
        ::setenv("ELVANE_UPDATES_URL", service.origin().c_str(), 1);
        app->product_name = "Tessary";
        app->version = "1.0.0-build.33";
        app->updater_settings.pubkey = pki.pubkey_setting;
        app->updater_settings.require_signed_version = true;
        app->updater_settings.extra_ca_pem = pki.ca_pem;
        // Only a hung run reaches these: a loaded machine under a sanitizer takes seconds for a
        // handshake with the test's service, and that is neither a failed connection nor a stall.
        app->updater_settings.connect_timeout = tessary::testing::kHangLimit;
        app->updater_settings.stall_limit = tessary::testing::kHangLimit;
        auto& services = app->services;
        services.show_dialog = [this](framework::MessageDialog dialog, framework::DialogAnswer answer) {
            std::lock_guard lock(mutex);
            dialogs.push_back({std::move(dialog), std::move(answer)});
        };
        services.log = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            log.emplace_back(line);
        };
        services.install = [this](std::span<const std::uint8_t> package) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            installed.emplace_back(package.begin(), package.end());
            return install_error;
        };
        services.restart = [this] {
            std::lock_guard lock(mutex);
            ++restarts;
        };
        services.spawn = [this](std::function<void()> body) {
            std::lock_guard lock(mutex);
            threads.emplace_back(std::move(body));
        };
        services.sleep = [](std::chrono::seconds) { FAIL() << "no test here sleeps"; };
    }

    void TearDown() override {
        join_threads();
        ::unsetenv("ELVANE_UPDATES_URL");
    }

    void join_threads() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex);
            running.swap(threads);
        }
        for (auto& thread : running) thread.join();
    }

    // Signs the package for the version's comment and answers the check with a manifest for it.
    std::string publish(const std::string& version, const std::string& package, const std::string& comment,
                        bool legacy = false) {
        const std::string name = "/package-" + std::to_string(++packages);
        write_file(dir.path() / name.substr(1), package);
        const std::string signature = pki.sign(dir.path() / name.substr(1), comment, legacy);
        service.route(name, answer(200, package));
        answer_check(json{{"version", version},
                          {"notes", "Fixes."},
                          {"pub_date", "2026-12-01T00:00:00Z"},
                          {"platforms", {{"linux-x86_64", {{"url", service.origin() + name}, {"signature", signature}}}}}});
        return signature;
    }
    std::string publish(const std::string& version, const std::string& package = "new program") {
        return publish(version, package, "timestamp:1\tfile:tessary\tversion:" + version);
    }
    void answer_check(const json& manifest) { service.route(kCheckPath, answer(200, manifest.dump())); }

    std::vector<Shown> shown() {
        std::lock_guard lock(mutex);
        return dialogs;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return log;
    }
    std::optional<std::string> pending_version() {
        std::lock_guard lock(app->updates.pending_mutex);
        if (!app->updates.pending_update) return std::nullopt;
        return app->updates.pending_update->record.version;
    }
    void expect_failure(const std::string& error) {
        ASSERT_EQ(lines(), std::vector<std::string>{"[updates] " + error});
        const auto seen = shown();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].dialog.title, "Update check failed");
        EXPECT_EQ(seen[0].dialog.message, kFailedPrefix + error);
        EXPECT_EQ(seen[0].dialog.kind, DialogKind::Warning);
        EXPECT_EQ(seen[0].dialog.buttons, DialogButtons::Ok);
        EXPECT_EQ(pending_version(), std::nullopt);
    }
    void expect_prompt(const Shown& seen, const std::string& version) {
        EXPECT_EQ(seen.dialog.title, "Update ready");
        EXPECT_EQ(seen.dialog.message, "Tessary " + version +
                                        " is ready. Restart now to finish updating. Or keep working and restart later.");
        EXPECT_EQ(seen.dialog.kind, DialogKind::Info);
        EXPECT_EQ(seen.dialog.buttons, DialogButtons::OkCancel);
        EXPECT_EQ(seen.dialog.ok_label, "Restart Now");
        EXPECT_EQ(seen.dialog.cancel_label, "Later");
    }
    void reset_capture() {
        std::lock_guard lock(mutex);
        dialogs.clear();
        log.clear();
    }
};

// A test build's extra authority arrives as base64 of its PEM file; anything else adds none.
TEST(UpdaterSettingsTest, ExtraAuthorityFromTheConfigurationOnlyWhenItDecodes) {
    using framework::UpdaterSettings;
    const json base = {{"pubkey", "a2V5"}, {"requireSignedVersion", true}};
    EXPECT_EQ(UpdaterSettings::from_config(base).extra_ca_pem, "");
    json with = base;
    with["extraCa"] = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==";
    EXPECT_EQ(UpdaterSettings::from_config(with).extra_ca_pem, "-----BEGIN CERTIFICATE-----\n");
    for (const json& bad : {json("not base64!"), json(42)}) {
        with["extraCa"] = bad;
        EXPECT_EQ(UpdaterSettings::from_config(with).extra_ca_pem, "") << bad.dump();
    }
}

TEST_F(UpdatesTest, ReleaseVersionsAgainstTheRunningOne) {
    const char* same[] = {"1.0.0-build.33", "v1.0.0-build.33", "vv1.0.0-build.33"};
    const char* other[] = {"1.0.0-build.34", "1.0.0",          "1.0.0-build.32",  "0.9.0",
                           "1.0.0-build.33+linux", "1.0.0-BUILD.33", "1.0.0-build.33.0"};
    const char* broken[] = {"1.0", "01.0.0", "1.0.0-build.033", " 1.0.0-build.33", ""};
    for (const char* version : same) {
        SCOPED_TRACE(version);
        publish(version);
        EXPECT_TRUE(std::holds_alternative<NoUpdate>(check_and_download(*app)));
    }
    for (const char* version : other) {
        SCOPED_TRACE(version);
        publish(version);
        const auto outcome = check_and_download(*app);
        ASSERT_TRUE(std::holds_alternative<UpdateDownloaded>(outcome));
        EXPECT_EQ(std::get<UpdateDownloaded>(outcome).version, version);
    }
    for (const char* version : broken) {
        SCOPED_TRACE(version);
        answer_check(json{{"version", version}, {"url", service.origin() + "/p"}, {"signature", "x"}});
        const auto outcome = check_and_download(*app);
        ASSERT_TRUE(std::holds_alternative<UpdateFailed>(outcome));
        EXPECT_EQ(std::get<UpdateFailed>(outcome).error, "the release manifest's `version` is not a semantic version");
    }
}

TEST_F(UpdatesTest, NoUpdateIsSilentUnlessAskedFor) {
    const json equal = {{"version", "1.0.0-build.33"},
                        {"platforms", {{"linux-x86_64", {{"url", service.origin() + "/p"}, {"signature", "s"}}}}}};
    for (const auto& route : {answer(204, ""), answer(200, equal.dump())}) {
        reset_capture();
        service.route(kCheckPath, route);
        run_update_check(app, false);
        EXPECT_TRUE(shown().empty());
        EXPECT_EQ(check_for_updates(app), nullptr);
        const auto seen = shown();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].dialog.title, "You're up to date");
        EXPECT_EQ(seen[0].dialog.message, "Tessary 1.0.0-build.33 is the newest version.");
        EXPECT_EQ(seen[0].dialog.kind, DialogKind::Info);
        EXPECT_EQ(seen[0].dialog.buttons, DialogButtons::Ok);
        EXPECT_TRUE(lines().empty());
    }
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, kCheckPath + "?build=33");
        EXPECT_EQ(request.accept, "application/json");
        EXPECT_TRUE(request.user_agent.starts_with("tessary-updater/")) << request.user_agent;
    }
}

TEST_F(UpdatesTest, ANewReleaseIsDownloadedVerifiedAndOffered) {
    const std::string version = "1.0.0-build.33+linux";
    publish(version, "package " + version, "timestamp:1\tversion:v" + version);
    run_update_check(app, false);  // a fresh download is offered even on a silent check
    const auto seen = shown();
    ASSERT_EQ(seen.size(), 1u);
    expect_prompt(seen[0], version);
    EXPECT_TRUE(lines().empty());
    {
        std::lock_guard lock(app->updates.pending_mutex);
        ASSERT_TRUE(app->updates.pending_update);
        const auto& bytes = app->updates.pending_update->bytes;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "package " + version);
    }
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/package-1");
    EXPECT_EQ(requests[1].accept, "application/octet-stream");
}

TEST_F(UpdatesTest, FailuresAreLoggedShownWhenAskedForAndKeepNothing) {
    const auto signature = publish("1.0.1");  // a good package, for the cases that break one part
    const json entry = {{"url", service.origin() + "/package-1"}, {"signature", signature}};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    const Case cases[] = {
        {"equal version without this platform",
         [&] { answer_check({{"version", "1.0.0-build.33"}, {"platforms", {{"windows-x86_64", entry}}}}); },
         "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object"},
        {"status outside 2xx", [&] { service.route(kCheckPath, answer(500, "{}")); },
         "Could not fetch a valid release JSON from the remote"},
        {"not JSON", [&] { service.route(kCheckPath, answer(200, "{\"version\": \"1.0.1\", \x1b[31m")); },
         "the update service's answer is not a valid release manifest"},
        {"flat form without url", [&] { answer_check({{"version", "1.0.1"}, {"signature", signature}}); },
         "the `url` field was not set on the updater response"},
        {"flat form without signature", [&] { answer_check({{"version", "1.0.1"}, {"url", entry["url"]}}); },
         "the `signature` field was not set on the updater response"},
        {"download answers 404",
         [&] { answer_check({{"version", "1.0.1"}, {"url", service.origin() + "/gone"}, {"signature", signature}}); },
         "Download request failed with status: 404 Not Found"},
        {"signature without a version", [&] { publish("1.0.1", "p", "timestamp:1\tfile:tessary"); },
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        {"signed for another version", [&] { publish("1.0.1", "p", "version:1.0.2"); },
         "The update was signed for version 1.0.2 but the update endpoint announced version 1.0.1. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"package other than the signed one",
         [&] { answer_check({{"version", "1.0.1"}, {"url", service.origin() + "/package-2"}, {"signature", signature}}); },
         "the update signature is not valid: the signature does not match the package"},
        {"signature not base64",
         [&] { answer_check({{"version", "1.0.1"}, {"url", entry["url"]}, {"signature", signature + "\n"}}); },
         "the update signature is not valid base64"},
        {"legacy signature form", [&] { publish("1.0.1", "p", "version:1.0.1", true); },
         "the update signature is not valid: the signature is not of the prehashed form"},
        {"release signature relabelled over its package's digest",
         [&] {
             // A real release, whose signature is relabelled "Ed" and offered with the 64-byte
             // BLAKE2b digest of its package as the package.
             write_file(dir.path() / "real", "the real program");
             const auto file = tessary::framework::decode_base64(pki.sign(dir.path() / "real", "version:1.0.1"));
             std::string text(file->begin(), file->end());
             const auto line = text.find('\n') + 1;
             auto bytes = *tessary::framework::decode_base64(text.substr(line, text.find('\n', line) - line));
             bytes[1] = 'd';
             text.replace(line, text.find('\n', line) - line, tessary::framework::encode_base64(bytes));
             std::array<std::uint8_t, 64> digest{};
             unsigned int length = 0;
             const std::string real = "the real program";
             EVP_Digest(real.data(), real.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
             service.route("/digest", answer(200, std::string(digest.begin(), digest.end())));
             answer_check({{"version", "1.0.1"},
                           {"url", service.origin() + "/digest"},
                           {"signature", tessary::framework::encode_base64(
                                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})}});
         },
         "the update signature is not valid: the signature is not of the prehashed form"},
        {"package address not https",
         [&] {
             answer_check({{"version", "1.0.1"},
                           {"url", "http://127.0.0.1:" + std::to_string(service.port()) + "/package-1"},
                           {"signature", signature}});
         },
         "Protocol \"http\" not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        for (const bool interactive : {false, true}) {
            reset_capture();
            const auto before = service.requests().size();
            run_update_check(app, interactive);
            const auto logged = lines();
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_TRUE(logged[0].starts_with("[updates] " + c.error)) << logged[0];
            if (interactive) {
                expect_failure(logged[0].substr(10));
            } else {
                EXPECT_TRUE(shown().empty());
            }
            EXPECT_EQ(pending_version(), std::nullopt);
            if (c.error.starts_with("Protocol")) {
                EXPECT_EQ(service.requests().size(), before + 1);  // the http address is never asked
            }
        }
    }
    // A failed download leaves nothing behind: the next check downloads afresh.
    publish("1.0.1");
    reset_capture();
    run_update_check(app, true);
    ASSERT_EQ(shown().size(), 1u);
    expect_prompt(shown()[0], "1.0.1");
}

TEST_F(UpdatesTest, EndpointAddress) {
    const std::string tail = "/api/updates/tessary/{{target}}/{{arch}}/{{current_version}}?build=33";
    const auto endpoint = [] {
        const auto result = update_endpoint();
        if (const auto* error = tessary::framework::failure(result)) return "error: " + *error;
        return std::get<UpdateEndpoint>(result).address;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"https://updates.example", "https://updates.example" + tail},
        {"https://updates.example///", "https://updates.example" + tail},
        {"https://example.org/mirror/tessary/", "https://example.org/mirror/tessary" + tail},
        {" \thttps://updates.example/", "https://updates.example" + tail},
        {"", "error: bad update URL " + tail + ": relative URL without a base"},
        {"http://updates.example", "http://updates.example" + tail},
        {"\xff\xfe", "https://updates.tessary.app" + tail},
    };
    for (const auto& [value, expected] : cases) {
        ::setenv("ELVANE_UPDATES_URL", value.c_str(), 1);
        EXPECT_EQ(endpoint(), expected) << value;
    }
    ::unsetenv("ELVANE_UPDATES_URL");
    EXPECT_EQ(endpoint(), "https://updates.tessary.app" + tail);

    EXPECT_EQ(build_number_text(), "33");
    const std::pair<const char*, std::optional<std::uint64_t>> numbers[] = {
        {"33", 33},   {" +033 ", 33}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"3 3", std::nullopt}, {"0x21", std::nullopt},
    };
    for (const auto& [text, value] : numbers) EXPECT_EQ(parse_build_number(text), value) << text;
}

TEST_F(UpdatesTest, EndpointsThatMustNotBeAsked) {
    const std::string port = std::to_string(service.port());
    auto redirect = answer(302);
    redirect.headers = {{"Location", "http://127.0.0.1:" + port + "/elsewhere"}};
    service.route(kCheckPath, redirect);
    struct Case {
        std::string url;
        std::string error_part;
        std::size_t requests;  // reaching the service
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port, "The configured updater endpoint must use a secure protocol like `https`.", 0},
        {"https://127.0.0.1:" + port, "http", 1},  // the redirect to http is not followed
        {"https://user:secret@127.0.0.1:" + port + "/a b", "bad update URL https://***@127.0.0.1:" + port + "/a b", 0},
        {"https://localhost:" + port, "certificate", 0},  // the certificate names 127.0.0.1 only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        reset_capture();
        const auto before = service.requests().size();
        ::setenv("ELVANE_UPDATES_URL", c.url.c_str(), 1);
        run_update_check(app, true);
        const auto logged = lines();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(c.error_part), std::string::npos) << logged[0];
        EXPECT_EQ(logged[0].find("secret"), std::string::npos);
        ASSERT_EQ(shown().size(), 1u);
        EXPECT_EQ(shown()[0].dialog.message.find("secret"), std::string::npos);
        EXPECT_EQ(service.requests().size(), before + c.requests);
    }
}

TEST_F(UpdatesTest, TrustComesOnlyFromTheAuthoritiesGiven) {
    service.route(kCheckPath, answer(204, ""));
    app->updater_settings.extra_ca_pem.clear();
    run_update_check(app, false);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("certificate"), std::string::npos) << lines()[0];
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(UpdatesTest, AStalledServiceFailsTheCheck) {
    auto stalled = answer(200, "{\"version\": \"1.0.1\"}");
    stalled.stall = true;
    service.route(kCheckPath, stalled);
    // Only here a short limit: elsewhere a handshake slowed by a busy machine is no stall.
    app->updater_settings.stall_limit = 1s;
    run_update_check(app, false);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "[updates] the update service stopped answering (nothing for 1 s)");
    EXPECT_FALSE(app->updates.checking);
}

// A body larger than the limit is refused as soon as its announced length or the bytes received
// pass it: a peer that announces too much is not waited for, one that announces nothing is cut
// off, and a package of exactly the limit still arrives.
TEST_F(UpdatesTest, ADownloadLargerThanTheLimitIsRefusedAtOnce) {
    const std::string refused = "the download was refused: it is larger than the limit of 1000 bytes";
    app->updater_settings.max_download_bytes = 1000;
    const std::string signature = publish("1.0.1", std::string(1000, 'p'));
    const auto offer = [&](const std::string& path, Route route) {
        service.route(path, std::move(route));
        answer_check({{"version", "1.0.1"}, {"url", service.origin() + path}, {"signature", signature}});
    };
    auto announced = answer(200, std::string(2000, 'p'));
    announced.stall = true;  // announces more and then sends nothing: only the head is there
    auto unannounced = answer(200, std::string(5000, 'p'));
    unannounced.no_length = true;
    for (auto& [path, route] : {std::pair{"/announced", announced}, std::pair{"/unannounced", unannounced}}) {
        SCOPED_TRACE(path);
        reset_capture();
        offer(path, route);
        run_update_check(app, false);
        EXPECT_EQ(lines(), std::vector<std::string>{"[updates] " + refused});
        EXPECT_EQ(pending_version(), std::nullopt);
    }
    reset_capture();
    auto exact = answer(200, std::string(1000, 'p'));
    exact.no_length = true;
    offer("/exact", exact);
    run_update_check(app, false);
    EXPECT_TRUE(lines().empty()) << lines()[0];
    EXPECT_EQ(pending_version(), "1.0.1");
}

TEST_F(UpdatesTest, OnlyOneCheckRunsAtATime) {
    auto held = answer(204);
    held.hold = true;
    service.route(kCheckPath, held);
    std::thread first([&] { run_update_check(app, true); });
    ASSERT_TRUE(service.wait_for_requests(1));
    EXPECT_EQ(check_for_updates(app), nullptr);  // at once, while the first is held
    run_update_check(app, false);
    EXPECT_TRUE(shown().empty());
    service.release();
    first.join();
    ASSERT_EQ(shown().size(), 1u);
    EXPECT_EQ(shown()[0].dialog.title, "You're up to date");
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_FALSE(app->updates.checking);
}

TEST_F(UpdatesTest, APendingUpdateIsOfferedAgainWithoutAsking) {
    publish("1.0.1");
    run_update_check(app, false);
    ASSERT_EQ(shown().size(), 1u);
    shown()[0].answer(false);  // "Later"
    join_threads();
    const auto asked = service.requests().size();

    reset_capture();
    run_update_check(app, false);  // the background timer: nothing at all
    EXPECT_TRUE(shown().empty());
    run_update_check(app, true);
    ASSERT_EQ(shown().size(), 1u);
    expect_prompt(shown()[0], "1.0.1");
    EXPECT_EQ(service.requests().size(), asked);
    EXPECT_EQ(pending_version(), "1.0.1");
    EXPECT_TRUE(installed.empty());
}

TEST_F(UpdatesTest, TwoAcceptedPromptsInstallOnce) {
    publish("1.0.1", "the new program");
    run_update_check(app, false);
    run_update_check(app, true);
    const auto seen = shown();
    ASSERT_EQ(seen.size(), 2u);
    seen[0].answer(true);
    seen[1].answer(true);
    join_threads();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(std::string(installed[0].begin(), installed[0].end()), "the new program");
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(pending_version(), std::nullopt);
    EXPECT_EQ(shown().size(), 2u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(UpdatesTest, AFailedInstallationIsReportedAndTheNextCheckDownloadsAgain) {
    publish("1.0.1");
    install_error = "cannot put the new program file in place: Permission denied\n\x1b]0;x";
    run_update_check(app, false);
    ASSERT_EQ(shown().size(), 1u) << (lines().empty() ? "" : lines()[0]);
    shown()[0].answer(true);
    join_threads();
    const std::string error = "cannot put the new program file in place: Permission denied\\n\\x1b]0;x";
    EXPECT_EQ(lines(), std::vector<std::string>{"[updates] install failed: " + error});
    ASSERT_EQ(shown().size(), 2u);
    EXPECT_EQ(shown()[1].dialog.title, "Update failed");
    EXPECT_EQ(shown()[1].dialog.message, "The update couldn't be installed.\n\n" + error);
    EXPECT_EQ(shown()[1].dialog.kind, DialogKind::Warning);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(pending_version(), std::nullopt);

    const auto asked = service.requests().size();
    run_update_check(app, false);
    EXPECT_EQ(service.requests().size(), asked + 2);
    EXPECT_EQ(pending_version(), "1.0.1");
}

TEST_F(UpdatesTest, NoExceptionLeavesACheckOrTheInstallThread) {
    service.route(kCheckPath, answer(204));
    app->services.show_dialog = [](framework::MessageDialog, framework::DialogAnswer) {
        throw std::runtime_error("no display");
    };
    EXPECT_NO_THROW(check_for_updates(app));
    EXPECT_FALSE(app->updates.checking);
    EXPECT_EQ(service.requests().size(), 1u);

    {
        std::lock_guard lock(app->updates.pending_mutex);
        app->updates.pending_update = PendingUpdate{{"1.0.1", "", "", ""}, {1}};
    }
    app->services.install = [](std::span<const std::uint8_t>) -> std::optional<std::string> {
        throw std::runtime_error("disk gone");
    };
    EXPECT_NO_THROW(install_pending_update(app));
    EXPECT_EQ(lines(), std::vector<std::string>{"[updates] install failed: unexpected failure: disk gone"});
    EXPECT_EQ(pending_version(), std::nullopt);
    EXPECT_EQ(restarts, 0);
}

TEST_F(UpdatesTest, TheBackgroundThreadWaitsThirtySecondsThenFourHoursAfterEachCheck) {
    service.route(kCheckPath, answer(204, ""));
    struct Stop {};
    std::vector<std::pair<std::chrono::seconds, std::size_t>> sleeps;  // with the checks made before each
    app->services.sleep = [&](std::chrono::seconds duration) {
        sleeps.emplace_back(duration, service.requests().size());
        if (sleeps.size() == 3) throw Stop{};
    };
    EXPECT_THROW(update_thread(app), Stop);
    const std::vector<std::pair<std::chrono::seconds, std::size_t>> expected = {{30s, 0}, {14400s, 1}, {14400s, 2}};
    EXPECT_EQ(sleeps, expected);
    EXPECT_TRUE(shown().empty());
}

TEST_F(UpdatesTest, AProgramUpdatesItselfAndStartsTheNewBuild) {
    const auto program = dir.path() / "probe" / "tessary";
    std::filesystem::create_directory(program.parent_path());
    std::filesystem::copy_file(TESSARY_PROBE_OLD, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const std::string new_build = tessary::testing::read_file(TESSARY_PROBE_NEW);
    publish("1.0.1", new_build);
    const auto report = dir.path() / "report.txt";
    const std::string command = "ELVANE_UPDATES_URL='" + service.origin() + "' '" + program.string() + "' '" +
                                pki.pubkey_setting + "' '" + (dir.path() / "ca.pem").string() + "' '" +
                                report.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(tessary::testing::read_file(report),
              "version 1.0.0-build.33 at " + program.string() +
                  "\nUpdate ready: Tessary 1.0.1 is ready. Restart now to finish updating. Or keep working and restart "
                  "later.\nversion 1.0.1 at " + program.string() + "\n");
    EXPECT_TRUE(tessary::testing::read_file(program) == new_build);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program.parent_path()), {}), 1);
}

TEST(SafeText, HidesUserInfoAndKeepsOneLine) {
    EXPECT_EQ(safe_text("bad update URL https://user:secret@host:1/a: x"), "bad update URL https://***@host:1/a: x");
    EXPECT_EQ(safe_text("from ftp://a@b and https://c@d/"), "from ftp://***@b and https://***@d/");
    EXPECT_EQ(safe_text("https://host/p@q"), "https://host/p@q");
    EXPECT_EQ(safe_text("line\nbreak\t\x7f"), "line\\nbreak\\t\\x7f");
    // An address parser drops tab, CR and LF wherever they stand: they hide no user info.
    EXPECT_EQ(safe_text("https://us\ter:secret@host/x"), "https://***@host/x");
    EXPECT_EQ(safe_text("https://user:sec\r\nret@host/x"), "https://***@host/x");
    EXPECT_EQ(safe_text("https://user:secret\n@host"), "https://***@host");
}

}  // namespace
