/*
 * Looks inside an exception_ptr by rethrowing it and catching by type, to choose between passing a
 * cancellation on and reporting a failure as text.
 */
#include "remote/contained.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick::remote::detail {

bool is_operation_aborted(const std::exception_ptr& thrown) noexcept {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

RemoteError contained_failure(const std::exception_ptr& thrown, boost::asio::cancellation_type cancelled) {
  // Both conditions are needed: operation_aborted while the coroutine itself was not cancelled, as
  // from a socket closed under it, is an ordinary Transport failure.
  if (cancelled != boost::asio::cancellation_type::none && is_operation_aborted(thrown)) std::rethrow_exception(thrown);
  return RemoteError{RemoteError::Transport{exception_text(thrown)}};
}

std::string exception_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tarnwick::remote::detail
