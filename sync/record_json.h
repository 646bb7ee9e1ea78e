// One sync record as the state files write it: the JSON object of an entry of sync_record and
// of a line of sync_journal.
#pragma once

#include <nlohmann/json.hpp>

#include "rules/sync_rules.h"

namespace zarvo {

nlohmann::ordered_json sync_record_json(const rules::SyncRecord& r);

}  // namespace zarvo
