/*
 * Carries digests of verified files from one check to the next, as a compact JSON record. Two
 * objects take part: load gives the earlier record, and a fresh one is filled by carry for files
 * that stayed as they were and by keep for files just hashed. The fresh one is then saved, with
 * the earlier one passed in to tell whether anything needs writing. A record that load cannot use
 * comes back empty, which makes a full check due.
 */
#include "verified.hpp"

#include "json.hpp"

#include <utility>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The record's form; a record of any other is ignored, whole.
constexpr std::uint64_t kForm = 1;
// Far more than the record of a client of a million files.
constexpr std::uint64_t kMostRecordBytes = std::uint64_t{1} << 30;

fs::path record_path(const fs::path& folder) {
  fs::path record = folder;
  record += ".verified.json";
  return record;
}

std::string_view kind_name(DigestKind kind) { return kind == DigestKind::md5 ? "md5" : "sha256"; }

std::optional<DigestKind> kind_named(const Json& value) {
  if (value == "sha256") return DigestKind::sha256;
  if (value == "md5") return DigestKind::md5;
  return std::nullopt;
}

std::optional<std::int64_t> read_time(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<std::int64_t>();
}

}  // namespace

VerifiedFiles VerifiedFiles::load(const fs::path& folder) {
  const fs::path path = record_path(folder);
  const auto written = platform::file_identity(path);
  const auto text = platform::read_file(path, kMostRecordBytes);
  // Replaced while it was read, the text may not be of the time it says it was written.
  if (!written || !text || platform::file_identity(path) != written) return {};
  const auto json = parse_json(*text);
  // A missing member reads as null and so matches neither value. The path is compared because a
  // record may be copied or renamed along with its folder.
  if (!json || !json->is_object() || json->value("form", Json()) != kForm ||
      json->value("folder", Json()) != platform::native(folder))
    return {};
  const Json checked = json->value("checked_in_full", Json());
  const Json files = json->value("files", Json());
  if (!read_count(checked) || !files.is_array()) return {};
  VerifiedFiles record;
  record.checked_in_full_ = checked.get<std::uint64_t>();
  record.written_ns_ = written->modified_ns;
  for (const Json& file : files) {
    constexpr std::size_t kFields = 8;
    if (!file.is_array() || file.size() != kFields) return {};
    const auto key = read_text(file[0]);
    const auto device = read_count(file[1]);
    const auto number = read_count(file[2]);
    const auto size = read_count(file[3]);
    const auto modified = read_time(file[4]);
    const auto changed = read_time(file[5]);
    const auto kind = kind_named(file[6]);
    auto hex = read_text(file[7]);
    if (!key || !device || !number || !size || !modified || !changed || !kind || !hex) return {};
    const platform::FileIdentity identity{*device, *number, *size, *modified, *changed};
    // A key listed twice makes the record ambiguous, so it is refused whole.
    if (!record.files_.emplace(*key, Entry{identity, *kind, std::move(*hex)}).second) return {};
  }
  return record;
}

// A time of 0 means no full check is known. The future is ruled out before the subtraction, which
// is unsigned and would wrap. Seven days are 604800 seconds, so a check made at 1000000 is due
// again from 1604800.
bool VerifiedFiles::full_check_due(std::uint64_t now) const {
  const auto every = static_cast<std::uint64_t>(kFullCheckEvery.count());
  return checked_in_full_ == 0 || checked_in_full_ > now || now - checked_in_full_ >= every;
}

std::optional<std::string> VerifiedFiles::carry(const std::string& key,
                                                const platform::FileIdentity& identity,
                                                DigestKind kind, const VerifiedFiles& earlier) {
  const auto entry = earlier.files_.find(key);
  if (entry == earlier.files_.end() || entry->second.identity != identity ||
      entry->second.kind != kind)
    return std::nullopt;
  // Changed in the same tick of the file system's clock as the record was written, a file could
  // change again after its digest was taken and keep the times the record holds.
  if (identity.modified_ns >= earlier.written_ns_ || identity.changed_ns >= earlier.written_ns_)
    return std::nullopt;
  files_.insert_or_assign(key, entry->second);
  return entry->second.hex;
}

void VerifiedFiles::keep(const std::string& key, const platform::FileIdentity& identity,
                         DigestKind kind, std::string hex) {
  files_.insert_or_assign(key, Entry{identity, kind, std::move(hex)});
  // Makes save write even when the entries come out equal. Take a file changed at 500 and a record
  // written at 500: carry refuses it, hashing gives the same digest, and only a rewrite at, say,
  // 900 lets the next check carry it.
  took_digests_ = true;
}

std::expected<void, std::string> VerifiedFiles::save(const fs::path& folder,
                                                     const VerifiedFiles& written) const {
  // Comparing the maps also notices entries that were not carried over, such as a file no longer
  // listed.
  if (!took_digests_ && files_ == written.files_ && checked_in_full_ == written.checked_in_full_)
    return {};
  OrderedJson files = OrderedJson::array();
  for (const auto& [key, entry] : files_) {
    const platform::FileIdentity& id = entry.identity;
    // load reads these eight by position, so a change in their order or number needs a new kForm.
    files.push_back({key, id.device, id.number, id.size, id.modified_ns, id.changed_ns,
                     kind_name(entry.kind), entry.hex});
  }
  const OrderedJson record = {{"form", kForm},
                              {"folder", platform::native(folder)},
                              {"checked_in_full", checked_in_full_},
                              {"files", std::move(files)}};
  return platform::replace_file(record_path(folder), compact(record), platform::Readers::everyone);
}

}  // namespace velmora
