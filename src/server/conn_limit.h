// Connections per client address: every accepted connection holds a ticket
// for as long as it lives, and an address holding `perAddress` tickets gets
// no more, so that one address cannot use up the server's descriptors.
//
// Threads: one (the listener's I/O thread); nothing here locks.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace qr::server {

class ConnLimit : public std::enable_shared_from_this<ConnLimit> {
  public:
    explicit ConnLimit(int perAddress) : perAddress_(perAddress) {}

    class Ticket {
      public:
        Ticket(std::weak_ptr<ConnLimit> owner, std::string address)
            : owner_(std::move(owner)), address_(std::move(address)) {}
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

      private:
        std::weak_ptr<ConnLimit> owner_;
        std::string address_;
    };

    // A ticket for one more connection from `address`, or null when it
    // holds its share already.
    std::shared_ptr<Ticket> admit(const std::string& address);
    int count(const std::string& address) const;

  private:
    void release(const std::string& address);

    int perAddress_;
    std::map<std::string, int> counts_;
};

}  // namespace qr::server
