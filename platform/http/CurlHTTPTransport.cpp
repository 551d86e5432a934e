#include "platform/http/CurlHTTPTransport.h"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "google/GoogleDriveError.h"

namespace TolvenmarkHTTP {

using TolvenmarkGoogle::GoogleDriveError;
using TolvenmarkGoogle::HTTPReply;
using TolvenmarkGoogle::HTTPRequest;
using TolvenmarkGoogle::HTTPTransportError;

namespace {

constexpr std::size_t maxIdleHandles = 16;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    HTTPReply reply;
    std::size_t limit = 0;
    bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    size_t length = size * count;
    auto& body = exchange->reply.body;
    if (body.size() + length > exchange->limit) {
        exchange->tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    body.insert(body.end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + length);
    return length;
}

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
    if (colon == std::string_view::npos) return length;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.emplace_back(std::string(name), std::string(value));
    return length;
}

}  // namespace

struct CurlHTTPTransport::State {
    CURLSH* share = nullptr;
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
        curl_easy_cleanup(handle);
    }
};

CurlHTTPTransport::CurlHTTPTransport() : state_(std::make_unique<State>()) {
    globalInit();
    state_->share = curl_share_init();
    if (state_->share) {
        curl_share_setopt(state_->share, CURLSHOPT_LOCKFUNC, &State::lock);
        curl_share_setopt(state_->share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
        curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
        curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

CurlHTTPTransport::~CurlHTTPTransport() {
    for (CURL* handle : state_->idle) curl_easy_cleanup(handle);
    if (state_->share) curl_share_cleanup(state_->share);
}

std::shared_ptr<TolvenmarkGoogle::HTTPTransport> CurlHTTPTransport::shared() {
    // Never destroyed: drives may still be sending while the process exits.
    static auto* instance = new std::shared_ptr<TolvenmarkGoogle::HTTPTransport>(std::make_shared<CurlHTTPTransport>());
    return *instance;
}

HTTPReply CurlHTTPTransport::send(const HTTPRequest& request) {
    CURL* handle = state_->take();
    if (!handle) throw HTTPTransportError("The HTTP client could not be started.");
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
    exchange.limit = request.maxResponseBytes;
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    if (state_->share) curl_easy_setopt(handle, CURLOPT_SHARE, state_->share);

    long idleSeconds = static_cast<long>(request.timeout.count() > 0 ? request.timeout.count() : 1);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, idleSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, idleSeconds);

    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);

    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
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
        const std::uint8_t* data = request.body && !request.body->empty() ? request.body->data() : &noBytes;
        curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
        if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode code = curl_easy_perform(handle);
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY)
        throw GoogleDriveError::network("Not an HTTP response");
    if (exchange.tooLarge)
        throw HTTPTransportError("The server's reply is larger than " +
                                 std::to_string(request.maxResponseBytes >> 20) + " MiB.");
    if (code != CURLE_OK) {
        std::string text = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
        throw HTTPTransportError(text);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) throw GoogleDriveError::network("Not an HTTP response");
    exchange.reply.response.statusCode = static_cast<int>(status);
    return std::move(exchange.reply);
}

}  // namespace TolvenmarkHTTP
