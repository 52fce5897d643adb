#include "shell/runner.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <tuple>

#include "base/error.h"
#include "base/log.h"
#include "identity/state_dir.h"
#include "json/record.h"

namespace qr::shell {

namespace {

// Keys in byte order, as every free-form record of the agent.
struct AuditRecord {
    std::string cmd;
    int64_t code = 0;
    std::string err;
    int64_t ms = 0;
    std::string time;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("cmd", &AuditRecord::cmd), json::field("code", &AuditRecord::code),
            json::omitEmpty("err", &AuditRecord::err), json::field("ms", &AuditRecord::ms),
            json::field("time", &AuditRecord::time)};
    }
};

std::tm localTm(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

}  // namespace

std::string localDay(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string localTimestamp(std::chrono::system_clock::time_point t) {
    std::tm tm = localTm(t);
    std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff;
    if (off == 0) return s + "Z";
    char sign = off < 0 ? '-' : '+';
    long minutes = std::labs(off) / 60;
    return s + fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

ShellRunner::ShellRunner(std::string dir, WallClock clock)
    : dir_(std::move(dir)),
      clock_(clock ? std::move(clock)
                   : WallClock([] { return std::chrono::system_clock::now(); })) {}

std::shared_ptr<ShellRunner> newShellRunner(std::string dir, ShellRunner::WallClock clock) {
    // A failure here shows up as the open failure below, which is logged.
    identity::makeDirs(dir);
    auto runner = std::make_shared<ShellRunner>(std::move(dir), std::move(clock));
    ::tzset();
    runner->auditable();
    return runner;
}

std::optional<ShellRunner::Slot> ShellRunner::trySlot() {
    if (!sem_.try_acquire()) return std::nullopt;
    return Slot(&sem_);
}

std::string ShellRunner::auditPath(std::string_view day) const {
    std::string p = dir_;
    if (!p.empty() && p.back() != '/') p += '/';
    return p + "audit-" + std::string(day) + ".jsonl";
}

void ShellRunner::rotateAudit(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(auditMutex_);
    rotateLocked(t);
}

void ShellRunner::rotateLocked(std::chrono::system_clock::time_point t) {
    std::string day = localDay(t);
    if (auditLog_ && auditDay_ == day) return;
    auditLog_.reset();
    auditDay_.clear();
    std::string path = auditPath(day);
    // Append mode, never truncated; close-on-exec so no command inherits it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        log::printf("shell: 审计文件打开失败(命令将拒绝执行): {}",
                    Error::sys("open " + path, errno).text());
        return;
    }
    auditLog_.reset(fd);
    auditDay_ = std::move(day);
}

bool ShellRunner::auditable() {
    std::lock_guard lock(auditMutex_);
    rotateLocked(clock_());
    return static_cast<bool>(auditLog_);
}

bool ShellRunner::audit(std::string_view cmd, int64_t code, std::chrono::nanoseconds elapsed,
                        std::string_view err) {
    std::lock_guard lock(auditMutex_);
    auto now = clock_();
    rotateLocked(now);
    if (!auditLog_) return false;
    AuditRecord rec{std::string(cmd), code, std::string(err), elapsed.count() / 1000000,
                    localTimestamp(now)};
    std::string line = json::encode(rec);
    line += '\n';
    // One write per record, so concurrent records never mix. The record is
    // lost either way when it fails; the warning lets someone see it.
    ssize_t n;
    do n = ::write(auditLog_.get(), line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n < 0)
        log::printf("warning: shell: audit write: {}",
                    std::error_code(errno, std::generic_category()).message());
    else if (static_cast<size_t>(n) != line.size())
        log::printf("warning: shell: audit write: short write ({} of {} bytes)", n, line.size());
    return true;
}

}  // namespace qr::shell
