#include "finder/subscription.hpp"

#include <utility>

namespace tarnwick::finder {

boost::asio::awaitable<void> run_subscription(remote::NativeTransport transport,
                                              remote::EventSubscription subscription, std::string root,
                                              RequestSender sender, remote::CancelToken token,
                                              bool changed_on_open) {
  auto stream = co_await remote::open_events(transport, subscription, token);
  if (!stream) co_return;
  if (changed_on_open) (void)sender.try_send(Request::VaultChanged{root});
  while (true) {
    auto next = co_await stream->next_frame(token);
    if (!next || !*next) co_return;  // an error or the end of the stream: this subscription is over
    (void)sender.try_send(Request::VaultChanged{root});
  }
}

}  // namespace tarnwick::finder
