/*
 * Packs short texts with zlib into a table, unpacks it as a Page, and checks which file each
 * request gets, which answers carry the policy, and which tables are refused. The table's data
 * pointers are filled in by files(), so tables are handed over through it, after the last add. The
 * last test checks page addresses alone and needs no table.
 */
#include "shell/page.hpp"

#include "shell/page_files.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace velmora::shell {
namespace {

// A small page built the way the embedder builds one.
class PageTable {
 public:
  // compressBound gives the worst-case size to allocate; compress then writes the real size back,
  // and the buffer is cut to it. The entry's data and size stay empty until files() sets them.
  void add(const char* path, const std::string& text) {
    uLongf size = compressBound(text.size());
    auto& bytes = packed_.emplace_back(size);
    compress(bytes.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    bytes.resize(size);
    files_.push_back({path, nullptr, 0, text.size()});
  }
  // Sets the pointers anew at each call, so a table that was copied or has grown points into its
  // own buffers.
  std::vector<EmbeddedFile>& files() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      files_[i].data = packed_[i].data();
      files_[i].size = packed_[i].size();
    }
    return files_;
  }
  // The path must be in the table, since the result of the search is dereferenced unchecked.
  EmbeddedFile& file(std::string_view path) {
    return *std::ranges::find(files(), path, &EmbeddedFile::path);
  }

 private:
  // Kept in step with files_: entry i describes buffer i.
  std::vector<std::vector<Bytef>> packed_;
  std::vector<EmbeddedFile> files_;
};

constexpr const char* kHash = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

PageTable complete_table() {
  PageTable table;
  // kPageFiles names string literals, which outlive the table.
  for (std::string_view path : kPageFiles)
    table.add(path.data(), "content of " + std::string(path));
  return table;
}

TEST(Page, ServesByPathWithFallbacksToTheDocument) {
  PageTable table = complete_table();
  table.add("/help.html", "help");
  table.add("/guide/index.html", "guide");
  const auto page = Page::unpack({table.files(), kHash});
  ASSERT_TRUE(page) << page.error();

  // A query or fragment is dropped before the lookup. /help finds /help.html and /guide finds
  // /guide/index.html. Anything else gets the document, with the type of the file served:
  // /nosuch.js comes back as text/html.
  const struct {
    const char* request;
    std::string body;
    const char* type;
  } cases[] = {
      {"/main.js", "content of /main.js", "text/javascript"},
      {"/app.css?v=2", "content of /app.css", "text/css"},
      {"/logo.png#top", "content of /logo.png", "image/png"},
      {"/help", "help", "text/html"},
      {"/guide", "guide", "text/html"},
      {"/nosuch.js", "content of /index.html", "text/html"},
      {"/", "content of /index.html", "text/html"},
      {"", "content of /index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const ServedFile response = page->serve(c.request);
    EXPECT_EQ(response.body, c.body) << c.request;
    EXPECT_EQ(response.content_type, c.type) << c.request;
  }
}

TEST(Page, OnlyTheDocumentCarriesThePolicyWithTheScriptHash) {
  PageTable table = complete_table();
  const auto page = Page::unpack({table.files(), kHash});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->serve("/index.html").content_security_policy,
            "default-src 'self'; style-src 'self'; script-src 'self' "
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; img-src 'self' data:; "
            "connect-src 'none'");
  // An unknown path is answered with the document, so it carries the policy as well.
  EXPECT_EQ(page->serve("/x").content_security_policy, page->content_security_policy());
  EXPECT_FALSE(page->serve("/main.js").content_security_policy);
}

TEST(Page, RefusesAnIncompleteOrCorruptTable) {
  PageTable missing;
  missing.add("/index.html", "x");
  // Several files are missing here, but the error names just one.
  EXPECT_EQ(Page::unpack({missing.files(), kHash}).error(),
            "/app.css is missing from the embedded page");
  for (std::string_view lacking : kPageFiles) {
    PageTable table;
    for (std::string_view path : kPageFiles)
      if (path != lacking) table.add(path.data(), "x");
    EXPECT_EQ(Page::unpack({table.files(), kHash}).error(),
              std::string(lacking) + " is missing from the embedded page");
  }

  PageTable corrupt = complete_table();
  // The packed bytes stay good; only the promised length is one too high. The later call to
  // files() resets data and size but leaves this field alone.
  corrupt.file("/main.js").unpacked_size += 1;
  EXPECT_EQ(Page::unpack({corrupt.files(), kHash}).error(),
            "/main.js: the embedded file is corrupt");

  PageTable good = complete_table();
  // The table is complete in both cases, so the hash alone is the reason for the refusal.
  EXPECT_FALSE(Page::unpack({good.files(), "not-a-hash"}));
  EXPECT_FALSE(Page::unpack({good.files(), nullptr}));
}

TEST(Page, OwnOriginOnly) {
  EXPECT_TRUE(is_page_uri("velmora://localhost/index.html"));
  EXPECT_TRUE(is_page_uri("velmora://localhost"));
  // Starting with the page's own address is not enough. Here the host name simply goes on, and in
  // the next case localhost is only the user part before another host.
  EXPECT_FALSE(is_page_uri("velmora://localhost.evil.example/"));
  EXPECT_FALSE(is_page_uri("velmora://localhost@evil.example/"));
  EXPECT_FALSE(is_page_uri("http://127.0.0.1/"));
  EXPECT_FALSE(is_page_uri("about:blank"));
}

}  // namespace
}  // namespace velmora::shell
