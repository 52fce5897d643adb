// Our offerer against our own answerer, in one process over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "loopback_pair.h"

namespace qr::rtc::testing {
namespace {

TEST(PeerConnection, ChannelsOpenAndCarryMessagesBothWays) {
    Pair p;
    p.create();
    std::vector<DataChannelPtr> local;
    std::vector<std::string> labels = {"frames", "input", "file", "shell"};
    std::vector<int> opened(labels.size(), 0);
    std::vector<std::vector<Message>> got(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        auto ch = p.offerer->createDataChannel(labels[i]);
        ASSERT_TRUE(ch.ok());
        (*ch)->onOpen([&, i] { p.w.update([&] { opened[i]++; }); });
        (*ch)->onMessage([&, i](const Message& m) { p.w.update([&] { got[i].push_back(m); }); });
        EXPECT_EQ((*ch)->readyState(), ChannelState::Connecting);
        local.push_back(*ch);
    }
    p.connect();
    ASSERT_TRUE(p.w.waitFor([&] {
        for (int o : opened)
            if (o != 1) return false;
        return p.remoteChannels.size() == labels.size();
    }));
    // The answerer echoes everything it gets.
    for (auto& rc : p.remoteChannels) {
        DataChannel* raw = rc.get();
        rc->onMessage([raw](const Message& m) {
            if (m.binary)
                raw->sendBinary(m.data);
            else
                raw->sendText(m.data);
        });
    }
    {
        auto held = p.w.hold();
        for (size_t i = 0; i < labels.size(); ++i)
            EXPECT_EQ(p.remoteChannels[i]->label(), labels[i]);
    }
    const size_t sizes[] = {0, 1, 1000, 16384, 65536, 262144};
    for (size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(local[i]->readyState(), ChannelState::Open);
        EXPECT_EQ(local[i]->maxMessageSize(), 262144u);
        for (size_t s : sizes) {
            std::string text(s, static_cast<char>('a' + i));
            std::string bin(s, '\0');
            for (size_t k = 0; k < s; ++k) bin[k] = static_cast<char>(k * 7 + i);
            ASSERT_FALSE(local[i]->sendText(text));
            ASSERT_FALSE(local[i]->sendBinary(bin));
        }
    }
    ASSERT_TRUE(p.w.waitFor([&] {
        for (auto& g : got)
            if (g.size() != 2 * std::size(sizes)) return false;
        return true;
    }));
    for (size_t i = 0; i < labels.size(); ++i) {
        for (size_t k = 0; k < std::size(sizes); ++k) {
            const Message& t = got[i][2 * k];
            const Message& b = got[i][2 * k + 1];
            EXPECT_FALSE(t.binary);
            EXPECT_TRUE(b.binary);
            EXPECT_EQ(t.data, std::string(sizes[k], static_cast<char>('a' + i)));
            ASSERT_EQ(b.data.size(), sizes[k]);
            for (size_t j = 0; j < sizes[k]; ++j)
                ASSERT_EQ(b.data[j], static_cast<char>(j * 7 + i));
        }
    }
    EXPECT_TRUE(local[0]->sendBinary(std::string(262145, 'x'))) << "over the remote maximum";
    p.offerer->close();
    p.answerer->close();
}

}  // namespace
}  // namespace qr::rtc::testing

namespace qr::rtc::testing {
namespace {

// One channel per label on an offerer connected to our answerer, with
// per-channel counters of what the offerer's callbacks saw.
struct Connected {
    Pair p;
    std::vector<DataChannelPtr> local;
    std::vector<int> opens, closes;
    std::vector<std::vector<Message>> got;

