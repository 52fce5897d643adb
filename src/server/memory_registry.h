// The registry of one server instance, in memory. Every call completes at
// once, inside the call.
#pragma once

#include <map>

#include "server/registry.h"

namespace qr::server {

class MemoryRegistry final : public Registry {
  public:
    const std::string& instance() const override { return instance_; }
    bool available() const override { return true; }
    void find(const std::string& session, Done<std::optional<Device>> done) override;
    void put(const Device& device, std::function<void(Error)> done) override;
    void remove(const std::string& session, ConnId agent) override;
    void setBusy(const std::string& session, ConnId agent, bool busy) override;
    void hostingDevices(Done<std::vector<Device>> done) override;
    void failures(const std::string&, const std::string&, Done<int> done) override { done(0); }
    void countFailure(const std::string&, const std::string&) override {}
    // There is no other instance to post to.
    void post(const std::string&, const Envelope&) override {}
    void setEvents(Events) override {}

    // The record of `session`, for tests.
    std::optional<Device> peek(const std::string& session) const;

  private:
    std::string instance_;
    std::map<std::string, Device> devices_;
};

}  // namespace qr::server
