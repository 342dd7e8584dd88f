#include "main.hpp"

#include "sign_in_pages.hpp"
#include "framework/hardening.hpp"
#include "tray.hpp"
#include "updates.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

namespace tessary::config {
PageFiles page_files();  // generated from shell/config/page-files.txt at build time
}

namespace tessary {

using framework::Address;
using framework::AppHandle;
using framework::InvocationPtr;
using framework::NavigationDecision;
using framework::NavigationRequest;

// ---------------------------------------------------------------------------------------------
// The command bodies of the key-credential and update pieces, in one place.
CommandBodies default_command_bodies(std::shared_ptr<platform::KeyCredentialManager> credentials,
                                     std::shared_ptr<platform::UserVerifier> verifier,
                                     std::shared_ptr<UpdateApp> updates) {
    return CommandBodies{
        [credentials, verifier] { return hello_available_blocking(*credentials, *verifier); },
        [credentials, verifier](bool create) {
            return hello_sign_blocking(*credentials, *verifier, create, spawn_prompt_raiser);
        },
        [credentials, verifier] { hello_forget_blocking(*credentials, *verifier); },
        [updates] {
            if (updates) check_for_updates(updates);
        },
        [verifier] { verifier->cancel(); },
    };
}

void manage_command_bodies(framework::AppBuilder& builder, std::shared_ptr<CommandBodies> bodies) {
    builder.manage(bodies);
    builder.on_end([bodies] {
        if (bodies->at_end) bodies->at_end();
    });
}
// ---------------------------------------------------------------------------------------------

namespace {

std::string window_label(std::uint64_t number) { return "link-" + std::to_string(number); }

// The tasks below run on the task pool and may use the application (its end waits for them);
// they hand each body, with a copy of what it needs, to a blocking pool, and the body answers
// from there. A body's late answer, after the application has ended, is dropped by the channel.

// One availability check at a time: whoever asks while one runs takes its answer. The page asks
// with every status, and a check may wait for polkit up to its limit; so however many statuses
// come meanwhile, none waits longer than that one check, and the waiting ones hold no thread.
void run_hello_available(AppHandle& app, const InvocationPtr& invocation) {
    const auto& bodies = app.state<CommandBodies>();
    const auto check = bodies.availability;
    {
        const std::lock_guard lock(check->mutex);
        check->waiting.push_back(invocation);
        if (check->waiting.size() > 1) return;
    }
    app.runtime().spawn_blocking([body = bodies.hello_available, check] {
        bool available = false;
        try {
            available = body();
        } catch (...) {
            available = false;  // a failed check reads as "not available"
        }
        std::vector<InvocationPtr> asked;
        {
            const std::lock_guard lock(check->mutex);
            asked.swap(check->waiting);
        }
        for (const auto& waiting : asked) waiting->resolve(available);
    });
}

void run_hello_sign(AppHandle& app, const InvocationPtr& invocation) {
    const auto create = invocation->bool_arg("create");
    if (!create) return;
    app.runtime().spawn_waiting([body = app.state<CommandBodies>().hello_sign, invocation, create = *create] {
        try {
            SignOutcome outcome = body(create);
            if (auto* bytes = std::get_if<platform::SecretBytes>(&outcome)) {
                invocation->resolve_secret(std::move(*bytes));  // never JSON text
            } else {
                invocation->reject(std::get<std::string>(outcome));
            }
        } catch (...) {
            invocation->reject(framework::failure_text(std::current_exception()));
        }
    });
}

// hello_forget and check_for_updates answer null once their body has ended, however it ended:
// forgetting never fails as far as the page is concerned, and a check's outcome is shown
// natively, so the page learns only that it has ended.
void run_to_null(AppHandle& app, const InvocationPtr& invocation, std::function<void()> body) {
    app.runtime().spawn_waiting([body = std::move(body), invocation] {
        try {
            body();
        } catch (...) {
        }
        invocation->resolve(nullptr);
    });
}

void run_hello_forget(AppHandle& app, const InvocationPtr& invocation) {
    run_to_null(app, invocation, app.state<CommandBodies>().hello_forget);
}

void run_check_for_updates(AppHandle& app, const InvocationPtr& invocation) {
    run_to_null(app, invocation, app.state<CommandBodies>().check_for_updates);
}

void run_link_start(AppHandle& app, const InvocationPtr& invocation) {
    const auto url = invocation->string_arg("url");
    if (!url) return;
    bool replace = false;
    if (invocation->args().contains("replace")) {
        const auto given = invocation->bool_arg("replace");
        if (!given) return;
        replace = *given;
    }
    if (auto failure = link_start(app, app.state<Links>(), *url, replace)) {
        invocation->reject(*failure);
    } else {
        invocation->resolve(nullptr);
    }
}

}  // namespace

bool dispatch_command(AppHandle& app, const InvocationPtr& invocation) {
    const std::string& name = invocation->command();
    if (name == "open_external") {
        const auto url = invocation->string_arg("url");
        if (!url) return true;
        if (auto failure = open_external(app, *url)) {
            invocation->reject(*failure);
        } else {
            invocation->resolve(nullptr);
        }
        return true;
    }

    void (*body)(AppHandle&, const InvocationPtr&) = nullptr;
    if (name == "link_start") body = run_link_start;
    else if (name == "hello_available") body = run_hello_available;
    else if (name == "hello_sign") body = run_hello_sign;
    else if (name == "hello_forget") body = run_hello_forget;
    else if (name == "check_for_updates") body = run_check_for_updates;
    if (body == nullptr) return false;

    app.runtime().spawn([&app, invocation, body] {
        try {
            body(app, invocation);
        } catch (...) {
            invocation->reject(framework::failure_text(std::current_exception()));
        }
    });
    return true;
}

void close_to_tray(AppHandle& app, std::string_view label, framework::WindowEvent& event) {
    if (event.kind == framework::WindowEventKind::CloseRequested && label == "main") {
        event.prevent_close = true;
        app.windows().hide(label);  // its failure changes nothing
    }
}

std::optional<std::string> setup_app(AppHandle& app) {
    if (auto failure = build_tray(app)) return failure;
    auto& updates = app.state<UpdateApp>();
    // Dialogs and the restart belong to the event loop; the update threads hand them over. They
    // may call after the application has ended: they hold the runtime, which then drops the
    // work, and reach the application only from the event loop while it runs.
    updates.services.show_dialog = [&app, runtime = app.runtime()](framework::MessageDialog dialog,
                                                                  framework::DialogAnswer answer) {
        runtime.post_main([&app, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
            app.message_dialog(dialog, std::move(answer));
        });
    };
    updates.services.restart = [&app, runtime = app.runtime()] { runtime.post_main([&app] { app.restart(); }); };
    start_update_thread(updates.shared_from_this());
    return std::nullopt;
}

void show_main_window(AppHandle& app) {
    auto& windows = app.windows();
    if (!windows.exists("main")) return;
    // Each request goes ahead whatever the previous one answered.
    windows.unminimize("main");
    windows.show("main");
    windows.focus("main");
}

void on_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) {
    // The second start's arguments and folder are deliberately not looked at.
    show_main_window(app);
}

