#pragma once
// Misbehaviour on purpose: what the service does to an authorised, well-formed /v1/*
// request instead of (or before) answering it, or to its open event streams, so
// clients can be tested against a slow, silent, broken or failing service.

#include <chrono>
#include <string>
#include <string_view>

#include "protocol/expected.hpp"

namespace tarnwick::devservice {

struct Fault {
  enum class Kind {
    None,          // answer normally
    Delay,         // wait `delay`, then answer normally
    NeverAnswer,   // keep the connection open and say nothing until the client leaves
    CloseMidBody,  // send a reply head that promises more body than is sent, then close
    Status500,     // answer 500 with an error body
    // Send a reply head declaring a body of 2^62 bytes and a few bytes of it, then
    // nothing until the client leaves: a client that trusts the length reserves it.
    HugeContentLength,
    // Event streams only: send each open or newly opened stream a WebSocket Close and
    // then nothing, leaving the TCP connection open; /v1/handshake and /v1/query are
    // answered normally.
    CloseWithoutTcpClose,
    // Event streams only: refuse to open them (503), as a service starting up or
    // shedding load would; /v1/handshake and /v1/query are answered normally.
    RefuseStreams,
  };
  Kind kind = Kind::None;
  std::chrono::milliseconds delay{0};

  friend bool operator==(const Fault&, const Fault&) = default;
};

// "delay=MS" (MS a decimal number of milliseconds, at most one hour), "never-answer",
// "close-mid-body", "status-500", "huge-content-length", "close-without-tcp-close",
// "refuse-streams" or "none". Anything else is an error message.
Expected<Fault, std::string> parse_fault(std::string_view text);

// The text parse_fault reads back: "none", "delay=250", "never-answer", ...
std::string to_text(const Fault& fault);

}  // namespace tarnwick::devservice
