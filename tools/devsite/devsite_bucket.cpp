/*
 * Turns a folder into an in-memory list of objects and answers S3-style listing requests from it.
 * Bucket::scan walks the folder, has hash_file read the regular files, and leaves the objects
 * sorted by key; find and list_objects binary-search that order and give wrong answers without it.
 * Nothing is remembered between pages: the continuation token carries the last key given out, and
 * key_after recovers it from the next request.
 */
#include "devsite_bucket.hpp"

#include "sha256.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

namespace velmora::devsite {

namespace {

namespace fs = std::filesystem;

// Files are hashed through this much memory, whatever their size.
constexpr std::size_t kHashChunk = std::size_t{256} * 1024;

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Milliseconds are cut off, not rounded: a tv_nsec of 123'999'999 gives ".123Z", so the seconds
// never need a carry. gmtime_r fills a local tm, where gmtime would share a static one between
// threads.
std::string utc_time(const timespec& when) {
  std::tm parts{};
  gmtime_r(&when.tv_sec, &parts);
  char seconds[32];
  std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(when.tv_nsec / 1'000'000));
  return seconds + std::string(millis);
}

// The error number is an argument so that errno is read before path.string() allocates, which
// might change it.
std::string failure(const fs::path& path, int error) {
  return path.string() + ": " + std::strerror(error);
}

// Closes the file on each way out of hash_file. Copying is deleted because two copies would close
// the same number twice; a -1 from a failed open is left alone.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// The object for `file`, its digest read through `buffer`.
std::expected<BucketObject, std::string> hash_file(const fs::path& file, std::string key,
                                                   std::vector<char>& buffer) {
  const Descriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  // A failed open skips fstat, so errno is still the one open set. fstat asks about the open
  // descriptor, not the path, so size and time belong to the file being read even if the path is
  // replaced meanwhile.
  if (in.fd < 0 || ::fstat(in.fd, &status) != 0) return std::unexpected(failure(file, errno));
  Sha256 digest;
  // A read may return less than the buffer holds, and only 0 means the end: a 600 KiB file takes
  // at least three reads with data and then one that returns 0. The buffer must not be empty, or
  // the first read would return 0 and the file would hash as empty.
  for (;;) {
    const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(failure(file, errno));
    if (got == 0) break;
    digest.add({buffer.data(), static_cast<std::size_t>(got)});
  }
  return BucketObject{std::move(key), file, static_cast<std::uint64_t>(status.st_size),
                      digest.hex(), utc_time(status.st_mtim)};
}

// A continuation token is the base64 of a fixed lead, the last key listed, and NUL padding to a
// length whose base64 ends in "==". The lead encodes as "+/+/", so every token holds characters
// that a client must percent-encode in a query; one that does not fails on the first page turn.
// Keys are file paths, which hold no NUL.
constexpr std::string_view kTokenLead = "\xfb\xff\xbf";
// The padding brings the length to one more than a multiple of three. For the key "game/a", 3 + 6
// = 9 bytes take one NUL to reach 10, which encode to 16 characters.
std::string continuation_token(const std::string& last_key) {
  std::string bytes = std::string(kTokenLead) + last_key;
  while (bytes.size() % 3 != 1) bytes += '\0';
  return encode_base64(bytes);
}

std::optional<std::string> key_after(std::string_view token) {
  // A token must also encode back to itself.
  auto bytes = decode_base64(token);
  if (!bytes || !bytes->starts_with(kTokenLead)) return std::nullopt;
  std::string key = bytes->substr(kTokenLead.size());
  while (!key.empty() && key.back() == '\0') key.pop_back();
  // Trimming accepts any number of NULs, so encoding the key again is what refuses a token with
  // surplus padding. A token that holds the lead alone names no key and is refused too.
  if (key.empty() || continuation_token(key) != token) return std::nullopt;
  return key;
}

// One pass over the source, so the ampersand of an inserted entity is not escaped a second time.
std::string xml_escape(std::string_view text) {
  static constexpr std::pair<char, std::string_view> kEntities[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
  std::string escaped;
  escaped.reserve(text.size());
  for (const char ch : text) {
    const auto entity = std::ranges::find(kEntities, ch, &std::pair<char, std::string_view>::first);
    if (entity != std::end(kEntities))
      escaped += entity->second;
    else
      escaped += ch;
  }
  return escaped;
}

// Escapes nothing itself: text that may hold markup characters must have been through xml_escape,
// and the name goes in as given.
void element(std::string& xml, std::string_view name, std::string_view escaped_text) {
  using namespace std::string_view_literals;
  for (const auto part : {"<"sv, name, ">"sv, escaped_text, "</"sv, name, ">"sv}) xml += part;
}

}  // namespace

std::expected<Bucket, std::string> Bucket::scan(const BucketOptions& options) {
  const fs::path& folder = options.folder;
  // With a page size of 0, a listing could be truncated and yet have no last key to build its
  // token from.
  if (options.page_size == 0)
    return std::unexpected(folder.string() + ": a listing page needs room for one key");
  std::error_code error;
  if (!fs::is_directory(folder, error))
    return std::unexpected(folder.string() + ": " +
                           (error ? error.message() : std::string("not a folder")));
  Bucket bucket{options.prefix, options.page_size, {}};
  std::vector<char> buffer(kHashChunk);
  // The iterator does not descend into linked folders, but is_regular_file follows links, so a
  // link to a file is published under the link's own path.
  fs::recursive_directory_iterator entry(folder, error);
  // Kept for the message after the loop: once increment fails, entry is the end iterator and has
  // no path to give.
  fs::path at = folder;
  for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    at = entry->path();
    if (!entry->is_regular_file(error)) {
      if (error) break;
      continue;
    }
    // The prefix is joined on as it stands, with no separator added: "game/" and DIR/assets/a.bin
    // give "game/assets/a.bin".
    auto object =
        hash_file(at, options.prefix + at.lexically_relative(folder).generic_string(), buffer);
    if (!object) return std::unexpected(object.error());
    bucket.objects.push_back(std::move(*object));
  }
  if (error) return std::unexpected(at.string() + ": " + error.message());
  // The walk's order is unspecified. Strings compare here as unsigned bytes, the same order the
  // binary searches use.
  std::ranges::sort(bucket.objects, {}, &BucketObject::key);
  return bucket;
}

