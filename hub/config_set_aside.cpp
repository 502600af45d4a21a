// The copy of its configuration a hub keeps beside its file as it gives way to another hub's
// (HubConfig::apply_leader_replica), and what that copy holds that the configuration held now
// lacks: only entries edited there after this configuration's edit of them (entry_times.h).
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "hub/config_file.h"
#include "hub/entry_times.h"
#include "hub/hub_config.h"
#include "hub/json_nesting.h"

namespace ks {

namespace {

using json = nlohmann::json;
using Lock = std::lock_guard<std::mutex>;

constexpr const char* kGaveWay = "gave-way";

// The file name a copy of the configuration at `config_path` is kept under (config_file::keep_copy).
bool names_a_copy_beside(const std::string& name, const std::string& config_path) {
    const std::string prefix = std::filesystem::path(config_path).filename().string() + "." + kGaveWay + "-";
    return name.size() > prefix.size() && name.rfind(prefix, 0) == 0 && name.find('/') == std::string::npos;
}

std::string holds_text(const std::map<std::string, size_t>& holds) {
    std::string text;
    for (const auto& [section, count] : holds)
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " of " + section;
    return text;
}

}  // namespace

std::optional<HubConfig::SetAside> HubConfig::last_set_aside() const {
    Lock lock(mutex_);
    return set_aside_;
}

void HubConfig::set_aside_locked(const Content& gave_way, const std::string& leader) {
    const EntryVersions copy = gave_way.entry_versions();
    const EntryVersions held = content_.entry_versions();
    // The same entries, the names and addresses learned from the nodes aside: nothing gave way.
    if (changed_entries(copy, held).empty()) return;
    const auto now = static_cast<long long>(std::time(nullptr));
    std::string error;
    const std::string file = path_.empty() ? std::string()
                                           : config_file::keep_copy(path_, config_document_text(gave_way.to_json()),
                                                                    now, error, kGaveWay);
    if (file.empty()) {
        if (path_.empty()) return;
        save_blocked_ = "the configuration that gave way to hub " + leader + "'s could not be kept beside it (" +
                        error + ")";
        std::fprintf(stderr, "hub_config: %s; %s keeps it and will not be overwritten\n", save_blocked_.c_str(),
                     path_.c_str());
        return;
    }
    const std::map<std::string, size_t> holds = counted(entries_newer_in(copy, held));
    if (holds.empty()) {
        // Kept all the same: the clocks of two hubs may disagree, and the file costs nothing.
        std::fprintf(stderr,
                     "hub_config: the configuration this hub held gave way to hub %s's; it is kept as %s, and holds "
                     "nothing edited here after that hub's edit of it\n",
                     leader.c_str(), file.c_str());
        return;
    }
    set_aside_ = SetAside{file, now, leader, holds};
    set_aside_versions_ = std::make_shared<const EntryVersions>(copy);
    set_aside_counted_at_ = content_.changes_;
    std::fprintf(stderr,
                 "hub_config: the configuration this hub held gave way to hub %s's; it is kept as %s, and holds %s "
                 "edited here after that hub's edit of them (import it on the leader to bring them back)\n",
                 leader.c_str(), file.c_str(), holds_text(holds).c_str());
}

std::optional<json> HubConfig::set_aside_record_locked() const {
    if (!set_aside_) return std::nullopt;
    return json{{"file", std::filesystem::path(set_aside_->file).filename().string()},
                {"at", set_aside_->at},
                {"leader", set_aside_->leader}};
}

void HubConfig::read_set_aside_record_locked(const json& document) {
    auto record = document.find("set_aside");
    if (record == document.end() || !record->is_object()) return;
    const auto name = record->find("file");
    const auto at = record->find("at");
    const auto leader = record->find("leader");
    if (name == record->end() || !name->is_string() || at == record->end() || !at->is_number_integer() ||
        leader == record->end() || !leader->is_string())
        return;
    // Only a copy this store keeps beside its file: the record is served by name.
    const std::string file_name = name->get<std::string>();
    if (!names_a_copy_beside(file_name, path_)) return;
    const std::string file = (std::filesystem::path(path_).parent_path() / file_name).string();
    const config_file::ReadResult copy = config_file::read_whole(file);
    json document_copy(json::value_t::discarded);
    if (copy.status == config_file::ReadStatus::ok) {
        try {
            document_copy = parse_json_within_nesting(copy.text);
        } catch (const json::exception&) {
        }
    }
    if (!document_copy.is_object()) {
        std::fprintf(stderr, "hub_config: the copy set aside, %s, is gone or can not be read: no longer named\n",
                     file.c_str());
        return;
    }
    auto versions = std::make_shared<const EntryVersions>(entry_versions(document_copy));
    const std::map<std::string, size_t> holds = counted(entries_newer_in(*versions, content_.entry_versions()));
    if (holds.empty()) return;
    set_aside_ = SetAside{file, at->get<int64_t>(), leader->get<std::string>(), holds};
    set_aside_versions_ = std::move(versions);
    set_aside_counted_at_ = content_.changes_;
}

bool HubConfig::recount_set_aside() {
    Content held;
    std::shared_ptr<const EntryVersions> copy;
    int64_t at = 0;
    {
        Lock lock(mutex_);
        if (!set_aside_ || !set_aside_versions_ || set_aside_counted_at_ == content_.changes_) return false;
        held = content_;
        copy = set_aside_versions_;
        at = set_aside_->at;
    }
    // Counted outside the lock: a large configuration takes a while, and readers wait for it.
    const uint64_t counted_at = held.changes_;
    const std::map<std::string, size_t> holds = counted(entries_newer_in(*copy, held.entry_versions()));
    Lock lock(mutex_);
    if (!set_aside_ || set_aside_->at != at) return false;
    set_aside_counted_at_ = counted_at;
    if (!holds.empty()) {
        set_aside_->holds = holds;
        return false;
    }
    std::fprintf(stderr,
                 "hub_config: the copy %s holds nothing edited there after this configuration's edit of it any more: "
                 "no longer named (it stays beside the file)\n",
                 set_aside_->file.c_str());
    set_aside_.reset();
    set_aside_versions_.reset();
    return true;
}

HubConfig::Dismissal HubConfig::dismiss_set_aside(int64_t at) {
    std::optional<SetAside> dismissed;
    std::shared_ptr<const EntryVersions> versions;
    {
        Lock lock(mutex_);
        if (!set_aside_ || set_aside_->at != at) return Dismissal::not_shown;
        dismissed = std::move(set_aside_);
        versions = std::move(set_aside_versions_);
        set_aside_.reset();
    }
    // Seen to only once the file no longer names it: a restart would name it again.
    if (path().empty() || save()) return Dismissal::dismissed;
    Lock lock(mutex_);
    if (!set_aside_) {
        set_aside_ = std::move(dismissed);
        set_aside_versions_ = std::move(versions);
        set_aside_counted_at_ = 0;
    }
    return Dismissal::unsaved;
}

}  // namespace ks
