// A failure of the back end's work: what kind it is, for the code that decides what follows, and
// the text that the player reads. Code decides by the kind, never by the words; only the command
// layer hands the text on, and the kind never leaves the back end.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmora {

enum class ErrorKind {
  cancelled,        // the player asked the work to stop
  unreachable,      // no usable answer: no connection, a time-out, a broken or unreadable answer
  refused,          // the site or the store answered no (a refusal, a 4xx or 5xx status)
  damaged,          // bytes that do not match what vouches for them
  no_space,         // the disk cannot hold what is to come
  file_system,      // a file or folder could not be read, written, moved or locked
  bad_publication,  // what the site publishes cannot be installed as it stands
};

struct Error {
  ErrorKind kind = ErrorKind::file_system;
  std::string text;
  bool operator==(const Error&) const = default;
};

// A result, or the Error of the work that failed.
template <class T>
using Outcome = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

}  // namespace velmora
