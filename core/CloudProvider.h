#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/CloudItem.h"
#include "core/Dates.h"

namespace CloudCore {

// The contract every kind of remote storage implements. Operations block the calling thread until
// done (callers run them on worker threads) and throw on failure: a ProviderFailure, a POSIXError,
// or another Error. Implementations serialise access to their own state, so callers need no lock.
class CloudProvider {
public:
    virtual ~CloudProvider() = default;

    virtual std::string id() const = 0;
    virtual std::string displayName() const = 0;

    virtual std::vector<CloudItem> list(const std::string& folder) = 0;
    virtual CloudItem stat(const std::string& id) = 0;
    // Bytes of the range; shorter when the file ends inside it (possibly empty).
    virtual Bytes read(const std::string& id, ByteRange range) = 0;
    // The same bytes, placed in `into` (room for the whole range) as they arrive: `arrived` is told
    // the count in place from the start of the range each time it grows. Returns the count read
    // (fewer where the file ends). The default reads with read() and copies.
    virtual std::int64_t readInto(const std::string& id, ByteRange range, std::uint8_t* into,
                                  const std::function<void(std::int64_t count)>& arrived);
    virtual void write(const std::string& id, const Bytes& data, std::int64_t offset) = 0;
    // A write of a file opened for appending: the bytes belong at the end of the file as the remote
    // side holds it, after whatever was added there meanwhile; `offset` is where the caller
    // believes that end is. Gives the file's size afterwards when the remote side told it. The
    // default writes at `offset` and gives nothing (staged files are replaced whole at upload).
    virtual std::optional<std::int64_t> append(const std::string& id, const Bytes& data, std::int64_t offset);
    virtual CloudItem mkdir(const std::string& parent, const std::string& name) = 0;
    virtual CloudItem rename(const std::string& id, const std::string& to) = 0;
    virtual void remove(const std::string& id) = 0;  // the contract's delete(id:)

    // Defaults: ENOTSUP for createFile, move and setAttributes; makeDirectory calls mkdir.
    virtual CloudItem createFile(const std::string& parent, const std::string& name, std::optional<std::uint32_t> mode);
    virtual CloudItem makeDirectory(const std::string& parent, const std::string& name, std::optional<std::uint32_t> mode);
    virtual CloudItem move(const std::string& id, const std::string& toParent, const std::string& newName, bool replacing);
    virtual CloudItem setAttributes(const std::string& id, std::optional<std::int64_t> size,
                                    std::optional<std::uint32_t> mode, std::optional<Date> modified);
    // A file is opened (every open(2); `afterCreation`: the open that completes the creation just
    // made by createFile) and that open is released, by id. A provider may keep remote handles for
    // the opens in flight; no call waits for the network. Defaults do nothing.
    virtual void fileOpened(const std::string& id, bool afterCreation);
    virtual void fileClosed(const std::string& id);
    // Defaults: no figure; disconnect, flush and flushAll do nothing.
    virtual std::optional<CloudSpace> space();
    virtual void disconnect() noexcept;
    virtual void flush(const std::string& id);
    virtual void flushAll();
    // The stream of remote change batches. Every provider's stream is already finished: it yields
    // nothing (remote changes are found by listing directories again).
    virtual std::vector<std::vector<ChangeEvent>> changes();
    // The largest write that, at offset 0 of an existing file no longer than it, the remote side
    // applies whole or not at all, even when this process dies while sending it (one request the
    // server carries out in one step). 0 (the default): no write is promised to be whole.
    virtual std::int64_t wholeWriteLimit() const { return 0; }
    // Whether listing a folder costs the remote side little enough that the volume may list the
    // subfolders of a folder being read before they are asked for (no request quota, no charge).
    // False by default.
    virtual bool listsCheaply() const { return false; }
    // A write and a flush of the file, like write() then flush(), that returns once the write is on
    // its way where the remote side answers later (SFTP): the function returned waits for that
    // answer and throws the write's failure. Call it before any later use of the file: until then
    // the write may not have been carried out. The default writes and flushes at once and returns
    // a function that does nothing.
    virtual std::function<void()> sendWrite(const std::string& id, const Bytes& data, std::int64_t offset);
};

}  // namespace CloudCore
