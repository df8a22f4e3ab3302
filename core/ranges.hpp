// The fetched runs of one file, asked for in ranges of its one object over several connections
// at once and handed over in the file's order: a few pieces ahead of the one written next, every
// answer held to the first answer's ETag, a piece struck by a failure that may pass asked for
// again from its last byte, and a store that ignores ranges answered by its whole object.
#pragma once

#include "blocks.hpp"
#include "http.hpp"
#include "transfer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// How writing the runs went.
enum class Written {
  whole,   // every run is in
  cut,     // a range broke off for good: the part file holds what came, and may be resumed
  failed,  // the old copy, the store or the disk cannot give the file this way
};

// A fetched stretch of the new file, as one range request and its resumptions bring it.
struct Piece {
  enum class State { waiting, taken, in, lost, refused };
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  std::string bytes;  // what came so far
  State state = State::waiting;
  std::string why_lost;
};

// How many pieces the fetched runs make when connections share them: more connections than that
// would have nothing to fetch.
std::uint64_t shared_pieces(const std::vector<BlockRun>& runs);

// Where a store that ignores ranges sends its answer to the first: the whole object, taken as the
// file from its first byte.
struct WholeAnswer {
  std::function<bool(const std::string& etag)> start;  // the part file starts afresh
  std::function<bool(std::string_view bytes)> add;
};

// What a piece handed over holds: all of it, or, when it is `cut` for good, what came of it.
struct Handed {
  std::string bytes;
  Written written = Written::whole;
};

// The fetched pieces of a file, asked for over several connections at once, a few ahead of the
// piece written next, and handed over in the file's order. Every answer must come from the same
// object: the first answer's ETag is required of the rest, and sent with them in If-Match once
// known, so that a store whose object was replaced refuses the request. The first piece goes
// first, alone: a store that answers it with the whole object has that answer taken as the file.
class Ranges {
 public:
  Ranges(const std::string& url, const std::vector<BlockRun>& runs, std::optional<std::string> etag,
         TransferHost& host, const http::Limits& limits, std::size_t connections);

  // A lent connection's work: the first waiting piece near the writer's, until none is left, the
  // patch ends, or the link asks this connection to give way.
  void fetch_ahead();

  // The first piece, on the caller's own connection, before any other; the others may go as soon
  // as its answer is a range. Whether the answer was the whole object instead, given to `whole`:
  // then `written` says how that went.
  bool first(const WholeAnswer& whole, Written& written);

  bool empty() const { return pieces_.empty(); }

  // The next piece in the file's order, fetched on the caller's own connection when no other
  // connection has taken it.
  Handed next();

  // No more pieces are wanted: the other connections end, their requests broken off.
  void end();

  std::optional<std::string> etag() const;

  const std::string& why_cut() const { return why_cut_; }

 private:
  enum class End { in, lost, refused, gave_way, ended };

  Piece* next_waiting();

  bool all_taken() const;

  void settle(Piece& piece, End end);

  bool wanted() const { return !ended_ && host_.going_on(); }

  // A waiting piece fetched by the caller's connection, with `lock` let go meanwhile.
  End take_and_fetch(Piece& piece, bool may_give_way, std::unique_lock<std::mutex>& lock);

  // The piece's rest, asked for again after a failure that may pass, from where it stopped.
  End fetch(Piece& piece, bool may_give_way);

  // One request for the piece's rest, or for no more than `most` bytes of it.
  End request(Piece& piece, bool may_give_way, std::optional<std::chrono::seconds>& asked,
              std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

  End lose(Piece& piece, const std::string& why) const;

  // The answer's head: the range asked for, of the same object as every other answer.
  std::optional<End> judge(const http::Head& head, Piece& piece,
                           std::optional<std::chrono::seconds>& asked);

  std::optional<End> take(std::string_view chunk, Piece& piece, bool may_give_way);

  const std::string& url_;
  TransferHost& host_;
  const http::Limits& limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Piece> pieces_;
  std::size_t handed_ = 0;  // pieces handed over, in order
  const std::size_t ahead_;
  std::atomic<bool> ended_ = false;  // set under mutex_, read by requests without it
  bool opened_ = false;              // the first answer was a range: the others may go
  // While the first piece goes: where a whole answer goes, and whether it came. The first
  // piece's thread's alone.
  std::atomic<const WholeAnswer*> whole_ = nullptr;
  bool whole_taken_ = false;
  std::optional<std::string> etag_;  // the store's, unquoted, once known
  std::string why_cut_;
};

}  // namespace velmora