    explicit Connected(std::vector<std::string> labels, Options o = {}, Options answerer = {}) {
        p.create(o);
        (void)answerer;
        opens.assign(labels.size(), 0);
        closes.assign(labels.size(), 0);
        got.resize(labels.size());
        for (size_t i = 0; i < labels.size(); ++i) {
            auto ch = p.offerer->createDataChannel(labels[i]);
            EXPECT_TRUE(ch.ok());
            (*ch)->onOpen([this, i] { p.w.update([&] { opens[i]++; }); });
            (*ch)->onClose([this, i] { p.w.update([&] { closes[i]++; }); });
            (*ch)->onMessage(
                [this, i](const Message& m) { p.w.update([&] { got[i].push_back(m); }); });
            local.push_back(*ch);
        }
    }
    ~Connected() { p.closeAll(); }
    bool open() {
        p.connect();
        return p.w.waitFor([&] {
            for (int o : opens)
                if (o != 1) return false;
            return p.remoteChannels.size() == opens.size();
        });
    }
    DataChannelPtr remote(const std::string& label) {
        auto held = p.w.hold();
        for (auto& c : p.remoteChannels)
            if (c->label() == label) return c;
        return nullptr;
    }
};

// A channel made after the answer (before or after the association is up)
// takes the next id of our parity and opens in band like the others.
TEST(PeerConnection, ChannelsMadeAfterTheAnswerOpenAndCarryMessages) {
    Pair p;
    p.create();
    auto input = p.offerer->createDataChannel("input");
    ASSERT_TRUE(input.ok());
    p.signal();
    auto early = p.offerer->createDataChannel("frames");
    ASSERT_TRUE(early.ok()) << early.error().text();
    int opened = 0;
    (*early)->onOpen([&] { p.w.update([&] { opened++; }); });
    ASSERT_TRUE(p.w.waitFor([&] { return Pair::reached(p.offererStates, PeerState::Connected); }));
    ASSERT_TRUE(p.w.waitFor([&] { return p.remoteChannels.size() == 2; }));
    auto late = p.offerer->createDataChannel("late");
    ASSERT_TRUE(late.ok()) << late.error().text();
    (*late)->onOpen([&] { p.w.update([&] { opened++; }); });
    ASSERT_TRUE(p.w.waitFor([&] { return p.remoteChannels.size() == 3; }));
    std::vector<std::string> got;
    {
        auto held = p.w.hold();
        std::vector<std::string> labels;
        for (auto& rc : p.remoteChannels) {
            labels.push_back(rc->label());
            rc->onMessage(
                [&p, &got](const Message& m) { p.w.update([&] { got.push_back(m.data); }); });
        }
        std::sort(labels.begin(), labels.end());
        EXPECT_EQ(labels, (std::vector<std::string>{"frames", "input", "late"}));
    }
    ASSERT_TRUE(p.w.waitFor([&] { return opened == 2; }));
    ASSERT_TRUE((*input)->id() && (*early)->id() && (*late)->id());
    std::set<int> ids{*(*input)->id(), *(*early)->id(), *(*late)->id()};
    EXPECT_EQ(ids.size(), 3u);
    for (int id : ids) EXPECT_EQ(id % 2, *(*input)->id() % 2);
    ASSERT_FALSE((*early)->sendText("one"));
    ASSERT_FALSE((*late)->sendText("two"));
    ASSERT_TRUE(p.w.waitFor([&] { return got.size() == 2; }));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST(PeerConnectionClose, ClosingOneChannelLocallyClosesItOnBothSidesOnly) {
    Connected c({"a", "b"});
    ASSERT_TRUE(c.open());
    auto ra = c.remote("a");
    int remoteCloses = 0;
    ra->onClose([&] { c.p.w.update([&] { remoteCloses++; }); });
    c.local[0]->close();
    c.local[0]->close();  // twice is harmless
    EXPECT_TRUE(c.local[0]->sendText("late"));
    ASSERT_TRUE(c.p.w.waitFor([&] { return c.closes[0] == 1 && remoteCloses == 1; }));
    EXPECT_EQ(c.local[0]->readyState(), ChannelState::Closed);
    EXPECT_EQ(ra->readyState(), ChannelState::Closed);
    // The other channel still works.
    ASSERT_FALSE(c.remote("b")->sendText("still here"));
    ASSERT_TRUE(c.p.w.waitFor([&] { return c.got[1].size() == 1; }));
    EXPECT_EQ(c.got[1][0].data, "still here");
    EXPECT_EQ(c.closes[1], 0);
    c.p.offerer->close();
    auto held = c.p.w.hold();
    EXPECT_EQ(c.closes[0], 1) << "fires exactly once";
    EXPECT_EQ(c.closes[1], 1);
}

TEST(PeerConnectionClose, TheRemoteClosingAChannelFiresOurCloseOnce) {
    Connected c({"a", "b"});
    ASSERT_TRUE(c.open());
    c.remote("b")->close();
    ASSERT_TRUE(c.p.w.waitFor([&] { return c.closes[1] == 1; }));
    EXPECT_EQ(c.local[1]->readyState(), ChannelState::Closed);
    EXPECT_EQ(c.local[0]->readyState(), ChannelState::Open);
    c.p.offerer->close();
    auto held = c.p.w.hold();
    EXPECT_EQ(c.closes[1], 1);
    EXPECT_EQ(c.closes[0], 1);
}

TEST(PeerConnectionClose, CloseFiresEveryChannelCloseThenClosedAndNothingAfter) {
    Connected c({"a", "b", "c"});
    ASSERT_TRUE(c.open());
    // The answerer floods "a" while we close, so that callbacks are pending.
    std::atomic<bool> stop{false};
    auto ra = c.remote("a");
    std::thread flood([&] {
        while (!stop && ra->readyState() == ChannelState::Open) {
            if (ra->bufferedAmount() < (1 << 20))
                ra->sendBinary(std::string(1000, 'f'));
            else
                std::this_thread::yield();
        }
    });
    ASSERT_TRUE(c.p.w.waitFor([&] { return c.got[0].size() > 10; }));
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
    for (size_t i = 0; i < c.local.size(); ++i) {
        c.local[i]->onMessage([&](const Message&) {
            if (returned) late++;
        });
        c.local[i]->onClose([&, i] {
            if (returned) late++;
            c.p.w.update([&] { c.closes[i]++; });
        });
    }
    c.p.offerer->onStateChange([&](PeerState s) {
        if (returned) late++;
        c.p.w.update([&] { c.p.offererStates.push_back(s); });
    });
    c.p.offerer->close();
    returned = true;
    {
        auto held = c.p.w.hold();
        for (int n : c.closes) EXPECT_EQ(n, 1);
        ASSERT_FALSE(c.p.offererStates.empty());
        EXPECT_EQ(c.p.offererStates.back(), PeerState::Closed);
    }
    EXPECT_EQ(c.p.offerer->state(), PeerState::Closed);
    for (auto& ch : c.local) {
        EXPECT_EQ(ch->readyState(), ChannelState::Closed);
        EXPECT_EQ(ch->bufferedAmount(), 0u);
        EXPECT_TRUE(ch->sendText("x"));
    }
    c.p.offerer->close();  // a second close does nothing
    // The answerer learns of it (DTLS close, SCTP abort): its channels close.
    int answererCloses = 0;
    for (auto& rc : c.p.remoteChannels)
        rc->onClose([&] { c.p.w.update([&] { answererCloses++; }); });
    EXPECT_TRUE(c.p.w.waitFor([&] { return ra->readyState() == ChannelState::Closed; }));
    stop = true;
    flood.join();
    EXPECT_EQ(late, 0);
    EXPECT_TRUE(c.p.offerer->createDataChannel("x").ok() == false);
}

// Our close sends DTLS close_notify after whatever was still queued, also
// in the middle of a flood: the answerer's state goes to Disconnected at
// once (ICE consent would take 30 s), and its channels close.
TEST(PeerConnectionClose, TheAnswererSeesOurCloseNotifyAtOnceEvenWhileWeFlood) {
    Connected c({"a"});
    ASSERT_TRUE(c.open());
    auto ra = c.remote("a");
    uint64_t received = 0;
    ra->onMessage([&](const Message&) { c.p.w.update([&] { received++; }); });
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop && c.local[0]->readyState() == ChannelState::Open) {
            if (c.local[0]->bufferedAmount() < (4 << 20))
                c.local[0]->sendBinary(std::string(16384, 'f'));
            else
                std::this_thread::yield();
        }
    });
    ASSERT_TRUE(c.p.w.waitFor([&] { return received > 100; }));
    c.p.offerer->close();
    stop = true;
    flood.join();
    EXPECT_TRUE(c.p.w.waitFor(
        [&] { return Pair::reached(c.p.answererStates, PeerState::Disconnected); }, 10s))
        << Pair::names(c.p.answererStates);
    EXPECT_EQ(ra->readyState(), ChannelState::Closed);
}

