// The embedded page: its files, how a request path is answered, and its content policy.
// Plain C++ (no GTK), so that delivery can be tested without a window.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::shell {

// One file as the build embeds it: zlib-compressed bytes and the size they unpack to.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
  std::size_t unpacked_size;
};

struct EmbeddedPage {
  std::span<const EmbeddedFile> files;
  const char* main_script_sha256;  // Base64 of the SHA-256 of main.js
};

// The application icon at one size, as PNG bytes.
struct EmbeddedIcon {
  const unsigned char* data;
  std::size_t size;
};

// Generated at build time from apps/launcher/ui/dist and apps/launcher/icons/png.
extern const EmbeddedPage kEmbeddedPage;
extern const std::span<const EmbeddedIcon> kWindowIcons;

// What the page answers to one request path.
struct ServedFile {
  std::string_view body;
  std::string_view content_type;
  std::optional<std::string_view> content_security_policy;  // documents only
};

// The page's files by request path ("/main.js"), as they are served.
using PageFiles = std::map<std::string, std::string, std::less<>>;

class Page {
 public:
  // Unpacks every file; a table that lacks one of the page's files or holds one that does not
  // unpack to its recorded size is refused.
  static std::expected<Page, std::string> unpack(const EmbeddedPage& embedded);

  // A page from files at hand (Base64 of the SHA-256 of main.js as for unpack), held to the same
  // rules: every one of the page's files (kPageFiles) and a valid script hash.
  static std::expected<Page, std::string> from_files(PageFiles files,
                                                     std::string_view main_script_sha256);

  // The file for a request path (up to the first "?" or "#"), trying ".html" and then
  // "/index.html" appended, and the document itself for anything unknown.
  ServedFile serve(std::string_view request_path) const;

  const std::string& content_security_policy() const { return content_security_policy_; }

 private:
  PageFiles files_;
  std::string content_security_policy_;
};

}  // namespace velmora::shell

namespace velmora::shell {

// The origin the page is served from, on the launcher's own scheme.
inline constexpr std::string_view kPageScheme = "velmora";
inline constexpr std::string_view kPageOrigin = "velmora://localhost";
inline constexpr std::string_view kPageUri = "velmora://localhost/index.html";

// Whether a URI lies on the page's own origin.
bool is_page_uri(std::string_view uri);

}  // namespace velmora::shell
