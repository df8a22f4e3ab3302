/*
 * Turns the build's compressed page files into a map held in memory and answers request paths from
 * it. Unpacking inflates each file, then passes the map through the same checks that files at hand
 * go through, so a Page built by either route has a well-formed script hash and the required
 * files. Serving only reads that map, and adds the content policy when the answer is the document.
 */
#include "shell/page.hpp"

#include <zlib.h>

#include <array>

#include "shell/page_files.hpp"

namespace velmora::shell {

namespace {

constexpr std::string_view kDocument = "/index.html";

struct Kind {
  std::string_view extension;
  std::string_view content_type;
};

constexpr std::array<Kind, 4> kKinds{{
    {".html", "text/html"},
    {".css", "text/css"},
    // WebKit refuses to run a module script of any other type.
    {".js", "text/javascript"},
    {".png", "image/png"},
}};

// The page may load only its own files (images also from data: URLs) and run only its own
// script, identified by its hash. The command channel is a script message handler, which makes
// no network request, so no origin needs to be allowed for connections.
std::string policy_for(std::string_view main_script_sha256) {
  return "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-" +
         std::string(main_script_sha256) + "'; img-src 'self' data:; connect-src 'none'";
}

std::expected<std::string, std::string> inflate(const EmbeddedFile& file) {
  std::string out(file.unpacked_size, '\0');
  // On entry this is the room in the buffer, on return the bytes written. A shorter file still
  // gives Z_OK, so the size is compared as well.
  uLongf size = file.unpacked_size;
  const int status = uncompress(reinterpret_cast<Bytef*>(out.data()), &size, file.data, file.size);
  if (status != Z_OK || size != file.unpacked_size)
    return std::unexpected(std::string(file.path) + ": the embedded file is corrupt");
  return out;
}

bool is_base64_sha256(std::string_view text) {
  // A 32-byte digest encodes to 43 characters and one "=", so the first character outside the
  // alphabet must be at index 43.
  return text.size() == 44 && text.ends_with('=') &&
         text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == 43;
}

std::string_view content_type_of(std::string_view path) {
  for (const Kind& kind : kKinds)
    if (path.ends_with(kind.extension)) return kind.content_type;
  return "application/octet-stream";
}

}  // namespace

std::expected<Page, std::string> Page::unpack(const EmbeddedPage& embedded) {
  PageFiles files;
  for (const EmbeddedFile& file : embedded.files) {
    auto data = inflate(file);
    if (!data) return std::unexpected(data.error());
    files.emplace(file.path, std::move(*data));
  }
  const char* hash = embedded.main_script_sha256;
  // A null hash becomes empty text, which from_files refuses by its length.
  return from_files(std::move(files), hash ? hash : "");
}

std::expected<Page, std::string> Page::from_files(PageFiles files,
                                                  std::string_view main_script_sha256) {
  if (!is_base64_sha256(main_script_sha256))
    return std::unexpected("the embedded page has no valid script hash");
  for (std::string_view path : kPageFiles)
    if (!files.contains(path))
      return std::unexpected(std::string(path) + " is missing from the embedded page");
  Page page;
  page.files_ = std::move(files);
  page.content_security_policy_ = policy_for(main_script_sha256);
  return page;
}

// The returned views point into this Page, which must outlive them.
ServedFile Page::serve(std::string_view request_path) const {
  const std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  auto file = files_.end();
  // For example, "/index?x=1" is cut to "/index", misses, then matches "/index.html".
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"})
    if (file = files_.find(candidate); file != files_.end()) break;
  if (file == files_.end()) file = files_.find(kDocument);

  // The type follows the file found, not the path asked for, so "/index" is still sent as
  // text/html.
  ServedFile response{file->second, content_type_of(file->first), std::nullopt};
  if (file->first == kDocument) response.content_security_policy = content_security_policy_;
  return response;
}

}  // namespace velmora::shell

namespace velmora::shell {

bool is_page_uri(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  const std::string_view rest = uri.substr(kPageOrigin.size());
  // Without this check, a longer host that merely begins with "localhost" would pass.
  return rest.empty() || rest.front() == '/';
}

}  // namespace velmora::shell
