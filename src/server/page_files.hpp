#pragma once
// The dashboard's files as the build found them in src/server/page/: the
// build writes their definitions (cmake/embed_files.cmake), so the binary
// serves them with nothing installed beside it.
#include <string_view>

namespace brenvik::page {

extern const std::string_view index_html;
extern const std::string_view dashboard_css;
extern const std::string_view dashboard_js;
extern const std::string_view favicon_svg;

}  // namespace brenvik::page
