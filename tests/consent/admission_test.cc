// Admission with a scripted question: the modes, the consent task's lines
// and messages, the remembered yes, prompts open at once; the prompt text
// by capability set.
#include "consent/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "signal/msg.h"
#include "support/log_lines.h"
#include "support/watched.h"

namespace qr::consent {
namespace {

using namespace std::chrono_literals;
using testsupport::LogLines;
using testsupport::Watched;

TEST(PromptMessage, ByCapabilities) {
    struct Case {
        session::Capabilities caps;
        std::string list;
    };
    const std::vector<Case> cases = {
        {session::Capabilities::all(), "查看屏幕、控制键鼠、访问剪贴板、执行诊断命令"},
        {{}, "查看屏幕"},
        {{true, false, false, true}, "查看屏幕、控制键鼠、执行诊断命令"},
        {{false, true, true, false}, "查看屏幕、访问剪贴板"},
        {{false, false, true, false}, "查看屏幕"},
        {{false, false, false, true}, "查看屏幕、执行诊断命令"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(promptMessage(c.caps),
                  "有运维人员请求远程协助本机。\n接受后对方可：" + c.list +
                      "。\n\n仅在你主动联系了 IT 支持时才点接受。是否允许？");
    }
    EXPECT_EQ(kPromptTitle, "远程协助请求");
    EXPECT_EQ(kPromptTimeout, 60s);
}

TEST(ConsentMode, OnlyPromptAsks) {
    EXPECT_EQ(consentModeFromName("prompt"), ConsentMode::Prompt);
    for (const char* other : {"allow", "Prompt", "promt", "", "auto"})
        EXPECT_EQ(consentModeFromName(other), ConsentMode::Allow) << other;
}

// Records everything the admission does, in one sequence; answers the
// questions it is told to, in the order they were asked.
struct Recorder final : AdmissionHost, Asker {
    Watched<std::vector<std::string>> events;
    std::atomic<bool> consented{false};
    std::string startError;

    std::mutex answersMutex;  // guards answers
    std::condition_variable answered;
    std::vector<int> answers;  // per question: -1 unanswered, 0 no, 1 yes
    std::atomic<int> asked{0};

    void add(std::string e) {
        events.update([&](auto& v) { v.push_back(std::move(e)); });
    }
    void answer(int question, bool yes) {
        {
            std::lock_guard lock(answersMutex);
            if (answers.size() <= static_cast<size_t>(question))
                answers.resize(static_cast<size_t>(question) + 1, -1);
            answers[static_cast<size_t>(question)] = yes ? 1 : 0;
        }
        answered.notify_all();
    }

    Error startPeer() override {
        add("startPeer");
        return startError.empty() ? Error() : Error(startError);
    }
    Error send(const signal::Msg& m) override {
        add("send " + signal::encodeMsg(m));
        return Error("no ws connection");  // dropped
    }
    void postState(std::string_view s) override { add("state " + std::string(s)); }
    bool ask(const std::string& title, const std::string& message,
             std::chrono::milliseconds timeout) override {
        const int q = asked++;
        add("ask " + title + " " + std::to_string(timeout.count()) + " " +
            std::to_string(message == promptMessage(session::Capabilities::all())));
        std::unique_lock lock(answersMutex);
        answered.wait(lock, [&] {
            return answers.size() > static_cast<size_t>(q) && answers[static_cast<size_t>(q)] >= 0;
        });
        return answers[static_cast<size_t>(q)] == 1;
    }
    bool waitEvents(size_t n) {
        return events.waitFor([n](auto& v) { return v.size() >= n; });
    }
};

TEST(Admission, AllowAndOtherModesAdmitAtOnce) {
    Recorder r;
    r.startError = "fake: create failed";
    LogLines logs;
    Admission a(ConsentMode::Allow, session::Capabilities::all(), r.consented, r, r);
    a.onPeerJoined();
    // On the caller's thread, before it returns; "connected" also on failure.
    EXPECT_EQ(r.events.get(), (std::vector<std::string>{"startPeer", "state connected"}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"viewer joined — starting WebRTC\n",
                                                      "startPeer: fake: create failed\n"}));
    EXPECT_FALSE(r.consented);
}

TEST(Admission, PromptYesThenEveryLaterViewerIsAdmittedWithoutAsking) {
    Recorder r;
    LogLines logs;
    Admission a(ConsentMode::Prompt, session::Capabilities::all(), r.consented, r, r);
    a.onPeerJoined();
    // The caller goes on at once; the question is open on a task.
    ASSERT_TRUE(r.waitEvents(2));
    EXPECT_EQ(r.events.get(),
              (std::vector<std::string>{"state asking", "ask 远程协助请求 60000 1"}));
    r.answer(0, true);
    ASSERT_TRUE(r.waitEvents(4));
    a.waitForPrompts();
    EXPECT_EQ(r.events.get(), (std::vector<std::string>{"state asking", "ask 远程协助请求 60000 1",
                                                        "startPeer", "state connected"}));
    EXPECT_TRUE(r.consented);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"viewer joined — awaiting consent\n",
                                                      "consent granted — starting WebRTC\n"}));
    r.events.update([](auto& v) { v.clear(); });
    a.onPeerJoined();
    EXPECT_EQ(r.events.get(), (std::vector<std::string>{"startPeer", "state connected"}));
    EXPECT_EQ(r.asked, 1);
}

TEST(Admission, PromptNoSendsABareByeAndChangesNothing) {
    Recorder r;
    LogLines logs;
    Admission a(ConsentMode::Prompt, {}, r.consented, r, r);
    a.onPeerJoined();
    ASSERT_TRUE(r.waitEvents(2));
    r.answer(0, false);
    ASSERT_TRUE(r.waitEvents(4));
    a.waitForPrompts();
    EXPECT_EQ(r.events.get(),
              (std::vector<std::string>{"state asking", "ask 远程协助请求 60000 0",
                                        "send {\"type\":\"bye\"}\n", "state waiting"}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"viewer joined — awaiting consent\n",
                                                      "consent denied — declining viewer\n"}));
    EXPECT_FALSE(r.consented);
    // The next viewer is asked again.
    a.onPeerJoined();
    ASSERT_TRUE(r.waitEvents(6));
    EXPECT_EQ(r.asked, 2);
    r.answer(1, false);
}

// Several questions open at once, each acting on its own answer; the
// admission joins them as it goes.
TEST(Admission, SeveralPromptsAtOnce) {
    Recorder r;
    LogLines logs;
    {
        Admission a(ConsentMode::Prompt, {}, r.consented, r, r);
        a.onPeerJoined();
        a.onPeerJoined();
        a.onPeerJoined();
        ASSERT_TRUE(r.waitEvents(6));  // three "asking", three questions
        EXPECT_EQ(r.asked, 3);
        r.answer(1, false);
        r.answer(0, true);
        r.answer(2, true);
    }
    auto events = r.events.get();
    EXPECT_EQ(std::count(events.begin(), events.end(), "startPeer"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "send {\"type\":\"bye\"}\n"), 1);
    EXPECT_EQ(logs.count("consent granted — starting WebRTC\n"), 2);
    EXPECT_EQ(logs.count("consent denied — declining viewer\n"), 1);
    EXPECT_TRUE(r.consented);
}

}  // namespace
}  // namespace qr::consent
