// The registry of one server instance, in memory.
#pragma once

#include <map>

#include "server/registry.h"

namespace qr::server {

class MemoryRegistry final : public Registry {
  public:
    std::optional<Device> find(const std::string& session) override;
    void put(const Device& device) override;
    void remove(const std::string& session, ConnId agent) override;
    std::vector<Device> hostingDevices() override;

  private:
    std::map<std::string, Device> devices_;
};

}  // namespace qr::server
