#include "rtc/impl/sctp_transport.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/thread_name.h"
#include "rtc/impl/crc32c.h"
#include "rtc/impl/threads.h"

namespace qr::rtc {
namespace {

// Messages larger than this are dropped while being reassembled: far above
// the 262,144 bytes we announce, and a bound on memory a peer can make us hold.
constexpr size_t kMaxReassembly = size_t{16} * 1024 * 1024;
// One read takes a whole 256 KiB message, or a part of a larger one.
constexpr size_t kReadChunk = 256 * 1024 + 1024;

constexpr int kTickMs = 10;

void debugPrint(const char*, ...) {}

}  // namespace

// usrsctp (one stack per process) and the registry of the transports that
// use it. Every transport holds a reference: the first one made starts
// usrsctp and the timer thread "qr-sctp-timer", which drives usrsctp's
// timers (its threaded mode would also start raw-socket receive threads we
// have no use for); the last one let go stops and joins that thread and
// finishes usrsctp. usrsctp's callbacks come only while a stack exists (from
// a transport's call into usrsctp, from the timer thread, or from the
// finishing itself) and find it through current(); they find their
// transport by its token, so one that comes late finds nothing instead of
// freed memory.
class SctpStack {
  public:
    // The stack of the process, started when there is none.
    static std::shared_ptr<SctpStack> acquire();
    // The stack that exists, for usrsctp's callbacks; null when none does.
    static SctpStack* current() { return current_.load(std::memory_order_acquire); }
    static size_t liveTransports();

    SctpStack();
    ~SctpStack();
    SctpStack(const SctpStack&) = delete;
    SctpStack& operator=(const SctpStack&) = delete;

    uintptr_t add(const std::shared_ptr<SctpTransport>& t);
    void remove(uintptr_t token);
    std::shared_ptr<SctpTransport> find(uintptr_t token);

  private:
    static void timerLoop(const std::stop_token& stop);

    // A stack starts only once the one before has finished usrsctp.
    static std::mutex lifeMutex_;  // guards live_, running_, initialized_
    static std::condition_variable finished_;
    static std::weak_ptr<SctpStack> live_;
    static bool running_;
    // usrsctp is initialised (a stack that could not finish it leaves it so).
    static bool initialized_;
    static std::atomic<SctpStack*> current_;

    std::mutex transportsMutex_;  // guards transports_, nextToken_
    std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>> transports_;
    uintptr_t nextToken_ = 1;
    std::jthread timer_;  // last: started once the rest exists
};

std::mutex SctpStack::lifeMutex_;
std::condition_variable SctpStack::finished_;
std::weak_ptr<SctpStack> SctpStack::live_;
bool SctpStack::running_ = false;
bool SctpStack::initialized_ = false;
std::atomic<SctpStack*> SctpStack::current_{nullptr};

std::shared_ptr<SctpStack> SctpStack::acquire() {
    std::unique_lock<std::mutex> lock(lifeMutex_);
    if (auto s = live_.lock()) return s;
    // The last owner of the previous stack may still be finishing it.
    finished_.wait(lock, [] { return !running_; });
    auto s = std::make_shared<SctpStack>();
    live_ = s;
    running_ = true;
    return s;
}

size_t SctpStack::liveTransports() {
    std::shared_ptr<SctpStack> s;
    {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        s = live_.lock();
    }
    if (!s) return 0;
    std::lock_guard<std::mutex> lock(s->transportsMutex_);
    return s->transports_.size();
}

SctpStack::SctpStack() {
    // Still up when the last stack could not finish it (an association that
    // never went): initialising it again would leak what it holds.
    if (!initialized_) usrsctp_init_nothreads(0, &SctpTransport::onOutput, debugPrint);
    initialized_ = true;
    // The checksum is ours both ways (onOutput, handleData): usrsctp's own
    // is a byte-wise table, a quarter of this thread's time at full rate.
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_sendspace(SctpTransport::kSendBuffer);
    usrsctp_sysctl_set_sctp_recvspace(1024 * 1024);
    // RFC 8831 recommends a short delayed-SACK time for data channels.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    current_.store(this, std::memory_order_release);
    // Named before the first transport can report anything.
    std::latch named(1);
    timer_ = std::jthread([&named](const std::stop_token& stop) {
        setThreadName("qr-sctp-timer");
        named.count_down();
        timerLoop(stop);
    });
    named.wait();
}

SctpStack::~SctpStack() {
    timer_.request_stop();
    timer_.join();
    // usrsctp frees an aborted association on a later timer tick, and
    // finishes only once none is left: with no association alive, moving
    // its clock on does that at once instead of after 100-200 ms.
    bool finished = false;
    for (int i = 0; i < 1000 && !(finished = usrsctp_finish() == 0); ++i)
        usrsctp_handle_timers(1000);
    current_.store(nullptr, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        running_ = false;
        initialized_ = !finished;
    }
    finished_.notify_all();
}

void SctpStack::timerLoop(const std::stop_token& stop) {
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        next += std::chrono::milliseconds(kTickMs);
        std::this_thread::sleep_until(next);
        usrsctp_handle_timers(kTickMs);
    }
}

