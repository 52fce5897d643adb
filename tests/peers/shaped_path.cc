#include "peers/shaped_path.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace qr::testpeer {
namespace {

std::atomic<int> pathCount{0};

testsupport::Child::Options quiet() {
    testsupport::Child::Options o;
    o.searchPath = true;
    o.err = testsupport::Stream::Pipe;
    return o;
}

// A vde daemon that runs until its standard input closes (vde_switch ends
// at end of input) or it is killed.
std::unique_ptr<testsupport::Child> daemon(const std::vector<std::string>& argv) {
    auto o = quiet();
    o.in = testsupport::Stream::Pipe;
    return std::make_unique<testsupport::Child>(argv, o);
}

bool waitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path + "/ctl")) {
        if (std::chrono::steady_clock::now() > until) return false;
        // The switch makes its control socket shortly after it starts and
        // tells nobody: poll for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// "Sent B bytes P pkt (dropped D, ..." of `tc -s qdisc show dev X`.
ShapedPath::Counters parseTc(const std::string& text) {
    ShapedPath::Counters c;
    std::istringstream in(text);
    std::string word, prev;
    while (in >> word) {
        if (prev == "Sent") c.bytesSent = std::stoull(word);
        if (word == "pkt") c.packetsSent = std::stoull(prev);
        if (prev == "(dropped") c.dropped = std::stoull(word.substr(0, word.find(',')));
        prev = word;
    }
    return c;
}

}  // namespace

Error runCommand(const std::vector<std::string>& argv) {
    testsupport::Child c(argv, quiet());
    if (!c.started()) return Error(argv[0] + ": " + c.startError());
    auto status = c.wait(std::chrono::seconds(20));
    c.drain();
    if (status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        return Error(line + "failed: " + c.text(testsupport::Output::Out) +
                     c.text(testsupport::Output::Err));
    }
    return {};
}

Result<std::unique_ptr<ShapedPath>> ShapedPath::start(const Options& options) {
    std::unique_ptr<ShapedPath> p(new ShapedPath());
    p->options_ = options;
    if (Error e = p->setUp()) return e;
    return p;
}

Error ShapedPath::setUp() {
    const int n = pathCount.fetch_add(1);
    const auto pid = static_cast<unsigned>(getpid());
    const std::string tag = std::to_string(pid) + "x" + std::to_string(n);
    ns_ = "qr-shaped-" + tag;
    // Interface names have at most 15 characters.
    hostTap_ = "qsa" + std::to_string(pid % 10'000'000) + "x" + std::to_string(n % 10);
    peerTap_ = "qsb" + std::to_string(pid % 10'000'000) + "x" + std::to_string(n % 10);
    const std::string net =
        "10." + std::to_string((pid >> 8) % 256) + "." + std::to_string(pid % 256) + ".";
    const int base = 4 * (n % 64);
    host_ = net + std::to_string(base + 1);
    peer_ = net + std::to_string(base + 2);
    dir_ = std::make_unique<testsupport::TempDir>("qr-vde");

    if (Error e = runCommand({"ip", "netns", "add", ns_})) return e;
    nsMade_ = true;
    if (Error e = runCommand(inPeer({"ip", "link", "set", "lo", "up"}))) return e;
    const std::string hostSwitch = dir_->file("host"), peerSwitch = dir_->file("peer");
    daemons_.push_back(daemon({"vde_switch", "-s", hostSwitch, "-t", hostTap_}));
    daemons_.push_back(daemon(inPeer({"vde_switch", "-s", peerSwitch, "-t", peerTap_})));
    for (const auto& d : daemons_)
        if (!d->started()) return Error("vde_switch: " + d->startError());
    if (!waitForSocket(hostSwitch, std::chrono::seconds(10)) ||
        !waitForSocket(peerSwitch, std::chrono::seconds(10)))
        return Error("vde_switch made no control socket (is vde2 installed?)");
    daemons_.push_back(daemon({"wirefilter", "-v", hostSwitch + ":" + peerSwitch, "-d",
                               std::to_string(options_.oneWayDelayMs)}));
    if (!daemons_.back()->started()) return Error("wirefilter: " + daemons_.back()->startError());

    const std::vector<std::vector<std::string>> steps = {
        {"ip", "addr", "add", host_ + "/30", "dev", hostTap_},
        {"ip", "link", "set", hostTap_, "up"},
        inPeer({"ip", "addr", "add", peer_ + "/30", "dev", peerTap_}),
        inPeer({"ip", "link", "set", peerTap_, "up"}),
    };
    for (const auto& s : steps)
        if (Error e = runCommand(s)) return e;
    if (options_.rateKbit > 0) {
        // The bucket holds three full packets, so the rate holds over a few
        // milliseconds already; the queue behind it takes queueMs at the rate.
        const int64_t queueBytes = options_.rateKbit * 1000 / 8 * options_.queueMs / 1000;
        for (bool ours : {true, false}) {
            std::vector<std::string> tc = {"tc",
                                           "qdisc",
                                           "add",
                                           "dev",
                                           ours ? hostTap_ : peerTap_,
                                           "root",
                                           "tbf",
                                           "rate",
                                           std::to_string(options_.rateKbit) + "kbit",
                                           "burst",
                                           "4500",
                                           "limit",
                                           std::to_string(std::max<int64_t>(queueBytes, 4500))};
            if (Error e = runCommand(ours ? tc : inPeer(tc))) return e;
        }
    }
    return {};
}

ShapedPath::~ShapedPath() {
    // The wire first, then the switches (their taps go with them).
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) (*it)->kill();
    daemons_.clear();
    if (nsMade_) (void)runCommand({"ip", "netns", "del", ns_});
}

std::vector<std::string> ShapedPath::inPeer(std::vector<std::string> argv) const {
    // A full path: peer programs are started without a PATH lookup.
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns_});
    return argv;
}

ShapedPath::Counters ShapedPath::outbound() const {
    testsupport::Child c({"tc", "-s", "qdisc", "show", "dev", hostTap_}, quiet());
    c.wait(std::chrono::seconds(10));
    c.drain();
    return parseTc(c.text(testsupport::Output::Out));
}

}  // namespace qr::testpeer
