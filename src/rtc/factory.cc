// The real factory.
#include <utility>

#include "rtc/peer_connection.h"
#include "rtc/peer_connection_impl.h"
#include "rtc/testing.h"

namespace qr::rtc {
namespace {

class Factory final : public PeerConnectionFactory {
  public:
    explicit Factory(Options o) : options_(std::move(o)) {}
    Result<PeerConnectionPtr> create(const Configuration& config) override {
        auto pc = PeerConnectionImpl::create(config, options_);
        if (!pc) return pc.error();
        return PeerConnectionPtr(*pc);
    }

  private:
    Options options_;
};

}  // namespace

std::shared_ptr<PeerConnectionFactory> makeFactory(Options options) {
    return std::make_shared<Factory>(std::move(options));
}

std::shared_ptr<PeerConnectionFactory> makeFactory() { return makeFactory(Options{}); }

}  // namespace qr::rtc
