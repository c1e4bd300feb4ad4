// The breakpoint side of the upstream relay: a request held before anything goes upstream, a
// response held before anything goes to the client, and how each goes on.
#include "Varnock/ProxyServer/UpstreamResponseHandler.hpp"

#include <poll.h>

#include <algorithm>

#include "Varnock/ProxyServer/HTTPForwarder.hpp"
#include "Varnock/ProxyServer/RuleTags.hpp"

namespace quorvel {

namespace {

// Wall-clock milliseconds since the epoch, used only for pausedAt, the time shown for a pause; the
// deadline itself runs on the steady clock, so a change to the system time does not move it.
int64_t wallClockMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// How often a held exchange checks its deadline and whether the client hung up (a held client
/// is not read, so its close shows only this way).
constexpr std::chrono::milliseconds pauseTick{200};

// Checks the client's socket once without waiting (timeout 0). A socket that is already closed
// counts as hung up. No event, or a failing poll, counts as still connected, so the check can only
// end a pause on a clear hang-up, half-close or error.
bool peerHungUp(asio::ip::tcp::socket& socket) {
    if (!socket.is_open()) return true;
    pollfd descriptor{socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&descriptor, 1, 0) <= 0) return false;
    return (descriptor.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Removals run first, then sets. A set name clears the old lines of that name only the first time
// it appears (names compared lowercased). Example: old "Set-Cookie: x" with sets [Set-Cookie a,
// set-cookie b] removes x once and leaves a and b.
void applyHeaderEdits(HTTPHeaders& headers, const BreakpointEdits& edits) {
    for (const auto& name : edits.removeHeaders) headers.remove(name);
    // Several lines of one name (Set-Cookie) replace the old lines together, not each other.
    std::vector<std::string> replaced;
    for (const auto& field : edits.setHeaders) {
        const std::string key = asciiLowercased(field.name);
        if (std::find(replaced.begin(), replaced.end(), key) == replaced.end()) {
            headers.remove(field.name);
            replaced.push_back(key);
        }
        headers.add(field.name, field.value);
    }
}

// A token is non-empty printable ASCII with no space, control byte or separator from the list:
// "PATCH" passes, while "GE T", "a:b" and "" fail.
bool isValidToken(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string_view::npos)
            return false;
    return true;
}

// CR, LF or NUL anywhere would let a value end its header line and start another, so each of them
// fails an edit.
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos; }

} // namespace

// Called from start before anything is sent. A true result means the request is held and start
// returns without sending. Only the first matching request-stage rule counts. From here on
// onBodyPart and onBodyEnd see the request state, so body parts go to holdBodyPart instead of
// upstream.
bool UpstreamResponseHandler::pauseRequestIfMatched() {
    const auto configuration = client_->server().configurationSnapshot();
    if (!configuration->breakpoints.enabled || !context_.sourceAppAllowed) return false;
    const auto* rule = firstBreakpointMatch(configuration->breakpointRules, context_.url, context_.forwardHead.method,
                                            BreakpointStage::request);
    if (!rule || !pauseFor(*rule, BreakpointStage::request)) return false;
    // The body is gathered from here (up to the editable size), so the client is read on.
    client_->attachBodySink(weak_from_this());
    return true;
}

// The head and chunkedAllowed are stored before pauseFor, because the view it hands to the
// registry reads pause_.head. If admission fails, pause_ is cleared, so an exchange that passes
// keeps none of the held state.
bool UpstreamResponseHandler::pauseResponseIfMatched(HTTPResponseHead& head, bool chunkedAllowed) {
    const auto configuration = client_->server().configurationSnapshot();
    if (!configuration->breakpoints.enabled || !context_.sourceAppAllowed) return false;
    const auto* rule = firstBreakpointMatch(configuration->breakpointRules, context_.url, context_.forwardHead.method,
                                            BreakpointStage::response);
    if (!rule) return false;
    pause_.head = head;
    pause_.chunkedAllowed = chunkedAllowed;
    if (!pauseFor(*rule, BreakpointStage::response)) {
        pause_ = {};
        return false;
    }
    return true;
}

