#include "server/memory_registry.h"

namespace qr::server {

std::optional<Device> MemoryRegistry::find(const std::string& session) {
    auto it = devices_.find(session);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

void MemoryRegistry::put(const Device& device) { devices_[device.session] = device; }

void MemoryRegistry::remove(const std::string& session, ConnId agent) {
    auto it = devices_.find(session);
    if (it != devices_.end() && it->second.agent == agent) devices_.erase(it);
}

std::vector<Device> MemoryRegistry::hostingDevices() {
    std::vector<Device> out;
    for (const auto& [session, d] : devices_)
        if (d.hosting) out.push_back(d);
    return out;
}

}  // namespace qr::server
