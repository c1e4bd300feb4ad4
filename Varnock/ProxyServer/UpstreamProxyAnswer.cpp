#include "Varnock/ProxyServer/UpstreamProxyAnswer.hpp"

#include "Varnock/ProxyServer/HTTPParser.hpp"

namespace quorvel {

namespace {
constexpr std::string_view headEnd = "\r\n\r\n";
} // namespace

class UpstreamProxyAnswer::Reader : public HTTPParser::Delegate {
public:
    Reader() : parser(HTTPParser::Kind::response, *this) { parser.setResponseToHEAD(true); }
    void onResponseHead(HTTPResponseHead&& head) override {
        status = head.status;
        reason = std::move(head.reason);
    }
    void onBody(std::string_view) override {}
    bool onEnd(HTTPHeaders&&) override { return false; }

    HTTPParser parser;
    int status = 0;
    std::string reason;
};

UpstreamProxyAnswer::UpstreamProxyAnswer() : reader_(std::make_unique<Reader>()) {}

UpstreamProxyAnswer::~UpstreamProxyAnswer() = default;

size_t UpstreamProxyAnswer::headPart(std::string_view available) const {
    if (state_ != State::reading) return 0;
    const std::string window = tail_ + std::string(available);
    const size_t found = window.find(headEnd);
    // The tail holds at most three bytes, so a terminator found ends inside `available`.
    return found == std::string::npos ? available.size() : found + headEnd.size() - tail_.size();
}

UpstreamProxyAnswer::State UpstreamProxyAnswer::take(std::string_view bytes) {
    if (state_ != State::reading || bytes.empty()) return state_;
    headBytes_ += bytes.size();
    tail_ += bytes;
    const bool ended = tail_.find(headEnd) != std::string::npos;
    if (tail_.size() > headEnd.size() - 1) tail_.erase(0, tail_.size() - (headEnd.size() - 1));

    const auto result = reader_->parser.feed(bytes);
    if (result.status == HTTPParser::Status::error) {
        error_ = reader_->parser.errorDescription();
        return state_ = State::invalid;
    }
    if (result.status == HTTPParser::Status::needMore) {
        // A head the parser does not see ending where the blank line is, or one past the limit.
        if (ended || headBytes_ > HTTPParser::maximumHeadSize) return state_ = State::invalid;
        return state_;
    }
    // Stopped at the message's end, which must be the blank line: any byte the parser did not
    // take would be the target's, read too early.
    if (!ended || result.consumed != bytes.size()) return state_ = State::invalid;
    status_ = reader_->status;
    reason_ = reader_->reason;
    return state_ = status_ >= 200 && status_ <= 299 ? State::tunnel : State::refused;
}

} // namespace quorvel
