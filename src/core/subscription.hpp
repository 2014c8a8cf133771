#pragma once
// One vault's event subscription: follows the vault's event stream and tells the
// worker, once per frame, that the vault changed.
//
// A frame is only a signal; what it says is not looked at. The task ends silently
// when the stream cannot be opened, ends, or fails; it is never retried here: the
// worker's next roots refresh starts a new one while the vault is still listed.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/rules/host.hpp"
#include "core/request.hpp"
#include "remote/cancel.hpp"
#include "remote/streams.hpp"
#include "remote/transport.hpp"

namespace tarnwick::finder {

// The task body. Sends Request::VaultChanged{root} for every frame, and once, naming
// the instance as `opened`, when the stream has opened if `changed_on_open` (the vault is a new instance of one whose
// items Finder may show with the old one's badges); a send that fails (the worker is
// gone) is dropped and reading goes on. Everything is taken by value: the task owns
// its inputs for its whole life. With `host`, logs the stream's opening and end, the
// root private. The stream is opened after `open_after`, so that streams started
// together do not all connect at once. `*opened` is set once the stream has opened.
boost::asio::awaitable<void> run_subscription(remote::NativeTransport transport, remote::EventSubscription subscription,
                                              std::string root, RequestSender sender, remote::CancelToken token,
                                              bool changed_on_open = false, std::shared_ptr<Host> host = nullptr,
                                              std::chrono::milliseconds open_after = {},
                                              std::shared_ptr<bool> opened = nullptr);

}  // namespace tarnwick::finder
