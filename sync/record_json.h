// One sync record as the state files write it: the JSON object of an entry of sync_record and
// of a line of sync_journal.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rules/sync_rules.h"

namespace zarvo {

nlohmann::ordered_json sync_record_json(const rules::SyncRecord& r);

// Reads into `r` an object that sync_record_json() wrote. Nothing when it is one; otherwise what
// is wrong with it ("has no text \"uuid\"", ...), and `r` is left partly filled.
std::optional<std::string> read_sync_record_json(const nlohmann::ordered_json& e, rules::SyncRecord& r);

}  // namespace zarvo
