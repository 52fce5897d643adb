// A call that the loop's own thread asks for and the loop makes once, when
// it is about to wait again: work gathered while the sources of one
// iteration were dispatched (every datagram that one wake-up of ICE read)
// is then done once for all of it, without an iteration of its own. Asking
// again before the call was made asks for nothing more. Nothing is
// allocated per call.
//
// Threads: schedule() on the loop's thread; fn runs there, with none of
// GLib's locks held (it may attach sources and post). The destructor may
// run on any thread: a call not yet made is then dropped, and fn, kept
// alive by the source, must hold whatever it touches (a weak_ptr) itself.
#pragma once

#include <functional>
#include <memory>

#include "rtc/impl/event_loop.h"

using GSource = struct _GSource;

namespace qr::rtc {

class DeferredCall {
  public:
    DeferredCall(EventLoop& loop, std::function<void()> fn);
    ~DeferredCall();
    DeferredCall(const DeferredCall&) = delete;
    DeferredCall& operator=(const DeferredCall&) = delete;

    void schedule();

    struct State;

  private:
    GSource* source_ = nullptr;
    std::shared_ptr<State> state_;
};

}  // namespace qr::rtc
