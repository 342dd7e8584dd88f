// The real application on a virtual display: page scheme, bridge, events, windows, sign-in.
#include "app_harness.hpp"
#include "updates.hpp"

#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace tessary::config {
PageFiles fixture_page_files();
PageFiles page_files();
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tessary::testing::Harness;
namespace fs = std::filesystem;

class Environment : public ::testing::Environment {
public:
    void SetUp() override { home_ = tessary::testing::use_temporary_home(); }
    void TearDown() override {
        // The web view's helper processes end shortly after the application; they may still
        // write into the profile until then.
        for (int i = 0; i < 500 && ::waitpid(-1, nullptr, WNOHANG) >= 0; ++i) g_usleep(10'000);
        fs::remove_all(home_);
    }

private:
    std::string home_;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

tessary::config::Context real_context() { return tessary::config::create_context(tessary::config::page_files()); }
tessary::config::Context fixture_context() {
    return tessary::config::create_context(tessary::config::fixture_page_files());
}

// A plain-http server on 127.0.0.1 for pages the sign-in window and fetch() reach.
class LocalServer {
public:
    LocalServer() {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, handle, this, nullptr);
        GError* error = nullptr;
        soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
        g_clear_error(&error);
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~LocalServer() { g_object_unref(server_); }

    std::string base(const char* host = "127.0.0.1") const { return std::string("http://") + host + ":" + std::to_string(port_); }
    void page(const std::string& path, const std::string& html) { pages_[path] = html; }

private:
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<LocalServer*>(data);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
        const auto found = self->pages_.find(path);
        if (found == self->pages_.end()) {
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_COPY, "pong", 4);
            return;
        }
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, found->second.data(), found->second.size());
    }

    SoupServer* server_ = nullptr;
    int port_ = 0;
    std::map<std::string, std::string> pages_;
};

int toplevel_count() {
    GList* list = gtk_window_list_toplevels();
    int count = 0;
    for (GList* item = list; item != nullptr; item = item->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(item->data)) && gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL) ++count;
    }
    g_list_free(list);
    return count;
}

TEST(PageScheme, ServesTheFixtureTableWithTypesAndPolicyAndNothingElse) {
    Harness::run(fixture_context(), [](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        EXPECT_EQ(h.uri("main"), "tessary-app://localhost/src/vault/vault.html");
        const json served = h.eval("main", R"JS(
            const out = {};
            for (const path of ['/src/vault/vault.html', '/host.js', '/src/vault/vault.css', '/icons/mark.svg',
                                '/icons/icon-16.png', '/docs/index.html']) {
              const r = await fetch(path);
              out[path] = [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')];
            }
            for (const path of ['/', '/index.html', '/unlisted.js', '/src/vault', '/docs/', '/nothing']) {
              out[path] = await fetch(path).then((r) => 'served ' + r.status, () => 'not found');
            }
            return out;)JS");
        EXPECT_EQ(served["/host.js"][1], "text/javascript");
        EXPECT_EQ(served["/host.js"][2], nullptr);
        EXPECT_EQ(served["/src/vault/vault.css"][1], "text/css");
        EXPECT_EQ(served["/icons/mark.svg"][1], "image/svg+xml");
        EXPECT_EQ(served["/icons/icon-16.png"][1], "image/png");
        EXPECT_EQ(served["/src/vault/vault.html"][1], "text/html");
        const std::string policy = served["/src/vault/vault.html"][2].get<std::string>();
        EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
        EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << policy;
        for (const char* path : {"/", "/index.html", "/unlisted.js", "/src/vault", "/nothing"}) {
            EXPECT_EQ(served[path], "not found") << path;
        }

        // The policy is in force: an inline script the page did not ship does not run.
        const json inline_ran = h.eval("main", R"JS(
            const s = document.createElement('script');
            s.textContent = 'window.__inline = 1';
            document.head.append(s);
            await new Promise((r) => setTimeout(r, 50));
            return window.__inline === 1;)JS");
        EXPECT_EQ(inline_ran, false);

        // A remote window may not load the page scheme even when its guard lets it try.
        tessary::framework::RemoteWindowSpec spec{"probe", "probe", "tessary-app://localhost/src/vault/vault.html",
                                                   300, 300, 100, 100,
                                                   [](const auto&) { return tessary::framework::NavigationDecision::Allow; },
                                                   {}, {}, ""};
        ASSERT_EQ(h.app().windows().build_remote(spec), std::nullopt);
        Harness::spin_until([&] { return !webkit_web_view_is_loading(h.view("probe")); });
        Harness::spin_for(200ms);
        EXPECT_NE(h.eval("probe", "return document.title;"), "Fixture");
        EXPECT_EQ(h.eval("probe", "return typeof window.__TESSARY_NATIVE__;"), "undefined");
    });
}

TEST(PageScheme, ServesEveryListedPageFileWithTheScriptHashes) {
    std::vector<std::string> listed;
    std::ifstream list(fs::path(TESSARY_SOURCE_DIR) / "shell/config/page-files.txt");
    for (std::string line; std::getline(list, line);) {
        if (!line.empty() && line.front() == '/') listed.push_back(line);
    }
    ASSERT_EQ(listed.size(), 25u);
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(TESSARY_SOURCE_DIR) / "page")) {
        if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), fs::path(TESSARY_SOURCE_DIR) / "page").string());
    }
    EXPECT_EQ(on_disk, std::set<std::string>(listed.begin(), listed.end()));

    const auto context = real_context();
    EXPECT_EQ(context.pages.size(), 25u);
    EXPECT_EQ(context.pages.script_hashes().size(), 16u);

    Harness::run(real_context(), [&listed](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        const json status = h.eval("main", "const out = {}; for (const p of " + json(listed).dump() +
                                               ") out[p] = await fetch(p).then((r) => r.status, () => 'not found'); return out;");
        for (const std::string& key : listed) EXPECT_EQ(status[key], 200) << key;
    });
}

