// A small program that updates itself the way Tessary does: an interactive check against the
// update service named by ELVANE_UPDATES_URL, "Restart Now" chosen at once, the package
// installed over its own file and the same path started again with the same arguments. Built
// twice with different versions; the newer build only reports its version.
//
//   update_probe <pubkey setting> <extra CA file> <report file>

#include "platform/installer.hpp"
#include "updates.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef TESSARY_PROBE_VERSION
#error "TESSARY_PROBE_VERSION must be set by the build"
#endif

namespace {

void report(const std::string& file, const std::string& line) {
    std::ofstream(file, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const auto& executable = tessary::platform::running_executable();  // before anything replaces it
    if (argc != 4) return 2;
    const std::vector<std::string> arguments(argv, argv + argc);
    const std::string report_file = arguments[3];
    report(report_file, "version " TESSARY_PROBE_VERSION " at " + executable.string());
    if (std::string_view(TESSARY_PROBE_VERSION) != tessary::config::kVersionText) return 0;

    auto app = std::make_shared<tessary::UpdateApp>();
    app->product_name = "Tessary";
    app->version = TESSARY_PROBE_VERSION;
    app->updater_settings.pubkey = arguments[1];
    app->updater_settings.require_signed_version = true;
    std::ostringstream ca;
    ca << std::ifstream(arguments[2]).rdbuf();
    app->updater_settings.extra_ca_pem = ca.str();
    app->services = tessary::default_update_services();
    app->services.show_dialog = [report_file](tessary::framework::MessageDialog dialog,
                                              tessary::framework::DialogAnswer answer) {
        report(report_file, dialog.title + ": " + dialog.message);
        if (dialog.ok_label == "Restart Now") {
            answer(true);
        } else {
            std::exit(1);
        }
    };
    app->services.restart = [&] {
        const std::string failure = tessary::platform::exec_program(executable, arguments);
        report(report_file, failure);
        std::exit(1);
    };
    tessary::run_update_check(app, true);
    // The install thread execs or exits; this is only the end of a probe that was never replaced.
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 3;
}
