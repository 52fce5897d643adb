#include "rtc/impl/ice_transport.h"

#include <fmt/core.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "rtc/impl/ice_url.h"
#include "rtc/impl/threads.h"
#include "rtc/impl/udp_batch.h"

namespace qr::rtc {

struct IceTransport::Server {
    IceUrl url;
    std::string username;
    std::string credential;
    IceTransport* owner = nullptr;
};

namespace {

constexpr guint kComponent = 1;

void onNewCandidate(NiceAgent*, NiceCandidate* c, gpointer self) {
    static_cast<IceTransport*>(self)->handleNewCandidate(c);
}
void onGatheringDone(NiceAgent*, guint, gpointer self) {
    static_cast<IceTransport*>(self)->handleGatheringDone();
}
void onComponentState(NiceAgent*, guint, guint, guint state, gpointer self) {
    static_cast<IceTransport*>(self)->handleComponentState(state);
}
void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self) {
    static_cast<IceTransport*>(self)->handleSelectedPair();
}
void onRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    static_cast<IceTransport*>(self)->handleRecv(buf, len);
}

bool isIpLiteral(const std::string& host) { return g_hostname_is_ip_address(host.c_str()); }

}  // namespace

void GObjectUnref::operator()(void* object) const { g_object_unref(object); }

IceTransport::IceTransport(EventLoop& loop, Listener* listener)
    : loop_(loop), listener_(listener) {}

Result<std::unique_ptr<IceTransport>> IceTransport::create(EventLoop& loop, Listener* listener,
                                                           Mode mode, CandidatePolicy policy) {
    std::unique_ptr<IceTransport> t(new IceTransport(loop, listener));
    NiceAgent* agent =
        nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245,
                            static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                         NICE_AGENT_OPTION_CONSENT_FRESHNESS));
    if (!agent) return Error("ice: cannot create the agent");
    t->agent_ = agent;
    g_object_set(agent, "controlling-mode", mode == Mode::Controlling ? TRUE : FALSE, "ice-tcp",
                 FALSE, "upnp", FALSE, "force-relay",
                 policy == CandidatePolicy::RelayOnly ? TRUE : FALSE, nullptr);

    // libnice leaves loopback out of its gathering. In a namespace where
    // loopback is all there is, use it rather than gather nothing.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    if (!ips) {
        for (const char* ip : {"127.0.0.1", "::1"}) {
            NiceAddress addr;
            nice_address_init(&addr);
            if (nice_address_set_from_string(&addr, ip)) nice_agent_add_local_address(agent, &addr);
        }
    }
    g_list_free_full(ips, g_free);

    t->stream_ = nice_agent_add_stream(agent, 1);
    if (t->stream_ == 0) return Error("ice: cannot add a stream");
    nice_agent_set_stream_name(agent, t->stream_, "application");
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(agent, t->stream_, &ufrag, &pwd))
        return Error("ice: no local credentials");
    t->ufrag_ = ufrag;
    t->pwd_ = pwd;
    g_free(ufrag);
    g_free(pwd);

    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(onNewCandidate), t.get());
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(onGatheringDone), t.get());
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(onComponentState), t.get());
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(onSelectedPair), t.get());
    nice_agent_attach_recv(agent, t->stream_, kComponent, loop.context(), onRecv, t.get());
    return t;
}

IceTransport::~IceTransport() { stop(); }

