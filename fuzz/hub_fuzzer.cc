// The signaling hub under any sequence of connections, messages and
// disconnections from remote peers. The input is lines:
//   +A        a connection from address A
//   -N        connection N (0-based, in order of arrival) goes away
//   N TEXT    connection N sends TEXT
// Nothing may crash, no message may reach a connection after it went away,
// and the device list must name only hosting agents that are connected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/hub.h"
#include "server/local_device_store.h"
#include "server/memory_registry.h"

namespace {

using qr::server::ConnId;

struct FuzzConn : qr::server::Conn {
    bool gone = false;
    void send(const qr::signal::Msg&) override {
        if (gone) std::abort();
    }
    void close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    qr::server::MemoryRegistry registry;
    qr::server::LocalDeviceStore devices;
    qr::server::HubOptions options;
    int64_t clock = 1111111109;
    options.unixNow = [&] { return clock; };
    qr::server::Hub hub(registry, devices, options);
    std::vector<std::pair<ConnId, std::shared_ptr<FuzzConn>>> conns;
    std::set<ConnId> live;

    while (!in.empty()) {
        size_t eol = in.find('\n');
        std::string_view line = in.substr(0, eol);
        in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
        if (line.empty()) continue;
        if (line[0] == '+') {
            auto c = std::make_shared<FuzzConn>();
            ConnId id = hub.attach(c, std::string(line.substr(1)));
            conns.emplace_back(id, c);
            live.insert(id);
            continue;
        }
        bool closing = line[0] == '-';
        if (closing) line.remove_prefix(1);
        size_t n = 0, i = 0;
        while (i < line.size() && i < 3 && line[i] >= '0' && line[i] <= '9')
            n = n * 10 + static_cast<size_t>(line[i++] - '0');
        if (i == 0 || n >= conns.size()) continue;
        auto& [id, conn] = conns[n];
        if (closing) {
            hub.onClose(id);
            conn->gone = true;
            live.erase(id);
        } else if (!conn->gone) {
            hub.onMessage(id, line.substr(i < line.size() ? i + 1 : i));
        }
        clock += 7;
    }
    hub.devices([&](qr::Result<std::vector<qr::server::Hub::DeviceStatus>> list) {
        if (!list) std::abort();
        for (const auto& d : *list) {
            auto rec = registry.peek(d.session);
            if (!rec || !rec->hosting || !live.count(rec->agent)) std::abort();
        }
    });
    return 0;
}
