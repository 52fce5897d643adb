#include "net/curl_init.h"

#include <curl/curl.h>

#include <mutex>

namespace qr::net {

void ensureCurlGlobalInit() {
    // curl_global_init is not safe to run twice at once; the process keeps
    // libcurl initialised until it exits, so there is no matching cleanup.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace qr::net