TEST(PeerConnectionClose, CloseFromManyThreadsAndFromInsideCallbacks) {
    Connected c({"a"});
    ASSERT_TRUE(c.open());
    // A message handler that closes the connection it belongs to.
    std::weak_ptr<PeerConnection> weak = c.p.offerer;
    c.local[0]->onMessage([weak](const Message&) {
        if (auto pc = weak.lock()) pc->close();
    });
    ASSERT_FALSE(c.remote("a")->sendText("close yourself"));
    std::vector<std::thread> closers;
    ASSERT_TRUE(c.p.w.waitFor([&] { return c.closes[0] == 1; }));
    for (int i = 0; i < 4; ++i) closers.emplace_back([&] { c.p.offerer->close(); });
    for (auto& t : closers) t.join();
    EXPECT_EQ(c.p.offerer->state(), PeerState::Closed);
    auto held = c.p.w.hold();
    EXPECT_EQ(c.closes[0], 1);
}

TEST(PeerConnectionClose, DroppingTheLastReferenceInsideACallbackIsSafe) {
    Connected c({"a"});
    ASSERT_TRUE(c.open());
    // The callback holds the only reference left to the connection.
    auto holder = std::make_shared<PeerConnectionPtr>(c.p.offerer);
    c.p.offerer.reset();
    std::atomic<bool> dropped{false};
    c.local[0]->onMessage([holder, &dropped, &c](const Message&) {
        holder->reset();
        c.p.w.update([&] { dropped = true; });
    });
    ASSERT_FALSE(c.remote("a")->sendText("drop"));
    ASSERT_TRUE(c.p.w.waitFor([&] { return dropped.load() && c.closes[0] == 1; }));
}

