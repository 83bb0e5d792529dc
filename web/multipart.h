// Reads a multipart/form-data body (what a browser's file input posts) as it arrives, in pieces cut
// anywhere, and tells its sink where each part begins, what it holds and where it ends. A part
// begins where the body says so (a boundary and its headers), never where a piece of the body
// happens to end: a network read that stops one byte into a file's content changes nothing.
//
// Bounded where the bytes enter: a part's headers at most kMaxPartHeaderBytes (refused as soon as
// more have arrived, however the block was cut); everything that is not a part's content
// (preamble, boundaries, headers, epilogue) at most kMaxFramingBytes per body. So a body holding
// at most `n` bytes of content is at most n + kMaxFramingBytes bytes long (the early check of a
// declared length uses that).
// Used by the upload receiver, one body per reader, on one thread.
#ifndef WEB_MULTIPART_H_
#define WEB_MULTIPART_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr uint64_t kMaxFramingBytes = uint64_t{16} << 20;

// The boundary of a "multipart/form-data; boundary=..." content type; nullopt for any other type
// or a boundary that is not 1 to 70 characters.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// Undoes the escapes a browser applies to a field name or file name in a part's headers: '"' sent
// as "%22", CR as "%0D" and LF as "%0A". Nothing else is escaped on the way in (not even '%'), so
// nothing else is decoded.
std::string decodeFormName(std::string_view sent);

class MultipartReader {
 public:
  struct Part {
    std::string name;                     // the form field
    std::optional<std::string> filename;  // a file's name, decoded; nullopt for a plain field
  };
  class Sink {
   public:
    virtual ~Sink() = default;
    // Each returns false to stop the reading (the reader then fails).
    virtual bool partBegin(const Part& part) = 0;
    virtual bool partData(std::string_view data) = 0;
    virtual bool partEnd() = 0;
  };

  MultipartReader(std::string boundary, Sink* sink);

  // The next piece of the body. False once the body is malformed, over a bound, or the sink
  // stopped: nothing more is read then.
  bool feed(std::string_view piece);
  // Whether the closing boundary has been read: the body was whole.
  bool complete() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kDone, kFailed };
  bool run(size_t& at);
  bool fail();
  bool framing(size_t bytes);

  std::string delimiter_;  // CRLF "--" boundary
  Sink* sink_;
  State state_ = State::kPreamble;
  std::string buffer_;  // what is read but not yet taken
  uint64_t framing_ = 0;
  // Bytes of the current part's header block already searched for its end.
  size_t headerSearched_ = 0;
};

}  // namespace web

#endif  // WEB_MULTIPART_H_
