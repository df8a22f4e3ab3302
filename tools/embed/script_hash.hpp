// How a content policy names a script: the Base64 of its SHA-256. Shared by velmora-embed, which
// records it for the embedded page, and velmora-page-server, which works it out for a folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::embed {

std::expected<std::string, std::string> script_hash(std::string_view script);

}  // namespace velmora::embed
