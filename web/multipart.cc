#include "web/multipart.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace web {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value after its first token: `; key=value` or `; key="value"`. A
// quoted value is read as browsers write it: it runs to the next '"' (a quote of a file name comes
// as "%22"), and a backslash is a character like any other, at the end of a name too. One whose
// closing quote never comes runs to the end of the value.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    const size_t eq = value.find('=');
    const size_t next = value.find(';');
    if (eq == std::string_view::npos || (next != std::string_view::npos && next < eq)) {
      semi = next;
      continue;
    }
    std::string key(trim(value.substr(0, eq)));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest = value.substr(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      const size_t close = rest.find('"', 1);
      v = std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
      rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
    } else {
      const size_t end = rest.find(';');
      v = std::string(trim(rest.substr(0, end)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    out.emplace_back(std::move(key), std::move(v));
    value = rest;
    semi = value.find(';');
  }
  return out;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  if (!equalsIgnoringCase(trim(contentType.substr(0, semi)), "multipart/form-data")) {
    return std::nullopt;
  }
  for (auto& [key, value] : parameters(contentType)) {
    if (key != "boundary") continue;
    if (value.empty() || value.size() > 70) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string decodeFormName(std::string_view sent) {
  std::string out;
  out.reserve(sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string_view next = sent.substr(i, 3);
    if (next == "%22") {
      out.push_back('"');
    } else if (next == "%0D") {
      out.push_back('\r');
    } else if (next == "%0A") {
      out.push_back('\n');
    } else {
      out.push_back(sent[i]);
      continue;
    }
    i += 2;
  }
  return out;
}

// The body is read as if it began with CRLF, so its first boundary (at the very start, with no
// preamble) is found like every other one.
MultipartReader::MultipartReader(std::string boundary, Sink* sink)
    : delimiter_("\r\n--" + boundary), sink_(sink), buffer_("\r\n") {}

bool MultipartReader::fail() {
  state_ = State::kFailed;
  buffer_.clear();
  return false;
}

bool MultipartReader::framing(size_t bytes) {
  framing_ += bytes;
  // The CRLF put before the body counts here too, but is not the sender's.
  return framing_ <= kMaxFramingBytes + 2;
}

bool MultipartReader::feed(std::string_view piece) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kDone) return framing(piece.size()) || fail();  // the epilogue
  buffer_.append(piece);
  size_t at = 0;
  const bool ok = run(at);
  if (!ok) return fail();
  buffer_.erase(0, at);
  return true;
}

bool MultipartReader::run(size_t& at) {
  const std::string_view buffer(buffer_);
  // Bytes at the end that may be the start of a delimiter still arriving.
  const size_t keep = delimiter_.size() - 1;
  while (true) {
    switch (state_) {
      case State::kPreamble: {
        const size_t found = buffer.find(delimiter_, at);
        if (found == std::string_view::npos) {
          const size_t upto = std::max(at, buffer.size() > keep ? buffer.size() - keep : 0);
          if (!framing(upto - at)) return false;
          at = upto;
          return true;
        }
        if (!framing(found + delimiter_.size() - at)) return false;
        at = found + delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        // "--" closes the body; CRLF starts a part's headers; spaces or tabs may come between.
        while (at < buffer.size() && (buffer[at] == ' ' || buffer[at] == '\t')) {
          if (!framing(1)) return false;
          ++at;
        }
        if (buffer.size() - at < 2) return true;
        const std::string_view two = buffer.substr(at, 2);
        if (!framing(2)) return false;
        at += 2;
        if (two == "--") {
          state_ = State::kDone;
          return framing(buffer.size() - at);
        }
        if (two != "\r\n") return false;
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        // The headers end at an empty line; with no headers at all, that line comes first.
        size_t end;
        size_t skip;
        if (buffer.substr(at, 2) == "\r\n") {
          end = at;
          skip = 2;
        } else {
          // What was searched before (all but the last bytes, which may begin the end) is not
          // searched again: a block arriving a byte at a time costs its length, not its square.
          end = buffer.find("\r\n\r\n", at + std::min(headerSearched_, buffer.size() - at));
          skip = 4;
        }
        if (end == std::string_view::npos) {
          // The block is at least what has arrived but for its last three bytes (which may be the
          // start of the empty line): refused as soon as that is over the limit, and never before,
          // wherever a read happens to end.
          const size_t arrived = buffer.size() - at;
          if (arrived - std::min<size_t>(arrived, 3) > kMaxPartHeaderBytes) return false;
          headerSearched_ = arrived - std::min<size_t>(arrived, 3);
          return true;
        }
        headerSearched_ = 0;
        if (end - at > kMaxPartHeaderBytes || !framing(end + skip - at)) return false;
        Part part;
        bool disposition = false;
        std::string_view headers = buffer.substr(at, end - at);
        while (!headers.empty()) {
          const size_t eol = headers.find("\r\n");
          const std::string_view line = headers.substr(0, eol);
          headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
          const size_t colon = line.find(':');
          if (colon == std::string_view::npos) return false;
          if (!equalsIgnoringCase(trim(line.substr(0, colon)), "content-disposition")) continue;
          if (disposition) return false;  // two dispositions: which one is meant is unknown
          disposition = true;
          const std::string_view value = line.substr(colon + 1);
          if (!equalsIgnoringCase(trim(value.substr(0, value.find(';'))), "form-data")) {
            return false;
          }
          bool named = false;
          for (auto& [key, v] : parameters(value)) {
            if (key == "name" && !named) {
              part.name = decodeFormName(v);
              named = true;
            } else if (key == "filename" && !part.filename) {
              part.filename = decodeFormName(v);
            }
          }
        }
        at = end + skip;
        if (!disposition || !sink_->partBegin(part)) return false;
        state_ = State::kBody;
        break;
      }
      case State::kBody: {
        const size_t found = buffer.find(delimiter_, at);
        const size_t upto = found != std::string_view::npos
                                ? found
                                : std::max(at, buffer.size() > keep ? buffer.size() - keep : 0);
        if (upto > at && !sink_->partData(buffer.substr(at, upto - at))) return false;
        at = upto;
        if (found == std::string_view::npos) return true;
        if (!sink_->partEnd() || !framing(delimiter_.size())) return false;
        at += delimiter_.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kDone:
        return true;
      case State::kFailed:
        return false;
    }
  }
}

}  // namespace web
