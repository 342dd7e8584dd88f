/*
 * Applies two process-wide settings in order and throws at the first one refused, with errno's
 * text. If the second fails, the core limit of zero stays in force.
 */
#include "hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessary::framework {

void keep_process_private() {
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0)
        throw std::runtime_error(std::string("cannot turn core files off: ") + std::strerror(errno));
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        throw std::runtime_error(std::string("cannot make the process non-dumpable: ") + std::strerror(errno));
}

}  // namespace tessary::framework
