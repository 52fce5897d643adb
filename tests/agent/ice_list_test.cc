#include "agent/ice_list.h"

#include <gtest/gtest.h>

#include "support/log_lines.h"

namespace qr::agent {
namespace {

using namespace std::chrono_literals;

rtc::IceServer turn(const std::string& user) { return {{"turn:t.example:3478"}, user, "c"}; }

TEST(IceList, EarliestTurnExpiry) {
    struct Case {
        std::vector<std::string> users;
        std::optional<int64_t> expiry;
    } cases[] = {
        {{}, std::nullopt},
        {{""}, std::nullopt},
        {{"static-user"}, std::nullopt},
        {{"1734600000:viewer"}, 1734600000},
        {{"1734600000:123456789"}, 1734600000},
        {{":viewer"}, std::nullopt},
        {{"17346a0000:viewer"}, std::nullopt},
        {{"viewer:1734600000"}, std::nullopt},
        {{"1234567890123456789:x"}, std::nullopt},  // more digits than a 64-bit time
        {{"u", "1734600500:viewer", "1734600000:viewer"}, 1734600000},
    };
    for (const auto& c : cases) {
        std::vector<rtc::IceServer> servers;
        for (const auto& u : c.users) servers.push_back(turn(u));
        EXPECT_EQ(earliestTurnExpiry(servers), c.expiry) << ::testing::PrintToString(c.users);
    }
}

class IceListTest : public ::testing::Test {
  protected:
    IceList make(std::vector<rtc::IceServer> initial) {
        return IceList(
            std::move(initial),
            [this]() -> Result<std::vector<rtc::IceServer>> {
                ++fetches_;
                if (fail_) return Error("GET http://s/config: connection refused");
                return std::vector<rtc::IceServer>{turn(std::to_string(unix() + 3600) + ":viewer")};
            },
            [this] { return now_; });
    }
    int64_t unix() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
    }

    std::chrono::system_clock::time_point now_{std::chrono::seconds(1734600000)};
    int fetches_ = 0;
    bool fail_ = false;
};

// A list of static credentials is the one start-up fetched, for good.
TEST_F(IceListTest, StaticListsAreNeverFetchedAgain) {
    auto list = make({{{"stun:s.example"}, "", ""}, turn("static-user")});
    for (int i = 0; i < 3; ++i) {
        now_ += 24h;
        auto got = list.current();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].username, "static-user");
    }
    EXPECT_EQ(fetches_, 0);
}

TEST_F(IceListTest, ShortLivedCredentialsAreFetchedAgainBeforeTheyRunOut) {
    auto list = make({turn("1734603600:viewer")});  // an hour left
    EXPECT_EQ(list.current()[0].username, "1734603600:viewer");
    now_ += 3600s - kRefreshMargin - 1s;  // just over the margin left
    EXPECT_EQ(list.current()[0].username, "1734603600:viewer");
    EXPECT_EQ(fetches_, 0);

    now_ += 1s;  // the margin left: fetched again, and kept
    EXPECT_EQ(list.current()[0].username, std::to_string(unix() + 3600) + ":viewer");
    EXPECT_EQ(fetches_, 1);
    std::string fresh = list.current()[0].username;
    EXPECT_EQ(fetches_, 1);

    now_ += 2h;  // long expired
    EXPECT_NE(list.current()[0].username, fresh);
    EXPECT_EQ(fetches_, 2);
}

TEST_F(IceListTest, AFailedFetchKeepsTheHeldList) {
    testsupport::LogLines log;
    auto list = make({turn("1734600000:viewer")});  // expired
    fail_ = true;
    EXPECT_EQ(list.current()[0].username, "1734600000:viewer");
    EXPECT_EQ(fetches_, 1);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning: could not refresh ICE config (GET "
                                       "http://s/config: connection refused), keeping the "
                                       "earlier one\n"});
    fail_ = false;  // the next connection tries again
    EXPECT_EQ(list.current()[0].username, std::to_string(unix() + 3600) + ":viewer");
    EXPECT_EQ(fetches_, 2);
}

}  // namespace
}  // namespace qr::agent
