#include <csignal>

#include "agent/startup.h"

int main(int argc, char** argv) {
    // A peer that goes away must not end the agent through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return qr::agent::main(argc, argv);
}
