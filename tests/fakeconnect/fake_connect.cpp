// A stand-in for the outside Connect program, for tests. It is built as
// "go-librespot" and behaves, as far as velmora can see, like the program the
// Connect bridge runs, driven by the test through files in the state dir.
//
// Command line, exactly what the bridge passes (anything else: a message on
// standard error and exit status 2):
//   go-librespot --config_dir DIR/go-librespot -c device_name=NAME
//     -c server.enabled=true -c server.address=127.0.0.1 -c server.port=PORT
//     -c audio_backend=pipe -c audio_output_pipe=FIFO
//     -c audio_output_pipe_format=s16le
// DIR is the state dir: HOME and XDG_CONFIG_HOME must both be DIR, and be the
// last two entries of the environment, in that order (else exit status 2).
//
// Files in DIR:
//   fake.log      appended, one record a line: "start pid=N", "arg N=VALUE"
//                 for each of the 16 arguments, "env HOME=...",
//                 "env XDG_CONFIG_HOME=...", "listen PORT" or
//                 "listen failed: ERROR" (then exit status 3), "cmd LINE" for
//                 each command taken, "http METHOD PATH STATUS",
//                 "ws open", "ws closed".
//   fake.cmd      commands, one a line. Taken (renamed away, read, removed)
//                 every 50 ms; write it elsewhere and rename it into place,
//                 and wait for its "cmd" records before writing the next.
//   fake.written  the bytes written into the FIFO so far, decimal, replaced
//                 by rename about every 50 ms while it changes.
//   fake.stay     when present at start, the program does not end itself
//                 when its parent goes away, like the real one.
//
// Commands:
//   playing NAME|ARTIST,ARTIST|ALBUM|COVER|DURATION_MS|POSITION_MS
//            the "playing" event; audio flows from now on. Fields may be
//            left off at the end; an empty or absent position is not sent.
//   paused [POSITION_MS]   the "paused" event; audio stops.
//   stopped                the "stopped" event; audio stops.
//   metadata NAME|ARTISTS|ALBUM|COVER|DURATION_MS   the "metadata" event.
//   raw TEXT      TEXT as one text message, exactly as it stands.
//   huge N        a well-formed "playing" message (name "huge") padded to N
//                 bytes; it does not start audio.
//   status CODE   answer later player commands with CODE (default 200).
//   flap          close every event stream now, and from now on each one
//                 right after sending it one "playing" event.
//   partial N     write N bytes (not a whole frame) into the FIFO, then exit
//                 with status 1, as if killed in the middle of a write.
//   crash         abort().
//   exit N        exit with status N.
//
// Audio: while playing, raw s16le stereo at 44100 frames/s, written in 20 ms
// blocks of 882 frames at real-time pace. Frame k (k counts from 0 at start
// and does not restart after a pause) has left = k mod 65536 as a signed
// 16-bit value and right = -left (mod 65536). Each block is one write of
// under 4096 bytes, so the FIFO never splits it.
//
// HTTP on 127.0.0.1:PORT: POST /player/pause and /player/stop answer the
// status set by "status" and, when it is 200, emit "paused" / "stopped" as if
// the app had done it; GET /events with a WebSocket upgrade joins the event
// stream (every event goes to every open stream as one text frame); anything
// else gets 404. The program ends itself when its parent goes away (unless
// fake.stay says otherwise), so that a test that dies leaves nothing behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string stateDir;
std::string fifoPath;

