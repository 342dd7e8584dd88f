/*
 * Feeds JSON messages to a Channel joined to a FakeApp and a small handler, and checks the single
 * answer that comes back. A message needs a grant for its command, window label and page address
 * before it goes to the channel's own commands or to the handler; a refused or malformed one must
 * not reach the handler, which the fixture's counter shows. The listener table is shared state
 * that listening and unlistening change from one message to the next. The last test drives
 * Invocation alone and pins its answer-once rule.
 */
#include "fake_app.hpp"
#include "framework/channel.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using tessary::framework::Channel;
using tessary::framework::EventListeners;
using tessary::testing::FakeApp;

const std::string kPage = "tessary-app://localhost/src/vault/vault.html";

// Counts the callbacks instead of noting that one came, so a missing answer (0) and a doubled one
// (2) both fail.
struct Received {
    int answers = 0;
    bool ok = false;
    json value;
};

// The handler captures this, so a fixture must stay where it was built. Members are built in the
// order written: the app has to precede the channel, whose constructor reads the app's access
// rules.
struct Fixture {
    FakeApp app;
    EventListeners listeners;
    int handled = 0;
    Channel channel{app.context().access, "1.0.0-build.33", [this](auto&, const auto& invocation) {
                        // Counted before the command is looked at, so invocations the handler
                        // declines count too. Returning false leaves the answer to the channel.
                        ++handled;
                        if (invocation->command() != "open_external") return false;
                        invocation->resolve("ran");
                        return true;
                    }};

    Received send(const json& message, std::string_view label = "main", std::string_view uri = kPage) {
        Received received;
        // The callback writes to a local by reference, so the answer has to come before receive
        // returns.
        channel.receive(app, label, uri, message, listeners, [&received](bool ok, tessary::framework::AnswerValue value) {
            ++received.answers;
            received.ok = ok;
            received.value = tessary::testing::answer_json(value);
        });
        return received;
    }
};

TEST(Channel, RefusesByThePermissionGrantBeforeAnyHandlerRuns) {
    // Near misses in label, address and command: a port added to the page's origin, another host,
    // a label that merely begins with main.
    const struct {
        const char* command;
        const char* label;
        std::string uri;
    } cases[] = {
        {"link_start", "link-1", kPage},
        {"link_start", "main", "https://vault.example/account/link/"},
        {"open_external", "main", "tessary-app://localhost:8080/src/vault/vault.html"},
        {"open_external", "main", "tessary-app://127.0.0.1/src/vault/vault.html"},
        {"open_external", "mainly", kPage},
        {"plugin:event|listen", "link-2", kPage},
        {"plugin:window|close", "main", kPage},
        {"plugin:opener|open_url", "main", kPage},
    };
    for (const auto& c : cases) {
        Fixture f;
        const Received received = f.send({{"command", c.command}, {"args", {{"url", "https://x.example/"}}}}, c.label, c.uri);
        EXPECT_EQ(received.answers, 1);
        EXPECT_FALSE(received.ok);
        EXPECT_EQ(received.value, std::string("Command ") + c.command + " not allowed by ACL") << c.label << " " << c.uri;
        EXPECT_EQ(f.handled, 0);
    }
}

TEST(Channel, RefusesMalformedMessagesWithOneAnswerEach) {
    // Nested braces whose pairs start with a string become a JSON object, so the array rows need
    // json::array. Args may be missing or null, as the next test shows, but not text or an array.
    const json cases[] = {
        nullptr,
        42,
        "open_external",
        json::array({"open_external"}),
        json::object(),
        {{"command", 7}},
        {{"command", nullptr}},
        {{"command", "open_external"}, {"args", "https://x.example/"}},
        {{"command", "open_external"}, {"args", json::array()}},
    };
    for (const json& message : cases) {
        Fixture f;
        const Received received = f.send(message);
        EXPECT_EQ(received.answers, 1) << message.dump();
        EXPECT_FALSE(received.ok);
        EXPECT_EQ(received.value, std::string(tessary::framework::kMalformedMessage)) << message.dump();
        EXPECT_EQ(f.handled, 0);
    }
}

TEST(Channel, AnswersItsOwnCommandsAndPassesTheRestToTheHandler) {
    Fixture f;
    Received version = f.send({{"command", "plugin:app|version"}});
    EXPECT_TRUE(version.ok);
    EXPECT_EQ(version.value, "1.0.0-build.33");

    EXPECT_FALSE(f.listeners.listens("link"));
    Received listen = f.send({{"command", "plugin:event|listen"}, {"args", {{"event", "link"}}}});
    ASSERT_TRUE(listen.ok);
    EXPECT_TRUE(f.listeners.listens("link"));
    EXPECT_FALSE(f.listeners.listens("lock"));
    Received bad_listen = f.send({{"command", "plugin:event|listen"}, {"args", {{"event", 3}}}});
    EXPECT_FALSE(bad_listen.ok);
    Received unlisten =
        f.send({{"command", "plugin:event|unlisten"}, {"args", {{"event", "link"}, {"id", listen.value}}}});
    EXPECT_TRUE(unlisten.ok);
    EXPECT_FALSE(f.listeners.listens("link"));

    // Granted but handled by no one: the channel's own text.
    Received name = f.send({{"command", "plugin:app|name"}});
    EXPECT_EQ(name.answers, 1);
    EXPECT_FALSE(name.ok);
    EXPECT_EQ(name.value, tessary::framework::not_handled_text("plugin:app|name"));

    Received ran = f.send({{"command", "open_external"}, {"args", nullptr}});
    EXPECT_EQ(ran.answers, 1);
    EXPECT_TRUE(ran.ok);
    EXPECT_EQ(ran.value, "ran");
    // Two of the six messages reached the handler: plugin:app|name, which it declined, and
    // open_external.
    EXPECT_EQ(f.handled, 2);
}

TEST(Invocation, AnswersExactlyOnceAndRejectsWhenDroppedUnanswered) {
    int answers = 0;
    json last;
    {
        // The inner scope destroys the invocation before the checks, so a count of 1 shows that
        // neither the late reject nor the destructor answered again.
        auto invocation = std::make_shared<tessary::framework::Invocation>(
            "x", json::object(), [&](bool ok, tessary::framework::AnswerValue value) {
                ++answers;
                last = {ok, tessary::testing::answer_json(value)};
            });
        invocation->resolve(1);
        invocation->reject("late");
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(last, json({true, 1}));
    {
        tessary::framework::Invocation dropped("x", json::object(), [&](bool ok, tessary::framework::AnswerValue value) {
            ++answers;
            last = {ok, tessary::testing::answer_json(value)};
        });
    }
    // The counter runs on from the first half: 1 plus the rejection sent by the destructor.
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(last, json({false, std::string(tessary::framework::kUnansweredText)}));
}

}  // namespace
