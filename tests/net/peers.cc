#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qr::net::test {

namespace {

std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw sysError("getsockname");
    return ntohs(a.sin_port);
}

}  // namespace

PyServer startPyServer(const std::string& script, const std::string& cert, const std::string& key) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(QR_SOURCE_DIR) + "/tests/net/" + script};
    if (!cert.empty()) {
        argv.insert(argv.end(), {"--cert", cert, "--key", key});
    }
    PyServer s;
    s.child = std::make_unique<testsupport::Child>(argv);
    auto line = s.child->readLine(testsupport::Output::Out, std::chrono::seconds(20));
    if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error(script + " did not start");
    s.port = static_cast<uint16_t>(std::stoi(line->substr(5)));
    return s;
}

void runOrThrow(const std::vector<std::string>& argv) {
    testsupport::Child::Options o;
    o.searchPath = true;
    o.out = testsupport::Stream::Null;
    o.err = testsupport::Stream::Null;
    testsupport::Child child(argv, o);
    if (!child.started()) throw std::runtime_error(child.startError());
    auto status = child.wait(std::chrono::seconds(60));
    if (status != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error((status ? "failed: " : "timed out: ") + cmd);
    }
}

uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sysError("socket");
    sockaddr_in a = loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw sysError("bind");
    }
    uint16_t port = boundPort(fd);
    close(fd);
    return port;
}

bool waitForListener(uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a = loopback(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        // Nothing to wait on for a process that has not bound its port yet;
        // poll again shortly, up to the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

SilentListener::SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw sysError("socket");
    sockaddr_in a = loopback(0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
        close(fd_);
        throw sysError("bind/listen");
    }
    port_ = boundPort(fd_);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) close(fd_);
}

bool haveIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TestCa makeTestCa(const TempDir& dir) {
    TestCa ca;
    ca.caFile = dir.file("ca.pem");
    std::string caKey = dir.file("ca.key");
    runOrThrow({"openssl",
                "req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                caKey,
                "-out",
                ca.caFile,
                "-days",
                "2",
                "-subj",
                "/CN=qr test CA",
                "-addext",
                "basicConstraints=critical,CA:TRUE",
                "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
    auto leaf = [&](const std::string& name, const std::string& san, std::string& cert,
                    std::string& key) {
        cert = dir.file(name + ".pem");
        key = dir.file(name + ".key");
        std::string csr = dir.file(name + ".csr");
        std::string ext = dir.file(name + ".ext");
        std::ofstream(ext) << "subjectAltName=" << san << "\n"
                           << "basicConstraints=CA:FALSE\n"
                           << "extendedKeyUsage=serverAuth\n";
        runOrThrow({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name});
        runOrThrow({"openssl", "x509", "-req", "-in", csr, "-CA", ca.caFile, "-CAkey", caKey,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext});
    };
    leaf("good", "DNS:localhost,IP:127.0.0.1,IP:::1,IP:0.0.0.0", ca.goodCert, ca.goodKey);
    leaf("wrong", "DNS:wrong.example,IP:127.0.0.2", ca.wrongCert, ca.wrongKey);
    return ca;
}

Tinyproxy::Tinyproxy(const TempDir& dir, const std::string& name,
                     const std::vector<uint16_t>& connectPorts, const std::string& user,
                     const std::string& password) {
    logFile_ = dir.file(name + ".log");
    std::string conf = dir.file(name + ".conf");
    port_ = freePort();
    {
        std::ofstream f(conf);
        f << "Port " << port_ << "\n"
          << "Listen 127.0.0.1\n"
          << "Timeout 60\n"
          << "LogFile \"" << logFile_ << "\"\n"
          << "LogLevel Connect\n"
          << "MaxClients 50\n"
          << "Allow 127.0.0.1\n";
        for (uint16_t p : connectPorts) f << "ConnectPort " << p << "\n";
        if (!user.empty()) f << "BasicAuth " << user << " " << password << "\n";
    }
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf});
    if (!waitForListener(port_, std::chrono::seconds(10)))
        throw std::runtime_error("tinyproxy did not start; log:\n" + log());
}

std::string Tinyproxy::log() const {
    std::ifstream f(logFile_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Env envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) {
        auto it = vars.find(std::string(name));
        return it == vars.end() ? std::string() : it->second;
    };
}

}  // namespace qr::net::test