TEST(Bridge, InvokesCommandsListensForEventsAndRejectsWithPlainStrings) {
    Harness::run(real_context(), [](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        const json frozen = h.eval("main", R"JS(
            const n = window.__TESSARY_NATIVE__;
            try { n.invoke = null; } catch (e) {}
            try { window.__TESSARY_NATIVE__ = {}; } catch (e) {}
            return [Object.isFrozen(n), window.__TESSARY_NATIVE__ === n, typeof n.invoke, Object.keys(n).sort()];)JS");
        EXPECT_EQ(frozen, json::parse(R"([true, true, "function", ["invoke", "listen", "version"]])"));

        EXPECT_EQ(h.eval("main", "return await window.__TESSARY_NATIVE__.version();"), "1.0.0-build.33");
        EXPECT_EQ(h.eval("main", "return await window.__TESSARY_NATIVE__.invoke('hello_available');"), false);
        const json rejections = h.eval("main", R"JS(
            const n = window.__TESSARY_NATIVE__;
            const why = (p) => p.then((v) => ['resolved', v], (e) => [typeof e, e]);
            return [
              await why(n.invoke('open_external', { url: 'mailto:x@example.com' })),
              await why(n.invoke('link_start', { url: 'http://evil.example/account/link/' })),
              await why(n.invoke('plugin:window|close', {})),
              await why(n.invoke('hello_sign', { create: 'yes' })),
              await why(window.webkit.messageHandlers.tessary.postMessage(42)),
            ];)JS");
        EXPECT_EQ(rejections[0], json::array({"string", "Only web addresses open from Tessary."}));
        EXPECT_EQ(rejections[1], json::array({"string", "That sign-in address isn't valid."}));
        EXPECT_EQ(rejections[2], json::array({"string", "Command plugin:window|close not allowed by ACL"}));
        EXPECT_EQ(rejections[3][0], "string");
        EXPECT_EQ(rejections[4][1]["ok"], false);

        // Payloads travel as data, whatever they hold; unknown names never reach the page.
        h.eval("main", R"JS(
            window.__got = [];
            await window.__TESSARY_NATIVE__.listen('probe', (e) => window.__got.push(e));
            return null;)JS");
        const json payload = {{"text", "quote \" apostrophe ' </script><script>window.__pwned=1</script> \\ ünï ✓ 🔑"},
                              {"list", {1, nullptr, true}}};
        EXPECT_TRUE(h.app().emit_to("main", "probe", payload));
        EXPECT_FALSE(h.app().emit_to("main", "not-listened", "x"));
        EXPECT_FALSE(h.app().emit_to("link-1", "probe", "x"));
        ASSERT_TRUE(Harness::spin_until([&] { return h.eval("main", "return window.__got.length;") == 1; }));
        EXPECT_EQ(h.eval("main", "return window.__got[0];"), json({{"event", "probe"}, {"payload", payload}}));
        EXPECT_EQ(h.eval("main", "return window.__pwned === undefined;"), true);
    });
}

