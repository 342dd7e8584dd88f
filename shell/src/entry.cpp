// Process entry: everything happens in tessary::main on this, the main thread. The command
// line is not read: a second start's arguments have no effect.
#include "main.hpp"

int main() { return tessary::main(); }