// The search stops at the first key not below the wanted one, which may be a later key or the end,
// hence the second test. The pointer leads into objects and lasts only until that vector changes
// or goes away.
const BucketObject* Bucket::find(std::string_view key) const {
  const auto found = std::ranges::lower_bound(objects, key, {}, &BucketObject::key);
  return found != objects.end() && found->key == key ? &*found : nullptr;
}

std::expected<std::string, BucketError> list_objects(const Bucket& bucket,
                                                     const ListingQuery& query,
                                                     const ListingOverrides& overrides) {
  // An absent list_type also compares unequal to "2", so it is refused as well, with an empty
  // ArgumentValue.
  if (query.list_type != "2")
    return std::unexpected(BucketError{
        400, error_xml("InvalidArgument", "This bucket lists its objects with list-type=2 only.",
                       {{"ArgumentName", "list-type"},
                        {"ArgumentValue", query.list_type.value_or("")}})});
  // In sorted order the keys that share a prefix stand together, starting here; an empty prefix
  // starts at the first object.
  auto first = std::ranges::lower_bound(bucket.objects, query.prefix, {}, &BucketObject::key);
  if (query.continuation_token) {
    const auto after = key_after(*query.continuation_token);
    if (!after || !after->starts_with(query.prefix))
      return std::unexpected(BucketError{
          400, error_xml("InvalidArgument", "The continuation token provided is incorrect",
                         {{"ArgumentName", "continuation-token"},
                          {"ArgumentValue", *query.continuation_token}})});
    // Starts after the token's key whether or not the bucket holds that key.
    first = std::ranges::upper_bound(bucket.objects, *after, {}, &BucketObject::key);
  }
  auto last = first;
  while (last != bucket.objects.end() && last->key.starts_with(query.prefix) &&
         static_cast<std::size_t>(last - first) < bucket.page_size)
    ++last;
  // If the loop stopped at a key that still has the prefix, the page was full. Five matching keys
  // at two a page give pages of 2, 2 and 1, and only the last is not truncated.
  const bool truncated = last != bucket.objects.end() && last->key.starts_with(query.prefix);

  std::string xml(kXmlHead);
  xml += R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  element(xml, "Name", xml_escape(kBucketName));
  element(xml, "Prefix", xml_escape(query.prefix));
  if (query.continuation_token)
    element(xml, "ContinuationToken", xml_escape(*query.continuation_token));
  if (truncated)
    element(xml, "NextContinuationToken", xml_escape(continuation_token(std::prev(last)->key)));
  element(xml, "KeyCount", std::to_string(last - first));
  element(xml, "MaxKeys", std::to_string(bucket.page_size));
  // Tests whether the optional holds a text, not what it says: "false" is still written, and an
  // empty optional drops the element.
  if (const auto& said = truncated ? overrides.truncated : overrides.not_truncated)
    element(xml, "IsTruncated", *said);
  for (auto object = first; object != last; ++object) {
    // Overrides change what the listing says about an object, not the object or which page it
    // falls on.
    const auto etag = overrides.etags.find(object->key);
    const auto size = overrides.sizes.find(object->key);
    xml += "<Contents>";
    element(xml, "Key", xml_escape(object->key));
    element(xml, "LastModified", object->last_modified);
    element(xml, "ETag",
            "&quot;" + xml_escape(etag == overrides.etags.end() ? object->sha256 : etag->second) +
                "&quot;");
    element(xml, "Size",
            std::to_string(size == overrides.sizes.end() ? object->size : size->second));
    element(xml, "StorageClass", "STANDARD");
    xml += "</Contents>";
  }
  xml += "</ListBucketResult>";
  return xml;
}

// The names in details become element names unescaped, so they must be valid XML names; their
// texts are escaped here.
std::string error_xml(
    std::string_view code, std::string_view message,
    std::initializer_list<std::pair<std::string_view, std::string_view>> details) {
  std::string xml(kXmlHead);
  xml += "<Error>";
  element(xml, "Code", xml_escape(code));
  element(xml, "Message", xml_escape(message));
  for (const auto& [name, text] : details) element(xml, name, xml_escape(text));
  xml += "</Error>";
  return xml;
}

}  // namespace velmora::devsite
