#include "server/local_device_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>

#include "base/unique_fd.h"
#include "json/record.h"
#include "server/slog.h"

namespace qr::server {

namespace {

constexpr off_t kMaxFileBytes = off_t{64} << 20;

struct FileRecord {
    std::string id;
    std::string name;
    std::string salt;
    std::string hash;
    uint32_t iterations = 0;
    int64_t lastSeen = 0;
    uint64_t totpStep = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &FileRecord::id),
                          json::omitEmpty("name", &FileRecord::name),
                          json::field("salt", &FileRecord::salt),
                          json::field("hash", &FileRecord::hash),
                          json::field("iterations", &FileRecord::iterations),
                          json::field("lastSeen", &FileRecord::lastSeen),
                          json::omitEmpty("totpStep", &FileRecord::totpStep)};
    }
};

struct FileBody {
    std::vector<FileRecord> devices;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("devices", &FileBody::devices)};
    }
};

Result<std::string> readAll(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return std::string();
        return Error::sys("open " + path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::sys("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
    if (st.st_size > kMaxFileBytes) return Error(path + ": too large");
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::sys("read " + path, errno);
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

Error writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::sys("write", errno);
        done += static_cast<size_t>(n);
    }
    return {};
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<LocalDeviceStore>> LocalDeviceStore::open(const std::string& path) {
    auto text = readAll(path);
    if (!text) return text.error();
    auto store = std::make_unique<LocalDeviceStore>();
    store->path_ = path;
    if (text->empty()) return store;
    auto body = json::decode<FileBody>(*text);
    if (!body) return Error::wrap(path, body.error());
    for (auto& r : body->devices) {
        if (r.id.empty()) return Error(path + ": a record without id");
        store->records_[r.id] = DeviceRecord{
            r.id, r.name, PasswordHash{r.salt, r.hash, r.iterations}, r.lastSeen, r.totpStep};
    }
    return store;
}

std::optional<DeviceRecord> LocalDeviceStore::peek(const std::string& id) const {
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void LocalDeviceStore::find(const std::string& id, Done<std::optional<DeviceRecord>> done) {
    done(peek(id));
}

void LocalDeviceStore::put(const DeviceRecord& record, Done<bool> done) {
    auto it = records_.find(record.id);
    if (it != records_.end() && !(it->second.password.salt == record.password.salt &&
                                  it->second.password.hash == record.password.hash))
        return done(false);
    uint64_t step = it == records_.end() ? 0 : it->second.totpStep;
    DeviceRecord& r = records_[record.id];
    r = record;
    r.totpStep = std::max(step, record.totpStep);
    // The record holds in memory even when the file is not written.
    if (Error err = save())
        slog::event("state-write-failed", {{"device", record.id}, {"why", err.text()}});
    done(true);
}

void LocalDeviceStore::claimTotpStep(const std::string& id, uint64_t step, Done<bool> done) {
    auto it = records_.find(id);
    if (it == records_.end() || step <= it->second.totpStep) return done(false);
    it->second.totpStep = step;
    // Written through, so that a restart cannot reopen a used step; a write
    // that fails still holds in memory.
    (void)save();
    done(true);
}

void LocalDeviceStore::forgetUnseenSince(int64_t cutoff, std::function<void(Error)> done) {
    bool changed = false;
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->second.lastSeen < cutoff) {
            it = records_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    done(changed ? save() : Error());
}

Error LocalDeviceStore::save() {
    if (path_.empty()) return {};
    FileBody body;
    for (const auto& [id, r] : records_)
        body.devices.push_back({r.id, r.name, r.password.salt, r.password.hash,
                                r.password.iterations, r.lastSeen, r.totpStep});
    std::string text = json::encode(body);
    text += '\n';

    // One fixed name beside the file: a write cut short by a crash leaves at
    // most this behind, and the next write replaces it.
    std::string tmp = path_ + ".tmp";
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Error::sys("remove " + tmp, errno);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Error::sys("create " + tmp, errno);
    Error err = writeAll(fd.get(), text);
    if (!err && ::fchmod(fd.get(), 0600) != 0) err = Error::sys("chmod", errno);
    if (!err && ::fsync(fd.get()) != 0) err = Error::sys("fsync", errno);
    fd.reset();
    if (!err && ::rename(tmp.c_str(), path_.c_str()) != 0) err = Error::sys("rename", errno);
    if (err) {
        ::unlink(tmp.c_str());
        return Error::wrap(path_, err);
    }
    // The rename itself reaches the disk with the directory.
    UniqueFd dir(::open(dirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return {};
}

}  // namespace qr::server
