// The state of the sync engine, each piece with one owner.
//
// Memory: what one pass leaves for the next (the user's projects as last listed, which projects
// were found provisioned, the deletion step's decision, the warnings already given). It lives in
// the driver object and is handed to every pass.
//
// Pass: the iteration context. Made by the driver for one pass and passed down through the
// phases: the settings and the session (read only), the clients' configuration with the pass's
// traffic counter, and what the pass finds on its way (the project, its pilot-data and device
// folders, the machine). Nothing in it outlives the pass but what it writes into `memory`.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/session.h"
#include "client/http.h"
#include "client/stability.h"
#include "platform/names.h"
#include "rules/names.h"
#include "settings/settings.h"
#include "sync/scan.h"

namespace zarvo {

// The mass-deletion guard's decision for the running pass: the deletion step takes it for its
// own deletions and the folder removals it foresees; the folder walk follows it, or takes it
// for its removals alone when the deletion step could not (its listing failed).
struct DeletionDecision {
  bool hold = false;
  std::size_t count = 0;  // what the decision was about
  bool allowed = false;   // the tray's allowance was taken: every held-back deletion goes too
};

// The tray's allowance of held-back deletions: the deletion step sets how many it holds back
// after its last pass (0: none), those of earlier passes that still wait included; "Allow N held-back deletions" sets the allowance, which the next
// deletion step takes (and clears) to apply them. Written by the tray and driver threads.
struct DeletionAllowance {
  std::atomic<int> held_back{0};
  std::atomic<bool> allowed{false};

  // The PC's files whose deletion is held back, as the last deletion step found them (the
  // files of held-back folder removals are counted in held_back but not named here).
  void set_files(std::vector<std::string> files) {
    std::lock_guard lock(files_mutex_);
    files_ = std::move(files);
  }
  std::vector<std::string> files() const {
    std::lock_guard lock(files_mutex_);
    return files_;
  }

 private:
  mutable std::mutex files_mutex_;
  std::vector<std::string> files_;
};

// What the passes of one sign-in carry from one to the next.
struct Memory {
  // The user's projects as the service listed them at the start of the last pass.
  nlohmann::ordered_json allprojectsUser = nlohmann::ordered_json::array();
  // Projects whose pilot-data and device folders were found or made, and when; with the
  // sign-in they were found under (another user, serial or service forgets them all).
  std::map<std::string, std::chrono::system_clock::time_point> provisioned;
  std::string provisioned_for;
  // The unfinished files of a run that was killed mid-write are removed once per process.
  bool leftovers_removed = false;
  DeletionAllowance deletions;
  // The stability checks of files that kept changing, which outlast the pass that began them.
  StabilityWatch stability;
};

struct Pass {
  Pass(const Settings& settings, Session& session, Memory& memory)
      : settings(settings),
        session(session),
        memory(memory),
        net(settings.http(std::make_shared<http::TrafficCounter>())),
        names{folds_case(settings.data_root)} {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  const Settings& settings;
  Session& session;
  Memory& memory;
  http::Config net;  // every client of the pass; its traffic counter counts the pass
  // How names on the data root compare: as Windows compares them on Windows and where the
  // data root's file system folds letter case, else exactly (after NFC).
  rules::NameRules names;

  // Found on the way.
  std::string project;                   // the local project folder's name
  std::string uuidZARVOPilotDataOrdner;  // the project's pilot-data folder
  std::string toughpadOrdnerUUID;        // this PC's device folder in the project
  std::string active_project_uuid;       // the project of the device tree the walk works on
  std::string machineUUID;               // the machine's equipment
  // The agent synced this project on this PC before this pass (synced_before()): taken once at
  // the start of the phases, so that both directions decide a file without a record alike.
  bool synced_before = false;
  // The deletion step's decision of this pass, when it ran.
  std::optional<DeletionDecision> deletion_decision;
  PassWarnings warnings;
  bool traffic_logged = false;

  Clock& clock() const { return *settings.clock; }
  const std::string& baseUrl() const { return settings.baseUrl; }
  const http::Headers& hed() const { return session.hed; }
};

}  // namespace zarvo