// pause_ is filled before admit, so the first view already carries the stage, rule and times. The
// registry gets three things: a poster that runs its work on the client's loop, an action callback
// that holds the handler only weakly, and a strong reference to the handler, which keeps it alive
// while it is paused.
bool UpstreamResponseHandler::pauseFor(const BreakpointRule& rule, BreakpointStage stage) {
    auto configuration = client_->server().configurationSnapshot();
    pause_.state = stage == BreakpointStage::request ? Pause::State::request : Pause::State::response;
    pause_.rule = rule;
    pause_.started = std::chrono::steady_clock::now();
    pause_.deadline = pause_.started + std::chrono::seconds(configuration->breakpoints.timeoutSeconds);
    pause_.pausedAt = wallClockMilliseconds();
    std::weak_ptr<UpstreamResponseHandler> weakSelf = weak_from_this();
    auto& registry = client_->server().breakpoints;
    auto id = registry.admit(
        pauseView(), [gate = client_->loopGate()](std::function<void()> work) { gate->post(std::move(work)); },
        [weakSelf](BreakpointAction action, BreakpointEdits edits) {
            if (auto self = weakSelf.lock())
                self->client_->guarded([&] { self->actOnPause(action, std::move(edits)); });
        },
        shared_from_this());
    // A missing id means the registry refused the pause. The state goes back to none, so onBody
    // and onBodyPart forward as usual. This record entry carries a suffix, so endPause's matching
    // on the plain rule text never changes it.
    if (!id) {
        // Full: the exchange passes, and its record says why.
        pause_.state = Pause::State::none;
        if (auto* record = client_->exchange())
            record->rules.push_back({std::string(RuleTags::breakpoint.type),
                                     rule.urlContains + "（已有 " + std::to_string(BreakpointRegistry::capacity) +
                                         " 个暂停中的交换，未暂停）",
                                     {}});
        return false;
    }
    pause_.id = *id;
    if (auto* record = client_->exchange()) record->rules.push_back({std::string(RuleTags::breakpoint.type), rule.urlContains, {}});
    // A timer is made for each pause; armPauseTick then checks the pause every pauseTick until it
    // ends.
    pauseTimer_ = std::make_unique<asio::steady_timer>(client_->loop());
    armPauseTick();
    return true;
}

// The view's deadline is on the wall clock: pausedAt plus the steady-clock span of the wait.
// Example: pausedAt 1,000,000 with timeoutSeconds 30 gives 1,030,000. The body counts as complete
// only if it ended without passing the editable limit.
PausedExchangeView UpstreamResponseHandler::pauseView() const {
    PausedExchangeView view;
    view.id = pause_.id;
    view.stage = pause_.state == Pause::State::response ? BreakpointStage::response : BreakpointStage::request;
    view.breakpointId = pause_.rule.id;
    view.breakpointText = pause_.rule.urlContains;
    view.method = context_.forwardHead.method;
    view.url = context_.url;
    view.target = context_.forwardHead.uri;
    view.requestHeaders = context_.forwardHead.headers;
    if (pause_.state == Pause::State::response) {
        view.status = pause_.head.status;
        view.reason = pause_.head.reason;
        view.responseHeaders = pause_.head.headers;
    }
    view.body = pause_.body;
    view.bodyComplete = pause_.bodyEnded && !pause_.bodyTooLarge;
    view.bodyTooLarge = pause_.bodyTooLarge;
    view.pausedAt = pause_.pausedAt;
    view.deadline = pause_.pausedAt + std::chrono::duration_cast<std::chrono::milliseconds>(pause_.deadline - pause_.started).count();
    return view;
}

void UpstreamResponseHandler::publishPause() {
    // Skips publishing unless a pause is active and already holds an id from the registry.
    if (pause_.state == Pause::State::none || pause_.id == 0) return;
    client_->server().breakpoints.update(pauseView());
}

// Once the held body would pass kMaximumEditableBreakpointBody, bodyTooLarge is set and the part
// is still kept whole. The flag stops further reads (see continueHeldResponse) and marks the view
// incomplete. The view is published once, at the crossing. Bytes that arrive later are only
// appended.
void UpstreamResponseHandler::holdBodyPart(std::string_view part) {
    if (pause_.bodyTooLarge) {
        // What was read along with the last part before the side stopped: kept to go on first.
        pause_.body.append(part);
        return;
    }
    if (pause_.body.size() + part.size() > kMaximumEditableBreakpointBody) pause_.bodyTooLarge = true;
    pause_.body.append(part);
    if (pause_.bodyTooLarge) publishPause();
}

// Runs from onRead while a response is held. A finished response is complete in pause_, so the
// upstream stream is closed and the full body is published for editing. Otherwise reading goes on
// unless the body grew too large.
void UpstreamResponseHandler::continueHeldResponse() {
    if (finished_) {
        // Whole: the upstream connection is not needed any more (it is not kept for reuse).
        if (stream_) stream_->close();
        return publishPause();
    }
    if (pause_.bodyTooLarge) return; // back-pressure: the rest is read once it goes on
    doRead();
}