uintptr_t SctpStack::add(const std::shared_ptr<SctpTransport>& t) {
    std::lock_guard<std::mutex> lock(transportsMutex_);
    uintptr_t token = nextToken_++;
    transports_[token] = t;
    return token;
}

void SctpStack::remove(uintptr_t token) {
    std::lock_guard<std::mutex> lock(transportsMutex_);
    transports_.erase(token);
}

std::shared_ptr<SctpTransport> SctpStack::find(uintptr_t token) {
    std::lock_guard<std::mutex> lock(transportsMutex_);
    auto it = transports_.find(token);
    return it == transports_.end() ? nullptr : it->second.lock();
}

namespace {

std::shared_ptr<SctpTransport> lookup(uintptr_t token) {
    SctpStack* s = SctpStack::current();
    return s ? s->find(token) : nullptr;
}

template <class T>
int setOption(struct socket* s, int level, int name, const T& value) {
    return usrsctp_setsockopt(s, level, name, &value, sizeof value);
}

}  // namespace

size_t SctpTransport::liveCount() { return SctpStack::liveTransports(); }

SctpTransport::SctpTransport(EventLoop& loop, std::shared_ptr<DtlsTransport> dtls,
                             Listener* listener)
    : loop_(loop), dtls_(std::move(dtls)), listener_(listener) {}

Result<std::shared_ptr<SctpTransport>> SctpTransport::create(EventLoop& loop,
                                                             std::shared_ptr<DtlsTransport> dtls,
                                                             Listener* listener, uint16_t localPort,
                                                             uint16_t remotePort) {
    std::shared_ptr<SctpTransport> t(new SctpTransport(loop, std::move(dtls), listener));
    t->stack_ = SctpStack::acquire();
    t->token_ = t->stack_->add(t);
    if (Error e = t->open(localPort, remotePort)) {
        t->stop();
        return e;
    }
    return t;
}

SctpTransport::~SctpTransport() { stop(); }

Error SctpTransport::open(uint16_t localPort, uint16_t remotePort) {
    void* addr = reinterpret_cast<void*>(token_);
    usrsctp_register_address(addr);
    // No callbacks (with them usrsctp sends no upcalls, and it takes each
    // message out of its receive buffer as it arrives): an upcall tells that
    // data can be read or sent, and data is read with usrsctp_recvv while
    // the listener keeps up, so that a slow application closes the receive
    // window instead of piling messages up in memory.
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock_) return Error::sys("sctp: socket", errno);
    usrsctp_set_non_blocking(sock_, 1);
    usrsctp_set_upcall(sock_, &SctpTransport::onUpcall, addr);
    // Abort instead of a graceful shutdown on close: close() is immediate.
    struct linger lg {
        1, 0
    };
    setOption(sock_, SOL_SOCKET, SO_LINGER, lg);
    int buf = static_cast<int>(kSendBuffer);
    setOption(sock_, SOL_SOCKET, SO_SNDBUF, buf);
    int rbuf = 1024 * 1024;
    setOption(sock_, SOL_SOCKET, SO_RCVBUF, rbuf);
    int on = 1;
    setOption(sock_, IPPROTO_SCTP, SCTP_NODELAY, on);
    setOption(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
    struct sctp_assoc_value reset {};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
    setOption(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                          SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
        struct sctp_event ev {};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_type = type;
        ev.se_on = 1;
        setOption(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
    }
    struct sctp_initmsg init {};
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    setOption(sock_, IPPROTO_SCTP, SCTP_INITMSG, init);
    struct sctp_paddrparams pp {};
    pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
    pp.spp_flags = SPP_PMTUD_DISABLE;
    // usrsctp adds 10 bytes to this for AF_CONN and DTLS (AES-GCM) 37 more:
    // the datagrams stay within the 1,200 bytes that every path carries.
    pp.spp_pathmtu = 1200 - 37 - 10;
    setOption(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);

    struct sockaddr_conn local {};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(localPort);
    local.sconn_addr = addr;
    if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0)
        return Error::sys("sctp: bind", errno);
    struct sockaddr_conn remote = local;
    remote.sconn_port = htons(remotePort);
    if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS)
        return Error::sys("sctp: connect", errno);
    return {};
}

