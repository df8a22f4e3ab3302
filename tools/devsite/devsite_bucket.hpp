// The devsite's anonymous bucket: the objects of a published folder, and what Amazon S3 would
// answer about them (ListObjectsV2 pages and error documents, as XML).
#pragma once

#include "devsite.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::devsite {

inline constexpr std::string_view kBucketName = "bucket";

struct BucketObject {
  std::string key;
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::string sha256;         // of the contents, lower-case hex
  std::string last_modified;  // UTC, as S3 writes it: "2024-05-06T07:08:09.000Z"
};

struct Bucket {
  std::string prefix;
  std::size_t page_size = 0;
  std::vector<BucketObject> objects;  // ascending by the bytes of the key

  // Reads every regular file below options.folder and hashes it. The error names the folder or
  // the file that could not be read.
  static std::expected<Bucket, std::string> scan(const BucketOptions& options);
  const BucketObject* find(std::string_view key) const;
};

// What listings show instead of the truth, by key, and how they spell IsTruncated (none leaves
// the element out).
struct ListingOverrides {
  std::map<std::string, std::string> etags;
  std::map<std::string, std::uint64_t> sizes;
  std::optional<std::string> truncated = "true";
  std::optional<std::string> not_truncated = "false";
};

// A listing request's parameters, already percent-decoded.
struct ListingQuery {
  std::optional<std::string> list_type;
  std::string prefix;
  std::optional<std::string> continuation_token;
};

struct BucketError {
  int status = 400;
  std::string xml;
};

// The ListObjectsV2 page for `query`; 400 for another list type or for a continuation token
// that this bucket did not give out for the prefix.
std::expected<std::string, BucketError> list_objects(const Bucket& bucket,
                                                     const ListingQuery& query,
                                                     const ListingOverrides& overrides);

// An S3 error document: Code and Message, then `details` as elements in that order.
std::string error_xml(
    std::string_view code, std::string_view message,
    std::initializer_list<std::pair<std::string_view, std::string_view>> details = {});

}  // namespace velmora::devsite
