#include "server/turn_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qr::server {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Worked out apart from our code: the first is RFC 2202's HMAC-SHA1 case 2,
// the others `printf %s USER | openssl dgst -sha1 -hmac SECRET -binary |
// base64` (and Python's hmac module, which agrees).
TEST(TurnCredentials, KnownVectors) {
    struct Case {
        std::string secret, username, credential;
    } cases[] = {
        {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
        {"north-wind-7Q", "1734600000:viewer", "1Xep1fZS4e17fzdnRw5glcdUWHU="},
        {"north-wind-7Q", "1700000000:123456789", "d3AuC5PCYKpTfN1OIdsye3+N374="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(turnCredentialFor(c.secret, c.username), c.credential) << c.username;
}

TEST(TurnCredentials, ExpiryIsNowPlusTheTtl) {
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1734596400));
    TurnIssuer issuer("north-wind-7Q", 1h, [&] { return now; });
    auto c = issuer.issue("viewer");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->username, "1734600000:viewer");
    EXPECT_EQ(c->credential, "1Xep1fZS4e17fzdnRw5glcdUWHU=");

    // Later asks get later expiries; whole seconds, the fraction dropped.
    now += 90s + 700ms;
    c = issuer.issue("viewer");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->username, "1734600090:viewer");
    EXPECT_EQ(c->credential, turnCredentialFor("north-wind-7Q", "1734600090:viewer"));

    TurnIssuer brief("north-wind-7Q", 90s, [&] { return now; });
    EXPECT_EQ(brief.issue("123456789")->username, "1734596580:123456789");
    // Another secret, another credential for the same name.
    TurnIssuer other("south-wind", 1h, [&] { return now; });
    EXPECT_NE(other.issue("viewer")->credential, issuer.issue("viewer")->credential);
}

TEST(TurnCredentials, ExpiryFollowsTheSystemClock) {
    TurnIssuer issuer("s", 1h);
    auto before = std::chrono::system_clock::now() + 1h;
    auto c = issuer.issue("viewer");
    auto after = std::chrono::system_clock::now() + 1h;
    ASSERT_TRUE(c);
    int64_t expiry = std::stoll(c->username.substr(0, c->username.find(':')));
    EXPECT_GE(expiry,
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(expiry,
              std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
}

// The label is the only part of the name not of our making: nothing that
// could move the expiry (':'), split a log line or confuse the TURN server.
TEST(TurnCredentials, Labels) {
    struct Case {
        std::string label;
        bool ok;
    } cases[] = {
        {"viewer", true},
        {"123456789", true},
        {"dev-1_a.b", true},
        {std::string(64, 'x'), true},
        {"", false},
        {std::string(65, 'x'), false},
        {"a:b", false},
        {"9999999999:x", false},
        {"a b", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
        {"a/b", false},
        {"a%3Ab", false},
    };
    TurnIssuer issuer("s", 1h);
    for (const auto& c : cases) {
        EXPECT_EQ(validTurnLabel(c.label), c.ok) << c.label;
        auto r = issuer.issue(c.label);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.label;
        if (r) {
            EXPECT_EQ(r->username.find(':'), r->username.size() - c.label.size() - 1);
        }
    }
}

class SecretFile : public ::testing::Test {
  protected:
    std::string write(const std::string& content, mode_t mode) {
        std::string path = dir_.file("secret");
        ::unlink(path.c_str());
        std::ofstream(path) << content;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    TempDir dir_{"qr-turn-secret"};
};

TEST_F(SecretFile, ModeIsChecked) {
    struct Case {
        mode_t mode;
        bool ok;
    } cases[] = {
        {0600, true},  {0400, true},  {0620, true},  {0602, true},  // written, not read
        {0640, false}, {0604, false}, {0644, false}, {0660, false}, {0606, false}, {0444, false},
    };
    for (const auto& c : cases) {
        std::string path = write("north-wind-7Q\n", c.mode);
        auto r = readTurnSecret(path);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << std::oct << c.mode;
        if (r) {
            EXPECT_EQ(*r, "north-wind-7Q");
        } else {
            EXPECT_EQ(r.error().text(), path + ": readable by group or others (chmod 600 it)");
        }
    }
}

TEST_F(SecretFile, OtherRefusals) {
    std::string secret = "north-wind-7Q";
    struct Case {
        std::string content;
        std::string why;
    } cases[] = {
        {"", "empty"},
        {" \n\t\n", "empty"},
        {std::string(4097, 'k'), "larger than 4096 bytes"},
    };
    for (const auto& c : cases) {
        std::string path = write(c.content, 0600);
        auto r = readTurnSecret(path);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().text(), path + ": " + c.why);
    }
    EXPECT_EQ(*readTurnSecret(write("  " + secret + " \r\n", 0600)), secret);

    auto missing = readTurnSecret(dir_.file("none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), dir_.file("none") + ": No such file or directory");
    ::mkdir(dir_.file("d").c_str(), 0700);
    auto directory = readTurnSecret(dir_.file("d"));
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().text(), dir_.file("d") + ": not a regular file");
    // No refusal quotes the content.
    auto open = readTurnSecret(write(secret, 0644));
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().text().find(secret), std::string::npos);
}

}  // namespace
}  // namespace qr::server