TEST(MainWindow, StaysOnThePageOriginHidesOnCloseAndReloadsAfterACrash) {
    LocalServer server;
    Harness::run(real_context(), [&server](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        EXPECT_TRUE(h.visible("main"));
        const int windows = toplevel_count();
        h.eval("main", "window.__state = 42; return null;");
        for (const std::string& target : {server.base() + "/", std::string("file:///etc/hostname"), std::string("about:blank")}) {
            h.eval("main", "location.href = " + json(target).dump() + "; return null;");
            Harness::spin_for(300ms);
            EXPECT_EQ(h.uri("main"), "tessary-app://localhost/src/vault/vault.html") << target;
        }
        h.eval("main", "window.open(" + json(server.base() + "/").dump() + "); window.open('/src/vault/vault.html'); return null;");
        Harness::spin_for(300ms);
        EXPECT_EQ(toplevel_count(), windows);
        EXPECT_EQ(h.eval("main", "return window.__state;"), 42);

        // Closing hides the window; the page goes on as it was.
        h.app().windows().close("main");
        EXPECT_TRUE(Harness::spin_until([&] { return !h.visible("main"); }));
        tessary::show_main_window(h.app());
        EXPECT_TRUE(h.visible("main"));
        h.eval("main", "window.close(); return null;");
        ASSERT_TRUE(Harness::spin_until([&] { return !h.visible("main"); }));
        tessary::show_main_window(h.app());
        EXPECT_EQ(h.eval("main", "return window.__state;"), 42);

        h.eval("main", "await window.__TESSARY_NATIVE__.listen('probe', () => {}); return null;");
        EXPECT_TRUE(h.app().emit_to("main", "probe", nullptr));
        webkit_web_view_terminate_web_process(h.view("main"));
        ASSERT_TRUE(Harness::spin_until([&] { return h.eval("main", "return window.__state === undefined && !!window.__TESSARY_NATIVE__;") == true; }));
        // The new document has not asked for the event.
        EXPECT_FALSE(h.app().emit_to("main", "probe", nullptr));
    });
}

TEST(MainWindow, PolicyLetsFetchReachThisComputerOnlyOverPlainHttp) {
    LocalServer server;
    Harness::run(real_context(), [&server](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        const json answer = h.eval("main", "const BASE = " + json(server.base()).dump() + ";" + R"JS(
            const blocked = [];
            document.addEventListener('securitypolicyviolation', (e) => blocked.push(e.blockedURI));
            const get = (u) => fetch(u).then((r) => r.text(), () => 'failed');
            const local = await get(BASE + '/ping');
            const other = await get('http://192.0.2.1:9/');
            await new Promise((r) => setTimeout(r, 50));
            return [local, other, blocked.some((u) => u.startsWith('http://192.0.2.1'))];)JS");
        EXPECT_EQ(answer, json::parse(R"(["pong", "failed", true])"));
    });
}

// The page collects every "link" event it gets in window.__links.
void collect_links(Harness& h) {
    h.eval("main", R"JS(
        window.__links = [];
        await window.__TESSARY_NATIVE__.listen('link', (e) => window.__links.push(e.payload));
        return null;)JS");
}

// The page's own link_start command on the address; answers what it resolved with.
json start_sign_in(Harness& h, const std::string& url) {
    return h.eval("main", "return await window.__TESSARY_NATIVE__.invoke('link_start', { url: " + json(url).dump() + " });");
}

