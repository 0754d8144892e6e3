// Organisation cache: see org_cache.h.
#include "node/socket/org_cache.h"

#include <utility>

#include "node/file/file_store.h"
#include "oxlib/text.h"

void OrgCache::ApplyOrgList(PcsPkg_OrgList& list) {
  // The records are cleared here, so the list is emptied even under methods that took none of
  // them.
  ApplyListPart<OrgRecord>(orgs_, list.method, list.offset, list.orgs);
  list.orgs.clear();
}

std::wstring OrgCache::FileName(const FileKind& kind, const PkgOrg& org) {
  // The stamp is reinterpreted as signed, so a stamp above INT64_MAX prints as negative. For
  // example, kind "cfg" with stamp 42 gives L"cfg_42".
  const auto stamp = static_cast<int64_t>(org.*kind.stamp);
  return ToWide(kind.word) + L"_" + std::to_wstring(stamp);
}

int OrgCache::FetchOrgFiles() {
  int taken = 0;
  for (const auto& [guid, org] : orgs_) {
    // The guid's kGuidChars characters serve both as the directory name and as the request's
    // tParam.
    const std::string key(guid.text, kGuidChars);
    const std::wstring dir = ToWide(key);
    // The file service makes the organisation's directory when an answer
    // arrives (from the path of the request).
    if (stores_ == nullptr || !IsSafeStoreName(dir) || stores_->Path(Store::kOrg).empty()) {
      continue;
    }
    for (const FileKind& kind : kFileKinds) {
      const std::wstring name = FileName(kind, *org);
      // Four kinds times two forms gives eight requests per organisation; only those the requester
      // accepted are counted.
      for (bool desktop : {true, false}) taken += RequestFile(key, name, desktop) ? 1 : 0;
    }
  }
  return taken;
}

bool OrgCache::RequestFile(const std::string& key, const std::wstring& name, bool desktop) {
  auto req = std::make_unique<PcsPkg_TransFile>();
  req->tMethod = kTransFetch;
  req->tType = kTransTypeOrg;
  req->tId = NewGuid();
  req->tParam = key;
  req->fName = name;
  // The from-desktop bit selects the ".dat" form, from-mobile the ".json".
  const uint16_t set = desktop ? kMarkFromDesktop : kMarkFromMobile;
  const uint16_t clear = desktop ? kMarkFromMobile : kMarkFromDesktop;
  // Other mark bits are kept; one from-bit is set and the other cleared, so the form is never
  // ambiguous.
  req->h.mark = static_cast<uint16_t>((req->h.mark | set) & ~clear);
  std::wstring path;
  stores_->Resolve(*req, path);
  // With no resolved path or no requester, the request is destroyed here and false is returned.
  if (path.empty() || !requester_) return false;
  return requester_(std::move(req), std::move(path));
}

const std::set<uint32_t>* OrgCache::ApplyOrgChange(const PcsPkg_OrgChg& chg) {
  if (chg.type != PcsPkg_OrgChg::kTypeMember) return nullptr;
  const uint32_t uid = chg.member.u;
  auto it = orgs_.find(chg.org);
  switch (chg.method) {
    case kListSet:
      if (it == orgs_.end()) {
        // An unknown organisation is created with only its guid, so its file stamps stay at their
        // defaults.
        auto org = std::make_unique<OrgRecord>();
        org->guid = chg.org;
        it = orgs_.emplace(chg.org, std::move(org)).first;
      }
      it->second->members.insert(uid);
      return &it->second->members;
    case kListRemove:
      if (it == orgs_.end()) return nullptr;
      it->second->members.erase(uid);
      if (!it->second->members.empty()) return &it->second->members;
      // Erasing the last member drops the organisation, and nothing is returned to deliver to.
      orgs_.erase(it);
      return nullptr;
    case kListClear:
      if (it != orgs_.end()) orgs_.erase(it);
      return nullptr;
    default:
      return nullptr;
  }
}

const OrgRecord* OrgCache::Find(const OxGuid& key) const {
  auto it = orgs_.find(key);
  return it == orgs_.end() ? nullptr : it->second.get();
}