// The tick captures the pause id, so a wait queued for an earlier pause of this handler does
// nothing. Each tick checks in order: client hang-up, then the deadline, then it extends and
// re-arms.
void UpstreamResponseHandler::armPauseTick() {
    pauseTimer_->expires_after(pauseTick);
    pauseTimer_->async_wait([weakSelf = weak_from_this(), id = pause_.id](std::error_code error) {
        auto self = weakSelf.lock();
        if (error || !self || self->pause_.state == Pause::State::none || self->pause_.id != id) return;
        self->client_->guarded([&] {
            if (peerHungUp(self->client_->stream().socket())) {
                // The client gave up: nobody is left to answer. Noted before the close hands
                // the record to the log.
                self->endPause("客户端已断开");
                self->client_->reportFailure("客户端在断点暂停时断开");
                self->client_->close();
                return;
            }
            if (std::chrono::steady_clock::now() >= self->pause_.deadline) {
                self->actOnPause(BreakpointAction::resume, {}, "等待超时，原样继续");
                return;
            }
            // The held client's own limits do not run while we hold it.
            if (self->pause_.state == Pause::State::request) self->client_->extendTimeout();
            self->armPauseTick();
        });
    });
}

// A strong self reference is taken first, because leave may drop the registry's reference. Each
// breakpoint entry in the record whose text equals the rule text gets the stage, the outcome and
// the held time. The state becomes none before leave, so a late tick or action finds no pause.
void UpstreamResponseHandler::endPause(const std::string& how) {
    auto self = shared_from_this(); // the registry may hold the last reference
    const auto held = std::chrono::steady_clock::now() - pause_.started;
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
    const bool request = pause_.state == Pause::State::request;
    if (auto* record = client_->exchange()) {
        for (auto& rule : record->rules)
            if (rule.type == RuleTags::breakpoint.type && rule.text == pause_.rule.urlContains)
                rule.text += std::string("（") + (request ? "请求" : "响应") + "，" + how + "，暂停 " +
                             std::to_string(milliseconds) + " ms）";
    }
    if (pauseTimer_) pauseTimer_->cancel();
    const uint64_t id = pause_.id;
    pause_.state = Pause::State::none;
    client_->server().breakpoints.leave(id, how);
}

// Any action other than resume ends the pause and fails the record. Only a plain abort at the
// request stage closes the upstream side and answers 502. abortClosing, and any abort at the
// response stage, cuts both connections. For resume, a non-empty note (a timeout, for example)
// replaces the label.
void UpstreamResponseHandler::actOnPause(BreakpointAction action, BreakpointEdits edits, std::string note) {
    if (pause_.state == Pause::State::none || closed_) return;
    auto self = shared_from_this();
    const bool request = pause_.state == Pause::State::request;
    if (action != BreakpointAction::resume) {
        const std::string ruleText = pause_.rule.urlContains;
        endPause(action == BreakpointAction::abortClosing || !request ? "已中止（关闭连接）" : "已中止（502）");
        pause_ = {};
        if (auto* record = client_->exchange()) record->fail(ExchangeOutcome::proxyError, "断点“" + ruleText + "”中止了这个交换");
        if (request && action == BreakpointAction::abort) {
            close();
            HTTPForwarder::sendBadGateway("断点“" + ruleText + "”中止了这个请求", *client_,
                                          context_.errorAnswerDebugHeaders());
            return;
        }
        return cutBoth();
    }
    pause_.edited = !edits.empty();
    endPause(!note.empty() ? note : pause_.edited ? "已修改后继续" : "原样继续");
    if (request) resumeRequest(edits);
    else resumeResponse(edits);
}

void UpstreamResponseHandler::resumeRequest(const BreakpointEdits& edits) {
    auto& head = context_.forwardHead;
    if (edits.method) head.method = *edits.method;
    if (edits.url) {
        const std::string& url = *edits.url;
        if (url.starts_with("/")) {
            head.uri = url;
        } else if (auto parts = parseAbsoluteURL(url); parts && (parts->scheme == "http" || parts->scheme == "https") &&
                                                        !parts->host.empty() && !parts->portInvalid) {
            context_.upstreamUsesTLS = parts->scheme == "https";
            context_.destination = Destination(parts->host, uint16_t(parts->port.value_or(context_.upstreamUsesTLS ? 443 : 80)));
            head.uri = (parts->path.empty() ? std::string("/") : parts->path) + (parts->query ? "?" + *parts->query : "");
            head.headers.replaceOrAdd("Host", context_.destination.hostHeaderValue());
        }
    }
    applyHeaderEdits(head.headers, edits);
    HeldRequestBody held{std::move(pause_.body), pause_.bodyEnded, std::move(pause_.trailers)};
    // An edited body replaces the held one only when the whole body was held. Its trailers are
    // dropped and Content-Length framing is used, because the new length is known.
    if (edits.body && pause_.bodyEnded && !pause_.bodyTooLarge) {
        held.bytes = *edits.body;
        held.trailers = {};
        head.framing = MessageFraming{BodyFraming::contentLength, held.bytes.size(), {}};
        requestFraming_ = BodyFraming::contentLength;
    }
    // Whatever the edits did to them, the framing headers say what is sent.
    setFramingHeader(head.headers, head.framing);
    if (auto* record = client_->exchange()) {
        record->forwardedRequestHeaders = head.headers;
        if (edits.method || edits.url) {
            record->target = (context_.upstreamUsesTLS ? "https://" : "http://") + context_.destination.hostHeaderValue() + head.uri;
        }
    }
    // pause_ is cleared before sending. A held body that has not ended makes sendRequest attach
    // the body sink again, so the rest streams on from the client.
    pause_ = {};
    sendRequest(std::move(held));
}

