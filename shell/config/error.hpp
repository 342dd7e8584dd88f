#pragma once

#include <stdexcept>

namespace tessary::config {

// Building the configuration record failed; start-up turns this into exit code 101.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tessary::config