void IceTransport::gather(const std::vector<IceServer>& servers) {
    QR_ASSERT_ON(loop_);
    if (gatheringStarted_ || !agent_) return;
    gatheringStarted_ = true;
    std::vector<Server> wanted;
    bool haveStun = false;
    for (const auto& s : servers) {
        for (const auto& u : s.urls) {
            auto url = parseIceUrl(u);
            if (!url) {
                log::printf("warning: rtc: ignoring ICE server URL {:?}", u);
                continue;
            }
            if (url->scheme == IceUrl::Scheme::Stun) {
                if (haveStun) continue;
                haveStun = true;
            } else if (url->scheme == IceUrl::Scheme::Stuns) {
                continue;  // libnice has no STUN over TLS
            }
            wanted.push_back(Server{*url, s.username, s.credential, this});
        }
    }
    for (auto& s : wanted) {
        if (isIpLiteral(s.url.host)) {
            resolved(s, s.url.host);
            continue;
        }
        // The lookup's data lives on its cancellable, which the lookup holds
        // until its callback has run or its source was dropped with the loop:
        // either way it is freed, and a late callback finds `owner` cleared.
        GCancellable* cancel = g_cancellable_new();
        auto* data = new Server(s);
        g_object_set_data_full(G_OBJECT(cancel), "server", data,
                               [](gpointer p) { delete static_cast<Server*>(p); });
        lookups_.emplace_back(cancel);
        ++pendingLookups_;
        g_resolver_lookup_by_name_async(
            g_resolver_get_default(), s.url.host.c_str(), cancel,
            [](GObject* resolver, GAsyncResult* res, gpointer user) {
                auto* c = static_cast<GCancellable*>(user);
                auto* server = static_cast<Server*>(g_object_get_data(G_OBJECT(c), "server"));
                GError* err = nullptr;
                GList* addrs = g_resolver_lookup_by_name_finish(G_RESOLVER(resolver), res, &err);
                IceTransport* self = server ? server->owner : nullptr;
                std::string ip;
                if (addrs) {
                    // Prefer IPv4: relays and STUN servers are reached over it.
                    for (GList* a = addrs; a; a = a->next) {
                        auto* ia = G_INET_ADDRESS(a->data);
                        if (g_inet_address_get_family(ia) == G_SOCKET_FAMILY_IPV4 || ip.empty()) {
                            gchar* s = g_inet_address_to_string(ia);
                            ip = s;
                            g_free(s);
                            if (g_inet_address_get_family(ia) == G_SOCKET_FAMILY_IPV4) break;
                        }
                    }
                    g_resolver_free_addresses(addrs);
                }
                if (err) g_error_free(err);
                if (self) {
                    // Held to the end of this callback: the server lives on it.
                    std::unique_ptr<GCancellable, GObjectUnref> held;
                    for (auto it = self->lookups_.begin(); it != self->lookups_.end(); ++it) {
                        if (it->get() == c) {
                            held = std::move(*it);
                            self->lookups_.erase(it);
                            break;
                        }
                    }
                    --self->pendingLookups_;
                    if (ip.empty()) {
                        log::printf("warning: rtc: cannot resolve ICE server {:?}",
                                    server->url.host);
                        self->resolveFailed();
                    } else {
                        self->resolved(*server, ip);
                    }
                }
            },
            cancel);
    }
    if (pendingLookups_ == 0) startGathering();
}

void IceTransport::resolved(const Server& s, const std::string& ip) {
    QR_ASSERT_ON(loop_);
    NiceAgent* agent = agent_;
    if (!agent) return;
    if (s.url.scheme == IceUrl::Scheme::Stun) {
        g_object_set(agent, "stun-server", ip.c_str(), "stun-server-port",
                     static_cast<guint>(s.url.port), nullptr);
    } else {
        NiceRelayType type = s.url.scheme == IceUrl::Scheme::Turns       ? NICE_RELAY_TYPE_TURN_TLS
                             : s.url.transport == IceUrl::Transport::Tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                         : NICE_RELAY_TYPE_TURN_UDP;
        if (nice_agent_set_relay_info(agent, stream_, kComponent, ip.c_str(), s.url.port,
                                      s.username.c_str(), s.credential.c_str(), type))
            ++relays_;
    }
    if (pendingLookups_ == 0 && gatheringStarted_) startGathering();
}

void IceTransport::resolveFailed() {
    if (pendingLookups_ == 0) startGathering();
}

void IceTransport::startGathering() {
    QR_ASSERT_ON(loop_);
    NiceAgent* agent = agent_;
    if (!agent) return;
    if (!nice_agent_gather_candidates(agent, stream_)) {
        log::line("warning: rtc: ICE gathering failed to start");
        listener_->onGatheringDone();
    }
}

Error IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
    QR_ASSERT_ON(loop_);
    NiceAgent* agent = agent_;
    if (!agent) return Error("ice: closed");
    if (!nice_agent_set_remote_credentials(agent, stream_, ufrag.c_str(), pwd.c_str()))
        return Error("ice: bad remote credentials");
    return {};
}