TEST(SignIn, ForwardsTheAnswerOnceFromTheSignInOriginAndClosesTheWindow) {
    LocalServer server;
    // The sign-in page answers twice; only the first reaches the page, with its fragment.
    server.page("/account/link/", R"(<!doctype html><title>Sign in</title><script>
        setTimeout(() => { location.href = 'tessary://link?state=s1&q=%22x%22#vaultKey=k1'; }, 100);
        setTimeout(() => { location.href = 'tessary://link?state=again#vaultKey=k2'; }, 600);
      </script>)");
    // A page of another origin that the sign-in passes through answers on its own.
    server.page("/hop/", R"(<!doctype html><script>location.href = 'tessary://link?state=forged#vaultKey=evil';</script>)");
    // The fixture page: the real one acts on "link" itself (it finishes the sign-in and loads
    // itself again), which would wipe what this test collects.
    Harness::run(fixture_context(), [&server](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        collect_links(h);
        EXPECT_EQ(start_sign_in(h, server.base() + "/account/link/?state=s1"), nullptr);
        EXPECT_TRUE(h.app().windows().exists("link-1"));
        ASSERT_TRUE(Harness::spin_until([&] { return !h.app().windows().exists("link-1"); }));
        // The window emits its answer before it closes, and the page hears events in order: an
        // evaluation after the close sees every answer that was ever sent.
        EXPECT_EQ(h.eval("main", "return window.__links;"), json::array({"tessary://link?state=s1&q=%22x%22#vaultKey=k1"}));

        // From another origin (localhost is not 127.0.0.1): refused, the window closes, nothing sent.
        const std::string hop = server.base() + "/account/link/?hop";
        server.page("/account/link/", "<!doctype html><script>location.href = " + json(server.base("localhost") + "/hop/").dump() + ";</script>");
        start_sign_in(h, hop);
        EXPECT_TRUE(h.app().windows().exists("link-2"));
        ASSERT_TRUE(Harness::spin_until([&] { return !h.app().windows().exists("link-2"); }));
        EXPECT_EQ(h.eval("main", "return window.__links.length;"), 1);

        // A new window from the sign-in page goes to the browser, never to a window of ours.
        server.page("/account/link/", "<!doctype html><script>window.open('https://example.com/');</script>");
        const int before = toplevel_count();
        start_sign_in(h, server.base() + "/account/link/");
        Harness::spin_for(500ms);
        EXPECT_TRUE(h.app().windows().exists("link-3"));
        EXPECT_EQ(toplevel_count(), before + 1);
        const char* title = gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(h.view("link-3")))));
        EXPECT_STREQ(title, "Sign in to Tessary");

        // The next sign-in replaces the open one.
        start_sign_in(h, server.base() + "/account/link/");
        EXPECT_TRUE(h.app().windows().exists("link-4"));
        EXPECT_TRUE(Harness::spin_until([&] { return !h.app().windows().exists("link-3"); }));
    });
}

TEST(SignIn, AnEmbeddedFrameCannotAnswer) {
    LocalServer server;
    // The sign-in page embeds a frame of another origin, which navigates itself to an answer.
    server.page("/frame/", R"(<!doctype html><script>location.href = 'tessary://link?state=framed#vaultKey=evil';</script>)");
    server.page("/account/link/", "<!doctype html><title>Sign in</title><iframe src=" +
                                      json(server.base("localhost") + "/frame/").dump() + "></iframe>");
    Harness::run(fixture_context(), [&server](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        collect_links(h);
        EXPECT_EQ(start_sign_in(h, server.base() + "/account/link/?state=s1"), nullptr);
        // Refused like any other answer the sign-in page did not give: the window closes.
        ASSERT_TRUE(Harness::spin_until([&] { return !h.app().windows().exists("link-1"); }));
        EXPECT_EQ(h.eval("main", "return window.__links;"), json::array());
    });
}

constexpr const char* kOpenProbeDatabase = R"JS(
    const db = await new Promise((ok, no) => {
      const r = indexedDB.open('probe', 1);
      r.onupgradeneeded = () => r.result.createObjectStore('kv');
      r.onsuccess = () => ok(r.result); r.onerror = () => no(r.error);
    });)JS";

// Stores the value under 'k' in the probe database, in the main page, and closes it.
json store_in_probe(Harness& h, const std::string& value) {
    return h.eval("main", std::string(kOpenProbeDatabase) + R"JS(
        await new Promise((ok, no) => {
          const t = db.transaction('kv', 'readwrite'); t.objectStore('kv').put()JS" +
                                  json(value).dump() + R"JS(, 'k');
          t.oncomplete = ok; t.onerror = () => no(t.error);
        });
        db.close();
        return 'stored';)JS");
}

