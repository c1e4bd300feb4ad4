#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Varnock/ProxyServer/HTTPMessage.hpp"
#include "VarnockCore/Breakpoints.hpp"

namespace quorvel {

/// What a held exchange shows: the request as it would go upstream, or the response as it
/// would go to the client, and the body gathered so far.
struct PausedExchangeView {
    uint64_t id = 0;
    /// request or response (never both).
    BreakpointStage stage = BreakpointStage::request;
    Uuid breakpointId;
    std::string breakpointText; ///< the rule's URL text
    std::string method;
    std::string url; ///< the URL the rules matched
    std::string target; ///< the request target sent upstream
    HTTPHeaders requestHeaders;
    int status = 0; ///< response stage
    std::string reason;
    HTTPHeaders responseHeaders;
    /// The body gathered (at most `maximumEditableBody` bytes).
    std::string body;
    /// The whole body is here; it can be replaced.
    bool bodyComplete = false;
    /// Larger than `maximumEditableBody`: it streams on unchanged and only the head is editable.
    bool bodyTooLarge = false;
    int64_t pausedAt = 0; ///< wall clock, ms since the epoch
    int64_t deadline = 0; ///< wall clock, ms since the epoch: goes on unchanged then
};

/// What "continue" changes. Header names compare ignoring case; `setHeaders` replace every line
/// of their name (or are added), `removeHeaders` drop them; framing headers are recomputed.
struct BreakpointEdits {
    std::optional<std::string> method;
    std::optional<std::string> url;
    std::optional<int> status;
    std::vector<HTTPHeaderField> setHeaders;
    std::vector<std::string> removeHeaders;
    std::optional<std::string> body;
    bool empty() const {
        return !method && !url && !status && setHeaders.empty() && removeHeaders.empty() && !body;
    }
};

/// What happens to a held exchange.
enum class BreakpointAction {
    resume,      ///< go on, with the edits (if any)
    abort,       ///< request: answer 502 naming the breakpoint; response: close
    abortClosing ///< close the client connection
};

/// What is wrong with `edits` for an exchange held at `stage` (empty when nothing): a method
/// or header name that is no token, a value with a line break, a URL that is neither "/path"
/// nor http(s)://host[:port]/path, a status outside 200-599, a URL or method edit of a
/// response, a status edit of a request, a body over the editable size.
std::string breakpointEditProblem(const BreakpointEdits& edits, BreakpointStage stage);

/// Bodies up to this size are gathered and editable.
inline constexpr size_t kMaximumEditableBreakpointBody = 16 * 1024 * 1024;

/// The exchanges held by breakpoints on one server, at most `capacity`. Thread-safe: the
/// exchanges live on their connections' loops and register, update and leave from there; the
/// bus, the panel and tests list and act from any thread, and the action runs on the
/// exchange's loop.
class BreakpointRegistry {
public:
    static constexpr size_t capacity = 64;
    /// Runs on the exchange's loop (the registry posts it there).
    using Actor = std::function<void(BreakpointAction, BreakpointEdits)>;
    /// Posts work to the exchange's loop.
    using Poster = std::function<void(std::function<void()>)>;

    /// Registers a held exchange; nothing when `capacity` are already held (or stopping). The
    /// view's id is given here. `keepAlive` is held until the exchange leaves.
    std::optional<uint64_t> admit(PausedExchangeView view, Poster post, Actor act, std::shared_ptr<void> keepAlive);
    /// Replaces the view of a held exchange (its body grew).
    void update(const PausedExchangeView& view);
    /// The exchange went on or ended; `how` is what a late action is told ("已继续").
    void leave(uint64_t id, std::string how);

    enum class ActResult { accepted, notFound, invalidEdits };
    /// Claims a held exchange for `action` (once) and runs it on its loop. `reason` says why
    /// an id is not found (it went on, ended, or was never held) or what is wrong with the edits.
    ActResult act(uint64_t id, BreakpointAction action, BreakpointEdits edits, std::string* reason = nullptr);

    std::vector<PausedExchangeView> list() const;
    std::optional<PausedExchangeView> find(uint64_t id) const;
    size_t count() const;
    /// The oldest held exchange, waiting up to `timeout` for one to be held.
    std::optional<PausedExchangeView> waitForPause(std::chrono::milliseconds timeout);
    /// Called (on the exchange's loop, without the lock) whenever the list changes.
    void setObserver(std::function<void()> observer);
    /// Held exchanges refused because `capacity` were held.
    uint64_t refusedCount() const;

    /// Refuses new exchanges and drops every reference held (after the loops have stopped).
    void shutDown();

private:
    struct Entry {
        PausedExchangeView view;
        Poster post;
        Actor act;
        std::shared_ptr<void> keepAlive;
        bool claimed = false;
    };
    void notify();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<uint64_t, Entry> entries_;
    std::deque<std::pair<uint64_t, std::string>> ended_; ///< recent ids and how they ended
    uint64_t nextId_ = 1;
    uint64_t refused_ = 0;
    bool stopping_ = false;
    std::function<void()> observer_;
};

} // namespace quorvel