bool check_sign_in_address(const Address& address) {
    if (address.scheme == "https") return true;
    if (address.scheme == "http") return address.host == "localhost" || address.host == "127.0.0.1";
    return false;
}

std::optional<Address> sign_in_address(std::string_view url) {
    auto address = framework::parse_address(url);
    if (!address || !check_sign_in_address(*address)) return std::nullopt;
    // "https://bank.example@evil.example/" reads as one host to a person and another to a
    // browser; a sign-in address never needs user info.
    if (address->has_userinfo) return std::nullopt;
    if (address->path != "/account/link/") return std::nullopt;
    return address;
}

std::optional<std::string> link_start(AppHandle& app, Links& links, const std::string& url, bool replace) {
    // One step on the event loop: checking (the web view's parser lives there), counting,
    // closing the previous window and building the new one. Concurrent calls therefore run
    // one after the other, and each closes the window the one before it opened.
    return app.runtime().call_main([&app, &links, &url, replace]() -> std::optional<std::string> {
        const auto address = sign_in_address(url);
        if (!address) return std::string(kSignInInvalid);
        auto& windows = app.windows();
        if (replace) {
            const std::uint64_t current = links.counter.load();
            if (current == 0 || !windows.exists(window_label(current))) return std::nullopt;
        }
        const std::uint64_t previous = links.counter.fetch_add(1);
        if (previous != 0) windows.close(window_label(previous));
        const std::string label = window_label(previous + 1);
        framework::RemoteWindowSpec spec;
        spec.label = label;
        spec.title = std::string(kSignInTitle);
        spec.uri = address->text;
        spec.width = 480;
        spec.height = 720;
        spec.min_width = 380;
        spec.min_height = 520;
        spec.on_navigation = navigation_guard(app, label, framework::origin_of(address->text));
        spec.on_load_failed = sign_in_load_failed;
        spec.loading_page = sign_in_loading_page;
        spec.answer_scheme = std::string(kAnswerScheme);
        spec.reply_limit = links.reply_limit;
        return windows.build_remote(spec);
    });
}

