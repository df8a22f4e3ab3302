/*
 * Makes, stores and loads P-256 signing keys through OpenSSL, and signs a folder as a release.
 * sign_folder drives the work in a fixed order: files_of lists and hashes the files,
 * write_block_indexes adds indexes for the large ones, key rotations are gathered, and the
 * manifest is signed and written last. Most failures come back as the error text of a
 * std::expected, but public_key and sign return an empty string, which sign_folder checks for
 * before it writes the manifest.
 */
#include "publish.hpp"

#include "blocks.hpp"
#include "client_files.hpp"
#include "platform.hpp"
#include "sha256.hpp"
#include "signature.hpp"
#include "text.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

namespace velmora::publish {

namespace fs = std::filesystem;

// Owns one EVP_PKEY. The pointer can be null for a moment, since load wraps what it parsed before
// checking it.
struct SigningKey::Handle {
  EVP_PKEY* key = nullptr;
};

void SigningKey::HandleFree::operator()(Handle* handle) const {
  // EVP_PKEY_free does nothing with a null key, so a Handle from a failed load can be released the
  // same way.
  EVP_PKEY_free(handle->key);
  delete handle;
}

namespace {

// OpenSSL's objects, each freed by its own function.
struct OpenSslFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
using Bio = std::unique_ptr<BIO, OpenSslFree>;
using Context = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using Sig = std::unique_ptr<ECDSA_SIG, OpenSslFree>;

// The width of r and of s in a raw P-256 signature: 256 bits each.
constexpr int kCoordinateBytes = 32;

std::string openssl_error() {
  // Takes the oldest entry off this thread's OpenSSL error queue; 0 means the queue was empty.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "OpenSSL failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A key of the one kind the launchers verify.
bool is_p256(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t length = 0;
  // The type is tested first, as other kinds of key have no such group. "prime256v1" is OpenSSL's
  // name for the curve that generate asks for as "P-256".
  return EVP_PKEY_is_a(key, "EC") == 1 &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

// Made new, never through a link or over a file: the key must be the user's alone from its first
// byte.
std::expected<void, std::string> write_new_private_file(const fs::path& file,
                                                        std::string_view text) {
  const auto failed = [&](int error) {
    return std::unexpected(file.string() + ": " + std::generic_category().message(error));
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  std::size_t written = 0;
  // write may take fewer bytes than it was offered, so each round goes on from what is already
  // written; a call interrupted by a signal is repeated.
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // Saved first because close and unlink may overwrite errno. The partial file is removed: it
      // holds no usable key, and O_EXCL would make a second try at the same path fail.
      const int error = errno;
      ::close(fd);
      ::unlink(file.c_str());
      return failed(error);
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace

std::expected<SigningKey, std::string> SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return std::unexpected(openssl_error());
  return SigningKey(std::unique_ptr<Handle, HandleFree>(new Handle{key}));
}

std::expected<SigningKey, std::string> SigningKey::load(const fs::path& file) {
  auto text = platform::read_file(file, 64 << 10);
  if (!text) return std::unexpected(text.error());
  // The BIO reads text's bytes in place without copying them, so text must outlive it; being
  // declared earlier, it is destroyed later.
  const Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // Wrapped before the checks, so a key of the wrong kind is freed on the early return.
  std::unique_ptr<Handle, HandleFree> handle(new Handle{key});
  if (!key || !is_p256(key))
    return std::unexpected(file.string() + ": not a private key that velmora-publish made");
  return SigningKey(std::move(handle));
}

// No cipher is given, so the PEM text is not encrypted and whoever can read the file has the key.
std::expected<void, std::string> SigningKey::save(const fs::path& file) const {
  const Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(openssl_error());
  char* data = nullptr;
  // data points into the BIO's own memory and is valid only while bio lives, so it is written out
  // before returning.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return write_new_private_file(file, std::string_view(data, static_cast<std::size_t>(length)));
}

// Gives an empty string when OpenSSL fails or the encoded point has an unexpected length.
std::string SigningKey::public_key() const {
  unsigned char point[kPublicKeyBytes];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key_->key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &length) != 1 ||
      length != kPublicKeyBytes)
    return {};
  return public_key_line(std::string_view(reinterpret_cast<const char*>(point), length));
}

// OpenSSL produces ECDSA signatures in DER, whose length varies; this returns the fixed form
// instead, r followed by s. Any failure gives an empty string.
std::string SigningKey::sign(std::string_view message) const {
  const Context context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  // The first EVP_DigestSign call, with no output buffer, reported only the largest possible size.
  // The second sets length to the bytes really used, and just those are parsed below.
  std::string der(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(context.get(), out, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return {};
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_ECDSA_SIG moves the pointer it is given, hence the separate variable in.
  const Sig sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(length)));
  if (!sig) return {};
  std::string raw(kSignatureBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  // Pads with zeros on the left: an r that fits in 31 bytes gets one zero byte in front, so s
  // still starts at byte 32. r and s are borrowed from sig and must not be freed here.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes, kCoordinateBytes) != kCoordinateBytes ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes + kCoordinateBytes, kCoordinateBytes) !=
          kCoordinateBytes)
    return {};
  return raw;
}

SignedRelease SigningKey::sign_release(const Release& release,
                                       std::vector<KeyRotation> rotations) const {
  std::string text = release_text(release);
  // Signed before text is moved into the result, so the signature covers the very bytes that the
  // release carries.
  std::string signature = sign(text);
  return {std::move(text), public_key(), std::move(signature), std::move(rotations)};
}

// The key being left signs a message that names the next one, so whoever trusts the old key can
// accept the new. It is called on the old key, with the new one as argument.
KeyRotation SigningKey::rotate_to(const SigningKey& next) const {
  std::string key = next.public_key();
  std::string signature = sign(rotation_message(key));
  return {std::move(key), std::move(signature)};
}

std::expected<std::vector<ReleaseFile>, std::string> files_of(const fs::path& folder) {
  std::vector<ReleaseFile> files;
  std::error_code error;
  for (auto walk = fs::recursive_directory_iterator(folder, error);
       !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path& path = walk->path();
    const std::string relative = path.lexically_relative(folder).generic_string();
    // Asked before is_regular_file, which follows links and would take a link to a file for the
    // file itself.
    if (walk->is_symlink(error))
      return std::unexpected(path.string() + ": a link; publish what it leads to instead");
    // The manifest is what signing writes and cannot list its own digest. Only the one at the top
    // of the folder is skipped, since the whole relative path is compared.
    if (!walk->is_regular_file(error) || relative == kReleaseManifest) continue;
    const auto digest = file_digest(path, DigestKind::sha256);
    if (!digest) return std::unexpected(path.string() + ": cannot be read");
    const std::uint64_t size = walk->file_size(error);
    if (error) break;
    files.push_back({relative, size, *digest});
  }
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  // The block indexes of an earlier signing are no files of the client.
  std::set<std::string> indexes;
  // The names are collected in full before anything is erased, because the walk may meet an index
  // before or after its file. A file goes only if its path is the index path of a large file in
  // the list.
  for (const ReleaseFile& file : files)
    if (file.size >= kBlockIndexFrom) indexes.insert(block_index_path(file.path));
  std::erase_if(files, [&](const ReleaseFile& file) { return indexes.contains(file.path); });
  // As a launcher would lay the release out: one that none could install is never signed.
  std::vector<BucketObject> objects;
  objects.reserve(files.size());
  for (const ReleaseFile& file : files) objects.push_back({file.path, file.sha256, file.size});
  // Only the first fault is reported, so a folder with several takes several runs to put right.
  if (const Layout layout = lay_out("client", "", objects); !layout.faults.empty())
    return std::unexpected(layout.faults.front());
  // Puts the list in an order that does not depend on how the file system returns its entries.
  std::ranges::sort(files, {}, &ReleaseFile::path);
  return files;
}

// Writes an index for each file of at least kBlockIndexFrom bytes and records the index's size and
// digest in that file's entry. Indexes are not added to files; they are reached through blocks.
// The files must already be listed, so this runs after files_of.
std::expected<void, std::string> write_block_indexes(const fs::path& folder,
                                                     std::vector<ReleaseFile>& files) {
  for (ReleaseFile& file : files) {
    if (file.size < kBlockIndexFrom) continue;
    const fs::path path = folder / fs::path(file.path);
    auto index = index_file(path, kBlockSize);
    if (!index) return std::unexpected(index.error());
    const std::string bytes = index_bytes(*index);
    if (auto written = platform::replace_file(folder / fs::path(block_index_path(file.path)), bytes,
                                              platform::Readers::everyone);
        !written)
      return std::unexpected(written.error());
    // Size and digest are taken from the same bytes that were written, not read back from disk.
    file.blocks = BlockIndexRef{bytes.size(), sha256_hex(bytes)};
  }
  return {};
}

std::expected<fs::path, std::string> sign_folder(const fs::path& folder, const SigningKey& key,
                                                 const SignOptions& options) {
  auto files = files_of(folder);
  if (!files) return std::unexpected(files.error());
  if (auto indexed = write_block_indexes(folder, *files); !indexed)
    return std::unexpected(indexed.error());
  // Compares the whole relative path, so a program of that name in a subfolder does not count.
  if (std::ranges::none_of(*files, [](const ReleaseFile& file) { return file.path == kClientExe; }))
    return std::unexpected(folder.string() + " holds no " + std::string(kClientExe) +
                           ": Play would find no program");
  fs::path target = folder / kReleaseManifest;
  std::vector<KeyRotation> rotations;
  // Rotations recorded by an earlier signing are carried over, as the new manifest replaces the
  // old one. A folder signed for the first time has none.
  if (auto earlier = platform::read_file(target, kMaxReleaseManifest)) {
    if (auto manifest = read_manifest(*earlier)) rotations = std::move(manifest->rotations);
  }
  if (options.rotate_from) {
    auto from = SigningKey::load(*options.rotate_from);
    if (!from) return std::unexpected(from.error());
    // Added at the end, so the list runs from the earliest change of key to the latest: signing
    // with B from A and later with C from B leaves B, then C.
    rotations.push_back(from->rotate_to(key));
  }
  // The expiry counts from the moment of signing: 365 days add 31,536,000 seconds.
  const Release release{options.version,
                        platform::now_seconds() + options.expires_days * 24 * 60 * 60,
                        std::move(*files)};
  const SignedRelease manifest = key.sign_release(release, std::move(rotations));
  // Both values are empty only when OpenSSL failed, so nothing unsigned reaches the folder as a
  // manifest.
  if (manifest.signature.empty() || manifest.key.empty())
    return std::unexpected("signing failed: " + openssl_error());
  // Written last, when the indexes it refers to are already in place; an error before this point
  // leaves the earlier manifest as it was.
  if (auto written =
          platform::replace_file(target, manifest_text(manifest), platform::Readers::everyone);
      !written)
    return std::unexpected(written.error());
  return target;
}

}  // namespace velmora::publish
