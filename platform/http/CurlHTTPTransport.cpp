/*
 * Performs one blocking HTTP exchange with libcurl and returns the reply in memory. The send
 * method checks the URL, borrows a handle from the pool, sets its options and runs the transfer,
 * while onHeader and onBody fill an Exchange on its stack. The result then becomes a reply or an
 * exception; an HTTP error status such as 404 is still a reply. Handles share DNS results and TLS
 * sessions through a share object whose locks live in State.
 */
#include "platform/http/CurlHTTPTransport.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "google/GoogleDriveError.h"

namespace TolvenmarkHTTP {

using TolvenmarkGoogle::GoogleDriveError;

namespace {

// Limits the handles kept for reuse, not the requests in flight. If 20 are in use and all come
// back, 16 are kept and 4 are closed.
constexpr std::size_t maxIdleHandles = 16;

void globalInit() {
    static std::once_flag once;
    // Concurrent first callers wait here until libcurl's process-wide setup is done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, reached by the callbacks through a raw pointer. That works because
// curl_easy_perform blocks while the object is on the stack of send.
struct Exchange {
    CURL* handle = nullptr;
    HTTPReply reply;
    std::size_t limit = 0;
    std::optional<CloudCore::ByteRange> range;
    bool tooLarge = false;
    // A ranged reply: the bytes still to drop before the range, and whether the range is in.
    enum class Body { undecided, whole, ranged } body = Body::undecided;
    std::int64_t skip = 0;
    bool rangeComplete = false;
};

int statusOf(CURL* handle) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
}

// Returning anything but length makes libcurl stop the transfer. Both deliberate stops use this,
// and the tooLarge and rangeComplete flags tell send which one happened.
size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    size_t length = size * count;
    auto& body = exchange->reply.body;
    if (exchange->body == Exchange::Body::undecided) {
        int status = statusOf(exchange->handle);
        // The choice is made at the first body bytes, when the status is known. An error reply to
        // a ranged request is kept whole, so its message can be read.
        exchange->body = exchange->range && (status == 200 || status == 206) ? Exchange::Body::ranged : Exchange::Body::whole;
        // A 200 starts at byte 0 of the content, so the bytes before the range must be dropped; a
        // 206 needs no skipping. For 50 bytes from offset 100, a first chunk of 120 drops 100 and
        // keeps 20, and the next chunk supplies up to 30 more.
        if (exchange->body == Exchange::Body::ranged && status == 200) exchange->skip = exchange->range->lowerBound;
    }
    if (exchange->body == Exchange::Body::whole) {
        // Tested before the insert, so a whole body never grows past the limit; exactly limit
        // bytes still pass. A ranged body is bounded by the range's count instead.
        if (body.size() + length > exchange->limit) {
            exchange->tooLarge = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        body.insert(body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + length);
        return length;
    }
    std::string_view bytes(data, length);
    auto dropped = static_cast<size_t>(std::min<std::int64_t>(exchange->skip, static_cast<std::int64_t>(bytes.size())));
    exchange->skip -= static_cast<std::int64_t>(dropped);
    bytes.remove_prefix(dropped);
    // No more than wanted is ever added, so the body cannot exceed the range and this subtraction
    // cannot wrap.
    auto wanted = static_cast<size_t>(exchange->range->count()) - body.size();
    auto kept = std::min(wanted, bytes.size());
    body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                reinterpret_cast<const std::uint8_t*>(bytes.data()) + kept);
    if (body.size() == static_cast<size_t>(exchange->range->count())) {
        // Whatever else the server would send is not wanted: end the exchange here.
        exchange->rangeComplete = true;
        return 0;
    }
    return length;
}

// libcurl passes one header line at a time, without a terminating zero. Repeated fields stay
// separate entries in order of arrival, and names keep the server's spelling.
size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto& headers = exchange->reply.response.headers;
    // A status line starts the fields of a new response (an interim 1xx); keep only the last one's.
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return length;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers lands here; returning length lets the transfer
    // continue.
    if (colon == std::string_view::npos) return length;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(name), std::string(value));
    return length;
}

// A URL as libcurl reads it; the exchange is sent to exactly the URL that was checked.
struct ParsedURL {
    CURLU* url = curl_url();
    bool ok = false;
    // With flags 0 libcurl guesses no scheme, so a text such as "host/path" is not accepted.
    explicit ParsedURL(const std::string& text) { ok = url && curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK; }
    ~ParsedURL() { curl_url_cleanup(url); }
    ParsedURL(const ParsedURL&) = delete;
    ParsedURL& operator=(const ParsedURL&) = delete;

    // Gives nothing when the URL was not parsed or lacks the part. The text is allocated by
    // libcurl, so it is copied and then freed with curl_free.
    std::optional<std::string> part(CURLUPart which) const {
        char* text = nullptr;
        if (!ok || curl_url_get(url, which, &text, 0) != CURLUE_OK) return std::nullopt;
        std::string result(text);
        curl_free(text);
        return result;
    }
};

}  // namespace