Error IceTransport::addRemoteCandidate(const std::string& candidate) {
    QR_ASSERT_ON(loop_);
    NiceAgent* agent = agent_;
    if (!agent) return Error("ice: closed");
    std::string line = candidate.rfind("a=", 0) == 0 ? candidate : "a=" + candidate;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, stream_, line.c_str());
    if (!c) {
        // mDNS (".local") host names cannot be resolved here; such a
        // candidate is useless rather than wrong.
        if (candidate.find(".local ") != std::string::npos) return {};
        return Error(fmt::format("ice: cannot parse candidate {:?}", candidate));
    }
    Error result;
    if (c->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
        c->component_id = kComponent;
        GSList* list = g_slist_append(nullptr, c);
        if (nice_agent_set_remote_candidates(agent, stream_, kComponent, list) < 0)
            result = Error("ice: candidate refused");
        g_slist_free(list);
    }
    nice_candidate_free(c);
    return result;
}

void IceTransport::remoteGatheringDone() {
    if (NiceAgent* agent = agent_) nice_agent_peer_candidate_gathering_done(agent, stream_);
}

bool IceTransport::send(const uint8_t* data, size_t len) {
    NiceAgent* agent = agent_.load(std::memory_order_acquire);
    if (!agent) return false;
    return nice_agent_send(agent, stream_, kComponent, static_cast<guint>(len),
                           reinterpret_cast<const gchar*>(data)) >= 0;
}

void IceTransport::sendBatch(const Records& datagrams) {
    QR_ASSERT_ON(loop_);
    if (datagrams.ends.empty()) return;
    if (direct_ && agent_.load(std::memory_order_acquire)) {
        sendDirect(datagrams);
        return;
    }
    DatagramTransport::sendBatch(datagrams);
}

void IceTransport::sendDirect(const Records& all) {
    std::vector<UdpMessage> planned = planUdpMessages(all, gso_ ? Gso::On : Gso::Off);
    constexpr size_t kControl = CMSG_SPACE(sizeof(uint16_t));
    // Kept across batches: their memory is reused.
    std::vector<mmsghdr>& msgs = sendMsgs_;
    std::vector<iovec>& iovs = sendIovs_;
    std::vector<char>& control = sendControl_;
    msgs.resize(planned.size());
    iovs.resize(planned.size());
    control.assign(planned.size() * kControl, 0);
    for (size_t k = 0; k < planned.size(); ++k) {
        const UdpMessage& p = planned[k];
        iovs[k].iov_base = const_cast<uint8_t*>(all.bytes.data() + p.offset);
        iovs[k].iov_len = p.bytes;
        msghdr& h = msgs[k].msg_hdr;
        h = {};
        h.msg_name = &direct_->remote;
        h.msg_namelen = direct_->remoteLen;
        h.msg_iov = &iovs[k];
        h.msg_iovlen = 1;
        if (p.segment) {
            h.msg_control = control.data() + k * kControl;
            h.msg_controllen = kControl;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            std::memcpy(CMSG_DATA(c), &p.segment, sizeof p.segment);
        }
    }
    size_t done = 0;
    while (done < msgs.size()) {
        int n =
            sendmmsg(direct_->fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const bool noGso = n < 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT ||
                                     errno == EOPNOTSUPP);
        if (noGso && planned[done].segment && gso_) {
            // This kernel or route takes no GSO: the rest one by one, from
            // now on always.
            gso_ = false;
            Records rest;
            all.forEach([&, i = size_t{0}](const uint8_t* d, size_t len) mutable {
                if (i++ >= planned[done].first) rest.append(d, len);
            });
            sendDirect(rest);
            return;
        }
        // A full socket buffer or a path gone: what is left is lost, as a
        // datagram on the wire may be.
        return;
    }
}

void IceTransport::updateDirectPath() {
    QR_ASSERT_ON(loop_);
    direct_.reset();
    NiceAgent* agent = agent_;
    if (!agent) return;
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(agent, stream_, kComponent, &local, &remote)) return;
    if (!local || !remote || local->type == NICE_CANDIDATE_TYPE_RELAYED ||
        local->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
        remote->transport != NICE_CANDIDATE_TRANSPORT_UDP)
        return;
    GSocket* s = nice_agent_get_selected_socket(agent, stream_, kComponent);
    if (!s) return;
    DirectPath d;
    d.socket.reset(s);
    d.fd = g_socket_get_fd(s);
    d.remoteLen = static_cast<socklen_t>(
        nice_address_ip_version(&remote->addr) == 6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&d.remote));
    if (d.fd < 0 || g_socket_get_socket_type(s) != G_SOCKET_TYPE_DATAGRAM) return;
    direct_ = std::move(d);
}

