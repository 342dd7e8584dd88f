#pragma once
// The process holds every secret the person has: it is kept out of reach of core files and of
// other processes of the same user before any secret exists.

namespace tessary::framework {

// No core file (a core size limit of zero, which the web view's helper processes inherit), and
// not dumpable: other processes of the user can neither attach to it nor read its memory, and a
// crash writes nothing. Call first thing in the program. Throws std::runtime_error when either
// cannot be set.
void keep_process_private();

}  // namespace tessary::framework