GuardAction guard_action(std::string_view sign_in_origin, const NavigationRequest& request, bool answered) {
    if (answered) return GuardAction::Refuse;  // one answer per window
    const auto target = framework::parse_address(request.target);
    if (!target) return GuardAction::Refuse;
    if (target->scheme == kAnswerScheme) {
        // Only the sign-in page itself may answer, by navigating its own main frame: a page of
        // any other origin that the sign-in passed through, or a frame embedded in the sign-in
        // page, could otherwise hand the main window an answer of its own making. The host is
        // exactly "link" (this scheme keeps case and escapes), with no user info and no port:
        // the answer address is exactly tessary://link.
        const bool from_sign_in = request.main_frame && !request.new_window &&
                                  framework::origin_of(request.view_uri) == sign_in_origin;
        const bool answer = target->host == "link" && !target->has_userinfo && target->port == -1;
        return answer && from_sign_in ? GuardAction::ForwardAndClose : GuardAction::Close;
    }
    if (target->scheme == "https" || target->scheme == "http") {
        return request.new_window ? GuardAction::Opener : GuardAction::Allow;
    }
    return GuardAction::Refuse;
}

framework::NavigationHandler navigation_guard(AppHandle& app, std::string label, std::string sign_in_origin) {
    auto answered = std::make_shared<bool>(false);
    return [&app, label = std::move(label), origin = std::move(sign_in_origin),
            answered](const NavigationRequest& request) {
        switch (guard_action(origin, request, *answered)) {
        case GuardAction::Allow:
            return NavigationDecision::Allow;
        case GuardAction::Refuse:
            return NavigationDecision::Refuse;
        case GuardAction::ForwardAndClose:
            *answered = true;
            if (const auto target = framework::parse_address(request.target)) {
                app.emit_to("main", "link", target->text);  // a failure to emit is ignored
            }
            close_sign_in_window(app, label);
            return NavigationDecision::Refuse;
        case GuardAction::Close:
            *answered = true;
            close_sign_in_window(app, label);
            return NavigationDecision::Refuse;
        case GuardAction::Opener:
            if (const auto target = framework::parse_address(request.target)) app.open_uri(target->text);
            return NavigationDecision::Refuse;
        }
        return NavigationDecision::Refuse;
    };
}

void close_sign_in_window(AppHandle& app, std::string label) {
    // The guard must answer first; the window is closed afterwards from the event loop.
    app.runtime().spawn([&app, label = std::move(label)] {
        app.runtime().post_main([&app, label] { app.windows().close(label); });
    });
}

std::optional<std::string> open_external(AppHandle& app, const std::string& url) {
    const auto address = framework::parse_address(url);
    if (!address) return std::string(kAddressInvalid);
    if (address->scheme != "https" && address->scheme != "http") return std::string(kOnlyWebAddresses);
    if (address->has_userinfo) return std::string(kAddressInvalid);
    return app.open_uri(address->text);
}

config::Context build_configuration(const std::function<config::Context()>& make) {
    struct Job {
        const std::function<config::Context()>* make;
        std::optional<config::Context> context;
        std::string failure;
    } job{&make, std::nullopt, {}};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_t thread{};
    const bool created =
        pthread_attr_setstacksize(&attributes, kConfigStackSize) == 0 &&
        pthread_create(
            &thread, &attributes,
            [](void* data) -> void* {
                auto* work = static_cast<Job*>(data);
                try {
                    work->context.emplace((*work->make)());
                } catch (const std::exception& error) {
                    work->failure = error.what();
                } catch (...) {
                    work->failure = "unknown error";
                }
                return nullptr;
            },
            &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(1);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated configuration failed during creation: %s\n", job.failure.c_str());
        std::exit(101);
    }
    return std::move(*job.context);
}

int main(std::chrono::milliseconds sign_in_reply_limit) {
    // Before anything else, while no secret exists yet.
    try {
        framework::keep_process_private();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error while running Tessary: %s\n", error.what());
        return 1;
    }
    framework::AppBuilder builder;                                  // 1
    builder.single_instance(on_second_instance);                   // 2
    builder.opener();                                               // 3
    builder.dialogs();                                              // 4
    auto updates = std::make_shared<UpdateApp>();                   // 5
    updates->services = default_update_services();
    auto links = std::make_shared<Links>();                         // 6
    links->reply_limit = sign_in_reply_limit;
    builder.manage(links);
    builder.manage(updates);                                        // 7
    manage_command_bodies(builder, std::make_shared<CommandBodies>(default_command_bodies(
                                       platform::make_key_credential_manager(), platform::make_user_verifier(), updates)));
    builder.invoke_handler(dispatch_command);                       // 8
    builder.on_window_event(close_to_tray);                         // 9
    builder.setup(setup_app);                                       // 10
    config::Context context =                                       // 11
        build_configuration([] { return config::create_context(config::page_files()); });
    configure_updates(*updates, context);
    std::unique_ptr<framework::App> app;
    try {
        app = builder.build(std::move(context));                    // 12
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error while running Tessary: %s\n", error.what());
        return 1;
    }
    return app->run();                                              // 13
}

}  // namespace tessary
