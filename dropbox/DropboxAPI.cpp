// Sending: the request forms, the argument header, the status and retry rules, error summaries.
#include "dropbox/DropboxAPI.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/Unicode.h"
#include "dropbox/DropboxError.h"
#include "platform/oauth/JSONReply.h"

namespace TolvenmarkDropbox {

using CloudCore::Bytes;
using TolvenmarkHTTP::HTTPReply;
using TolvenmarkHTTP::HTTPRequest;
using TolvenmarkHTTP::HTTPResponse;

namespace {

constexpr const char* unexpectedResponse = "Unexpected response from Dropbox";

// Blocks the calling thread for the whole wait; used when the constructor is given no sleep
// function.
void blockingSleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// "Retry-After" as a number of seconds: the whole text, without blanks, reads as a number.
std::optional<double> retryAfterSeconds(const HTTPResponse& response) {
    auto value = response.value("Retry-After");
    // strtod skips leading white space by itself, so a leading blank has to be refused beforehand.
    if (!value || value->empty() || std::isspace(static_cast<unsigned char>(value->front()))) return std::nullopt;
    char* end = nullptr;
    double seconds = std::strtod(value->c_str(), &end);
    // The number must reach the end of the text: "5" passes, while "5 s" or a date gives nothing
    // and the caller falls back to its own wait.
    if (end != value->c_str() + value->size()) return std::nullopt;
    // A negative or undefined wait means nothing usable: the attempt's own wait applies.
    if (std::isnan(seconds) || seconds < 0) return std::nullopt;
    return seconds;
}

}  // namespace

DropboxAPI::DropboxAPI(std::shared_ptr<DropboxTokenSource> tokens, std::shared_ptr<TolvenmarkHTTP::HTTPTransport> http,
                       Sleep sleep, DropboxEndpoints endpoints, TolvenmarkHTTP::HTTPTimeouts timeouts)
    : tokens_(std::move(tokens)),
      http_(std::move(http)),
      sleep_(sleep ? std::move(sleep) : Sleep(blockingSleep)),
      endpoints_(std::move(endpoints)),
      timeouts_(timeouts) {}

// Sets the defaults of a metadata call, which contentRequest and rpc then adjust. Authorization is
// left out because send sets it for each attempt.
HTTPRequest DropboxAPI::request(const std::string& base, const std::string& route) const {
    HTTPRequest request;
    request.url = base + route;
    request.method = "POST";
    request.timeout = timeouts_.call;
    request.maxResponseBytes = metadataReplyLimit;
    return request;
}

HTTPRequest DropboxAPI::contentRequest(const std::string& route, const nlohmann::json& arg) const {
    HTTPRequest request = this->request(endpoints_.contentBase, route);
    // The argument travels in a header because the body is kept for file data.
    request.setValue(apiArgHeader(arg), "Dropbox-API-Arg");
    request.isTransfer = true;
    request.timeout = timeouts_.transfer;
    return request;
}

void DropboxAPI::wait(const HTTPResponse& response, int attempt) const {
    // Attempts count from 0, so the own waits are 0.5, 1, 2 and 4 seconds and so on. Either source
    // is capped at 30: a Retry-After of 120 waits 30 seconds.
    double seconds = retryAfterSeconds(response).value_or(0.5 * std::ldexp(1.0, attempt));
    sleep_(std::min(seconds, 30.0));
}

// Repeats a request under two separate limits: one renewed token after a 401, and maxRetries
// repeats after a 429 or 5xx. Transport failures are not repeated. Errors from fetching the token
// leave unchanged, since that call stands outside the try block.
HTTPReply DropboxAPI::send(HTTPRequest request, const std::set<int>& accepting) const {
    int attempt = 0;
    bool refreshed = false;
    for (;;) {
        // Only the bearer token changes between attempts; the body is sent again as it is.
        std::string token = tokens_->accessToken();
        request.setValue("Bearer " + token, "Authorization");
        HTTPReply reply;
        try {
            reply = http_->send(request);
        } catch (const DropboxError&) {
            // Passed on as it is, ahead of the general handler that would report it as a network
            // failure.
            throw;
        } catch (const TolvenmarkHTTP::HTTPReplyTooLarge& failure) {
            throw DropboxError::server(failure.status(), unexpectedResponse);
        } catch (const std::exception& failure) {
            throw DropboxError::networkFailure(failure);
        }
        int status = reply.response.statusCode;
        // Comes before the status rules, so a caller can accept a status that would otherwise
        // throw.
        if (accepting.count(status)) return reply;
        std::string summary = errorSummary(reply.body);
        if (status == 409) throw endpointError(summary);
        if (status == 403) throw DropboxError::forbidden(summary);
        if (status == 401) {
            // The flag holds for the whole call, so a second 401 ends it even when a 5xx came in
            // between.
            if (refreshed) throw DropboxError::authenticationFailed(summary);
            tokens_->invalidate(token);
            refreshed = true;
            // Goes round again at once, without a wait and without using up one of the retries.
            continue;
        }
        bool retried = status == 429 || (status >= 500 && status <= 599);
        if (!retried) throw DropboxError::server(status, summary);
        // Tested before waiting, so the last failure is reported without delay. At most maxRetries
        // + 1 requests go out, plus one when the token was renewed.
        if (attempt == maxRetries) {
            if (status == 429) throw DropboxError::rateLimited();
            throw DropboxError::server(status, summary);
        }
        wait(reply.response, attempt);
        ++attempt;
    }
}

nlohmann::json DropboxAPI::rpc(const std::string& route, const std::optional<nlohmann::json>& body,
                               std::size_t replyLimit) const {
    HTTPRequest request = this->request(endpoints_.rpcBase, route);
    request.maxResponseBytes = replyLimit;
    if (body) {
        request.setValue("application/json", "Content-Type");
        // With the replace handler, invalid UTF-8 in a name becomes U+FFFD; the default handler
        // would throw instead.
        request.body = CloudCore::bytesFrom(body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return decode(send(std::move(request), {200}).body);
}

std::optional<nlohmann::json> DropboxAPI::content(const std::string& route, const nlohmann::json& arg,
                                                  const Bytes& data) const {
    HTTPRequest request = contentRequest(route, arg);
    request.setValue("application/octet-stream", "Content-Type");
    request.body = data;
    Bytes body = send(std::move(request), {200}).body;
    // An empty body would fail in decode, and "null" would come back as a JSON null; both mean no
    // result here.
    if (body.empty() || CloudCore::stringFrom(body) == "null") return std::nullopt;
    return decode(body);
}

std::string DropboxAPI::apiArgHeader(const nlohmann::json& arg) {
    // nlohmann's objects keep their keys sorted; with ensure_ascii it writes every code point
    // above 0x7E as \uXXXX (UTF-16 units, lower-case hex, invalid UTF-8 as \ufffd), so only DEL
    // has to be put back as itself.
    std::string escaped = arg.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\' || i + 1 >= escaped.size()) {
            out += escaped[i];
            continue;
        }
        if (escaped.compare(i, 6, "\\u007f") == 0) {
            out += '\x7f';
            // Five characters are skipped here and the sixth by the loop.
            i += 5;
            continue;
        }
        // Any other escape is copied whole, so an escaped backslash is never read as the start
        // of another escape.
        out += escaped[i];
        // Copying the pair moves past both characters. A backslash followed by "u007f" in the
        // original text arrives as two backslashes and "u007f"; the pair is consumed together, so
        // the rest stays plain text.
        out += escaped[i + 1];
        ++i;
    }
    return out;
}

std::string DropboxAPI::errorSummary(const Bytes& body) {
    auto json = TolvenmarkOAuth::parseJSONReply(body);
    if (!json.is_discarded() && json.is_object()) {
        auto it = json.find("error_summary");
        if (it != json.end() && it->is_string()) return it->get<std::string>();
    }
    // Without a usable error_summary the start of the body serves as the summary, whatever its
    // format.
    std::string head(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(body.size(), 300)));
    if (CloudCore::unicode::isValidUTF8(head)) return head;
    // Read as UTF-8: a sequence cut at the 300th byte or otherwise broken becomes U+FFFD.
    auto replaced = nlohmann::json(head).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The dump put the text in JSON quotes and escapes; parsing it again removes them and keeps
    // the replacements.
    return nlohmann::json::parse(replaced).get<std::string>();
}

// Tags are looked for anywhere in the summary and the first match decides, so the order counts: a
// summary holding both "not_found" and "conflict" is reported as not found.
DropboxError DropboxAPI::endpointError(const std::string& summary) {
    auto has = [&](const char* tag) { return summary.find(tag) != std::string::npos; };
    if (has("not_found")) return DropboxError::notFound();
    if (has("conflict")) return DropboxError::conflict();
    if (has("insufficient_space")) return DropboxError::insufficientSpace();
    // Reported as rate limiting, yet send does not repeat it, because a 409 throws at once.
    if (has("too_many_write_operations") || has("too_many_files")) return DropboxError::rateLimited();
    if (has("no_write_permission") || has("disallowed_name") || has("restricted_content"))
        return DropboxError::forbidden(summary);
    return DropboxError::server(409, summary);
}

nlohmann::json DropboxAPI::decode(const Bytes& body) {
    auto json = TolvenmarkOAuth::parseJSONReply(body);
    // The status is fixed at 200 because rpc and content decode only replies accepted with that
    // status.
    if (json.is_discarded()) throw DropboxError::server(200, unexpectedResponse);
    return json;
}

}  // namespace TolvenmarkDropbox
