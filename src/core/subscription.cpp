/*
 * Runs one event stream from start to end: an optional delay, a single attempt to open, then a
 * loop that turns frames into requests for the worker's loop.
 */
#include "core/subscription.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::finder {

boost::asio::awaitable<void> run_subscription(remote::NativeTransport transport, remote::EventSubscription subscription,
                                              std::string root, RequestSender sender, remote::CancelToken token,
                                              bool changed_on_open, std::shared_ptr<Host> host,
                                              std::chrono::milliseconds open_after, std::shared_ptr<bool> opened) {
  // A delay of zero or less skips the timer, so opening begins at once.
  if (open_after > std::chrono::milliseconds::zero()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, open_after);
    co_await timer.async_wait(boost::asio::use_awaitable);  // aborting the task ends the wait
  }
  auto stream = co_await remote::open_events(transport, subscription, token);
  if (!stream) {
    if (!host) co_return;
    if (const std::string* refused = stream.error().foreign_peer()) {
      host->log(
          LogArea::Stream, LogLevel::Error,
          {shown("the event stream was refused for "), hidden(root), shown(": " + *refused + "; nothing was sent")});
    } else {
      host->log(LogArea::Stream, LogLevel::Default, {shown("the event stream did not open for "), hidden(root)});
    }
    co_return;
  }
  if (opened) *opened = true;
  if (host) host->log(LogArea::Stream, LogLevel::Info, {shown("event stream opened for "), hidden(root)});
  // Sent before the first frame is read, so a stream that stays quiet still brings a refresh. The
  // instance id lets the worker mark the debt paid; the loop's requests carry none and settle
  // nothing.
  if (changed_on_open) (void)sender.try_send(Request::VaultChanged{root, subscription.vault_instance_id});
  while (true) {
    auto next = co_await stream->next_frame(token);
    // The order matters: `*next` may be read only once `next` is known to hold no error.
    if (!next || !*next) break;  // an error or the end of the stream: this subscription is over
    (void)sender.try_send(Request::VaultChanged{root});
  }
  if (host) host->log(LogArea::Stream, LogLevel::Default, {shown("event stream ended for "), hidden(root)});
}

}  // namespace tarnwick::finder
