// Our offerer against our own answerer, in one process over loopback.
#include <gtest/gtest.h>

#include <atomic>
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
        std::lock_guard<std::mutex> lock(p.w.mutex());
        for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(p.remoteChannels[i]->label(), labels[i]);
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
            for (size_t j = 0; j < sizes[k]; ++j) ASSERT_EQ(b.data[j], static_cast<char>(j * 7 + i));
        }
    }
    EXPECT_TRUE(local[0]->sendBinary(std::string(262145, 'x'))) << "over the remote maximum";
    p.offerer->close();
    p.answerer->close();
}

}  // namespace
}  // namespace qr::rtc::testing
