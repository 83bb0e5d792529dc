// The page's script and style sheet, built into the program from web/assets/ (the build generates
// their definitions), so the front end needs no files beside the binary.
#ifndef WEB_ASSETS_H_
#define WEB_ASSETS_H_

namespace web {

extern const char kAppJs[];
extern const char kAppCss[];

}  // namespace web

#endif  // WEB_ASSETS_H_
