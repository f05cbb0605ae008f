/*
 * Builds a throwaway LAN of network namespaces and tears it down again, running iproute2's ip
 * command for every step. Create makes a hub namespace holding a bridge, then one namespace per
 * node joined to that bridge by a veth pair. Each namespace goes into all_ as soon as it exists,
 * so the destructor removes it even after a half-finished Create. Enter and TxPackets reach a node
 * through the name kept in nodes_: Enter through its file under /run/netns, TxPackets by parsing
 * ip's link statistics.
 */
#include "internal/discovery/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>

namespace velmora::discovery {
namespace {

// Runs an ip command; its output is the error text when it fails.
errs::Result<std::string> ip(const std::string& args) {
  // Sending stderr into the pipe puts ip's diagnostics into out, so a failure's error text carries
  // them; args reaches the shell as it stands.
  const std::string cmd = "ip " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return errs::Fail(errs::Sys("popen", "ip", errno));
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f))
    out.append(buf, n);
  // pclose returns the wait status, so any nonzero value, whether an exit code or a signal, counts
  // as failure.
  int status = pclose(f);
  if (status != 0) {
    // Trailing newlines are dropped to keep the error on one line; with no output at all the text
    // is "failed".
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return errs::Fail(errs::Errorf("ip {}: {}", args, out.empty() ? "failed" : out));
  }
  return out;
}

}  // namespace

errs::Result<std::unique_ptr<NetnsLAN>> NetnsLAN::Create(const std::string& prefix, int n) {
  // Together with the PID, this counter keeps names apart across calls and processes, e.g. prefix
  // "vmd" in process 4242 first gives "vmd-4242-0-hub" and nodes "vmd-4242-0-0", "vmd-4242-0-1".
  static std::atomic<int> counter{0};
  const std::string base =
      prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::unique_ptr<NetnsLAN> lan(new NetnsLAN());
  auto make = [&](const std::string& name) -> errs::Status {
    if (auto r = ip("netns add " + name); !r) return errs::Fail(r.error());
    // The name is recorded before lo is brought up, so a namespace whose second step fails is
    // still deleted.
    lan->all_.push_back(name);
    if (auto r = ip("-n " + name + " link set lo up"); !r) return errs::Fail(r.error());
    return {};
  };
  // On any failure the destructor removes what was made so far.
  const std::string hub = base + "-hub";
  if (auto st = make(hub); !st) return errs::Fail(st.error());
  // With snooping off the bridge floods multicast to every port rather than only to ports it saw
  // join a group, so each node's mDNS traffic reaches all the others.
  if (auto r = ip("-n " + hub + " link add br0 type bridge mcast_snooping 0"); !r)
    return errs::Fail(r.error());
  if (auto r = ip("-n " + hub + " link set br0 up"); !r) return errs::Fail(r.error());
  for (int i = 0; i < n; i++) {
    const std::string ns = base + "-" + std::to_string(i);
    const std::string port = "p" + std::to_string(i);
    if (auto st = make(ns); !st) return errs::Fail(st.error());
    lan->nodes_.push_back(ns);
    // The node's veth end is created straight inside its namespace as v0, while the hub keeps the
    // other end as pN on br0; the address and route steps need v0 to exist already.
    for (const std::string& args : {
             "-n " + hub + " link add " + port + " type veth peer name v0 netns " + ns,
             "-n " + hub + " link set " + port + " master br0",
             "-n " + hub + " link set " + port + " up",
             "-n " + ns + " addr add " + lan->Addr(i) + "/24 dev v0",
             "-n " + ns + " link set v0 up",
             // No default route in here: multicast needs one of its own.
             "-n " + ns + " route add 224.0.0.0/4 dev v0",
         }) {
      if (auto r = ip(args); !r) return errs::Fail(r.error());
    }
  }
  return lan;
}

NetnsLAN::~NetnsLAN() {
  // Deleting a namespace takes its end of each veth pair, and so the pair.
  for (const auto& name : all_)
    (void)ip("netns del " + name);
}

std::string NetnsLAN::Addr(int i) const {
  return "10.77.0." + std::to_string(i + 1);
}

errs::Status NetnsLAN::Enter(int i) const {
  const std::string path = "/run/netns/" + nodes_[i];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errs::Fail(errs::Sys("open", path, errno));
  int rc = setns(fd, CLONE_NEWNET);
  // errno is saved before close can overwrite it.
  int err = errno;
  close(fd);
  if (rc != 0) return errs::Fail(errs::Sys("setns", path, err));
  return {};
}

errs::Result<long> NetnsLAN::TxPackets(int i) const {
  auto out = ip("-n " + nodes_[i] + " -s link show dev v0");
  if (!out) return errs::Fail(out.error());
  // "TX:  bytes packets errors …" and the numbers on the next line.
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream head(line);
    std::string word;
    head >> word;
    if (word != "TX:") continue;
    // Finds which column the word "packets" has in the header, then reads that many numbers plus
    // one from the next line. E.g. header "TX:  bytes packets errors" gives packetsCol 1, so v
    // ends as the second number.
    int col = 0, packetsCol = -1;
    while (head >> word) {
      if (word == "packets") packetsCol = col;
      col++;
    }
    std::string values;
    // A header without "packets", or one with no line after it, ends the search with the not-found
    // error.
    if (packetsCol < 0 || !std::getline(in, values)) break;
    std::istringstream nums(values);
    long v = 0;
    for (int c = 0; c <= packetsCol; c++)
      if (!(nums >> v)) return errs::Fail(errs::Error("netns: unreadable link statistics"));
    return v;
  }
  return errs::Fail(errs::Error("netns: no TX statistics for v0"));
}

}  // namespace velmora::discovery
