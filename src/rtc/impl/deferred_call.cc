#include "rtc/impl/deferred_call.h"

#include <glib.h>

namespace qr::rtc {

struct DeferredCall::State {
    std::function<void()> fn;
    bool due = false;  // the loop's thread only
};

namespace {

struct Source {
    GSource base;
    std::shared_ptr<DeferredCall::State>* state;
};

// The call is made from prepare, which GLib runs for every source before it
// polls, with the context unlocked: the work is done before the wait, in
// the same iteration, and the source itself never becomes ready.
gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    // Held across the call: the owner may go while fn runs.
    std::shared_ptr<DeferredCall::State> state = *reinterpret_cast<Source*>(s)->state;
    if (state->due) {
        state->due = false;
        state->fn();
    }
    return FALSE;
}

gboolean check(GSource*) { return FALSE; }

gboolean dispatch(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

void finalize(GSource* s) { delete reinterpret_cast<Source*>(s)->state; }

GSourceFuncs kFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

}  // namespace

DeferredCall::DeferredCall(EventLoop& loop, std::function<void()> fn)
    : state_(std::make_shared<State>()) {
    state_->fn = std::move(fn);
    source_ = g_source_new(&kFuncs, sizeof(Source));
    reinterpret_cast<Source*>(source_)->state = new std::shared_ptr<State>(state_);
    g_source_attach(source_, loop.context());
}

DeferredCall::~DeferredCall() {
    g_source_destroy(source_);
    g_source_unref(source_);
}

void DeferredCall::schedule() { state_->due = true; }

}  // namespace qr::rtc
