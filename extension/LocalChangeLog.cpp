/*
 * Keeps a late folder listing from overwriting newer changes. One counter orders everything: begin
 * stamps a ticket with its current value, noteItem and noteGone raise it for each change they
 * record, and finish lets only changes with a higher number win over the listing. One mutex guards
 * the counter, the folders and the tickets, and finish or cancel retires a ticket.
 */
#include "extension/LocalChangeLog.h"

#include <algorithm>
#include <unordered_set>

#include "core/ItemPaths.h"

namespace TolvenmarkExtension {

using CloudCore::CloudItem;
namespace ItemPaths = CloudCore::ItemPaths;

LocalChangeLog::Ticket LocalChangeLog::begin(const std::string& folder) {
    auto ticket = std::make_shared<Listing>();
    ticket->folder = ItemPaths::normalized(folder);
    std::lock_guard lock(lock_);
    ticket->sequence = sequence_;
    // This entry is what makes noteLocked record changes of the folder, so it must exist before
    // the listing is requested.
    folders_[ticket->folder].listings.push_back(ticket);
    return ticket;
}

void LocalChangeLog::cancel(const Ticket& ticket) {
    std::lock_guard lock(lock_);
    retireLocked(ticket);
}

LocalChangeLog::Application LocalChangeLog::finish(const Ticket& ticket, std::vector<CloudItem> listing) {
    // The lock moves into the returned object and stays held until that is destroyed, so the same
    // thread must not call the log again before then.
    Application application{std::unique_lock(lock_)};
    if (ticket->folderGone) {
        application.applies_ = false;
        retireLocked(ticket);
        return application;
    }
    auto folder = folders_.find(ticket->folder);
    std::vector<const Change*> newer;
    std::unordered_set<std::string> changed;
    if (folder != folders_.end()) {
        for (const auto& [id, change] : folder->second.changes) {
            // For a ticket stamped 5, change 5 came before the request and is skipped; change 6 is
            // newer and wins.
            if (change.sequence <= ticket->sequence) continue;
            newer.push_back(&change);
            changed.insert(id);
        }
    }
    if (newer.empty()) {
        application.listing_ = std::move(listing);
        retireLocked(ticket);
        return application;
    }
    application.listing_.reserve(listing.size() + newer.size());
    for (auto& item : listing)
        if (!changed.count(item.id)) application.listing_.push_back(std::move(item));
    // This must run before retireLocked, which can erase the map these pointers lead into.
    // Outcomes are copied because another listing of the folder may still need them.
    for (const Change* change : newer)
        if (change->outcome) application.listing_.push_back(*change->outcome);
    retireLocked(ticket);
    return application;
}

void LocalChangeLog::noteItem(const CloudItem& record) {
    std::lock_guard lock(lock_);
    noteLocked(ItemPaths::normalized(record.id), record);
}

void LocalChangeLog::noteGone(const std::string& rawPath) {
    const std::string path = ItemPaths::normalized(rawPath);
    std::lock_guard lock(lock_);
    noteLocked(path, std::nullopt);
    for (auto& [folder, state] : folders_)
        if (ItemPaths::liesUnder(folder, path))
            for (auto& ticket : state.listings) ticket->folderGone = true;
}

std::size_t LocalChangeLog::listingsInFlight() const {
    std::lock_guard lock(lock_);
    std::size_t count = 0;
    for (const auto& [_, state] : folders_) count += state.listings.size();
    return count;
}

void LocalChangeLog::noteLocked(const std::string& id, std::optional<CloudItem> outcome) {
    if (id == "/") return;
    auto folder = folders_.find(ItemPaths::parent(id));
    // Without a listing of the folder on its way, no listing can undo the change: a later one is
    // requested after the change was made.
    if (folder == folders_.end()) return;
    folder->second.changes[id] = Change{++sequence_, std::move(outcome)};
}

void LocalChangeLog::retireLocked(const Ticket& ticket) {
    if (ticket->retired) return;
    ticket->retired = true;
    auto folder = folders_.find(ticket->folder);
    if (folder == folders_.end()) return;
    auto& state = folder->second;
    std::erase(state.listings, ticket);
    if (state.listings.empty()) {
        folders_.erase(folder);
        return;
    }
    // Changes noted before every remaining listing was requested are part of what those listings
    // describe.
    std::uint64_t oldest = state.listings.front()->sequence;
    for (const auto& other : state.listings) oldest = std::min(oldest, other->sequence);
    // With remaining tickets stamped 4 and 7, changes up to 4 go, but 6 stays for the first of
    // them.
    std::erase_if(state.changes, [&](const auto& entry) { return entry.second.sequence <= oldest; });
}

}  // namespace TolvenmarkExtension
