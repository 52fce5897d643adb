// The threads of one peer connection, named once; every header of this
// layer says which of them it runs on.
//
//   control thread   "qr-rtc-ctl", EventLoop `loop_` of the connection: signaling state,
//                    SCTP, the channel table; it decides the connection
//                    state.
//   I/O thread       "qr-rtc-io", EventLoop `ioLoop_`: ICE (or a test's datagram link)
//                    and DTLS; it receives, decrypts, encrypts and sends, so
//                    that SCTP and the datagram work run side by side.
//   callback thread  "qr-rtc-cb", CallbackQueue: every application callback, one at a
//                    time, in the order posted.
//
// Application calls come from any thread and hop to the control thread;
// the control thread hops to the I/O thread; the I/O thread only posts
// back, so no thread waits for one that may wait for it. Once a loop has
// stopped, the thread that stopped it owns what the loop owned.
//
// QR_ASSERT_ON(loop): in debug builds, aborts unless the caller is the
// loop's thread (or the loop has stopped).
#pragma once

#include <cassert>

#define QR_ASSERT_ON(loop) assert((loop).isCurrent())
