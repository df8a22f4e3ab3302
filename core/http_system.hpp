// What the HTTP client's two system sides (linux/http.cpp over libcurl, windows/http.cpp over
// WinHTTP) share with the common part in http.cpp: the one request each system makes, and how a
// sink is called.
#pragma once

#include "http.hpp"

#include <cstddef>
#include <exception>

namespace velmora::http::system {

// The pieces a whole answer's body is read in.
inline constexpr std::size_t kWholePiece = std::size_t{16} * 1024;
// The pieces a streamed body is read, and handed on, in: each is as much as one read from the
// connection gives, up to this size.
inline constexpr std::size_t kStreamPiece = std::size_t{1024} * 1024;

// Sends `request` under its redirect rules and `limits`: the final answer's status goes to
// `head_sink` (when given), its body to `sink` in pieces of up to `piece_bytes`. An error means no
// final answer head arrived.
std::expected<Streamed, std::string> perform(const Request& request, const HeadSink& head_sink,
                                             const ChunkSink& sink, const Limits& limits,
                                             std::size_t piece_bytes);

// Nothing may be thrown through the system's library; a sink that fails stops the transfer like
// one that declines.
template <class Sink, class Value>
bool heard(const Sink& sink, const Value& value) {
  try {
    return sink(value);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace velmora::http::system
