// How long a connection may wait for a peer, in one place. The defaults
// suit real clients and servers; VEDADIZ3_DEADLINES in the environment
// ("stall=MS,connect=MS,noop=MS,owed=N", any of them) shortens them, for
// tests and for hosts that want to.
#pragma once

#include <cstdint>

struct RelayDeadlines {
    // A side that takes no byte for this long while bytes wait for it ends
    // the connection; the keep-alive lines to such a client stop too.
    std::uint32_t peerStallMs = 60000;
    // Connecting to the server gives up after this long.
    std::uint32_t connectMs = 20000;
    // How long the answer to a NOOP of the module may take, beyond one
    // keep-alive interval.
    std::uint32_t noopAnswerGraceMs = 10000;
    // Answers the server may owe at once; past this the client is not read
    // until answers come.
    std::uint32_t maxOwedAnswers = 10000;

    // The defaults with what the environment says over them.
    static RelayDeadlines Current();
    // Parses the environment's text over the defaults; unknown or broken
    // items are ignored.
    static RelayDeadlines Parse(const char* text);
};
