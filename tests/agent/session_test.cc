// The signaling session loop against a real WebSocket server on loopback.
#include <gtest/gtest.h>

#include <regex>

#include "agent/agent.h"
#include "base/log.h"
#include "signal_server.h"
#include "support/log_lines.h"

using nlohmann::json;
using qr::agent::Agent;
using qr::agent::AgentConfig;
using qrtest::SignalServer;

namespace {

json expectThen(std::vector<json> after) {
    json steps = json::array({{{"expect", 1}}});
    for (auto& s : after) steps.push_back(s);
    return json::array({steps});
}
json sendStep(const std::string& text) { return {{"send", text}}; }

qr::signal::Msg byeMsg() {
    qr::signal::Msg m;
    m.Type = "bye";
    return m;
}

TEST(Session, OneOffRegistrationIsTypeAndSessionOnly) {
    SignalServer srv(expectThen({sendStep(R"({"type":"error","error":"go away"})")}));
    ASSERT_GT(srv.port(), 0) << srv.log();
    AgentConfig c;
    c.serverBase = srv.base() + "///";
    c.accessCode = "012345678";
    Agent a(c);
    qr::Error err = a.run();
    EXPECT_EQ(err.text(), "server error: go away");
    ASSERT_TRUE(srv.waitRecv(0, 1));
    ASSERT_EQ(srv.received(0).size(), 1u);
    EXPECT_EQ(srv.received(0)[0], "{\"type\":\"register\",\"session\":\"012345678\"}\n");
    auto ev = srv.events();
    EXPECT_EQ(ev[1]["path"], "/ws");
}

TEST(Session, HostingRegistrationsByteForByte) {
    {
        SignalServer srv(expectThen({sendStep(R"({"type":"error"})")}));
        AgentConfig c;
        c.serverBase = srv.base();
        c.accessCode = "998877665";
        c.password = "ABC<>&23";
        c.hosting = true;
        Agent a(c);
        EXPECT_EQ(a.run().text(), "server error: ");
        ASSERT_TRUE(srv.waitRecv(0, 1));
        ASSERT_EQ(srv.received(0).size(), 1u);
        EXPECT_EQ(srv.received(0)[0],
                  "{\"type\":\"register\",\"session\":\"998877665\",\"password\":"
                  "\"ABC\\u003c\\u003e\\u002623\","
                  "\"hosting\":true}\n");
    }
    {
        SignalServer srv(expectThen({sendStep(R"({"type":"error"})")}));
        AgentConfig c;
        c.serverBase = srv.base();
        c.accessCode = "1";
        c.password = "p";
        c.name = "desk";
        c.hosting = true;
        c.totpSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
        Agent a(c);
        a.run();
        ASSERT_TRUE(srv.waitRecv(0, 1));
        ASSERT_EQ(srv.received(0).size(), 1u);
        std::regex want(
            R"(\{"type":"register","session":"1","password":"p","name":"desk","hosting":true,)"
            R"("totpSecret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ","totp":"\d{6}"\}\n)");
        EXPECT_TRUE(std::regex_match(srv.received(0)[0], want)) << srv.received(0)[0];
    }
}

TEST(Session, DispatchLogsRegisteredIgnoresUnknownTypesAndHandlesPeerLeft) {
    SignalServer srv(expectThen({
        sendStep(R"({"type":"registered"})"),
        sendStep(R"({"type":"offer","payload":{"type":"offer","sdp":"x"}})"),
        sendStep(R"({"type":"bye"})"),
        sendStep(R"({"type":"register"})"),
        sendStep(R"({"type":"Registered"})"),
        sendStep(R"({"type":"no-such-type","extra":[1,2,3]})"),
        sendStep(R"({"type":"answer","payload":{"type":"answer","sdp":"v=0"}})"),
        sendStep(
            R"({"type":"candidate","payload":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"}})"),
        sendStep(R"({"type":"peer-left"})"),
        sendStep(R"({"type":"error","error":"done"})"),
    }));
    qr::testsupport::LogLines logs;
    AgentConfig c;
    c.serverBase = srv.base();
    c.accessCode = "1";
    Agent a(c);
    qr::Error err = a.run();
    EXPECT_EQ(err.text(), "server error: done");
    EXPECT_TRUE(logs.has("registered, waiting for viewer…\n"));
    EXPECT_TRUE(logs.has("viewer left — tearing down\n"));
    int registered = 0;
    for (auto& l : logs.lines()) registered += l.starts_with("registered");
    EXPECT_EQ(registered, 1);  // "Registered" is another type
}