void IceTransport::stop() {
    direct_.reset();
    NiceAgent* agent = agent_.exchange(nullptr);
    for (auto& cancel : lookups_) {
        if (auto* s = static_cast<Server*>(g_object_get_data(G_OBJECT(cancel.get()), "server")))
            s->owner = nullptr;
        g_cancellable_cancel(cancel.get());
    }
    lookups_.clear();
    if (!agent) return;
    nice_agent_attach_recv(agent, stream_, kComponent, loop_.context(), nullptr, nullptr);
    if (relays_ > 0) releaseRelays(agent);
    g_signal_handlers_disconnect_by_data(agent, this);
    g_object_unref(agent);
}

void IceTransport::releaseRelays(NiceAgent* agent) {
    // Tell the TURN servers to drop our allocations (otherwise they linger
    // for their lifetime). On loopback or a LAN that takes a round trip; it
    // is given at most 100 ms so that close stays immediate. The flag lives
    // on the heap: a reply after the deadline must find it.
    struct Done {
        bool done = false;
    };
    auto* d = new Done;
    nice_agent_close_async(
        agent, [](GObject*, GAsyncResult*, gpointer p) { static_cast<Done*>(p)->done = true; }, d);
    gint64 deadline = g_get_monotonic_time() + 100 * G_TIME_SPAN_MILLISECOND;
    GSource* wake = g_timeout_source_new(100);
    g_source_set_callback(
        wake, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, loop_.context());
    while (!d->done && g_get_monotonic_time() < deadline)
        g_main_context_iteration(loop_.context(), TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
    if (d->done) delete d;
}

void IceTransport::handleNewCandidate(void* candidate) {
    QR_ASSERT_ON(loop_);
    NiceAgent* agent = agent_;
    if (!agent) return;
    auto* c = static_cast<NiceCandidate*>(candidate);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
    if (!sdp) return;
    std::string line = sdp;
    g_free(sdp);
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    listener_->onLocalCandidate(line);
}

void IceTransport::handleGatheringDone() { listener_->onGatheringDone(); }

void IceTransport::handleComponentState(unsigned state) {
    QR_ASSERT_ON(loop_);
    State next = state_;
    switch (state) {
        case NICE_COMPONENT_STATE_CONNECTING:
            next = everConnected_ ? State::Disconnected : State::Checking;
            break;
        case NICE_COMPONENT_STATE_CONNECTED:
        case NICE_COMPONENT_STATE_READY:
            next = State::Connected;
            everConnected_ = true;
            break;
        case NICE_COMPONENT_STATE_FAILED:
            next = State::Failed;
            break;
        case NICE_COMPONENT_STATE_DISCONNECTED:
            if (everConnected_) next = State::Disconnected;
            break;
        default:
            break;
    }
    if (next == state_) return;
    state_ = next;
    // Only a connected pair may be written to past libnice: it stops sending
    // itself once consent is lost.
    if (next == State::Connected)
        updateDirectPath();
    else
        direct_.reset();
    listener_->onIceState(next);
}

void IceTransport::handleSelectedPair() {
    QR_ASSERT_ON(loop_);
    NiceAgent* agent = agent_;
    if (!agent) return;
    // Bulk data channels overrun the default UDP receive buffer; a larger
    // one costs nothing when idle.
    if (GSocket* s = nice_agent_get_selected_socket(agent, stream_, kComponent)) {
        int fd = g_socket_get_fd(s);
        int size = 4 * 1024 * 1024;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        g_object_unref(s);
    }
    if (state_ == State::Connected) updateDirectPath();
}

void IceTransport::handleRecv(const char* buf, unsigned len) {
    listener_->onIcePacket(reinterpret_cast<const uint8_t*>(buf), len);
}

}  // namespace qr::rtc