void SctpTransport::handleData(const uint8_t* data, size_t len) {
    QR_ASSERT_ON(loop_);
    if (stopped_) return;
    // With the checksum offloaded usrsctp takes every packet as sound.
    if (!crc32c::checkSctp(data, len)) return;
    usrsctp_conninput(reinterpret_cast<void*>(token_), data, len, 0);
}

SctpTransport::SendResult SctpTransport::send(uint16_t sid, uint32_t ppid, const uint8_t* data,
                                              size_t len) {
    QR_ASSERT_ON(loop_);
    if (stopped_ || !sock_ || closed_) return SendResult::Failed;
    struct sctp_sndinfo info {};
    info.snd_sid = sid;
    info.snd_ppid = htonl(ppid);
    info.snd_flags = SCTP_EOR;
    ssize_t n =
        usrsctp_sendv(sock_, data, len, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
    if (n >= 0) return SendResult::Ok;
    if (errno == EWOULDBLOCK || errno == EAGAIN) {
        blockedSize_ = len;
        // Space may have come free between the refusal and the line above.
        scheduleWritable();
        return SendResult::WouldBlock;
    }
    if (errno == EMSGSIZE) return SendResult::TooLarge;
    return SendResult::Failed;
}

void SctpTransport::resetStreams(const std::vector<uint16_t>& sids) {
    QR_ASSERT_ON(loop_);
    for (uint16_t sid : sids) pendingResets_.push_back(sid);
    tryResets();
}

void SctpTransport::tryResets() {
    QR_ASSERT_ON(loop_);
    if (pendingResets_.empty() || !sock_ || !connected_ || closed_) return;
    size_t size = sizeof(struct sctp_reset_streams) + pendingResets_.size() * sizeof(uint16_t);
    std::vector<uint8_t> buf(size);
    auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = static_cast<uint16_t>(pendingResets_.size());
    std::memcpy(srs->srs_stream_list, pendingResets_.data(),
                pendingResets_.size() * sizeof(uint16_t));
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs,
                           static_cast<socklen_t>(size)) == 0) {
        pendingResets_.clear();
    }
    // Otherwise a reset is in flight (EALREADY/EBUSY): retried when it ends.
}

void SctpTransport::stop() {
    if (stopped_.exchange(true)) return;
    if (sock_) {
        // With SO_LINGER {1, 0} this sends an ABORT, which tells the peer
        // at once that every channel is gone; output stays open for it.
        usrsctp_close(sock_);
        sock_ = nullptr;
    }
    outputStopped_ = true;
    if (token_) {
        usrsctp_deregister_address(reinterpret_cast<void*>(token_));
        stack_->remove(token_);
        token_ = 0;
    }
    // The last transport to let go finishes usrsctp here.
    stack_.reset();
}

// ---- usrsctp callbacks (any thread) ---------------------------------------

int SctpTransport::onOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    auto t = lookup(reinterpret_cast<uintptr_t>(addr));
    if (!t || t->outputStopped_) return -1;
    // usrsctp hands over its own copy of the packet, ours to finish.
    auto* packet = static_cast<uint8_t*>(buffer);
    crc32c::sealSctp(packet, length);
    return t->dtls_->write(packet, length) ? 0 : -1;
}

void SctpTransport::onUpcall(struct socket* sock, void* arg, int) {
    // Called with usrsctp's locks held: only note what can go on.
    int events = usrsctp_get_events(sock);
    if (events < 0 || !(events & (SCTP_EVENT_READ | SCTP_EVENT_WRITE))) return;
    auto t = lookup(reinterpret_cast<uintptr_t>(arg));
    if (!t || t->stopped_) return;
    if (events & SCTP_EVENT_READ) t->scheduleRead();
    if ((events & SCTP_EVENT_WRITE) && t->blockedSize_.load(std::memory_order_acquire) != 0)
        t->scheduleWritable();
}

void SctpTransport::scheduleWritable() {
    if (writableScheduled_.exchange(true)) return;
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    loop_.post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->writableScheduled_ = false;
        self->checkWritable();
    });
}

void SctpTransport::scheduleRead() {
    if (readScheduled_.exchange(true)) return;
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    loop_.post([weak] {
        if (auto self = weak.lock()) {
            self->readScheduled_ = false;
            self->resumeReading();
        }
    });
}

// ---- control thread --------------------------------------------------------

void SctpTransport::checkWritable() {
    QR_ASSERT_ON(loop_);
    size_t blocked = blockedSize_.load(std::memory_order_acquire);
    if (stopped_ || blocked == 0) return;
    // usrsctp calls "writable" from its low-water mark on, long before a
    // whole message fits: wake the sender only when the blocked message and
    // then some fit, so that it sends in batches instead of one by one.
    uint64_t used = sendBufferUsed();
    uint64_t need = std::max<uint64_t>(kSendThreshold, blocked + 4096);
    if (used + need > kSendBuffer && used != 0) return;  // the next SACK's upcall comes back here
    blockedSize_ = 0;
    listener_->onSctpWritable();
}

