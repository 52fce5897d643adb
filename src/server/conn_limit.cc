#include "server/conn_limit.h"

namespace qr::server {

ConnLimit::Ticket::~Ticket() {
    if (auto owner = owner_.lock()) owner->release(address_);
}

std::shared_ptr<ConnLimit::Ticket> ConnLimit::admit(const std::string& address) {
    int& n = counts_[address];
    if (n >= perAddress_) {
        if (n == 0) counts_.erase(address);
        return nullptr;
    }
    ++n;
    return std::make_shared<Ticket>(weak_from_this(), address);
}

int ConnLimit::count(const std::string& address) const {
    auto it = counts_.find(address);
    return it == counts_.end() ? 0 : it->second;
}

void ConnLimit::release(const std::string& address) {
    auto it = counts_.find(address);
    if (it == counts_.end()) return;
    if (--it->second <= 0) counts_.erase(it);
}

}  // namespace qr::server
