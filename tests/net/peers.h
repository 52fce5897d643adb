// Real peers for the network client tests: the scripted Python servers, a
// tinyproxy, a test CA made with the openssl tool, and a few raw sockets.
// Set-up failures throw std::runtime_error, which fails the calling test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/proxy.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace qr::net::test {

using testsupport::TempDir;

// One of the Python servers next to this file, listening on 127.0.0.1 and, when
// the machine has IPv6 loopback, on the same port of ::1.
struct PyServer {
    std::unique_ptr<testsupport::Child> child;
    uint16_t port = 0;
};
// `script` is "ws_server.py" or "http_server.py"; with a certificate it speaks TLS.
PyServer startPyServer(const std::string& script, const std::string& cert = {},
                       const std::string& key = {});

// Runs a program to completion; throws when it fails.
void runOrThrow(const std::vector<std::string>& argv);

// A port on 127.0.0.1 that was free a moment ago (nothing listens on it).
uint16_t freePort();

// True when a socket can be bound to ::1 here.
bool haveIpv6Loopback();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForListener(uint16_t port, std::chrono::milliseconds timeout);

// A socket that listens on 127.0.0.1 and never accepts: connections complete
// through the backlog and then hear nothing.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A CA and two server certificates signed by it: "good" for DNS localhost and
// IPs 127.0.0.1, ::1 and 0.0.0.0 (which on Linux reaches the servers on
// 127.0.0.1 without being a loopback address, so it stands for a remote host
// that proxies are used for), "wrong" for DNS wrong.example and IP 127.0.0.2 only.
struct TestCa {
    std::string caFile, goodCert, goodKey, wrongCert, wrongKey;
};
TestCa makeTestCa(const TempDir& dir);

// tinyproxy on 127.0.0.1 allowing CONNECT to `connectPorts` only, and
// requiring Basic credentials when `user` is given.
class Tinyproxy {
  public:
    Tinyproxy(const TempDir& dir, const std::string& name,
              const std::vector<uint16_t>& connectPorts, const std::string& user = {},
              const std::string& password = {});
    uint16_t port() const { return port_; }
    // The proxy's log so far.
    std::string log() const;

  private:
    std::string logFile_;
    uint16_t port_ = 0;
    std::unique_ptr<testsupport::Child> child_;
};

// An environment of exactly these variables.
Env envOf(std::map<std::string, std::string> vars);

}  // namespace qr::net::test
