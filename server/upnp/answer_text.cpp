#include "server/upnp/answer_text.h"

#include <algorithm>

#include "server/foundation/xml.h"

namespace server {

namespace {

// A first piece starts this small: most answers are a few kilobytes.
constexpr size_t kFirstPiece = 1024;
// Escaping writes at most six bytes for one ("&quot;").
constexpr size_t kEscapeFactor = 6;
// Text escaped apart from the answer at once, at most: the thread's buffer
// for it stays under kEscapeFactor times this.
constexpr size_t kSlice = 16 * 1024;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether escaping t in two parts split at c writes the same bytes as
// escaping it whole. Escaping reads a sequence of a lead byte and its
// continuation bytes, or one bad byte alone: no sequence starts with a
// continuation byte, nor holds more than three of them.
bool escape_boundary(std::string_view t, size_t c) {
  if (!continuation(t[c])) return true;
  return c >= 3 && continuation(t[c - 1]) && continuation(t[c - 2]) && continuation(t[c - 3]);
}

// The longest prefix of t of at most n bytes (0 < n < t.size()) that ends at
// such a boundary; 0 when there is none.
size_t escape_cut(std::string_view t, size_t n) {
  for (size_t c = n; c > 0; --c)
    if (escape_boundary(t, c)) return c;
  return 0;
}

}  // namespace

const char* AnswerRefused::what() const noexcept { return "the answer's memory was refused"; }

void answer_take(AnswerMeter* meter, size_t bytes) {
  if (meter && bytes != 0 && !meter->take(bytes)) throw AnswerRefused();
}

void answer_grow(AnswerMeter* meter, std::string& text, size_t capacity) {
  const size_t had = text.capacity();
  if (capacity <= had) return;
  answer_take(meter, capacity - had);
  // A new string, not reserve: the library may round a reserve up to twice
  // the old room, which would not have been taken.
  std::string bigger;
  bigger.reserve(capacity);
  answer_take(meter, bigger.capacity() - capacity);
  bigger.append(text);
  text.swap(bigger);
}

std::string& AnswerText::room_for(size_t bytes) {
  if (!pieces_.empty()) {
    std::string& last = pieces_.back();
    const size_t capacity = last.capacity();
    if (capacity - last.size() >= bytes) return last;
    // A piece under the full size grows (by doubling) while the text fits
    // in one: a small answer stays one string of about its own size.
    const size_t need = last.size() + bytes;
    if (need <= kAnswerPiece) {
      answer_grow(meter_, last, std::min(kAnswerPiece, std::max(need, 2 * capacity)));
      room_ += last.capacity() - capacity;
      return last;
    }
  }
  std::string piece;
  const size_t had = piece.capacity();
  answer_grow(meter_, piece, std::max(bytes, pieces_.empty() ? kFirstPiece : kAnswerPiece));
  room_ += piece.capacity() - had;
  pieces_.push_back(std::move(piece));
  return pieces_.back();
}

void AnswerText::append(std::string_view text) {
  while (!text.empty()) {
    std::string* piece = nullptr;
    if (!pieces_.empty() && pieces_.back().size() < kAnswerPiece &&
        pieces_.back().size() + std::min(text.size(), kAnswerPiece) > kAnswerPiece) {
      // A piece is filled to the full size before the next is begun.
      piece = &pieces_.back();
      const size_t had = piece->capacity();
      answer_grow(meter_, *piece, kAnswerPiece);
      room_ += piece->capacity() - had;
    } else {
      piece = &room_for(std::min(text.size(), kAnswerPiece));
    }
    const size_t n = std::min(text.size(), piece->capacity() - piece->size());
    piece->append(text.data(), n);
    size_ += n;
    text.remove_prefix(n);
  }
}

void AnswerText::append_escaped(std::string_view text) {
  // Straight into the last piece when even the worst case fits there.
  if (!pieces_.empty()) {
    std::string& last = pieces_.back();
    if ((last.capacity() - last.size()) / kEscapeFactor >= text.size()) {
      const size_t before = last.size();
      xml_escape_append(last, text);
      size_ += last.size() - before;
      return;
    }
  }
  // Otherwise a slice at a time through a buffer of the thread's, then
  // copied in: the room taken is what escaping wrote, no more.
  thread_local std::string escaped;
  while (!text.empty()) {
    size_t n = text.size();
    if (n > kSlice) {
      // Boundaries are at most four bytes apart; the search forward only guards that.
      n = escape_cut(text, kSlice);
      if (n == 0) {
        n = kSlice + 1;
        while (n < text.size() && !escape_boundary(text, n)) ++n;
      }
    }
    escaped.clear();
    xml_escape_append(escaped, text.substr(0, n));
    append(escaped);
    text.remove_prefix(n);
  }
}

void AnswerText::append(AnswerText&& other) {
  if (other.pieces_.empty()) return;
  if (other.pieces_.size() == 1 && !pieces_.empty() &&
      pieces_.back().capacity() - pieces_.back().size() >= other.size_) {
    // Room was made for it: one string stays one string.
    pieces_.back().append(other.pieces_.front());
    size_ += other.size_;
  } else {
    for (std::string& piece : other.pieces_) pieces_.push_back(std::move(piece));
    size_ += other.size_;
    room_ += other.room_;
  }
  other.pieces_.clear();
  other.size_ = 0;
  other.room_ = 0;
}

void AnswerText::reserve(size_t bytes) { room_for(std::min(bytes, kAnswerPiece)); }

std::vector<std::string> AnswerText::take_pieces() && {
  size_ = 0;
  room_ = 0;
  return std::move(pieces_);
}

std::string AnswerText::joined() && {
  std::string out;
  if (pieces_.size() == 1) {
    out = std::move(pieces_.front());
  } else {
    out.reserve(size_);
    for (const std::string& piece : pieces_) out += piece;
  }
  pieces_.clear();
  size_ = 0;
  room_ = 0;
  return out;
}

}  // namespace server
