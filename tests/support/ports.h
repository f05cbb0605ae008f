// Ports for the nodes that tests start as processes.
#pragma once

#include <vector>

namespace velmora::testsupport {

// n ports, each free for TCP and UDP right now and distinct from each other,
// to be pinned on a node's command line. The search starts at a place keyed
// by the process ID: test processes that run at once (the test runner's jobs)
// seldom meet, and none takes ports that another has just chosen and not yet
// bound, as nodes left to search from the default ports would.
std::vector<int> FreePorts(int n);

}  // namespace velmora::testsupport
