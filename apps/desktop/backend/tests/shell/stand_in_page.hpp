// The stand-in page (page-stand-in/) as the embedding step makes it, for tests that check what a page shows.
#pragma once

#include "desktop/shell/assets.hpp"

namespace stand_in_page {
const desktop::shell::AssetSet& embedded_assets();
const desktop::shell::EmbeddedImages& embedded_images();
}  // namespace stand_in_page
