#include "sync/pilot_data.h"

#include <unordered_map>
#include <unordered_set>

#include "log/logger.h"

namespace zarvo {

namespace {

bool is_pilot_data(const Record& r, const std::string& pilot_name) {
  return text_is(r, "name", pilot_name) && text_is(r, "folderPath", "/") && text_at(r, "uuid");
}

}  // namespace

PilotData pilot_data_in(const Folders& listing, const std::string& sn, const std::string& pilot_name) {
  PilotData out;
  std::unordered_map<std::string, const Record*> pilots;
  for (const Record& r : listing) {
    if (!is_pilot_data(r, pilot_name)) continue;
    // The device filter may list one folder twice: it is still one folder.
    if (!pilots.emplace(*text_at(r, "uuid"), &r).second) continue;
    ++out.count;
    if (!out.folder) out.folder = &r;
  }
  if (out.count < 2) return out;
  const std::string device_mark = "_" + sn;
  const Record* holding = nullptr;
  for (const Record& r : listing) {
    const std::string* parent = text_at(r, "parentFolderUuid");
    const std::string* name = text_at(r, "name");
    if (!parent || !name || name->find(device_mark) == std::string::npos) continue;
    const auto it = pilots.find(*parent);
    if (it == pilots.end()) continue;
    // The first pilot-data folder in listing order among those that hold one.
    if (!holding || &*it->second < holding) holding = it->second;
  }
  if (holding) out.folder = holding;
  return out;
}

Folders in_pilot_data_tree(Folders listing, const std::string& chosen_uuid, const std::string& pilot_name) {
  std::unordered_set<std::string> pilots;
  for (const Record& r : listing)
    if (is_pilot_data(r, pilot_name)) pilots.insert(*text_at(r, "uuid"));
  if (pilots.size() < 2) return listing;
  std::unordered_set<std::string> others = std::move(pilots);
  others.erase(chosen_uuid);

  std::unordered_map<std::string, std::string> parent_of;
  for (const Record& r : listing) {
    const std::string* uuid = text_at(r, "uuid");
    const std::string* parent = text_at(r, "parentFolderUuid");
    if (uuid && parent) parent_of.emplace(*uuid, *parent);
  }
  // Whether a folder lies in another pilot-data folder's tree, by its chain of parents;
  // remembered per uuid, and at most as many steps as the listing has folders (a cycle in
  // odd records ends there).
  std::unordered_map<std::string, bool> foreign;
  auto in_other_tree = [&](const std::string& start) {
    std::vector<std::string> chain;
    bool result = false;
    std::string at = start;
    for (std::size_t steps = 0; steps <= parent_of.size(); ++steps) {
      if (others.count(at)) {
        result = true;
        break;
      }
      if (const auto known = foreign.find(at); known != foreign.end()) {
        result = known->second;
        break;
      }
      chain.push_back(at);
      const auto up = parent_of.find(at);
      if (up == parent_of.end()) break;
      at = up->second;
    }
    for (const auto& c : chain) foreign.emplace(c, result);
    return result;
  };

  Folders out;
  out.reserve(listing.size());
  for (Record& r : listing) {
    const std::string* uuid = text_at(r, "uuid");
    if (uuid && in_other_tree(*uuid)) continue;
    if (!uuid) {
      const std::string* parent = text_at(r, "parentFolderUuid");
      if (parent && in_other_tree(*parent)) continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Folders in_pilot_data_tree(Folders listing, const PilotData& choice, const std::string& pilot_name) {
  if (choice.count < 2 || !choice.folder) return listing;
  const std::string chosen = *text_at(*choice.folder, "uuid");
  return in_pilot_data_tree(std::move(listing), chosen, pilot_name);
}

PilotData choose_pilot_data(Pass& pass, const Folders& listing, const std::string& project_uuid,
                            const std::string& project_name) {
  const std::string& pilot_name = pass.settings.nameOrdnerZARVOPilotData;
  const PilotData choice = pilot_data_in(listing, pass.session.sn, pilot_name);
  if (choice.count > 1) {
    const std::string uuid = *text_at(*choice.folder, "uuid");
    const std::string sn_mark = "_" + pass.session.sn;
    bool holds = false;
    for (const Record& r : listing)
      if (text_is(r, "parentFolderUuid", uuid) && text_at(r, "name") && text_at(r, "name")->find(sn_mark) != std::string::npos)
        holds = true;
    pass.warnings.warn(pilot_data_twins_key(project_uuid),
                       "The project " + printable(project_name) + " holds " + std::to_string(choice.count) +
                           " folders \"" + pilot_name + "\" below its root folder: the one with uuid " +
                           printable(uuid) +
                           (holds ? " (it holds this PC's device folder)" : " (the first listed; none holds this PC's device folder)") +
                           " is used, the others are left alone");
  }
  return choice;
}

Folders pilot_data_listing(Pass& pass, Folders listing, const std::string& project_uuid, const std::string& project_name) {
  const PilotData choice = choose_pilot_data(pass, listing, project_uuid, project_name);
  return in_pilot_data_tree(std::move(listing), choice, pass.settings.nameOrdnerZARVOPilotData);
}

}  // namespace zarvo
