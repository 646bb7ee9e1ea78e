#include "rules/sync_rules.h"

#include "rules/time_rule.h"

namespace zarvo::rules {

namespace {

using Level = LogLine::Level;

// The service writes minute-only timestamps too: an upload's document may read up to a
// minute older than the moment the upload began.
constexpr std::int64_t kTimestampSlack = 60;

bool is_replaced_version(const SyncRecord& r, const CloudFile& c) {
  return !r.uuid.empty() && c.uuid == r.uuid && c.timestamp == r.timestamp && c.size == r.filesize;
}

// The time a download gives a file, and the cloud's size: the PC holds the cloud's copy.
bool in_step(const CloudFile& c, const LocalFile& l) { return l.mtime == c.instant && l.size == c.size; }

Keep keep_for(const CloudFile& cloud) {
  return cloud.name == kPointsAndLinesName ? Keep::PalArchive : Keep::BackupArea;
}

// A conflict: the cloud copy replaces the PC's, which is kept; `why` says how the two differ.
DownloadDecision conflict(const CloudFile& cloud, const std::string& why) {
  DownloadDecision d;
  d.action = DownloadAction::Conflict;
  d.keep = keep_for(cloud);
  d.lines.push_back({Level::Warning, "conflict: " + cloud.name + " " + why +
                                         ": the Infrakit copy replaces the file in {F}, the PC's copy is kept"});
  return d;
}

// The rows of the table for a file without a record whose cloud copy is later.
DownloadDecision without_record_newer(const CloudFile& cloud, const LocalFile& local, const std::optional<Creator>& creator,
                                      const std::string& username_full, const std::string& username) {
  DownloadDecision d;
  const Keep keep = keep_for(cloud);
  auto replace = [&] {
    d.action = DownloadAction::Replace;
    d.keep = keep;
  };
  if (cloud.name != kPointsAndLinesName) {
    if (local.size != cloud.size) {
      d.lines.push_back({Level::Info, cloud.name + ", PointsAndLines.xml sizeLocal != sizeServer, PAL will be downloaded "
                                                   "from infrakit."});
      replace();
    } else {
      d.record = RecordUpdate::Synced;
    }
    return d;
  }
  if (cloud.size > local.size) {
    d.lines.push_back({Level::Info, cloud.name});
    d.lines.push_back({Level::Info, "{F}: PAL.xml on server has more data. It will be downloaded to local PC."});
    replace();
    return d;
  }
  if (!creator || !creator->username) {
    d.lines.push_back(
        {Level::Info, "{F}: PAL.xml on PC has more data or is equal. It will be not downloaded from infrakit!"});
  } else if (*creator->username != username_full && cloud.size != local.size) {
    d.lines.push_back({Level::Info, "Your username is not equal to files creator username on the Infrakit server: " +
                                        *creator->username + " vs " + username});
    d.lines.push_back({Level::Info, "PAL: " + cloud.name + " will be downloaded from Infrakit and replace local file!"});
    replace();
    return d;
  }
  if (cloud.size == local.size) d.record = RecordUpdate::Synced;
  return d;
}

LogLine compare_line(const CloudFile& cloud) {
  return {Level::Info, cloud.name + ": no sync record and the times differ on the PC and in Infrakit: the contents are "
                                    "compared"};
}

// A file without a record that both sides hold.
DownloadDecision without_record(const CloudFile& cloud, const LocalFile& local, const std::optional<Creator>& creator,
                                const std::string& username_full, const std::string& username, bool synced_before) {
  DownloadDecision d;
  if (in_step(cloud, local)) {
    d.record = RecordUpdate::Synced;
    return d;
  }
  if (cloud.size == local.size) {
    // One size says nothing about the bytes: an edit of the same length, or two PCs that
    // made one name.
    d.action = DownloadAction::Compare;
    d.lines.push_back(compare_line(cloud));
    return d;
  }
  if (synced_before && cloud.name != kPointsAndLinesName)
    return conflict(cloud, "differs on the PC and in Infrakit and has no sync record");
  if (cloud_is_newer(cloud.instant, local.mtime))
    return without_record_newer(cloud, local, creator, username_full, username);
  return d;  // the PC's copy is later: the upload phase decides
}

}  // namespace

SyncRecord synced_record(const std::string& project, const Segments& path, const CloudFile& cloud,
                         const LocalFile& local) {
  SyncRecord r;
  r.project = project;
  r.path = path;
  r.uuid = cloud.uuid;
  r.timestamp = cloud.timestamp;
  r.filesize = cloud.size;
  r.local_mtime = local.mtime;
  r.local_size = local.size;
  return r;
}

SyncRecord uploaded_record(const std::string& project, const Segments& path, const LocalFile& uploaded,
                           const std::optional<CloudFile>& replaced, std::int64_t started_at) {
  SyncRecord r;
  r.project = project;
  r.path = path;
  if (replaced) {
    r.uuid = replaced->uuid;
    r.timestamp = replaced->timestamp;
    r.filesize = replaced->size;
  }
  r.local_mtime = uploaded.mtime;
  r.local_size = uploaded.size;
  r.upload_pending = true;
  r.uploaded_at = started_at;
  return r;
}

bool adopts_upload(const SyncRecord& record, const CloudFile& cloud) {
  if (!record.upload_pending) return false;
  const bool other_version = record.uuid.empty() || cloud.uuid != record.uuid || cloud.timestamp != record.timestamp;
  const bool not_older = cloud.instant + kTimestampSlack >= record.uploaded_at;
  // The file changed while it went up: which bytes the cloud got is unknown, so a new version
  // not older than the upload is taken for ours (and the PC's copy, changed, goes up again).
  if (record.local_size < 0) return other_version && not_older;
  if (cloud.size != record.local_size) return false;
  return other_version || not_older;
}

bool cloud_changed(const SyncRecord& record, const CloudFile& cloud) {
  if (record.upload_pending) return !adopts_upload(record, cloud) && !is_replaced_version(record, cloud);
  return cloud.uuid != record.uuid || cloud.timestamp != record.timestamp || cloud.size != record.filesize;
}

bool local_changed(const SyncRecord& record, const LocalFile& local) {
  return local.mtime != record.local_mtime || local.size != record.local_size;
}

bool download_needs_creator(const std::optional<SyncRecord>& record, const CloudFile& cloud,
                            const std::optional<LocalFile>& local) {
  return !record && local && cloud.name == kPointsAndLinesName && cloud_is_newer(cloud.instant, local->mtime);
}

DownloadDecision decide_download(const std::optional<SyncRecord>& record, const CloudFile& cloud,
                                 const std::optional<LocalFile>& local, const std::optional<Creator>& creator,
                                 const std::string& username_full, const std::string& username,
                                 bool synced_before) {
  DownloadDecision d;
  if (!local) {
    d.action = DownloadAction::Fetch;
    d.lines.push_back({Level::Info, "download: " + cloud.name});
    return d;
  }
  if (!record) return without_record(cloud, *local, creator, username_full, username, synced_before);
  const bool adopted = adopts_upload(*record, cloud);
  const bool cloud_moved = cloud_changed(*record, cloud);
  const bool local_moved = local_changed(*record, *local);
  if (!cloud_moved) {
    // Nothing comes down; our own upload, once listed, becomes the cloud side.
    if (adopted) d.record = RecordUpdate::AdoptUpload;
    return d;
  }
  if (local_moved && in_step(cloud, *local)) {
    // The PC's copy is the cloud's: a download whose record was not saved.
    d.record = RecordUpdate::Synced;
    return d;
  }
  d.keep = keep_for(cloud);
  if (!local_moved) {
    d.action = DownloadAction::Replace;
    d.lines.push_back({Level::Info, cloud.name + ": changed in Infrakit since the last sync, it will be downloaded."});
  } else {
    d.action = DownloadAction::Conflict;
    d.lines.push_back({Level::Warning, "conflict: " + cloud.name +
                                           " changed on the PC and in Infrakit since the last sync: the Infrakit copy "
                                           "replaces the file in {F}, the PC's copy is kept"});
  }
  return d;
}

DownloadDecision decide_compared(const CloudFile& cloud, bool same_bytes) {
  DownloadDecision d;
  if (same_bytes) {
    d.record = RecordUpdate::Synced;
    d.lines.push_back({Level::Debug, cloud.name + ": the same contents on the PC and in Infrakit: recorded in step"});
    return d;
  }
  return conflict(cloud, "has other contents on the PC and in Infrakit and no sync record");
}

UploadDecision decide_upload(const std::optional<SyncRecord>& record, const std::optional<CloudFile>& cloud,
                             const LocalFile& local, bool synced_before) {
  UploadDecision d;
  const LogLine new_line{Level::Info, "upload to infrakit..."};
  const LogLine changed_line{Level::Warning, "size and date different, upload to infrakit: {P}"};
  if (!record) {
    // The download phase compares one size with two times, and takes the conflicts of a
    // project synced before: nothing of those goes up over the cloud copy.
    if (!cloud) {
      d.action = UploadAction::UploadNew;
      d.lines.push_back(new_line);
    } else if (in_step(*cloud, local)) {
      d.record = RecordUpdate::Synced;
    } else if (local.size != cloud->size && cloud_is_newer(local.mtime, cloud->instant) &&
               (!synced_before || cloud->name == kPointsAndLinesName)) {
      d.action = UploadAction::UploadChanged;
      d.lines.push_back(changed_line);
    }
    return d;
  }
  const bool local_moved = local_changed(*record, local);
  if (!cloud) {
    // A PointsAndLines.xml stays on the PC when the cloud drops it (its deletion only archives
    // it), and goes up again like any file missing in the cloud.
    if (local_moved || record->path.empty() || record->path.back() == kPointsAndLinesName) {
      d.action = UploadAction::UploadNew;
      d.lines.push_back(new_line);
    } else {
      d.action = UploadAction::DeletedInCloud;
      d.lines.push_back({Level::Debug, "{P}: deleted in Infrakit since the last sync, not uploaded again"});
    }
    return d;
  }
  if (record->upload_pending && is_replaced_version(*record, *cloud) && !adopts_upload(*record, *cloud)) {
    // The upload never showed in the listings: it goes again.
    d.action = UploadAction::UploadChanged;
    d.lines.push_back(changed_line);
    return d;
  }
  const bool adopted = adopts_upload(*record, *cloud);
  if (cloud_changed(*record, *cloud)) {
    // The cloud's copy comes down, or failed to come down in this pass: never up over it.
    if (local_moved && in_step(*cloud, local)) d.record = RecordUpdate::Synced;
    return d;
  }
  if (local_moved) {
    d.action = UploadAction::UploadChanged;
    d.lines.push_back(changed_line);
  } else if (adopted) {
    d.record = RecordUpdate::AdoptUpload;
  }
  return d;
}

}  // namespace zarvo::rules