TEST(Profile, PageDatabasesSurviveARestart) {
    Harness::run(real_context(), [](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        EXPECT_EQ(store_in_probe(h, "kept"), "stored");
        Harness::spin_for(500ms);
    });
    Harness::run(real_context(), [](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        const json read = h.eval("main", std::string(kOpenProbeDatabase) + R"JS(
            return await new Promise((ok, no) => {
              const g = db.transaction('kv').objectStore('kv').get('k');
              g.onsuccess = () => ok(g.result ?? null); g.onerror = () => no(g.error);
            });)JS");
        EXPECT_EQ(read, "kept");
    });
}

// The profile holds the page's databases, the device token among them: its folder and the
// cache folder are this user's alone, even under a umask that leaves new folders open to others
// and when a folder already exists open to others.
TEST(Profile, FoldersAreThisUsersAlone) {
    ::umask(022);
    const std::string identifier = real_context().identifier;
    const fs::path data = fs::path(g_get_user_data_dir()) / identifier;
    const fs::path cache = fs::path(g_get_user_cache_dir()) / identifier;
    // Everything above the two folders is open to others, as a home folder often is, so that
    // only the folders themselves can keep another user out.
    for (const fs::path& open : {data.parent_path().parent_path(), data.parent_path(), cache.parent_path()}) {
        fs::create_directories(open);
        ::chmod(open.c_str(), 0755);
    }
    fs::create_directories(data);
    ::chmod(data.c_str(), 0755);  // as an earlier version left it
    Harness::run(real_context(), [](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        EXPECT_EQ(store_in_probe(h, "device token"), "stored");
    });
    std::vector<std::string> files;
    for (const fs::path& folder : {data, cache}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 077, 0u) << folder;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) files.push_back(entry.path().string());
        }
    }
    ASSERT_FALSE(files.empty());
    if (::getuid() != 0) GTEST_SKIP() << "reading as a second user needs root";
    // Another user reads nothing of them.
    const std::string parent = data.parent_path().string();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int above = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
        if (above < 0) ::_exit(3);  // it must be the folders themselves that keep it out
        for (const std::string& file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd >= 0) ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another user read the profile; 2: no second user; 3: no way in at all";
}

// The key credential's signature in the shell's memory. The test knows the signature only
// masked (each byte XOR kMask), so that its own needles are no plain copy of it.
constexpr std::uint8_t kMask = 0x5A;
std::uint8_t signature_byte(std::size_t index) { return static_cast<std::uint8_t>(index * 151 + 43); }

// A key credential whose signature is that pattern, made straight into wiped memory.
class PatternCredentials final : public tessary::platform::KeyCredentialManager {
    class Credential final : public tessary::platform::KeyCredential {
        tessary::platform::KeyCredentialOperationResult request_sign(std::span<const std::uint8_t>) override {
            std::vector<std::uint8_t> bytes(64);
            // One byte at a time, so that no whole copy is ever built on this thread's stack.
            volatile std::uint8_t* out = bytes.data();
            for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = signature_byte(i);
            tessary::platform::KeyCredentialOperationResult result;
            result.status = tessary::platform::KeyCredentialStatus::Success;
            result.result.emplace(bytes);
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return result;
        }
    };

public:
    bool is_supported() override { return true; }
    tessary::platform::KeyCredentialRetrievalResult open(std::string_view) override {
        return {tessary::platform::KeyCredentialStatus::Success, std::make_unique<Credential>()};
    }
    tessary::platform::KeyCredentialRetrievalResult request_create(std::string_view name,
                                                                   tessary::platform::KeyCredentialCreationOption) override {
        return open(name);
    }
    void remove(std::string_view) override {}
};

