#include "server/memory_registry.h"

namespace qr::server {

std::optional<Device> MemoryRegistry::peek(const std::string& session) const {
    auto it = devices_.find(session);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

void MemoryRegistry::find(const std::string& session, Done<std::optional<Device>> done) {
    done(peek(session));
}

void MemoryRegistry::put(const Device& device, std::function<void(Error)> done) {
    devices_[device.session] = device;
    devices_[device.session].instance = instance_;
    done(Error());
}

void MemoryRegistry::remove(const std::string& session, ConnId agent) {
    auto it = devices_.find(session);
    if (it != devices_.end() && it->second.agent == agent) devices_.erase(it);
}

void MemoryRegistry::setBusy(const std::string& session, ConnId agent, bool busy) {
    auto it = devices_.find(session);
    if (it != devices_.end() && it->second.agent == agent) it->second.busy = busy;
}

void MemoryRegistry::hostingDevices(Done<std::vector<Device>> done) {
    std::vector<Device> out;
    for (const auto& [session, d] : devices_)
        if (d.hosting) out.push_back(d);
    done(std::move(out));
}

}  // namespace qr::server