struct CurlHTTPTransport::State {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by libcurl's own constant. Shared and
    // exclusive access are treated alike, as the callbacks ignore that argument.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex poolLock;
    std::vector<CURL*> idle;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
        static_cast<State*>(context)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* context) {
        static_cast<State*>(context)->locks.at(static_cast<std::size_t>(data)).unlock();
    }

    CURL* take() {
        {
            std::lock_guard guard(poolLock);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                // The last request left pointers to its stack objects and freed header list in the
                // options. The reset clears them but keeps open connections for reuse.
                curl_easy_reset(handle);
                return handle;
            }
        }
        return curl_easy_init();
    }

    void giveBack(CURL* handle) {
        {
            std::lock_guard guard(poolLock);
            if (idle.size() < maxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        // Closing a handle may close connections, so it happens outside the pool lock.
        curl_easy_cleanup(handle);
    }
};

CurlHTTPTransport::CurlHTTPTransport() : state_(std::make_unique<State>()) {
    globalInit();
    state_->share = curl_share_init();
    // Without a share object requests still work, each handle using its own caches.
    if (state_->share) {
        curl_share_setopt(state_->share, CURLSHOPT_LOCKFUNC, &State::lock);
        curl_share_setopt(state_->share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
        // libcurl keeps this pointer; State is held by unique_ptr, so its address stays fixed.
        curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
        curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

CurlHTTPTransport::~CurlHTTPTransport() {
    for (CURL* handle : state_->idle) curl_easy_cleanup(handle);
    // The handles go first, because libcurl refuses to clean up a share that is still in use.
    if (state_->share) curl_share_cleanup(state_->share);
}

std::shared_ptr<TolvenmarkHTTP::HTTPTransport> CurlHTTPTransport::shared() {
    // Never destroyed: drives may still be sending while the process exits.
    static auto* instance = new std::shared_ptr<TolvenmarkHTTP::HTTPTransport>(std::make_shared<CurlHTTPTransport>());
    return *instance;
}

HTTPReply CurlHTTPTransport::send(const HTTPRequest& request) {
    // Plain http only on this machine: tokens and file contents never cross a network in clear.
    ParsedURL url(request.url);
    if (!url.ok) throw HTTPTransportError("The address of the request is not a URL.");
    if (strcasecmp(url.part(CURLUPART_SCHEME).value_or("").c_str(), "http") == 0) {
        auto host = url.part(CURLUPART_HOST).value_or("");
        if (!isLoopbackHost(host))
            throw HTTPTransportError("Plain http is refused for " + host + ": only https leaves this machine.");
    }

    CURL* handle = state_->take();
    if (!handle) throw HTTPTransportError("The HTTP client could not be started.");
    // Returns the handle and frees the header list on each way out, exceptions included. libcurl
    // does not copy the list, so it must live until the transfer is over.
    struct Release {
        State* state;
        CURL* handle;
        curl_slist* headers = nullptr;
        ~Release() {
            if (headers) curl_slist_free_all(headers);
            state->giveBack(handle);
        }
    } release{state_.get(), handle};

    Exchange exchange;
    exchange.handle = handle;
    exchange.limit = request.maxResponseBytes;
    // The range only steers how onBody cuts the reply. A Range header is sent only if
    // request.headers contains one. An empty range is treated as none.
    if (request.range && request.range->count() > 0) exchange.range = request.range;
    char errorText[CURL_ERROR_SIZE] = {0};

    // libcurl reads this object during the transfer, so url must outlive curl_easy_perform.
    curl_easy_setopt(handle, CURLOPT_CURLU, url.url);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back to the caller as a 3xx reply. Following it here would reach an address
    // that had not passed the plain http check.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    if (state_->share) curl_easy_setopt(handle, CURLOPT_SHARE, state_->share);

    // libcurl reads a time-out of 0 as its default or as no limit, so at least 1 ms is passed.
    auto limit = std::max<std::chrono::milliseconds::rep>(request.timeout.count(), 1);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit));
    if (request.isTransfer) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, HTTPRequest::transferMinimumSpeed);
        // A transfer has no total time limit; it fails when it stays below the minimum speed for
        // this many seconds. Milliseconds are rounded up: 1500 gives 2499 / 1000 = 2.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>((limit + 999) / 1000, 1)));
    } else {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
    }

    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);

    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
        // A trailing semicolon is libcurl's form for a header with an empty value; "Name:" with
        // nothing after it would remove the header instead.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        release.headers = curl_slist_append(release.headers, line.c_str());
    }
    // libcurl would add "Expect: 100-continue" to large bodies and a form content type to POSTs.
    release.headers = curl_slist_append(release.headers, "Expect:");
    if (!hasContentType) release.headers = curl_slist_append(release.headers, "Content-Type:");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, release.headers);

    static const std::uint8_t noBytes = 0;
    const std::string& method = request.method;
    if (method == "GET" && !request.body) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        // A null pointer would make libcurl ask a read callback for the body, so an empty body
        // points at a static byte with size 0.
        const std::uint8_t* data = request.body && !request.body->empty() ? request.body->data() : &noBytes;
        curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
        // The bytes are not copied; the caller's request must stay unchanged until the transfer
        // ends.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
        // Other methods, including GET with a body, run as a POST with the method name replaced.
        if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode code = curl_easy_perform(handle);
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY)
        throw GoogleDriveError::network("Not an HTTP response");
    // Must come before the general check, since this stop also ends in CURLE_WRITE_ERROR and would
    // be reported as a transport failure.
    if (exchange.tooLarge) throw HTTPReplyTooLarge(statusOf(handle), request.maxResponseBytes);
    // A write error after the range is complete is the deliberate stop in onBody and counts as
    // success.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.rangeComplete)) {
        std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
        throw HTTPTransportError(text);
    }
    int status = statusOf(handle);
    if (status <= 0) throw GoogleDriveError::network("Not an HTTP response");
    exchange.reply.response.statusCode = status;
    return std::move(exchange.reply);
}

}  // namespace TolvenmarkHTTP
