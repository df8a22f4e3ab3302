// A file of an update patched from its old copy by the block: the blocks of the new file that the
// old copy already holds, wherever they stand in it, are copied into the part file, and only the
// runs between them are fetched, with ranges of the one object. The whole file is verified by its
// digest as any download is. Where a patch cannot help or fails, the file is fetched whole.
#pragma once

#include "http.hpp"
#include "transfer.hpp"

#include <cstdint>
#include <string>

namespace velmora {

enum class Patched {
  installed,  // verified and moved into place
  ended,      // the update ends: the failure has gone to the host, or it was stopped
  whole,      // the file is to be fetched whole
};

// Patches `download` from its local copy with the block index beside the object at `url`, when the
// release names one, no part file is there to resume, and the copy holds at least half the file.
Patched patch_file(const Download& download, const std::string& url, const http::Limits& limits,
                   TransferHost& host, std::uint64_t& counted);

}  // namespace velmora
