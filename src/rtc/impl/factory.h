// The real factory: every connection it creates gets the same options.
#pragma once

#include "rtc/impl/connection_options.h"
#include "rtc/peer_connection.h"

namespace qr::rtc {

class Factory final : public PeerConnectionFactory {
  public:
    explicit Factory(Options options);
    Result<PeerConnectionPtr> create(const Configuration& config) override;

  private:
    const Options options_;
};

}  // namespace qr::rtc
