#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/CloudItem.h"

namespace TolvenmarkExtension {

// What changes made through the mount a folder listing must not undo.
//
// A listing describes its folder as it was when it was requested, and it may reach the volume
// only after changes made through the mount since (a removal, a creation, a move in or out, a
// write). Applied as it is, it would bring back what was just removed or moved away, and drop what
// was just created or moved in. So each listing is announced before it is requested; while any
// listing of a folder is on its way, every change made through the mount to an item of that
// folder is noted here with its outcome; and the listing is applied around the changes noted
// after it was requested: the item as the change left it (or its absence) wins over what the
// listing says of it. A listing of a folder that was itself removed or moved away meanwhile is
// not applied at all.
//
// A change is noted after the provider made it and before the volume records it (metadata store,
// registry). A listing is applied while an `Application` holds the log's lock: a change noted
// after the merge is recorded after the listing, and so wins as well.
class LocalChangeLog {
public:
    class Listing;
    using Ticket = std::shared_ptr<Listing>;

    // Announces a listing of the folder, just before it is requested.
    Ticket begin(const std::string& folder);
    // The request failed: the listing will not be applied.
    void cancel(const Ticket& ticket);

    // A listing that arrived, merged with the changes noted since it was requested; holds the
    // log's lock until it goes, so nothing is noted while the volume applies the listing.
    class Application {
    public:
        // False when the folder was removed or moved away since the listing was requested.
        bool applies() const { return applies_; }
        const std::vector<CloudCore::CloudItem>& listing() const { return listing_; }
        std::vector<CloudCore::CloudItem> takeListing() { return std::move(listing_); }

    private:
        friend class LocalChangeLog;
        explicit Application(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
        std::unique_lock<std::mutex> lock_;
        bool applies_ = true;
        std::vector<CloudCore::CloudItem> listing_;
    };
    Application finish(const Ticket& ticket, std::vector<CloudCore::CloudItem> listing);

    // The item is there now, as the record says (created, moved in, written, attributes set).
    void noteItem(const CloudCore::CloudItem& record);
    // The item at the path is gone (removed, or moved away), with everything below it.
    void noteGone(const std::string& path);

    // Listings announced and not yet finished or cancelled (tests).
    std::size_t listingsInFlight() const;

private:
    struct Change {
        std::uint64_t sequence = 0;
        std::optional<CloudCore::CloudItem> outcome;  // nothing: gone
    };
    struct Folder {
        std::vector<Ticket> listings;
        std::map<std::string, Change> changes;  // by item id
    };

    // Under the lock: records a change of the item `id` in its folder when a listing of that folder
    // is on its way.
    void noteLocked(const std::string& id, std::optional<CloudCore::CloudItem> outcome);
    // Under the lock: takes the ticket off its folder and forgets the changes no listing of that
    // folder still needs.
    void retireLocked(const Ticket& ticket);

    mutable std::mutex lock_;
    std::uint64_t sequence_ = 0;
    std::map<std::string, Folder> folders_;
};

class LocalChangeLog::Listing {
private:
    friend class LocalChangeLog;
    std::string folder;
    std::uint64_t sequence = 0;  // the last change noted before the listing was requested
    bool folderGone = false;
    bool retired = false;
};

}  // namespace TolvenmarkExtension
