#include "ranges.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

// A fetched run is asked for in pieces of at most this, so that several connections share a long
// one; each connection may fetch two pieces ahead of the one written next, which bounds what waits
// in memory. A file's own connection alone asks for larger pieces, a request's wait costing more
// than the memory.
constexpr std::uint64_t kPieceBytes = 2 << 20;
constexpr std::uint64_t kAlonePieceBytes = 16 << 20;
constexpr std::size_t kPiecesAheadPerConnection = 2;

// The first request asks for no more than this: its answer's head says whether the store honours
// ranges, and the file's own connection goes on to the copy as soon as it has come.
constexpr std::uint64_t kFirstBytes = 64 << 10;

std::vector<Piece> pieces_of(const std::vector<BlockRun>& runs, std::uint64_t piece_bytes) {
  std::vector<Piece> pieces;
  for (const BlockRun& run : runs) {
    if (run.from) continue;
    for (std::uint64_t at = run.at; at < run.at + run.length; at += piece_bytes) {
      Piece& piece = pieces.emplace_back();
      piece.at = at;
      piece.length = std::min(piece_bytes, run.at + run.length - at);
    }
  }
  return pieces;
}

}  // namespace

std::uint64_t shared_pieces(const std::vector<BlockRun>& runs) {
  std::uint64_t count = 0;
  for (const BlockRun& run : runs)
    if (!run.from) count += (run.length + kPieceBytes - 1) / kPieceBytes;
  return count;
}

Ranges::Ranges(const std::string& url, const std::vector<BlockRun>& runs,
               std::optional<std::string> etag, TransferHost& host, const http::Limits& limits,
               std::size_t connections)
    : url_(url),
      host_(host),
      limits_(limits),
      pieces_(pieces_of(runs, connections > 1 ? kPieceBytes : kAlonePieceBytes)),
      ahead_(kPiecesAheadPerConnection * connections),
      etag_(std::move(etag)) {}

void Ranges::fetch_ahead() {
  for (;;) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || (opened_ && (next_waiting() || all_taken())); });
    Piece* piece = next_waiting();
    if (ended_ || !piece) return;
    const End end = take_and_fetch(*piece, true, lock);
    if (end == End::gave_way || end == End::ended) return;
  }
}

bool Ranges::first(const WholeAnswer& whole, Written& written) {
  Piece& piece = pieces_.front();
  {
    const std::lock_guard lock(mutex_);
    piece.state = Piece::State::taken;
  }
  whole_ = &whole;
  std::optional<std::chrono::seconds> asked;
  const End end = request(piece, false, asked, kFirstBytes);
  whole_ = nullptr;
  const std::lock_guard lock(mutex_);
  if (!whole_taken_) {
    // The rest of the piece, or all of it after a failure, goes as any other piece.
    opened_ = true;
    const bool all_in = piece.bytes.size() == piece.length;
    settle(piece, end == End::refused ? end : all_in ? End::in : End::ended);
    return false;
  }
  ended_ = true;
  changed_.notify_all();
  // A whole answer cut short is fetched again as any whole file, with its tries.
  written = end == End::in ? Written::whole : Written::failed;
  return true;
}

Handed Ranges::next() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Piece& piece = pieces_[handed_];
    switch (piece.state) {
      case Piece::State::waiting:
        if (take_and_fetch(piece, false, lock) == End::ended) return {"", Written::failed};
        break;
      case Piece::State::taken:
        // Another connection brings it: this one fetches ahead meanwhile, as they do.
        if (Piece* ahead = next_waiting()) {
          take_and_fetch(*ahead, false, lock);
          break;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        if (!host_.going_on()) return {"", Written::failed};
        break;
      case Piece::State::in:
        ++handed_;
        changed_.notify_all();
        return {std::exchange(piece.bytes, {}), Written::whole};
      case Piece::State::lost:
        why_cut_ = piece.why_lost;
        return {std::exchange(piece.bytes, {}), Written::cut};
      case Piece::State::refused:
        return {"", Written::failed};
    }
  }
}