TEST(PeerConnectionChannels, ConcurrentSendsArriveWholeAndInPerThreadOrder) {
    Connected c({"a"});
    ASSERT_TRUE(c.open());
    constexpr int kThreads = 8, kEach = 200;
    std::vector<Message> received;
    c.remote("a")->onMessage(
        [&](const Message& m) { c.p.w.update([&] { received.push_back(m); }); });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string msg = std::to_string(t) + ":" + std::to_string(i) + ":";
                msg.resize(100 + (i * 37) % 20000, static_cast<char>('a' + t));
                Error e = c.local[0]->sendText(msg);
                EXPECT_FALSE(e) << e.text();
            }
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_GT(c.local[0]->bufferedAmount() + 1, 0u);
    ASSERT_TRUE(c.p.w.waitFor([&] { return received.size() == kThreads * kEach; }, 30s));
    std::vector<int> next(kThreads, 0);
    auto held = c.p.w.hold();
    for (const auto& m : received) {
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(m.data.c_str(), "%d:%d:", &t, &i), 2);
        ASSERT_EQ(i, next[t]++) << "thread " << t;
        ASSERT_EQ(m.data.size(), 100u + (i * 37) % 20000);
        EXPECT_EQ(m.data.back(), static_cast<char>('a' + t));
    }
    EXPECT_EQ(c.local[0]->bufferedAmount(), 0u);
}

TEST(PeerConnectionChannels, BufferedAmountCountsQueuedBytesAndDrains) {
    Connected c({"a"});
    ASSERT_TRUE(c.open());
    std::atomic<size_t> bytes{0};
    c.remote("a")->onMessage(
        [&](const Message& m) { c.p.w.update([&] { bytes += m.data.size(); }); });
    const std::string chunk(65536, 'z');
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(c.local[0]->sendBinary(chunk));
    // 4 MiB cannot all be in usrsctp's 1 MiB buffer yet.
    EXPECT_GT(c.local[0]->bufferedAmount(), 1u << 20);
    EXPECT_LE(c.local[0]->bufferedAmount(), 64u * 65536);
    ASSERT_TRUE(c.p.w.waitFor([&] { return bytes == 64u * 65536; }));
    EXPECT_EQ(c.local[0]->bufferedAmount(), 0u);
}

