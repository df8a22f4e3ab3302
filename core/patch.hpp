// A file of an update patched from its old copy by the block: the blocks of the new file that the
// old copy already holds, wherever they stand in it, are copied into the part file, and only the
// runs between them are fetched, with ranges of the one object over as many connections as the
// update can spare. The whole file is verified by its digest as any download is. Where a patch
// cannot help or fails, the file is fetched whole.
#pragma once

#include "blocks.hpp"
#include "http.hpp"
#include "transfer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

enum class Patched {
  installed,  // verified and moved into place
  ended,      // the update ends: the failure has gone to the host, or it was stopped
  whole,      // the file is to be fetched whole
};

// The runs of a patch of `download` from its local copy, which this reads once: none when the
// release names no block index for the file, the index beside the object at `url` is not the one
// named, or the copy holds less than half the file, where ranges would cost more than the bytes
// they save.
std::vector<BlockRun> plan_patch(const Download& download, const std::string& url,
                                 const http::Limits& limits);

// Patches `download` as planned in `download.patch`, from where its part file stops. A failure
// that may pass is tried again for the range it struck, which goes on from its last byte; one
// that lasts ends the update with the part file kept, and the next update goes on from it.
Patched patch_file(const Download& download, const std::string& url, const http::Limits& limits,
                   TransferHost& host, std::uint64_t& counted);

}  // namespace velmora