uint64_t SctpTransport::sendBufferUsed() {
    QR_ASSERT_ON(loop_);
    // Not in usrsctp.h of 0.9.5, but implemented: the bytes queued and not
    // yet acknowledged for the association.
    constexpr int kGetSndbufUse = 0x00001101;
    struct SockStat {
        sctp_assoc_t assocId;
        uint32_t totalSndbuf;
        uint32_t totalRecvBuf;
    } st{};
    st.assocId = assocId_;
    socklen_t len = sizeof st;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, kGetSndbufUse, &st, &len) != 0) return 0;
    return st.totalSndbuf;
}

void SctpTransport::resumeReading() {
    QR_ASSERT_ON(loop_);
    if (stopped_ || !sock_) return;
    if (readBuffer_.empty()) readBuffer_.resize(kReadChunk);
    for (;;) {
        if (!listener_->acceptingData()) return;  // until resumeReading() again
        struct sctp_rcvinfo info {};
        socklen_t infoLen = sizeof info;
        unsigned int infoType = 0;
        int flags = 0;
        struct sockaddr_conn from {};
        socklen_t fromLen = sizeof from;
        ssize_t n = usrsctp_recvv(sock_, readBuffer_.data(), readBuffer_.size(),
                                  reinterpret_cast<struct sockaddr*>(&from), &fromLen, &info,
                                  &infoLen, &infoType, &flags);
        if (n < 0) return;  // EWOULDBLOCK: the upcall tells when there is more
        if (n == 0 && !(flags & MSG_NOTIFICATION)) return;  // shut down
        if (stopped_) return;
        std::string data(readBuffer_.data(), static_cast<size_t>(n));
        if (flags & MSG_NOTIFICATION) {
            handleNotification(data);
            continue;
        }
        deliver(info.rcv_sid, ntohl(info.rcv_ppid), (flags & MSG_EOR) != 0, std::move(data));
    }
}

void SctpTransport::deliver(uint16_t sid, uint32_t ppid, bool eor, std::string data) {
    QR_ASSERT_ON(loop_);
    if (eor && !partial_.count(sid)) {
        listener_->onSctpMessage(sid, ppid, std::move(data));
        return;
    }
    Reassembly& r = partial_[sid];
    if (!r.dropping && r.data.size() + data.size() > kMaxReassembly) {
        // Oversized: drop what we have and everything up to its end.
        r.dropping = true;
        std::string().swap(r.data);
    }
    if (!r.dropping) r.data += data;
    if (!eor) return;
    bool deliver = !r.dropping;
    std::string msg = std::move(r.data);
    partial_.erase(sid);
    if (deliver) listener_->onSctpMessage(sid, ppid, std::move(msg));
}

void SctpTransport::handleNotification(const std::string& data) {
    QR_ASSERT_ON(loop_);
    union sctp_notification n;
    if (data.size() < sizeof(n.sn_header)) return;
    std::memset(&n, 0, sizeof n);
    std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
    switch (n.sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE:
            switch (n.sn_assoc_change.sac_state) {
                case SCTP_COMM_UP:
                    assocId_ = n.sn_assoc_change.sac_assoc_id;
                    if (!connected_ && !closed_) {
                        connected_ = true;
                        listener_->onSctpConnected();
                        tryResets();
                    }
                    break;
                case SCTP_COMM_LOST:
                case SCTP_SHUTDOWN_COMP:
                case SCTP_CANT_STR_ASSOC:
                    if (!closed_) {
                        closed_ = true;
                        listener_->onSctpClosed();
                    }
                    break;
                default:
                    break;
            }
            break;
        case SCTP_SHUTDOWN_EVENT:
            if (!closed_) {
                closed_ = true;
                listener_->onSctpClosed();
            }
            break;
        case SCTP_STREAM_RESET_EVENT: {
            const auto& ev = n.sn_strreset_event;
            if (data.size() < sizeof(struct sctp_stream_reset_event)) break;
            size_t count = (std::min<size_t>(ev.strreset_length, data.size()) -
                            sizeof(struct sctp_stream_reset_event)) /
                           sizeof(uint16_t);
            std::vector<uint16_t> sids(count);
            std::memcpy(sids.data(), data.data() + sizeof(struct sctp_stream_reset_event),
                        count * sizeof(uint16_t));
            bool ok = !(ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED));
            if (ok && (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) {
                for (uint16_t sid : sids) partial_.erase(sid);
                listener_->onSctpIncomingReset(sids);
            }
            tryResets();
            break;
        }
        case SCTP_SENDER_DRY_EVENT:
            listener_->onSctpWritable();
            break;
        default:
            break;
    }
}

}  // namespace qr::rtc
