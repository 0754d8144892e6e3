// The organisation cache: the organisations the center lists (with the change
// stamps of their four data files) and, per organisation, the users on this
// node that must hear of its changes. On a new list the node fetches each
// organisation's data files from the center into the "org/" store, in the
// desktop form (".dat") and the JSON form (".json"), so that clients can
// fetch them from the node. Socket thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "node/socket/server_list.h"
#include "oxlib/guid.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_trans.h"

class StoreLayout;

// An organisation as the center listed it, with the members to inform.
struct OrgRecord : PkgOrg {
  OrgRecord() = default;
  explicit OrgRecord(PkgOrg&& org) : PkgOrg(std::move(org)) {}

  std::set<uint32_t> members;
};

// Hands a file request to the center link with the path its answer is
// stored at. True when the link took it; a request it does not take is
// destroyed with the argument.
using OrgFileRequester =
    std::function<bool(std::unique_ptr<PcsPkg_TransFile> request, std::wstring local_path)>;

class OrgCache {
 public:
  // The four data files of an organisation: kind bit, kind word.
  struct FileKind {
    uint8_t bit;
    const char* word;
    uint64_t PkgOrg::*stamp;
  };
  static constexpr FileKind kFileKinds[] = {
      {1, "cfg", &PkgOrg::cfg_t},
      {2, "member", &PkgOrg::member_t},
      {4, "dept", &PkgOrg::dept_t},
      {8, "staff", &PkgOrg::staff_t},
  };

  explicit OrgCache(OrgFileRequester requester = {}) : requester_(std::move(requester)) {}
  OrgCache(const OrgCache&) = delete;
  OrgCache& operator=(const OrgCache&) = delete;

  // Where FetchOrgFiles hands its requests (the center link).
  void SetRequester(OrgFileRequester requester) { requester_ = std::move(requester); }
  // The file service's stores the answers go into (null: none, nothing is
  // requested). Must outlive the cache.
  void SetStores(const StoreLayout* stores) { stores_ = stores; }

  // Applies a list from the center by its method: 1 adds the organisations
  // whose keys are new (a first page, offset 0, first empties the cache), 0
  // removes the listed keys, 9 empties the cache. The list's records are
  // consumed whatever the method.
  void ApplyOrgList(PcsPkg_OrgList& list);

  // Requests every organisation's data files from the center: per kind (cfg,
  // member, dept, staff) the file "<word>_<stamp>" once for the desktop form
  // and once for the JSON form, each with a new transfer id and its local
  // path resolved (the file service makes the organisation's directory
  // under "org/" when an answer arrives; nothing is made here).
  // Organisations whose key cannot name a directory are skipped. Returns the
  // number of requests the center link took.
  int FetchOrgFiles();

  // Applies a member change (type 2; other types are ignored): method 1 adds
  // the user (creating an unknown organisation), 0 removes him (an
  // organisation left without members is dropped), 9 drops the organisation.
  // Returns the members to deliver the change to, or null when there are
  // none; valid until the next change of the cache.
  const std::set<uint32_t>* ApplyOrgChange(const PcsPkg_OrgChg& chg);

  // The organisation with that key, or null (valid until the next change).
  const OrgRecord* Find(const OxGuid& key) const;
  size_t Size() const { return orgs_.size(); }

  // Destroys every record.
  void ClearOrgs() { orgs_.clear(); }

  // The name of one data file: kind word, "_", the stamp as a signed number.
  static std::wstring FileName(const FileKind& kind, const PkgOrg& org);

 private:
  // Resolves and hands over one request; true when the center link took it.
  bool RequestFile(const std::string& key, const std::wstring& name, bool desktop);

  std::map<OxGuid, std::unique_ptr<OrgRecord>> orgs_;
  OrgFileRequester requester_;
  const StoreLayout* stores_ = nullptr;
};
