// nv-aggregator-standin: a local stand-in for the aggregator agent. Listens on a UDP address
// and a Unix stream socket, decodes binary buffers and text lines, and prints one line per
// point ("<source> host=... ts=... <name> <value> <type>") on standard output.
//
//   nv-aggregator-standin [--udp 127.0.0.1:0] [--unix /path/ipc.lum] [--count N]
//
// On start it prints "listening udp <address>" and "listening unix <path>"; with --count it
// exits after printing N points. Malformed input is reported on standard error and skipped
// (a malformed stream is disconnected).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stream_decoder.h"

namespace {

using nv::standin::DecodedObservation;

long long g_count_left = -1;

void Print(const char* source, const std::vector<DecodedObservation>& obs) {
  for (const auto& o : obs) {
    std::printf("%s %s\n", source, nv::standin::FormatPoint(o).c_str());
    if (g_count_left > 0 && --g_count_left == 0) {
      std::fflush(stdout);
      _exit(0);
    }
  }
  std::fflush(stdout);
}

int ListenUdp(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  std::printf("listening udp %s:%d\n", host, ntohs(sa.sin_port));
  return fd;
}

int ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return -1;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    return -1;
  }
  std::printf("listening unix %s\n", path.c_str());
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string udp_addr, unix_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--udp") {
      udp_addr = argv[i + 1];
    } else if (flag == "--unix") {
      unix_path = argv[i + 1];
    } else if (flag == "--count") {
      g_count_left = std::stoll(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc % 2 == 0 || (udp_addr.empty() && unix_path.empty())) {
    std::fprintf(stderr, "usage: %s [--udp HOST:PORT] [--unix PATH] [--count N]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int udp_fd = -1, unix_fd = -1;
  if (!udp_addr.empty() && (udp_fd = ListenUdp(udp_addr)) < 0) {
    std::fprintf(stderr, "cannot listen on udp %s: %s\n", udp_addr.c_str(), std::strerror(errno));
    return 1;
  }
  if (!unix_path.empty() && (unix_fd = ListenUnix(unix_path)) < 0) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", unix_path.c_str(), std::strerror(errno));
    return 1;
  }
  std::fflush(stdout);

  std::map<int, nv::standin::StreamDecoder> conns;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    std::vector<pollfd> fds;
    if (udp_fd >= 0) fds.push_back({udp_fd, POLLIN, 0});
    if (unix_fd >= 0) fds.push_back({unix_fd, POLLIN, 0});
    for (const auto& [fd, dec] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::vector<DecodedObservation> obs;
      if (p.fd == udp_fd) {
        ssize_t n = recv(udp_fd, buf.data(), buf.size(), 0);
        if (n < 0) continue;
        nv::Error err =
            nv::standin::DecodeDatagram(std::span(buf.data(), static_cast<size_t>(n)), obs);
        if (!err.ok()) std::fprintf(stderr, "udp: %s\n", err.message().c_str());
        Print("udp", obs);
      } else if (p.fd == unix_fd) {
        int c = accept4(unix_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns[c];
      } else {
        ssize_t n = read(p.fd, buf.data(), buf.size());
        nv::Error err;
        if (n > 0) err = conns[p.fd].Feed(std::span(buf.data(), static_cast<size_t>(n)), obs);
        Print("unix", obs);
        if (n <= 0 || !err.ok()) {
          if (!err.ok()) std::fprintf(stderr, "unix: %s; disconnecting\n", err.message().c_str());
          close(p.fd);
          conns.erase(p.fd);
        }
      }
    }
  }
}