void Ranges::end() {
  const std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> Ranges::etag() const {
  const std::lock_guard lock(mutex_);
  return etag_;
}

Piece* Ranges::next_waiting() {
  const std::size_t until = std::min(pieces_.size(), handed_ + ahead_);
  for (std::size_t i = handed_; i < until; ++i)
    if (pieces_[i].state == Piece::State::waiting) return &pieces_[i];
  return nullptr;
}

bool Ranges::all_taken() const {
  return std::ranges::none_of(pieces_,
                              [](const Piece& p) { return p.state == Piece::State::waiting; });
}

void Ranges::settle(Piece& piece, End end) {
  switch (end) {
    case End::in:
      piece.state = Piece::State::in;
      break;
    case End::lost:
      piece.state = Piece::State::lost;
      break;
    case End::refused:
      piece.state = Piece::State::refused;
      break;
    case End::gave_way:
    case End::ended:
      piece.state = Piece::State::waiting;
      break;
  }
  changed_.notify_all();
}

Ranges::End Ranges::take_and_fetch(Piece& piece, bool may_give_way,
                                   std::unique_lock<std::mutex>& lock) {
  piece.state = Piece::State::taken;
  lock.unlock();
  const End end = fetch(piece, may_give_way);
  lock.lock();
  settle(piece, end);
  return end;
}

Ranges::End Ranges::fetch(Piece& piece, bool may_give_way) {
  for (int tries = 1;; ++tries) {
    std::optional<std::chrono::seconds> asked;
    const End end = request(piece, may_give_way, asked);
    if (end != End::lost) return end;
    if (tries == kFetchTries || !wanted()) return end;
    if (!host_.pause_before_try(tries, asked)) return End::ended;
  }
}

Ranges::End Ranges::request(Piece& piece, bool may_give_way,
                            std::optional<std::chrono::seconds>& asked, std::uint64_t most) {
  const std::uint64_t until =
      piece.bytes.size() + std::min(most, piece.length - piece.bytes.size());
  std::vector<std::string> headers{"Range: bytes=" + std::to_string(piece.at + piece.bytes.size()) +
                                   "-" + std::to_string(piece.at + until - 1)};
  if (const auto etag = this->etag()) headers.push_back("If-Match: \"" + *etag + "\"");
  piece.bytes.reserve(piece.length);
  std::optional<End> ended;
  auto streamed = http::get_stream(
      url_, headers,
      [&](const http::Head& head) {
        ended = judge(head, piece, asked);
        return !ended;
      },
      [&](std::string_view chunk) {
        ended = take(chunk, piece, may_give_way);
        return !ended;
      },
      limits_);
  if (ended) return *ended;
  if (!streamed) return lose(piece, streamed.error());
  if (!streamed->body) return lose(piece, streamed->body.error());
  if (!whole_taken_ && piece.bytes.size() != until) return lose(piece, "the range came short");
  return End::in;
}

Ranges::End Ranges::lose(Piece& piece, const std::string& why) const {
  piece.why_lost = why;
  return End::lost;
}

std::optional<Ranges::End> Ranges::judge(const http::Head& head, Piece& piece,
                                         std::optional<std::chrono::seconds>& asked) {
  if (!wanted()) return End::ended;
  if (may_pass(head.status)) {
    asked = retry_after(head);
    return lose(piece, http::status_failure(head.status).value_or("failed"));
  }
  const auto etag = head.field("etag");
  if (const WholeAnswer* whole = whole_; head.status == 200 && whole && !this->etag()) {
    whole_taken_ = true;
    if (!whole->start(etag ? unquoted_etag(*etag) : std::string())) return End::refused;
    return std::nullopt;
  }
  if (head.status != 206 || !etag) return End::refused;
  const std::lock_guard lock(mutex_);
  if (!etag_) etag_ = unquoted_etag(*etag);
  if (*etag_ != unquoted_etag(*etag)) return End::refused;
  // A range it is: the other connections may go.
  opened_ = true;
  changed_.notify_all();
  return std::nullopt;
}

std::optional<Ranges::End> Ranges::take(std::string_view chunk, Piece& piece, bool may_give_way) {
  if (!wanted()) return End::ended;
  switch (host_.heard(chunk.size())) {
    case LinkVerdict::go_on:
      break;
    case LinkVerdict::give_way:
      // The file's own connection stays: only a lent one leaves a starving link.
      if (may_give_way) return End::gave_way;
      break;
    case LinkVerdict::stalled:
      return lose(piece, host_.stall_text());
  }
  if (whole_taken_) return whole_.load()->add(chunk) ? std::nullopt : std::optional(End::refused);
  if (piece.bytes.size() + chunk.size() > piece.length) return End::refused;
  piece.bytes.append(chunk);
  return std::nullopt;
}

}  // namespace velmora
