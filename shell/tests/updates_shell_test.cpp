// Updates as the shell runs them: the page's command body, the setup step's update thread,
// and the prompt, its answer and the restart through the application's own services.

#include "fake_app.hpp"
#include "main.hpp"
#include "updates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using tessary::testing::FakeApp;

TEST(UpdatesInTheShell, CommandSetupStepPromptAndRestartUseTheApplication) {
    FakeApp app;
    auto updates = std::make_shared<tessary::UpdateApp>();
    updates->services = tessary::default_update_services();
    tessary::configure_updates(*updates, app.context());
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<std::function<void()>> spawned;
    std::vector<std::size_t> installed;
    updates->services.log = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        log.emplace_back(line);
    };
    updates->services.spawn = [&](std::function<void()> body) {
        std::lock_guard lock(mutex);
        spawned.push_back(std::move(body));
    };
    updates->services.install = [&](std::span<const std::uint8_t> package) -> std::optional<std::string> {
        installed.push_back(package.size());
        return std::nullopt;
    };
    // The product's own key and signed-version rule, from the configuration record.
    EXPECT_EQ(updates->product_name, "Tessary");
    EXPECT_EQ(updates->version, "1.0.0-build.33");
    EXPECT_TRUE(updates->updater_settings.require_signed_version);
    EXPECT_TRUE(updates->updater_settings.extra_ca_pem.empty());
    tessary::framework::Updater::Builder builder(updates->updater_settings, updates->version);
    EXPECT_EQ(builder.endpoints({"https://updates.example/"}), std::nullopt);
    builder.version_comparator(tessary::version_comparator);
    const auto built = std::move(builder).build();
    EXPECT_EQ(tessary::framework::failure(built), nullptr) << *tessary::framework::failure(built);
    app.manage(updates);
    app.manage(std::make_shared<tessary::Links>());
    app.manage(std::make_shared<tessary::CommandBodies>(
        tessary::default_command_bodies(tessary::platform::make_key_credential_manager(),
                                       tessary::platform::make_user_verifier(), updates)));

    // The command's body is the interactive check; its outcome goes to the log and a dialog.
    ::setenv("ELVANE_UPDATES_URL", "http://127.0.0.1:9", 1);
    app.state<tessary::CommandBodies>().check_for_updates();
    ::unsetenv("ELVANE_UPDATES_URL");
    EXPECT_EQ(log, std::vector<std::string>{
                       "[updates] The configured updater endpoint must use a secure protocol like `https`."});

    // The setup step builds the tray, then starts the update thread.
    EXPECT_EQ(tessary::setup_app(app), std::nullopt);
    EXPECT_TRUE(app.tray.has_value());
    ASSERT_EQ(spawned.size(), 1u);

    // A pending update: the prompt goes through the application's dialogs (which accept at
    // once here), the answer starts the install thread, which installs and restarts.
    {
        std::lock_guard lock(updates->updates.pending_mutex);
        updates->updates.pending_update = tessary::PendingUpdate{{"1.0.1", "https://u.example/p", "sig", ""}, {1, 2, 3}};
    }
    tessary::run_update_check(updates, true);
    app.drain();
    std::function<void()> install;
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(spawned.size(), 2u);
        install = spawned[1];
    }
    install();
    app.drain();
    EXPECT_EQ(installed, std::vector<std::size_t>{3});
    EXPECT_FALSE(updates->updates.pending_update.has_value());
}

}  // namespace