TEST(PeerConnectionChannels, BufferedAmountLowFiresOnceAtOrBelowItsThreshold) {
    Connected c({"a", "b"});
    ASSERT_TRUE(c.open());
    std::atomic<size_t> bytes{0};
    c.remote("a")->onMessage(
        [&](const Message& m) { c.p.w.update([&] { bytes += m.data.size(); }); });
    // Already low: fires at once, on the callback thread.
    std::atomic<bool> onCaller{true};
    int early = 0;
    auto caller = std::this_thread::get_id();
    c.local[0]->onBufferedAmountLow(0, [&] {
        onCaller = std::this_thread::get_id() == caller;
        c.p.w.update([&] { early++; });
    });
    ASSERT_TRUE(c.p.w.waitFor([&] { return early == 1; }));
    EXPECT_FALSE(onCaller);
    // Two waiters at different thresholds over a 4 MiB queue.
    const std::string chunk(65536, 'z');
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(c.local[0]->sendBinary(chunk));
    struct Fired {
        int count = 0;
        uint64_t amount = 0;
    } high, zero;
    c.local[0]->onBufferedAmountLow(1 << 20, [&] {
        uint64_t a = c.local[0]->bufferedAmount();
        c.p.w.update([&] { high.count++, high.amount = a; });
    });
    c.local[0]->onBufferedAmountLow(0, [&] {
        uint64_t a = c.local[0]->bufferedAmount();
        c.p.w.update([&] { zero.count++, zero.amount = a; });
    });
    ASSERT_TRUE(c.p.w.waitFor([&] { return zero.count == 1 && high.count == 1; }));
    ASSERT_TRUE(c.p.w.waitFor([&] { return bytes == 64u * 65536; }));
    auto held = c.p.w.hold();
    EXPECT_LE(high.amount, 1u << 20);
    EXPECT_EQ(zero.amount, 0u);
    EXPECT_EQ(early, 1) << "each waiter runs once";
}

TEST(PeerConnectionChannels, BufferedAmountLowWaitersRunWhenTheChannelOrConnectionCloses) {
    Connected c({"a", "b"});
    ASSERT_TRUE(c.open());
    // Waiters over queued data: whether the queue drains or is dropped by
    // the close, each runs once and none is left hanging.
    int onChannelClose = 0, onConnectionClose = 0, afterClose = 0;
    const std::string chunk(65536, 'q');
    for (int i = 0; i < 32; ++i) ASSERT_FALSE(c.local[0]->sendBinary(chunk));
    for (int i = 0; i < 32; ++i) ASSERT_FALSE(c.local[1]->sendBinary(chunk));
    c.local[0]->onBufferedAmountLow(0, [&] { c.p.w.update([&] { onChannelClose++; }); });
    c.local[1]->onBufferedAmountLow(0, [&] { c.p.w.update([&] { onConnectionClose++; }); });
    c.remote("a")->close();
    ASSERT_TRUE(c.p.w.waitFor([&] { return onChannelClose == 1 && c.closes[0] == 1; }));
    c.p.offerer->close();
    {
        auto held = c.p.w.hold();
        EXPECT_EQ(onConnectionClose, 1) << "ran before close() returned";
    }
    // Once the connection has closed, a waiter runs at once on the caller.
    c.local[1]->onBufferedAmountLow(0, [&] { afterClose++; });
    EXPECT_EQ(afterClose, 1);
}

TEST(PeerConnectionChannels, StreamIdsFollowTheDtlsRole) {
    for (auto setup : {AnswerSetup::Active, AnswerSetup::Passive}) {
        Pair p;
        Options ao;
        ao.answerSetup = setup;
        p.create({}, {}, ao);
        std::vector<DataChannelPtr> local;
        for (const char* l : {"x", "y", "z"}) local.push_back(*p.offerer->createDataChannel(l));
        EXPECT_FALSE(local[0]->id());
        p.connect();
        ASSERT_TRUE(p.w.waitFor([&] { return p.remoteChannels.size() == 3; }));
        // Answer active: we are the DTLS server, odd ids; passive: even.
        uint16_t first = setup == AnswerSetup::Active ? 1 : 0;
        for (size_t i = 0; i < local.size(); ++i) {
            ASSERT_TRUE(local[i]->id());
            EXPECT_EQ(*local[i]->id(), first + 2 * i);
        }
        p.offerer->close();
        p.answerer->close();
    }
}

std::string withoutLine(std::string sdp, const std::string& prefix) {
    size_t at = sdp.find(prefix);
    if (at == std::string::npos) return sdp;
    size_t end = sdp.find("\r\n", at);
    sdp.erase(at, end + 2 - at);
    return sdp;
}

