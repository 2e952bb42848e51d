#pragma once
// A SOAP answer as it is written, and the bound on the memory it takes.
//
// An answer is written into pieces of at most kAnswerPiece bytes: it grows
// without moving what is written, holds little more than its own bytes, and
// every byte of room is asked of the answer's meter before it is taken. A
// client's answers are so bounded while they are built, not only once they
// are whole.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Where an answer being written asks for memory. take(bytes): the answer is
// about to hold that many bytes more; false: it may not, and is given up.
class AnswerMeter {
 public:
  virtual bool take(size_t bytes) = 0;

 protected:
  ~AnswerMeter() = default;
};

// Thrown out of an action whose answer its meter refused. Not a fault of the
// request: the caller answers that it is busy.
class AnswerRefused : public std::exception {
 public:
  const char* what() const noexcept override;
};

// Takes bytes from meter (null: no bound), or throws AnswerRefused.
void answer_take(AnswerMeter* meter, size_t bytes);
// Gives text room for capacity bytes (more than it has), taken from meter
// before it is allocated.
void answer_grow(AnswerMeter* meter, std::string& text, size_t capacity);

constexpr size_t kAnswerPiece = 256 * 1024;

class AnswerText {
 public:
  explicit AnswerText(AnswerMeter* meter = nullptr) : meter_(meter) {}
  AnswerText(AnswerText&&) = default;
  AnswerText& operator=(AnswerText&&) = default;

  // Text as it is.
  void append(std::string_view text);
  // xml_escape's text of text, byte for byte the same as escaping the whole
  // answer at once.
  void append_escaped(std::string_view text);
  // Another answer's pieces after this one's, moved, not copied; its room
  // was taken from its own meter.
  void append(AnswerText&& other);
  // Room for bytes more (at most one piece) made at once, for a writer that
  // knows about how much follows.
  void reserve(size_t bytes);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes of room the pieces hold, written or not.
  size_t room() const { return room_; }
  const std::vector<std::string>& pieces() const { return pieces_; }
  std::vector<std::string> take_pieces() &&;
  // The whole text in one string (moved when it is one piece).
  std::string joined() &&;

 private:
  // The last piece, with room for at least bytes more.
  std::string& room_for(size_t bytes);

  AnswerMeter* meter_;
  std::vector<std::string> pieces_;
  size_t size_ = 0;
  size_t room_ = 0;
};

}  // namespace server
