// The spill file of a run: where the records' large texts wait on disk until a prompt or the
// store save reads them, so memory holds little more than the records' small fields.
#pragma once

#include <memory>

#include "base/spill_file.h"
#include "records/records.h"
#include "store/manager.h"

namespace kestrum::pipeline {

// A spill file in the store file's directory, or null (texts then stay in memory) when none
// can be made there.
std::shared_ptr<base::SpillFile> openSpill(const store::Manager& storeManager);

// Moves the large texts of `store` (bodies, ambient texts, prompts, replies and reasoning) out
// to `spill`; nothing when `spill` is null.
void spillStore(records::ProjectStore& store, const std::shared_ptr<base::SpillFile>& spill);

} // namespace kestrum::pipeline
