// Text made safe for the page. Every piece of text the browser front end puts into HTML goes
// through here: the texts of the view tree are data (file names, search text, error messages) and
// never markup, whatever they hold.
#ifndef WEB_HTML_H_
#define WEB_HTML_H_

#include <string>
#include <string_view>

namespace web {

// Escapes `text` for element content and for quoted attribute values: & < > " ' become character
// references. Bytes that are not well-formed UTF-8, NUL and the other C0 controls except tab and
// line breaks become U+FFFD, so the page always stays well-formed text.
std::string escapeHtml(std::string_view text);
void appendEscapedHtml(std::string& out, std::string_view text);

// `text` with ill-formed UTF-8 (and NUL) replaced by U+FFFD; the rest unchanged.
std::string sanitizeUtf8(std::string_view text);

// A number for CSS: plain decimal with at most 3 decimals, clamped to +-1e6; not finite gives 0.
std::string cssNumber(double value);

}  // namespace web

#endif  // WEB_HTML_H_