TEST(PeerConnectionSignaling, AnswerHandling) {
    Pair p;
    p.create();
    auto ch = *p.offerer->createDataChannel("a");
    int opened = 0;
    ch->onOpen([&] { p.w.update([&] { opened++; }); });
    auto offer = *p.offerer->createOffer();
    EXPECT_FALSE(p.offerer->createDataChannel("late").ok());
    // Before the local offer is set, an answer cannot be taken.
    ASSERT_FALSE(p.offerer->setLocalDescription(offer));
    ASSERT_FALSE(p.answerer->setRemoteDescription(offer));
    // The answerer's candidates reach us before its answer: they are queued.
    std::vector<IceCandidate> early;
    bool done = false;
    p.answerer->onLocalCandidate([&](const std::optional<IceCandidate>& c) {
        p.w.update([&] {
            if (c)
                early.push_back(*c);
            else
                done = true;
        });
    });
    auto answer = *p.answerer->createAnswer();
    ASSERT_FALSE(p.answerer->setLocalDescription(answer));
    ASSERT_TRUE(p.w.waitFor([&] { return done; }));
    for (const auto& c : early) EXPECT_FALSE(p.offerer->addRemoteCandidate(c));
    EXPECT_FALSE(p.offerer->addRemoteCandidate(IceCandidate{}));  // end of candidates

    // Types other than answer are refused, whatever their SDP.
    for (SdpType t : {SdpType::Offer, SdpType::Pranswer, SdpType::Rollback}) {
        Error e = p.offerer->setRemoteDescription({t, answer.sdp});
        ASSERT_TRUE(e);
        EXPECT_NE(e.text().find(std::string(sdpTypeName(t))), std::string::npos) << e.text();
    }
    EXPECT_TRUE(p.offerer->setRemoteDescription({SdpType::Answer, "v=0\r\nbad"}));
    EXPECT_TRUE(p.offerer->setRemoteDescription(
        {SdpType::Answer, withoutLine(answer.sdp, "a=fingerprint")}));
    EXPECT_TRUE(p.offerer->addRemoteCandidate(IceCandidate{"nonsense", "0", 0, {}}));
    // Without a=max-message-size the remote takes 65,536 bytes.
    ASSERT_FALSE(p.offerer->setRemoteDescription(
        {SdpType::Answer, withoutLine(answer.sdp, "a=max-message-size")}));
    EXPECT_TRUE(p.offerer->setRemoteDescription(answer)) << "only once";
    ASSERT_TRUE(p.w.waitFor([&] { return opened == 1; }));
    EXPECT_EQ(ch->maxMessageSize(), 65536u);
    EXPECT_EQ(p.offerer->remoteMaxMessageSize(), 65536u);
    EXPECT_FALSE(ch->sendBinary(std::string(65536, 'x')));
    EXPECT_TRUE(ch->sendBinary(std::string(65537, 'x')));
    p.offerer->close();
    p.answerer->close();
}

TEST(PeerConnectionSignaling, AWrongFingerprintNeverConnects) {
    Pair p;
    p.create();
    auto ch = *p.offerer->createDataChannel("a");
    auto offer = *p.offerer->createOffer();
    ASSERT_FALSE(p.offerer->setLocalDescription(offer));
    ASSERT_FALSE(p.answerer->setRemoteDescription(offer));
    auto answer = *p.answerer->createAnswer();
    ASSERT_FALSE(p.answerer->setLocalDescription(answer));
    // Flip one hex digit of the answerer's fingerprint.
    size_t at = answer.sdp.find("a=fingerprint:sha-256 ") + 22;
    answer.sdp[at] = answer.sdp[at] == 'A' ? 'B' : 'A';
    ASSERT_FALSE(p.offerer->setRemoteDescription(answer));
    ASSERT_TRUE(p.w.waitFor([&] { return Pair::reached(p.offererStates, PeerState::Failed); }))
        << Pair::names(p.offererStates);
    auto held = p.w.hold();
    EXPECT_FALSE(Pair::reached(p.offererStates, PeerState::Connected));
    EXPECT_EQ(ch->readyState(), ChannelState::Closed);
}

}  // namespace
}  // namespace qr::rtc::testing