// An edited status takes the standard reason phrase for that status. As in resumeRequest, an
// edited body replaces the held one only when the whole body was held.
void UpstreamResponseHandler::resumeResponse(const BreakpointEdits& edits) {
    HTTPResponseHead head = std::move(pause_.head);
    if (edits.status) {
        head.status = *edits.status;
        head.reason = std::string(standardReasonPhrase(head.status));
    }
    applyHeaderEdits(head.headers, edits);
    std::string body = std::move(pause_.body);
    const bool whole = pause_.bodyEnded && !pause_.bodyTooLarge;
    HTTPHeaders trailers = std::move(pause_.trailers);
    if (edits.body && whole) {
        body = *edits.body;
        trailers = {};
        head.framing = MessageFraming{BodyFraming::contentLength, body.size(), {}};
    }
    setFramingHeader(head.headers, head.framing);
    const bool chunkedAllowed = pause_.chunkedAllowed;
    const bool ended = pause_.bodyEnded;
    // While the body was still coming (and small enough), a read is under way: it goes on.
    const bool readUnderWay = !finished_ && !pause_.bodyTooLarge;
    pause_ = {};
    if (auto* record = client_->exchange()) record->clientResponseHeaders = head.headers;
    framing_ = appendResponseHead(out_, head, chunkedAllowed);
    if (context_.forwardHead.method == "HEAD" && framing_ != BodyFraming::none) framing_ = BodyFraming::contentLength;
    if (context_.forwardHead.method != "HEAD") appendBody(out_, framing_, body);
    if (ended) appendEnd(out_, framing_, &trailers);
    flushToClient();
    // A finished response had its upstream stream closed in continueHeldResponse, so the answer
    // ends and the handler closes.
    if (finished_) {
        client_->endAnswer(keepClientOpen_);
        close();
        return;
    }
    if (!readUnderWay) client_->whenWritable([self = shared_from_this()] { self->doRead(); });
}

/// Checks an edit before it is applied; the message names what is wrong.
std::string breakpointEditProblem(const BreakpointEdits& edits, BreakpointStage stage) {
    // Returns an empty string when the edits can be applied; otherwise it returns the first
    // problem found. Method and URL edits are for the request stage only; status edits are for the
    // response stage only and must be 200–599. Example: status 302 at the request stage is
    // refused.
    if (edits.method && (stage != BreakpointStage::request || !isValidToken(*edits.method))) return "无效的方法";
    if (edits.url) {
        if (stage != BreakpointStage::request) return "响应不能修改网址";
        if (hasLineBreak(*edits.url) || edits.url->find(' ') != std::string::npos) return "无效的网址";
        if (!edits.url->starts_with("/")) {
            auto parts = parseAbsoluteURL(*edits.url);
            // Ports 0 and those above 65535 are refused, because resumeRequest narrows the port to
            // uint16_t.
            if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() || parts->portInvalid ||
                (parts->port && (*parts->port == 0 || *parts->port > 65535)))
                return "网址需要是 /path 或 http(s)://host[:port]/path";
        }
    }
    if (edits.status && (stage != BreakpointStage::response || *edits.status < 200 || *edits.status > 599))
        return "状态码需要是响应阶段的 200-599";
    for (const auto& field : edits.setHeaders)
        if (!isValidToken(field.name) || hasLineBreak(field.value)) return "无效的头：" + field.name;
    for (const auto& name : edits.removeHeaders)
        if (!isValidToken(name)) return "无效的头名：" + name;
    // The same limit as holding, so an edited body never exceeds what a held body may be.
    if (edits.body && edits.body->size() > kMaximumEditableBreakpointBody) return "正文超过 16 MiB";
    return {};
}

} // namespace quorvel
