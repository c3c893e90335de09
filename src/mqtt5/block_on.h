#pragma once

// Blocking a connector thread on one asynchronous operation that runs on the I/O thread.

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/post.hpp>
#include <future>
#include <memory>

#include "util/context.h"

namespace halvern::mqtt5 {

// Runs state->Start() on the executor and waits on this thread for the value of state->done (a
// std::promise<asio::error_code>), or for ctx to end, in which case state->Abort() runs on the
// executor unless state->finished is set (it must make the operation finish soon). Both run on the
// executor's thread, so Abort never races the operation's own handlers. Never call it on a thread
// that runs the executor: it would wait for itself.
template <typename State>
asio::error_code BlockOn(const asio::any_io_executor& executor, const std::shared_ptr<State>& state,
                         const util::Context& ctx) {
  auto finished = state->done.get_future();
  auto registration = ctx.OnDone([executor, state] {
    asio::post(executor, [state] {
      if (!state->finished) state->Abort();
    });
  });
  asio::post(executor, [state] { state->Start(); });
  return finished.get();
}

}  // namespace halvern::mqtt5