// Whether this process's writable memory holds the bytes `masked` stands for, read region by
// region through /proc/self/mem. Regions of a gigabyte and more are reservations (a sanitizer's
// shadow among them), not data.
bool memory_holds(const std::vector<std::uint8_t>& masked) {
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return false;
    const std::uint8_t first = static_cast<std::uint8_t>(masked[0] ^ kMask);
    constexpr std::size_t kChunk = 1 << 20;
    std::vector<std::uint8_t> buffer(kChunk + masked.size());
    bool found = false;
    for (std::string line; !found && std::getline(maps, line);) {
        std::uintptr_t start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || end - start >= (std::uintptr_t{1} << 30)) continue;
        if (line.find("[vvar]") != std::string::npos) continue;
        for (std::uintptr_t at = start; !found && at < end; at += kChunk) {
            const std::size_t want = std::min<std::uintptr_t>(kChunk + masked.size() - 1, end - at);
            const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(masked.size())) continue;
            const std::uint8_t* data = buffer.data();
            const std::size_t size = static_cast<std::size_t>(got);
            for (const std::uint8_t* hit = data; !found;) {
                hit = static_cast<const std::uint8_t*>(std::memchr(hit, first, size - masked.size() + 1 - (hit - data)));
                if (hit == nullptr) break;
                std::size_t k = 1;
                while (k < masked.size() && hit[k] == (masked[k] ^ kMask)) ++k;
                found = k == masked.size();
                ++hit;
                if (static_cast<std::size_t>(hit - data) > size - masked.size()) break;
            }
        }
    }
    ::close(mem);
    OPENSSL_cleanse(buffer.data(), buffer.size());  // what was read is no copy to find later
    return found;
}

// The key credential's signature is the key that opens the identity sealed on disk: once the
// page has it, the shell keeps no copy of it, as bytes or as the JSON text of its numbers.
TEST(KeyCredential, TheSignatureLeavesNoCopyInTheShell) {
    std::vector<std::uint8_t> raw, text;
    std::string numbers;
    numbers.reserve(64);  // built in place: no earlier, shorter buffer is left behind
    int sum = 0;
    for (std::size_t i = 0; i < 64; ++i) {
        if (i < 24) raw.push_back(static_cast<std::uint8_t>(signature_byte(i) ^ kMask));
        if (i < 12) numbers += (i == 0 ? "" : ",") + std::to_string(signature_byte(i));
        sum += signature_byte(i);
    }
    for (const char c : numbers) text.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ kMask));
    OPENSSL_cleanse(numbers.data(), numbers.size());
    {
        // The scan finds a copy that is there.
        std::vector<std::uint8_t> planted(raw.size());
        volatile std::uint8_t* out = planted.data();
        for (std::size_t i = 0; i < raw.size(); ++i) out[i] = static_cast<std::uint8_t>(raw[i] ^ kMask);
        EXPECT_TRUE(memory_holds(raw));
        OPENSSL_cleanse(planted.data(), planted.size());
    }
    Harness::run(fixture_context(), [&](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        h.app().manage(std::make_shared<tessary::CommandBodies>(
            tessary::default_command_bodies(std::make_shared<PatternCredentials>(),
                                            std::make_shared<tessary::testing::ScriptedUserVerifier>())));
        // The page has the signature (only its length and sum come back here).
        EXPECT_EQ(h.eval("main", R"JS(
            const signature = await window.__TESSARY_NATIVE__.invoke('hello_sign', { create: true });
            return [signature.length, signature.reduce((a, b) => a + b, 0)];)JS"),
                  json::array({64, sum}));
        EXPECT_FALSE(memory_holds(raw)) << "the signature's bytes";
        EXPECT_FALSE(memory_holds(text)) << "the JSON text of the signature";
    });
}

}  // namespace

namespace {

TEST(Dialogs, ShowWithoutWaitingAndAnswerThroughTheCallback) {
    Harness::run(fixture_context(), [](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        std::vector<bool> answers;
        const auto open_dialog = [&](tessary::framework::DialogButtons buttons) {
            h.app().message_dialog({"Tessary", "An update is ready.", tessary::framework::DialogKind::Info, buttons, {}, {}},
                                   [&answers](bool yes) { answers.push_back(yes); });
        };
        const auto answer_dialog = [](int response) {
            GList* list = gtk_window_list_toplevels();
            for (GList* item = list; item != nullptr; item = item->next) {
                if (GTK_IS_MESSAGE_DIALOG(item->data)) gtk_dialog_response(GTK_DIALOG(item->data), response);
            }
            g_list_free(list);
        };
        open_dialog(tessary::framework::DialogButtons::OkCancel);
        EXPECT_TRUE(answers.empty());  // returned before anyone answered
        Harness::spin_for(100ms);
        answer_dialog(GTK_RESPONSE_OK);
        open_dialog(tessary::framework::DialogButtons::YesNo);
        Harness::spin_for(100ms);
        answer_dialog(GTK_RESPONSE_DELETE_EVENT);
        ASSERT_TRUE(Harness::spin_until([&] { return answers.size() == 2; }, 3s));
        EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    });
}

}  // namespace