TEST(Session, ServerClosingOrDroppingEndsWithReadErrorAndTearsDown) {
    for (const char* how : {"close", "drop"}) {
        SignalServer srv(expectThen({sendStep(R"({"type":"registered"})"), {{how, true}}}));
        AgentConfig c;
        c.serverBase = srv.base();
        c.accessCode = "1";
        Agent a(c);
        // The session's stop signal, read on the session's own thread when
        // it logs "registered"; the teardown must raise it.
        qr::StopPtr sessionStop;
        qr::log::Capture cap([&](std::string_view l) {
            if (l.starts_with("registered")) sessionStop = a.currentStop();
        });
        qr::Error err = a.run();
        EXPECT_TRUE(err.text().starts_with("ws read: ")) << how << ": " << err.text();
        EXPECT_TRUE(err.cause()) << how;
        ASSERT_TRUE(sessionStop) << how;
        EXPECT_TRUE(sessionStop->raised()) << how;
        ASSERT_TRUE(a.currentStop());
        EXPECT_NE(a.currentStop(), sessionStop);
        EXPECT_FALSE(a.currentStop()->raised());
    }
}

TEST(Session, UndecodableMessagesEndTheSession) {
    const char* bad[] = {R"({"type":"registered","hosting":"yes"})", "not json", R"([1,2])",
                         R"({"type":5})"};
    for (const char* b : bad) {
        SignalServer srv(expectThen({sendStep(b)}));
        AgentConfig c;
        c.serverBase = srv.base();
        c.accessCode = "1";
        Agent a(c);
        qr::Error err = a.run();
        EXPECT_TRUE(err.text().starts_with("ws read: json: ")) << b << " -> " << err.text();
    }
    // A null message is an empty record: ignored.
    SignalServer srv(expectThen({sendStep("null"), sendStep(R"({"type":"error","error":"e"})")}));
    AgentConfig c;
    c.serverBase = srv.base();
    Agent a(c);
    EXPECT_EQ(a.run().text(), "server error: e");
}

TEST(Session, ServerErrorEndsRunSoonEvenWhenTheCloseGoesUnanswered) {
    // The reconnect pause begins when run returns: closing must not wait long
    // for a server that never answers the close frame.
    SignalServer srv(expectThen({{{"deaf", true}}, sendStep(R"({"type":"error","error":"bye"})")}));
    AgentConfig c;
    c.serverBase = srv.base();
    c.accessCode = "1";
    Agent a(c);
    auto start = std::chrono::steady_clock::now();
    qr::Error err = a.run();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.text(), "server error: bye");
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST(Session, DialFailureLeavesTheRecordAloneAndSendNeedsAConnection) {
    AgentConfig c;
    c.serverBase = "http://127.0.0.1:1";
    Agent a(c);
    EXPECT_EQ(a.send(byeMsg()).text(), "no ws connection");
    qr::Error err = a.run();
    EXPECT_TRUE(err.text().starts_with("dial signaling: ")) << err.text();
    EXPECT_FALSE(a.signaling().connection());
    EXPECT_FALSE(a.currentStop());
}

TEST(Session, LateSendAfterTheSessionGetsTheClosedConnectionsError) {
    SignalServer srv(expectThen({sendStep(R"({"type":"error","error":"x"})")}));
    AgentConfig c;
    c.serverBase = srv.base();
    Agent a(c);
    a.run();
    qr::Error err = a.send(byeMsg());
    ASSERT_TRUE(err);
    EXPECT_NE(err.text(), "no ws connection");
}

TEST(Session, ServerPingsAreAnsweredWhileReading) {
    SignalServer srv(
        expectThen({{{"ping", true}}, sendStep(R"({"type":"error","error":"after ping"})")}));
    AgentConfig c;
    c.serverBase = srv.base();
    Agent a(c);
    EXPECT_EQ(a.run().text(), "server error: after ping");
    EXPECT_TRUE(srv.waitEvent([](const json& e) { return e.contains("pong"); }));
}

}  // namespace