void record(const std::string& line) {
  std::string l = line + "\n";
  int fd =
      ::open((stateDir + "/fake.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "go-librespot (fake): %s\n", why.c_str());
  std::exit(2);
}

bool startsWith(const std::string& s, const std::string& p) {
  return s.compare(0, p.size(), p) == 0;
}

// ---- audio -----------------------------------------------------------------

constexpr int kBlockFrames = 882;  // 20 ms at 44100 Hz

std::mutex audioMu;
std::condition_variable audioCv;
bool playing = false;
std::atomic<uint64_t> written{0};

void audioLoop() {
  int fd = -1;
  uint32_t k = 0;
  std::vector<int16_t> block(kBlockFrames * 2);
  timespec next{};
  bool paced = false;  // next is the deadline of the current run of blocks
  for (;;) {
    {
      std::unique_lock lk(audioMu);
      if (!playing) paced = false;
      audioCv.wait(lk, [] { return playing; });
    }
    if (!paced) {
      clock_gettime(CLOCK_MONOTONIC, &next);
      paced = true;
    }
    if (fd < 0) {
      fd = ::open(fifoPath.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
      if (fd < 0) {
        record(std::string("fifo open failed: ") + std::strerror(errno));
        std::_Exit(4);
      }
    }
    for (int i = 0; i < kBlockFrames; i++, k++) {
      auto left = static_cast<int16_t>(static_cast<uint16_t>(k));
      block[2 * i] = left;
      block[2 * i + 1] = static_cast<int16_t>(static_cast<uint16_t>(-static_cast<int32_t>(left)));
    }
    const auto* p = reinterpret_cast<const char*>(block.data());
    size_t left = block.size() * sizeof(int16_t), off = 0;
    while (off < left) {
      ssize_t n = ::write(fd, p + off, left - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        record(std::string("fifo write failed: ") + std::strerror(errno));
        std::_Exit(4);
      }
      off += static_cast<size_t>(n);
    }
    written += left;
    next.tv_nsec += 20'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      next.tv_sec++;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
}

void setPlaying(bool on) {
  std::lock_guard lk(audioMu);
  playing = on;
  audioCv.notify_all();
}

// ---- event stream and HTTP --------------------------------------------------

struct Client {
  int fd;
  std::string in;
  bool ws = false;
};
std::vector<Client> clients;
int commandStatus = 200;
// Set by "flap": every event stream gets one event and is closed at once.
bool flap = false;

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string textFrame(const std::string& text) {
  std::string frame(1, static_cast<char>(0x81));
  size_t n = text.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; i--)
      frame += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  frame += text;
  return frame;
}

void broadcast(const std::string& text) {
  const std::string frame = textFrame(text);
  for (auto& c : clients)
    if (c.ws && !sendAll(c.fd, frame)) {
      ::shutdown(c.fd, SHUT_RDWR);  // dropped at its next poll
    }
}

std::string acceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
  unsigned char out[64];
  int len = EVP_EncodeBlock(out, md, static_cast<int>(mdLen));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

void emit(const std::string& type, const nlohmann::json& data) {
  broadcast(nlohmann::json{{"type", type}, {"data", data}}.dump());
}

// NAME|ARTISTS|ALBUM|COVER|DURATION_MS|POSITION_MS
nlohmann::json trackData(const std::string& spec) {
  auto f = split(spec, '|');
  nlohmann::json d = nlohmann::json::object();
  d["uri"] = "spotify:track:fake";
  if (f.size() > 0) d["name"] = f[0];
  nlohmann::json artists = nlohmann::json::array();
  if (f.size() > 1)
    for (auto& a : split(f[1], ','))
      if (!a.empty()) artists.push_back(a);
  d["artist_names"] = artists;
  if (f.size() > 2) d["album_name"] = f[2];
  d["album_cover_url"] = f.size() > 3 ? f[3] : "";
  d["duration"] = f.size() > 4 && !f[4].empty() ? std::stoll(f[4]) : 0;
  if (f.size() > 5 && !f[5].empty()) d["position"] = std::stoll(f[5]);
  return d;
}

void command(const std::string& line) {
  record("cmd " + line);
  auto sp = line.find(' ');
  std::string verb = line.substr(0, sp);
  std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (verb == "playing") {
    setPlaying(true);
    emit("playing", trackData(arg));
  } else if (verb == "paused") {
    setPlaying(false);
    nlohmann::json d = nlohmann::json::object();
    if (!arg.empty()) d["position"] = std::stoll(arg);
    emit("paused", d);
  } else if (verb == "stopped") {
    setPlaying(false);
    emit("stopped", nlohmann::json::object());
  } else if (verb == "metadata") {
    emit("metadata", trackData(arg));
  } else if (verb == "raw") {
    broadcast(arg);
  } else if (verb == "huge") {
    size_t n = std::stoul(arg);
    auto d = trackData("huge|x|x||1000|0");
    std::string shell = nlohmann::json{{"type", "playing"}, {"data", d}, {"pad", ""}}.dump();
    d["pad"] = std::string(n > shell.size() ? n - shell.size() : 0, 'p');
    broadcast(nlohmann::json{{"type", "playing"}, {"data", d}}.dump());
  } else if (verb == "status") {
    commandStatus = std::stoi(arg);
  } else if (verb == "flap") {
    flap = true;
    for (auto& c : clients)
      if (c.ws) ::shutdown(c.fd, SHUT_RDWR);
  } else if (verb == "partial") {
    // What a program killed in the middle of a large write leaves behind.
    int fd = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::string bytes(std::stoul(arg), '\x7f');
    if (fd >= 0) (void)!::write(fd, bytes.data(), bytes.size());
    std::_Exit(1);
  } else if (verb == "crash") {
    std::abort();
  } else if (verb == "exit") {
    std::_Exit(std::stoi(arg));
  } else {
    record("unknown command " + line);
  }
}

void takeCommands() {
  std::string cmd = stateDir + "/fake.cmd", taken = stateDir + "/fake.cmd.taken";
  if (::rename(cmd.c_str(), taken.c_str()) != 0) return;
  std::ifstream in(taken);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  in.close();
  ::unlink(taken.c_str());
  for (auto& l : lines) {
    try {
      command(l);
    } catch (const std::exception& e) {
      record("bad command " + l + ": " + e.what());
    }
  }
}

void publishWritten(uint64_t& last) {
  uint64_t now = written.load();
  if (now == last) return;
  last = now;
  std::string tmp = stateDir + "/fake.written.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << now;
  }
  ::rename(tmp.c_str(), (stateDir + "/fake.written").c_str());
}

std::string lower(std::string s) {
  for (auto& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Handles a whole request head; false when the connection is done.
bool request(Client& c, const std::string& head) {
  std::istringstream in(head);
  std::string method, path, line, key;
  in >> method >> path;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    if (name == "sec-websocket-key") key = value;
  }
  if (method == "GET" && path == "/events" && !key.empty()) {
    record("http GET /events 101");
    c.ws = sendAll(c.fd,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                       acceptKey(key) + "\r\n\r\n");
    if (c.ws) record("ws open");
    if (c.ws && flap) {
      sendAll(c.fd,
              textFrame(nlohmann::json{{"type", "playing"}, {"data", trackData("flap")}}.dump()));
      return false;
    }
    return c.ws;
  }
  int status = 404;
  if (method == "POST" && (path == "/player/pause" || path == "/player/stop"))
    status = commandStatus;
  record("http " + method + " " + path + " " + std::to_string(status));
  sendAll(c.fd, "HTTP/1.1 " + std::to_string(status) +
                    " Fake\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  if (status == 200 && path == "/player/pause") {
    setPlaying(false);
    emit("paused", nlohmann::json::object());
  } else if (status == 200 && path == "/player/stop") {
    setPlaying(false);
    emit("stopped", nlohmann::json::object());
  }
  return false;
}

// Reads what a client sent; false when it is to be dropped.
bool serve(Client& c) {
  char buf[4096];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  if (c.ws) return true;  // frames from the bridge (close, pong) are not needed
  c.in.append(buf, static_cast<size_t>(n));
  if (c.in.size() > 65536) return false;
  auto end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return true;
  return request(c, c.in.substr(0, end + 2));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 16) usage("want 16 arguments, got " + std::to_string(args.size()));
  const char* fixed[][2] = {{"0", "--config_dir"},
                            {"2", "-c"},
                            {"4", "-c"},
                            {"5", "server.enabled=true"},
                            {"6", "-c"},
                            {"7", "server.address=127.0.0.1"},
                            {"8", "-c"},
                            {"10", "-c"},
                            {"11", "audio_backend=pipe"},
                            {"12", "-c"},
                            {"14", "-c"},
                            {"15", "audio_output_pipe_format=s16le"}};
  for (auto& f : fixed) {
    size_t i = std::stoul(f[0]);
    if (args[i] != f[1])
      usage("argument " + std::to_string(i + 1) + " is " + args[i] + ", want " + f[1]);
  }
  std::string configDir = args[1];
  const std::string suffix = "/go-librespot";
  if (configDir.size() <= suffix.size() ||
      configDir.compare(configDir.size() - suffix.size(), suffix.size(), suffix) != 0)
    usage("config dir " + configDir + " is not STATE/go-librespot");
  stateDir = configDir.substr(0, configDir.size() - suffix.size());
  if (!startsWith(args[3], "device_name=")) usage("argument 4 is " + args[3]);
  if (!startsWith(args[9], "server.port=")) usage("argument 10 is " + args[9]);
  if (!startsWith(args[13], "audio_output_pipe=")) usage("argument 14 is " + args[13]);
  fifoPath = args[13].substr(std::strlen("audio_output_pipe="));
  int port = std::atoi(args[9].c_str() + std::strlen("server.port="));
  if (port <= 0 || port > 65535) usage("bad port in " + args[9]);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++)
    env.emplace_back(*e);
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (!home || home != stateDir || !xdg || xdg != stateDir)
    usage("HOME and XDG_CONFIG_HOME must be " + stateDir);
  if (env.size() < 2 || env[env.size() - 2] != "HOME=" + stateDir ||
      env.back() != "XDG_CONFIG_HOME=" + stateDir)
    usage("HOME and XDG_CONFIG_HOME are not the last two environment entries");

  record("start pid=" + std::to_string(::getpid()));
  for (size_t i = 0; i < args.size(); i++)
    record("arg " + std::to_string(i + 1) + "=" + args[i]);
  record("env HOME=" + std::string(home));
  record("env XDG_CONFIG_HOME=" + std::string(xdg));

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
    record(std::string("listen failed: ") + std::strerror(errno));
    return 3;
  }
  record("listen " + std::to_string(port));

  std::thread(audioLoop).detach();
  const bool stay = ::access((stateDir + "/fake.stay").c_str(), F_OK) == 0;
  pid_t parent = ::getppid();
  uint64_t lastWritten = 0;
  auto nextTick = std::chrono::steady_clock::now();
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      if (!stay && ::getppid() != parent) std::_Exit(0);
      takeCommands();
      publishWritten(lastWritten);
      nextTick = now + std::chrono::milliseconds(50);
    }
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (auto& c : clients)
      fds.push_back({c.fd, POLLIN, 0});
    int wait = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count());
    if (::poll(fds.data(), fds.size(), std::max(wait, 0)) < 0 && errno != EINTR) return 1;
    if (fds[0].revents & POLLIN) {
      int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0) clients.push_back({cfd, "", false});
    }
    for (size_t i = 1; i < fds.size(); i++) {
      if (fds[i].revents == 0) continue;
      Client& c = clients[i - 1];
      if (!serve(c)) {
        if (c.ws) record("ws closed");
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
}