namespace qr::rtc::testing {
namespace {

TEST(PeerConnectionSignaling, AMaximumOfZeroMeansNoLimitUpToWhatTheTransportTakes) {
    Pair p;
    p.create();
    auto ch = *p.offerer->createDataChannel("a");
    int opened = 0;
    std::vector<size_t> sizes;
    ch->onOpen([&] { p.w.update([&] { opened++; }); });
    auto offer = *p.offerer->createOffer();
    ASSERT_FALSE(p.offerer->setLocalDescription(offer));
    ASSERT_FALSE(p.answerer->setRemoteDescription(offer));
    auto answer = *p.answerer->createAnswer();
    ASSERT_FALSE(p.answerer->setLocalDescription(answer));
    std::string sdp = answer.sdp;
    sdp.replace(sdp.find("max-message-size:262144"), 23, "max-message-size:0");
    ASSERT_FALSE(p.offerer->setRemoteDescription({SdpType::Answer, sdp}));
    ASSERT_TRUE(p.w.waitFor([&] { return opened == 1 && p.remoteChannels.size() == 1; }));
    p.remoteChannels[0]->onMessage(
        [&](const Message& m) { p.w.update([&] { sizes.push_back(m.data.size()); }); });
    EXPECT_EQ(ch->maxMessageSize(), 0u);
    EXPECT_FALSE(ch->sendBinary(std::string(400000, 'b')));
    Error tooBig = ch->sendBinary(std::string(1 << 20, 'b'));
    EXPECT_TRUE(tooBig) << "larger than the SCTP send buffer";
    ASSERT_TRUE(p.w.waitFor([&] { return sizes.size() == 1; }));
    EXPECT_EQ(sizes[0], 400000u);
}

}  // namespace
}  // namespace qr::rtc::testing

namespace qr::rtc::testing {
namespace {

// A handler that does not return until released; releasing is also what
// leaving the scope does, so that a failed assertion cannot leave the
// connection's close waiting for it.
class Gate {
  public:
    ~Gate() { open(); }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(PeerConnectionChannels, AStuckHandlerHoldsTheSenderBackAndEverythingArrivesAfter) {
    Connected c({"slow", "other"});
    ASSERT_TRUE(c.open());
    constexpr size_t kSize = 65536, kMessages = 400;  // 26 MB
    constexpr uint64_t kTotal = kSize * kMessages;
    // What our side can take in with its handler stuck: the undelivered
    // bytes it allows (4 MiB and one read), SCTP's receive buffer (1 MiB),
    // plus the sender's SCTP send buffer (512 KiB), with room to spare.
    constexpr uint64_t kAbsorbable = uint64_t{8} << 20;
    auto gate = std::make_unique<Gate>();
    size_t count = 0;  // c.p.w's mutex guards count and inOrder
    bool inOrder = true;
    c.local[0]->onMessage([&c, &count, &inOrder, g = gate.get()](const Message& m) {
        g->wait();
        c.p.w.update([&] {
            char want = static_cast<char>(count % 251);
            if (m.data.size() != kSize || m.data.front() != want || m.data.back() != want)
                inOrder = false;
            count++;
        });
    });
    auto slow = c.remote("slow");
    for (size_t k = 0; k < kMessages; ++k)
        ASSERT_FALSE(slow->sendBinary(std::string(kSize, static_cast<char>(k % 251))));
    // Were our side reading on, the sender's queue would drain far below
    // this within the wait; held back, it stays above.
    auto drained = std::make_shared<std::atomic<int>>(0);
    slow->onBufferedAmountLow(kTotal - kAbsorbable,
                              [&c, drained] { c.p.w.update([&] { (*drained)++; }); });
    EXPECT_FALSE(c.p.w.waitFor([&] { return *drained > 0; }, 2s))
        << "the receiver took in more than its bound: the sender still holds only "
        << slow->bufferedAmount() << " of " << kTotal;
    // The other channel's message waits behind the stuck one.
    ASSERT_FALSE(c.remote("other")->sendText("after"));
    gate->open();
    ASSERT_TRUE(c.p.w.waitFor([&] { return count == kMessages; }, 60s))
        << count << " of " << kMessages << ", the sender still holding " << slow->bufferedAmount();
    ASSERT_TRUE(c.p.w.waitFor([&] { return c.got[1].size() == 1; }));
    slow->onBufferedAmountLow(0, [&c, drained] { c.p.w.update([&] { (*drained)++; }); });
    EXPECT_TRUE(c.p.w.waitFor([&] { return *drained == 2; }));
    auto held = c.p.w.hold();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(c.got[1][0].data, "after");
}

}  // namespace
}  // namespace qr::rtc::testing