// Quitting while a command waits for a person: its answer, which comes after the application
// has ended, is dropped without touching the application.
TEST(Quit, ALateAnswerIsDropped) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false, let_go = false;
    // Held by the command's body; gone once the command has answered and let go of everything.
    std::shared_ptr<int> probe(new int(0), [&](const int* value) {
        delete value;
        std::lock_guard lock(mutex);
        let_go = true;
        changed.notify_all();
    });
    Harness::run(fixture_context(), [&](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        tessary::CommandBodies bodies;
        bodies.hello_sign = [&, probe](bool) -> tessary::SignOutcome {
            std::unique_lock lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return std::string("canceled");
        };
        h.app().manage(std::make_shared<tessary::CommandBodies>(std::move(bodies)));
        h.eval("main", "window.__TESSARY_NATIVE__.invoke('hello_sign', { create: true }); return null;");
        ASSERT_TRUE(Harness::spin_until([&] {
            std::lock_guard lock(mutex);
            return entered;
        }));
    });
    probe.reset();
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, tessary::testing::kHangLimit, [&] { return let_go; }));
}

// Quitting while a sign-in window is on its way: link_start's step waits for the event loop,
// which the end stops before the step has run. The end lets that wait go, and the application
// ends.
TEST(Quit, EndsWhileASignInWindowWaitsForTheLoop) {
    std::atomic<bool> started{false};
    const int code = Harness::run(fixture_context(), [&](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        tessary::framework::AppHandle& app = h.app();
        app.runtime().spawn([&app, &started] {
            started = true;
            try {
                (void)tessary::link_start(app, app.state<tessary::Links>(), "https://vault.example/account/link/");
            } catch (const std::future_error&) {
                // Let go at the end: the window is never built.
            }
        });
        // The loop does not turn while this step runs: the task's step stays queued until the
        // application has ended.
        const auto limit = std::chrono::steady_clock::now() + tessary::testing::kHangLimit;
        while (!started && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_TRUE(started);
    });
    EXPECT_EQ(code, 0);
}

// Quitting while a signature waits for the person: the question is taken back, the signature
// ends canceled, and the key is free again for whoever comes next in this process.
TEST(Quit, CancelsASignatureThatWaitsForThePerson) {
    auto credentials = std::make_shared<tessary::testing::ScriptedKeyCredentialManager>();
    auto verifier = std::make_shared<tessary::testing::ScriptedUserVerifier>(credentials.get());
    verifier->waits_for_cancel = true;
    Harness::run(
        fixture_context(),
        [&](Harness& h) {
            ASSERT_TRUE(h.wait_for_page("main"));
            h.eval("main", "window.__TESSARY_NATIVE__.invoke('hello_sign', { create: true }); return null;");
            ASSERT_TRUE(Harness::spin_until([&] { return verifier->wait_for_waiting(1, 0s); }));
        },
        credentials, verifier);
    EXPECT_EQ(verifier->cancels(), 1);
    auto next = std::async(std::launch::async, [] {
        tessary::testing::ScriptedKeyCredentialManager manager;
        tessary::testing::ScriptedUserVerifier person(&manager);
        return tessary::hello_sign_blocking(manager, person, true, [] {}).index();
    });
    ASSERT_EQ(next.wait_for(tessary::testing::kHangLimit), std::future_status::ready) << "the key is still held";
    EXPECT_EQ(next.get(), 0u) << "a signature";
}

// Quitting while the update thread has a dialog to show: the dialog is dropped.
TEST(Quit, ALateUpdateDialogIsDropped) {
    auto updates = std::make_shared<tessary::UpdateApp>();
    updates->services = tessary::default_update_services();
    updates->services.spawn = [](std::function<void()>) {};  // no update thread of its own here
    Harness::run(fixture_context(), [&](Harness& h) {
        ASSERT_TRUE(h.wait_for_page("main"));
        h.app().manage(updates);
        ASSERT_EQ(tessary::setup_app(h.app()), std::nullopt);
    });
    bool answered = false;
    updates->services.show_dialog({"Update ready", "Tessary 1.0.1 is ready.", tessary::framework::DialogKind::Info,
                                   tessary::framework::DialogButtons::OkCancel, "Restart Now", "Later"},
                                  [&answered](bool) { answered = true; });
    EXPECT_FALSE(answered);
}
